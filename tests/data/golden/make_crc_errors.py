#!/usr/bin/env python3
"""Writes crc-errors.pcap (link type 288, raw USB 2.0 packets): a start split, a control
transfer's SETUP stage and a complete split of a low-speed device behind a hub, as in
../captures/split-enum.pcap, then an IN data stage, with these packets damaged:
  4  DATA0 of the SETUP stage, its CRC16 low byte changed (0x94dd read as 0x95dd)
  6  the complete split, its CRC5 field 0x03 instead of 0x02
  10 a SOF whose CRC5 belongs to another frame
Every other packet is as it was on the wire; tshark flags exactly packets 4, 6 and 10
"Wrong CRC".

Usage: make_crc_errors.py  (run from this folder; rewrites crc-errors.pcap)
"""
import struct

PACKETS = [
    "a5fb56",                  # 1  SOF 1787
    "780c82c8",                # 2  SSPLIT hub 12 port 2, low speed, control
    "2d0010",                  # 3  SETUP 0.0
    "c38006000100004000dd95",  # 4  DATA0 GET_DESCRIPTOR device, CRC16 damaged
    "d2",                      # 5  ACK
    "788c8218",                # 6  CSPLIT hub 12 port 2, CRC5 damaged
    "2d0010",                  # 7  SETUP 0.0
    "d2",                      # 8  ACK
    "a5fc2e",                  # 9  SOF 1788
    "a5fd56",                  # 10 SOF 1789 with the CRC5 of 1787
    "690010",                  # 11 IN 0.0
    "4b120100020000000857e7",  # 12 DATA1 first 8 bytes of a device descriptor
    "d2",                      # 13 ACK
]

with open("crc-errors.pcap", "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 288))
    for i, text in enumerate(PACKETS):
        p = bytes.fromhex(text)
        usec = 100 * i
        f.write(struct.pack("<IIII", 1700000000, usec, len(p), len(p)))
        f.write(p)
