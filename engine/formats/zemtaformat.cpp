// The ".zemta" file: the packet store as it is, big-endian. A packet count, then per packet
// its time (64 bits), its length (32 bits) and its bytes as a counted byte array (a count of
// 0xFFFFFFFF for none).
#include "formatio.h"

#include <QSaveFile>

#include <limits>

namespace capturefile {

namespace {

// A .zemta record without its bytes: timestamp, length and the byte count.
constexpr qint64 kZemtaRecordHead = 8 + 4 + 4;
// Byte count of a null byte array, the encoding of a packet without bytes.
constexpr quint32 kNullByteArray = 0xFFFFFFFFu;
// A large packet from a stream is taken in steps of this many bytes.
constexpr quint32 kStreamStep = 1u << 20;

using namespace io;

// The packet count, checked against a regular file's size; negative with the refusal in *r.
qint32 readCount(const QString& path, Input& in, Result* r)
{
    const qint64 size = in.size();
    char head[4];
    const qint64 got = in.read(head, 4);
    if (got < 4) {
        if (!in.error().isEmpty())
            *r = incomplete(path, QStringLiteral("reading its packet count failed: %1").arg(in.error()));
        else
            *r = incomplete(path, QStringLiteral("it holds %1 bytes, too few for the packet count").arg(got));
        return -1;
    }
    const qint32 count = qFromBigEndian<qint32>(head);
    if (count < 0) {
        *r = incomplete(path, QStringLiteral("its packet count is negative (%1)").arg(count));
        return -1;
    }
    // A regular file's size bounds the count before anything is read for it.
    if (size >= 0) {
        const qint64 most = (size - 4) / kZemtaRecordHead;
        if (count > most) {
            *r = incomplete(path, QStringLiteral("it announces %1 packets, but its %2 bytes can "
                                                 "hold at most %3")
                                      .arg(count)
                                      .arg(size)
                                      .arg(most));
            return -1;
        }
    }
    return count;
}

Result readFailed(const QString& path, const Input& in, qint32 i)
{
    return incomplete(path, QStringLiteral("reading packet %1 failed: %2").arg(i + 1).arg(in.error()));
}

// A packet's byteCount bytes from a stream, where the count is not yet known to be there: a
// large packet grows with what arrives and goes into the sink once complete.
Result readFromStream(const QString& path, Input& in, Sink& out, qint32 i, quint32 byteCount, quint64 timestamp,
                      qint32 length, std::vector<char>& scratch)
{
    if (byteCount <= kStreamStep) {
        switch (takePacket(in, out, byteCount, timestamp, length)) {
        case Took::Ok: return {};
        case Took::OverLimit: return overLimit(path, size_t(i) + 1);
        case Took::Short: break;
        }
        return in.error().isEmpty() ? cutShort(in, size_t(i) + 1) : readFailed(path, in, i);
    }
    qint64 done = 0;
    while (done < qint64(byteCount)) {
        const qint64 step = std::min<qint64>(byteCount - done, kStreamStep);
        scratch.resize(size_t(done + step));
        const qint64 r = in.read(scratch.data() + done, step);
        done += r;
        if (r < step)
            return in.error().isEmpty() ? cutShort(in, size_t(i) + 1) : readFailed(path, in, i);
    }
    if (!out.add(scratch.data(), byteCount, timestamp, length))
        return overLimit(path, size_t(i) + 1);
    return {};
}

}  // namespace

namespace io {

Result readZemta(const QString& path, Input& in, Sink& out, uint64_t* /*earliest*/)
{
    std::vector<char> scratch;
    const qint64 size = in.size();
    Result refused;
    const qint32 count = readCount(path, in, &refused);
    if (count < 0)
        return refused;

    for (qint32 i = 0; i < count; ++i) {
        char record[kZemtaRecordHead];
        const qint64 n = in.read(record, kZemtaRecordHead);
        if (n < kZemtaRecordHead)
            return in.error().isEmpty() ? cutShort(in, size_t(i) + 1) : readFailed(path, in, i);
        const quint64 timestamp = qFromBigEndian<quint64>(record);
        const qint32 length = qFromBigEndian<qint32>(record + 8);
        const quint32 byteCount = qFromBigEndian<quint32>(record + 12);
        if (byteCount == kNullByteArray) {
            if (!out.add(nullptr, 0, timestamp, length))
                return overLimit(path, size_t(i) + 1);
            continue;
        }
        if (size >= 0 && qint64(byteCount) > size - in.position())
            return cutShort(in, size_t(i) + 1);
        if (!out.fits(byteCount))
            return overLimit(path, size_t(i) + 1);
        if (size < 0) {
            Result r = readFromStream(path, in, out, i, byteCount, timestamp, length, scratch);
            if (!r.ok() || !r.warning.isEmpty())
                return r;
            continue;
        }
        switch (takePacket(in, out, byteCount, timestamp, length)) {
        case Took::Ok: break;
        case Took::OverLimit: return overLimit(path, size_t(i) + 1);
        case Took::Short: return in.error().isEmpty() ? cutShort(in, size_t(i) + 1) : readFailed(path, in, i);
        }
    }
    return {};
}

}  // namespace io

Result writeZemta(const QString& path, const PacketSource& packets)
{
    if (packets.size() > size_t(std::numeric_limits<qint32>::max()))
        return io::failure(Status::Invalid, QStringLiteral("%1 was not written: %2 packets are more "
                                                           "than the file format can count")
                                                .arg(path)
                                                .arg(packets.size()));
    io::keepFileSizeSignalAway();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return io::cannotOpen(path, file.errorString());

    io::Output out(file.handle());
    out.putBig(qint32(packets.size()));
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets.stopBefore(i)) {
            file.cancelWriting();
            return io::writeCancelled(path);
        }
        const PacketSource::Item p = packets[i];
        out.putBig(qint64(p.timestamp));
        out.putBig(qint32(p.length));
        if (p.size == 0) {
            out.putBig(kNullByteArray);
        } else {
            out.putBig(quint32(p.size));
            out.put(p.bytes, p.size);
        }
        if (!out.error().isEmpty())
            break;
    }
    out.flush();  // its failure is out.error()
    return io::finishWriting(file, path, out.error(), packets);
}

Result writeZemta(const QString& path, const std::vector<UsbPacket>& packets)
{
    return writeZemta(path, PacketSource(packets));
}

}  // namespace capturefile
