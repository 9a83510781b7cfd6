// Fuzz harnesses for the decoder with its row emission and the formatting of every row it
// hands out, the capture-file readers and the string-descriptor conversion.
#include "capturestore.h"
#include "harness.h"

#include "busanalysis.h"
#include "busreport.h"
#include "capturefile.h"
#include "pcapngwriter.h"
#include "dataparse.h"
#include "rowformat.h"
#include "filterreplay.h"
#include "interface.h"
#include "packetqueue.h"
#include "unicodetoutf8converter.h"

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtGlobal>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace fuzzharness {

namespace {

void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

// ---- input reading ----

class Reader
{
public:
    Reader(const uint8_t* data, size_t size) : p(data), left(size) {}
    size_t remaining() const { return left; }
    uint8_t byte(uint8_t fallback = 0)
    {
        if (left == 0)
            return fallback;
        --left;
        return *p++;
    }
    // Up to n bytes; fewer when the input ends.
    std::vector<uint8_t> bytes(size_t n)
    {
        n = std::min(n, left);
        std::vector<uint8_t> out(p, p + n);
        p += n;
        left -= n;
        return out;
    }

private:
    const uint8_t* p;
    size_t left;
};

// ---- files in memory ----

// The capture-file readers open a path; a memfd gives them one without touching a disk.
class MemoryFile
{
public:
    MemoryFile() : fd(memfd_create("buslens-fuzz", 0)) {}
    ~MemoryFile()
    {
        if (fd >= 0)
            close(fd);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    bool fill(const uint8_t* data, size_t size)
    {
        if (fd < 0 || ftruncate(fd, 0) != 0)
            return false;
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd, data + done, size - done, off_t(done));
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }
    QString path() const { return QStringLiteral("/proc/self/fd/%1").arg(fd); }

private:
    int fd;
};

MemoryFile& inputFile()
{
    static MemoryFile file;
    return file;
}

// Round trips go through the real writers, which replace a named file; tmpfs keeps them fast.
QString roundTripPath(const char* suffix)
{
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
                                 ? QStringLiteral("/dev/shm/buslens-fuzz-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/buslens-fuzz-XXXXXX"));
    return dir.filePath(QStringLiteral("roundtrip.") + QLatin1String(suffix));
}

// ---- checks ----

bool validUtf8(const std::string& text)
{
    static QTextCodec* const codec = QTextCodec::codecForName("UTF-8");
    QTextCodec::ConverterState state;
    codec->toUnicode(text.data(), int(text.size()), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

// Empty when both lists hold the same packets, else the first difference.
std::string packetDifference(const std::vector<UsbPacket>& a, const std::vector<UsbPacket>& b, bool compareLength)
{
    if (a.size() != b.size())
        return std::to_string(a.size()) + " packets became " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string at = "packet " + std::to_string(i + 1) + ": ";
        if (a[i].timestamp != b[i].timestamp)
            return at + "time value " + std::to_string(a[i].timestamp) + " became " + std::to_string(b[i].timestamp);
        if (a[i].bytes != b[i].bytes)
            return at + std::to_string(a[i].bytes.size()) + " bytes became " + std::to_string(b[i].bytes.size()) +
                   " other bytes";
        if (compareLength && a[i].length != b[i].length)
            return at + "length " + std::to_string(a[i].length) + " became " + std::to_string(b[i].length);
    }
    return {};
}

std::string describe(const capturefile::Result& r)
{
    return r.message.toStdString();
}

// ---- decoder ----

// What the views would show of the batches the worker hands out: each row formatted from its
// record, as a view formats the rows it shows.
struct ShownRows : rowformat::Sink {
    uint64_t feed = 0;
    std::vector<RowRecord> records;  // the feed's records so far, by number
    std::string problem;

    void row(RowQueueId, const char* label, const char* value) override
    {
        if (problem.empty() && (!validUtf8(label) || !validUtf8(value)))
            problem = "a row's text is not valid UTF-8";
    }

    void read(const RowBatch& b)
    {
        if (b.feed != feed) {
            feed = b.feed;
            records.clear();
        }
        if (b.firstRecord < records.size()) {
            problem = "a batch's records start at " + std::to_string(b.firstRecord) + " after " +
                      std::to_string(records.size());
            return;
        }
        records.resize(b.firstRecord);
        records.insert(records.end(), b.records.begin(), b.records.end());
        const rowformat::Source src{b.store.get(), b.side.get()};
        for (const ViewOpEntry& op : b.ops) {
            if (size_t(op.partBegin) + op.partCount > b.parts.size()) {
                problem = "an operation names parts past the batch's";
                return;
            }
            for (uint32_t i = op.partBegin; i < op.partBegin + op.partCount; ++i) {
                const RowPart& part = b.parts[i];
                if (part.queue == RowPart::Eager)
                    continue;
                if (part.queue >= kRowQueueCount || part.record >= records.size()) {
                    problem = "a row names record " + std::to_string(part.record) + " of " +
                              std::to_string(records.size()) + " in queue " + std::to_string(part.queue);
                    return;
                }
                rowformat::format(records[part.record], src, part.queue, *this);
            }
        }
    }
};

ShownRows& shownRows()
{
    static ShownRows rows;
    return rows;
}

// One worker for the whole run, its thread stopped at once: every decoding pass and row
// emission then runs on the caller's thread, in the order the worker thread would run them.
// Its batches are read as the views read them.
interface& worker()
{
    static CaptureStore store;
    static interface* const w = [] {
        auto* created = new interface(store);
        created->stopThread();
        created->waitForEnd();
        QObject::connect(created, &interface::rowsReady, [](const RowBatchPtr& b) { shownRows().read(*b); });
        return created;
    }();
    return *w;
}

struct DecoderSettings {
    FilterSettings filters;
    uint8_t mode = 0;
};

// Decodes one packet the way the worker does, but from a buffer of exactly the packet's size,
// so that a read past the packet's end is caught rather than served from a stale buffer.
void decodeExact(interface& w, const std::vector<uint8_t>& packet, uint64_t timestamp, bool live)
{
    std::unique_ptr<unsigned char[]> exact(new unsigned char[packet.empty() ? 1 : packet.size()]);
    if (!packet.empty())
        std::memcpy(exact.get(), packet.data(), packet.size());
    w.data_handler(exact.get(), packet.size(), timestamp, live);
}

}  // namespace

QuietMessages::QuietMessages() : previous(reinterpret_cast<void*>(qInstallMessageHandler(dropMessage))) {}

QuietMessages::~QuietMessages()
{
    qInstallMessageHandler(reinterpret_cast<QtMessageHandler>(previous));
}

std::string runDecoder(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    DecoderSettings s;
    s.filters.mask = in.byte();
    const uint8_t address = in.byte(255);
    const uint8_t endpoint = in.byte(255);
    s.filters.address = address > 127 ? 255 : address;
    s.filters.endpoint = endpoint > 15 ? 255 : endpoint;
    s.mode = in.byte();
    const bool live = s.mode & kDecoderLive;

    interface& w = worker();
    w.store().clear();
    w.resetDecoder(s.filters);  // settings written as the filter operation writes them
    if (!live)
        w.stoppedDecoder().data_param_clear();  // what the replay's begin marker does

    uint64_t timestamp = 1000;
    size_t count = 0;
    while (in.remaining() > 0) {
        size_t length = in.byte();
        if (length == 255)
            length = size_t(in.byte()) << 8 | in.byte();
        // The live and replay queues cut longer packets to this size.
        length = std::min<size_t>(length, kPacketBufferBytes);
        decodeExact(w, in.bytes(length), timestamp, live);
        timestamp += 83 + (count++ % 5) * 1000;
    }
    if (!live) {
        // The end of a replay releases whatever the decoder still holds back.
        w.endReplay();
    }

    if (live && int(w.store().size()) != int(count))
        return "the live capture stored " + std::to_string(int(w.store().size())) + " of " + std::to_string(count) +
               " packets";

    if (live) {
        // The live capture's last rows go out to be read, as the views read them.
        w.flushBatch(true);
        // The statistics and problems of the stored packets: every packet read once, each
        // endpoint's packets among them, and tables and lists that can be written.
        const busanalysis::Report r = busanalysis::analyze(*w.store().current());
        uint64_t onEndpoints = 0;
        for (const busanalysis::EndpointStats& e : r.endpoints)
            onEndpoints += e.packets;
        if (r.packetsSeen != count || onEndpoints > r.bus.packets)
            return "the statistics counted " + std::to_string(r.packetsSeen) + " packets of " + std::to_string(count);
        if (busreport::text(busreport::statisticsTables(r)).empty() || busreport::problemsText(r).empty())
            return "the statistics wrote nothing";
    }

    if (live && (s.mode & kDecoderReplayAfter)) {
        // A filter change: the store's range replayed by the worker into a fresh decoder.
        w.resetDecoder(s.filters);  // settings written as the filter operation writes them
        const int n = int(w.store().size());
        w.save_package_proc();
        w.drainQueues();
        if (int(w.store().size()) != n)
            return "the replay changed the packet store";
    }
    w.flushBatch(true);
    w.store().clear();
    std::string shown;
    std::swap(shown, shownRows().problem);
    return shown;
}

// ---- capture files ----

namespace {

// What any read must leave behind: a failure keeps the caller's packets and says why; a
// success says nothing, and the packets survive both writers and their readers unchanged.
std::string checkRead(const capturefile::Result& r, const std::vector<UsbPacket>& before,
                      const std::vector<UsbPacket>& after)
{
    using namespace capturefile;
    if (!r.ok()) {
        if (r.message.isEmpty())
            return "a failed read gave no message";
        const std::string changed = packetDifference(before, after, true);
        if (!changed.empty())
            return "a failed read changed the packets held: " + changed;
        return {};
    }
    if (!r.message.isEmpty())
        return "a successful read gave a message: " + describe(r);

    const QString zemta = roundTripPath("zemta");
    Result w = writeZemta(zemta, after);
    if (!w.ok())
        return "packets that were read could not be written as .zemta: " + describe(w);
    std::vector<UsbPacket> back;
    Result b = readZemta(zemta, back);
    if (!b.ok())
        return "a written .zemta file could not be read: " + describe(b);
    std::string changed = packetDifference(after, back, true);
    if (!changed.empty())
        return "a .zemta round trip changed the packets: " + changed;

    // pcapng carries every packet and its length; read back, the times count from the
    // earliest packet, as after a pcap.
    const QString pcapng = roundTripPath("pcapng");
    w = writePcapng(pcapng, after, r.startTime);
    if (!w.ok())
        return "packets that were read could not be written as pcapng: " + describe(w);
    back.clear();
    b = readCapture(pcapng, back);
    if (!b.ok())
        return "a written pcapng file could not be read: " + describe(b);
    for (UsbPacket& p : back)
        p.timestamp = p.timestamp + b.startTime - r.startTime;
    changed = packetDifference(after, back, false);
    if (!changed.empty())
        return "a pcapng round trip changed the packets: " + changed;

    const QString pcap = roundTripPath("pcap");
    w = writePcap(pcap, after, r.startTime);
    if (!w.ok()) {
        // Packets that a pcap cannot carry are refused, with a reason.
        if (w.message.isEmpty())
            return "a refused pcap write gave no message";
        return {};
    }
    back.clear();
    b = readPcap(pcap, back);
    if (!b.ok())
        return "a written pcap file could not be read: " + describe(b);
    // Read back, the times count from the file's earliest packet: put them on the first count.
    for (UsbPacket& p : back)
        p.timestamp = p.timestamp + b.startTime - r.startTime;
    changed = packetDifference(after, back, false);
    if (!changed.empty())
        return "a pcap round trip changed the packets: " + changed;
    for (const UsbPacket& p : back)
        if (p.length != int32_t(p.bytes.size()))
            return "a packet read from pcap has a length other than its byte count";
    return {};
}

std::vector<UsbPacket> heldPackets()
{
    UsbPacket p;
    p.timestamp = 42;
    p.length = 3;
    p.bytes = {0x69, 0x82, 0x18};
    return {p};
}

std::string runReader(const uint8_t* data, size_t size, bool anyFormat)
{
    MemoryFile& file = inputFile();
    if (!file.fill(data, size))
        return {};  // the machine ran out of memory for the file, not the reader
    const std::vector<UsbPacket> before = heldPackets();
    std::vector<UsbPacket> packets = before;
    const capturefile::Result r =
        anyFormat ? capturefile::readCapture(file.path(), packets) : capturefile::readZemta(file.path(), packets);
    return checkRead(r, before, packets);
}

}  // namespace

std::string runZemta(const uint8_t* data, size_t size)
{
    return runReader(data, size, false);
}

std::string runPcap(const uint8_t* data, size_t size)
{
    return runReader(data, size, true);
}

// ---- string descriptors ----

std::string runString(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    const size_t maxBytes = size_t(in.byte()) << 8 | in.byte();
    const std::vector<uint8_t> record = in.bytes(in.remaining());

    std::vector<uint16_t> units;
    for (size_t i = 2; i + 1 < record.size(); i += 2)
        units.push_back(uint16_t(record[i] | record[i + 1] << 8));

    const std::string full = UnicodeToUtf8Converter::convert(units.data(), units.size(), SIZE_MAX);
    // Qt's own encoder is the reference; it needs lone surrogates replaced first.
    std::vector<uint16_t> paired(units);
    for (size_t i = 0; i < paired.size(); ++i) {
        const bool high = paired[i] >= 0xD800 && paired[i] <= 0xDBFF;
        const bool low = paired[i] >= 0xDC00 && paired[i] <= 0xDFFF;
        if (high && i + 1 < paired.size() && paired[i + 1] >= 0xDC00 && paired[i + 1] <= 0xDFFF)
            ++i;
        else if (high || low)
            paired[i] = 0xFFFD;
    }
    // Built from QChars rather than fromUtf16(), which would drop a leading byte-order mark.
    const QByteArray reference = QString(reinterpret_cast<const QChar*>(paired.data()), int(paired.size())).toUtf8();
    if (full != std::string(reference.constData(), size_t(reference.size())))
        return "the conversion differs from the reference encoding";

    const std::string cut = UnicodeToUtf8Converter::convert(units.data(), units.size(), maxBytes);
    if (cut.size() > maxBytes)
        return "the conversion is longer than its limit";
    if (full.compare(0, cut.size(), cut) != 0 || !validUtf8(cut))
        return "the cut conversion is not a whole-character prefix";

    std::ostringstream report;
    UnicodeToUtf8Converter::report(units.data(), units.size(), report);

    // The descriptor as the decoder gets it: the record is zero-filled past what arrived.
    StringDescriptor desc;
    std::memset(&desc, 0, sizeof desc);
    if (!record.empty())
        std::memcpy(&desc, record.data(), std::min(record.size(), sizeof desc));
    dataParse d;
    std::ostringstream console;
    std::streambuf* const saved = std::cout.rdbuf(console.rdbuf());
    d.StringDescriptorProc(&desc);
    std::cout.rdbuf(saved);

    const ParseQueue& blocks = d.getImageParseValue();
    if (blocks.size() != 1)
        return "a string descriptor gave " + std::to_string(blocks.size()) + " detail blocks";
    if (!validUtf8(blocks.front().first))
        return "the detail block's title is not valid UTF-8";
    for (const ParseParam& line : blocks.front().second)
        if (!validUtf8(line.field) || !validUtf8(line.value) || !validUtf8(line.description))
            return "a detail line is not valid UTF-8";
    if (!validUtf8(console.str()))
        return "the conversion report is not valid UTF-8";
    return {};
}

}  // namespace fuzzharness
