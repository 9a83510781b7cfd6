#!/usr/bin/env python3
"""Writes three synthetic captures as pcap (link type 288), with the helpers of make_class.py:

dfu.pcap    a device in DFU mode (interface class 0xFE, subclass 0x01, protocol 0x02) at
            address 9, full speed: its DFU functional descriptor in the configuration and read
            by itself, then a download (DNLOAD, GETSTATUS busy and idle, GETSTATE, the
            zero-length DNLOAD that starts manifestation), a GETSTATUS that reports errVERIFY,
            CLRSTATUS, UPLOAD, ABORT and DETACH.
uac1.pcap   a USB audio class 1 speaker at address 10, full speed: control interface with
            header, input terminal, feature unit (mute, volume) and output terminal; streaming
            interface with its general, format type I and class endpoint descriptors; then
            SET_INTERFACE, SET_CUR of the endpoint's sampling frequency, GET_CUR mute,
            GET_MIN/GET_MAX/GET_RES/SET_CUR/GET_CUR of the volume and two isochronous packets.
uac2.pcap   a USB audio class 2 speaker at address 11, high speed: interface association,
            control interface with header, clock source, input terminal, feature unit and
            output terminal; streaming interface; then SET_INTERFACE, CUR and RANGE of the
            clock's sampling frequency, SET CUR of it, RANGE and CUR of the volume, CUR mute.

Usage: make_dfu_audio.py  (run from this folder; rewrites the three files)
"""
import struct

from make_class import (ACK, DATA0, IN, OUT, Bus, data_packet, enumerate_device, get_descriptor,
                        sof, token, write_pcap)


def setup(bm, req, value, index, length):
    return struct.pack("<BBHHH", bm, req, value, index, length)


def dfu():
    addr = 9
    bus = Bus()
    bus.put(*[sof(f) for f in range(300, 310)])
    device = bytes.fromhex("12010002000000 40 0912 0220 0001 0102 03 01".replace(" ", ""))
    functional = bytes.fromhex("09210bff0000041a01")  # download, upload, will detach; 255 ms; 1024; 1.1a
    configuration = (bytes.fromhex("09021b00010100803 2".replace(" ", ""))
                     + bytes.fromhex("090400000 0fe010200".replace(" ", ""))  # DFU mode, no endpoints
                     + functional)
    assert len(configuration) == 0x1B
    enumerate_device(bus, addr, device, configuration, "Synth DFU")
    # The functional descriptor asked for by itself, of interface 0.
    bus.control(addr, setup(0x81, 6, 0x2100, 0, 9), functional)
    bus.control(addr, setup(0xA1, 3, 0, 0, 6), bytes.fromhex("006400000200"))    # OK, 100 ms, dfuIDLE
    bus.control(addr, setup(0x21, 1, 0, 0, 64), out_data=bytes(range(64)))        # DNLOAD block 0
    bus.control(addr, setup(0xA1, 3, 0, 0, 6), bytes.fromhex("003200000400"))    # OK, 50 ms, dfuDNBUSY
    bus.control(addr, setup(0xA1, 3, 0, 0, 6), bytes.fromhex("000000000500"))    # dfuDNLOAD-IDLE
    bus.control(addr, setup(0xA1, 5, 0, 0, 1), b"\x05")                           # GETSTATE
    bus.control(addr, setup(0x21, 1, 1, 0, 0))                                    # DNLOAD block 1, empty
    bus.control(addr, setup(0xA1, 3, 0, 0, 6), bytes.fromhex("07e803000a05"))    # errVERIFY, 1000 ms, dfuERROR
    bus.control(addr, setup(0x21, 4, 0, 0, 0))                                    # CLRSTATUS
    bus.control(addr, setup(0xA1, 2, 0, 0, 64), bytes((i * 3) & 0xFF for i in range(64)))  # UPLOAD
    bus.control(addr, setup(0x21, 6, 0, 0, 0))                                    # ABORT
    bus.control(addr, setup(0x21, 0, 1000, 0, 0))                                 # DETACH, 1000 ms
    write_pcap("dfu.pcap", bus.packets)


def iso_out(bus, addr, ep, payload):
    bus.put(token(OUT, addr, ep), data_packet(DATA0, payload))


def uac1():
    addr = 10
    bus = Bus()
    bus.put(*[sof(f) for f in range(400, 410)])
    device = bytes.fromhex("12011001000000 40 0912 0a01 0001 0102 00 01".replace(" ", ""))
    control = (bytes.fromhex("0924010001" "2800" "0101")        # header 1.00, 40 bytes, streaming interface 1
               + bytes.fromhex("0c240201010100020300" "0000")   # input terminal 1: USB streaming, 2 channels L R
               + bytes.fromhex("0a240602010103000000")          # feature unit 2 from 1: master mute and volume
               + bytes.fromhex("092403030103000200"))           # output terminal 3: speaker, from 2
    assert len(control) == 0x28
    streaming = (bytes.fromhex("090401000001020000")             # interface 1.0, no endpoints
                 + bytes.fromhex("090401010101020000")           # interface 1.1, one endpoint
                 + bytes.fromhex("0724010101" "0100")            # general: terminal 1, delay 1, PCM
                 + bytes.fromhex("0b2402010202100180bb00")       # type I: 2 channels, 2 bytes, 16 bits, 48 kHz
                 + bytes.fromhex("090501 09 c000 01 00 00".replace(" ", ""))  # iso OUT 0x01, adaptive, 192 bytes
                 + bytes.fromhex("07250101000000"))              # general: sampling frequency control
    interfaces = bytes.fromhex("090400000001010000") + control + streaming
    total = 9 + len(interfaces)
    configuration = bytes.fromhex("0902") + struct.pack("<H", total) + bytes.fromhex("0201008032") + interfaces
    enumerate_device(bus, addr, device, configuration, "Synth Speaker")
    bus.control(addr, setup(0x01, 11, 1, 1, 0))                               # SET_INTERFACE 1.1
    bus.control(addr, setup(0x22, 0x01, 0x0100, 0x0001, 3), out_data=bytes.fromhex("80bb00"))  # SET_CUR 48 kHz
    bus.control(addr, setup(0xA1, 0x81, 0x0100, 0x0200, 1), b"\x00")          # GET_CUR mute
    bus.control(addr, setup(0xA1, 0x82, 0x0200, 0x0200, 2), bytes.fromhex("00c4"))  # GET_MIN volume -60 dB
    bus.control(addr, setup(0xA1, 0x83, 0x0200, 0x0200, 2), bytes.fromhex("0000"))  # GET_MAX 0 dB
    bus.control(addr, setup(0xA1, 0x84, 0x0200, 0x0200, 2), bytes.fromhex("0001"))  # GET_RES 1 dB
    bus.control(addr, setup(0x21, 0x01, 0x0200, 0x0200, 2), out_data=bytes.fromhex("00f6"))  # SET_CUR -10 dB
    bus.control(addr, setup(0xA1, 0x81, 0x0200, 0x0200, 2), bytes.fromhex("00f6"))  # GET_CUR
    for frame in range(410, 412):
        bus.put(sof(frame))
        iso_out(bus, addr, 1, bytes((frame + i) & 0xFF for i in range(192)))
    write_pcap("uac1.pcap", bus.packets)


def uac2():
    addr = 11
    bus = Bus()
    bus.put(*[sof(800 + i // 8) for i in range(16)])
    device = bytes.fromhex("12010002ef0201 40 0912 0b02 0001 0102 00 01".replace(" ", ""))
    control = (bytes.fromhex("09240100020140" "0000")           # header 2.00, desktop speaker, length below
               + bytes.fromhex("08240a1001070000")               # clock source 0x10: internal fixed, frequency programmable
               + bytes.fromhex("11240201010100100203000000" "00000000")  # input terminal 1: USB streaming, clock 0x10, L R
               + bytes.fromhex("1224060201" "0f000000" "00000000" "00000000" "00")  # feature unit 2: master mute, volume
               + bytes.fromhex("0c24030301030002100000" "00"))   # output terminal 3: speaker, from 2, clock 0x10
    control = control[:6] + struct.pack("<H", len(control)) + control[8:]
    streaming = (bytes.fromhex("090401000001022000")
                 + bytes.fromhex("090401010101022000")
                 + bytes.fromhex("1024010100010100000002030000" "0000")  # general: terminal 1, PCM, 2 channels
                 + bytes.fromhex("062402010210")                 # type I: 2-byte subslots, 16 bits
                 + bytes.fromhex("0705010940000 1".replace(" ", ""))  # iso OUT 0x01, adaptive, 64 bytes
                 + bytes.fromhex("0825010000000000"))            # class endpoint: general
    interfaces = (bytes.fromhex("080b000201002000")               # association: interfaces 0 and 1, audio 2.0
                  + bytes.fromhex("090400000001012000") + control + streaming)
    total = 9 + len(interfaces)
    configuration = bytes.fromhex("0902") + struct.pack("<H", total) + bytes.fromhex("0201008032") + interfaces
    enumerate_device(bus, addr, device, configuration, "Synth Speaker 2")
    bus.control(addr, setup(0x01, 11, 1, 1, 0))                                     # SET_INTERFACE 1.1
    bus.control(addr, setup(0xA1, 0x01, 0x0100, 0x1000, 4), struct.pack("<I", 48000))  # CUR sampling frequency
    bus.control(addr, setup(0xA1, 0x02, 0x0100, 0x1000, 26),
                struct.pack("<HIIIIII", 2, 44100, 44100, 0, 48000, 48000, 0))        # RANGE: 44.1 and 48 kHz
    bus.control(addr, setup(0x21, 0x01, 0x0100, 0x1000, 4), out_data=struct.pack("<I", 44100))  # set CUR 44.1 kHz
    bus.control(addr, setup(0xA1, 0x02, 0x0200, 0x0200, 8), struct.pack("<Hhhh", 1, -127 * 256, 0, 256))  # RANGE volume
    bus.control(addr, setup(0x21, 0x01, 0x0200, 0x0200, 2), out_data=struct.pack("<h", -20 * 256))  # CUR volume -20 dB
    bus.control(addr, setup(0xA1, 0x01, 0x0100, 0x0200, 1), b"\x01")                # CUR mute: muted
    write_pcap("uac2.pcap", bus.packets)


dfu()
uac1()
uac2()
