#!/usr/bin/env python3
"""Whole-agent benchmark; bench/agent.sh sets up the build and the namespaces and runs this.

Starts N daemon-like processes (own session, no terminal; a share of them holding a loopback TCP
connection), ozmo-devserver and the real kelvo against it. After each process line the agent writes, it
waits for the other collectors' cycle, takes every agent thread's CPU time (schedstat, nanoseconds), then
runs `ps -ww -eo pid,ppid,lstart,user,stat,pcpu,pmem,args`, `ss -tanp` and one sadc sample and takes their
CPU time from wait4. A long-running sadc (one sample a second, started with the daemons) gives the cost of
a sample without sadc's start-up: its CPU time (schedstat) over the samples it took in the cycle. Reports
per-thread CPU per cycle, the ratios (median and range over the cycles): process + network threads and the
whole agent (every thread) against ps + ss, the sar thread against a long-running sadc's sample; the
agent's resident and private memory (smaps_rollup) after the last cycle, and again during and after a
spike of daemons with large command lines. Every process it starts is ended on the way out.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SADC_PATHS = ["/usr/lib/sysstat/sadc", "/usr/lib64/sa/sadc", "/usr/libexec/sysstat/sadc"]


def listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(4096)
    kept = []

    def serve():
        while True:
            try:
                kept.append(s.accept()[0])
            except OSError:
                return

    threading.Thread(target=serve, daemon=True).start()
    return s.getsockname()[1], kept


def start_daemons(count, holders, port, extra_args=()):
    procs = []
    for i in range(count):
        if i < holders:
            cmd = ["bash", "-c", f"exec 3<>/dev/tcp/127.0.0.1/{port} && exec sleep 100000"]
        else:
            cmd = ["sleep", "100000", *extra_args]
        procs.append(subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, start_new_session=True))
    return procs


def end(procs):
    for p in procs:
        if p.poll() is None:
            p.kill()
    for p in procs:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass


def thread_cpu_ns(pid):
    """{thread name: CPU nanoseconds} of every thread of `pid`; threads of one name are summed."""
    out = {}
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            with open(f"{base}/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"{base}/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
        out[name] = out.get(name, 0) + ns
    return out


def memory_mb(pid):
    vals = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                vals[parts[0][:-1]] = int(parts[1])
    rss = vals.get("Rss", 0) / 1024
    private = (vals.get("Private_Clean", 0) + vals.get("Private_Dirty", 0)) / 1024
    return rss, private


def child_cpu_ms(cmd):
    """CPU milliseconds (user + system) that `cmd` took, from wait4."""
    pid = os.posix_spawnp(cmd[0], cmd, os.environ,
                          file_actions=[(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
    _, status, ru = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{cmd[0]} failed: {status}")
    return (ru.ru_utime + ru.ru_stime) * 1000


def cpu_ns(pid):
    """CPU nanoseconds of every thread of `pid`, summed."""
    return sum(thread_cpu_ns(pid).values())


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.02)
    raise RuntimeError(f"timed out waiting for {what}")


def size(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return -1


class Agent:
    def __init__(self, build, work):
        self.work = work
        out = os.path.join(work, "devserver")
        self.server = subprocess.Popen([os.path.join(build, "ozmo-devserver"), "--port", "0", "--control-port",
                                        "0", "--out", out, "--quiet"], stdout=subprocess.DEVNULL,
                                       start_new_session=True)

        def port():
            try:
                with open(os.path.join(out, "devserver.json")) as f:
                    gw = json.load(f).get("gateway", "")
                return int(gw.rsplit(":", 1)[1]) if gw else 0
            except (OSError, ValueError, IndexError):
                return 0

        gw_port = wait_for(port, 10, "ozmo-devserver")
        run = os.path.join(work, "agent")
        os.makedirs(run)
        shutil.copy(os.path.join(build, "kelvo"), run)
        self.proc = subprocess.Popen([os.path.join(run, "kelvo"), f"--transport.endpoint=127.0.0.1:{gw_port}",
                                      "--transport.secure=false"], cwd=run, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.metric = os.path.join(run, "metric")

    def data(self, kind):
        return os.path.join(self.metric, f"default-{kind}")

    def wait_process_line(self, timeout=30):
        before = size(self.data("process"))
        wait_for(lambda: size(self.data("process")) > before, timeout, "a process line")
        if self.proc.poll() is not None:
            raise RuntimeError("the agent exited")

    def stop(self):
        end([self.proc, self.server])


def fmt_range(vals):
    return f"{statistics.median(vals):.3f} ({min(vals):.3f}-{max(vals):.3f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--processes", type=int, default=int(os.environ.get("OZMO_BENCH_PROCESSES", 2000)))
    ap.add_argument("--holders", type=int, default=int(os.environ.get("OZMO_BENCH_SOCKET_HOLDERS", 800)))
    ap.add_argument("--cycles", type=int, default=int(os.environ.get("OZMO_BENCH_CYCLES", 10)))
    ap.add_argument("--spike", type=int, default=300, help="daemons with large command lines")
    ap.add_argument("--spike-bytes", type=int, default=512 * 1024)
    ap.add_argument("--settle", type=float, default=2.0,
                    help="seconds after a process line before the threads are sampled")
    args = ap.parse_args()

    sadc = next((p for p in SADC_PATHS if os.access(p, os.X_OK)), None)
    work = tempfile.mkdtemp(prefix="ozmo-agent-bench-")
    procs = []
    agent = None
    try:
        port, kept = listener()
        procs += start_daemons(args.processes, args.holders, port)
        wait_for(lambda: len(kept) >= args.holders, 30, "the loopback connections")
        print(f"{args.processes} daemons, {args.holders} holding a loopback connection", flush=True)
        agent = Agent(args.build, work)
        pid = agent.proc.pid
        long_sadc = None
        if sadc:
            long_sadc = subprocess.Popen([sadc, "1", os.path.join(work, "sa-long")], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True)
            procs.append(long_sadc)
        # The first cycles fill the caches; they are not counted. The network collector's first comes a period
        # after the process collector's, as it lists the processes that one has walked.
        agent.wait_process_line()
        wait_for(lambda: size(agent.data("network")) > 0, 30, "the first network line")
        agent.wait_process_line()
        time.sleep(args.settle)
        prev = thread_cpu_ns(pid)
        prev_sadc = (cpu_ns(long_sadc.pid), time.monotonic()) if long_sadc else None
        rows = []
        long_sample = []
        for cycle in range(args.cycles):
            agent.wait_process_line()
            time.sleep(args.settle)
            cur = thread_cpu_ns(pid)
            delta = {k: (v - prev.get(k, 0)) / 1e6 for k, v in cur.items()}
            prev = cur
            if long_sadc:
                now_sadc = (cpu_ns(long_sadc.pid), time.monotonic())
                samples = max(1, round(now_sadc[1] - prev_sadc[1]))
                long_sample.append((now_sadc[0] - prev_sadc[0]) / 1e6 / samples)
                prev_sadc = now_sadc
            ps = child_cpu_ms(["ps", "-ww", "-eo", "pid,ppid,lstart,user,stat,pcpu,pmem,args"])
            ss = child_cpu_ms(["ss", "-tanp"])
            sd = None
            if sadc:
                out = os.path.join(work, f"sa{cycle}")
                sd = child_cpu_ms([sadc, "1", "1", out])
                os.unlink(out)
            rows.append((delta, ps, ss, sd, memory_mb(pid)))
            print(f"cycle {cycle + 1}: " + " ".join(f"{k}={v:.2f}ms" for k, v in sorted(delta.items()) if v > 0) +
                  f" | ps={ps:.2f}ms ss={ss:.2f}ms" + (f" sadc={sd:.2f}ms" if sd is not None else ""), flush=True)
        rss, private = rows[-1][4]
        print(f"\nafter {args.cycles + 2} process lines: resident {rss:.1f} MB, private {private:.1f} MB")
        # Line n is cycle n - 3 (the first two lines are not counted).
        late = [r[4] for i, r in enumerate(rows) if i + 3 >= 11] or [rows[-1][4]]
        print(f"from the 11th process line on ({len(late)} samples): resident {fmt_range([m[0] for m in late])} MB,"
              f" private {fmt_range([m[1] for m in late])} MB")

        names = sorted({k for d, *_ in rows for k in d})
        print("\nper-thread CPU per cycle, ms: median (min-max)")
        for n in names:
            vals = [d.get(n, 0) for d, *_ in rows]
            if max(vals) > 0:
                print(f"  {n:16s} {fmt_range(vals)}")
        whole = [sum(d.values()) for d, *_ in rows]
        print(f"  {'whole agent':16s} {fmt_range(whole)}")
        for label, vals in [("ps -ww", [r[1] for r in rows]), ("ss -tanp", [r[2] for r in rows])] + (
                [("sadc 1 1 (fresh)", [r[3] for r in rows]), ("sadc sample", long_sample)] if sadc else []):
            print(f"  {label:16s} {fmt_range(vals)}")
        pn = [d.get("process", 0) + d.get("network", 0) for d, *_ in rows]
        ratios = [a / (r[1] + r[2]) for a, r in zip(pn, rows)]
        print("\nprocess + network cycle CPU vs ps + ss: " + fmt_range(ratios) + f", mean {statistics.mean(ratios):.3f}")
        whole_ratios = [a / (r[1] + r[2]) for a, r in zip(whole, rows)]
        print("whole agent CPU vs ps + ss:             " + fmt_range(whole_ratios) +
              f", mean {statistics.mean(whole_ratios):.3f}")
        if sadc:
            print("sar cycle CPU vs a long-running sadc's sample: " +
                  fmt_range([r[0].get("sar", 0) / s for r, s in zip(rows, long_sample)]))
            print("sar cycle CPU vs sadc 1 1 (its start-up):      " +
                  fmt_range([r[0].get("sar", 0) / r[3] for r in rows]))
        else:
            print("sar cycle CPU vs one sadc sample: no sadc (install sysstat)")

        if args.spike > 0:
            # Large command lines, then gone: what the agent keeps afterwards.
            arg = "x" * 4095
            extra = [arg] * max(1, args.spike_bytes // 4096)
            spike = start_daemons(args.spike, 0, port, extra)
            procs += spike
            for _ in range(2):
                agent.wait_process_line()
            time.sleep(args.settle)
            rss, private = memory_mb(pid)
            print(f"\nwith {args.spike} daemons of {args.spike_bytes // 1024} KiB command lines: "
                  f"resident {rss:.1f} MB, private {private:.1f} MB")
            end(spike)
            for _ in range(2):
                agent.wait_process_line()
            time.sleep(args.settle)
            rss, private = memory_mb(pid)
            print(f"two cycles after they are gone: resident {rss:.1f} MB, private {private:.1f} MB")
    except Exception:
        if agent:
            log = os.path.join(agent.work, "agent", "ozmo-agent.log")
            if os.path.exists(log):
                with open(log) as f:
                    sys.stderr.write("agent log, last lines:\n" + "".join(f.readlines()[-15:]))
        raise
    finally:
        if agent:
            agent.stop()
        end(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
