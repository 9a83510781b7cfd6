// Capture files: the ".zemta" packet-store file and pcap/pcapng files of raw USB 2.0 packets.
#pragma once

#include "usbrecords.h"

#include <QString>

#include <vector>

namespace capturefile {

// pcap link type of raw USB 2.0 packets: one record per packet, PID first, CRCs kept.
constexpr int kLinkTypeUsb20 = 288;
// Largest record libpcap reads back for this link type; longer packets cannot go into a pcap.
constexpr int kPcapMaxRecord = 262144;

enum class Format { Zemta, Pcap, Pcapng };

enum class Status {
    Ok,
    OpenFailed,  // the file could not be opened (message: the system's reason)
    Invalid,     // opened, but its content is not a usable capture, or writing it failed
};

struct Result {
    Status status = Status::Ok;
    QString message;  // empty on success; a complete sentence naming the file otherwise
    bool ok() const { return status == Status::Ok; }
};

// The format a file of this name is saved in: pcap for ".pcap", pcapng for ".pcapng", else .zemta.
Format formatForName(const QString& path);

// Reads a whole capture into packets. pcap and pcapng files are recognised by their first
// bytes or by their name; everything else is read as .zemta. On any failure packets is left
// exactly as it was: nothing is handed out from a file that did not read completely.
Result readCapture(const QString& path, std::vector<UsbPacket>& packets);
Result readZemta(const QString& path, std::vector<UsbPacket>& packets);
Result readPcap(const QString& path, std::vector<UsbPacket>& packets);

// Writes packets in the given format. An existing file is replaced only once the new one
// has been written completely, so a failed save never destroys the previous file.
Result writeCapture(const QString& path, const std::vector<UsbPacket>& packets, Format format);
Result writeZemta(const QString& path, const std::vector<UsbPacket>& packets);
Result writePcap(const QString& path, const std::vector<UsbPacket>& packets);

}  // namespace capturefile
