#!/usr/bin/env bash
# Fails when a tracked C++ file differs from .clang-format, and names the files that do.
#   scripts/check-format.sh          check
#   scripts/check-format.sh --fix    rewrite them in place
set -euo pipefail
cd "$(dirname "$0")/.."
format="${CLANG_FORMAT:-clang-format}"
if [ "${1:-}" = "--fix" ]; then
  git ls-files -z '*.cpp' '*.h' | xargs -0 -n 100 -P "$(nproc)" "$format" -i
  exit 0
fi
if ! report=$(git ls-files -z '*.cpp' '*.h' |
              xargs -0 "$format" --dry-run -Werror --ferror-limit=1 2>&1); then
  echo "These files differ from .clang-format (scripts/check-format.sh --fix rewrites them):" >&2
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/  \1/p' <<<"$report" | sort -u >&2
  exit 1
fi
echo "Every C++ file matches .clang-format."
