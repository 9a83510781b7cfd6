#!/usr/bin/env bash
# Formats every C++ file of the product and its tests with the tree's .clang-format, in place.
# Usage: scripts/format.sh [--check]   (--check: change nothing, list the files that would change
# and fail when there is any)
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format}
command -v "$format" >/dev/null || { echo "$format is not installed (apt-get install clang-format)" >&2; exit 1; }

# Tracked C++ sources and headers; test data (captures, fuzz corpora) is not code.
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.c' | grep -v '^tests/data/')

if [ "${1:-}" = --check ]; then
  changed=0
  for f in "${files[@]}"; do
    if ! "$format" --style=file "$f" | cmp -s - "$f"; then
      echo "$f"
      changed=1
    fi
  done
  exit "$changed"
fi
printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$format" --style=file -i
