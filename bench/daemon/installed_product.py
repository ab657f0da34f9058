"""The whole product as installed, for bench_daemon.py's "installed" and "fleet" scenarios.

The install rules' tree goes into a temporary root (as `DESTDIR=root cmake --install BUILD`), our
launchd starts from it with its boot jobs, the test management server comes up on loopback (it
answers the network probe as a live server does), the server list points at it, and `Hollin
-install` loads the product's jobs with the default configuration. The policy runner, a
component outside the product, is the peers' stand-in.

installed  After --settle seconds (default 360), --windows windows of --window seconds each
           (default 360): every process of
           ours (launchd, Hollin -run, Hollin -protect, Tamber, and the tray app when it runs) and
           the floor probes (alone, with the daemon's idle work, and with that work at the resident
           size of Hollin -run; the idle work is the sign-in check each second, the network probe
           every twentieth second, the business check every second minute, the memory check every
           sixth, and for each request -run's wheel sends the server in the windows, as the server
           records them, one request of the floor's, each at the least it costs on the threads the
           daemon must run it on), and for each of launchd, Hollin -protect and Tamber a floor
           probe at that process's resident size that wakes each time the process was seen to run
           (looked at every quarter second) and does nothing else: with the last floor they make
           the floor of the whole product. Each pinned to a processor of its
           own where there are enough, the processors rotating in equal turns within each window,
           so that each process spends as long on each processor (--layout own, the default), or
           all to one processor, another in each window (--layout shared: on a virtual machine the
           same wake can cost up to four times as much on one processor as on another, and on one
           processor from one minute to the next, so this compares them on the same processor at
           the same time). Per process and for the whole product: processor time per minute,
           wake-ups per second (voluntary and involuntary context switches of all threads) and
           resident and anonymous memory, each with its spread over the windows.
           Idle, the product's slowest cadences are minutes apart (the daemon's poll every six
           minutes, the report service's re-upload every five, the liveness checks every two and
           four), so a window holds each of them about once: a shorter one holds them or not by
           chance, and its figure moves with that more than with any change. The settling time
           lets the work of the first minutes (the first poll's replies, the first policy-state
           upload five minutes in) pass. Then the -protect job's system calls per minute (strace
           -c, over two of its 60 s ticks) with the machine as it is and with --extra-processes
           more sleeping processes.
fleet      Every connect() our processes make to the server (strace -f, new children followed) for
           --fleet-minutes with the server up, then as long with it down: connections per hour and
           for a fleet of 100,000 clients, with the server's own count of requests by kind.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import bench_daemon as bench

HOLLIN = "Applications/Hux/Hux.app/Contents/Resources/Hollin.app/Contents/MacOS/Hollin"
RUNNER = "Applications/Hux/Hux.app/Contents/Resources/Marlet.app/Contents/MacOS/Marlet"
TOOLS = "usr/libexec/ravaviza"
FLEET = 100000
PROTECT_TICK = 60
INSTALLED_SETTLE = INSTALLED_WINDOW = 360
FLEET_SETTLE = 60
TRAY, UPGRADE = "Hux (tray app)", "Perrow (upgrade app)"
FLOOR, TICK_FLOOR = "floor probe", "floor probe with the daemon's idle work"
SIZED_FLOOR = "floor probe with the daemon's idle work at -run's size"
# The product's other processes, each with a floor probe at its size that wakes when it does.
COMPANIONS = ("launchd", "Hollin -protect", "Tamber")
ORDER = ["launchd", "Hollin -run", "Hollin -protect", "Tamber", TRAY, UPGRADE]
# The whole product as the table counts it; the tray app and the upgrade app apart.
WHOLE = ("launchd", "Hollin -run", "Hollin -protect", "Tamber")

# The paths of the requests Hollin -run's wheel sends the server (the report service's are its own).
DAEMON_PATHS = ("yj/heartbeat", "yj/update", "yj/policy", "yj/config", "yj/location", "yj/machineinfo")


def follower(name):
    return "floor probe waking as %s" % name


def order(floor, count):
    """Writes count bytes to a floor's standard input: one request, or one wake, each."""
    try:
        floor.stdin.write(b"w" * count)
        floor.stdin.flush()
    except OSError:
        pass


class RequestMirror:
    """Orders one request from each mirroring floor for each request of Hollin -run the server
    records, so that those floors make as many round trips as -run does."""

    def __init__(self, server_log):
        self.server_log = server_log
        self.offset = 0
        self.floors = []

    def start(self):
        """Mirrors from now on: the requests already recorded are not the floors' to make."""
        self.offset = os.path.getsize(self.server_log) if os.path.exists(self.server_log) else 0

    def poll(self):
        try:
            with open(self.server_log, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return
        complete = data[:data.rfind(b"\n") + 1]
        self.offset += len(complete)
        count = 0
        for line in complete.splitlines():
            try:
                count += json.loads(line).get("path", "").split("?")[0].strip("/") in DAEMON_PATHS
            except ValueError:
                pass
        for floor in self.floors if count else ():
            order(floor, count)


def runs(pid):
    """How many times the threads of a process have been put on a processor so far."""
    count = 0
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0
    for tid in tids:
        fields = bench.read("/proc/%d/task/%s/schedstat" % (pid, tid)).split()
        count += int(fields[2]) if len(fields) > 2 else 0
    return count


class WakeMirror:
    """Wakes each following floor probe once for each time its process was seen to run since the
    last look (every sample, a quarter second): the wakes of the product's other processes, each
    at the least a wake of a process of that size costs."""

    def __init__(self):
        self.pairs = []

    def follow(self, pid, floor):
        self.pairs.append([pid, floor, runs(pid)])

    def poll(self):
        for pair in self.pairs:
            now = runs(pair[0])
            count, pair[2] = now - pair[2], now
            if count > 0:
                order(pair[1], count)


class Running:
    """A process of the product found in /proc, with the face run_spells() needs of a child."""

    def __init__(self, pid, name):
        self.pid, self.name, self.args, self.returncode = pid, name, [name], None

    def poll(self):
        # The tray app and the upgrade app may end by themselves: their figures stop there.
        if self.name in (TRAY, UPGRADE) or os.path.exists("/proc/%d/stat" % self.pid):
            return None
        return 0


def cmdline(pid):
    return [a for a in bench.read("/proc/%d/cmdline" % pid).split("\0") if a]


def processes_of_root(root):
    """(pid, argv) of the live processes whose environment names root as the product's root."""
    needle = "RAVAVIZA_ROOT=" + root
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                env = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        if needle in env:
            out.append((int(entry), cmdline(int(entry))))
    return out


class Product:
    """The product installed into a temporary root and running under our launchd."""

    def __init__(self, args, server_up=True):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="ravaviza-installed.")
        os.chmod(self.root, 0o755)
        self.env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "RAVAVIZA_ROOT": self.root,
                    "QT_QPA_PLATFORM": "offscreen"}
        self.children = []
        self.server = self.launchd = None
        self.server_log = os.path.join(self.root, "requests.jsonl")
        self.script_path = os.path.join(self.root, "script.json")
        self.support = os.path.join(self.root, "Library/Application Support/RavAviza")

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.__exit__()
            raise

    def start(self):
        env = dict(self.env, DESTDIR=self.root)
        out = subprocess.run(["cmake", "--install", self.args.build, "--prefix", "/"], env=env,
                             capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            sys.exit("cmake --install failed: %s" % (out.stdout + out.stderr)[-800:])
        for name in ("sys", "proc"):
            if not os.path.exists(os.path.join(self.root, name)):
                os.symlink("/" + name, os.path.join(self.root, name))
        # The login manager's seat folder, as on a machine with logind: -protect watches the login
        # state there, not in the root, where the server's and the floors' files come and go.
        os.makedirs(os.path.join(self.root, "run/systemd/seats"), exist_ok=True)
        # The policy runner is outside the product: the peers' stand-in takes its place.
        runner = os.path.join(self.root, RUNNER)
        os.makedirs(os.path.dirname(runner), exist_ok=True)
        with open(runner, "w") as f:
            f.write("#!/bin/sh\nexec '%s' --record '%s' runner\n"
                    % (self.args.peer, os.path.join(self.root, "runner.jsonl")))
        os.chmod(runner, 0o755)
        bench.write_json(self.script_path, {"commands": [], "policies": [bench.policy(0), bench.policy(1)]})
        self.port = self.start_server()
        bench.write_archive(os.path.join(self.support, ".ZemConfig"),
                            [["127.0.0.1", self.port], ["127.0.0.1", self.port]])
        launchd_env = dict(self.env, RAVAVIZA_LAUNCHD_EXIT_TIMEOUT="2")
        with open(os.path.join(self.root, "launchd.log"), "w") as log:
            self.launchd = subprocess.Popen([os.path.join(self.root, TOOLS, "launchd")], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=log, env=launchd_env,
                                            start_new_session=True)
        bench.wait_for(lambda: self.launchctl("list") == 0, 20, "launchd to answer launchctl")
        install = subprocess.run([os.path.join(self.root, HOLLIN), "-install"], env=self.env,
                                 capture_output=True, text=True, timeout=300)
        if install.returncode not in (0, 1):
            sys.exit("Hollin -install ended with %d: %s" % (install.returncode, install.stderr[-800:]))
        bench.wait_for(lambda: len(self.ours()) >= 4, 90,
                       "launchd, Hollin -run, Hollin -protect and Tamber (found: %s)"
                       % ", ".join(p.name for p in self.ours()))
        # With the default configuration the first heartbeat may be two minutes away; the first
        # network probe or upload shows the product has reached the server.
        bench.wait_for(lambda: bench.log_times(self.server_log), 120, "the first request at the server")
        return self

    def launchctl(self, *argv):
        return subprocess.run([os.path.join(self.root, TOOLS, "launchctl")] + list(argv), env=self.env,
                              capture_output=True, timeout=20).returncode

    def start_server(self, port="0"):
        port_file = os.path.join(self.root, "server.port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        self.server = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(self.args.source, "tests/server/zem_server.py"), "--proto-path",
             self.args.proto, "--script", self.script_path, "--port-file", port_file, "--port", str(port),
             "--log", self.server_log, "--quiet", "--answer-ping"], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        bench.wait_for(lambda: bench.read(port_file).strip(), 10, "the test management server")
        return bench.read(port_file).strip()

    def stop_server(self):
        self.server.send_signal(signal.SIGTERM)
        self.server.wait(timeout=10)

    def ours(self):
        """The product's processes by name, launchd first; the runner's stand-in is not ours."""
        found = [Running(self.launchd.pid, "launchd")]
        for pid, argv in processes_of_root(self.root):
            if not argv or pid == self.launchd.pid:
                continue
            program = os.path.basename(argv[0])
            if program == "Hollin" and argv[-1] in ("-run", "-protect"):
                found.append(Running(pid, "Hollin " + argv[-1]))
            elif program == "Tamber":
                found.append(Running(pid, "Tamber"))
            elif program == "Hux":
                found.append(Running(pid, TRAY))
            elif "/Perrow.app/" in argv[0]:
                found.append(Running(pid, UPGRADE))
        return sorted(found, key=lambda p: ORDER.index(p.name))

    def __exit__(self, *exc):
        if self.launchd and self.launchd.poll() is None:
            self.launchd.send_signal(signal.SIGTERM)
            try:
                self.launchd.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.launchd.kill()
                self.launchd.wait()
        for child in self.children + ([self.server] if self.server else []):
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        # What launchd's stop left (none expected): ended by pid, each found through the root.
        for pid, _ in processes_of_root(self.root):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if self.args.keep:
            print("temporary root kept: %s" % self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)


def spread(values):
    """Mean and the half range of the values, as "mean ± half range"."""
    mean = sum(values) / len(values)
    return mean, (max(values) - min(values)) / 2


def measure_windows(product, floors, windows, seconds, layout="own", on_sample=None):
    """Figures per window for each of our processes, the whole product and each floor.

    layout "shared": in each window every process measured, ours and the floors, on one processor,
    another in each window. On a virtual machine the same idle wake can cost four times as much on
    one processor as on another, and on one processor from one minute to the next, so only
    processes measured on the same processor at the same time can be compared; together they keep
    it busy for well under a thousandth of its time. Shared, each wake costs more, and processes
    that talk to each other take turns (launchd wakes twice for a client's query). layout "own":
    each process on a processor of its own where there are enough; within each window the
    processors rotate in equal turns, so that every process spends the same share of the window
    on each processor and no process's figure rests on a cheaper or dearer processor than
    another's."""
    ours = product.ours()
    processes = ours + floors
    names = [p.name for p in processes]
    cpus = bench.spell_processors()
    if layout == "own" and len(cpus) >= len(processes):
        cpus = cpus[:len(processes)]
    turns = len(cpus) if layout == "own" else 1
    rows = {name: [] for name in names + ["whole product"]}
    for index in range(windows):
        parts = []
        for turn in range(turns):
            for k, process in enumerate(processes):
                bench.pin([process], cpus[(index if layout == "shared" else k + index + turn) % len(cpus)])
            parts.append(bench.run_spells(processes, seconds / turns, on_sample=on_sample))
        spells = [merge_turns([part[i] for part in parts]) for i in range(len(processes))]
        requests = sum(1 for t in bench.log_times(product.server_log) if spells[0]["start"] <= t < spells[0]["end"])
        whole = {"cpu": 0.0, "wakes": 0.0, "rss": 0.0, "anon": 0.0}
        for name, spell in zip(names, spells):
            figure = {"cpu": spell["cpu"] / spell["seconds"] * 60,
                      "wakes": (spell["switches"] + spell["preempted"]) / spell["seconds"],
                      "rss": spell["status"].get("VmRSS", 0) / 1024.0,
                      "anon": spell["status"].get("RssAnon", 0) / 1024.0,
                      "requests": requests, "threads": spell["threads"]}
            rows[name].append(figure)
            if name in WHOLE:
                for key in whole:
                    whole[key] += figure[key]
        whole["requests"] = requests
        rows["whole product"].append(whole)
    return rows


def merge_turns(turns):
    """One process's spells over the turns of a window as one spell: counts summed over the
    turns, memory as at the last."""
    merged = dict(turns[-1])
    merged["start"], merged["end"] = turns[0]["start"], turns[-1]["end"]
    for key in ("seconds", "cpu", "switches", "preempted"):
        merged[key] = sum(t[key] for t in turns)
    merged["threads"] = [entry for t in turns for entry in t["threads"]]
    return merged


STRACE_TOTAL = re.compile(r"^\s*100\.00\s+\S+\s+\S+\s+(\d+)\s+(?:\d+\s+)?total\s*$", re.M)


def syscalls_per_minute(pid, seconds, root):
    """The system calls of every thread of pid over seconds, per minute (strace -c)."""
    out = os.path.join(root, "strace-c.%d.txt" % time.time_ns())
    tracer = subprocess.Popen(["strace", "-c", "-f", "-qq", "-o", out, "-p", str(pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    text = bench.read(out)
    m = STRACE_TOTAL.search(text) or re.search(r"^\S.*\s(\d+)\s+(?:\d+\s+)?total\s*$", text, re.M)
    if not m:
        sys.exit("strace -c gave no total: %s" % text[-400:])
    # The calls by name, most first, for --details.
    calls = []
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 5 and parts[-1] != "total" and parts[3].isdigit():
            calls.append((parts[-1], int(parts[3])))
    return int(m.group(1)) / seconds * 60, sorted(calls, key=lambda c: -c[1])[:6]


def process_count():
    return sum(1 for e in os.listdir("/proc") if e.isdigit())


def protect_syscalls(product, seconds, extra):
    """-protect's system calls per minute as the machine is, then with `extra` sleeping processes."""
    protect = [p for p in product.ours() if p.name == "Hollin -protect"]
    if not protect or not shutil.which("strace"):
        return None
    pid = protect[0].pid
    figures = [(process_count(),) + syscalls_per_minute(pid, seconds, product.root)]
    sleepers = [subprocess.Popen(["/bin/sleep", "3600"]) for _ in range(extra)]
    try:
        figures.append((process_count(),) + syscalls_per_minute(pid, seconds, product.root))
    finally:
        for s in sleepers:
            s.kill()
        for s in sleepers:
            s.wait()
    return figures


def scenario_installed(args):
    if not shutil.which("strace"):
        print("strace is missing: the -protect system calls are left out", file=sys.stderr)
    with Product(args) as product:
        env = dict(product.env, GNUTLS_NO_IMPLICIT_INIT="1")
        floors = []
        url = "http://127.0.0.1:%s/zem/ping" % product.port

        mirror = RequestMirror(product.server_log)

        def start_floor(name, extra):
            out = os.path.join(product.root, "floor%d.out" % len(floors))
            mirrors = "--mirror" in extra
            with open(out, "w") as f:
                p = subprocess.Popen([args.floor_probe] + extra, stdout=f, stderr=subprocess.STDOUT, env=env,
                                     stdin=subprocess.PIPE if mirrors or "--follow" in extra
                                     else subprocess.DEVNULL)
            if mirrors:
                mirror.floors.append(p)
            product.children.append(p)
            bench.wait_for(lambda: "READY" in bench.read(out), 30, name)
            p.name = name
            floors.append(p)

        start_floor(FLOOR, [])
        start_floor(TICK_FLOOR, ["--tick", product.root, url, "--mirror"])
        time.sleep(INSTALLED_SETTLE if args.settle is None else args.settle)
        # On a virtual machine a wake costs more the more memory its process holds: the third floor
        # does the daemon's idle work at the resident size of Hollin -run, read once -run has
        # settled (it grows over its first minutes' work).
        ours = {p.name: p for p in product.ours()}
        run_kib = bench.status_figures(ours["Hollin -run"].pid).get("VmRSS", 0) if "Hollin -run" in ours else 0
        if run_kib:
            start_floor(SIZED_FLOOR, ["--resident", str(run_kib), "--tick", product.root, url, "--mirror"])
        # With it, the floor of the whole product: the other processes' wakes, each at the least
        # it costs at that process's size.
        wakes = WakeMirror()
        for name in COMPANIONS if run_kib else ():
            if name in ours:
                kib = bench.status_figures(ours[name].pid).get("VmRSS", 0)
                start_floor(follower(name), ["--resident", str(kib), "--follow"])
                wakes.follow(ours[name].pid, floors[-1])
        window = INSTALLED_WINDOW if args.window is None else args.window
        mirror.start()

        def on_sample():
            mirror.poll()
            wakes.poll()
        rows = measure_windows(product, floors, args.windows, window, args.layout, on_sample)
        # Over whole ticks of -protect (60 s): a shorter count holds its tick's calls or not by chance.
        protect_seconds = 2 * PROTECT_TICK
        protect = protect_syscalls(product, protect_seconds, args.extra_processes)
    return {"rows": rows, "protect": protect, "protect_seconds": protect_seconds, "windows": args.windows,
            "window": window, "layout": args.layout}


CONNECT = re.compile(r"connect\(\d+, \{sa_family=AF_INET6?, sin6?_port=htons\((\d+)\)")


def count_connects(product, seconds):
    """connect() calls of our processes (new children and threads followed) to the server's port
    within seconds."""
    out = os.path.join(product.root, "strace-connect.%d.txt" % time.time_ns())
    argv = ["strace", "-f", "-qq", "-e", "trace=connect", "-o", out]
    for p in product.ours():
        argv += ["-p", str(p.pid)]
    tracer = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    port = int(product.port)
    return sum(1 for m in CONNECT.finditer(bench.read(out)) if int(m.group(1)) == port)


def request_kinds(product, start, end):
    kinds = {}
    for r in bench.log_records(product.server_log):
        if start <= r.get("time", 0) < end:
            name = bench.ACTION_NAMES.get(r.get("action"), r.get("path", "?"))
            kinds[name] = kinds.get(name, 0) + 1
    return kinds


def scenario_fleet(args):
    if not shutil.which("strace"):
        sys.exit("the fleet scenario counts connect() calls with strace: install strace")
    seconds = args.fleet_minutes * 60
    with Product(args) as product:
        time.sleep(FLEET_SETTLE if args.settle is None else args.settle)
        start = time.time()
        up = count_connects(product, seconds)
        kinds = request_kinds(product, start, time.time())
        product.stop_server()
        down = count_connects(product, seconds)
    return {"up": up * 3600.0 / seconds, "down": down * 3600.0 / seconds, "kinds": kinds, "seconds": seconds}


def print_installed(r, row, details=False):
    rows = r["rows"]
    layout = r.get("layout", "own")
    row("installed: %d windows of %.0f s, %s, each figure mean ± half its range; whole product: %s"
        % (r["windows"], r["window"],
           "all on one processor, another in each window" if layout == "shared"
           else "each process on a processor of its own", ", ".join(WHOLE)), "")
    for name, figures in rows.items():
        values = ["%.4f ± %.4f" % spread([f["cpu"] for f in figures]),
                  "%.2f ± %.2f" % spread([f["wakes"] for f in figures]),
                  "%.1f ± %.1f" % spread([f["rss"] for f in figures]),
                  "%.2f ± %.2f" % spread([f["anon"] for f in figures])]
        row("  %s: CPU s/min | wake-ups/s | resident MiB | anonymous MiB" % name, " | ".join(values))
    requests = [f["requests"] for f in rows["whole product"]]
    row("  requests at the server in the windows (pings included)", " ".join(str(n) for n in requests))
    if details:
        for name, figures in rows.items():
            # A pool's threads (global.default1, 2, ...) count together.
            threads = {}
            for f in figures:
                for tname, cpu, switches in f.get("threads", []):
                    t = threads.setdefault(re.sub(r"\d+$", "", tname.rpartition("/")[0]), [0.0, 0])
                    t[0] += cpu
                    t[1] += switches
            seconds = r["windows"] * r["window"]
            busiest = sorted(threads.items(), key=lambda kv: -kv[1][1])
            if busiest:
                row("    %s: threads by wake-ups/s (CPU ms/min)" % name, ", ".join(
                    "%s %.2f (%.2f)" % (t, w / seconds, cpu * 60000 / seconds) for t, (cpu, w) in busiest[:6]))

    def mean(name, key):
        return spread([f[key] for f in rows[name]])[0]

    whole_wakes = mean("whole product", "wakes")
    row("aim: whole product idle wake-ups/s <= 1.5", "%.2f" % whole_wakes, "<= 1.5", whole_wakes <= 1.5)
    if whole_wakes > 1.5:
        # The floors only bound it from below: a floor under the aim does not stop it, and then the
        # rest is work of our own (see the threads above).
        wheel_floor = mean(TICK_FLOOR, "wakes")
        row("  floors: the floor probe / with the daemon's idle work (wake-ups/s)%s" %
            (", which alone pass the aim" if wheel_floor > 1.5 else ", under the aim: the rest is ours"),
            "%.2f / %.2f" % (mean(FLOOR, "wakes"), wheel_floor))
    floor_cpu = mean(FLOOR, "cpu")
    for name, limit in (("whole product", 3.0), ("Hollin -run", 2.0)):
        if name not in rows or not floor_cpu:
            continue
        ratio = mean(name, "cpu") / floor_cpu
        row("aim: %s idle CPU <= %.0fx the floor probe" % (name, limit), "%.2fx" % ratio, "<= %.0fx" % limit,
            ratio <= limit)
        if ratio > limit:
            for floor in (TICK_FLOOR, SIZED_FLOOR):
                if floor not in rows:
                    continue
                cpu = mean(floor, "cpu")
                row("  floor: CPU s/min of the %s (x the floor probe)%s" %
                    (floor, ", which alone passes the aim" if cpu / floor_cpu > limit else ", under the aim"),
                    "%.4f (%.2fx)" % (cpu, cpu / floor_cpu))
            followers = [follower(c) for c in COMPANIONS if follower(c) in rows]
            if name == "whole product" and SIZED_FLOOR in rows and followers:
                # The sized floor stands for -run; each follower for one other process.
                cpu = mean(SIZED_FLOOR, "cpu") + sum(mean(f, "cpu") for f in followers)
                row("  floor of the whole product: the last floor and the probes waking as %s (x the floor "
                    "probe)%s" % (", ".join(c for c in COMPANIONS if follower(c) in rows),
                                  ", which alone passes the aim" if cpu / floor_cpu > limit else ", under the aim"),
                    "%.4f (%.2fx)" % (cpu, cpu / floor_cpu))
    if r["protect"]:
        (n0, c0, top0), (n1, c1, top1) = r["protect"]
        ratio = c1 / c0 if c0 else float("nan")
        row("aim: -protect system calls/min independent of the process count", "%.2fx" % ratio, "~1x",
            ratio <= 1.2)
        row("  at %d / %d processes (calls per minute)" % (n0, n1), "%.0f / %.0f" % (c0, c1))
        if details:
            for n, top in ((n0, top0), (n1, top1)):
                row("    at %d processes, most made in %.0f s" % (n, r.get("protect_seconds", r["window"])),
                    ", ".join("%s %d" % c for c in top))
    if TRAY in rows:
        row("  hidden tray app wake-ups/s (its timers: see bench/ui/bench_ui.py)", "%.2f" % mean(TRAY, "wakes"))
    else:
        row("aim: hidden tray app 0 wake-ups beyond its timers", "not running", "bench/ui/bench_ui.py")
    row("aim: 10,000 / 100,000 policies peak <= 2x settled", "bench_policy_peak", "see note")


def print_fleet(r, row):
    row("fleet: connections per client per hour, server up", "%.0f" % r["up"])
    row("fleet: connections per client per hour, server down", "%.0f" % r["down"])
    row("  for %d clients, server up / down (per second)" % FLEET,
        "%.0f / %.0f" % (r["up"] * FLEET / 3600.0, r["down"] * FLEET / 3600.0))
    row("  requests at the server while up (%.0f min)" % (r["seconds"] / 60),
        ", ".join("%s %d" % kv for kv in sorted(r["kinds"].items())))
