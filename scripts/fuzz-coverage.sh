#!/usr/bin/env bash
# Coverage of one fuzz run: builds a fuzz target with clang's source-based coverage, runs it
# from the checked-in seeds for a while and reports line and function coverage of the decoder's
# row path: dispatch, transaction tracker, transfers, record emitter, row emission, formatter.
# Usage: scripts/fuzz-coverage.sh [target] [seconds]   (default: decoder 60)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ensure-deps.sh
buslens_ensure_deps clang libclang-rt-14-dev llvm

target=${1:-decoder}
seconds=${2:-60}
build=build-fuzzcov
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DBUSLENS_FUZZ=ON -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
        -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
fi
cmake --build "$build" --target "fuzz_$target"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
LLVM_PROFILE_FILE="$work/run-%p.profraw" "$build/fuzz/fuzz_$target" -max_total_time="$seconds" \
    -max_len=16384 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$work/corpus" "fuzz/corpus/$target" >"$work/run.log" 2>&1 || { tail -n 40 "$work/run.log"; exit 1; }
grep -E '^stat::number_of_executed_units' "$work/run.log" || true
llvm-profdata merge -sparse "$work"/run-*.profraw -o "$work/run.profdata"

# The mapping names each source as the compiler saw it (relative to the build folder), so the
# files are picked from the whole report.
llvm-cov report "$build/fuzz/fuzz_$target" -instr-profile="$work/run.profdata" |
  grep -E '^Filename|(dataparse_dispatch|transactiontracker|dataparse_transfers|controltransfer|dataparse_rows|recordemitter|rowemission|rowformat)\.cpp '
# Every function of the row emission and the formatter: its calls and code regions run.
llvm-cov export "$build/fuzz/fuzz_$target" -instr-profile="$work/run.profdata" >"$work/export.json"
python3 - "$work/export.json" <<'PY'
import json, os, re, subprocess, sys
data = json.load(open(sys.argv[1]))["data"][0]
rows = []
for f in data["functions"]:
    name = os.path.normpath(f["filenames"][0])
    if not name.endswith(("engine/rowemission.cpp", "decoder/rowformat.cpp")):
        continue
    code = [r for r in f["regions"] if r[7] == 0 and r[5] == 0]
    rows.append((name.split("/")[-1], f["name"], f["count"], sum(r[4] > 0 for r in code), len(code)))
names = subprocess.run(["c++filt"], input="\n".join(r[1] for r in rows), capture_output=True, text=True).stdout.split("\n")
for r, n in zip(rows, names):
    n = re.sub(r"\(.*", "", n.replace("(anonymous namespace)::", ""))
    print(f"{r[0]:16} {n:45} calls {r[2]:>9}  regions run {r[3]}/{r[4]}")
PY
