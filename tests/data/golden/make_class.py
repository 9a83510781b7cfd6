#!/usr/bin/env python3
"""Writes three synthetic captures as pcap (link type 288, microsecond times):

mass-storage.pcap  a bulk-only mass storage device enumerated at address 5, then GET_MAX_LUN,
                   INQUIRY, READ CAPACITY(10), READ(10) of one 512-byte block, a WRITE(10)
                   that fails (write protected) and the REQUEST SENSE that tells why.
cdc-acm.pcap       a CDC ACM device enumerated at address 7 (communications interface with
                   its functional descriptors, data interface), then SET_LINE_CODING
                   (115200 8N1), GET_LINE_CODING, SET_CONTROL_LINE_STATE, two vendor
                   requests and a bulk echo.
hub-enum.pcap      a high-speed 4-port hub enumerated at address 3: its device qualifier,
                   BOS descriptor with a USB 2.0 extension, the hub class's GET_DESCRIPTOR
                   of its hub descriptor, then port requests (SET_FEATURE PORT_POWER,
                   GET_STATUS, CLEAR_FEATURE C_PORT_CONNECTION).
The first two run at full speed, the hub at high speed (eight SOFs share a frame number).

Every token has its CRC5 and every data packet its CRC16; data toggles alternate per
endpoint; a few SOFs open each capture.

Usage: make_class.py  (run from this folder; rewrites the three files)
"""
import struct

SETUP, IN, OUT, SOF = 0x2D, 0x69, 0xE1, 0xA5
DATA0, DATA1, ACK, NAK = 0xC3, 0x4B, 0xD2, 0x5A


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


def sof(frame):
    return bytes([SOF, frame & 0xFF, (frame >> 8) | (crc5(frame) << 3)])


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


assert token(0x2D, 43, 4) == bytes.fromhex("2d2bfa")  # a SETUP from the real captures
assert sof(228) == bytes.fromhex("a5e448")


class Bus:
    def __init__(self):
        self.packets = []
        self.toggle = {}

    def put(self, *packets):
        self.packets.extend(packets)

    def data(self, addr, ep, direction, payload):
        key = (addr, ep, direction)
        pid = DATA1 if self.toggle.get(key, 0) else DATA0
        self.toggle[key] = not self.toggle.get(key, 0)
        return data_packet(pid, payload)

    def control(self, addr, request, answer=b"", out_data=b"", max_packet=64):
        """SETUP, the data stage in max_packet pieces (IN with answer, OUT with out_data),
        then the status stage in the other direction."""
        self.put(token(SETUP, addr, 0), data_packet(DATA0, request), bytes([ACK]))
        toggle = DATA1
        stage, tok = (answer, IN) if answer else (out_data, OUT)
        for at in range(0, len(stage), max_packet):
            self.put(token(tok, addr, 0), data_packet(toggle, stage[at:at + max_packet]), bytes([ACK]))
            toggle = DATA0 if toggle == DATA1 else DATA1
        status = OUT if answer else IN
        self.put(token(status, addr, 0), data_packet(DATA1, b""), bytes([ACK]))

    def bulk_out(self, addr, ep, payload, max_packet=64):
        for at in range(0, len(payload), max_packet):
            self.put(token(OUT, addr, ep), self.data(addr, ep, "out", payload[at:at + max_packet]), bytes([ACK]))

    def bulk_in(self, addr, ep, payload, max_packet=64, nak_first=False):
        if nak_first:
            self.put(token(IN, addr, ep), bytes([NAK]))
        for at in range(0, len(payload), max_packet):
            self.put(token(IN, addr, ep), self.data(addr, ep, "in", payload[at:at + max_packet]), bytes([ACK]))


def get_descriptor(dtype, index, length, windex=0):
    return struct.pack("<BBHHH", 0x80, 6, (dtype << 8) | index, windex, length)


def string_descriptor(text):
    units = text.encode("utf-16-le")
    return bytes([2 + len(units), 3]) + units


def enumerate_device(bus, addr, device, configuration, product):
    bus.control(0, get_descriptor(1, 0, 64), device)
    bus.control(0, struct.pack("<BBHHH", 0x00, 5, addr, 0, 0))
    bus.control(addr, get_descriptor(1, 0, 18), device)
    bus.control(addr, get_descriptor(2, 0, 9), configuration[:9])
    bus.control(addr, get_descriptor(2, 0, len(configuration)), configuration)
    bus.control(addr, get_descriptor(3, 0, 255), bytes.fromhex("04030904"))
    bus.control(addr, get_descriptor(3, 2, 255, 0x0409), string_descriptor(product))
    bus.control(addr, struct.pack("<BBHHH", 0x00, 9, 1, 0, 0))


def write_pcap(path, packets):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 288))
        t = 0
        for p in packets:
            t += 2  # 2 us apart
            f.write(struct.pack("<IIII", t // 1000000, t % 1000000, len(p), len(p)) + p)


def mass_storage():
    addr = 5
    bus = Bus()
    bus.put(*[sof(f) for f in range(100, 110)])
    device = bytes.fromhex("12010002000000 40 0912 0100 0001 0102 03 01".replace(" ", ""))
    configuration = bytes.fromhex(
        "09022000010100803 2".replace(" ", "")
        + "090400000208065000"      # interface 0: mass storage, SCSI, bulk-only, 2 endpoints
        + "07058102400000"          # bulk IN 0x81, 64 bytes
        + "07050202400000")         # bulk OUT 0x02, 64 bytes
    enumerate_device(bus, addr, device, configuration, "Flash Disk")
    bus.control(addr, struct.pack("<BBHHH", 0xA1, 0xFE, 0, 0, 1), b"\x00")

    tag = [0]

    def command(cdb, length, data_in=None, data_out=None, status=0, residue=0):
        tag[0] += 1
        flags = 0x80 if data_in is not None else 0x00
        cbw = b"USBC" + struct.pack("<IIBBB", tag[0], length, flags, 0, len(cdb)) + cdb.ljust(16, b"\0")
        assert len(cbw) == 31
        bus.bulk_out(addr, 2, cbw)
        if data_in is not None:
            bus.bulk_in(addr, 1, data_in, nak_first=True)
        if data_out is not None:
            bus.bulk_out(addr, 2, data_out)
        bus.bulk_in(addr, 1, b"USBS" + struct.pack("<IIB", tag[0], residue, status))

    inquiry = bytes([0x00, 0x80, 0x04, 0x02, 31, 0, 0, 0]) + b"Synth   " + b"Flash Disk      " + b"1.00"
    command(bytes([0x12, 0, 0, 0, 36, 0]), 36, data_in=inquiry)
    command(bytes([0x25] + [0] * 9), 8, data_in=struct.pack(">II", 2047, 512))
    command(bytes([0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0]), 512, data_in=bytes((i * 5) & 0xFF for i in range(512)))
    # The medium is write protected: the device takes the data and fails the command.
    command(bytes([0x2A, 0, 0, 0, 0, 100, 0, 0, 1, 0]), 512, data_out=bytes(512), status=1, residue=512)
    sense = bytes([0x70, 0, 0x07, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x27, 0x00, 0, 0, 0, 0])
    command(bytes([0x03, 0, 0, 0, 18, 0]), 18, data_in=sense)
    write_pcap("mass-storage.pcap", bus.packets)


def cdc_acm():
    addr = 7
    bus = Bus()
    bus.put(*[sof(f) for f in range(500, 510)])
    device = bytes.fromhex("12010002020000 40 0912 0200 0001 0102 03 01".replace(" ", ""))
    configuration = bytes.fromhex(
        "09024300020100803 2".replace(" ", "")
        + "090400000102020100"      # interface 0: CDC, abstract control model, AT commands
        + "0524001001"              # header, CDC 1.10
        + "0524010001"              # call management: data interface 1
        + "04240202"                # abstract control management: line coding, serial state
        + "0524060001"              # union: control 0, subordinate 1
        + "07058303080010"          # interrupt IN 0x83, 8 bytes, every 16 ms
        + "090401000 20a000000".replace(" ", "")  # interface 1: CDC data, 2 endpoints
        + "07050102400000"          # bulk OUT 0x01
        + "07058202400000")         # bulk IN 0x82
    assert len(configuration) == 0x43
    enumerate_device(bus, addr, device, configuration, "Synth Serial")
    line_coding = struct.pack("<IBBB", 115200, 0, 0, 8)
    bus.control(addr, struct.pack("<BBHHH", 0x21, 0x20, 0, 0, 7), out_data=line_coding)
    bus.control(addr, struct.pack("<BBHHH", 0xA1, 0x21, 0, 0, 7), line_coding)
    bus.control(addr, struct.pack("<BBHHH", 0x21, 0x22, 3, 0, 0))
    # Two vendor requests: one reads two bytes, one uses code 6, which is no GET_DESCRIPTOR.
    bus.control(addr, struct.pack("<BBHHH", 0xC0, 0x01, 0, 0, 2), b"\x5a\xa5")
    bus.control(addr, struct.pack("<BBHHH", 0x40, 0x06, 0x0100, 0, 0))
    bus.bulk_out(addr, 1, b"hello\r\n")
    bus.bulk_in(addr, 2, b"hello\r\n", nak_first=True)
    write_pcap("cdc-acm.pcap", bus.packets)


def hub():
    addr = 3
    bus = Bus()
    bus.put(*[sof(700 + i // 8) for i in range(16)])
    device = bytes.fromhex("12011002090001 40 0912 0300 0001 0102 00 01".replace(" ", ""))
    configuration = bytes.fromhex(
        "09021900010100e032"        # self-powered, remote wakeup
        + "090400000109000000"      # interface 0: hub, 1 endpoint
        + "0705810301000c")         # interrupt IN 0x81, 1 byte, interval 12 (2^11 microframes)
    assert len(configuration) == 0x19
    enumerate_device(bus, addr, device, configuration, "Synth Hub")
    bus.control(addr, get_descriptor(6, 0, 10), bytes.fromhex("0a060002090001400100"))
    bus.control(addr, get_descriptor(0x0F, 0, 5), bytes.fromhex("050f0c0001"))
    bus.control(addr, get_descriptor(0x0F, 0, 12), bytes.fromhex("050f0c0001" "07100206000000"))
    # The hub class's own GET_DESCRIPTOR: 4 ports, individual power switching and over-current
    # protection, TT think time 16 FS bit times, port indicators, 100 ms power-on to power-good,
    # 100 mA for the hub controller.
    hub_descriptor = bytes.fromhex("092904a90032640000")
    bus.control(addr, struct.pack("<BBHHH", 0xA0, 6, 0x2900, 0, len(hub_descriptor)), hub_descriptor)
    bus.control(addr, struct.pack("<BBHHH", 0x23, 3, 8, 1, 0))              # SET_FEATURE PORT_POWER
    bus.control(addr, struct.pack("<BBHHH", 0xA3, 0, 0, 1, 4), bytes.fromhex("01010100"))
    bus.control(addr, struct.pack("<BBHHH", 0x23, 1, 16, 1, 0))             # CLEAR_FEATURE C_PORT_CONNECTION
    write_pcap("hub-enum.pcap", bus.packets)


if __name__ == "__main__":
    mass_storage()
    cdc_acm()
    hub()
