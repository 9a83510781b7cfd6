// pcapng files of raw USB 2.0 packets: blocks in sections, each section in its writer's byte
// order, with interface descriptions and packet blocks. Read block by block here, written as
// one section with one interface and an enhanced packet block per packet.
#include "formatio.h"
#include "pcapngwriter.h"

#include <QByteArray>
#include <QSaveFile>

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace capturefile {

using namespace io;

namespace {

// pcapng blocks larger than this are taken for damage (libpcap draws the line at the same size).
constexpr quint32 kMaxPcapngBlock = 16u * 1024 * 1024;

struct Interface {
    int linkType = 0;
    quint32 snapLength = 0;
    // Time units per second: 10^n or 2^n, as the interface's resolution option says.
    unsigned __int128 unitsPerSecond = 1000000;
    qint64 offsetSeconds = 0;
};

// The wall-clock time of a pcapng packet in nanoseconds since 1970; false with a reason when
// it lies before 1970 or beyond 64-bit nanoseconds.
bool pcapngTime(const Interface& itf, quint64 units, uint64_t* ns, QString* why)
{
    using Wide = __int128;
    const unsigned __int128 per = itf.unitsPerSecond;
    const Wide seconds = Wide(units / per) + itf.offsetSeconds;
    const Wide fraction = Wide((units % per) * kNsPerSecond / per);
    const Wide total = seconds * Wide(kNsPerSecond) + fraction;
    if (total < 0) {
        *why =
            QStringLiteral("its time (%1 s) lies before 1970, which the packet store cannot hold").arg(qint64(seconds));
        return false;
    }
    if (total > Wide(std::numeric_limits<uint64_t>::max())) {
        *why = QStringLiteral("its time (%1 s) lies beyond what 64-bit nanoseconds can hold")
                   .arg(QString::number(qulonglong(seconds)));
        return false;
    }
    *ns = uint64_t(total);
    return true;
}

// Reads the options of an interface description that this reader needs.
QString readInterfaceOptions(const char* p, qint64 size, bool big, Interface& itf)
{
    while (size >= 4) {
        const quint16 code = fromOrder<quint16>(p, big);
        const quint16 length = fromOrder<quint16>(p + 2, big);
        p += 4;
        size -= 4;
        if (code == 0)  // end of options
            break;
        if (length > size)
            return QStringLiteral("an option runs past the end of its block");
        if (code == 9 && length >= 1) {  // if_tsresol
            const quint8 v = quint8(p[0]);
            const unsigned exponent = v & 0x7F;
            if (v & 0x80) {
                if (exponent > 63)
                    return QStringLiteral("its time resolution 2^-%1 is finer than this program reads").arg(exponent);
                itf.unitsPerSecond = (unsigned __int128)1 << exponent;
            } else {
                if (exponent > 19)
                    return QStringLiteral("its time resolution 10^-%1 is finer than this program reads").arg(exponent);
                unsigned __int128 per = 1;
                for (unsigned i = 0; i < exponent; ++i)
                    per *= 10;
                itf.unitsPerSecond = per;
            }
        } else if (code == 14 && length >= 8) {  // if_tsoffset, seconds
            itf.offsetSeconds = fromOrder<qint64>(p, big);
        }
        const qint64 padded = (qint64(length) + 3) & ~qint64(3);
        p += std::min(padded, size);
        size -= std::min(padded, size);
    }
    return QString();
}

// Packets of interfaces whose link type is not raw USB 2.0 packets are skipped and counted.
struct Skipped {
    size_t packets = 0;
    int linkType = -1;          // of the first skipped packet, or of the first interface
    bool usbInterface = false;  // an interface of link type 288 was described
};

bool isPacketBlock(quint32 type)
{
    return type == 2 || type == 3 || type == 6;
}

// What the reader keeps from block to block.
struct PcapngState {
    std::vector<Interface> interfaces;
    std::vector<char> body;  // a block's body when the input is not mapped
    bool big = false;
    bool first = true;
    uint64_t lastTime = 0;
    Skipped skipped;
};

// An interface description's body b of bodySize bytes.
Result readInterface(const QString& path, const char* b, qint64 bodySize, PcapngState& st)
{
    if (bodySize < 8)
        return notPcapng(path, QStringLiteral("an interface description is cut short"));
    Interface itf;
    itf.linkType = fromOrder<quint16>(b, st.big);
    itf.snapLength = fromOrder<quint32>(b + 4, st.big);
    if (itf.linkType == kLinkTypeUsb20)
        st.skipped.usbInterface = true;
    else if (st.skipped.linkType < 0)
        st.skipped.linkType = itf.linkType;
    const QString why = readInterfaceOptions(b + 8, bodySize - 8, st.big, itf);
    if (!why.isEmpty())
        return notPcapng(path, QStringLiteral("interface %1: %2").arg(st.interfaces.size()).arg(why));
    st.interfaces.push_back(itf);
    return {};
}

// A packet block's body b: enhanced (6), simple (3) or the old packet block (2). Its bytes go to
// out in place when mapped (they lie in the input's mapping), else copied.
Result readPacketBlock(const QString& path, quint32 type, const char* b, qint64 bodySize, bool mapped, size_t number,
                       Sink& out, uint64_t* earliest, PcapngState& st)
{
    const bool big = st.big;
    quint32 interfaceId = 0;
    quint32 caplen = 0;
    qint64 dataOffset = 0;
    bool timed = true;
    quint64 units = 0;
    if (type == 6 || type == 2) {
        if (bodySize < 20)
            return notPcapng(path, QStringLiteral("packet %1: its block is cut short").arg(number));
        interfaceId = type == 6 ? fromOrder<quint32>(b, big) : fromOrder<quint16>(b, big);
        units = quint64(fromOrder<quint32>(b + 4, big)) << 32 | fromOrder<quint32>(b + 8, big);
        caplen = fromOrder<quint32>(b + 12, big);
        dataOffset = 20;
    } else {
        if (bodySize < 4)
            return notPcapng(path, QStringLiteral("packet %1: its block is cut short").arg(number));
        timed = false;
        caplen = fromOrder<quint32>(b, big);  // the packet's length; the block holds its start
        dataOffset = 4;
    }
    if (interfaceId >= st.interfaces.size())
        return notPcapng(path, QStringLiteral("packet %1 names interface %2, but %3 are described")
                                   .arg(number)
                                   .arg(interfaceId)
                                   .arg(st.interfaces.size()));
    const Interface& itf = st.interfaces[interfaceId];
    if (!timed) {
        // A simple packet block holds the packet up to the snapshot length; the rest of
        // the block is padding. A packet longer than the block holds is damage, not data.
        const quint32 original = caplen;
        if (itf.snapLength)
            caplen = std::min(caplen, itf.snapLength);
        if (qint64(caplen) > bodySize - dataOffset)
            return notPcapng(path, QStringLiteral("packet %1: its simple packet block holds %2 "
                                                  "bytes, but the packet is %3 bytes long")
                                       .arg(number)
                                       .arg(bodySize - dataOffset)
                                       .arg(original));
    } else if (qint64(caplen) > bodySize - dataOffset) {
        return notPcapng(
            path, QStringLiteral("packet %1 claims %2 bytes, more than its block holds").arg(number).arg(caplen));
    }
    if (itf.linkType != kLinkTypeUsb20) {
        if (st.skipped.packets++ == 0)
            st.skipped.linkType = itf.linkType;
        return {};
    }
    uint64_t time = st.lastTime;  // a simple packet block carries no time: the one before it
    if (timed) {
        QString why;
        if (!pcapngTime(itf, units, &time, &why))
            return notPcapng(path, QStringLiteral("packet %1: %2").arg(number).arg(why));
    }
    const bool added = mapped ? out.addMapped(b + dataOffset, caplen, time, int32_t(caplen))
                              : out.add(b + dataOffset, caplen, time, int32_t(caplen));
    if (!added)
        return overLimit(path, number);
    *earliest = std::min(*earliest, time);
    st.lastTime = time;
    return {};
}

// A section header's byte-order mark, read after the block's first 8 bytes.
Result readSectionStart(const QString& path, Input& in, PcapngState& st)
{
    char order[4];
    if (in.read(order, 4) != 4)
        return notPcapng(path, shortRead(in, QStringLiteral("its section header is cut short")));
    const quint32 magic = qFromLittleEndian<quint32>(order);
    if (magic == 0x1A2B3C4Du)
        st.big = false;
    else if (magic == 0x4D3C2B1Au)
        st.big = true;
    else
        return notPcapng(path, QStringLiteral("its section header has no valid byte-order mark"));
    st.interfaces.clear();
    return {};
}

// Reads one block. *done at the end of the input after a complete block.
Result readBlock(const QString& path, Input& in, Sink& out, uint64_t* earliest, PcapngState& st, bool* done)
{
    char head[8];
    const size_t number = out.count() + 1;
    const qint64 n = in.read(head, 8);
    if (n == 0 && in.error().isEmpty() && !st.first) {
        *done = true;
        return {};
    }
    if (n < 8) {
        // Cut inside the header of the block that follows the last complete one.
        if (n > 0 && !st.first && in.error().isEmpty())
            return cutShort(in, number);
        return notPcapng(path, shortRead(in, QStringLiteral("a block header is cut short")));
    }
    quint32 type = qFromLittleEndian<quint32>(head);
    if (type == 0x0A0D0D0Au) {
        // A section header: its byte-order field says how to read this section.
        Result r = readSectionStart(path, in, st);
        if (!r.ok())
            return r;
    } else if (st.first) {
        return notPcapng(path, QStringLiteral("it does not start with a section header"));
    }
    st.first = false;
    const quint32 total = fromOrder<quint32>(head + 4, st.big);
    const quint32 taken = type == 0x0A0D0D0Au ? 12 : 8;
    if (total < 12 + (taken - 8) || total % 4 != 0 || total > kMaxPcapngBlock)
        return notPcapng(path, QStringLiteral("a block claims a length of %1 bytes").arg(total));
    type = fromOrder<quint32>(head, st.big);
    const qint64 bodySize = qint64(total) - taken - 4;
    // In a file, a block longer than what is left is cut: say so before allocating for it.
    if (in.size() >= 0 && bodySize + 4 > in.size() - in.position()) {
        if (isPacketBlock(type))
            return cutShort(in, number);
        return notPcapng(path, QStringLiteral("a block claims %1 bytes, but only %2 remain")
                                   .arg(total)
                                   .arg(in.size() - in.position() + taken));
    }
    if (type != 1 && !isPacketBlock(type)) {
        char tail[4];
        if (!in.skip(bodySize) || in.read(tail, 4) != 4)
            return notPcapng(path, shortRead(in, QStringLiteral("a block is cut short")));
        return {};
    }
    const char* b = in.take(bodySize + 4);
    const bool mapped = b != nullptr;
    if (!mapped) {
        st.body.resize(size_t(bodySize) + 4);
        if (in.read(st.body.data(), qint64(st.body.size())) != qint64(st.body.size())) {
            if (isPacketBlock(type) && in.error().isEmpty())
                return cutShort(in, number);
            return notPcapng(path, shortRead(in, QStringLiteral("packet %1: truncated: its block "
                                                                "is cut short")
                                                     .arg(number)));
        }
        b = st.body.data();
    }
    if (fromOrder<quint32>(b + bodySize, st.big) != total)
        return notPcapng(path, QStringLiteral("a block's two lengths differ"));
    if (type == 1)
        return readInterface(path, b, bodySize, st);
    return readPacketBlock(path, type, b, bodySize, mapped, number, out, earliest, st);
}

}  // namespace

namespace io {

// Packets of other link types are skipped and named in the warning; when nothing but those is
// there, the input is refused as of the wrong link type. A file named pcapng that does not
// start like one is refused as the pcap reader refuses it.
Result readPcapng(const QString& path, Input& in, Sink& out, uint64_t* earliest)
{
    if (in.peek(4) < 4 || !isPcapngStart(in.peeked()))
        return readPcap(path, in, out, earliest);
    PcapngState st;
    bool done = false;
    Result r;
    while (!done) {
        r = readBlock(path, in, out, earliest, st, &done);
        if (!r.ok())
            return r;
        if (!r.warning.isEmpty())
            break;  // cut short: what came before is kept
    }
    const Skipped& skipped = st.skipped;
    if (!skipped.usbInterface && skipped.linkType >= 0 && out.count() == 0)
        return wrongLinkType(path, skipped.linkType);
    if (skipped.packets > 0) {
        const char* name = pcap_datalink_val_to_name(skipped.linkType);
        const QString skip = QStringLiteral("%1 packets of other link types than raw USB 2.0 "
                                            "packets (link type %2) were skipped, the first of "
                                            "link type %3%4")
                                 .arg(skipped.packets)
                                 .arg(kLinkTypeUsb20)
                                 .arg(skipped.linkType)
                                 .arg(name ? QStringLiteral(" (%1)").arg(QLatin1String(name)) : QString());
        r.warning = r.warning.isEmpty() ? skip : r.warning + QStringLiteral("; ") + skip;
    }
    return r;
}

}  // namespace io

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
    put16(body, 1);            // major version
    put16(body, 0);            // minor version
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
        return cannotOpen(path, file.errorString());

    keepFileSizeSignalAway();
    QString reason;  // of the first failed write: the system's own
    QByteArray chunk = sectionHeader() + interfaceDescription(snaplen);
    QByteArray body;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets.stopBefore(i)) {
            file.cancelWriting();
            return writeCancelled(path);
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
    return finishWriting(file, path, reason, packets);
}

}  // namespace capturefile
