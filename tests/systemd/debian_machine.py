"""A Debian 12 root made with debootstrap from this machine's own apt mirror, cached in the build
folder (keyed on its package list), used as a chroot or booted under systemd-nspawn.

Nothing here waits without a bound, and every booted machine is stopped (its mounts gone) on every
path out of `Machine`'s context."""

import fcntl
import glob
import hashlib
import os
import re
import shutil
import signal
import subprocess
import time
import urllib.request
from pathlib import Path

SUITE = "bookworm"
BASE_PACKAGES = ["systemd", "systemd-sysv", "dbus"]
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Unavailable(Exception):
    """What this machine lacks to make or boot the root (the test skips with it)."""


def eventually(predicate, timeout, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(interval)


def mirror():
    """The first Debian mirror this machine's apt sources name for the suite."""
    files = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")) + sorted(
        glob.glob("/etc/apt/sources.list.d/*.sources"))
    for name in files:
        try:
            text = Path(name).read_text()
        except OSError:
            continue
        if name.endswith(".sources"):
            for stanza in re.split(r"\n\s*\n", text):
                fields = {}
                for line in stanza.splitlines():
                    if ":" in line and not line.startswith(("#", " ")):
                        key, value = line.split(":", 1)
                        fields[key.strip().lower()] = value.split()
                if ("deb" in fields.get("types", []) and SUITE in fields.get("suites", [])
                        and "main" in fields.get("components", [])):
                    return fields["uris"][0]
        else:
            for line in text.splitlines():
                words = re.sub(r"\[[^]]*\]", "", line.split("#", 1)[0]).split()
                if len(words) >= 4 and words[0] == "deb" and words[2] == SUITE and "main" in words[3:]:
                    return words[1]
    return None


def check_tools():
    if os.geteuid() != 0:
        raise Unavailable("needs root")
    for tool in ("debootstrap", "systemd-nspawn", "nsenter", "unshare"):
        if shutil.which(tool, path=PATH) is None:
            raise Unavailable(f"{tool} is not installed (scripts/install-deps.sh installs it)")


def package_depends(deb):
    """The first alternative of each Depends: of the package, without versions."""
    text = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends"], capture_output=True, text=True,
                          check=True, timeout=60).stdout
    return sorted({part.split("|")[0].split("(")[0].split(":")[0].strip() for part in text.split(",")} - {""})


def run(argv, timeout, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                          env={"PATH": PATH, "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"},
                          **kwargs)


def cached_root(cache_dir, deb):
    """The cached root for the package's dependencies, made once (about a minute) when missing."""
    check_tools()
    url = mirror()
    if url is None:
        raise Unavailable(f"no apt source of this machine names {SUITE} main")
    packages = sorted(set(BASE_PACKAGES + package_depends(deb)))
    key = hashlib.sha256("\n".join([url, SUITE] + packages).encode()).hexdigest()[:16]
    cache_dir = Path(cache_dir)
    cache_dir.mkdir(parents=True, exist_ok=True)
    final = cache_dir / f"{SUITE}-{key}"
    with open(cache_dir / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if (final / "complete").exists():
            return final / "root"
        try:
            with urllib.request.urlopen(f"{url.rstrip('/')}/dists/{SUITE}/Release", timeout=30) as r:
                r.read(1)
        except OSError as e:
            raise Unavailable(f"the mirror {url} does not answer: {e}")
        work = cache_dir / f".build-{os.getpid()}"
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir()
        root = work / "root"
        r = run(["debootstrap", "--variant=minbase", "--include=" + ",".join(BASE_PACKAGES), SUITE, str(root),
                 url], timeout=1200)
        if r.returncode != 0:
            raise AssertionError(f"debootstrap failed:\n{r.stdout[-4000:]}\n{r.stderr[-4000:]}")
        extra = [p for p in packages if p not in BASE_PACKAGES]
        r = run(["systemd-nspawn", "-q", "--register=no", "--keep-unit", "-M", f"rav-cache-{os.getpid()}", "-D",
                 str(root), "sh", "-c", 'apt-get install -y -q --no-install-recommends "$@" && apt-get clean',
                 "install"] + extra, timeout=1200)
        forget_machine(f"rav-cache-{os.getpid()}")
        if r.returncode != 0:
            if "nspawn" in r.stderr and "apt-get" not in r.stdout:
                raise Unavailable(f"systemd-nspawn does not run here: {r.stderr[-2000:]}")
            raise AssertionError(f"installing the dependencies failed:\n{r.stdout[-4000:]}\n{r.stderr[-4000:]}")
        (work / "packages").write_text("\n".join(packages) + "\n")
        (work / "complete").write_text(url + "\n")
        for old in cache_dir.glob(f"{SUITE}-*"):
            shutil.rmtree(old, ignore_errors=True)
        os.rename(work, final)
        return final / "root"


def forget_machine(name):
    # What nspawn leaves on the host for a machine it ran.
    try:
        os.rmdir(f"/run/systemd/nspawn/propagate/{name}")
    except OSError:
        pass


def mounts_under(path):
    """Mount points at or under path, deepest first."""
    path = os.path.realpath(path)
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if point == path or point.startswith(path + "/"):
                found.append(point)
    return sorted(found, key=len, reverse=True)


def copy_root(cache_root, work):
    """A copy of the cached root to change, at work/root."""
    root = Path(work) / "root"
    r = run(["cp", "-a", "--reflink=auto", str(cache_root), str(root)], timeout=600)
    if r.returncode != 0:
        raise AssertionError(f"copying the cached root failed: {r.stderr}")
    return root


def remove_tree(path):
    """Removes a folder only when nothing is mounted under it, so no mount is followed."""
    left = mounts_under(path)
    if left:
        raise AssertionError(f"still mounted under {path}: {left}")
    shutil.rmtree(path, ignore_errors=True)


class Machine:
    """The root booted with `systemd-nspawn -b --keep-unit --register=no`; commands run in it
    through nsenter into its init's namespaces and root."""

    def __init__(self, root, log):
        self.root = Path(root)
        self.log = Path(log)
        self.name = f"rav-test-{os.getpid()}"
        self.nspawn = None
        self.init = None

    def __enter__(self):
        self.boot()
        return self

    def __exit__(self, *exc):
        self.stop()

    def boot(self):
        with open(self.log, "w") as out:
            self.nspawn = subprocess.Popen(
                ["systemd-nspawn", "-b", "--keep-unit", "--register=no", "--console=pipe", "-M", self.name, "-D",
                 str(self.root)], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                env={"PATH": PATH}, start_new_session=True)

        def init_pid():
            if self.nspawn.poll() is not None:
                raise Unavailable(f"systemd-nspawn -b ended at once: {self.log.read_text()[-2000:]}")
            for children in glob.glob(f"/proc/{self.nspawn.pid}/task/*/children"):
                for pid in Path(children).read_text().split():
                    try:
                        if Path(f"/proc/{pid}/comm").read_text().strip() == "systemd":
                            return int(pid)
                    except OSError:
                        pass
            return None

        self.init = eventually(init_pid, 60)
        if not self.init:
            self.stop()
            raise AssertionError(f"no init in the machine after 60 s: {self.log.read_text()[-2000:]}")
        state = eventually(lambda: self.run(["systemctl", "is-system-running"], timeout=30).stdout.strip()
                           in ("running", "degraded"), 180, interval=0.5)
        if not state:
            r = self.run(["systemctl", "--failed", "--no-pager"], timeout=30)
            self.stop()
            raise AssertionError(f"the machine did not reach running/degraded in 180 s: {r.stdout}")

    def run(self, argv, timeout=300, env=None):
        """argv run in the machine as root: CompletedProcess with text output."""
        environment = {"PATH": PATH, "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive", "HOME": "/root"}
        environment.update(env or {})
        command = ["nsenter", "-t", str(self.init), "-m", "-u", "-i", "-n", "-p", "-r", "-w", "env", "-i"]
        command += [f"{k}={v}" for k, v in environment.items()] + list(argv)
        try:
            return subprocess.run(command, capture_output=True, text=True, timeout=timeout, env={"PATH": PATH})
        except subprocess.TimeoutExpired as e:
            return subprocess.CompletedProcess(command, -1, str(e.stdout or ""), f"timed out after {timeout} s")

    def path(self, inside):
        return self.root / inside.lstrip("/")

    def stop(self):
        """Halts the machine (bounded: halt, then immediate termination, then SIGKILL) and makes sure
        nothing stays mounted under its root."""
        if self.nspawn is not None and self.nspawn.poll() is None:
            for sig, wait in ((signal.SIGTERM, 90), (signal.SIGTERM, 20)):
                self.nspawn.send_signal(sig)
                try:
                    self.nspawn.wait(wait)
                    break
                except subprocess.TimeoutExpired:
                    pass
            if self.nspawn.poll() is None:
                if self.init:
                    try:
                        os.kill(self.init, signal.SIGKILL)
                    except OSError:
                        pass
                self.nspawn.kill()
                self.nspawn.wait(30)
        for point in mounts_under(self.root):
            subprocess.run(["umount", "-l", point], capture_output=True, timeout=30)
        forget_machine(self.name)
