#!/usr/bin/env python3
"""Soak and fleet runs of the real agent against ozmo-devserver.

  soak.py soak  --seconds 1800 --seed 7     one agent, faults at random moments, every line accounted
  soak.py soak  --new-cid                   the same, with a new cid on every handshake of the agent
  soak.py fleet --agents 200                 many agents, one server, a server restart and its storm

Both print a report and exit 0 when it holds, 1 when it does not (2 for a usage mistake). Standard
library only. Everything lives in a fresh work directory (--work, default a new one under $TMPDIR), kept
with --keep or when the run fails.
"""

import argparse
import bisect
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

LOG_FILES = {"default-sar": "sarLog", "default-process": "processLog", "default-network": "networkLog"}
DATA_FILE = re.compile(r"^(default-(?:sar|process|network))(?:\.(\d+))?$")
CLK_TCK = os.sysconf("SC_CLK_TCK")
# A repeat is explained when the agent was killed at most this long after the line was first taken: the
# offset index is written every 3 s, and the server stamps calls in whole seconds. A line of a push the
# server took and did not answer (it stopped) is rightly sent again and explains its repeat too.
REPEAT_WINDOW = 3.0 + 1.0
# Descriptors and threads may differ this much between the start and the end of a run (a connection
# being re-dialled, a task between two runs) without counting as growth.
FD_SLACK = 3
THREAD_SLACK = 2
# The agent's longest wait between two failed dials: after an outage it may take this long to come back.
REDIAL_MAX = 30.0


def log(msg):
    print(time.strftime("%H:%M:%S ") + msg, flush=True)


def free_port(rng):
    """A free loopback port below the ephemeral range, so that it stays free while the server is down."""
    for _ in range(200):
        port = rng.randrange(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


# ---------------------------------------------------------------------------------------------- processes


def proc_sample(pid):
    """Descriptors, threads, resident kB and CPU ticks of a live process, or None."""
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/status") as f:
            status = f.read()
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))
    rss = int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1))
    fields = stat[stat.rindex(")") + 2:].split()
    ticks = int(fields[11]) + int(fields[12])  # utime + stime
    return fds, threads, rss, ticks


class DevServer:
    """ozmo-devserver on fixed ports (kept across restarts) writing to one output directory."""

    def __init__(self, binary, work, port, control_port, max_connections=64, quiet=True, new_cid=False):
        self.binary, self.work = binary, work
        # Kept on through every start and every switch back to normal.
        self.new_cid = new_cid
        self.port, self.control_port = port, control_port
        self.max_connections, self.quiet = max_connections, quiet
        self.out = os.path.join(work, "devserver-out")
        self.proc = None
        self.starts = 0

    def start(self):
        args = [self.binary, "--port", str(self.port), "--control-port", str(self.control_port),
                "--out", self.out, "--max-connections", str(self.max_connections)]
        if self.quiet:
            args.append("--quiet")
        stdout = open(os.path.join(self.work, "devserver.stdout"), "ab")
        self.starts += 1
        for _ in range(50):
            self.proc = subprocess.Popen(args, stdout=stdout, stderr=subprocess.STDOUT)
            if self.wait_serving(5):
                stdout.close()
                if self.new_cid:
                    self.fault({"fault": "new-cid", "on": True})
                return
            self.stop()
            time.sleep(0.2)
        raise RuntimeError("the devserver does not start; see devserver.stdout")

    def wait_serving(self, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                self.get("/faults", timeout=1)
                return True
            except (OSError, urllib.error.URLError):
                time.sleep(0.05)
        return False

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc = None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def url(self, path):
        return f"http://127.0.0.1:{self.control_port}{path}"

    def get(self, path, timeout=5):
        with urllib.request.urlopen(self.url(path), timeout=timeout) as r:
            return json.loads(r.read())

    def post(self, path, doc, timeout=15):
        req = urllib.request.Request(self.url(path), data=json.dumps(doc).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())

    def fault(self, doc):
        reply = self.post("/faults", doc)
        if self.new_cid and doc.get("fault") == "normal":
            reply = self.post("/faults", {"fault": "new-cid", "on": True})
        return reply

    def call(self, handler, params, timeout_ms=5000, cid=""):
        """True when the agent answered Success true."""
        try:
            reply = self.post("/call", {"handler": handler, "params": params, "cid": cid,
                                        "timeoutMs": timeout_ms}, timeout=timeout_ms / 1000 + 5)
            return bool(reply.get("Success"))
        except (OSError, urllib.error.URLError, ValueError):
            return False


class Agent:
    """The agent started from its own directory through a symlink, as an installed copy runs."""

    def __init__(self, binary, directory, args):
        self.dir, self.args = directory, args
        os.makedirs(directory, exist_ok=True)
        self.exe = os.path.join(directory, "kelvo")
        if not os.path.islink(self.exe):
            os.symlink(os.path.abspath(binary), self.exe)
        self.proc = None
        self.started_at = 0.0

    def start(self):
        out = open(os.path.join(self.dir, "stdout"), "ab")
        err = open(os.path.join(self.dir, "stderr"), "ab")
        self.proc = subprocess.Popen([self.exe] + self.args, cwd=self.dir, stdout=out, stderr=err)
        out.close()
        err.close()
        self.started_at = time.monotonic()

    def signal(self, sig, limit=20):
        """Sends `sig` and waits for the exit; SIGKILL after `limit` seconds. Gives the exit status."""
        if self.proc is None:
            return None
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait(5)
        finally:
            self.proc = None

    def pid(self):
        return self.proc.pid if self.proc is not None and self.proc.poll() is None else None


# ------------------------------------------------------------------------------------------------ series


def summarize(points):
    """points: [(seconds, value)]. Start, middle and end (medians of the first, middle and last tenth)
    and the least-squares slope per minute."""
    if len(points) < 3:
        return None
    points = sorted(points)
    n = len(points)
    k = max(1, n // 10)

    def median(part):
        values = sorted(v for _, v in part)
        return values[len(values) // 2]

    mid = n // 2
    xs = [t for t, _ in points]
    ys = [v for _, v in points]
    mx, my = sum(xs) / n, sum(ys) / n
    var = sum((x - mx) ** 2 for x in xs)
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / var * 60 if var else 0.0
    return {"start": median(points[:k]), "middle": median(points[max(0, mid - k // 2):mid + k // 2 + 1]),
            "end": median(points[-k:]), "slope_per_min": round(slope, 4), "min": min(ys), "max": max(ys)}


# ------------------------------------------------------------------------------------------------- soak


class Archive:
    """Keeps every data file the agent writes, by hard link, so that a later roll that replaces the
    ".1" copy cannot take lines away before they are accounted. Files are kept in the order first seen."""

    def __init__(self, metric_dir, archive_dir):
        self.metric_dir, self.archive_dir = metric_dir, archive_dir
        os.makedirs(archive_dir, exist_ok=True)
        self.seen = {}  # (dev, ino) -> (base, order, archived path)
        self.gone = {}  # archived path -> wall-clock time the agent's directory no longer held the file
        self.rolls = 0
        self.lock = threading.Lock()

    def poll(self):
        try:
            names = os.listdir(self.metric_dir)
        except OSError:
            return
        with self.lock:
            for _, _, kept in self.seen.values():
                if kept not in self.gone and os.stat(kept).st_nlink < 2:
                    self.gone[kept] = time.time()
        for name in sorted(names):
            m = DATA_FILE.match(name)
            if not m:
                continue
            path = os.path.join(self.metric_dir, name)
            try:
                st = os.stat(path)
            except OSError:
                continue
            key = (st.st_dev, st.st_ino)
            with self.lock:
                if key in self.seen:
                    continue
                base = m.group(1)
                order = len(self.seen)
                kept = os.path.join(self.archive_dir, f"{base}.{order:06d}")
                try:
                    os.link(path, kept)
                except OSError:
                    continue
                if any(b == base for b, _, _ in self.seen.values()):
                    self.rolls += 1
                self.seen[key] = (base, order, kept)

    def sizes(self):
        with self.lock:
            return {kept: os.path.getsize(kept) for _, _, kept in self.seen.values()}

    def files(self):
        with self.lock:
            return sorted(self.seen.values(), key=lambda e: e[1])


def file_lines(path, limit):
    """The complete, non-empty lines in the first `limit` bytes, as the agent ships them."""
    with open(path, "rb") as f:
        data = f.read(limit)
    end = data.rfind(b"\n")
    if end < 0:
        return []
    lines = []
    for raw in data[:end].split(b"\n"):
        raw = raw.replace(b"\r", b"")
        if raw:
            lines.append(raw.decode("utf-8", errors="replace"))
    return lines


def received_lines(out_dir):
    """From requests.jsonl: {handler: [(time, line)]} taken in arrival order, the refused lines, the
    heartbeat times and the dids the taken lines came under."""
    taken = {h: [] for h in LOG_FILES.values()}
    refused = {h: set() for h in LOG_FILES.values()}
    heartbeats = []
    dids = set()
    path = os.path.join(out_dir, "requests.jsonl")
    if not os.path.exists(path):
        return taken, refused, heartbeats, dids
    with open(path, encoding="utf-8", errors="replace") as f:
        for text in f:
            try:
                rec = json.loads(text)
            except ValueError:
                continue
            handler = rec.get("handler")
            if handler == "heartbeat" and rec.get("success"):
                heartbeats.append(rec["time"])
            if handler not in taken:
                continue
            try:
                msgs = json.loads(rec.get("params", {}).get("msgs", "[]"))
            except ValueError:
                continue
            if rec.get("success") and "fault" not in rec:
                taken[handler].extend((rec["time"], m) for m in msgs)
                dids.add(rec.get("headers", {}).get("did", ""))
            elif rec.get("fault") == "refuse":
                refused[handler].update(msgs)
    return taken, refused, heartbeats, dids


def account(archive, snapshot, out_dir, kills, t0_wall, blocked):
    """Every line written before the snapshot against what the server took. `blocked`: wall-clock
    windows in which the agent could not ship (server away, agent down, shipping switched off)."""
    written = {h: [] for h in LOG_FILES.values()}  # handler -> [line] in write order
    # Lines of a file that a later roll replaced while shipping was blocked. The writer waits for log
    # shipping to finish a rolled copy before it replaces it, so these count as lost; the figure tells
    # how many of the lost went this way.
    overwritten_lines = set()
    for base, _, kept in archive.files():
        lines = file_lines(kept, snapshot.get(kept, 0))
        written[LOG_FILES[base]].extend(lines)
        gone = archive.gone.get(kept)
        if gone is not None and any(s <= gone <= e for s, e in blocked):
            overwritten_lines.update(lines)
    taken, refused, heartbeats, dids = received_lines(out_dir)
    unanswered = {}
    for handler in LOG_FILES.values():
        path = os.path.join(out_dir, handler + ".unanswered.lines")
        unanswered[handler] = set(file_lines(path, os.path.getsize(path))) if os.path.exists(path) else set()
    kill_times = sorted(kills)
    report = {"handlers": {}, "unexplained_repeats": [], "lost_samples": []}
    total = {"written": 0, "lost": 0, "refused": 0, "lost_overwritten_while_blocked": 0, "repeated": 0,
             "out_of_order": 0}
    for handler, lines in written.items():
        position = {line: i for i, line in enumerate(lines)}
        first_time = {}
        repeats = []
        out_of_order = 0
        highest = -1
        for when, line in taken[handler]:
            if line in first_time:
                repeats.append((line, first_time[line]))
                continue
            first_time[line] = when
            pos = position.get(line)
            if pos is None:
                continue
            if pos < highest:
                out_of_order += 1
            highest = max(highest, pos)
        missing = [l for l in lines if l not in first_time]
        given_up = sum(1 for l in missing if l in refused[handler])
        lost = [l for l in missing if l not in refused[handler]]
        overwritten = sum(1 for l in lost if l in overwritten_lines)
        distances = []
        for line, first in repeats:
            # The nearest kill at or after the first receipt (stamped in whole seconds).
            i = bisect.bisect_left(kill_times, first)
            d = kill_times[i] - first if i < len(kill_times) else None
            distances.append(d)
            if (d is None or d > REPEAT_WINDOW) and line not in unanswered[handler]:
                report["unexplained_repeats"].append(
                    {"handler": handler, "first": first - t0_wall, "nearest_kill_after": d, "line": line[:80]})
        report["handlers"][handler] = {
            "written": len(lines), "taken": len(first_time), "lost": len(lost), "refused": given_up,
            "lost_overwritten_while_blocked": overwritten,
            "repeated": len(repeats), "out_of_order": out_of_order,
            "repeat_distance_max": max((d for d in distances if d is not None), default=None)}
        report["lost_samples"].extend(f"{handler}: {l[:100]}" for l in lost[:5])
        total["written"] += len(lines)
        total["lost"] += len(lost)
        total["refused"] += given_up
        total["lost_overwritten_while_blocked"] += overwritten
        total["repeated"] += len(repeats)
        total["out_of_order"] += out_of_order
    report["total"] = total
    report["heartbeats"] = heartbeats
    report["dids"] = len(dids)
    return report


class Schedule:
    """The faults of one soak: (start second, kind, seconds, detail) drawn from the seed, not overlapping,
    spread over the run between a warm-up and a quiet tail."""

    def __init__(self, rng, seconds, counts, outage_seconds):
        warm, tail = min(20.0, seconds * 0.1), min(45.0, seconds * 0.2)
        events = []
        outage_kinds = ["down", "hold", "drop", "refuse"]
        for i in range(counts["outage"]):
            events.append(("outage", outage_seconds, outage_kinds[i % len(outage_kinds)]))
        events += [("restart", rng.uniform(0.3, 3.0), None) for _ in range(counts["restart"])]
        events += [("sigterm", rng.uniform(0.5, 2.0), None) for _ in range(counts["sigterm"])]
        events += [("sigkill", rng.uniform(0.5, 2.0), None) for _ in range(counts["sigkill"])]
        # Slow answers stay under the agent's 3 s wait: later ones are a time-out, sent again by design.
        events += [("slow", rng.uniform(5, 20), rng.randrange(200, 2000)) for _ in range(counts["slow"])]
        rng.shuffle(events)
        # Each event also needs a few seconds after it for the agent to come back.
        busy = sum(e[1] + 4 for e in events)
        free = max(0.0, seconds - warm - tail - busy)
        cuts = sorted(rng.uniform(0, free) for _ in events)
        gaps = [b - a for a, b in zip([0.0] + cuts, cuts + [free])]
        t = warm
        self.events = []
        for (kind, length, detail), gap in zip(events, gaps):
            t += gap
            self.events.append((t, kind, length, detail))
            t += length + 4
        self.end = seconds


def soak(args):
    rng = random.Random(args.seed)
    push_seconds = float(args.push_period.rstrip("s"))
    work = args.work or tempfile.mkdtemp(prefix="ozmo-soak-")
    os.makedirs(work, exist_ok=True)
    build = args.build
    server = DevServer(os.path.join(build, "ozmo-devserver"), work, free_port(rng), free_port(rng),
                       new_cid=args.new_cid)
    agent_dir = os.path.join(work, "agent")
    agent_args = [f"--transport.endpoint=127.0.0.1:{server.port}", "--transport.secure=false",
                  f"--data.file.size={args.data_file_size}", f"--logstash.push.period={args.push_period}",
                  f"--heartbeat.period={args.heartbeat_period}"]
    agent = Agent(os.path.join(build, "kelvo"), agent_dir, agent_args)
    archive = Archive(os.path.join(agent_dir, "metric"), os.path.join(work, "archive"))
    scale = args.seconds / 1800.0
    counts = {"restart": args.restarts if args.restarts is not None else round(22 * scale),
              "outage": args.outages if args.outages is not None else round(10 * scale),
              "sigterm": args.sigterms if args.sigterms is not None else round(11 * scale),
              "sigkill": args.sigkills if args.sigkills is not None else round(11 * scale),
              "slow": round(6 * scale)}
    schedule = Schedule(rng, args.seconds, counts, args.outage_seconds)
    log(f"soak: {args.seconds}s, seed {args.seed}, work {work}, gateway port {server.port}"
        f"{', a new cid on every handshake' if args.new_cid else ''}; "
        f"{len(schedule.events)} faults: " + ", ".join(f"{k} {v}" for k, v in counts.items()))

    t0 = time.monotonic()
    t0_wall = time.time()
    kills = []  # wall-clock times of SIGKILLs
    done = {"restart": 0, "outage": 0, "sigterm": 0, "sigkill": 0, "slow": 0}
    stop = threading.Event()
    # (run second, seconds since the agent started, fds, threads, rss kB, cpu share, quiet): quiet when
    # no fault is on and every service runs, so that samples compare like with like.
    samples = []
    fault_until = [float("inf")]  # monotonic time until which a fault (and the agent's recovery) lasts
    calls = {"ok": 0, "failed": 0}
    problems = []

    def sampler():
        last = None
        while not stop.wait(0.2):
            archive.poll()
            pid = agent.pid()
            now = time.monotonic()
            if pid is None:
                last = None
                continue
            if last is None or last[0] != pid or now - last[1] >= 1.0:
                s = proc_sample(pid)
                if s is None:
                    continue
                if last is not None and last[0] == pid:
                    share = (s[3] - last[2]) / CLK_TCK / (now - last[1])
                    quiet = now > fault_until[0] and not stopped
                    samples.append((now - t0, now - agent.started_at, s[0], s[1], s[2], share, quiet))
                last = (pid, now, s[3])

    stopped = []  # services switched off by a server call and not yet on again
    switched_off = []  # wall-clock windows from a switch stop to the start that ended it

    def caller():
        services = ["collector.sar", "collector.network", "logstash"]
        crng = random.Random(args.seed + 1)
        while not stop.wait(args.call_period):
            if stopped:
                ok = server.call("switch", {"cmd": "start", "name": stopped[0]})
                if ok:
                    stopped.pop(0)
                    switched_off[-1] = (switched_off[-1][0], time.time())
            elif crng.random() < 0.9:
                ok = server.call("ping", {})
            else:
                name = crng.choice(services)
                begun = time.time()
                ok = server.call("switch", {"cmd": "stop", "name": name})
                if ok:
                    stopped.append(name)
                    switched_off.append((begun, float("inf")))
            calls["ok" if ok else "failed"] += 1

    server.start()
    agent.start()
    fault_until[0] = 0.0
    threads = [threading.Thread(target=sampler, daemon=True), threading.Thread(target=caller, daemon=True)]
    for t in threads:
        t.start()

    def at(second):
        while time.monotonic() - t0 < second:
            time.sleep(min(0.1, max(0.0, second - (time.monotonic() - t0))))

    try:
        for when, kind, length, detail in schedule.events:
            at(when)
            fault_until[0] = float("inf")
            if kind == "restart":
                server.stop()
                time.sleep(length)
                server.start()
            elif kind == "outage":
                if detail == "down":
                    server.stop()
                    time.sleep(length)
                    server.start()
                else:
                    server.fault({"fault": detail})
                    time.sleep(length)
                    server.fault({"fault": "normal"})
            elif kind == "slow":
                server.fault({"fault": "delay", "ms": detail})
                time.sleep(length)
                server.fault({"fault": "normal"})
            elif kind in ("sigterm", "sigkill"):
                sig = signal.SIGTERM if kind == "sigterm" else signal.SIGKILL
                if kind == "sigkill":
                    kills.append(time.time())
                status = agent.signal(sig)
                if kind == "sigterm" and status != 0:
                    problems.append(f"the agent exited {status} on SIGTERM at {time.monotonic() - t0:.0f}s")
                time.sleep(length)
                agent.start()
            done[kind] += 1
            fault_until[0] = time.monotonic() + 4.0
            log(f"{kind} {detail or ''} ({length:.1f}s) done at {time.monotonic() - t0:.0f}s")
            if agent.proc is not None and agent.proc.poll() is not None:
                problems.append(f"the agent ended by itself ({agent.proc.returncode}) at "
                                f"{time.monotonic() - t0:.0f}s")
                agent.start()
        at(schedule.end - min(40.0, args.seconds * 0.2))
        # Every stopped service on again, then the lines on disk now must all reach the server.
        for _ in range(20):
            if not stopped or server.call("switch", {"cmd": "start", "name": "_all"}):
                break
            time.sleep(1)
        stopped.clear()
        if switched_off and switched_off[-1][1] == float("inf"):
            switched_off[-1] = (switched_off[-1][0], time.time())
        archive.poll()
        snapshot = archive.sizes()
        drain = max(15.0, 4 * push_seconds) + min(REDIAL_MAX, args.outage_seconds)
        log(f"draining {drain:.0f}s")
        time.sleep(drain)
        at(schedule.end)
    finally:
        stop.set()
        for t in threads:
            t.join(30)
        status = agent.signal(signal.SIGTERM)
        server.stop()
    if status != 0:
        problems.append(f"the agent exited {status} on the final SIGTERM")

    # Shipping is blocked during a fault and until the agent has had two push periods and an index period
    # after it; and while a server call has shipping switched off.
    grace = 2 * push_seconds + 3 + 2 + REDIAL_MAX
    blocked = [(t0_wall + w, t0_wall + w + length + 4 + grace) for w, _, length, _ in schedule.events]
    blocked += [(a, b + grace) for a, b in switched_off]
    rep = account(archive, snapshot, server.out, kills, t0_wall, blocked)
    # Heartbeat gaps: the longest of all, and the longest that no fault explains.
    hb = sorted(rep.pop("heartbeats"))
    fault_windows = [(t0_wall + w, t0_wall + w + length + 4) for w, _, length, _ in schedule.events]
    longest = quiet_longest = 0
    for a, b in zip(hb, hb[1:]):
        longest = max(longest, b - a)
        if not any(s - 1 <= b and a <= e + 1 for s, e in fault_windows):
            quiet_longest = max(quiet_longest, b - a)

    # Resources, from samples taken once an agent had run for a while (start-up allocates).
    settled = [s for s in samples if s[1] >= args.settle and s[6]]
    res = {}
    for i, name in ((2, "fds"), (3, "threads"), (4, "rss_kb"), (5, "cpu_share")):
        res[name] = summarize([(s[0], s[i]) for s in settled])
    late = [s for s in settled if s[0] >= args.seconds / 6]  # after the first 5 minutes of 30
    res["rss_kb_after_first_sixth"] = summarize([(s[0], s[4]) for s in late])

    report = {"seed": args.seed, "seconds": args.seconds, "work": work, "faults_done": done,
              "rolls": archive.rolls, "server_calls": calls, "longest_heartbeat_gap_s": longest,
              "longest_heartbeat_gap_outside_faults_s": quiet_longest, "resources": res, **rep,
              "problems": problems}
    print(json.dumps(report, indent=1))

    failures = list(problems)
    if rep["total"]["lost"]:
        failures.append(f"{rep['total']['lost']} lines lost")
    if rep["unexplained_repeats"]:
        failures.append(f"{len(rep['unexplained_repeats'])} repeats not within {REPEAT_WINDOW:.0f}s before a kill")
    if archive.rolls < args.min_rolls:
        failures.append(f"{archive.rolls} rolls, fewer than {args.min_rolls}")
    if rep["total"]["written"] == 0:
        failures.append("no line written")
    # The server numbers its cids per run, so a restarted server hands out earlier ones again: only a
    # change of cid is asked for.
    if args.new_cid and rep["dids"] < 2:
        failures.append(f"lines came under {rep['dids']} dids only: the cids did not change")
    for name, slack in (("fds", FD_SLACK), ("threads", THREAD_SLACK)):
        r = res[name]
        if r is None:
            failures.append(f"no {name} samples")
        elif r["end"] > r["start"] + slack:
            failures.append(f"{name} grew from {r['start']} to {r['end']}")
    return finish(failures, work, args.keep)


def finish(failures, work, keep):
    if failures:
        log("FAILED: " + "; ".join(failures) + f" (work directory kept: {work})")
        return 1
    log("passed")
    if not keep:
        shutil.rmtree(work, ignore_errors=True)
    return 0


# ------------------------------------------------------------------------------------------------ fleet


def registered(server, vpcs, since_handshakes=None):
    """The fleet's agents that have handshaken with this server process."""
    try:
        status = server.get("/status", timeout=10)
    except (OSError, urllib.error.URLError, ValueError):
        return None
    return {a["vpcId"] for a in status["agents"] if a["vpcId"] in vpcs and a["handshakes"] > 0}


def conn_opens(path, since):
    """Connection opens per wall-clock second in the devserver's output after `since` (HH:MM:SS lines)."""
    per_second = {}
    day = time.strftime("%Y-%m-%d ", time.localtime(since))
    with open(path, errors="replace") as f:
        for line in f:
            if " open from " not in line:
                continue
            try:
                t = time.mktime(time.strptime(day + line[:8], "%Y-%m-%d %H:%M:%S"))
            except ValueError:
                continue
            if t >= int(since):
                per_second[t] = per_second.get(t, 0) + 1
    return per_second


def fleet(args):
    rng = random.Random(args.seed)
    work = args.work or tempfile.mkdtemp(prefix="ozmo-fleet-")
    os.makedirs(work, exist_ok=True)
    server = DevServer(os.path.join(args.build, "ozmo-devserver"), work, free_port(rng), free_port(rng),
                       max_connections=4 * args.agents + 16, quiet=False)
    vpcs = {f"fleet-{i:03d}" for i in range(args.agents)}
    agents = [Agent(os.path.join(args.build, "kelvo"), os.path.join(work, "agents", vpc),
                    [f"--transport.endpoint=127.0.0.1:{server.port}", "--transport.secure=false",
                     f"--vpcId={vpc}", f"--heartbeat.period={args.heartbeat_period}"])
              for vpc in sorted(vpcs)]
    log(f"fleet: {args.agents} agents, work {work}, gateway port {server.port}")
    failures = []
    report = {"agents": args.agents, "work": work}
    server.start()
    server_cpu = []
    stop = threading.Event()

    def cpu_sampler():
        last = None
        while not stop.wait(1.0):
            pid = server.proc.pid if server.running() else None
            s = proc_sample(pid) if pid else None
            now = time.monotonic()
            if s and last and last[0] == pid:
                server_cpu.append((s[3] - last[2]) / CLK_TCK / (now - last[1]))
            last = (pid, now, s[3]) if s else None

    sampler = threading.Thread(target=cpu_sampler, daemon=True)
    sampler.start()
    try:
        t_start = time.monotonic()
        # Hosts of a fleet do not boot in the same instant: the starts are spread over --stagger seconds,
        # so their heartbeats and calls do not share one phase.
        for i, a in enumerate(agents):
            a.start()
            time.sleep(args.stagger / len(agents))
        seen = set()
        deadline = t_start + args.register_limit
        while time.monotonic() < deadline:
            seen = registered(server, vpcs) or seen
            if len(seen) == len(vpcs):
                break
            time.sleep(0.5)
        report["registered"] = len(seen)
        report["time_to_all_registered_s"] = round(time.monotonic() - t_start, 1)
        if len(seen) != len(vpcs):
            failures.append(f"only {len(seen)} of {len(vpcs)} agents registered in {args.register_limit}s")

        # Heartbeats held: the transport heartbeats the server counted over a steady window.
        def heartbeat_total():
            st = server.get("/status", timeout=10)
            return sum(a["heartbeats"] for a in st["agents"] if a["vpcId"] in vpcs)

        time.sleep(args.heartbeat_period_s)
        h0, w0 = heartbeat_total(), time.monotonic()
        cpu_from = len(server_cpu)
        time.sleep(args.steady)
        h1, w1 = heartbeat_total(), time.monotonic()
        rate = (h1 - h0) / (w1 - w0)
        expected = args.agents / args.heartbeat_period_s
        report["heartbeats_per_s"] = round(rate, 2)
        report["heartbeats_per_s_expected"] = round(expected, 2)
        steady_cpu = server_cpu[cpu_from:]
        report["devserver_cpu_share_steady"] = round(sum(steady_cpu) / max(1, len(steady_cpu)), 3)
        if rate < 0.8 * expected:
            failures.append(f"heartbeats held {rate:.1f}/s, expected {expected:.1f}/s")

        # The server restarts: every agent must come back; the storm is measured by the server's opens.
        server.stop()
        time.sleep(args.down)
        restarted_wall = time.time()
        t_back = time.monotonic()
        server.start()
        seen = set()
        deadline = t_back + args.register_limit
        while time.monotonic() < deadline:
            seen = registered(server, vpcs) or seen
            if len(seen) == len(vpcs):
                break
            time.sleep(0.5)
        report["reregistered"] = len(seen)
        report["time_to_all_reregistered_s"] = round(time.monotonic() - t_back, 1)
        if len(seen) != len(vpcs):
            failures.append(f"only {len(seen)} of {len(vpcs)} agents registered again in {args.register_limit}s")
        time.sleep(2)
        opens = conn_opens(os.path.join(work, "devserver.stdout"), restarted_wall)
        report["reconnect_opens_total"] = sum(opens.values())
        report["reconnect_peak_opens_per_s"] = max(opens.values(), default=0)
        report["reconnect_seconds_with_opens"] = len(opens)
        report["reconnect_opens_by_second"] = [opens[k] for k in sorted(opens)]
        report["devserver_cpu_share_max"] = round(max(server_cpu, default=0), 3)
        ended = [a for a in agents if a.proc.poll() is not None]
        if ended:
            failures.append(f"{len(ended)} agents ended by themselves")
    finally:
        stop.set()
        sampler.join(5)
        for a in agents:
            if a.proc is not None and a.proc.poll() is None:
                a.proc.send_signal(signal.SIGTERM)
        for a in agents:
            if a.proc is not None:
                try:
                    a.proc.wait(20)
                except subprocess.TimeoutExpired:
                    a.proc.kill()
                    a.proc.wait(5)
        server.stop()
    print(json.dumps(report, indent=1))
    return finish(failures, work, args.keep)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build", help="build directory with kelvo and ozmo-devserver")
    p.add_argument("--work", help="work directory (default: a new one under $TMPDIR)")
    p.add_argument("--keep", action="store_true", help="keep the work directory after a pass")
    p.add_argument("--seed", type=int, default=1)
    sub = p.add_subparsers(dest="mode", required=True)
    s = sub.add_parser("soak", help="one agent under faults; every line accounted")
    s.add_argument("--seconds", type=float, default=1800)
    s.add_argument("--restarts", type=int, help="devserver restarts (default 22 per 30 minutes)")
    s.add_argument("--outages", type=int, help="outages (default 10 per 30 minutes)")
    s.add_argument("--outage-seconds", type=float, default=30)
    s.add_argument("--sigterms", type=int, help="SIGTERM restarts (default 11 per 30 minutes)")
    s.add_argument("--sigkills", type=int, help="SIGKILL restarts (default 11 per 30 minutes)")
    s.add_argument("--data-file-size", type=int, default=6144, help="the agent's data.file.size")
    s.add_argument("--min-rolls", type=int, default=0, help="fail when fewer data-file rolls are seen")
    s.add_argument("--push-period", default="2s", help="the agent's logstash.push.period")
    s.add_argument("--heartbeat-period", default="2s", help="the agent's heartbeat.period")
    s.add_argument("--call-period", type=float, default=3.0, help="seconds between server calls")
    s.add_argument("--new-cid", action="store_true", help="the devserver hands out a new cid on every handshake")
    s.add_argument("--settle", type=float, default=20.0,
                   help="resources are sampled once an agent has run this long")
    f = sub.add_parser("fleet", help="many agents, one devserver, a restart")
    f.add_argument("--agents", type=int, default=10)
    f.add_argument("--heartbeat-period", default="5s")
    f.add_argument("--steady", type=float, default=20.0, help="seconds of steady heartbeats measured")
    f.add_argument("--down", type=float, default=3.0, help="seconds the devserver stays down")
    f.add_argument("--stagger", type=float, default=5.0, help="the agents' starts are spread over this")
    f.add_argument("--register-limit", type=float, default=120.0)
    args = p.parse_args()
    # A stop request ends the run through its clean-up, which stops the agents and the server.
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: sys.exit(1))
    if args.mode == "fleet":
        args.heartbeat_period_s = float(args.heartbeat_period.rstrip("s"))
        return fleet(args)
    return soak(args)


if __name__ == "__main__":
    sys.exit(main())
