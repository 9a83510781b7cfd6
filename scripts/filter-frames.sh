#!/usr/bin/env bash
# Writes tests/data/filter-frames.txt: for every pcap among the test data (the shared captures
# and the golden cases' own) and every pair below of a display filter expression and the
# tshark filter with the same meaning, the frame numbers tshark's filter matches. The display
# filter test compares Buslens with this list, so tshark is needed only to write it again
# (after a capture or a pair is added or changed). Packets that Buslens does not decode (no PID,
# an unknown PID) are in no view, so the filters that would match them say so.
set -euo pipefail
cd "$(dirname "$0")/../tests/data"
out=filter-frames.txt

# Buslens expression <TAB> tshark filter.
pairs=$(cat <<'EOF'
pid == SETUP	usbll.pid == 0x2d
pid == NAK	usbll.pid == 0x5a
pid in {DATA0, DATA1}	usbll.pid in {0xc3, 0x4b}
kind == sof	usbll.pid == 0xa5
kind == split	usbll.pid == 0x78
kind == token && addr == 0	usbll.device_addr == 0
kind == token && addr != 0 && ep == 1	usbll.device_addr != 0 && usbll.endp == 1
kind == token and ep >= 2	usbll.endp >= 2
crc == bad	usbll.crc5.status == 0 || usbll.crc16.status == 0 || usbll.split_crc5.status == 0
crc == good	usbll.crc5.status == 1 || usbll.crc16.status == 1 || usbll.split_crc5.status == 1
len == 3	frame.len == 3
len > 10 && !(pid == DATA0)	frame.len > 10 && !(usbll.pid == 0xc3)
data contains 80:06	usbll.data contains 80:06
data[0:2] == 80:06 or data[0:1] == 00	usbll.data[0:2] == 80:06 or usbll.data[0:1] == 00
frame >= 10 && frame < 20 || pid == ACK	frame.number >= 10 && frame.number < 20 || usbll.pid == 0xd2
not kind == sof && not (pid == NAK)	usbll.pid && !usbll.invalid_pid && !(usbll.pid == 0xa5) && !(usbll.pid == 0x5a)
time >= 0.0005	usbll.pid && !usbll.invalid_pid && frame.time_relative >= 0.0005
EOF
)

{
    echo "# Frame numbers (from 1) that \`tshark -r FILE -Y FILTER\` matches, for pairs of a display"
    echo "# filter expression and the tshark filter with the same meaning. Blocks of:"
    echo "#   = EXPRESSION <TAB> TSHARK FILTER"
    echo "#   FILE: FRAME..."
    echo "# Written by scripts/filter-frames.sh; a .zemta twin beside a pcap holds the same packets."
    while IFS=$'\t' read -r ours theirs; do
        printf '= %s\t%s\n' "$ours" "$theirs"
        for f in captures/*.pcap golden/*.pcap; do
            if ! frames=$(tshark -r "$f" -Y "$theirs" -T fields -e frame.number 2>"$out.err" | tr '\n' ' ' | sed 's/ $//'); then
                cat "$out.err" >&2
                exit 1
            fi
            echo "$f: $frames"
        done
    done <<< "$pairs"
} > "$out"
rm -f "$out.err"
echo "wrote tests/data/$out"
