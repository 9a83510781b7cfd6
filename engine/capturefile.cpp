// Capture files: the ".zemta" packet-store file and pcap/pcapng files of raw USB 2.0 packets.
//
// Files are read through one descriptor: the format is told from the first bytes of the same
// stream the packets come from, so a pipe or a FIFO reads like a file. pcap and pcapng are
// read block by block here rather than through libpcap, which takes its own look at the first
// bytes, keeps one link type and one snapshot length per file and cuts pcapng times to the
// width of its own fields. Writing a pcap goes through libpcap.
#include "capturefile.h"

#include "capturelimit.h"
#include "packetstore.h"
#include "pcapngwriter.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QtEndian>

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace capturefile {

namespace {

// A .zemta record without its bytes: timestamp, length and the byte count.
constexpr qint64 kZemtaRecordHead = 8 + 4 + 4;
// Byte count of a null byte array, the encoding of a packet without bytes.
constexpr quint32 kNullByteArray = 0xFFFFFFFFu;
constexpr quint64 kNsPerSecond = 1000000000ull;
// A FIFO nobody writes to is given up after this long.
constexpr int kWriterWaitMs = 1000;
// pcapng blocks larger than this are taken for damage (libpcap draws the line at the same size).
constexpr quint32 kMaxPcapngBlock = 16u * 1024 * 1024;

QString systemReason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

Result failure(Status status, const QString& message) { return Result{status, message, 0}; }

Result incomplete(const QString& path, const QString& what)
{
    return failure(Status::Invalid,
                   QStringLiteral("%1 is not a complete capture file: %2").arg(path, what));
}

Result cannotOpen(const QString& path, const QString& reason)
{
    return failure(Status::OpenFailed, QStringLiteral("%1: %2").arg(path, reason));
}

Result notPcap(const QString& path, const QString& what)
{
    return failure(Status::Invalid, QStringLiteral("%1 could not be read as pcap: %2").arg(path, what));
}

Result notPcapng(const QString& path, const QString& what)
{
    return failure(Status::Invalid,
                   QStringLiteral("%1 could not be read as pcapng: %2").arg(path, what));
}

Result wrongLinkType(const QString& path, int linkType)
{
    const char* name = pcap_datalink_val_to_name(linkType);
    return failure(Status::Invalid,
                   QStringLiteral("%1 holds packets of link type %2%3, not raw USB 2.0 "
                                  "packets (link type %4)")
                       .arg(path)
                       .arg(linkType)
                       .arg(name ? QStringLiteral(" (%1)").arg(QLatin1String(name)) : QString())
                       .arg(kLinkTypeUsb20));
}

// Thrown out of a read that its ReadControl stopped.
struct ReadCancelled {};

// One open capture file, pipe or FIFO, read through a buffer. Reading never waits for a FIFO
// that nobody writes to: such a FIFO ends the open within kWriterWaitMs.
class Input
{
public:
    ~Input()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Empty on success, else the reason, as a sentence part after "<path>: ". "-" is
    // standard input.
    QString open(const QString& path)
    {
        const bool standardInput = path == QLatin1String("-");
        // Not blocking, so that opening a FIFO or a device never waits. Standard input's
        // descriptor is shared with other processes: its flags stay as they are, and it is
        // read only once poll says it is readable.
        fd = standardInput ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                           : ::open(QFile::encodeName(path).constData(),
                                    O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return systemReason(errno);
        struct stat st{};
        if (fstat(fd, &st) != 0)
            return systemReason(errno);
        if (S_ISDIR(st.st_mode))
            return QStringLiteral("it is a folder, not a capture file");
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || (S_ISSOCK(st.st_mode) && !standardInput))
            return QStringLiteral("it is a device, not a capture file");
        stream = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
        if (standardInput && stream) {
            pollFirst = true;
            writerSeen = true;  // a pipe's writer was there before this process
        }
        if (!stream) {
            fileSize = st.st_size;
            if (standardInput) {
                const off_t at = lseek(fd, 0, SEEK_CUR);
                if (at > 0)
                    fileSize = std::max<qint64>(0, fileSize - at);
            }
            const int flags = fcntl(fd, F_GETFL);
            if (flags >= 0)
                fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        }
        return QString();
    }

    // A pipe, FIFO or socket, or a file followed as it grows: no size to check against.
    bool isStream() const { return stream || follow; }
    // Size of a regular file, -1 for a pipe or FIFO or a file followed as it grows.
    qint64 size() const { return isStream() ? -1 : fileSize; }
    // Bytes taken out so far.
    qint64 position() const { return consumed; }
    // Why the last read came up short: empty at the end of the data, else the reason.
    const QString& error() const { return why; }
    bool noWriter() const { return writerMissing; }
    // How long a read waits for a writer that holds the FIFO open; -1 without end.
    int stallLimitMs = -1;
    // Stops the reading when cancelled (and wakes its waits), if set.
    ReadControl* control = nullptr;
    // How long a FIFO nobody writes to is waited for; -1 without end.
    int writerWaitMs = kWriterWaitMs;
    // A regular file is read as it grows: its end is waited at until the read is cancelled.
    bool follow = false;

    // Makes at least n bytes readable without taking them; returns how many are (less than
    // n only at the end of the data or on an error).
    qint64 peek(qint64 n)
    {
        while (qint64(end - pos) < n && fill()) {
        }
        return std::min<qint64>(n, qint64(end - pos));
    }
    const char* peeked() const { return buffer.data() + pos; }

    // Reads n bytes into out; returns how many were read (less than n at the end or on error).
    qint64 read(char* out, qint64 n)
    {
        qint64 done = 0;
        while (done < n) {
            if (pos == end && !fill())
                break;
            const qint64 k = std::min<qint64>(n - done, qint64(end - pos));
            std::memcpy(out + done, buffer.data() + pos, size_t(k));
            pos += size_t(k);
            done += k;
        }
        consumed += done;
        return done;
    }

    // Skips n bytes; false at the end or on an error.
    bool skip(qint64 n)
    {
        char scratch[4096];
        while (n > 0) {
            const qint64 k = std::min<qint64>(n, sizeof scratch);
            if (read(scratch, k) != k)
                return false;
            n -= k;
        }
        return true;
    }

private:
    // Reads more into the buffer; false at the end of the data or on an error.
    bool fill()
    {
        if (control && control->cancelled())
            throw ReadCancelled();
        if (pos > 0) {
            std::memmove(buffer.data(), buffer.data() + pos, end - pos);
            end -= pos;
            pos = 0;
        }
        if (end == buffer.size())
            return true;
        for (;;) {
            if (pollFirst) {
                const int w = waitReadable(stallLimitMs);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0) {
                    why = systemReason(errno);
                    return false;
                }
                if (w == 0) {
                    why = QStringLiteral("its writer delivered nothing for %1 ms").arg(stallLimitMs);
                    return false;
                }
            }
            const ssize_t r = ::read(fd, buffer.data() + end, buffer.size() - end);
            if (r > 0) {
                end += size_t(r);
                gotData = true;
                return true;
            }
            if (r == 0) {
                // A file followed as it grows: its end is only where its writer is now.
                if (follow && !stream) {
                    waitForGrowth();
                    continue;
                }
                // A FIFO without a writer reads as ended. Before the first byte that may only
                // mean the writer has not opened it yet: give it a moment.
                if (stream && !gotData && !writerSeen && waitForWriter())
                    continue;
                return false;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A writer holds the FIFO open: wait for its data.
                writerSeen = true;
                const int r = waitReadable(stallLimitMs);
                if (r < 0 && errno != EINTR) {
                    why = systemReason(errno);
                    return false;
                }
                if (r == 0) {
                    why = QStringLiteral("its writer delivered nothing for %1 ms").arg(stallLimitMs);
                    return false;
                }
                continue;
            }
            why = systemReason(errno);
            return false;
        }
    }

    // True to try again; false once kWriterWaitMs have passed (or the writer came and went).
    bool waitForWriter()
    {
        using Clock = std::chrono::steady_clock;
        if (!waitStarted) {
            waitStarted = true;
            waitStart = Clock::now();
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - waitStart);
        if (writerWaitMs >= 0 && waited.count() >= writerWaitMs) {
            writerMissing = true;
            return false;
        }
        // Wakes early when data arrives; a writer that came and left reads as hang-up: an
        // empty stream.
        short events = 0;
        waitReadable(writerWaitMs < 0 ? 20 : std::min(20, int(writerWaitMs - waited.count())), &events);
        if ((events & POLLHUP) && !(events & POLLIN)) {
            writerSeen = true;
            return false;
        }
        return true;
    }

    // Waits until the stream is readable, at most timeoutMs (-1: without end), or until the
    // read is cancelled; poll's result, with the stream's events in *events.
    int waitReadable(int timeoutMs, short* events = nullptr)
    {
        pollfd p[2] = {{fd, POLLIN, 0}, {control ? control->wakeDescriptor() : -1, POLLIN, 0}};
        const int r = ::poll(p, 2, timeoutMs);
        if (control && control->cancelled())
            throw ReadCancelled();
        if (events)
            *events = p[0].revents;
        return r;
    }

    // Sleeps a moment (or until cancelled) before a followed file is read again.
    void waitForGrowth()
    {
        pollfd p{control ? control->wakeDescriptor() : -1, POLLIN, 0};
        ::poll(&p, 1, 50);
        if (control && control->cancelled())
            throw ReadCancelled();
    }

    int fd = -1;
    bool stream = false;
    bool pollFirst = false;
    qint64 fileSize = 0;
    qint64 consumed = 0;
    std::vector<char> buffer = std::vector<char>(65536);
    size_t pos = 0, end = 0;
    QString why;
    bool gotData = false, writerSeen = false, writerMissing = false, waitStarted = false;
    std::chrono::steady_clock::time_point waitStart;
};

// Why a stream ended short: the system's reason, else the text for a plain end of data.
QString shortRead(const Input& in, const QString& atEnd)
{
    return in.error().isEmpty() ? atEnd : in.error();
}

Result openInput(const QString& path, Input& in)
{
    const QString reason = in.open(path);
    if (!reason.isEmpty())
        return cannotOpen(inputName(path), reason);
    return {};
}

// A read that ended inside packet number: the packets before it are kept.
Result cutShort(const Input& in, size_t number)
{
    Result r;
    r.warning = QStringLiteral("the %1 ends inside packet %2: %3 packets read")
                    .arg(in.isStream() ? QStringLiteral("stream") : QStringLiteral("file"))
                    .arg(number)
                    .arg(number - 1);
    r.damaged = in.isStream();
    return r;
}

Result noWriter(const QString& path)
{
    return cannotOpen(path, QStringLiteral("it is a FIFO that no program wrote to within a second"));
}

// Where a reader puts its packets: room(n) for a packet's bytes, then add().
class Sink
{
public:
    virtual ~Sink() = default;
    // Where the next packet's n bytes go; null when they would take it past its limit.
    virtual uint8_t* room(uint32_t n) = 0;
    // Adds the packet whose n bytes were written to room(n).
    virtual void add(uint32_t n, uint64_t time, int32_t claimed) = 0;
    // Adds a packet from bytes held elsewhere; false when it would pass the limit.
    bool add(const char* bytes, uint32_t n, uint64_t time, int32_t claimed)
    {
        uint8_t* to = room(n);
        if (!to)
            return false;
        if (n > 0)
            std::memcpy(to, bytes, n);
        add(n, time, claimed);
        return true;
    }
    size_t count() const { return packets; }

protected:
    size_t packets = 0;
};

// Hands the packets on to a caller's PacketSink.
class Forward : public Sink
{
public:
    explicit Forward(PacketSink& to) : to(to) {}
    uint8_t* room(uint32_t n) override { return to.room(n); }
    void add(uint32_t n, uint64_t time, int32_t claimed) override
    {
        to.add(n, time, claimed);
        ++packets;
    }

private:
    PacketSink& to;
};

// The packets read so far, in a store of their own, held to the capture memory limit.
class Collector : public Sink
{
public:
    Collector(const Input& in, ReadControl* control)
        : store(std::make_shared<PacketStore>()), limit(capturelimit::limit()), in(in), control(control)
    {
    }

    using Sink::add;
    uint8_t* room(uint32_t n) override { return store->reserve(n, limit); }
    // Whether n more bytes of one packet would still fit.
    bool fits(uint64_t n) const
    {
        return n <= UINT32_MAX && store->heldAfter(uint32_t(n)) <= limit;
    }
    void add(uint32_t n, uint64_t time, int32_t claimed) override
    {
        store->commit(n, time, claimed);
        ++packets;
        if (control) {
            control->report(in.position(), packets);
            if (control->cancelled())
                throw ReadCancelled();
        }
    }
    std::shared_ptr<PacketStore> store;

private:
    const uint64_t limit;
    const Input& in;
    ReadControl* const control;
};

Result overLimit(const QString& path, size_t packet)
{
    return failure(Status::Invalid,
                   QStringLiteral("%1 was not opened: its packets need more memory than the capture "
                                  "memory limit of %2 MB (reached at packet %3)")
                       .arg(path)
                       .arg(capturelimit::limitMegabytes())
                       .arg(packet));
}

Result outOfMemory(const QString& path, size_t packet)
{
    return failure(Status::Invalid,
                   QStringLiteral("%1 was not opened: there is not enough memory for its packets "
                                  "(memory ran out at packet %2)")
                       .arg(path)
                       .arg(packet));
}

// ---- .zemta ----

Result readZemtaFrom(const QString& path, Input& in, Collector& out)
{
    // A large packet from a stream is taken in steps of this many bytes.
    constexpr quint32 kStreamStep = 1u << 20;
    std::vector<char> scratch;
    const qint64 size = in.size();
    char head[4];
    const qint64 got = in.read(head, 4);
    if (got < 4) {
        if (!in.error().isEmpty())
            return incomplete(path, QStringLiteral("reading its packet count failed: %1").arg(in.error()));
        return incomplete(path, QStringLiteral("it holds %1 bytes, too few for the packet count")
                                    .arg(got));
    }
    const qint32 count = qFromBigEndian<qint32>(head);
    if (count < 0)
        return incomplete(path, QStringLiteral("its packet count is negative (%1)").arg(count));
    // A regular file's size bounds the count before anything is read for it.
    if (size >= 0) {
        const qint64 most = (size - 4) / kZemtaRecordHead;
        if (count > most)
            return incomplete(path, QStringLiteral("it announces %1 packets, but its %2 bytes can "
                                                   "hold at most %3")
                                        .arg(count)
                                        .arg(size)
                                        .arg(most));
    }

    for (qint32 i = 0; i < count; ++i) {
        char record[kZemtaRecordHead];
        const qint64 n = in.read(record, kZemtaRecordHead);
        if (n < kZemtaRecordHead) {
            if (!in.error().isEmpty())
                return incomplete(path, QStringLiteral("reading packet %1 failed: %2")
                                            .arg(i + 1)
                                            .arg(in.error()));
            return cutShort(in, size_t(i) + 1);
        }
        const quint64 timestamp = qFromBigEndian<quint64>(record);
        const qint32 length = qFromBigEndian<qint32>(record + 8);
        const quint32 byteCount = qFromBigEndian<quint32>(record + 12);
        if (byteCount == kNullByteArray) {
            if (!out.add(nullptr, 0, timestamp, length))
                return overLimit(path, size_t(i) + 1);
        } else {
            const qint64 remaining = size >= 0 ? size - in.position() : -1;
            if (remaining >= 0 && qint64(byteCount) > remaining)
                return cutShort(in, size_t(i) + 1);
            if (!out.fits(byteCount))
                return overLimit(path, size_t(i) + 1);
            // From a stream the count is not yet known to be there: a large packet grows with
            // what arrives and goes into the store once complete. Others are read in place.
            const bool inPlace = remaining >= 0 || byteCount <= kStreamStep;
            char* to = nullptr;
            if (inPlace) {
                to = reinterpret_cast<char*>(out.room(byteCount));
                if (!to)
                    return overLimit(path, size_t(i) + 1);
            }
            qint64 done = 0;
            while (done < qint64(byteCount)) {
                const qint64 step = inPlace ? qint64(byteCount) : std::min<qint64>(byteCount - done, kStreamStep);
                if (!inPlace) {
                    scratch.resize(size_t(done + step));
                    to = scratch.data();
                }
                const qint64 r = in.read(to + done, step);
                done += r;
                if (r < step) {
                    if (!in.error().isEmpty())
                        return incomplete(path, QStringLiteral("reading packet %1 failed: %2")
                                                    .arg(i + 1)
                                                    .arg(in.error()));
                    // A packet reserved in the store and not committed is dropped with it.
                    return cutShort(in, size_t(i) + 1);
                }
            }
            if (inPlace)
                out.add(byteCount, timestamp, length);
            else if (!out.add(scratch.data(), byteCount, timestamp, length))
                return overLimit(path, size_t(i) + 1);
        }
    }
    return {};
}

// ---- pcap ----

// A pcap file starts with one of these, in the writer's byte order.
enum class Magic { None, PcapMicro, PcapNano, Pcapng };

Magic magicOf(const char* b, bool* bigEndian)
{
    const quint32 be = qFromBigEndian<quint32>(b);
    *bigEndian = true;
    switch (be) {
    case 0xA1B2C3D4u: return Magic::PcapMicro;
    case 0xA1B23C4Du: return Magic::PcapNano;
    case 0xD4C3B2A1u: *bigEndian = false; return Magic::PcapMicro;
    case 0x4D3CB2A1u: *bigEndian = false; return Magic::PcapNano;
    case 0x0A0D0D0Au: return Magic::Pcapng;  // the same in either byte order
    default: return Magic::None;
    }
}

template <typename T> T fromOrder(const char* p, bool big)
{
    return big ? qFromBigEndian<T>(p) : qFromLittleEndian<T>(p);
}

// A packet's place and time, kept until the capture's start is known.
Result readPcapFrom(const QString& path, Input& in, Sink& out, uint64_t* earliest)
{
    bool big = false;
    const qint64 start = in.peek(4);
    const Magic magic = start == 4 ? magicOf(in.peeked(), &big) : Magic::None;
    if (start == 4 && magic != Magic::PcapMicro && magic != Magic::PcapNano)
        return notPcap(path, QStringLiteral("it starts with neither a pcap nor a pcapng header"));
    char header[24];
    const qint64 got = in.read(header, 24);
    if (got < 24)
        return notPcap(path, shortRead(in, QStringLiteral("its file header is cut short (%1 of 24 "
                                                          "bytes)").arg(got)));
    // The upper bits of the field hold the frame check sequence's length.
    const int linkType = int(fromOrder<quint32>(header + 20, big) & 0x03FFFFFFu);
    if (linkType != kLinkTypeUsb20)
        return wrongLinkType(path, linkType);
    const quint64 fractionScale = magic == Magic::PcapNano ? 1 : 1000;

    for (;;) {
        char rec[16];
        const size_t number = out.count() + 1;
        const qint64 n = in.read(rec, 16);
        if (n == 0 && in.error().isEmpty())
            break;
        if (n < 16) {
            if (in.error().isEmpty())
                return cutShort(in, number);
            return notPcap(path, QStringLiteral("packet %1: %2").arg(number).arg(in.error()));
        }
        // Both time fields are unsigned 32-bit values.
        const quint64 seconds = fromOrder<quint32>(rec, big);
        const quint64 fraction = fromOrder<quint32>(rec + 4, big);
        const quint32 caplen = fromOrder<quint32>(rec + 8, big);
        if (caplen > quint32(kPcapMaxRecord))
            return notPcap(path, QStringLiteral("packet %1: its record claims %2 bytes, more than a "
                                                "pcap record carries (%3)")
                                     .arg(number)
                                     .arg(caplen)
                                     .arg(kPcapMaxRecord));
        char* to = reinterpret_cast<char*>(out.room(caplen));
        if (!to)
            return overLimit(path, number);
        const qint64 r = in.read(to, caplen);
        if (r < qint64(caplen)) {
            if (in.error().isEmpty())
                return cutShort(in, number);
            return notPcap(path, QStringLiteral("packet %1: %2").arg(number).arg(in.error()));
        }
        const uint64_t time = seconds * kNsPerSecond + fraction * fractionScale;
        *earliest = std::min(*earliest, time);
        out.add(caplen, time, int32_t(caplen));
    }
    return {};
}

// ---- pcapng ----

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
        *why = QStringLiteral("its time (%1 s) lies before 1970, which the packet store cannot hold")
                   .arg(qint64(seconds));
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
    int linkType = -1;  // of the first skipped packet, or of the first interface
    bool usbInterface = false;  // an interface of link type 288 was described
};

bool isPacketBlock(quint32 type) { return type == 2 || type == 3 || type == 6; }

Result readPcapngFrom(const QString& path, Input& in, Sink& out, uint64_t* earliest,
                      Skipped& skipped)
{
    std::vector<Interface> interfaces;
    std::vector<char> body;
    bool big = false;
    bool first = true;
    uint64_t lastTime = 0;
    for (;;) {
        char head[8];
        const size_t number = out.count() + 1;
        const qint64 n = in.read(head, 8);
        if (n == 0 && in.error().isEmpty() && !first)
            break;
        if (n < 8) {
            // Cut inside the header of the block that follows the last complete one.
            if (n > 0 && !first && in.error().isEmpty())
                return cutShort(in, number);
            return notPcapng(path, shortRead(in, QStringLiteral("a block header is cut short")));
        }
        quint32 type = qFromLittleEndian<quint32>(head);
        if (type == 0x0A0D0D0Au) {
            // A section header: its byte-order field says how to read this section.
            char order[4];
            if (in.read(order, 4) != 4)
                return notPcapng(path, shortRead(in, QStringLiteral("its section header is cut short")));
            const quint32 magic = qFromLittleEndian<quint32>(order);
            if (magic == 0x1A2B3C4Du)
                big = false;
            else if (magic == 0x4D3C2B1Au)
                big = true;
            else
                return notPcapng(path, QStringLiteral("its section header has no valid byte-order mark"));
            interfaces.clear();
        } else if (first) {
            return notPcapng(path, QStringLiteral("it does not start with a section header"));
        }
        first = false;
        const quint32 total = fromOrder<quint32>(head + 4, big);
        const quint32 taken = type == 0x0A0D0D0Au ? 12 : 8;
        if (total < 12 + (taken - 8) || total % 4 != 0 || total > kMaxPcapngBlock)
            return notPcapng(path, QStringLiteral("a block claims a length of %1 bytes").arg(total));
        type = fromOrder<quint32>(head, big);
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
            continue;
        }
        body.resize(size_t(bodySize) + 4);
        if (in.read(body.data(), qint64(body.size())) != qint64(body.size())) {
            if (isPacketBlock(type) && in.error().isEmpty())
                return cutShort(in, number);
            return notPcapng(path, shortRead(in, QStringLiteral("packet %1: truncated: its block "
                                                                "is cut short").arg(number)));
        }
        if (fromOrder<quint32>(body.data() + bodySize, big) != total)
            return notPcapng(path, QStringLiteral("a block's two lengths differ"));
        const char* b = body.data();

        if (type == 1) {  // interface description
            if (bodySize < 8)
                return notPcapng(path, QStringLiteral("an interface description is cut short"));
            Interface itf;
            itf.linkType = fromOrder<quint16>(b, big);
            itf.snapLength = fromOrder<quint32>(b + 4, big);
            if (itf.linkType == kLinkTypeUsb20)
                skipped.usbInterface = true;
            else if (skipped.linkType < 0)
                skipped.linkType = itf.linkType;
            const QString why = readInterfaceOptions(b + 8, bodySize - 8, big, itf);
            if (!why.isEmpty())
                return notPcapng(path, QStringLiteral("interface %1: %2").arg(interfaces.size()).arg(why));
            interfaces.push_back(itf);
            continue;
        }

        // A packet: enhanced (6), simple (3) or the old packet block (2).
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
        if (interfaceId >= interfaces.size())
            return notPcapng(path, QStringLiteral("packet %1 names interface %2, but %3 are described")
                                       .arg(number)
                                       .arg(interfaceId)
                                       .arg(interfaces.size()));
        const Interface& itf = interfaces[interfaceId];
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
            return notPcapng(path, QStringLiteral("packet %1 claims %2 bytes, more than its block holds")
                                       .arg(number)
                                       .arg(caplen));
        }
        if (itf.linkType != kLinkTypeUsb20) {
            if (skipped.packets++ == 0)
                skipped.linkType = itf.linkType;
            continue;
        }
        uint64_t time = lastTime;  // a simple packet block carries no time: the one before it
        if (timed) {
            QString why;
            if (!pcapngTime(itf, units, &time, &why))
                return notPcapng(path, QStringLiteral("packet %1: %2").arg(number).arg(why));
        }
        if (!out.add(b + dataOffset, caplen, time, int32_t(caplen)))
            return overLimit(path, number);
        *earliest = std::min(*earliest, time);
        lastTime = time;
    }
    return {};
}

// Reads the packets of a pcap or pcapng from in, whose first bytes have been peeked, into out
// with their wall-clock times; *earliest becomes the earliest. Packets of other link types in a
// pcapng are skipped and named in the warning; when nothing but those is there, the input is
// refused as of the wrong link type.
Result readPcapPackets(const QString& path, Input& in, Sink& out, uint64_t* earliest)
{
    bool big = false;
    const Magic magic = in.peek(4) == 4 ? magicOf(in.peeked(), &big) : Magic::None;
    if (magic != Magic::Pcapng)
        return readPcapFrom(path, in, out, earliest);
    Skipped skipped;
    Result r = readPcapngFrom(path, in, out, earliest, skipped);
    if (!r.ok())
        return r;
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

// Reads a pcap or pcapng from in, whose first bytes have been peeked; times count from the
// earliest packet, whose time becomes the capture's start.
Result readPcapStream(const QString& path, Input& in, Collector& out)
{
    // The packets go in with their wall-clock times, which then count from the earliest (the
    // first in any capture whose times run forward): no packet gets a time before the start.
    uint64_t earliest = UINT64_MAX;
    Result r = readPcapPackets(path, in, out, &earliest);
    if (!r.ok())
        return r;
    const uint64_t start = out.count() > 0 ? earliest : 0;
    out.store->shiftTimes(start);
    r.startTime = start;
    return r;
}

enum class Reader { Any, Zemta, Pcap };

Result cancelled(const QString& path)
{
    return failure(Status::Cancelled, QStringLiteral("%1 was not opened: its reading was cancelled").arg(path));
}

// A stream that turned out damaged after its first packets keeps them: the read ends there,
// with the reason as its warning.
void keepBeforeDamage(Result& r, const Input& in, const QString& name, size_t packets)
{
    // Memory that ran out refuses a stream as it refuses a file.
    if (r.status != Status::Invalid || !in.isStream() || packets == 0
        || r.message.startsWith(name + QStringLiteral(" was not opened:")))
        return;
    QString why = r.message;
    if (why.startsWith(name + QLatin1Char(' ')))
        why = QStringLiteral("the stream ") + why.mid(name.size() + 1);
    r.status = Status::Ok;
    r.damaged = true;
    r.warning = QStringLiteral("%1 (%2 packets read)").arg(why).arg(packets);
    r.message.clear();
}

Result readWith(const QString& file, std::shared_ptr<PacketStore>& store, Reader reader,
                ReadControl* control, int stallLimitMs)
{
    // Messages name the input as the user does.
    const QString path = inputName(file);
    Input in;
    in.stallLimitMs = stallLimitMs;
    in.control = control;
    Result r = openInput(file, in);
    if (!r.ok())
        return r;
    if (control)
        control->setTotal(in.size());
    std::optional<Collector> out;
    try {
        out.emplace(in, control);
        if (reader == Reader::Any) {
            bool big = false;
            const qint64 got = in.peek(4);
            const Magic magic = got == 4 ? magicOf(in.peeked(), &big) : Magic::None;
            if (got == 0 && in.noWriter())
                return noWriter(path);
            if (magic != Magic::None || formatForName(file) != Format::Zemta)
                reader = Reader::Pcap;
            else
                reader = Reader::Zemta;
        }
        r = reader == Reader::Pcap ? readPcapStream(path, in, *out) : readZemtaFrom(path, in, *out);
    } catch (const std::bad_alloc&) {
        return outOfMemory(path, (out ? out->count() : 0) + 1);
    } catch (const ReadCancelled&) {
        return cancelled(path);
    }
    if (in.noWriter())
        return noWriter(path);
    keepBeforeDamage(r, in, path, out->count());
    // A stream damaged before its first packet has nothing to keep: it is refused.
    if (r.ok() && r.damaged && out->count() == 0)
        return failure(Status::Invalid, QStringLiteral("%1: %2").arg(path, r.warning));
    if (r.ok())
        store = std::move(out->store);
    return r;
}

}  // namespace

QString inputName(const QString& path)
{
    return path == QLatin1String("-") ? QStringLiteral("standard input") : path;
}

Result readStream(const QString& file, PacketSink& sink, ReadControl& control, bool followFile)
{
    const QString path = inputName(file);
    Input in;
    in.control = &control;
    in.writerWaitMs = -1;
    in.follow = followFile;
    Result r = openInput(file, in);
    if (!r.ok())
        return r;
    Forward out(sink);
    try {
        uint64_t earliest = UINT64_MAX;
        if (in.peek(4) == 0 && in.error().isEmpty())
            return {};  // an empty stream: no packets
        r = readPcapPackets(path, in, out, &earliest);
    } catch (const std::bad_alloc&) {
        return outOfMemory(path, out.count() + 1);
    } catch (const ReadCancelled&) {
        Result c;
        c.status = Status::Cancelled;
        return c;
    }
    keepBeforeDamage(r, in, path, out.count());
    return r;
}

namespace {

// The same into a vector, through a store of its own.
Result readWith(const QString& path, std::vector<UsbPacket>& packets, Reader reader,
                int stallLimitMs = -1)
{
    std::shared_ptr<PacketStore> store;
    Result r = readWith(path, store, reader, nullptr, stallLimitMs);
    if (!r.ok())
        return r;
    try {
        packets = store->snapshot();
    } catch (const std::bad_alloc&) {
        return outOfMemory(path, store->size());
    }
    return r;
}

// ---- writing ----

// Writes through a buffer to a descriptor; keeps the reason of the first failure.
class Output
{
public:
    explicit Output(int fd) : fd(fd) { buffer.reserve(kSize); }

    void put(const void* data, size_t n)
    {
        if (!why.isEmpty())
            return;
        const char* p = static_cast<const char*>(data);
        if (buffer.size() + n > kSize)
            flush();
        if (n >= kSize) {
            writeOut(p, n);
            return;
        }
        buffer.insert(buffer.end(), p, p + n);
    }
    template <typename T> void putBig(T v)
    {
        char b[sizeof(T)];
        qToBigEndian(v, b);
        put(b, sizeof b);
    }
    bool flush()
    {
        if (why.isEmpty() && !buffer.empty())
            writeOut(buffer.data(), buffer.size());
        buffer.clear();
        return why.isEmpty();
    }
    const QString& error() const { return why; }

private:
    void writeOut(const char* p, size_t n)
    {
        while (n > 0 && why.isEmpty()) {
            const ssize_t w = ::write(fd, p, n);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                why = systemReason(errno);
                return;
            }
            p += w;
            n -= size_t(w);
        }
    }

    static constexpr size_t kSize = 1 << 16;
    const int fd;
    std::vector<char> buffer;
    QString why;
};

// A file larger than the system allows this process stops with an error, not a signal.
void keepFileSizeSignalAway() { std::signal(SIGXFSZ, SIG_IGN); }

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
    return readWith(path, packets, Reader::Any);
}

Result readCapture(const QString& path, std::vector<UsbPacket>& packets, int stallLimitMs)
{
    return readWith(path, packets, Reader::Any, stallLimitMs);
}

Result readZemta(const QString& path, std::vector<UsbPacket>& packets)
{
    return readWith(path, packets, Reader::Zemta);
}

Result readPcap(const QString& path, std::vector<UsbPacket>& packets)
{
    return readWith(path, packets, Reader::Pcap);
}

Result readCapture(const QString& path, std::shared_ptr<PacketStore>& store, ReadControl* control,
                   int stallLimitMs)
{
    return readWith(path, store, Reader::Any, control, stallLimitMs);
}

ReadControl::ReadControl() : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReadControl::~ReadControl()
{
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void ReadControl::cancel()
{
    stop.store(true, std::memory_order_relaxed);
    if (wakeFd >= 0) {
        const uint64_t one = 1;
        // Only fails when the counter is full, and then it is readable already.
        [[maybe_unused]] const ssize_t w = ::write(wakeFd, &one, sizeof one);
    }
}

PacketSource::PacketSource(const std::vector<UsbPacket>& packets)
    : vector(&packets), count(packets.size())
{
}

PacketSource::PacketSource(const PacketStore& store) : store(&store), count(store.size()) {}

PacketSource::PacketSource(const PacketStore& store, const std::vector<uint32_t>& positions)
    : store(&store), positions(&positions), count(positions.size())
{
}

PacketSource::Item PacketSource::operator[](size_t i) const
{
    if (vector) {
        const UsbPacket& p = (*vector)[i];
        return Item{p.bytes.data(), p.bytes.size(), p.length, p.timestamp};
    }
    const PacketStore::Packet p = store->at(positions ? (*positions)[i] : uint32_t(i));
    return Item{p.bytes, p.length, p.claimed, p.timestamp};
}

static Result writeCancelled(const QString& path)
{
    return Result{Status::Cancelled, QStringLiteral("%1 was not written: cancelled").arg(path)};
}

Result writeCapture(const QString& path, const std::vector<UsbPacket>& packets, Format format,
                    uint64_t startTime)
{
    return writeCapture(path, PacketSource(packets), format, startTime);
}

Result writeZemta(const QString& path, const std::vector<UsbPacket>& packets)
{
    return writeZemta(path, PacketSource(packets));
}

Result writePcap(const QString& path, const std::vector<UsbPacket>& packets, uint64_t startTime)
{
    return writePcap(path, PacketSource(packets), startTime);
}

Result writeCapture(const QString& path, const PacketSource& packets, Format format,
                    uint64_t startTime)
{
    switch (format) {
    case Format::Pcap: return writePcap(path, packets, startTime);
    case Format::Pcapng: return writePcapng(path, packets, startTime);
    case Format::Zemta: break;
    }
    return writeZemta(path, packets);
}

Result writeZemta(const QString& path, const PacketSource& packets)
{
    if (packets.size() > size_t(std::numeric_limits<qint32>::max()))
        return failure(Status::Invalid, QStringLiteral("%1 was not written: %2 packets are more "
                                                       "than the file format can count")
                                            .arg(path)
                                            .arg(packets.size()));
    keepFileSizeSignalAway();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return cannotOpen(path, file.errorString());

    Output out(file.handle());
    out.putBig(qint32(packets.size()));
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets.stopBefore(i)) {
            file.cancelWriting();
            return writeCancelled(path);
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
    if (!out.flush()) {
        file.cancelWriting();
        return failure(Status::Invalid, QStringLiteral("%1 was not written: %2").arg(path, out.error()));
    }
    if (!file.commit())
        return failure(Status::Invalid, QStringLiteral("%1 was not written: %2")
                                            .arg(path, file.errorString()));
    return {};
}

Result writePcap(const QString& path, const PacketSource& packets, uint64_t startTime)
{
    // Refuse what a pcap cannot carry before touching the file.
    int snaplen = 65535;
    for (size_t i = 0; i < packets.size(); ++i) {
        const PacketSource::Item p = packets[i];
        if (p.size > size_t(kPcapMaxRecord))
            return failure(Status::Invalid,
                           QStringLiteral("%1 was not written: packet %2 holds %3 bytes, more "
                                          "than a pcap record can carry (%4)")
                               .arg(path)
                               .arg(i + 1)
                               .arg(p.size)
                               .arg(kPcapMaxRecord));
        const uint64_t time = p.timestamp + startTime;
        if (time < p.timestamp || time / kNsPerSecond > std::numeric_limits<quint32>::max())
            return failure(Status::Invalid,
                           QStringLiteral("%1 was not written: the time value of packet %2 (%3 ns) "
                                          "is too large for a pcap file")
                               .arg(path)
                               .arg(i + 1)
                               .arg(QString::number(qulonglong(p.timestamp) + startTime)));
        snaplen = std::max(snaplen, int(p.size));
    }

    keepFileSizeSignalAway();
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
        const QString reason = systemReason(errno);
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

    // The reason of the first failed write, taken while errno still holds it.
    QString reason;
    if (std::ferror(fp))
        reason = systemReason(errno);
    bool stopped = false;
    for (size_t i = 0; i < packets.size() && reason.isEmpty() && !stopped; ++i) {
        if ((stopped = packets.stopBefore(i)))
            break;
        const PacketSource::Item p = packets[i];
        const uint64_t time = p.timestamp + startTime;
        pcap_pkthdr header{};
        header.ts.tv_sec = time_t(time / kNsPerSecond);
        header.ts.tv_usec = suseconds_t(time % kNsPerSecond);  // nanoseconds here
        header.caplen = header.len = bpf_u_int32(p.size);
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, p.bytes);
        if (std::ferror(fp))
            reason = systemReason(errno);
    }
    if (reason.isEmpty() && (pcap_dump_flush(dumper) != 0 || std::ferror(fp)))
        reason = systemReason(errno);
    pcap_dump_close(dumper);
    pcap_close(dead);

    if (stopped) {
        file.cancelWriting();
        return writeCancelled(path);
    }
    if (!reason.isEmpty()) {
        file.cancelWriting();
        return failure(Status::Invalid, QStringLiteral("%1 was not written: %2").arg(path, reason));
    }
    if (!file.commit())
        return failure(Status::Invalid, QStringLiteral("%1 was not written: %2")
                                            .arg(path, file.errorString()));
    return {};
}

}  // namespace capturefile
