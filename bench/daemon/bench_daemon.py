#!/usr/bin/env python3
"""The real daemon's cost: starts `Hollin -run` as root in a temporary root against the test
management server on loopback, runs the scenarios below and prints one table of ratios, each with
its aim, and the figures behind them.

Run by hand from the source tree (not by CI), after building the default or ci preset:

  sudo /usr/bin/python3 bench/daemon/bench_daemon.py [--build build] [--scenarios idle,heartbeats,requests,...]
        [--idle-seconds 45] [--idle-spells 8] [--request-minutes 4] [--policies 10000] [--hollin PATH] [--details]

Scenarios (each against a daemon of its own, in a root of its own):
  idle       the daemon, bench_floor_probe and a second floor, bench_floor_probe --tick, idle over
             the same spells without requests (--idle-spells, each between two
             revolutions of the daemon's wheel): processor time and wake-ups of the daemon against
             each floor. The second floor also does the work the wheel must do while idle (each
             second the sign-in check's three stat calls, every twentieth second the network
             probe's request on a kept connection, its log line handed to a logger thread and
             that logger's state file rewritten a second later); a third floor does the same at
             the daemon's resident size (bench_floor_probe --resident), as a wake-up on a virtual
             machine can cost more the more memory its process holds. Measured over the same spells, they share the
             machine's state; in each spell each of them runs alone on a processor of its own, and
             the processors rotate between spells, so each process has each processor as often.
  heartbeats heartbeats alone, once a wheel revolution (the other periodic requests an hour apart,
             replies without commands): the processor time and wake-ups of one heartbeat in the
             real daemon, against bench_heartbeat's in-process heartbeat measured right after, both
             back to back and a second apart (every thread on the path asleep when it comes, as in
             the daemon).
  requests   as many requests as the daemon's own schedule can be made to send: config.archive sets
             every periodic task to once a wheel revolution, and every heartbeat reply carries a new
             upgrade, configuration and policy command (the commands of one reply are coalesced
             into one request of each kind) and a new version of one policy, so each minute brings
             a heartbeat, an extended heartbeat, and the upgrade, configuration, policy-id and
             policy-content requests. Threads the daemon started during the spell are counted from
             /proc (a thread made per request shows as many).
             In both, each request's cost is read off a timeline of every thread's counters (a
             sample each 0.25 s): the samples within [r - 4 s, r + 2 s] of a request r, less each
             thread's idle rate on the same daemon between requests and less the wheel's other
             periodic work that fell in them (network probes, the peers' check: each kind's cost
             measured where it ran alone), over the requests. The periodic requests sit in the
             wheel's thirtieth slot, clear of that work.
  commands   one heartbeat reply of 200 commands (25 of each type, rising sequences; the daemon takes
             the first 64 items of a reply): the writes of cmd.archive it costs (inotify on the
             product folder), and the sequences a restart of the daemon reads back.
  policies   the server lists N policies (then N/10 and 2, each to a daemon of its own): processor
             time from the daemon's start until the policy runner is told, the run of two policies
             taken off, per policy (N against N/10 for linearity), then, 30 s after it settled, a
             30 s spell: anonymous memory and wake-ups per second.
  accesslog  one access-log collection pass over 4 MiB of fresh lines, in a process of its own
             (bench_accesslog_peak): the rise of the resident high-water mark per byte read, the
             streamed pass against the pass that built records and a JSON tree.
  installed  the whole product as installed (our launchd, Hollin -install, the default
             configuration, the test server up) beside the floor probes: each process's and the
             whole product's figures over --windows windows of --window s after --settle s, with
             their spread, each aim of the issue's table, and -protect's system calls per minute
             with --extra-processes more processes (installed_product.py says how).
  fleet      the installed product's connections to the server per hour, --fleet-minutes with the
             server up and as long with it down, and the figure for 100,000 clients.
The last two are not in the default list: name them, e.g. --scenarios installed,fleet (they need
strace, and the build's install rules).

Figures, per spell, summed over all the daemon's threads (threads that end during a spell count
up to their last sample, taken every 0.25 s):
  processor time       from /proc/PID/task/TID/schedstat (nanoseconds on a processor)
  wake-ups per second  voluntary context switches of /proc/PID/task/TID/status (each one a
                       sleep that a wake-up ends); involuntary ones (preemptions) beside them
  memory               VmRSS, RssAnon and RssFile of /proc/PID/status at the spell's end
The machine may be shared: every ratio is of two figures measured in the same run, one right after
the other. --hollin PATH measures another build of the daemon (a copy of an earlier
build/daemon/Hollin), so a change can be paired with the figures before it.
"""

import argparse
import ctypes
import datetime
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/server"))
from keyed_archive import write_archive  # noqa: E402

SAMPLE_SECONDS = 0.25
TASK_TYPES = (3, 6, 7, 8)  # configuration types of the periodic tasks' intervals


def write_json(path, value):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(path + ".tmp", path)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_for(condition, seconds, what):
    deadline = time.time() + seconds
    while not condition():
        if time.time() > deadline:
            sys.exit("timed out waiting for %s" % what)
        time.sleep(0.1)


class Counters:
    """Per-thread processor time and context switches of one process, sampled over a spell."""

    def __init__(self, pid, timeline=False):
        self.pid = pid
        self.start, self.last, self.names, self.baseline = {}, {}, {}, False
        self.timeline = [] if timeline else None  # (time, {tid: (cpu ns, voluntary switches)})

    def sample(self):
        task_dir = "/proc/%d/task" % self.pid
        try:
            tids = os.listdir(task_dir)
        except OSError:
            return
        for tid in tids:
            sched = read("%s/%s/schedstat" % (task_dir, tid)).split()
            status = read("%s/%s/status" % (task_dir, tid))
            if not sched or not status:
                continue
            voluntary = involuntary = 0
            for line in status.splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    voluntary = int(line.split()[1])
                elif line.startswith("nonvoluntary_ctxt_switches:"):
                    involuntary = int(line.split()[1])
            value = (int(sched[0]), voluntary, involuntary)
            self.names[tid] = status.split("\n", 1)[0].partition(":")[2].strip()
            self.last[tid] = value
            # A thread first seen after the spell's start was born in it: all its counts are in it.
            self.start.setdefault(tid, value if self.baseline else (0, 0, 0))
        if self.timeline is not None:
            self.timeline.append((time.time(), {t: self.last[t][:2] for t in self.last}))

    def begin(self):
        self.start, self.last, self.names, self.baseline = {}, {}, {}, True
        if self.timeline is not None:
            self.timeline = []
        self.sample()
        self.baseline = False
        self.first = set(self.start)

    def totals(self):
        cpu = sum(self.last[t][0] - self.start[t][0] for t in self.last)
        switches = sum(self.last[t][1] - self.start[t][1] for t in self.last)
        preempted = sum(self.last[t][2] - self.start[t][2] for t in self.last)
        return cpu / 1e9, switches, preempted

    def born(self):
        return len(set(self.last) - self.first)

    def by_thread(self):
        rows = [("%s/%s" % (self.names.get(t, "?"), t), (self.last[t][0] - self.start[t][0]) / 1e9,
                 self.last[t][1] - self.start[t][1]) for t in self.last]
        return sorted(rows, key=lambda r: -r[2])


def status_figures(pid):
    figures = {}
    for line in read("/proc/%d/status" % pid).splitlines():
        key, _, rest = line.partition(":")
        if key in ("VmRSS", "RssAnon", "RssFile", "Threads"):
            figures[key] = int(rest.split()[0])
    return figures


def run_spells(processes, seconds, on_sample=None, until=None, timeline=False):
    """One spell over several processes at once, each with its own counters: the figures of each,
    in the order given."""
    counters = [Counters(p.pid, timeline) for p in processes]
    t0 = time.time()
    for c in counters:
        c.begin()
    while time.time() - t0 < seconds:
        time.sleep(SAMPLE_SECONDS)
        for process, c in zip(processes, counters):
            if process.poll() is not None:
                sys.exit("%s ended during the run (status %s)"
                         % (os.path.basename(process.args[0]), process.returncode))
            c.sample()
        if on_sample:
            on_sample()
        if until and until():
            break
    t1 = time.time()
    spells = []
    for process, c in zip(processes, counters):
        cpu, switches, preempted = c.totals()
        spells.append({"start": t0, "end": t1, "seconds": t1 - t0, "cpu": cpu, "switches": switches,
                       "preempted": preempted, "status": status_figures(process.pid), "threads": c.by_thread(),
                       "born": c.born(), "timeline": c.timeline})
    return spells


def pin(processes, cpu):
    """Every thread of each process onto one processor; threads started later inherit it."""
    for process in processes:
        for tid in os.listdir("/proc/%d/task" % process.pid):
            try:
                os.sched_setaffinity(int(tid), {cpu})
            except OSError:
                pass  # the thread ended meanwhile


def spell_processors():
    """The processors the idle spells take in turn: all this run may use but the first, which
    takes most of the machine's interrupts, when there are others."""
    cpus = sorted(os.sched_getaffinity(0))
    return cpus[1:] if len(cpus) > 1 and cpus[0] == 0 else cpus


def run_spell(process, seconds, on_sample=None, until=None, timeline=False):
    return run_spells([process], seconds, on_sample, until, timeline)[0]


# A request's work in the daemon lies between the wheel's tick that queues it (at most one write
# tick, 3 s, before it leaves) and the end of its reply's handling.
BEFORE_REQUEST, AFTER_REQUEST = 4.0, 2.0

# The wheel's other periodic work, found by its first log line (stamped to the second): the span
# around the line that holds it. The network probe (every twentieth tick) logs when it is done;
# the peers' check (every other revolution) logs first, and may start a peer and wait for it.
PERIODIC = {
    "network probe": ("[AccountManager] RavAviza networktpye is ", 2.0, 1.5),
    "peers' check": ("[ZemIPCManager] Tamber ", 1.0, 12.0),
}


def request_cost(spell, times, periodic=None):
    """Processor time and wake-ups of the requests at `times` (the server's clock), each thread's
    idle rate taken off.

    Every sample interval of the spell within [r - 4 s, r + 2 s] of a request r is busy. The spans
    of the wheel's other periodic work (`periodic`: kind -> times) that touch no request's give
    each thread's cost of one of each kind; the remaining intervals are quiet, and give each
    thread its idle rate on this daemon, in this spell. A busy span is charged its threads' idle
    rates and the periodic work that fell in it. Most threads sleep while idle, so most of a
    request's cost is taken off nothing."""
    periodic = periodic or {}
    timeline = spell["timeline"]
    # A request too near the spell's ends has part of its work outside it: the intervals it
    # touches count nowhere.
    first, last = timeline[0][0], timeline[-1][0]
    counted = [r for r in times if first + BEFORE_REQUEST <= r <= last - AFTER_REQUEST]
    edge = [r for r in times if r not in counted]

    def overlaps(a0, a1, b0, b1):
        return a0 <= b1 and b0 <= a1

    def near_request(t0, t1, requests):
        return any(overlaps(t0, t1, r - BEFORE_REQUEST, r + AFTER_REQUEST) for r in requests)

    # Each periodic span: (kind, start, end, within a request's span).
    spans = []
    for kind, stamps in periodic.items():
        before, after = PERIODIC[kind][1:]
        for p in stamps:
            spans.append((kind, p - before, p + after, near_request(p - before, p + after, counted + edge)))
    counts = {}
    for kind, a0, a1, busy in spans:
        if first <= a0 and a1 <= last:
            counts.setdefault(kind, [0, 0])[1 if busy else 0] += 1
    cells = {}  # (kind of interval, tid) -> [seconds, cpu ns, switches]
    for (ta, a), (tb, b) in zip(timeline, timeline[1:]):
        touching = [sp for sp in spans if overlaps(ta, tb, sp[1], sp[2])]
        if near_request(ta, tb, edge):
            continue
        if near_request(ta, tb, counted) or any(sp[3] for sp in touching):
            kind = "busy"
        elif touching:
            if len({sp[0] for sp in touching}) > 1:
                continue  # two kinds of periodic work at once: neither's alone
            kind = touching[0][0]
        else:
            kind = "quiet"
        for tid, (cpu, switches) in b.items():
            before = a.get(tid, (0, 0))
            cell = cells.setdefault((kind, tid), [0.0, 0, 0])
            cell[0] += tb - ta
            cell[1] += cpu - before[0]
            cell[2] += switches - before[1]
    n = len(counted)
    per_thread = {}
    totals = {"cpu": 0.0, "switches": 0.0, "off": 0.0, "busy": 0.0}
    for (cell_kind, tid), (seconds, ns, count) in cells.items():
        if cell_kind != "busy":
            continue
        q = cells.get(("quiet", tid), [0.0, 0, 0])
        rate_cpu, rate_switches = (q[1] / q[0], q[2] / q[0]) if q[0] else (0.0, 0.0)
        off_cpu, off_switches = rate_cpu * seconds, rate_switches * seconds
        for kind, (alone, within) in counts.items():
            c = cells.get((kind, tid), [0.0, 0, 0])
            if alone and within:
                off_cpu += (c[1] - rate_cpu * c[0]) / alone * within
                off_switches += (c[2] - rate_switches * c[0]) / alone * within
        totals["cpu"] += ns - off_cpu
        totals["switches"] += count - off_switches
        totals["off"] += off_cpu
        totals["busy"] += ns
        per_thread[tid] = (ns - off_cpu) / 1e6 / n if n else float("nan")
    return {"requests": n, "ms": totals["cpu"] / 1e6 / n if n else float("nan"),
            "wakes": totals["switches"] / n if n else float("nan"),
            "taken_off": totals["off"] / totals["busy"] if totals["busy"] else float("nan"),
            "periodic": counts, "per_thread": per_thread}


LOG_LINE_TIME = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d): ")
# The daemon's log is stamped in UTC+8.
LOG_ZONE = datetime.timezone(datetime.timedelta(hours=8))


def periodic_times(root):
    """The times of the wheel's other periodic work, by kind, from the daemon's log (to the
    second; the middle of that second)."""
    times = {kind: [] for kind in PERIODIC}
    folder = os.path.join(root, "Library/Logs/RavAviza/v5/Logs")
    for name in ("Hollin-Info-1.log", "Hollin-Info-2.log", "Hollin-Info-3.log"):
        for line in read(os.path.join(folder, name)).splitlines():
            for kind, (marker, _, _) in PERIODIC.items():
                m = LOG_LINE_TIME.match(line) if marker in line else None
                if m:
                    stamp = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S").replace(tzinfo=LOG_ZONE)
                    times[kind].append(stamp.timestamp() + 0.5)
    return {kind: sorted(t) for kind, t in times.items()}


HEARTBEAT, POLICY_CONTENT = 1000, 5002
ACTION_NAMES = {1000: "heartbeat", 1001: "heartbeatext", 2000: "upgrade", 5001: "policyid",
                5002: "policycontent", 6000: "config"}


def log_records(log_path):
    out = []
    for line in read(log_path).splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            continue
    return out


def log_times(log_path, action=None):
    """The time of each request the server recorded (of one action)."""
    return [r.get("time", 0) for r in log_records(log_path) if action is None or r.get("action") == action]


class Inotify:
    """Counts the files moved into (or closed after writing in) one folder, by name."""
    IN_CLOSE_WRITE, IN_MOVED_TO, IN_NONBLOCK = 0x8, 0x80, 0x800

    def __init__(self, folder):
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(self.IN_NONBLOCK)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, folder.encode(),
                                                      self.IN_CLOSE_WRITE | self.IN_MOVED_TO) < 0:
            sys.exit("inotify: %s" % os.strerror(ctypes.get_errno()))
        self.counts = {}

    def drain(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return self.counts
            offset = 0
            while offset < len(data):
                _, _, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode(errors="replace")
                self.counts[name] = self.counts.get(name, 0) + 1
                offset += 16 + length

    def close(self):
        os.close(self.fd)


class Daemon:
    """Hollin -run in a temporary root, with the test management server and the peers' stand-ins."""

    def __init__(self, args, script, tasks_each_revolution=True, server_up=True, intervals=None):
        self.args = args
        self.server_up = server_up
        self.root = tempfile.mkdtemp(prefix="ravaviza-bench.")
        self.env = dict(os.environ, RAVAVIZA_ROOT=self.root)
        for key in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            self.env.pop(key, None)
        self.children = []
        self.script_path = os.path.join(self.root, "script.json")
        self.server_log = os.path.join(self.root, "requests.jsonl")
        self.support = os.path.join(self.root, "Library/Application Support/RavAviza")
        self.product = os.path.join(self.root, "Users/.AllUsers/RavAviza/RavAviza.EXE$")
        self.tasks_each_revolution = tasks_each_revolution
        self.intervals = intervals or {t: "1" for t in TASK_TYPES}
        self.script = script
        self.process = None

    def __enter__(self):
        # The device facts come from this machine (read only).
        os.symlink("/sys", os.path.join(self.root, "sys"))
        os.symlink("/proc", os.path.join(self.root, "proc"))
        self.set_script(self.script)
        if self.server_up:
            port = self.start_server()
        else:
            # A port nothing listens on yet: the server is down until start_server(port).
            import socket
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = str(s.getsockname()[1])
        self.port = port
        write_archive(os.path.join(self.support, ".ZemConfig"), [["127.0.0.1", port], ["127.0.0.1", port]])
        write_archive(os.path.join(self.support, "record_server.archive"),
                      ("ZemNetworkInfoModel", {"networkType": 2, "record_server": "", "record_port": 0}))
        if self.tasks_each_revolution:
            write_archive(os.path.join(self.product, "config.archive"),
                          [("ZemConfigModel", {"configType": t, "configValue": v}) for t, v in self.intervals.items()])
        for name in ("runner", "report"):
            out = os.path.join(self.root, name + ".out")
            self.spawn([self.args.peer, "--record", os.path.join(self.root, name + ".jsonl"), name], out)
            wait_for(lambda: "READY" in read(out), 10, "the %s stand-in" % name)
        self.start_daemon()
        return self

    def start_server(self, port="0"):
        port_file = os.path.join(self.root, "server.port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        self.server = self.spawn(["/usr/bin/python3", os.path.join(self.args.source, "tests/server/zem_server.py"),
                                  "--proto-path", self.args.proto, "--script", self.script_path, "--port-file",
                                  port_file, "--port", str(port), "--log", self.server_log], None)
        wait_for(lambda: read(port_file).strip(), 10, "the test management server")
        return read(port_file).strip()

    def spawn(self, argv, out, env=None):
        with open(out or os.devnull, "w") as f:
            p = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT, env=env or self.env, cwd=self.root)
        self.children.append(p)
        return p

    def start_daemon(self):
        self.started = time.time()
        self.process = self.spawn([self.args.hollin, "-run"], None)
        if not self.server_up:
            return
        wait_for(lambda: self.process.poll() is not None or log_times(self.server_log), 90, "the daemon's first request")
        if self.process.poll() is not None:
            sys.exit("the daemon ended (status %s)" % self.process.returncode)

    def stop_daemon(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def set_script(self, script):
        self.script = script
        write_json(self.script_path, script)

    def runner_calls(self):
        return [json.loads(l) for l in read(os.path.join(self.root, "runner.jsonl")).splitlines() if l.strip()]

    def quiet_window(self, seconds):
        """Waits for a spell without requests before the wheel's next revolution; its length."""
        while True:
            now = time.time()
            if self.process.poll() is not None:
                sys.exit("the daemon ended (status %s)" % self.process.returncode)
            times = log_times(self.server_log)
            if times and now - max(times) < 5:
                time.sleep(0.5)
                continue
            left = 60 - (now - self.started - 1) % 60 - 3
            if left >= min(15.0, seconds):
                return min(seconds, left)
            time.sleep(left + 8)

    def __exit__(self, *exc):
        for p in reversed(self.children):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.children):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if self.args.keep:
            print("temporary root kept: %s" % self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)


def policy(i, version=1):
    return {"id": 1000 + i, "version": version,
            "content": {"module": "usb", "runcycle": 600, "content": {"block": True, "n": i}}}


def base_script(policies=2, interval="1"):
    return {"commands": [], "policies": [policy(i) for i in range(policies)],
            "config": [{"type": t, "value": interval} for t in TASK_TYPES]}


# Once a revolution in the wheel's thirtieth slot, clear of the network probes (slots 0, 20 and
# 40), the peers' check (11) and the memory check (21).
CLEAR_SLOT = "30"


# Scenarios. Each returns a dict of figures.

def scenario_idle(args):
    """The daemon and the floor probes idle over the same spells, so the machine's state (what
    else runs) weighs on all of them alike. In each spell each process runs alone on a processor
    of its own, and the processors rotate between spells until each process has had each of them
    as often: on a virtual machine a sleeping thread's wake-up costs more on some processors than on
    others (the same one-second loop, pinned, has cost 45 µs a tick on one processor and 105 µs on
    another), and a thread keeps to the processor it woke on, so unpinned the figures would weigh
    where each process happened to land. Sharing one processor instead, their one-second wakes
    fall near each other in an order set by when each started, and one that runs right after
    another finds the processor warm: the daemon's ratio to the same floor went from 1.1 to 1.4
    times between the two ways. Each spell lies between two revolutions of the daemon's wheel;
    the figures are the sums of the spells."""
    with Daemon(args, base_script()) as d:
        # The daemon's own start re-executes it with GnuTLS's implicit initialisation off; the
        # probes get the same.
        env = dict(d.env, GNUTLS_NO_IMPLICIT_INIT="1")
        wheel_work = ["--tick", d.root, "http://127.0.0.1:%s/zem/ping" % d.port]
        resident = ["--resident", str(status_figures(d.process.pid).get("VmRSS", 0))]
        # The second floor does the wheel's idle work as well: each second's sign-in check, and
        # every twentieth second the network probe against the same server, with its log line. The
        # third does the same at the daemon's resident size: on this kind of machine a wake-up
        # costs more the more memory its process holds.
        floors = (("floor", [], "the floor probe"),
                  ("floor_tick", wheel_work, "the floor probe with the wheel's work"),
                  ("floor_sized", resident + wheel_work, "the floor probe at the daemon's size"))
        names, processes = ["idle"], [d.process]
        for name, extra, what in floors:
            out = os.path.join(d.root, name + ".out")
            processes.append(d.spawn([args.floor_probe] + extra, out, env))
            wait_for(lambda: "READY" in read(out), 10, what)
            names.append(name)
        spells = {name: [] for name in names}
        cpus = spell_processors()
        # One processor each where there are enough; on a smaller machine they share, in turn.
        if len(cpus) >= len(processes):
            cpus = cpus[:len(processes)]
        rounds = -(-args.idle_spells // len(cpus)) * len(cpus)  # whole rotations
        for index in range(rounds):
            for k, process in enumerate(processes):
                pin([process], cpus[(k + index) % len(cpus)])
            length = d.quiet_window(args.idle_seconds)
            figures = run_spells(processes, length)
            requests = sum(1 for t in log_times(d.server_log) if figures[0]["start"] <= t < figures[0]["end"])
            for name, spell in zip(names, figures):
                spell["requests"] = requests
                spells[name].append(spell)
        for floor in processes[1:]:
            floor.send_signal(signal.SIGTERM)
    out = {}
    for name, rows in spells.items():
        threads = {}
        for row in rows:
            for tname, cpu, switches in row["threads"]:
                t = threads.setdefault(tname, [0.0, 0])
                t[0] += cpu
                t[1] += switches
        out[name] = {"seconds": sum(r["seconds"] for r in rows), "cpu": sum(r["cpu"] for r in rows),
                     "switches": sum(r["switches"] for r in rows), "requests": sum(r["requests"] for r in rows),
                     "status": rows[-1]["status"], "spells": [r["cpu"] / r["seconds"] * 60 for r in rows],
                     "threads": sorted(((n, c, w) for n, (c, w) in threads.items()), key=lambda r: -r[2])}
    return out


def bench_heartbeat(args):
    """bench_heartbeat's processor time per heartbeat (ms), the whole process's: back to back
    ("hot"), a second apart ("paced": every thread on the path asleep when a heartbeat comes), and
    sent the way the daemon sends one ("daemon": through a request queue, the link's write timer
    and the logger's delayed state write, seconds apart)."""
    out = subprocess.run([args.heartbeat, "--benchmark_format=json", "--benchmark_min_time=3"],
                         capture_output=True, text=True, timeout=900)
    names = {"BM_HeartbeatWholePath": "hot", "BM_HeartbeatWholePathPaced": "paced",
             "BM_HeartbeatAsTheDaemonSendsIt": "daemon"}
    try:
        figures = {}
        for row in json.loads(out.stdout)["benchmarks"]:
            if row.get("run_type", "iteration") != "iteration":
                continue
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[row.get("time_unit", "ns")]
            figures[names[row["name"].split("/")[0]]] = row["cpu_time"] * scale
        return {kind: figures[kind] for kind in names.values()}
    except (ValueError, KeyError, IndexError):
        sys.exit("bench_heartbeat gave no figure: %s" % out.stderr[-400:])


def request_spell(args, d, on_sample=None):
    """Settles through one revolution, then a spell of --request-minutes with its timeline; the
    requests the server saw in it, by kind, and their cost with each thread's idle rate off."""
    run_spell(d.process, 70, on_sample)
    busy = run_spell(d.process, args.request_minutes * 60.0, on_sample, timeline=True)
    records = [r for r in log_records(d.server_log) if busy["start"] <= r.get("time", 0) < busy["end"]]
    busy["requests"] = len(records)
    names = {}
    for r in records:
        name = ACTION_NAMES.get(r.get("action"), str(r.get("action")))
        names[name] = names.get(name, 0) + 1
    busy["kinds"] = names
    busy["cost"] = request_cost(busy, [r["time"] for r in records], periodic_times(d.root))
    busy["names"] = dict((t.split("/")[-1], t) for t, _, _ in busy["threads"])
    del busy["timeline"]
    return busy


def scenario_heartbeats(args):
    """Heartbeats alone, once a revolution (the other periodic requests an hour apart, replies
    without commands): each heartbeat's cost in the real daemon, against the same heartbeat in
    process."""
    intervals = {t: "3600" for t in TASK_TYPES}
    intervals[7] = CLEAR_SLOT
    script = dict(base_script(), config=[{"type": t, "value": v} for t, v in intervals.items()])
    with Daemon(args, script, intervals=intervals) as d:
        busy = request_spell(args, d)
    busy["inprocess"] = bench_heartbeat(args)
    return busy


def scenario_requests(args):
    script = base_script(interval=CLEAR_SLOT)
    with Daemon(args, script, intervals={t: CLEAR_SLOT for t in TASK_TYPES}) as d:
        seq = [0]
        seen = [0]

        def bump():
            # A new upgrade, configuration and policy command and a new policy version after each
            # heartbeat, so the next reply brings them.
            beats = len(log_times(d.server_log, HEARTBEAT))
            if beats != seen[0]:
                seen[0] = beats
                seq[0] += 1
                s = base_script(interval=CLEAR_SLOT)
                s["commands"] = [{"cmdType": t, "cmdSeq": seq[0], "deadline": 0} for t in (1, 4, 5)]
                s["policies"][0]["version"] = seq[0] + 1
                d.set_script(s)

        busy = request_spell(args, d, bump)
    busy["inprocess"] = bench_heartbeat(args)
    return busy


def scenario_commands(args):
    items = [{"cmdType": i % 8 + 1, "cmdSeq": i // 8 + 1, "deadline": 0} for i in range(200)]
    script = base_script()
    # The first heartbeat gets the 200 commands; they stay in the script, so later replies bring
    # nothing new.
    with Daemon(args, dict(script, commands=[])) as d:
        watch = Inotify(d.product)
        d.quiet_window(20)
        watch.drain()
        watch.counts.clear()
        d.set_script(dict(script, commands=items))
        beats = len(log_times(d.server_log, HEARTBEAT))
        wait_for(lambda: len(log_times(d.server_log, HEARTBEAT)) > beats, 75, "a heartbeat")
        time.sleep(3)
        writes = watch.drain().get("cmd.archive", 0)
        watch.close()
        d.stop_daemon()
        # The sequences a restart reads back: the daemon's next heartbeat reports them.
        d.set_script(dict(script, commands=[]))
        beats = len(log_times(d.server_log, HEARTBEAT))
        d.start_daemon()
        wait_for(lambda: len(log_times(d.server_log, HEARTBEAT)) > beats, 75, "a heartbeat after the restart")
        last = [r for r in log_records(d.server_log) if r.get("action") == HEARTBEAT][-1]
        reported = {int(item.get("cmdType", 0)): int(item.get("lastSeq", 0))
                    for item in last.get("body", {}).get("reqItemsArray", [])}
    return {"writes": writes, "reported": reported}


def policies_told(calls):
    """The ids of the policies the runner's executePolicy: calls named."""
    ids = set()
    for c in calls:
        if not c.get("selector", "").startswith("executePolicy") or not c.get("args"):
            continue
        try:
            listed = json.loads(c["args"][0])
        except (TypeError, ValueError):
            continue
        ids.update(str(p.get("policyId")) for p in listed if isinstance(p, dict))
    return ids


def scenario_policies(args, count):
    script = base_script(count)
    with Daemon(args, script) as d:
        # Counted from the daemon's start: the id and content replies of a few policies are handled
        # faster than this script polls the server's log. The daemon of two policies, counted the
        # same way, is taken off as the fixed cost.
        counters = Counters(d.process.pid)
        counters.begin()
        wait_for(lambda: log_times(d.server_log, POLICY_CONTENT), 150, "the policy-content request")
        asked = log_times(d.server_log, POLICY_CONTENT)[0]
        # The contents come in batches, one call to the runner each: wait until it has been told of
        # every policy.
        wait_for(lambda: len(policies_told(d.runner_calls())) >= count, 1200,
                 "the policy runner to be told of all %d policies" % count)
        counters.sample()
        stored_cpu = counters.totals()[0]
        settled = time.time()
        time.sleep(30)
        # Between two revolutions of the wheel, as the idle spell: a scheduled request in the spell
        # would be counted as the stored policies' cost.
        spell = run_spell(d.process, d.quiet_window(30))
        spell["requests"] = sum(1 for t in log_times(d.server_log) if spell["start"] <= t < spell["end"])
        spell["store_seconds"] = settled - asked
        spell["store_cpu"] = stored_cpu
    return spell


def scenario_accesslog(args):
    figures = {}
    for mode in ("stream", "tree"):
        argv = [args.accesslog_peak, "4"] + (["--tree"] if mode == "tree" else [])
        out = subprocess.run(argv, capture_output=True, text=True, timeout=300)
        try:
            r = json.loads(out.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            sys.exit("bench_accesslog_peak gave no figure: %s" % out.stderr[-400:])
        r["ratio"] = (r["peak_kib"] - r["rss_before_kib"]) * 1024.0 / r["read"]
        figures[mode] = r
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="the build folder (default: build)")
    parser.add_argument("--scenarios", default="idle,heartbeats,requests,commands,policies,accesslog")
    parser.add_argument("--idle-seconds", type=float, default=45.0)
    parser.add_argument("--idle-spells", type=int, default=8)
    parser.add_argument("--request-minutes", type=float, default=4)
    parser.add_argument("--policies", type=int, default=10000)
    parser.add_argument("--settle", type=float, default=None,
                        help="installed, fleet: seconds before measuring (default 360 and 60)")
    parser.add_argument("--windows", type=int, default=3, help="installed: windows measured")
    parser.add_argument("--window", type=float, default=None, help="installed: seconds of each window (default 360)")
    parser.add_argument("--layout", choices=("own", "shared"), default="own",
                        help="installed: every process measured on one processor per window (shared), or each on "
                             "a processor of its own (own)")
    parser.add_argument("--extra-processes", type=int, default=200,
                        help="installed: sleeping processes added for -protect's second count")
    parser.add_argument("--fleet-minutes", type=float, default=10, help="fleet: minutes up, then as long down")
    parser.add_argument("--keep", action="store_true", help="keep the temporary roots")
    parser.add_argument("--details", action="store_true", help="per-thread figures of the spells")
    parser.add_argument("--hollin", default="", help="another Hollin executable to measure (an earlier build)")
    args = parser.parse_args()

    if os.geteuid() != 0:
        sys.exit("The daemon runs as root: run this script as root.")
    args.source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = os.path.abspath(os.path.join(args.source, args.build) if not os.path.isabs(args.build) else args.build)
    args.build = build
    args.hollin = os.path.abspath(args.hollin) if args.hollin else os.path.join(build, "daemon/Hollin")
    args.peer = os.path.join(build, "outside/peers/PeerStandIn")
    args.floor_probe = os.path.join(build, "bench/bench_floor_probe")
    args.heartbeat = os.path.join(build, "bench/bench_heartbeat")
    args.accesslog_peak = os.path.join(build, "bench/bench_accesslog_peak")
    args.proto = os.path.join(build, "proto/python")
    for needed in (args.hollin, args.peer, args.floor_probe, args.heartbeat, args.accesslog_peak,
                   os.path.join(args.proto, "zem_v5_pb2.py")):
        if not os.path.exists(needed):
            sys.exit("missing %s: build the targets Hollin, PeerStandIn, bench_floor_probe, bench_heartbeat, "
                     "bench_accesslog_peak and zem_proto_python first" % needed)
    wanted = args.scenarios.split(",")
    results = {}
    load = [os.getloadavg()[0]]
    if "idle" in wanted:
        results["idle"] = scenario_idle(args)
    if "heartbeats" in wanted:
        results["heartbeats"] = scenario_heartbeats(args)
    if "requests" in wanted:
        results["requests"] = scenario_requests(args)
    if "commands" in wanted:
        results["commands"] = scenario_commands(args)
    if "policies" in wanted:
        results["policies"] = scenario_policies(args, args.policies)
        results["policies_tenth"] = scenario_policies(args, max(1, args.policies // 10))
        results["policies_two"] = scenario_policies(args, 2)
    if "accesslog" in wanted:
        results["accesslog"] = scenario_accesslog(args)
    if "installed" in wanted or "fleet" in wanted:
        import installed_product
        if "installed" in wanted:
            results["installed"] = installed_product.scenario_installed(args)
        if "fleet" in wanted:
            results["fleet"] = installed_product.scenario_fleet(args)
    load.append(os.getloadavg()[0])
    print_table(results, args, load)
    return 0


def print_table(results, args, load):
    rows = []  # (what, figure, aim, met)

    def row(what, figure, aim="", met=None):
        rows.append((what, figure, aim, "" if met is None else ("yes" if met else "NO")))

    if "idle" in results:
        idle, floor = results["idle"]["idle"], results["idle"]["floor"]
        idle_rate, floor_rate = idle["cpu"] / idle["seconds"], floor["cpu"] / floor["seconds"]
        ratio = idle_rate / floor_rate if floor_rate else float("nan")
        row("idle: processor time vs the floor probe", "%.2fx" % ratio, "<= 1.15x", ratio <= 1.15)
        row("  idle / floor processor time per minute (s)", "%.4f / %.4f" % (idle_rate * 60, floor_rate * 60))
        row("  idle / floor per minute, spell by spell (s)", " ".join(
            "%.4f/%.4f" % pair for pair in zip(idle["spells"], floor["spells"])))
        row("  idle / floor wake-ups per second", "%.2f / %.2f" % (idle["switches"] / idle["seconds"],
                                                                 floor["switches"] / floor["seconds"]))
        row("  idle / floor resident (KiB)", "%d / %d" % (idle["status"].get("VmRSS", 0),
                                                        floor["status"].get("VmRSS", 0)))
        row("  idle / floor anonymous (KiB)", "%d / %d" % (idle["status"].get("RssAnon", 0),
                                                         floor["status"].get("RssAnon", 0)))
        row("  requests during the idle spell", str(idle["requests"]))
        for part, what in (("floor_tick", "vs the floor with the wheel's work"),
                           ("floor_sized", "vs that floor at the daemon's resident size")):
            other = results["idle"][part]
            other_rate = other["cpu"] / other["seconds"]
            ratio = idle_rate / other_rate if other_rate else float("nan")
            row("idle: processor time " + what, "%.2fx" % ratio, "<= 1.15x", ratio <= 1.15)
            row("  that floor's processor time per minute (s)", "%.4f" % (other_rate * 60))
            row("  that floor per minute, spell by spell (s)", " ".join("%.4f" % v for v in other["spells"]))
            row("  that floor's wake-ups per second", "%.2f" % (other["switches"] / other["seconds"]))
            row("  that floor's resident (KiB)", "%d" % other["status"].get("VmRSS", 0))
    if "heartbeats" in results:
        r = results["heartbeats"]
        c, ip = r["cost"], r["inprocess"]
        ratio = c["ms"] / ip["hot"] if ip["hot"] else float("nan")
        row("heartbeat: processor time vs in process, back to back", "%.2fx" % ratio, "<= 1.3x", ratio <= 1.3)
        ratio = c["ms"] / ip["daemon"] if ip["daemon"] else float("nan")
        row("heartbeat: the same vs in process, sent as the daemon sends it", "%.2fx" % ratio, "<= 1.3x",
            ratio <= 1.3)
        row("  per heartbeat, real daemon, each thread's idle rate off (ms)", "%.3f" % c["ms"])
        row("  in process: back to back / a second apart / as the daemon sends it (ms)",
            "%.3f / %.3f / %.3f" % (ip["hot"], ip["paced"], ip["daemon"]))
        row("  heartbeats counted", "%d (%s)" % (c["requests"], ", ".join("%s %d" % kv for kv in sorted(r["kinds"].items()))))
        row("  share of their spans' processor time taken off as idle", "%.0f%%" % (c["taken_off"] * 100))
        row("  wake-ups per heartbeat, idle rate off", "%.1f" % c["wakes"])
        for kind, (alone, within) in sorted(c["periodic"].items()):
            row("  %ss alone / within heartbeats' spans" % kind, "%d / %d" % (alone, within))
    if "requests" in results:
        r = results["requests"]
        c, ip = r["cost"], r["inprocess"]
        ratio = c["ms"] / ip["hot"] if ip["hot"] else float("nan")
        row("request: processor time vs in-process heartbeat, back to back", "%.2fx" % ratio, "<= 1.3x",
            ratio <= 1.3)
        ratio = c["ms"] / ip["daemon"] if ip["daemon"] else float("nan")
        row("request: the same vs in-process heartbeat, sent as the daemon sends it", "%.2fx" % ratio)
        row("  per request, real daemon, each thread's idle rate off (ms)", "%.3f" % c["ms"])
        row("  requests per minute", "%.1f" % (r["requests"] / r["seconds"] * 60))
        row("  requests by kind", ", ".join("%s %d" % kv for kv in sorted(r["kinds"].items())))
        row("  share of their spans' processor time taken off as idle", "%.0f%%" % (c["taken_off"] * 100))
        row("  threads started during the spell", str(r["born"]), "0", r["born"] == 0)
        row("  wake-ups per request, idle rate off", "%.1f" % c["wakes"])
        for kind, (alone, within) in sorted(c["periodic"].items()):
            row("  %ss alone / within requests' spans" % kind, "%d / %d" % (alone, within))
    if "commands" in results:
        c = results["commands"]
        row("commands: cmd.archive writes for a reply of 200", str(c["writes"]), "1", c["writes"] == 1)
        # The daemon takes the first 64 command items of a heartbeat reply: 8 of each type here.
        expected = {t: (0 if t in (6, 7) else 8) for t in range(1, 9)}
        kept = all(c["reported"].get(t, 0) == v for t, v in expected.items())
        row("  sequences reported after a restart", " ".join("%d:%d" % kv for kv in sorted(c["reported"].items())),
            "8 each, 6 and 7: 0", kept)
    if "policies" in results:
        p, tenth, two = results["policies"], results["policies_tenth"], results["policies_two"]
        n = args.policies
        anon = p["status"].get("RssAnon", 0)
        wake = p["switches"] / p["seconds"]
        row("policies: anonymous 30 s after %d settled (MiB)" % n, "%.1f" % (anon / 1024.0), "<= 6", anon <= 6 * 1024)
        row("  anonymous with 2 policies (MiB)", "%.1f" % (two["status"].get("RssAnon", 0) / 1024.0))
        row("  resident with %d / with 2 (MiB)" % n, "%.1f / %.1f" % (p["status"].get("VmRSS", 0) / 1024.0,
                                                                   two["status"].get("VmRSS", 0) / 1024.0))
        row("policies: wake-ups per second after settling", "%.2f" % wake, "<= 2", wake <= 2)
        row("  requests during that spell", "%d" % p.get("requests", 0))
        per = (p["store_cpu"] - two["store_cpu"]) / (n - 2) * 1000.0
        per_tenth = (tenth["store_cpu"] - two["store_cpu"]) / max(1, n // 10 - 2) * 1000.0
        lin = per / per_tenth if per_tenth else float("nan")
        row("policies: processor time per policy, %d vs %d" % (n, n // 10), "%.2fx" % lin, "~1x (linear)",
            lin <= 1.5)
        row("  per policy with %d / %d, two policies' run off (ms)" % (n, n // 10), "%.3f / %.3f" % (per, per_tenth))
        row("  daemon's start to the runner told, with %d / %d / 2 (s of processor time)" % (n, n // 10),
            "%.3f / %.3f / %.3f" % (p["store_cpu"], tenth["store_cpu"], two["store_cpu"]))
        row("  from the content request to the runner told, %d (s)" % n, "%.1f" % p["store_seconds"])
    if "accesslog" in results:
        a = results["accesslog"]
        row("access log: peak memory per byte read", "%.2fx" % a["stream"]["ratio"], "<= 3x",
            a["stream"]["ratio"] <= 3)
        row("  the pass with records and a JSON tree", "%.2fx" % a["tree"]["ratio"])
        row("  bytes read / handed on", "%d / %d" % (a["stream"]["read"], a["stream"]["handed"]))

    if "installed" in results or "fleet" in results:
        import installed_product
        if "installed" in results:
            installed_product.print_installed(results["installed"], row, args.details)
        if "fleet" in results:
            installed_product.print_fleet(results["fleet"], row)

    width = max(len(r[0]) for r in rows)
    print("Hollin -run: %s (load average %.1f at the start, %.1f at the end, %d processors)"
          % (args.hollin, load[0], load[1], os.cpu_count()))
    print("%-*s  %16s  %20s  %4s" % (width, "", "figure", "aim", "met"))
    for what, figure, aim, met in rows:
        print("%-*s  %16s  %20s  %4s" % (width, what, figure, aim, met))
    if args.details:
        for name in ("heartbeats", "requests"):
            r = results.get(name)
            if not r:
                continue
            for tid, ms in sorted(r["cost"]["per_thread"].items(), key=lambda kv: -kv[1])[:10]:
                print("  %s: thread %s, %.3f ms per request" % (name, r["names"].get(tid, tid), ms))
        idle = results.get("idle", {})
        spells = [(label, idle.get(part, {})) for label, part in
                  (("idle", "idle"), ("idle floor", "floor"), ("idle floor_tick", "floor_tick"),
                   ("idle floor_sized", "floor_sized"))]
        spells += [(name, results.get(name, {})) for name in ("heartbeats", "requests", "policies")]
        for name, spell in spells:
            for tname, cpu, switches in spell.get("threads", [])[:12]:
                print("  %s thread %s: %.4f s, %d switches" % (name, tname, cpu, switches))


if __name__ == "__main__":
    sys.exit(main())
