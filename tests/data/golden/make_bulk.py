#!/usr/bin/env python3
"""Writes bulk-in-512.zemta: the real enumeration in ../captures/hackrf-connect.zemta (which
configures bulk endpoints 0x81 IN and 0x02 OUT of 512 bytes at address 29), followed by
generated bulk traffic to that device: an IN transfer of 512 + 512 + 100 bytes with a NAK
before it, and an OUT transfer of 64 bytes. Tokens carry their CRC5, data packets their
CRC16, so the bytes are what a device on the wire would exchange.

Usage: make_bulk.py  (run from this folder; rewrites bulk-in-512.zemta)
"""
import struct

ADDR = 29


def crc5(bits11):
    crc = 0x1F
    for i in range(11):
        if (crc ^ (bits11 >> i)) & 1:
            crc = (crc >> 1) ^ 0x14
        else:
            crc >>= 1
    return crc ^ 0x1F


def token(pid, addr, ep):
    bits = addr | (ep << 7)
    return bytes([pid, bits & 0xFF, (bits >> 8) | (crc5(bits) << 3)])


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def data_packet(pid, payload):
    c = crc16(payload)
    return bytes([pid]) + payload + bytes([c & 0xFF, c >> 8])


IN, OUT, DATA0, DATA1, ACK, NAK = 0x69, 0xE1, 0xC3, 0x4B, 0xD2, 0x5A

assert token(0x2D, 43, 4) == bytes.fromhex("2d2bfa")  # a SETUP from the real captures
assert token(0xA5, 228, 0) == bytes.fromhex("a5e448")  # an SOF (frame 228)


def read_zemta(path):
    with open(path, "rb") as f:
        blob = f.read()
    (n,) = struct.unpack_from(">i", blob, 0)
    off, packets = 4, []
    for _ in range(n):
        ts, length, count = struct.unpack_from(">qiI", blob, off)
        off += 16
        data = b""
        if count != 0xFFFFFFFF:
            data = blob[off:off + count]
            off += count
        packets.append((ts, data))
    return packets


def write_zemta(path, packets):
    with open(path, "wb") as f:
        f.write(struct.pack(">i", len(packets)))
        for ts, data in packets:
            count = len(data) if data else 0xFFFFFFFF
            f.write(struct.pack(">qiI", ts, len(data), count) + data)


packets = read_zemta("../captures/hackrf-connect.zemta")
t = packets[-1][0]
bulk = [token(IN, ADDR, 1), bytes([NAK])]
for pid, size in ((DATA0, 512), (DATA1, 512), (DATA0, 100)):
    bulk += [token(IN, ADDR, 1), data_packet(pid, bytes((i * 7 + size) & 0xFF for i in range(size))),
             bytes([ACK])]
bulk += [token(OUT, ADDR, 2), data_packet(DATA0, bytes(range(64))), bytes([ACK])]
for p in bulk:
    t += 10000  # 10 us apart
    packets.append((t, p))
write_zemta("bulk-in-512.zemta", packets)
