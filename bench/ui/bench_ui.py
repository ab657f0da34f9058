#!/usr/bin/env python3
"""Hux's cost beside a minimal Qt Widgets tray app, both offscreen, in one run on one machine, so
each figure is read as a ratio to what no change of ours can go below.

Run by hand from the source tree after building the default or ci preset:

  /usr/bin/python3 bench/ui/bench_ui.py [--build build] [--runs 5] [--idle-seconds 30]

Figures (medians over the runs where there are several):
  first window   from the start of the process to its first window on screen: the peer prints
                 READY then, Hux writes "main window shown" to its log
  resident       VmRSS of /proc/PID/status two seconds after the first window
  libraries      shared objects mapped (distinct .so files in /proc/PID/maps)
  idle, shown    processor time a minute (utime + stime) with the first window shown and left alone
  idle, hidden   the same with every window hidden (Hux: the machine-wide hide switch; the peer:
                 --hidden)
Aims: first window <= 1.5x the peer, resident <= 1.4x, idle hidden <= 0.02 s a minute.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/server"))
from keyed_archive import write_archive  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def cpu_seconds(pid):
    fields = read(f"/proc/{pid}/stat").rsplit(")", 1)[-1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS if len(fields) > 12 else 0.0


def resident_mib(pid):
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def libraries(pid):
    names = set()
    for line in read(f"/proc/{pid}/maps").splitlines():
        parts = line.split()
        if len(parts) >= 6 and ".so" in os.path.basename(parts[5]):
            names.add(parts[5])
    return len(names)


def wait_until(condition, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.002)
    return False


class App:
    """One start of an app: its process, when its first window came, and its figures."""

    def __init__(self, argv, env, ready):
        self.start = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: ready(self.proc), 60):
            self.stop()
            raise RuntimeError(f"{argv[0]} showed no window")
        self.first_window = time.monotonic() - self.start

    def idle(self, seconds):
        before = cpu_seconds(self.proc.pid)
        time.sleep(seconds)
        return (cpu_seconds(self.proc.pid) - before) * 60 / seconds

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def peer_ready(proc):
    return proc.stdout.readline().strip() == b"READY"


class HuxRoot:
    """A temporary root signed in at the screen as this user, with Hux's log folder."""

    def __init__(self, hidden):
        self.path = tempfile.mkdtemp(prefix="bench-ui-")
        user = os.environ.get("USER") or "root"
        os.makedirs(f"{self.path}/run/systemd/seats")
        os.makedirs(f"{self.path}/run/systemd/sessions")
        with open(f"{self.path}/run/systemd/seats/seat0", "w") as f:
            f.write("ACTIVE=c1\n")
        with open(f"{self.path}/run/systemd/sessions/c1", "w") as f:
            f.write(f"USER={user}\nCLASS=user\n")
        self.home = os.path.expanduser("~")
        os.makedirs(self.path + self.home, exist_ok=True)
        support = f"{self.path}/Library/Application Support/RavAviza"
        os.makedirs(support, exist_ok=True)
        if hidden:
            write_archive(support + "/hidezemswitch.archive", "1")

    def log(self):
        folder = f"{self.path}{self.home}/Library/Logs/RavAviza/Logs"
        try:
            return "".join(read(os.path.join(folder, n)) for n in os.listdir(folder))
        except OSError:
            return ""

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def run_hux(hux, env, idle_seconds, hidden):
    root = HuxRoot(hidden)
    env = dict(env, RAVAVIZA_ROOT=root.path, HOME=root.home)
    mark = "----------start Hux-----------" if hidden else "main window shown"
    try:
        app = App([hux, "-agent"], env, lambda proc: mark in root.log())
        return measure(app, idle_seconds)
    finally:
        root.remove()


def run_peer(peer, env, idle_seconds, hidden):
    app = App([peer] + (["--hidden"] if hidden else []), env, peer_ready)
    return measure(app, idle_seconds)


def measure(app, idle_seconds):
    try:
        time.sleep(2)
        figures = {
            "first": app.first_window,
            "rss": resident_mib(app.proc.pid),
            "libs": libraries(app.proc.pid),
            "idle": app.idle(idle_seconds),
        }
    finally:
        app.stop()
    return figures


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(here, "../../build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle-seconds", type=float, default=30)
    args = parser.parse_args()
    hux = os.path.join(args.build, "ui/app/Hux.app/Contents/MacOS/Hux")
    peer = os.path.join(args.build, "bench/bench_ui_minimal_tray")
    for program in (hux, peer):
        if not os.access(program, os.X_OK):
            sys.exit(f"not built: {program}")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QT_", "DISPLAY", "WAYLAND"))}
    env["QT_QPA_PLATFORM"] = "offscreen"

    shown = {"Hux": [], "peer": []}
    hidden = {"Hux": [], "peer": []}
    for _ in range(args.runs):
        # Alternated, so a change in the machine's load falls on both.
        shown["peer"].append(run_peer(peer, env, args.idle_seconds, False))
        shown["Hux"].append(run_hux(hux, env, args.idle_seconds, False))
    hidden["peer"].append(run_peer(peer, env, args.idle_seconds, True))
    hidden["Hux"].append(run_hux(hux, env, args.idle_seconds, True))

    rows = [
        ("first window (s)", "first", shown, 1.5),
        ("resident (MiB)", "rss", shown, 1.4),
        ("libraries mapped", "libs", shown, None),
        ("idle, shown (s/min)", "idle", shown, None),
        ("idle, hidden (s/min)", "idle", hidden, None),
    ]
    print(f"{'figure':24}{'Hux':>10}{'peer':>10}{'ratio':>8}  aim")
    for name, key, runs, aim in rows:
        h, p = median(runs["Hux"], key), median(runs["peer"], key)
        ratio = f"{h / p:8.2f}" if p else f"{'-':>8}"
        target = f"<= {aim}x" if aim else ""
        if name.startswith("idle, hidden"):
            target = "Hux <= 0.02 s/min"
        print(f"{name:24}{h:10.3f}{p:10.3f}{ratio}  {target}")


if __name__ == "__main__":
    main()
