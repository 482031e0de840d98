#!/usr/bin/env python3
"""Side by side; bench/peers.sh sets up the packages and the namespaces and runs this.

Starts the daemons of bench/agent_bench.py, then kelvo (against ozmo-devserver), prometheus-node-exporter
on 127.0.0.1 (scraped every 10 s by this script) and collectd (cpu, memory, load, df, disk, interface,
processes; CSV files every 10 s). After a warm-up it takes, at every 10 s for the given windows, the CPU
time of every thread of each peer (schedstat), and at the end their resident and private memory
(smaps_rollup). Prints one row per peer: CPU per 10 s as median (min-max) over the windows, memory, and what
the peer collects.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_bench  # noqa: E402

EXPORTER_PORT = 19100
COLLECTS = {
    "kelvo": "per-process records (command line, CPU, memory, descriptors), TCP connections per process, "
             "cpu/load/memory/disk/interface/partition activity; ships its files to the gateway",
    "node exporter": "host-wide metrics of its default collectors; no per-process records",
    "collectd": "cpu, memory, load, df, disk, interface; processes: counts by state only",
}

COLLECTD_CONF = """Interval 10
BaseDir "{work}"
PIDFile "{work}/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
LoadPlugin cpu
LoadPlugin memory
LoadPlugin load
LoadPlugin df
LoadPlugin disk
LoadPlugin interface
LoadPlugin processes
LoadPlugin csv
<Plugin csv>
  DataDir "{work}/csv"
</Plugin>
"""


def scrape_every(seconds, stop):
    url = f"http://127.0.0.1:{EXPORTER_PORT}/metrics"
    while not stop.wait(seconds):
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                r.read()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--processes", type=int, default=int(os.environ.get("OZMO_BENCH_PROCESSES", 2000)))
    ap.add_argument("--holders", type=int, default=int(os.environ.get("OZMO_BENCH_SOCKET_HOLDERS", 800)))
    ap.add_argument("--windows", type=int, default=int(os.environ.get("OZMO_BENCH_WINDOWS", 6)))
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="ozmo-peers-bench-")
    procs = []
    agent = None
    stop = threading.Event()
    try:
        port, kept = agent_bench.listener()
        procs += agent_bench.start_daemons(args.processes, args.holders, port)
        agent_bench.wait_for(lambda: len(kept) >= args.holders, 30, "the loopback connections")
        print(f"{args.processes} daemons, {args.holders} holding a loopback connection", flush=True)

        agent = agent_bench.Agent(args.build, work)
        exporter = subprocess.Popen(["/usr/bin/prometheus-node-exporter",
                                     f"--web.listen-address=127.0.0.1:{EXPORTER_PORT}"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        procs.append(exporter)
        conf = os.path.join(work, "collectd.conf")
        with open(conf, "w") as f:
            f.write(COLLECTD_CONF.format(work=work))
        collectd = subprocess.Popen(["/usr/sbin/collectd", "-f", "-C", conf], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
        procs.append(collectd)
        threading.Thread(target=scrape_every, args=(10, stop), daemon=True).start()
        peers = {"kelvo": agent.proc, "node exporter": exporter, "collectd": collectd}

        # Two agent cycles fill the caches (and start every peer's own timer) before anything counts.
        agent.wait_process_line()
        agent.wait_process_line()
        for name, p in peers.items():
            if p.poll() is not None:
                raise RuntimeError(f"{name} exited")
        prev = {n: agent_bench.cpu_ns(p.pid) for n, p in peers.items()}
        per_window = {n: [] for n in peers}
        for w in range(args.windows):
            time.sleep(10)
            cur = {n: agent_bench.cpu_ns(p.pid) for n, p in peers.items()}
            for n in peers:
                per_window[n].append((cur[n] - prev[n]) / 1e6)
            prev = cur
            print(f"window {w + 1}: " + " ".join(f"{n}={per_window[n][-1]:.1f}ms" for n in peers), flush=True)

        print(f"\nCPU per 10 s (all threads), median (min-max) of {args.windows} windows; memory at the end")
        print(f"{'peer':14s} {'CPU ms / 10 s':24s} {'resident MB':>11s} {'private MB':>10s}  collects")
        for n, p in peers.items():
            rss, private = agent_bench.memory_mb(p.pid)
            print(f"{n:14s} {agent_bench.fmt_range(per_window[n]):24s} {rss:11.1f} {private:10.1f}  {COLLECTS[n]}")
    finally:
        stop.set()
        if agent:
            agent.stop()
        agent_bench.end(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
