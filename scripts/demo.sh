#!/usr/bin/env bash
# Builds the system, lays the install rules' tree out in a temporary root and runs `Hollin -install`
# there under our launchd, as the package does after installing: the installer copies the job files
# and the upgrade app, opens the UI app for the user at the screen and loads the jobs. The script
# then shows the jobs running (`launchctl list`) and one line per request the test management server
# on loopback receives (heartbeats first: the -run job sends one a second after its start and then
# one a minute). The server's first heartbeat reply carries a policy command: the daemon then asks
# for the policy ids and the changed policies, stores them and tells the policy runner stand-in to
# run them; the stand-in (what the ravaviza-policy-runner-standin package installs: its program
# and the runner's job file) prints each call it receives to launchd's log. Stop it with Ctrl-C,
# or set DEMO_SECONDS to stop after that many seconds; the temporary root is removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "The daemon runs as root: run this script as root (sudo $0)." >&2
  exit 1
fi
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build build -j "$(nproc)"

python=/usr/bin/python3
demo_root=$(mktemp -d /tmp/ravaviza-demo.XXXXXX)
export RAVAVIZA_ROOT="$demo_root"
# Without a display the UI app that `Hollin -install` opens draws offscreen.
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi
pids=()
# Every process started for the demo root carries it in its environment.
root_processes() {
  grep -lzxF "RAVAVIZA_ROOT=$demo_root" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true
}
cleanup() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Bounded: whatever has not ended after 5 s is killed.
  for _ in $(seq 50); do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  # launchd stopped its jobs as it ended; what runs outside it (the UI app) goes now.
  for p in $(root_processes); do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -d "$demo_root/gnupg" ] && gpgconf --homedir "$demo_root/gnupg" --kill all >/dev/null 2>&1 || true
  rm -rf "$demo_root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "demo root: $demo_root"
# The device facts the heartbeat reports come from this machine (read only).
ln -s /sys "$demo_root/sys"
ln -s /proc "$demo_root/proc"
server_out="$demo_root/server.out"
# The server's script: a policy command (type 5) in every heartbeat reply, which the daemon acts on
# once, and two policies for the policy-id and policy-content replies.
cat >"$demo_root/script.json" <<'JSON'
{"commands": [{"cmdType": 5, "cmdSeq": 1, "deadline": 0}],
 "policies": [{"id": 12, "version": 3, "content": {"module": "wifi", "runcycle": 60, "content": {"ssid": "office"}}},
              {"id": 13, "version": 1, "content": {"module": "usb", "content": {"block": true}}}]}
JSON
"$python" tests/server/zem_server.py --proto-path build/proto/python --script "$demo_root/script.json" \
  --port-file "$demo_root/server.port" --log "$demo_root/server-requests.jsonl" >"$server_out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$demo_root/server.port" ] && break; sleep 0.1; done
if [ ! -s "$demo_root/server.port" ]; then
  echo "the test management server did not start:" >&2
  cat "$server_out" >&2
  exit 1
fi
port=$(cat "$demo_root/server.port")
echo "test management server on 127.0.0.1:$port"

# The daemon's start state: the server as intranet and extranet server (.ZemConfig), a heartbeat
# interval of 1 s (config.archive, configuration type 7), which the scheduler runs one second after
# start and then every minute, and the network type "all servers" that the network probe finds
# here (record_server.archive). Values come in as arguments.
"$python" - "$demo_root" "$port" <<'PY'
import os
import sys

sys.path.insert(0, "tests/server")
from keyed_archive import write_archive as write

root, port = sys.argv[1], sys.argv[2]

support = os.path.join(root, "Library/Application Support/RavAviza")
product = os.path.join(root, "Users/.AllUsers/RavAviza/RavAviza.EXE$")
write(os.path.join(support, ".ZemConfig"), [["127.0.0.1", port], ["127.0.0.1", port]])
write(os.path.join(support, "record_server.archive"),
      ("ZemNetworkInfoModel", {"networkType": 2, "record_server": "", "record_port": 0}))
write(os.path.join(product, "config.archive"), [("ZemConfigModel", {"configType": 7, "configValue": "1"})])
PY

# The install rules' tree, as the package lays it out.
DESTDIR="$demo_root" cmake --install build --prefix / >/dev/null
# The organisation's upgrade key: one made for the demo (never a key of the repository), its
# debsig-verify policy and keyring laid out as a build with -DRAVAVIZA_UPGRADE_KEY installs them,
# so the upgrade app installs only packages signed with it.
mkdir -m 700 "$demo_root/gnupg"
echo "personal-digest-preferences SHA512" >"$demo_root/gnupg/gpg.conf"
GNUPGHOME="$demo_root/gnupg" gpg --batch --quiet --passphrase '' \
  --quick-gen-key "RavAviza demo organisation <upgrades@example.invalid>" ed25519 sign never 2>/dev/null
GNUPGHOME="$demo_root/gnupg" gpg --batch --export >"$demo_root/organisation.gpg"
key_id=$(sh packaging/debsig/debsig-files.sh "$demo_root/organisation.gpg" "$demo_root" ravaviza)
echo "upgrade key: $key_id (sign a package with: GNUPGHOME=$demo_root/gnupg debsigs --sign=origin FILE.deb)"
# Outside the system: the policy runner is the stand-in the install rules lay out with the rest
# (the stand-in package's files); its job writes each call it receives to launchd's log.
runner_label=com.velmora.Marlet.Daemon
runner_calls() { grep -a "^$runner_label: {" "$demo_root/launchd.log" 2>/dev/null || true; }
# Without the UI app built, a stand-in that records its start takes its place.
if [ ! -x "$demo_root/Applications/Hux/Hux.app/Contents/MacOS/Hux" ]; then
  install -D -m 755 build/tests/supervision/supervise_job_standin "$demo_root/Applications/Hux/Hux.app/Contents/MacOS/Hux"
fi
touch "$demo_root/started.log" && chmod 666 "$demo_root/started.log"
mkdir -p "$demo_root/Applications/Hux/Hux.app/Contents/Resources/Perrow.app"
# The user at the screen, from this machine's logind (read only).
mkdir -p "$demo_root/run"
[ -d /run/systemd ] && ln -s /run/systemd "$demo_root/run/systemd"

"$demo_root/usr/libexec/ravaviza/launchd" 2>"$demo_root/launchd.log" &
pids+=($!)
launchctl="$demo_root/usr/libexec/ravaviza/launchctl"
for _ in $(seq 100); do "$launchctl" list >/dev/null 2>&1 && break; sleep 0.1; done

echo "Hollin -install (log: $demo_root/Library/Logs/RavAviza/v5/Logs/Hollin-Info-1.log)"
"$demo_root/Applications/Hux/Hux.app/Contents/Resources/Hollin.app/Contents/MacOS/Hollin" -install || true
# The installer's own lines stay as the daemon writes them; those that read like failures and are
# not each get one line saying why.
grep -a "ZemInstall" "$demo_root/Library/Logs/RavAviza/v5/Logs/Hollin-Info-1.log" | while IFS= read -r line; do
  echo "  $line"
  case "$line" in
    *" is not existed."*)
      echo "    (expected on a fresh install: there is no earlier copy to unload or remove)" ;;
    *"Copy "*" result: , error: ."*)
      echo "    (expected: the copy printed no output and no error, which is how a successful copy reads)" ;;
    *"Launchclt load "*" result: , error: ."*)
      echo "    (expected: launchctl printed nothing, which is how a successful load reads)" ;;
    *"Workspace open Zem fail"*)
      echo "    (expected here: the UI app opens only for a user signed in at the screen; the next line says why)" ;;
  esac
done || true

# What the install brought about, as the user would see it: the jobs running, the first heartbeat
# answered by the server, the server's policies stored and handed to the policy runner.
summary() {
  local jobs running heartbeat policy
  for _ in $(seq 300); do
    grep -q '"path": *"yj/heartbeat"' "$demo_root/server-requests.jsonl" 2>/dev/null &&
      [ -n "$(runner_calls)" ] && break
    sleep 0.1
  done
  jobs=$("$launchctl" list | tail -n +2 | wc -l)
  running=$("$launchctl" list | tail -n +2 | awk '$1 ~ /^[0-9]+$/' | wc -l)
  if grep -q '"path": *"yj/heartbeat"' "$demo_root/server-requests.jsonl" 2>/dev/null; then
    heartbeat="yes"
  else
    heartbeat="not yet (see $demo_root/Library/Logs/RavAviza/v5/Logs/Hollin-Info-1.log)"
  fi
  if [ -n "$(runner_calls)" ]; then
    policy="yes, and the policy runner was told to run them"
  else
    policy="not yet (the daemon acts on the heartbeat's policy command)"
  fi
  echo "summary:"
  echo "  jobs up: $running of $jobs loaded jobs running"
  echo "  first heartbeat answered: $heartbeat"
  echo "  policies stored: $policy"
}

sleep 1
echo "jobs under our launchd:"
"$launchctl" list | sed 's/^/  /'
summary
echo "requests the server receives, then what the policy runner stand-in is told:"

duration="${DEMO_SECONDS:-0}"
# The server's lines, and of launchd's log the runner's job lines (the calls the runner receives).
shown() {
  grep -a --line-buffered -v -e '^launchd' -e '^com\.velmora\.\(Stoven\|Hollin\|Tamber\)\.Daemon: '
}
if [ "$duration" -gt 0 ]; then
  timeout "$duration" tail -n +1 -F "$server_out" "$demo_root/launchd.log" 2>/dev/null | shown || true
else
  tail -n +1 -F "$server_out" "$demo_root/launchd.log" 2>/dev/null | shown
fi
