"""The product's package on a Debian 12 root: booted under a real systemd (install with apt, the unit
and the jobs, the supervisor killed, a server-ordered upgrade with the unit restarted during its
postinst, an upgrade by apt, remove and purge), and as a chroot without systemd (the install says
what to run; the removal ends only the chroot's own processes).

Environment: RAVAVIZA_PACKAGES (the packages tests/install/make_packages.sh built), RAVAVIZA_CACHE
(the cached roots), RAVAVIZA_SOURCE, ZEM_PROTO_PYTHON_DIR.
usage: systemd_test.py prepare | Lifecycle | OrderedUpgrade | Chroot"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import debian_machine as dm  # noqa: E402

PACKAGES = Path(os.environ.get("RAVAVIZA_PACKAGES", ""))
CACHE = Path(os.environ.get("RAVAVIZA_CACHE", ""))
SOURCE = Path(os.environ.get("RAVAVIZA_SOURCE", ""))
PROTO = os.environ.get("ZEM_PROTO_PYTHON_DIR", "")
PYTHON = "/usr/bin/python3"

UNIT = "ravaviza-launchd.service"
LAUNCHCTL = "/usr/libexec/ravaviza/launchctl"
DAEMON_JOBS = ["com.velmora.Hollin.Daemon", "com.velmora.Stoven.Daemon", "com.velmora.Tamber.Daemon"]
PRODUCT_FOLDERS = ["/Applications", "/Library", "/Users", "/usr/libexec/ravaviza", "/usr/share/ravaviza",
                   "/usr/share/doc/ravaviza", "/var/run/ravaviza"]
CONTAINER_MESSAGE = "ravaviza: systemd does not run here"


def built(folder=""):
    found = sorted((PACKAGES / folder).glob("*.deb"))
    return found[0] if found else None


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True,
                          check=True, timeout=60).stdout.strip()


def rebuilt(deb, out, version=None, postinst_prefix=None, sign=False):
    """deb repackaged as version, its postinst beginning with postinst_prefix, signed with the
    organisation key of the packages' fixture when sign."""
    tree = Path(tempfile.mkdtemp(prefix="rav-deb-"))
    try:
        subprocess.run(["dpkg-deb", "-R", str(deb), str(tree / "t")], check=True, timeout=120)
        t = tree / "t"
        old = field(deb, "Version")
        if version:
            control = (t / "DEBIAN/control").read_text()
            (t / "DEBIAN/control").write_text(control.replace(f"Version: {old}\n", f"Version: {version}\n"))
            for plist in t.rglob("Contents/Info.plist"):
                plist.write_text(plist.read_text().replace(f"<string>{old}</string>", f"<string>{version}</string>"))
        if postinst_prefix:
            script = (t / "DEBIAN/postinst").read_text()
            head, rest = script.split("\n", 1)
            (t / "DEBIAN/postinst").write_text(head + "\n" + postinst_prefix + rest)
        sums = subprocess.run(["sh", "-c", "cd \"$1\" && find . -path ./DEBIAN -prune -o -type f -printf '%P\\0' "
                               "| sort -z | xargs -0 md5sum", "sh", str(t)],
                              capture_output=True, text=True, check=True, timeout=120).stdout
        (t / "DEBIAN/md5sums").write_text(sums)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-b", str(t), str(out)], check=True,
                       capture_output=True, timeout=300)
        if sign:
            subprocess.run(["debsigs", "--sign=origin", str(out)], check=True, capture_output=True, timeout=120,
                           env={"PATH": dm.PATH, "GNUPGHOME": str(PACKAGES / "keys/organisation")})
    finally:
        shutil.rmtree(tree, ignore_errors=True)
    return out


def cache_or_skip(test):
    deb = built()
    if deb is None:
        test.fail(f"no package in {PACKAGES}: the install_packages_build fixture makes them")
    try:
        return dm.cached_root(CACHE, deb)
    except dm.Unavailable as e:
        test.skipTest(str(e))


class MachineCase(unittest.TestCase):
    """A fresh copy of the cached root per case, in a folder removed afterwards."""

    def setUp(self):
        self.cache_root = cache_or_skip(self)
        self.work = Path(tempfile.mkdtemp(prefix="rav-systemd-"))
        self.addCleanup(dm.remove_tree, self.work)
        self.root = dm.copy_root(self.cache_root, self.work)

    def put(self, deb, name=None):
        """deb copied into the machine's /root; its path there."""
        target = self.root / "root" / (name or deb.name)
        shutil.copyfile(deb, target)
        return "/root/" + target.name

    def product_paths(self):
        return sorted(p for p in PRODUCT_FOLDERS if (self.root / p.lstrip("/")).exists() or
                      (self.root / p.lstrip("/")).is_symlink())


class BootedCase(MachineCase):
    def setUp(self):
        super().setUp()
        self.machine = dm.Machine(self.root, self.work / "console.log")
        try:
            self.machine.boot()
        except dm.Unavailable as e:
            self.skipTest(str(e))
        self.addCleanup(self.machine.stop)

    def run_ok(self, argv, timeout=300, env=None):
        r = self.machine.run(argv, timeout, env)
        self.assertEqual(r.returncode, 0, f"{argv}:\n{r.stdout[-4000:]}\n{r.stderr[-4000:]}")
        return r

    def status(self):
        """dpkg's status abbreviation and version of the product, as "ii 5.2.1.100"."""
        r = self.machine.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}${Version}", "ravaviza"], 60)
        return " ".join(r.stdout.split()) if r.returncode == 0 else ""

    def jobs(self):
        """label -> (pid, status) from launchctl list."""
        r = self.machine.run([LAUNCHCTL, "list"], 30)
        out = {}
        for line in r.stdout.splitlines():
            parts = line.split("\t")
            if len(parts) == 3:
                out[parts[2]] = (parts[0], parts[1])
        return out

    def daemon_jobs_running(self):
        jobs = self.jobs()
        pids = {label: jobs.get(label, ("-", ""))[0] for label in DAEMON_JOBS}
        return pids if all(p.isdigit() for p in pids.values()) else None

    def main_pid(self):
        return self.machine.run(["systemctl", "show", "-p", "MainPID", "--value", UNIT], 30).stdout.strip()

    def product_processes(self):
        """Processes of the machine running one of the product's programs (as the host sees them)."""
        own = os.stat(self.root)
        found = []
        for proc in Path("/proc").iterdir():
            if not proc.name.isdigit():
                continue
            try:
                st = os.stat(proc / "root")
                exe = os.readlink(proc / "exe")
            except OSError:
                continue
            if (st.st_dev, st.st_ino) != (own.st_dev, own.st_ino):
                continue
            inside = exe[len(str(self.root)):] if exe.startswith(str(self.root)) else exe
            if any(inside.startswith(p + "/") for p in PRODUCT_FOLDERS):
                found.append(f"{proc.name} {inside}")
        return found

    def diagnostics(self):
        parts = []
        for argv in (["systemctl", "status", "--no-pager", "-n", "30", UNIT], [LAUNCHCTL, "list"],
                     ["dpkg", "--audit"], ["journalctl", "--no-pager", "-n", "60"]):
            r = self.machine.run(argv, 30)
            parts.append(f"$ {' '.join(argv)}\n{r.stdout}{r.stderr}")
        for log in sorted(self.machine.path("/Library/Logs/RavAviza").glob("*.log")):
            parts.append(f"--- {log.name}\n{log.read_text(errors='replace')[-3000:]}")
        return "\n".join(parts)


class Lifecycle(BootedCase):
    def test_install_supervisor_restart_upgrade_remove_purge(self):
        current, nxt = built(), built("next")
        version, next_version = field(current, "Version"), field(nxt, "Version")
        before = self.product_paths()
        enabled_before = set(os.listdir(self.root / "etc/systemd/system/multi-user.target.wants"))

        # Installed with apt: enabled and started unit, the daemon's jobs running, no container note.
        r = self.run_ok(["apt-get", "install", "-y", "-q", "--no-install-recommends", self.put(current)])
        self.assertNotIn(CONTAINER_MESSAGE, r.stdout + r.stderr)
        self.assertEqual(self.status(), f"ii {version}")
        self.assertEqual(self.machine.run(["systemctl", "is-enabled", UNIT], 30).stdout.strip(), "enabled")
        self.assertEqual(self.machine.run(["systemctl", "is-active", UNIT], 30).stdout.strip(), "active")
        jobs = dm.eventually(self.daemon_jobs_running, 60)
        self.assertTrue(jobs, f"waited 60 s for the daemon's jobs to run\n{self.diagnostics()}")

        # The supervisor killed: systemd starts it again, with its jobs, and the old jobs are gone.
        old_main = self.main_pid()
        self.run_ok(["systemctl", "kill", "--kill-who=main", "--signal=SIGKILL", UNIT])
        back = dm.eventually(lambda: (self.main_pid() not in ("", "0", old_main) and self.daemon_jobs_running()),
                             90, interval=0.5)
        self.assertTrue(back, f"waited 90 s for a new supervisor with its jobs\n{self.diagnostics()}")
        self.assertFalse(set(back.values()) & set(jobs.values()), f"jobs before {jobs}, after {back}")
        for pid in jobs.values():
            self.assertNotEqual(self.machine.run(["sh", "-c", 'kill -0 "$1"', "sh", pid], 30).returncode, 0,
                                f"job {pid} of the killed supervisor still runs")

        # Upgraded with apt: the new version fully installed, the unit and the jobs running.
        self.run_ok(["apt-get", "install", "-y", "-q", "--no-install-recommends", self.put(nxt)])
        self.assertEqual(self.status(), f"ii {next_version}")
        self.assertEqual(self.machine.run(["systemctl", "is-active", UNIT], 30).stdout.strip(), "active")
        self.assertTrue(dm.eventually(self.daemon_jobs_running, 60),
                        f"waited 60 s for the jobs after the upgrade\n{self.diagnostics()}")

        # Removed: the unit stopped, no process of ours, the programs gone, the configuration kept.
        self.run_ok(["apt-get", "remove", "-y", "-q", "ravaviza"])
        self.assertEqual(self.status(), f"rc {next_version}")
        self.assertNotEqual(self.machine.run(["systemctl", "is-active", UNIT], 30).stdout.strip(), "active")
        self.assertTrue(dm.eventually(lambda: not self.product_processes(), 30),
                        f"still running after remove: {self.product_processes()}")
        self.assertFalse(self.machine.path("/usr/libexec/ravaviza/launchd").exists())

        # Purged: nothing of ours left, dpkg's database clean.
        self.run_ok(["apt-get", "purge", "-y", "-q", "ravaviza"])
        self.assertEqual(self.status(), "")
        self.assertEqual(self.product_paths(), before)
        self.assertEqual(set(os.listdir(self.root / "etc/systemd/system/multi-user.target.wants")),
                         enabled_before)
        self.assertEqual(self.machine.run(["dpkg", "--audit"], 60).stdout, "")
        left = self.machine.run(["sh", "-c", "find / -xdev \\( -iname '*ravaviza*' -o -iname '*velmora*' \\) "
                                 "-not -path '/root/*' -not -path '/var/cache/apt/*' -not -path '/var/log/*' "
                                 "-not -path '/var/lib/apt/*' -not -path '/proc/*'"], 120)
        self.assertEqual(left.stdout, "", "left after purge")


class OrderedUpgrade(BootedCase):
    """The unit restarted while the postinst of a server-ordered upgrade runs: the install still
    ends fully installed, and the heartbeat reports the version dpkg installed."""

    def test_supervisor_restarted_during_the_postinst(self):
        current = built()
        version = field(current, "Version")
        next_version = version.rsplit(".", 1)[0] + "." + str(int(version.rsplit(".", 1)[1]) + 1)
        served = self.work / "served"
        served.mkdir()
        marker = "/var/lib/rav-test-postinst-started"
        slow = rebuilt(built("next"), served / f"ravaviza_{next_version}_{field(current, 'Architecture')}.deb",
                       postinst_prefix=f"[ \"$1\" != configure ] || {{ touch {marker}; sleep 20; }}\n", sign=True)

        http = self.server([PYTHON, str(SOURCE / "tests/upgrade/upgrade_http_server.py"), "--dir", str(served),
                            "--log", str(self.work / "http.log")])
        base = f"http://127.0.0.1:{http}"
        script = self.work / "script.json"
        requests = self.work / "requests.jsonl"
        script.write_text(json.dumps({"commands": []}))
        zem = self.server([PYTHON, str(SOURCE / "tests/server/zem_server.py"), "--proto-path", PROTO,
                           "--script", str(script), "--log", str(requests), "--quiet"])
        md5 = subprocess.run(["md5sum", str(slow)], capture_output=True, text=True, check=True).stdout.split()[0]
        (served / "update.xml").write_text(
            f'<updates><item name="ravaviza" version="{next_version}" url="{base}/{slow.name}'
            f'?(127.0.0.1_{zem},127.0.0.1_{zem})" md5="{md5}" cmd="" action="1" runAs="root" os="linux"/>'
            f"</updates>")

        # The machine's state before the install: the server, the network type that reaches it.
        sys.path.insert(0, str(SOURCE / "tests/server"))
        from keyed_archive import write_archive
        support = self.root / "Library/Application Support/RavAviza"
        write_archive(str(support / ".ZemConfig"), [["127.0.0.1", str(zem)], ["127.0.0.1", str(zem)]])
        write_archive(str(support / "record_server.archive"),
                      ("ZemNetworkInfoModel", {"networkType": 2, "record_server": "", "record_port": 0}))
        write_archive(str(self.root / "Users/.AllUsers/RavAviza/RavAviza.EXE$/config.archive"),
                      [("ZemConfigModel", {"configType": 7, "configValue": "1"})])

        self.run_ok(["apt-get", "install", "-y", "-q", "--no-install-recommends", self.put(current)])
        self.assertTrue(dm.eventually(lambda: version in self.heartbeats(requests), 120),
                        f"waited 120 s for a heartbeat of {version}\n{self.diagnostics()}")

        script.write_text(json.dumps({"commands": [{"cmdType": 1, "cmdSeq": 1, "deadline": 0}],
                                      "upgrade": {"upType": 1, "updateURL": base + "/update.xml", "md5": ""}}))
        started = dm.eventually(lambda: self.machine.path(marker).exists(), 240, interval=0.2)
        self.assertTrue(started, f"waited 240 s for the upgrade's postinst\n{self.diagnostics()}")
        self.run_ok(["systemctl", "restart", UNIT], timeout=120)

        done = dm.eventually(lambda: self.status() == f"ii {next_version}" and
                             self.machine.run(["dpkg", "--audit"], 60).stdout == "", 300, interval=1)
        self.assertTrue(done, f"waited 300 s for ii {next_version}, have {self.status()!r}\n{self.diagnostics()}")
        reported = dm.eventually(lambda: (self.heartbeats(requests) or [""])[-1] == next_version, 150, interval=1)
        self.assertTrue(reported, f"heartbeats {self.heartbeats(requests)[-5:]}\n{self.diagnostics()}")
        # apt works on the machine afterwards.
        self.run_ok(["apt-get", "check", "-q"])

    def server(self, argv):
        """A test server on loopback (the machine shares the host's network): its port."""
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (p.kill(), p.wait(30), p.stdout.close()))
        line = p.stdout.readline()
        self.assertTrue(line.startswith("PORT "), f"{argv[1]} said {line!r}")
        return int(line.split()[1])

    @staticmethod
    def heartbeats(requests):
        out = []
        try:
            lines = requests.read_text().splitlines()
        except OSError:
            return out
        for line in lines:
            try:
                j = json.loads(line)
            except ValueError:
                continue
            if j.get("path") == "yj/heartbeat" and "zemVer" in j.get("head", {}):
                out.append(j["head"]["zemVer"])
        return out


class Chroot(MachineCase):
    """The root as a chroot without systemd, inside a private mount namespace (its /proc and the
    stand-in host program below vanish with it)."""

    def test_install_says_what_to_run_and_removal_spares_processes_outside(self):
        deb = self.put(built())
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh",
                            str(Path(__file__).with_name("chroot_scenario.sh")), str(self.root), deb],
                           capture_output=True, text=True, timeout=600, env={"PATH": dm.PATH})
        self.assertEqual(r.returncode, 0, f"{r.stdout[-6000:]}\n{r.stderr[-4000:]}")
        out = r.stdout
        # The install ends well and says, on the terminal, that nothing started and what to run.
        self.assertIn("install: status 0", out)
        self.assertIn(CONTAINER_MESSAGE, out)
        self.assertIn("/usr/libexec/ravaviza/launchd &", out)
        self.assertIn("Hollin -install", out)
        self.assertIn("enabled: yes", out)
        # The removal ended the chroot's supervisor, not the process outside with a product path.
        self.assertIn("remove: status 0", out)
        self.assertIn("chroot supervisor: ended", out)
        self.assertIn("outside process: alive", out)
        self.assertTrue(self.root.joinpath("proc").is_dir() and not dm.mounts_under(self.root))


def prepare():
    deb = built()
    if deb is None:
        print(f"no package in {PACKAGES}", file=sys.stderr)
        return 1
    started = time.monotonic()
    try:
        root = dm.cached_root(CACHE, deb)
    except dm.Unavailable as e:
        print(f"SKIP: {e}")
        return 0
    print(f"cached root {root} ready in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["prepare"]:
        sys.exit(prepare())
    unittest.main(verbosity=2)
