#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short time from the checked-in
# seed corpus. Usage: scripts/ci-fuzz.sh [seconds per target] (default 30).
# A finding leaves its input in build-fuzz/findings/ and fails the run; replay it with
#   build-fuzz/fuzz/fuzz_<target> <file>
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ensure-deps.sh
buslens_ensure_deps clang libclang-rt-14-dev

seconds=${1:-30}
build=build-fuzz
targets=(decoder zemta pcap string hidreport classdesc massstorage devices control commandline search)
# Parsers of one small input saturate soon: they get half the time.
declare -A half=([hidreport]=1 [classdesc]=1 [massstorage]=1 [commandline]=1)

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DBUSLENS_FUZZ=ON >/dev/null
fi
cmake --build "$build" --target buslens_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings="$build/findings"
mkdir -p "$findings"

run_target() {
  local target=$1 max_len=16384 time=$seconds
  [ "$target" = string ] && max_len=260
  [ "$target" = massstorage ] && max_len=64
  [ "$target" = classdesc ] && max_len=300
  [ "$target" = commandline ] && max_len=512
  [ -n "${half[$target]:-}" ] && time=$(( (seconds + 1) / 2 ))
  mkdir -p "$work/corpus-$target"
  # The first corpus folder takes what the run adds; the checked-in seeds stay as they are.
  "$build/fuzz/fuzz_$target" -max_total_time="$time" -max_len="$max_len" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
      "$work/corpus-$target" "fuzz/corpus/$target" >"$work/$target.log" 2>&1
}

# As many targets at once as there are cores.
cores=$(nproc)
declare -A pids=()
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$cores" ]; do wait -n || true; done
  run_target "$target" &
  pids[$target]=$!
done

passed=0
failed=0
for target in "${targets[@]}"; do
  if wait "${pids[$target]}"; then
    passed=$((passed + 1))
    stats=$(grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/$target.log" | tr -s ' \n' ' ')
    cov=$(grep -E '#[0-9]+.*(DONE|pulse|NEW)' "$work/$target.log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+')
    echo "fuzz_$target: ok, $cov, $stats"
  else
    failed=$((failed + 1))
    echo "fuzz_$target: FAILED; its log ends:"
    tail -n 40 "$work/$target.log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
