#!/usr/bin/env bash
# Writes tests/data/captures/wrong-crc-frames.txt: for every shared capture, the frame numbers
# of the packets that tshark flags "Wrong CRC". The CRC test compares Buslens with this list,
# so tshark is needed only to write it again (after a capture is added or changed).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=tests/data/captures
out=$dir/wrong-crc-frames.txt
{
    echo "# Frame numbers (from 1) of the packets that \`tshark -r FILE -V\` flags \"Wrong CRC\","
    echo "# one line per shared capture, none after the colon when it flags none."
    echo "# Written by scripts/wrong-crc-frames.sh; the .zemta twin of a capture holds the same packets."
    for f in "$dir"/*.pcap; do
        frames=$(tshark -r "$f" -V 2>/dev/null | awk '
            /^Frame [0-9]+:/ { frame = $2; sub(":", "", frame) }
            /Wrong CRC/ && frame != last { printf " %s", frame; last = frame }')
        echo "$(basename "$f"):$frames"
    done
} > "$out"
echo "wrote $out"
