// Capture files: the ".zemta" packet-store file and pcap/pcapng files of raw USB 2.0 packets.
#pragma once

#include "usbrecords.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace capturefile {

// pcap link type of raw USB 2.0 packets: one record per packet, PID first, CRCs kept.
constexpr int kLinkTypeUsb20 = 288;
// Largest record libpcap reads back for this link type; longer packets cannot go into a pcap.
constexpr int kPcapMaxRecord = 262144;

enum class Format { Zemta, Pcap, Pcapng };

enum class Status {
    Ok,
    OpenFailed,  // the file could not be opened, or is no file (a directory, a device, a FIFO
                 // nobody writes to); message: the reason
    Invalid,     // opened, but its content is not a usable capture, it does not fit in the
                 // capture memory limit, or writing it failed
};

struct Result {
    Status status = Status::Ok;
    QString message;  // empty on success; a complete sentence naming the file otherwise
    // Reading: the wall-clock time (nanoseconds since 1970) of the capture's start, which the
    // packets' times count from. pcap and pcapng files carry it (their earliest packet's time);
    // a .zemta file does not, and its times are taken as stored (startTime 0).
    uint64_t startTime = 0;
    bool ok() const { return status == Status::Ok; }
};

// The format a file of this name is saved in: pcap for ".pcap", pcapng for ".pcapng", else .zemta.
Format formatForName(const QString& path);

// Reads a whole capture into packets. pcap and pcapng files are recognised by their first
// bytes (read from the same stream as the rest, so pipes and FIFOs work) or, for a file too
// short to tell, by their name; everything else is read as .zemta. On any failure packets is
// left exactly as it was: nothing is handed out from a file that did not read completely.
// Packets beyond the capture memory limit (capturelimit.h) or an allocation failure refuse the
// file like a damaged one.
Result readCapture(const QString& path, std::vector<UsbPacket>& packets);
// The same, for a caller that must not wait long (the window's thread): a pipe or FIFO whose
// writer delivers nothing for stallLimitMs is refused as stalled.
Result readCapture(const QString& path, std::vector<UsbPacket>& packets, int stallLimitMs);
Result readZemta(const QString& path, std::vector<UsbPacket>& packets);
Result readPcap(const QString& path, std::vector<UsbPacket>& packets);

// Writes packets in the given format. An existing file is replaced only once the new one
// has been written completely, so a failed save never destroys the previous file. A pcap or
// pcapng gets startTime added to every packet's time; a .zemta holds the times as they are.
Result writeCapture(const QString& path, const std::vector<UsbPacket>& packets, Format format,
                    uint64_t startTime = 0);
Result writeZemta(const QString& path, const std::vector<UsbPacket>& packets);
Result writePcap(const QString& path, const std::vector<UsbPacket>& packets,
                 uint64_t startTime = 0);

}  // namespace capturefile
