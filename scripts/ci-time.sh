#!/usr/bin/env bash
# Measures the CI job as a small machine runs it: a fresh clone of this repository's HEAD, pinned to
# two processors (CORES, default 0,1), with no compiler cache. Prints each stage's elapsed and
# processor time, the total and the date; the whole log is kept in the clone's folder.
#   scripts/ci-time.sh [CORES]
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cores="${1:-${CORES:-0,1}}"
work="$(mktemp -d /tmp/ravaviza-ci-time.XXXXXX)"
# Tests run peers as an unprivileged user, which must reach the built programs.
chmod 0755 "$work"
git clone -q "$repo" "$work/clone"
log="$work/ci.log"
export CCACHE_DISABLE=1
unset JOBS
echo "CI run of $(git -C "$work/clone" rev-parse --short HEAD) on processors $cores," \
  "started $(date -u '+%Y-%m-%d %H:%M UTC'); log: $log"
start=$SECONDS
status=0
TIMEFORMAT="total: %R s elapsed, %U s user, %S s system"
{ time taskset -c "$cores" bash "$work/clone/.ci/run" >"$log" 2>&1 || status=$?; } 2>>"$log"
grep -E '^(stage |total: )' "$log" || true
echo "elapsed $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s, exit status $status," \
  "ended $(date -u '+%Y-%m-%d %H:%M UTC')"
exit "$status"
