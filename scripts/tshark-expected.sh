#!/usr/bin/env bash
# Writes tests/data/tshark-counts.txt and tests/data/tshark-expert.txt from tshark's reading of
# every pcap among the test data: the packets per PID and per device endpoint, and the packets
# that tshark's USB link-layer expert items flag. The statistics and problems test compares
# Buslens with these lists, so tshark is needed only to write them again (after a capture is
# added or changed).
set -euo pipefail
cd "$(dirname "$0")/../tests/data"
captures=(captures/*.pcap golden/*.pcap)
{
    echo "# Packets per PID (\"pid 0xHH N\") and per device endpoint (\"endpoint ADDRESS.ENDPOINT N\","
    echo "# direction not told apart; a SPLIT token and a start split's handshake count for the hub"
    echo "# port, a SOF for none, a data packet given to a class dissector for its token's endpoint) as"
    echo "# \`tshark -T fields -e usbll.pid -e usbll.device_addr -e usbll.endp -e usbll.src -e usbll.dst\`"
    echo "# gives them. Written by scripts/tshark-expected.sh."
    for f in "${captures[@]}"; do
        tshark -r "$f" -T fields -e usbll.pid -e usbll.device_addr -e usbll.endp -e usbll.src -e usbll.dst 2>/dev/null |
            awk -F'\t' -v file="$f" '
                $1 != "" { pid[$1]++ }
                {
                    ep = ""
                    if ($2 != "") ep = $2 "." $3
                    else if ($4 != "" && $4 != "host") ep = $4
                    else if ($5 != "" && $5 != "host") ep = $5
                    # A data packet that tshark hands to a class dissector loses its link-layer
                    # endpoint fields: it belongs to the token before it.
                    if (ep == "" && $1 ~ /^0x(c3|4b|87|0f)$/) ep = last
                    if ($2 != "") last = ep
                    if (ep ~ /^[0-9]+\.[0-9]+$/) eps[ep]++
                }
                END {
                    for (p in pid) print file, "pid", p, pid[p]
                    for (e in eps) print file, "endpoint", e, eps[e]
                }' | sort
    done
} > tshark-counts.txt
{
    echo "# Frame numbers (from 1) that tshark's expert items flag, one line each: FILE FRAME FIELD,"
    echo "# FIELD the expert item's filter name (\"malformed\" for a packet tshark could not dissect)."
    echo "# Written by scripts/tshark-expected.sh."
    for f in "${captures[@]}"; do
        for field in usbll.crc5.wrong usbll.split_crc5.wrong usbll.crc16.wrong usbll.invalid_pid \
                     usbll.invalid_pid_sequence usbll.invalid_setup_data _ws.malformed; do
            tshark -r "$f" -Y "$field" -T fields -e frame.number 2>/dev/null |
                awk -v file="$f" -v field="${field/_ws./}" '{ print file, $1, field }'
        done | sort -k2,2n
    done
} > tshark-expert.txt
echo "wrote tests/data/tshark-counts.txt and tests/data/tshark-expert.txt"
