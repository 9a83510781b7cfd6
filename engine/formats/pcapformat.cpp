// pcap files of raw USB 2.0 packets: a file header, then a record header and the bytes per
// packet, in the byte order of the writer, times in micro- or nanoseconds. Read block by block
// here; written through libpcap.
#include "formatio.h"

#include <QSaveFile>

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <unistd.h>

namespace capturefile {

using namespace io;

namespace io {

// Reads the four bytes as big-endian whatever the host is, so the writer's order shows as a
// straight or a reversed constant: bytes D4 C3 B2 A1 give 0xD4C3B2A1, a little-endian file in
// microseconds.
PcapMagic pcapMagic(const char* b, bool* bigEndian)
{
    const quint32 be = qFromBigEndian<quint32>(b);
    *bigEndian = true;
    switch (be) {
    case 0xA1B2C3D4u: return PcapMagic::Micro;
    case 0xA1B23C4Du: return PcapMagic::Nano;
    case 0xD4C3B2A1u: *bigEndian = false; return PcapMagic::Micro;
    case 0x4D3CB2A1u: *bigEndian = false; return PcapMagic::Nano;
    default: return PcapMagic::None;
    }
}

// Takes records until the input ends exactly between two of them. Plain end of data inside a
// record goes to cutShort, while a read error or an impossible length refuses the file. readPcapng
// also hands over inputs that don't start like pcapng.
Result readPcap(const QString& path, Input& in, Sink& out, uint64_t* earliest)
{
    bool big = false;
    // Peeked, not read, so that the 24-byte read below still starts at the magic and the link type
    // lies at offset 20.
    const qint64 start = in.peek(4);
    const PcapMagic magic = start == 4 ? pcapMagic(in.peeked(), &big) : PcapMagic::None;
    // An input of fewer than four bytes passes this test and is refused by the header read below,
    // which reports how many bytes there were.
    if (start == 4 && magic != PcapMagic::Micro && magic != PcapMagic::Nano)
        return notPcap(path, QStringLiteral("it starts with neither a pcap nor a pcapng header"));
    char header[24];
    const qint64 got = in.read(header, 24);
    if (got < 24)
        return notPcap(path, shortRead(in, QStringLiteral("its file header is cut short (%1 of 24 "
                                                          "bytes)")
                                               .arg(got)));
    // The upper bits of the field hold the frame check sequence's length.
    const int linkType = int(fromOrder<quint32>(header + 20, big) & 0x03FFFFFFu);
    if (linkType != kLinkTypeUsb20)
        return wrongLinkType(path, linkType);
    const quint64 fractionScale = magic == PcapMagic::Nano ? 1 : 1000;

    for (;;) {
        char rec[16];
        const size_t number = out.count() + 1;
        const qint64 n = in.read(rec, 16);
        if (n == 0 && in.error().isEmpty())
            break;
        // One to 15 bytes mean the data ended inside a record header. An error is refused even
        // when no byte was read.
        if (n < 16) {
            if (in.error().isEmpty())
                return cutShort(in, number);
            return notPcap(path, QStringLiteral("packet %1: %2").arg(number).arg(in.error()));
        }
        // Both time fields are unsigned 32-bit values.
        const quint64 seconds = fromOrder<quint32>(rec, big);
        const quint64 fraction = fromOrder<quint32>(rec + 4, big);
        const quint32 caplen = fromOrder<quint32>(rec + 8, big);
        // Checked before takePacket, so that a damaged length is never asked of the sink as room.
        if (caplen > quint32(kPcapMaxRecord))
            return notPcap(path, QStringLiteral("packet %1: its record claims %2 bytes, more than a "
                                                "pcap record carries (%3)")
                                     .arg(number)
                                     .arg(caplen)
                                     .arg(kPcapMaxRecord));
        // In a microsecond file, 2 s and a fraction of 500000 give 2000000000 + 500000 * 1000 =
        // 2500000000 ns. Two 32-bit fields cannot overflow the 64-bit sum.
        const uint64_t time = seconds * kNsPerSecond + fraction * fractionScale;
        switch (takePacket(in, out, caplen, time, int32_t(caplen))) {
        case Took::Ok: break;
        case Took::OverLimit: return overLimit(path, number);
        case Took::Short:
            if (in.error().isEmpty())
                return cutShort(in, number);
            return notPcap(path, QStringLiteral("packet %1: %2").arg(number).arg(in.error()));
        }
        *earliest = std::min(*earliest, time);
    }
    return {};
}

}  // namespace io

// Goes through the packets twice: first to check them all and find the snapshot length, then to
// write them.
Result writePcap(const QString& path, const PacketSource& packets, uint64_t startTime)
{
    // Refuse what a pcap cannot carry before touching the file.
    int snaplen = 65535;
    for (size_t i = 0; i < packets.size(); ++i) {
        const PacketSource::Item p = packets[i];
        if (p.size > size_t(kPcapMaxRecord))
            return failure(Status::Invalid, QStringLiteral("%1 was not written: packet %2 holds %3 bytes, more "
                                                           "than a pcap record can carry (%4)")
                                                .arg(path)
                                                .arg(i + 1)
                                                .arg(p.size)
                                                .arg(kPcapMaxRecord));
        const uint64_t time = p.timestamp + startTime;
        // A sum smaller than one of its parts has wrapped. The seconds must also fit the record's
        // unsigned 32-bit field, so 4294967295 is the last one accepted.
        if (time < p.timestamp || time / kNsPerSecond > std::numeric_limits<quint32>::max())
            return failure(Status::Invalid, QStringLiteral("%1 was not written: the time value of packet %2 (%3 ns) "
                                                           "is too large for a pcap file")
                                                .arg(path)
                                                .arg(i + 1)
                                                .arg(QString::number(qulonglong(p.timestamp) + startTime)));
        // The file header's snapshot length must cover the largest record, so it grows past 65535
        // when a packet does.
        snaplen = std::max(snaplen, int(p.size));
    }

    keepFileSizeSignalAway();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return cannotOpen(path, file.errorString());

    // Nanosecond precision selects the nanosecond magic and makes libpcap take tv_usec as
    // nanoseconds.
    pcap_t* dead = pcap_open_dead_with_tstamp_precision(kLinkTypeUsb20, snaplen, PCAP_TSTAMP_PRECISION_NANO);
    if (!dead)
        return failure(Status::Invalid, QStringLiteral("%1 was not written: libpcap could not "
                                                       "be set up")
                                            .arg(path));

    // libpcap writes through its own FILE on a duplicate of the temporary file's descriptor;
    // QSaveFile then puts the finished file in place.
    const int fd = dup(file.handle());
    FILE* fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!fp) {
        // Taken before close(), which may overwrite errno.
        const QString reason = systemReason(errno);
        if (fd >= 0)
            close(fd);
        pcap_close(dead);
        return notWritten(path, reason);
    }
    pcap_dumper_t* dumper = pcap_dump_fopen(dead, fp);
    if (!dumper) {
        // The error text belongs to the pcap handle, so it is copied before pcap_close frees it.
        const QString reason = QString::fromLocal8Bit(pcap_geterr(dead));
        std::fclose(fp);
        pcap_close(dead);
        return notWritten(path, reason);
    }

    // The reason of the first failed write, taken while errno still holds it.
    QString reason;
    // pcap_dump_fopen has already written the file header to fp, so a failure may exist before the
    // first packet.
    if (std::ferror(fp))
        reason = systemReason(errno);
    bool stopped = false;
    for (size_t i = 0; i < packets.size() && reason.isEmpty() && !stopped; ++i) {
        if ((stopped = packets.stopBefore(i)))
            break;
        const PacketSource::Item p = packets[i];
        const uint64_t time = p.timestamp + startTime;
        pcap_pkthdr header{};
        // A time of 5000000123 ns becomes 5 s and 123 ns.
        header.ts.tv_sec = time_t(time / kNsPerSecond);
        header.ts.tv_usec = suseconds_t(time % kNsPerSecond);  // nanoseconds here
        header.caplen = header.len = bpf_u_int32(p.size);
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, p.bytes);
        // pcap_dump returns nothing, so the stream's error flag is the only sign of a failed
        // write.
        if (std::ferror(fp))
            reason = systemReason(errno);
    }
    // Records may still sit in the stream's buffer, so a full disk can show only here. The flush
    // comes before pcap_dump_close, which reports no result.
    if (reason.isEmpty() && (pcap_dump_flush(dumper) != 0 || std::ferror(fp)))
        reason = systemReason(errno);
    pcap_dump_close(dumper);
    pcap_close(dead);

    if (stopped) {
        // The temporary file is discarded and whatever stood at path stays.
        file.cancelWriting();
        return writeCancelled(path);
    }
    return finishWriting(file, path, reason, packets);
}

}  // namespace capturefile
