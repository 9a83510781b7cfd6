// Capture files: opening one (a file, pipe, FIFO or standard input) with the reader the format
// table names, reading a pcap stream as it arrives, and writing with the table's writers.
//
// Files are read through one descriptor: the format is told from the first bytes of the same
// stream the packets come from, so a pipe or a FIFO reads like a file. A regular file is mapped
// read-only and its packets stay where they are: the store's index points into the mapping.
#include "capturefile.h"

#include "captureformats.h"
#include "capturelimit.h"
#include "formatio.h"
#include "mappedfile.h"
#include "packetstore.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <new>
#include <optional>

namespace capturefile {

using namespace io;

namespace {

// Hands the packets on to a caller's PacketSink.
class Forward : public Sink
{
public:
    explicit Forward(PacketSink& sink) : to(sink) {}
    uint8_t* room(uint32_t n) override { return to.room(n); }
    void add(uint32_t n, uint64_t time, int32_t claimed) override
    {
        to.add(n, time, claimed);
        ++packets;
    }

private:
    PacketSink& to;
};

// The packets read so far, in a store of their own, held to the capture memory limit. From a
// mapped input the store points at the packets in the mapping, which it keeps.
class Collector : public Sink
{
public:
    Collector(const Input& input, ReadControl* readControl)
        : store(std::make_shared<PacketStore>()), limit(capturelimit::limit()), in(input), control(readControl)
    {
        if (in.mapping())
            store->useExternal(in.mapping());
    }

    using Sink::add;
    uint8_t* room(uint32_t n) override { return store->reserve(n, limit); }
    bool fits(uint64_t n) const override
    {
        if (in.mapping())
            return true;  // addMapped holds the index to the limit
        return n <= UINT32_MAX && store->heldAfter(uint32_t(n)) <= limit;
    }
    void add(uint32_t n, uint64_t time, int32_t claimed) override
    {
        store->commit(n, time, claimed);
        added();
    }
    bool addMapped(const char* bytes, uint32_t n, uint64_t time, int32_t claimed) override
    {
        if (!in.mapping())
            return add(bytes, n, time, claimed);
        // Only the index takes memory: one entry more.
        if (!store->appendExternal(reinterpret_cast<const uint8_t*>(bytes), n, time, claimed, limit))
            return false;
        added();
        return true;
    }
    std::shared_ptr<PacketStore> store;

private:
    void added()
    {
        ++packets;
        if (control) {
            control->report(in.position(), uint32_t(packets));
            if (control->cancelled())
                throw ReadCancelled();
        }
    }

    const uint64_t limit;
    const Input& in;
    ReadControl* const control;
};

Result cancelled(const QString& path)
{
    return failure(Status::Cancelled, QStringLiteral("%1 was not opened: its reading was cancelled").arg(path));
}

Result noWriter(const QString& path)
{
    return cannotOpen(path, QStringLiteral("it is a FIFO that no program wrote to within a second"));
}

// A stream that turned out damaged after its first packets keeps them: the read ends there,
// with the reason as its warning.
void keepBeforeDamage(Result& r, const Input& in, const QString& name, size_t packets)
{
    // Memory that ran out refuses a stream as it refuses a file.
    if (r.status != Status::Invalid || !in.isStream() || packets == 0 ||
        r.message.startsWith(name + QStringLiteral(" was not opened:")))
        return;
    QString why = r.message;
    if (why.startsWith(name + QLatin1Char(' ')))
        why = QStringLiteral("the stream ") + why.mid(name.size() + 1);
    r.status = Status::Ok;
    r.damaged = true;
    r.warning = QStringLiteral("%1 (%2 packets read)").arg(why).arg(packets);
    r.message.clear();
}

// Reads with the reader of format, or of the format the input's first bytes or its name say
// when format is null; a format of wall-clock times has them counted from the earliest packet.
Result readFormat(const QString& file, const QString& path, Input& in, Collector& out, const FileFormat* format)
{
    if (!format) {
        const qint64 got = in.peek(4);
        format = &formatToRead(in.peeked(), got, file);
    }
    uint64_t earliest = UINT64_MAX;
    Result r = format->read(path, in, out, &earliest);
    if (!r.ok())
        return r;
    // No packet gets a time before the start.
    const uint64_t start = out.count() > 0 && earliest != UINT64_MAX ? earliest : 0;
    if (start != 0)
        out.store->shiftTimes(start);
    r.startTime = start;
    return r;
}

Result readWith(const QString& file, std::shared_ptr<PacketStore>& store, const FileFormat* format,
                ReadControl* control, int stallLimitMs)
{
    // Messages name the input as the user does.
    const QString path = inputName(file);
    Input in;
    in.stallLimitMs = stallLimitMs;
    in.control = control;
    const QString reason = in.open(file);
    if (!reason.isEmpty())
        return cannotOpen(path, reason);
    if (control)
        control->setTotal(in.size());
    in.map();
    std::optional<Collector> out;
    Result r;
    try {
        out.emplace(in, control);
        if (!format && in.peek(4) == 0 && in.noWriter())
            return noWriter(path);
        r = readFormat(file, path, in, *out, format);
    } catch (const std::bad_alloc&) {
        return outOfMemory(path, (out ? out->count() : 0) + 1);
    } catch (const ReadCancelled&) {
        return cancelled(path);
    }
    if (in.noWriter())
        return noWriter(path);
    if (in.mapping())
        in.mapping()->readDone();
    // A file cut short or changed while it was read: what was read from it cannot be trusted.
    if (in.mapping() && !in.mapping()->trouble().isEmpty())
        return failure(Status::Invalid, QStringLiteral("%1 was not opened: it %2").arg(path, in.mapping()->trouble()));
    keepBeforeDamage(r, in, path, out->count());
    // A stream damaged before its first packet has nothing to keep: it is refused.
    if (r.ok() && r.damaged && out->count() == 0)
        return failure(Status::Invalid, QStringLiteral("%1: %2").arg(path, r.warning));
    if (r.ok())
        store = std::move(out->store);
    return r;
}

// The same into a vector, through a store of its own.
Result readWith(const QString& path, std::vector<UsbPacket>& packets, const FileFormat* format, int stallLimitMs = -1)
{
    std::shared_ptr<PacketStore> store;
    Result r = readWith(path, store, format, nullptr, stallLimitMs);
    if (!r.ok())
        return r;
    try {
        packets = store->snapshot();
    } catch (const std::bad_alloc&) {
        return outOfMemory(path, store->size());
    }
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
    const QString reason = in.open(file);
    if (!reason.isEmpty())
        return cannotOpen(path, reason);
    Forward out(sink);
    Result r;
    try {
        uint64_t earliest = UINT64_MAX;
        const qint64 got = in.peek(4);
        if (got == 0 && in.error().isEmpty())
            return {};  // an empty stream: no packets
        // A stream is pcap or pcapng; anything else is refused as pcap.
        const FileFormat* format = got == 4 ? formatOfStart(in.peeked()) : nullptr;
        r = (format ? *format : fileFormat(Format::Pcap)).read(path, in, out, &earliest);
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

Result readCapture(const QString& path, std::vector<UsbPacket>& packets)
{
    return readWith(path, packets, nullptr);
}

Result readCapture(const QString& path, std::vector<UsbPacket>& packets, int stallLimitMs)
{
    return readWith(path, packets, nullptr, stallLimitMs);
}

Result readZemta(const QString& path, std::vector<UsbPacket>& packets)
{
    return readWith(path, packets, &fileFormat(Format::Zemta));
}

Result readPcap(const QString& path, std::vector<UsbPacket>& packets)
{
    // pcap and pcapng alike, told by their first bytes.
    return readWith(path, packets, &fileFormat(Format::Pcapng));
}

Result readCapture(const QString& path, std::shared_ptr<PacketStore>& store, ReadControl* control, int stallLimitMs)
{
    return readWith(path, store, nullptr, control, stallLimitMs);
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

PacketSource::PacketSource(const std::vector<UsbPacket>& packets) : vector(&packets), count(packets.size()) {}

PacketSource::PacketSource(const PacketStore& packets) : store(&packets), count(packets.size()) {}

PacketSource::PacketSource(const PacketStore& packets, const std::vector<uint32_t>& chosen)
    : store(&packets), positions(&chosen), count(chosen.size())
{}

PacketSource::Item PacketSource::operator[](size_t i) const
{
    if (vector) {
        const UsbPacket& p = (*vector)[i];
        return Item{p.bytes.data(), p.bytes.size(), p.length, p.timestamp};
    }
    const PacketStore::Packet p = store->at(positions ? (*positions)[i] : uint32_t(i));
    return Item{p.bytes, p.length, p.claimed, p.timestamp};
}

Result PacketSource::checkSource(const QString& path) const
{
    const QString trouble =
        store ? mappedFileTrouble(*store, QStringLiteral("the file its packets come from")) : QString();
    return trouble.isEmpty() ? Result() : notWritten(path, trouble);
}

Result writeCapture(const QString& path, const PacketSource& packets, Format format, uint64_t startTime)
{
    return fileFormat(format).write(path, packets, startTime);
}

Result writeCapture(const QString& path, const std::vector<UsbPacket>& packets, Format format, uint64_t startTime)
{
    return writeCapture(path, PacketSource(packets), format, startTime);
}

Result writePcap(const QString& path, const std::vector<UsbPacket>& packets, uint64_t startTime)
{
    return writePcap(path, PacketSource(packets), startTime);
}

}  // namespace capturefile
