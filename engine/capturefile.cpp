// Capture files: the ".zemta" packet-store file and pcap/pcapng files of raw USB 2.0 packets.
#include "capturefile.h"

#include "pcapngwriter.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <pcap/pcap.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace capturefile {

namespace {

// A .zemta record without its bytes: timestamp, length and the byte count.
constexpr qint64 kZemtaRecordHead = 8 + 4 + 4;
// Byte count of a null byte array, the encoding of a packet without bytes.
constexpr quint32 kNullByteArray = 0xFFFFFFFFu;
constexpr quint64 kNsPerSecond = 1000000000ull;

Result failure(Status status, const QString& message) { return Result{status, message}; }

Result incomplete(const QString& path, const QString& what)
{
    return failure(Status::Invalid,
                   QStringLiteral("%1 is not a complete capture file: %2").arg(path, what));
}

Result cannotOpen(const QString& path, const QString& reason)
{
    return failure(Status::OpenFailed, QStringLiteral("%1: %2").arg(path, reason));
}

bool hasPcapMagic(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    unsigned char m[4];
    if (file.read(reinterpret_cast<char*>(m), 4) != 4)
        return false;
    const quint32 be = quint32(m[0]) << 24 | quint32(m[1]) << 16 | quint32(m[2]) << 8 | m[3];
    switch (be) {
    case 0xA1B2C3D4u: case 0xD4C3B2A1u:  // pcap, microseconds
    case 0xA1B23C4Du: case 0x4D3CB2A1u:  // pcap, nanoseconds
    case 0x0A0D0D0Au:                    // pcapng section header
        return true;
    default:
        return false;
    }
}

}  // namespace

Format formatForName(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("pcapng"))
        return Format::Pcapng;
    return suffix == QLatin1String("pcap") ? Format::Pcap : Format::Zemta;
}

Result readCapture(const QString& path, std::vector<UsbPacket>& packets)
{
    if (hasPcapMagic(path) || formatForName(path) != Format::Zemta)
        return readPcap(path, packets);
    return readZemta(path, packets);
}

Result readZemta(const QString& path, std::vector<UsbPacket>& packets)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return cannotOpen(path, file.errorString());

    const qint64 size = file.size();
    if (size < 4)
        return incomplete(path, QStringLiteral("it holds %1 bytes, too few for the packet count")
                                    .arg(size));

    QDataStream in(&file);
    in.setVersion(QDataStream::Qt_5_12);
    qint32 count = 0;
    in >> count;
    if (count < 0)
        return incomplete(path, QStringLiteral("its packet count is negative (%1)").arg(count));
    // Check the count against what the file can hold before anything is allocated for it.
    const qint64 most = (size - 4) / kZemtaRecordHead;
    if (count > most)
        return incomplete(path, QStringLiteral("it announces %1 packets, but its %2 bytes can "
                                               "hold at most %3")
                                    .arg(count)
                                    .arg(size)
                                    .arg(most));

    std::vector<UsbPacket> read;
    read.reserve(size_t(count));
    qint64 remaining = size - 4;
    for (qint32 i = 0; i < count; ++i) {
        if (remaining < kZemtaRecordHead)
            return incomplete(path, QStringLiteral("it ends inside packet %1 of %2")
                                        .arg(i + 1)
                                        .arg(count));
        qint64 timestamp = 0;
        qint32 length = 0;
        quint32 byteCount = 0;
        in >> timestamp >> length >> byteCount;
        remaining -= kZemtaRecordHead;

        UsbPacket packet;
        packet.timestamp = quint64(timestamp);
        packet.length = length;
        if (byteCount != kNullByteArray) {
            if (qint64(byteCount) > remaining)
                return incomplete(path, QStringLiteral("packet %1 of %2 claims %3 bytes, but only "
                                                       "%4 remain")
                                            .arg(i + 1)
                                            .arg(count)
                                            .arg(byteCount)
                                            .arg(remaining));
            packet.bytes.resize(byteCount);
            if (byteCount > 0
                && in.readRawData(reinterpret_cast<char*>(packet.bytes.data()), int(byteCount))
                       != int(byteCount))
                return incomplete(path, QStringLiteral("reading packet %1 failed: %2")
                                            .arg(i + 1)
                                            .arg(file.errorString()));
            remaining -= byteCount;
        }
        if (in.status() != QDataStream::Ok)
            return incomplete(path, QStringLiteral("reading packet %1 failed: %2")
                                        .arg(i + 1)
                                        .arg(file.errorString()));
        read.push_back(std::move(packet));
    }
    packets.swap(read);
    return {};
}

Result readPcap(const QString& path, std::vector<UsbPacket>& packets)
{
    {
        // Tell a file that cannot be opened at all from one that libpcap turns down.
        QFile probe(path);
        if (!probe.open(QIODevice::ReadOnly))
            return cannotOpen(path, probe.errorString());
    }

    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pcap = pcap_open_offline_with_tstamp_precision(QFile::encodeName(path).constData(),
                                                           PCAP_TSTAMP_PRECISION_NANO, errbuf);
    if (!pcap)
        return failure(Status::Invalid, QStringLiteral("%1 could not be read as pcap: %2")
                                            .arg(path, QString::fromLocal8Bit(errbuf)));

    const int linkType = pcap_datalink(pcap);
    if (linkType != kLinkTypeUsb20) {
        const char* name = pcap_datalink_val_to_name(linkType);
        pcap_close(pcap);
        return failure(Status::Invalid,
                       QStringLiteral("%1 holds packets of link type %2%3, not raw USB 2.0 "
                                      "packets (link type %4)")
                           .arg(path)
                           .arg(linkType)
                           .arg(name ? QStringLiteral(" (%1)").arg(QLatin1String(name)) : QString())
                           .arg(kLinkTypeUsb20));
    }

    std::vector<UsbPacket> read;
    for (;;) {
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        const int rc = pcap_next_ex(pcap, &header, &data);
        if (rc == PCAP_ERROR_BREAK)  // end of file
            break;
        if (rc != 1) {
            const QString error = QString::fromLocal8Bit(pcap_geterr(pcap));
            pcap_close(pcap);
            return failure(Status::Invalid, QStringLiteral("%1 could not be read as pcap: "
                                                           "packet %2: %3")
                                                .arg(path)
                                                .arg(read.size() + 1)
                                                .arg(error));
        }
        UsbPacket packet;
        // With nanosecond precision tv_usec carries nanoseconds, for micro- and nanosecond
        // files alike. Both are unsigned 32-bit fields in the file, which libpcap passes on
        // through signed ones: seconds from 2^31 on would otherwise come back negative.
        packet.timestamp = quint64(quint32(header->ts.tv_sec)) * kNsPerSecond
                           + quint64(quint32(header->ts.tv_usec));
        packet.length = int32_t(header->caplen);
        packet.bytes.assign(data, data + header->caplen);
        read.push_back(std::move(packet));
    }
    pcap_close(pcap);
    packets.swap(read);
    return {};
}

Result writeCapture(const QString& path, const std::vector<UsbPacket>& packets, Format format)
{
    switch (format) {
    case Format::Pcap: return writePcap(path, packets);
    case Format::Pcapng: return writePcapng(path, packets);
    case Format::Zemta: break;
    }
    return writeZemta(path, packets);
}

Result writeZemta(const QString& path, const std::vector<UsbPacket>& packets)
{
    if (packets.size() > size_t(std::numeric_limits<qint32>::max()))
        return failure(Status::Invalid, QStringLiteral("%1 was not written: %2 packets are more "
                                                       "than the file format can count")
                                            .arg(path)
                                            .arg(packets.size()));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return cannotOpen(path, file.errorString());

    QDataStream out(&file);
    out.setVersion(QDataStream::Qt_5_12);
    out << qint32(packets.size());
    for (const UsbPacket& p : packets) {
        out << qint64(p.timestamp) << qint32(p.length);
        if (p.bytes.empty()) {
            out << kNullByteArray;
        } else {
            out << quint32(p.bytes.size());
            out.writeRawData(reinterpret_cast<const char*>(p.bytes.data()), int(p.bytes.size()));
        }
    }
    if (out.status() != QDataStream::Ok || !file.commit())
        return failure(Status::Invalid, QStringLiteral("%1 was not written: %2")
                                            .arg(path, file.errorString()));
    return {};
}

Result writePcap(const QString& path, const std::vector<UsbPacket>& packets)
{
    // Refuse what a pcap cannot carry before touching the file.
    int snaplen = 65535;
    for (size_t i = 0; i < packets.size(); ++i) {
        const UsbPacket& p = packets[i];
        if (p.bytes.size() > size_t(kPcapMaxRecord))
            return failure(Status::Invalid,
                           QStringLiteral("%1 was not written: packet %2 holds %3 bytes, more "
                                          "than a pcap record can carry (%4)")
                               .arg(path)
                               .arg(i + 1)
                               .arg(p.bytes.size())
                               .arg(kPcapMaxRecord));
        if (p.timestamp / kNsPerSecond > std::numeric_limits<quint32>::max())
            return failure(Status::Invalid,
                           QStringLiteral("%1 was not written: the time value of packet %2 (%3 ns) "
                                          "is too large for a pcap file")
                               .arg(path)
                               .arg(i + 1)
                               .arg(p.timestamp));
        snaplen = std::max(snaplen, int(p.bytes.size()));
    }

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return cannotOpen(path, file.errorString());

    pcap_t* dead = pcap_open_dead_with_tstamp_precision(kLinkTypeUsb20, snaplen,
                                                        PCAP_TSTAMP_PRECISION_NANO);
    if (!dead)
        return failure(Status::Invalid, QStringLiteral("%1 was not written: libpcap could not "
                                                       "be set up").arg(path));

    // libpcap writes through its own FILE on a duplicate of the temporary file's descriptor;
    // QSaveFile then puts the finished file in place.
    const int fd = dup(file.handle());
    FILE* fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!fp) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            close(fd);
        pcap_close(dead);
        return failure(Status::Invalid, QStringLiteral("%1 was not written: %2").arg(path, reason));
    }
    pcap_dumper_t* dumper = pcap_dump_fopen(dead, fp);
    if (!dumper) {
        const QString reason = QString::fromLocal8Bit(pcap_geterr(dead));
        std::fclose(fp);
        pcap_close(dead);
        return failure(Status::Invalid, QStringLiteral("%1 was not written: %2").arg(path, reason));
    }

    for (const UsbPacket& p : packets) {
        pcap_pkthdr header{};
        header.ts.tv_sec = time_t(p.timestamp / kNsPerSecond);
        header.ts.tv_usec = suseconds_t(p.timestamp % kNsPerSecond);  // nanoseconds here
        header.caplen = header.len = bpf_u_int32(p.bytes.size());
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, p.bytes.data());
    }
    const bool written = pcap_dump_flush(dumper) == 0 && !std::ferror(fp);
    const QString reason = QString::fromLocal8Bit(std::strerror(errno));
    pcap_dump_close(dumper);
    pcap_close(dead);

    if (!written) {
        file.cancelWriting();
        return failure(Status::Invalid, QStringLiteral("%1 was not written: %2").arg(path, reason));
    }
    if (!file.commit())
        return failure(Status::Invalid, QStringLiteral("%1 was not written: %2")
                                            .arg(path, file.errorString()));
    return {};
}

}  // namespace capturefile
