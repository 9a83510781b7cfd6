// Capture files: the ".zemta" packet-store file and pcap/pcapng files of raw USB 2.0 packets.
#pragma once

#include "usbrecords.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class PacketStore;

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
    Cancelled,   // the read was stopped through its ReadControl
};

struct Result {
    Result() = default;
    Result(Status resultStatus, QString resultMessage = QString(), uint64_t firstTime = 0)
        : status(resultStatus), message(std::move(resultMessage)), startTime(firstTime)
    {}
    Status status = Status::Ok;
    QString message;  // empty on success; a complete sentence naming the file otherwise
    // Reading: the wall-clock time (nanoseconds since 1970) of the capture's start, which the
    // packets' times count from. pcap and pcapng files carry it (their earliest packet's time);
    // a .zemta file does not, and its times are taken as stored (startTime 0).
    uint64_t startTime = 0;
    // Reading: what was read, though kept, is not all the input held: the file ends inside
    // its last packet ("the file ends inside packet N: N-1 packets read"), packets of other
    // link types were skipped, or a stream turned out damaged. Empty otherwise. A sentence
    // part without the input's name.
    QString warning;
    // Reading a stream (pipe, FIFO, standard input, a file followed as it grows): it ended
    // inside a packet or turned out damaged; the packets before are kept, warning says where
    // and why. A file cut inside its last packet is no damage (only its warning is set).
    bool damaged = false;
    bool ok() const { return status == Status::Ok; }
};

// The name of an input in messages: "standard input" for "-", else the path.
QString inputName(const QString& path);

// A read's progress and its stop, shared between the reading thread and the one that waits for
// it. cancel() may be called from any thread: the read then ends soon with Status::Cancelled,
// also while it waits for a pipe's writer.
class ReadControl
{
public:
    ReadControl();
    ~ReadControl();
    ReadControl(const ReadControl&) = delete;
    ReadControl& operator=(const ReadControl&) = delete;

    void cancel();
    bool cancelled() const { return stop.load(std::memory_order_relaxed); }
    // Bytes and packets read so far; the file's size (-1 for a pipe or FIFO, or before open).
    qint64 bytesRead() const { return bytes.load(std::memory_order_relaxed); }
    qint64 bytesTotal() const { return total.load(std::memory_order_relaxed); }
    uint32_t packetsRead() const { return packets.load(std::memory_order_relaxed); }

    // The reader's side.
    void setTotal(qint64 size) { total.store(size, std::memory_order_relaxed); }
    void report(qint64 byteCount, uint32_t packetCount)
    {
        bytes.store(byteCount, std::memory_order_relaxed);
        packets.store(packetCount, std::memory_order_relaxed);
    }
    // Readable once cancel() was called: a reader waiting on a descriptor waits on this too.
    int wakeDescriptor() const { return wakeFd; }

private:
    std::atomic<bool> stop{false};
    std::atomic<qint64> bytes{0};
    std::atomic<qint64> total{-1};
    std::atomic<uint32_t> packets{0};
    int wakeFd = -1;
};

// A write's progress and its stop, shared between the writing thread and the one that waits
// for it: cancel() from any thread ends the write soon with Status::Cancelled, the file untouched.
class WriteControl
{
public:
    void cancel() { stop.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return stop.load(std::memory_order_relaxed); }
    // Packets written so far.
    size_t written() const { return done.load(std::memory_order_relaxed); }
    void report(size_t n) { done.store(n, std::memory_order_relaxed); }

private:
    std::atomic<bool> stop{false};
    std::atomic<size_t> done{0};
};

// The packets a writer takes, read in place from a vector or from a store (those below its
// size when the source is made, or those at the given positions, in their order).
class PacketSource
{
public:
    PacketSource(const std::vector<UsbPacket>& packets);
    PacketSource(const PacketStore& store);
    // Every position must be below the store's size; positions must outlive the source.
    PacketSource(const PacketStore& store, const std::vector<uint32_t>& positions);

    // The writers report their progress to control and stop once it is cancelled.
    void watch(WriteControl* writeControl) { control = writeControl; }
    // Called by a writer before packet i: reports the progress (every few thousand packets)
    // and says whether the write is to stop.
    bool stopBefore(size_t i) const
    {
        if (!control || (i & 4095) != 0)
            return false;
        control->report(i);
        return control->cancelled();
    }

    struct Item {
        const uint8_t* bytes;
        size_t size;     // bytes held
        int32_t length;  // the length the packet's source gave
        uint64_t timestamp;
    };
    size_t size() const { return count; }
    Item operator[](size_t i) const;
    // Called by a writer before it puts its file in place: a failure naming path when the
    // packets' bytes can no longer be trusted (the file they are mapped from was cut short or
    // changed meanwhile), else Ok.
    Result checkSource(const QString& path) const;

private:
    const std::vector<UsbPacket>* vector = nullptr;
    const PacketStore* store = nullptr;
    const std::vector<uint32_t>* positions = nullptr;
    WriteControl* control = nullptr;
    size_t count = 0;
};

// The format a file of this name is saved in: pcap for ".pcap", pcapng for ".pcapng", else .zemta.
Format formatForName(const QString& path);

// Where the packets of a stream go as they are read (readStream). room(n) gives space for a
// packet's n bytes (null refuses the packet and ends the read as over the limit); add() then
// takes the packet with its wall-clock time (nanoseconds since 1970).
class PacketSink
{
public:
    virtual ~PacketSink() = default;
    virtual uint8_t* room(uint32_t n) = 0;
    virtual void add(uint32_t n, uint64_t wallTime, int32_t claimed) = 0;
};

// Reads a pcap or pcapng stream from path ("-": standard input), a FIFO, a pipe or a file,
// packet by packet into sink until the stream ends, turns out damaged (Status::Ok with damaged
// and warning set: what came before is in sink) or control is cancelled (Status::Cancelled).
// followFile: a regular file is read as it grows, ending only through control. The read waits
// for data as long as it takes; control's cancel() ends every wait.
Result readStream(const QString& path, PacketSink& sink, ReadControl& control, bool followFile = false);

// Reads a whole capture into packets. The path "-" reads standard input. pcap and pcapng files are recognised by their first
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
// Reads a whole capture straight into a new packet store, which replaces store only when the
// file read completely (store is left as it was on any failure). Packet times are stored
// counting from the capture's start, as above. control, if given, receives the progress and
// can stop the read; stallLimitMs, if not -1, gives up a pipe whose writer stalls that long.
Result readCapture(const QString& path, std::shared_ptr<PacketStore>& store, ReadControl* control = nullptr,
                   int stallLimitMs = -1);

// Writes packets in the given format. An existing file is replaced only once the new one
// has been written completely, so a failed save never destroys the previous file. A pcap or
// pcapng gets startTime added to every packet's time; a .zemta holds the times as they are.
Result writeCapture(const QString& path, const PacketSource& packets, Format format, uint64_t startTime = 0);
Result writeZemta(const QString& path, const PacketSource& packets);
Result writePcap(const QString& path, const PacketSource& packets, uint64_t startTime = 0);
// The same for a vector given in place ({packet, ...}).
Result writeCapture(const QString& path, const std::vector<UsbPacket>& packets, Format format, uint64_t startTime = 0);
Result writeZemta(const QString& path, const std::vector<UsbPacket>& packets);
Result writePcap(const QString& path, const std::vector<UsbPacket>& packets, uint64_t startTime = 0);

}  // namespace capturefile
