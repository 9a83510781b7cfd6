#!/usr/bin/env bash
# clang-tidy's bugprone and performance checks (.clang-tidy) over the product code: app/, capture/,
# decoder/, engine/, presentation/ and tools/. Any finding fails. Usage: scripts/ci-tidy.sh
# [build folder] (default build, the test build of ./test.sh: its generated headers must exist).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ensure-deps.sh
buslens_ensure_deps clang-tidy

build=${1:-build}
# The compile commands of that build; configuring again changes no object file.
cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$build" >/dev/null

# One entry a source file: capture/ compiles a few engine sources a second time.
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
python3 - "$build/compile_commands.json" "$db/compile_commands.json" "$PWD" <<'PY'
import json, re, sys
entries, seen = [], set()
product = re.compile(re.escape(sys.argv[3]) + r'/(app|capture|decoder|engine|presentation|tools)/')
for e in json.load(open(sys.argv[1])):
    f = e['file']
    if product.match(f) and '_autogen' not in f and f not in seen:
        seen.add(f)
        # GCC's precompiled headers mean nothing to clang, and the build's -Werror -Wshadow
        # are the compiler's checks, not these.
        c = e['command']
        c = re.sub(r' -include \S*cmake_pch\.hxx| -Winvalid-pch| -Werror| -Wshadow', '', c)
        e['command'] = c
        entries.append(e)
json.dump(entries, open(sys.argv[2], 'w'))
print(f'clang-tidy: {len(entries)} product files', file=sys.stderr)
PY

log="$db/tidy.log"
run-clang-tidy -p "$db" -j "$(nproc)" -quiet >"$log" 2>&1 || true
findings=$(grep -cE '(warning|error): ' "$log" || true)
if [ "$findings" -ne 0 ]; then
  grep -E -A3 '(warning|error): ' "$log"
  echo "clang-tidy: $findings findings" >&2
  exit 1
fi
echo "clang-tidy: no findings"
