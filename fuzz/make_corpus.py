#!/usr/bin/env python3
"""Makes the seed corpora in fuzz/corpus/ from the real captures in tests/data/captures, and
decoder seeds from the synthetic class sessions in tests/data/golden (whole captures: their
enumerations must come before the class traffic they name).

Run it again only when the captures or the input framing of a harness change; the seeds are
checked in so that every fuzz run starts from the same place.
"""
import os
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CAPTURES = os.path.join(ROOT, "tests", "data", "captures")
GOLDEN = os.path.join(ROOT, "tests", "data", "golden")
CLASS_SESSIONS = ["mass-storage", "cdc-acm", "hub-enum"]
CORPUS = os.path.join(ROOT, "fuzz", "corpus")

WINDOW = 64         # packets per decoder seed
MAX_WINDOWS = 12    # seeds per capture and target

# Decoder header: filter mask, address (>127 any), endpoint (>15 any), mode bits.
LIVE, REPLAY_AFTER = 0x01, 0x02
HEADERS = [
    bytes([0x00, 0xFF, 0xFF, 0x00]),                 # replay, no filter
    bytes([0x00, 0xFF, 0xFF, LIVE | REPLAY_AFTER]),  # live, then a filter change
    bytes([0x01, 0xFF, 0xFF, LIVE]),                 # SOF hidden
    bytes([0xE7, 0xFF, 0xFF, 0x00]),                 # every box ticked
    bytes([0x00, 0x00, 0x00, 0x00]),                 # device 0, endpoint 0 (enumeration)
    bytes([0x21, 0xFF, 0x01, LIVE | REPLAY_AFTER]),  # endpoint 1, SOF and NAK hidden
]


def read_zemta(path):
    with open(path, "rb") as f:
        data = f.read()
    (count,) = struct.unpack_from(">i", data, 0)
    pos, packets = 4, []
    for _ in range(count):
        ts, length, n = struct.unpack_from(">qiI", data, pos)
        pos += 16
        body = b""
        if n != 0xFFFFFFFF:
            body = data[pos:pos + n]
            pos += n
        packets.append((ts, length, body))
    return packets


def zemta(packets):
    out = [struct.pack(">i", len(packets))]
    for ts, length, body in packets:
        out.append(struct.pack(">qiI", ts, length, len(body) if body else 0xFFFFFFFF))
        out.append(body)
    return b"".join(out)


def pcap(packets, nano):
    magic = 0xA1B23C4D if nano else 0xA1B2C3D4
    out = [struct.pack("<IHHiIII", magic, 2, 4, 0, 0, 65535, 288)]
    for ts, _, body in packets:
        sec, frac = divmod(ts, 1000000000)
        if not nano:
            frac //= 1000
        out.append(struct.pack("<IIII", sec, frac, len(body), len(body)))
        out.append(body)
    return b"".join(out)


def pcapng(packets):
    def block(kind, body):
        body += b"\0" * (-len(body) % 4)
        size = len(body) + 12
        return struct.pack("<II", kind, size) + body + struct.pack("<I", size)

    # Interface with nanosecond time stamps (if_tsresol = 9).
    tsresol = struct.pack("<HHB3x", 9, 1, 9) + struct.pack("<HH", 0, 0)
    out = [block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1)),
           block(1, struct.pack("<HHI", 288, 0, 65535) + tsresol)]
    for ts, _, body in packets:
        out.append(block(6, struct.pack("<IIIII", 0, ts >> 32, ts & 0xFFFFFFFF,
                                        len(body), len(body)) + body))
    return b"".join(out)


def framed(header, packets):
    out = [header]
    for _, _, body in packets:
        body = body[:4096]
        if len(body) < 255:
            out.append(bytes([len(body)]))
        else:
            out.append(bytes([255]) + struct.pack(">H", len(body)))
        out.append(body)
    return b"".join(out)


def read_pcap(path):
    """Packets of a microsecond pcap as (time in ns, length, bytes)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, packets = 24, []
    while pos + 16 <= len(data):
        sec, usec, n, _ = struct.unpack_from("<IIII", data, pos)
        pos += 16
        packets.append(((sec * 1000000 + usec) * 1000, n, data[pos:pos + n]))
        pos += n
    return packets


def windows(packets):
    if len(packets) <= WINDOW:
        return [packets]
    step = max(WINDOW, (len(packets) - WINDOW) // (MAX_WINDOWS - 1))
    starts = list(range(0, len(packets) - WINDOW + 1, step))[:MAX_WINDOWS]
    return [packets[s:s + WINDOW] for s in starts]


def string_descriptors(packets):
    """String descriptors as they travel in DATA0/DATA1 packets: bLength, 3, UTF-16LE."""
    found = []
    for _, _, body in packets:
        if len(body) >= 5 and body[0] in (0xC3, 0x4B) and body[2] == 0x03:
            n = body[1]
            if 2 <= n <= len(body) - 3 and n % 2 == 0:
                found.append(body[1:1 + n])
    return found


def control_transfers(packets):
    """The control transfers of a capture as (address, 8 request bytes, data stage bytes)."""
    transfers, current, token = [], None, None
    for _, _, body in packets:
        if not body:
            continue
        pid = body[0]
        if pid in (0x2D, 0x69, 0xE1) and len(body) >= 3:
            token = (pid, body[1] & 0x7F, (body[1] >> 7) | (body[2] & 7) << 1)
        elif pid in (0xC3, 0x4B) and token and token[2] == 0 and len(body) >= 3:
            payload = body[1:-2]
            if token[0] == 0x2D and len(payload) == 8:
                current = [token[1], payload, b""]
                transfers.append(current)
            elif current and token[1] == current[0]:
                stage_in = current[1][0] & 0x80
                if (token[0] == 0x69) == bool(stage_in):
                    current[2] += payload
    return [(a, r, d) for a, r, d in transfers]


SELECTORS = {1: 0, 2: 1, 3: 2, 0x22: 3, 0x29: 4, 6: 5, 0x0F: 6, 7: 7}


def descriptor_requests(transfers):
    """The GET_DESCRIPTOR transfers among them, with the selector of the control harness."""
    out = []
    for address, request, data in transfers:
        kind = (request[0] >> 5) & 3
        dtype = request[3]
        if request[1] != 6 or dtype not in SELECTORS or kind == 2 or not data:
            continue
        out.append((address, request, data, SELECTORS[dtype] | 0x30 | (request[2] & 3) << 6))
    return out


def chain(data):
    """The descriptors of a data stage, each as its bytes."""
    pos, out = 0, []
    while pos + 2 <= len(data) and data[pos] >= 2:
        out.append(data[pos:pos + data[pos]])
        pos += data[pos]
    return out


def decoder_seeds(name, packets):
    """Seeds of the decoder harnesses from the descriptors and wrappers a capture holds."""
    transfers = control_transfers(packets)
    requests = descriptor_requests(transfers)
    if requests:
        records = [bytes([LIVE | REPLAY_AFTER])]
        for address, request, data, selector in requests:
            records.append(bytes([selector, address]) + request[6:8] + struct.pack(">H", len(data)) + data)
        write("control", name, b"".join(records))
    ops = []
    for address, request, data in transfers:
        if request[0] == 0 and request[1] == 5:
            ops.append(bytes([6, address, request[2] & 0x7F]))
        elif request[0] == 0 and request[1] == 9:
            ops.append(bytes([7, address, request[2]]))
        elif request[1] == 6 and request[0] == 0x80 and request[3] in (1, 2, 3, 7):
            ops.append(bytes([11, address]))
            for d in chain(data):
                if d[1] == 3:
                    ops.append(bytes([5, address, request[2], len(d)]) + d)
                elif d[1] in (1, 2, 7, 4, 5):
                    op = {1: 0, 2: 1, 7: 2, 4: 3, 5: 4}[d[1]]
                    ops.append(bytes([op, address, len(d)]) + d)
    if ops:
        write("devices", name, b"".join(ops))
    interface_class = 0
    for i, (address, request, data, _) in enumerate(requests):
        if request[3] == 0x22:
            write("hidreport", "%s-%d" % (name, i), data)
        for d in chain(data):
            if d[1] == 4 and len(d) > 5:
                interface_class = d[5]
            elif d[1] not in (1, 2, 3, 4, 5):
                cls = {0x03: 1, 0x02: 2, 0x0A: 3, 0x09: 4, 0x08: 5, 0x01: 6}.get(interface_class, 0)
                write("classdesc", "%s-%02x-%d" % (name, d[1], i), bytes([cls]) + d)
    for i, (_, _, body) in enumerate(packets):
        if len(body) in (34, 16) and body[0] in (0xC3, 0x4B) and body[1:4] == b"USB":
            write("massstorage", "%s-%d" % (name, i), body[1:-2])


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    names = sorted(n[:-6] for n in os.listdir(CAPTURES) if n.endswith(".zemta"))
    strings = set()
    for name in names:
        packets = read_zemta(os.path.join(CAPTURES, name + ".zemta"))
        for i, w in enumerate(windows(packets)):
            header = HEADERS[i % len(HEADERS)]
            write("decoder", "%s-%d" % (name, i), framed(header, w))
            write("zemta", "%s-%d.zemta" % (name, i), zemta(w))
            write("pcap", "%s-%d.pcap" % (name, i), pcap(w, nano=i % 2 == 1))
        write("pcap", "%s.pcapng" % name, pcapng(packets[:WINDOW]))
        strings.update(string_descriptors(packets))
        decoder_seeds(name, packets)

    for name in CLASS_SESSIONS:
        packets = read_pcap(os.path.join(GOLDEN, name + ".pcap"))
        write("decoder", "%s-whole" % name, framed(HEADERS[0], packets))
        decoder_seeds(name, packets)

    # Cases the captures do not hold.
    write("zemta", "empty.zemta", struct.pack(">i", 0))
    write("zemta", "null-bytes.zemta", zemta([(5, 0, b""), (6, 1, b"\xa5")]))
    write("pcap", "empty.pcap", pcap([], nano=False))
    # A report descriptor with Push and Pop, a 255-byte long item, wrappers cut short, a
    # string with control characters and an other-speed configuration.
    write("hidreport", "push-pop", bytes.fromhex("0507a40508a40509b41901b41904"))
    write("hidreport", "long-item", bytes.fromhex("feff20") + bytes(range(255)))
    write("massstorage", "cbw-cut", b"USBC" + bytes(20))
    write("classdesc", "hub-255-ports", bytes([4]) + bytes.fromhex("4729ff00003200") + b"\xaa" * 32 + b"\x55" * 32)
    odd = "x\nDevice 9: fake\x1b[2J\x07".encode("utf-16-le")
    write("devices", "control-characters",
          bytes([0, 0, 18]) + bytes.fromhex("120100020000004011112222000101020301")
          + bytes([5, 0, 2, len(odd) + 2, len(odd) + 2, 3]) + odd
          + bytes([1, 0, 9]) + bytes.fromhex("090220000101008032")
          + bytes([2, 0, 9]) + bytes.fromhex("090720000101008032")
          + bytes([3, 0, 9]) + bytes.fromhex("0904000002ff000000")
          + bytes([4, 0, 5]) + bytes.fromhex("0705810200"))

    def text(s):
        body = s.encode("utf-16-le")
        return bytes([len(body) + 2, 3]) + body

    crafted = [text("Buslens"), text("Grüße, 東京"), text("\U0001F50C plug"),
               bytes([10, 3]) + b"\x00\xd8A\x00\x00\xdcB\x00",  # lone surrogates
               bytes([8, 3]) + b"A\x00\x00\x00B\x00", bytes([0, 3]), bytes([255, 3]) + b"x\x00" * 62]
    for i, d in enumerate(sorted(strings) + crafted):
        limit = 63 if i % 3 else 7
        write("string", "string-%02d" % i, struct.pack(">H", limit) + d)

    # The viewer's command line: arguments separated by zero bytes.
    for i, args in enumerate([["--help"], ["--version"], ["--verbose", "a.pcap"],
                              ["-platform", "offscreen", "-style=fusion", "-reverse", "c.zemta"],
                              ["--", "-odd.pcapng"], ["--frobnicate"], ["a.zemta", "b.zemta"],
                              ["-style"], ["--speed=HS"], ["-h", "in\xff.pcap"]]):
        write("commandline", "args-%02d" % i, b"\0".join(a.encode("utf-8", "surrogateescape") for a in args))

    # Packet search: a needle, then a window of packets of a capture.
    needles = [b"SETUP", b"2d0010", b"2D 00 10", b"ACK", b"crc", b"80 06 00 01", b"data1", b""]
    for i, name in enumerate(names[:len(needles)]):
        packets = read_zemta(os.path.join(CAPTURES, name + ".zemta"))[:WINDOW]
        needle = needles[i]
        write("search", "%s-%d" % (name, i), framed(bytes([len(needle)]) + needle, packets))
    return 0


if __name__ == "__main__":
    sys.exit(main())
