#!/usr/bin/env bash
# Writes tests/data/wrong-crc-frames.txt: for every pcap among the test data (the shared
# captures and the golden cases' own), the frame numbers of the packets that tshark flags
# "Wrong CRC". The CRC test compares Buslens with this list, so tshark is needed only to write
# it again (after a capture is added or changed).
set -euo pipefail
cd "$(dirname "$0")/../tests/data"
out=wrong-crc-frames.txt
{
    echo "# Frame numbers (from 1) of the packets that \`tshark -r FILE -V\` flags \"Wrong CRC\","
    echo "# one line per pcap below tests/data, none after the colon when it flags none."
    echo "# Written by scripts/wrong-crc-frames.sh; a .zemta twin beside a pcap holds the same packets."
    for f in captures/*.pcap golden/*.pcap; do
        frames=$(tshark -r "$f" -V 2>/dev/null | awk '
            /^Frame [0-9]+:/ { frame = $2; sub(":", "", frame) }
            /Wrong CRC/ && frame != last { printf " %s", frame; last = frame }')
        echo "$f:$frames"
    done
} > "$out"
echo "wrote tests/data/$out"
