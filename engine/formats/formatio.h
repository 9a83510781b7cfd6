// What the capture file formats share inside this library: the input a reader takes its bytes
// from, the sink it puts packets into, the writers' output and the messages of both.
#pragma once

#include "capturefile.h"

#include <QString>
#include <QtEndian>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class MappedFile;
class QSaveFile;

namespace capturefile {
namespace io {

// A FIFO nobody writes to is given up after this long.
constexpr int kWriterWaitMs = 1000;
constexpr quint64 kNsPerSecond = 1000000000ull;

QString systemReason(int error);
Result failure(Status status, const QString& message);
Result cannotOpen(const QString& path, const QString& reason);
Result incomplete(const QString& path, const QString& what);
Result notPcap(const QString& path, const QString& what);
Result notPcapng(const QString& path, const QString& what);
Result wrongLinkType(const QString& path, int linkType);
Result overLimit(const QString& path, size_t packet);
Result outOfMemory(const QString& path, size_t packet);
Result writeCancelled(const QString& path);
Result notWritten(const QString& path, const QString& reason);
// A writer's end: the file is dropped when a write failed (reason, the system's own) or the
// packets' source changed under the writing, else put in place.
Result finishWriting(QSaveFile& file, const QString& path, const QString& reason, const PacketSource& packets);
// A file larger than the system allows this process stops with an error, not a signal.
void keepFileSizeSignalAway();

// Thrown out of a read that its ReadControl stopped.
struct ReadCancelled {};

// One open capture file, pipe or FIFO, read through a buffer, or a regular file mapped
// read-only and read in place. Reading never waits for a FIFO that nobody writes to: such a
// FIFO ends the open within kWriterWaitMs.
class Input
{
public:
    Input();
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Empty on success, else the reason, as a sentence part after "<path>: ". "-" is
    // standard input.
    QString open(const QString& path);
    // For a regular file opened by name: maps it read-only, so that its packets are read in
    // place. False (the file then reads through the buffer) where it cannot be mapped.
    bool map();
    // The mapping, or null for an input read through the buffer.
    const std::shared_ptr<MappedFile>& mapping() const { return mapped; }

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
    qint64 peek(qint64 n);
    const char* peeked() const { return view + pos; }
    // Reads n bytes into out; returns how many were read (less than n at the end or on error).
    qint64 read(char* out, qint64 n);
    // Skips n bytes; false at the end or on an error.
    bool skip(qint64 n);
    // A mapped input: the next n bytes in place, taken; null when fewer are left (nothing is
    // taken then) or the input is not mapped.
    const char* take(qint64 n);

private:
    bool fill();
    bool waitForWriter();
    int waitReadable(int timeoutMs, short* events = nullptr);
    void waitForGrowth();

    int fd = -1;
    bool stream = false;
    bool pollFirst = false;
    bool regularByName = false;
    qint64 fileSize = 0;
    qint64 consumed = 0;
    std::vector<char> buffer = std::vector<char>(65536);
    const char* view = buffer.data();  // the buffer, or the mapping
    size_t pos = 0, end = 0;
    std::shared_ptr<MappedFile> mapped;
    QString why;
    bool gotData = false, writerSeen = false, writerMissing = false, waitStarted = false;
    std::chrono::steady_clock::time_point waitStart;
};

// Why a stream ended short: the system's reason, else the text for a plain end of data.
QString shortRead(const Input& in, const QString& atEnd);
// A read that ended inside packet number: the packets before it are kept.
Result cutShort(const Input& in, size_t number);

// Where a reader puts its packets: room(n) for a packet's bytes, then add().
class Sink
{
public:
    virtual ~Sink() = default;
    // Where the next packet's n bytes go; null when they would take it past its limit.
    virtual uint8_t* room(uint32_t n) = 0;
    // Adds the packet whose n bytes were written to room(n).
    virtual void add(uint32_t n, uint64_t time, int32_t claimed) = 0;
    // Whether n more bytes of one packet would still fit.
    virtual bool fits(uint64_t /*n*/) const { return true; }
    // Adds a packet whose bytes lie in the input's mapping, where they stay: the sink may point
    // at them. False when it would pass the limit.
    virtual bool addMapped(const char* bytes, uint32_t n, uint64_t time, int32_t claimed)
    {
        return add(bytes, n, time, claimed);
    }
    // Adds a packet from bytes held elsewhere; false when it would pass the limit.
    bool add(const char* bytes, uint32_t n, uint64_t time, int32_t claimed);
    size_t count() const { return packets; }

protected:
    size_t packets = 0;
};

enum class Took { Ok, Short, OverLimit };
// The next n bytes of in as a packet into out: in place from a mapped input, else read into
// the room out makes. Short: the input ended first, nothing was added.
Took takePacket(Input& in, Sink& out, uint32_t n, uint64_t time, int32_t claimed);

// Writes through a buffer to a descriptor; keeps the reason of the first failure.
class Output
{
public:
    explicit Output(int descriptor) : fd(descriptor) { buffer.reserve(kSize); }
    void put(const void* data, size_t n);
    template <typename T>
    void putBig(T v)
    {
        char b[sizeof(T)];
        qToBigEndian(v, b);
        put(b, sizeof b);
    }
    bool flush();
    const QString& error() const { return why; }

private:
    void writeOut(const char* p, size_t n);

    static constexpr size_t kSize = 1 << 16;
    const int fd;
    std::vector<char> buffer;
    QString why;
};

// A pcap file starts with one of these, in the writer's byte order: times in micro- or
// nanoseconds.
enum class PcapMagic { None, Micro, Nano };
PcapMagic pcapMagic(const char* first4, bool* bigEndian);
// A pcapng file starts with a section header block, whose type reads the same either way.
inline bool isPcapngStart(const char* first4)
{
    return qFromLittleEndian<quint32>(first4) == 0x0A0D0D0Au;
}

template <typename T>
T fromOrder(const char* p, bool big)
{
    return big ? qFromBigEndian<T>(p) : qFromLittleEndian<T>(p);
}

// The readers and writers of the formats, as the format table names them. A reader puts the
// packets of in into out with their times; a format whose files carry wall-clock times lowers
// *earliest to the earliest of them, which becomes the capture's start.
Result readZemta(const QString& path, Input& in, Sink& out, uint64_t* earliest);
Result readPcap(const QString& path, Input& in, Sink& out, uint64_t* earliest);
Result readPcapng(const QString& path, Input& in, Sink& out, uint64_t* earliest);

}  // namespace io
}  // namespace capturefile
