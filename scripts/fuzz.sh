#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan/UBSan) and runs every fuzz target for SECONDS
# (default 60), JOBS at a time (default 3). Each target starts from its seed corpus and what
# earlier runs kept in fuzz/corpus/<target>/; afterwards, of the inputs of this run that add
# coverage, the KEEP_FILES (default 16) smallest of at most KEEP_BYTES (default 4096) bytes are
# added there to be committed (ctest replays that folder too).
# Crashes, leaks, time-outs (an input running over TIMEOUT seconds, default 10) and memory
# blow-ups are kept in build-fuzz/fuzz-findings/<target>/. Prints one line per target.
#   scripts/fuzz.sh [SECONDS]        e.g. taskset -c 4-7 env JOBS=4 scripts/fuzz.sh 600
# ONLY=regex runs only the targets whose names match.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
jobs="${JOBS:-3}"
export KEEP_BYTES="${KEEP_BYTES:-4096}" KEEP_FILES="${KEEP_FILES:-16}" TIMEOUT="${TIMEOUT:-10}" SECONDS_PER_TARGET="$seconds"
root="$(pwd)"
build="$root/build-fuzz"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake --preset fuzz "${launcher[@]}" >/dev/null
mapfile -t targets < <(ls "$build/fuzz-targets" | grep -E "${ONLY:-.}")
[ "${#targets[@]}" -gt 0 ] || { echo "no fuzz targets match" >&2; exit 1; }
cmake --build "$build" -j"${BUILD_JOBS:-3}" --target "${targets[@]}" >"$build/fuzz-build.log" 2>&1 ||
  { tail -n 40 "$build/fuzz-build.log" >&2; exit 1; }

export FUZZ_ROOT="$root" FUZZ_BUILD="$build"
run_target() {
  local name="$1"
  local program seeds work kept findings
  { read -r program; read -r seeds; } <"$FUZZ_BUILD/fuzz-targets/$name"
  work="$FUZZ_BUILD/fuzz-run/$name"
  kept="$FUZZ_ROOT/fuzz/corpus/$name"
  findings="$FUZZ_BUILD/fuzz-findings/$name"
  rm -rf "$work"
  mkdir -p "$work/run" "$work/merged" "$kept" "$findings"
  local -a known=("$kept")
  [ -d "$seeds" ] && known+=("$seeds")
  # Run from the work folder: a target's own temporary files and libFuzzer's stay out of the tree.
  local status=0
  (cd "$work" && "$program" -max_total_time="$SECONDS_PER_TARGET" -timeout="$TIMEOUT" -rss_limit_mb=2560 \
     -print_final_stats=1 -artifact_prefix="$findings/" "$work/run" "${known[@]}") >"$work/log" 2>&1 || status=$?
  # The inputs of this run that add coverage to what is known, small ones only.
  for dir in "${known[@]}"; do cp -p "$dir"/* "$work/merged/" 2>/dev/null || true; done
  ls "$work/merged" >"$work/before"
  (cd "$work" && "$program" -merge=1 -timeout="$TIMEOUT" -rss_limit_mb=2560 "$work/merged" "$work/run") \
    >"$work/merge.log" 2>&1 || true
  local added=0
  while read -r size file; do
    [ "$size" -le "$KEEP_BYTES" ] && [ "$added" -lt "$KEEP_FILES" ] || break
    cp "$work/merged/$file" "$kept/$file"
    added=$((added + 1))
  done < <(cd "$work/merged" && ls | grep -vxF -f "$work/before" | xargs -r stat -c '%s %n' | sort -n || true)
  rmdir "$kept" 2>/dev/null || true
  local runs cov found
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -n 1 | cut -d' ' -f2)
  found=$(find "$findings" -type f | wc -l)
  if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then found="exit $status"; fi
  printf '%s %s %s %s %s\n' "$name" "${runs:-0}" "${cov:-0}" "$added" "$found" >"$work/result"
}
export -f run_target
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target "$@"' _ {}

printf '%-28s %12s %9s %6s  %s\n' target executions coverage kept findings
failed=0
for name in "${targets[@]}"; do
  read -r _ runs cov added found <"$build/fuzz-run/$name/result"
  printf '%-28s %12s %9s %6s  %s\n' "$name" "$runs" "$cov" "$added" "$found"
  [ "$found" = 0 ] || failed=1
done
[ "$failed" -eq 0 ] || echo "findings are in $build/fuzz-findings/<target>/ (logs in $build/fuzz-run/<target>/log)"
exit "$failed"
