#!/usr/bin/env bash
# clang-tidy's bugprone and performance checks (.clang-tidy) over the product code: app/, capture/,
# decoder/, engine/, presentation/ and tools/. Any finding fails. Usage: scripts/ci-tidy.sh
# [build folder] (default build, the test build of ./test.sh: its generated headers must exist).
# BUSLENS_TIDY_SINCE=REV checks only the sources that changed since REV or include a header that
# did (by the build's own dependency lists), for a quick check before landing.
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
changed=
if [ -n "${BUSLENS_TIDY_SINCE:-}" ]; then
  changed="$db/changed"
  git diff --name-only "$BUSLENS_TIDY_SINCE" -- | sed "s|^|$PWD/|" >"$changed"
  ninja -C "$build" -t deps >"$db/deps"
fi
python3 - "$build/compile_commands.json" "$db/compile_commands.json" "$PWD" "$changed" "$db/deps" <<'PY'
import json, os, re, sys
entries, seen = [], set()
product = re.compile(re.escape(sys.argv[3]) + r'/(app|capture|decoder|engine|presentation|tools)/')
wanted = None
if sys.argv[4]:
    # An object's entry in `ninja -t deps`: "object: #deps N, ..." then one indented input a line.
    changed = set(open(sys.argv[4]).read().split())
    wanted, obj, build = set(), None, os.path.dirname(os.path.abspath(sys.argv[1]))
    for line in open(sys.argv[5]):
        if not line.startswith(' '):
            obj = os.path.normpath(os.path.join(build, line.split(':')[0])) if line.strip() else None
        elif obj and os.path.normpath(os.path.join(build, line.strip())) in changed:
            wanted.add(obj)
for e in json.load(open(sys.argv[1])):
    f = e['file']
    if wanted is not None and f not in changed:
        out = re.search(r' -o (\S+)', e['command'])
        if not out or os.path.normpath(os.path.join(e['directory'], out.group(1))) not in wanted:
            continue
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
