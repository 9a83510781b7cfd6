// Writing pcapng files: the three kinds of block a capture of one link needs.
#include "pcapngwriter.h"

#include <QByteArray>
#include <QSaveFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace capturefile {

namespace {

constexpr quint32 kSectionHeader = 0x0A0D0D0Au;
constexpr quint32 kInterfaceDescription = 0x00000001u;
constexpr quint32 kEnhancedPacket = 0x00000006u;
constexpr quint32 kByteOrderMagic = 0x1A2B3C4Du;
constexpr quint16 kOptionEnd = 0;
constexpr quint16 kOptionTsResol = 9;  // if_tsresol: 9 means 10^-9 s, nanoseconds

void put16(QByteArray& out, quint16 v)
{
    out.append(char(v & 0xFF));
    out.append(char(v >> 8));
}

void put32(QByteArray& out, quint32 v)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.append(char((v >> shift) & 0xFF));
}

// A block is type, total length, body padded to 4 bytes, and the total length again.
void putBlock(QByteArray& out, quint32 type, const QByteArray& body)
{
    const int padded = (body.size() + 3) & ~3;
    const quint32 total = quint32(12 + padded);
    put32(out, type);
    put32(out, total);
    out.append(body);
    out.append(QByteArray(padded - body.size(), '\0'));
    put32(out, total);
}

QByteArray sectionHeader()
{
    QByteArray body;
    put32(body, kByteOrderMagic);
    put16(body, 1);  // major version
    put16(body, 0);  // minor version
    put32(body, 0xFFFFFFFFu);  // section length not given (two 32-bit halves of -1)
    put32(body, 0xFFFFFFFFu);
    QByteArray block;
    putBlock(block, kSectionHeader, body);
    return block;
}

QByteArray interfaceDescription(quint32 snaplen)
{
    QByteArray body;
    put16(body, quint16(kLinkTypeUsb20));
    put16(body, 0);  // reserved
    put32(body, snaplen);
    put16(body, kOptionTsResol);
    put16(body, 1);
    body.append(char(9));
    body.append(QByteArray(3, '\0'));  // option value padded to 4 bytes
    put16(body, kOptionEnd);
    put16(body, 0);
    QByteArray block;
    putBlock(block, kInterfaceDescription, body);
    return block;
}

// Writes all of bytes to fd; empty on success, else the system's reason.
QString writeOut(int fd, const QByteArray& bytes)
{
    const char* p = bytes.constData();
    size_t n = size_t(bytes.size());
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return QString::fromLocal8Bit(std::strerror(errno));
        }
        p += w;
        n -= size_t(w);
    }
    return QString();
}

Result notWritten(const QString& path, const QString& reason)
{
    return Result{Status::Invalid, QStringLiteral("%1 was not written: %2").arg(path, reason)};
}

}  // namespace

Result writePcapng(const QString& path, const std::vector<UsbPacket>& packets, uint64_t startTime)
{
    return writePcapng(path, PacketSource(packets), startTime);
}

Result writePcapng(const QString& path, const PacketSource& packets, uint64_t startTime)
{
    // Refuse what the reader could not take back before touching the file.
    quint32 snaplen = 65535;
    for (size_t i = 0; i < packets.size(); ++i) {
        const size_t n = packets[i].size;
        if (n > size_t(kPcapMaxRecord))
            return notWritten(path, QStringLiteral("packet %1 holds %2 bytes, more than a pcapng "
                                                   "block can carry here (%3)")
                                        .arg(i + 1)
                                        .arg(n)
                                        .arg(kPcapMaxRecord));
        if (packets[i].timestamp + startTime < startTime)
            return notWritten(path, QStringLiteral("the time value of packet %1 is too large for "
                                                   "64-bit nanoseconds")
                                        .arg(i + 1));
        snaplen = std::max(snaplen, quint32(n));
    }

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return Result{Status::OpenFailed, QStringLiteral("%1: %2").arg(path, file.errorString())};

    // A file larger than the system allows this process is an error, not a signal.
    std::signal(SIGXFSZ, SIG_IGN);
    QString reason;  // of the first failed write: the system's own
    QByteArray chunk = sectionHeader() + interfaceDescription(snaplen);
    QByteArray body;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets.stopBefore(i)) {
            file.cancelWriting();
            return Result{Status::Cancelled, QStringLiteral("%1 was not written: cancelled").arg(path)};
        }
        const PacketSource::Item p = packets[i];
        body.resize(0);  // keeps its capacity
        body.reserve(20 + int(p.size) + 3);
        put32(body, 0);  // interface 0
        const uint64_t time = p.timestamp + startTime;
        put32(body, quint32(time >> 32));
        put32(body, quint32(time & 0xFFFFFFFFu));
        put32(body, quint32(p.size));  // captured length
        put32(body, quint32(p.size));  // length on the wire
        body.append(reinterpret_cast<const char*>(p.bytes), int(p.size));
        putBlock(chunk, kEnhancedPacket, body);
        if (chunk.size() >= (1 << 20)) {
            reason = writeOut(file.handle(), chunk);
            if (!reason.isEmpty())
                break;
            chunk.clear();
        }
    }
    if (reason.isEmpty())
        reason = writeOut(file.handle(), chunk);
    if (!reason.isEmpty()) {
        file.cancelWriting();
        return notWritten(path, reason);
    }
    if (!file.commit())
        return notWritten(path, file.errorString());
    return {};
}

}  // namespace capturefile
