#!/usr/bin/env python3
"""Fleet load, measured: the requests one daemon with the default configuration sends to the
management server in real time, with the server up throughout and with the server down for a
spell and then back. Both daemons run side by side, each in a temporary root of its own against
the test management server on loopback (run by hand, as root):

  sudo /usr/bin/python3 bench/daemon/fleet_hour.py [--build build] [--minutes 60] [--down-minutes 40]

The server's log counts the requests that reached it; while it is down, the daemon's own log
counts the attempts ("response data fail" lines). Prints requests per kind, per hour and per
client per day, and, after the outage, the requests of the first minutes once the server is back.
"""

import argparse
import glob
import os
import sys
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_daemon as bench  # noqa: E402


def failed_attempts(root):
    count = 0
    for path in glob.glob(os.path.join(root, "Library/Logs/RavAviza/v5/Logs/Hollin-Info-*.log")):
        count += bench.read(path).count("[ZemSocketManager]response data fail:")
    return count


def kinds(records, start, end):
    out = {}
    for r in records:
        if start <= r.get("time", 0) < end:
            name = bench.ACTION_NAMES.get(r.get("action"), str(r.get("action", r.get("path", "?"))))
            out[name] = out.get(name, 0) + 1
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--down-minutes", type=float, default=40)
    parser.add_argument("--hollin", default="")
    parser.add_argument("--keep", action="store_true")
    a = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("The daemon runs as root: run this script as root.")
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = os.path.abspath(os.path.join(source, a.build))
    args = types.SimpleNamespace(source=source, proto=os.path.join(build, "proto/python"),
                                 peer=os.path.join(build, "outside/peers/PeerStandIn"), keep=a.keep,
                                 hollin=os.path.abspath(a.hollin) if a.hollin else os.path.join(build, "daemon/Hollin"))
    script = {"commands": [], "policies": [bench.policy(0), bench.policy(1)]}
    with bench.Daemon(args, script, tasks_each_revolution=False) as up, \
            bench.Daemon(args, script, tasks_each_revolution=False, server_up=False) as down:
        start = time.time()
        back = start + a.down_minutes * 60
        end = start + a.minutes * 60
        while time.time() < back:
            time.sleep(5)
        attempts_down = failed_attempts(down.root)
        down.start_server(down.port)
        back = time.time()
        while time.time() < end:
            time.sleep(5)
        up_records = bench.log_records(up.server_log)
        down_records = bench.log_records(down.server_log)
        attempts_total = failed_attempts(down.root)
        for d in (up, down):
            if d.process.poll() is not None:
                sys.exit("a daemon ended during the run (status %s)" % d.process.returncode)
    hours = (end - start) / 3600.0
    up_kinds = kinds(up_records, start, end)
    total = sum(up_kinds.values())
    print("server up for %.1f min:" % ((end - start) / 60))
    print("  requests: %d (%s)" % (total, ", ".join("%s %d" % kv for kv in sorted(up_kinds.items()))))
    print("  per hour: %.1f; per client per day: %.0f" % (total / hours, total / hours * 24))
    print("server down for %.1f min, then back for %.1f min:" % ((back - start) / 60, (end - back) / 60))
    print("  attempts while down (failed sends in the daemon's log): %d, %.1f per hour"
          % (attempts_down, attempts_down / ((back - start) / 3600.0)))
    for minutes in (1, 2, 5, 10):
        k = kinds(down_records, back, back + minutes * 60)
        print("  requests in the first %d min after it is back: %d (%s)"
              % (minutes, sum(k.values()), ", ".join("%s %d" % kv for kv in sorted(k.items()))))
    k = kinds(down_records, back, end)
    print("  requests after it is back, all: %d in %.1f min; failed sends after: %d"
          % (sum(k.values()), (end - back) / 60, attempts_total - attempts_down))
    return 0


if __name__ == "__main__":
    sys.exit(main())
