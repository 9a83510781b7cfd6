#!/usr/bin/env bash
# Opens one synthetic capture with Buslens (until all three views are complete) and with
# tshark (full dissection, protocol hierarchy statistics), side by side in one run.
# Usage: bench/compare-tshark.sh [PACKETS] [PROFILE] [BUILD_DIR]   (default 1000000 mixed build)
# Needs buslens-synth, buslens-convert and buslens-dump built in BUILD_DIR, and tshark.
set -euo pipefail
n=${1:-1000000}
profile=${2:-mixed}
build=${3:-build}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$build/bin/buslens-synth" "$n" "$dir/capture.zemta" --profile "$profile" --seed 1
"$build/bin/buslens-convert" "$dir/capture.zemta" "$dir/capture.pcap"
echo "capture: $n packets, profile $profile, seed 1, $(stat -c %s "$dir/capture.pcap") bytes as pcap"

# buslens-dump --stats reads the file as Open does and reports the time until the views are
# complete (no row is formatted); /usr/bin/time adds the whole process: reading included.
/usr/bin/time -f "buslens process: %e s wall, %U s user, %S s system, %M kB peak resident" \
    "$build/bin/buslens-dump" --stats "$dir/capture.pcap"
/usr/bin/time -f "tshark process: %e s wall, %U s user, %S s system, %M kB peak resident" \
    tshark -r "$dir/capture.pcap" -q -z io,phs > /dev/null
