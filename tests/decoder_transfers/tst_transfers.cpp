// Transfer tracking through PackageParse: control, bulk, interrupt and isochronous transfers,
// control data collection, request rows and the descriptor walk.
#include "dataparse.h"
#include "../decoder_core/rowtexts.h"

#include <QtTest>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <sstream>

// Checks the transfer rows, detail blocks and debug messages that a dataParse produces for
// hand-built USB packet sequences. Small builders turn tokens, payloads and handshakes into packet
// lists, and a Stream feeds these to PackageParse packet by packet, emptying the row queues after
// each pass into a numbered transcript. Apart from endpointsLearned, the tests are table driven: a
// _data slot fills the rows and the slot of the same name replays one row on a fresh Stream.
// Declaring PointInfo as a metatype lets a vector of it be a table column.
Q_DECLARE_METATYPE(PointInfo)

namespace {

// ---- packets as a host and a device put them on the bus (CRC bits left 0) ----

QByteArray token(uint8_t pid, int addr, int endpoint)
{
    // The 4-bit endpoint number straddles two bytes: its lowest bit is bit 7 of the address byte
    // and the other three open the last byte. Address 9 with endpoint 5 gives 0x89 and then 0x02.
    QByteArray t(3, '\0');
    t[0] = char(pid);
    t[1] = char((addr & 0x7F) | ((endpoint & 1) << 7));
    t[2] = char((endpoint >> 1) & 0x07);
    return t;
}

QByteArray dataPacket(uint8_t pid, const QByteArray& payload)
{
    // PID and CRC add three bytes to the payload, so an 8-byte request makes the 11-byte packet
    // that a SETUP stage needs.
    return char(pid) + payload + QByteArray(2, '\0');
}

QByteArray handshake(uint8_t pid)
{
    return QByteArray(1, char(pid));
}

QByteArray sof(int frame)
{
    // The 11-bit frame number is sent low byte first, with its top three bits in the last byte.
    QByteArray t(3, '\0');
    t[0] = char(Pid::SOF);
    t[1] = char(frame & 0xFF);
    t[2] = char((frame >> 8) & 0x07);
    return t;
}

QByteArray hex(const char* text)
{
    // fromHex skips characters that are not hex digits, so the spaces inside the literals have no
    // effect: "803 2" still yields the bytes 80 and 32.
    return QByteArray::fromHex(text);
}

QString dump(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

QByteArray pattern(int n)
{
    // The step of 7 makes the bytes differ from their neighbours and repeat after 256, so a lost,
    // doubled or shifted byte shows up in a compared dump.
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char(i * 7 + 1);
    return b;
}

// The token goes to endpoint 0. A test that needs another endpoint has to replace the first
// packet, as requestRows does.
QByteArrayList setupStage(int addr, const QByteArray& request)
{
    return {token(Pid::SETUP, addr, 0), dataPacket(Pid::DATA0, request), handshake(Pid::ACK)};
}

// One transaction of the given token; the device's data is sent in packets of maxPacket bytes.
QByteArrayList transaction(uint8_t tokenPid, int addr, int endpoint, const QByteArray& payload,
                           uint8_t dataPid = Pid::DATA1, uint8_t handshakePid = Pid::ACK)
{
    return {token(tokenPid, addr, endpoint), dataPacket(dataPid, payload), handshake(handshakePid)};
}

QByteArrayList inStages(int addr, const QByteArray& answer, int maxPacket = 64)
{
    // Cuts the answer into IN transactions: 18 bytes with maxPacket 8 become packets of 8, 8 and
    // 2. They carry the default DATA1 without alternating the toggle, and an empty answer yields
    // no packets at all.
    QByteArrayList out;
    for (int at = 0; at < answer.size(); at += maxPacket)
        out += transaction(Pid::IN, addr, 0, answer.mid(at, maxPacket));
    return out;
}

QByteArrayList statusOut(int addr)
{
    // The status stage of a control read is an OUT transaction whose data packet has no payload.
    return transaction(Pid::OUT, addr, 0, {});
}

QByteArray getDescriptor(int type, int index, int wLength)
{
    // wValue is little endian, so the index goes out before the type. getDescriptor(1, 0, 18)
    // gives 80 06 00 01 00 00 12 00.
    QByteArray r = hex("8006");
    r += char(index);
    r += char(type);
    r += hex("0000");
    r += char(wLength & 0xFF);
    r += char(wLength >> 8);
    return r;
}

// 18 bytes, as its bLength 0x12 says. The tests also reuse it with changed or missing bytes.
const QByteArray kDeviceDescriptor = hex("12010002EF02014034127856000101020301");
// 9 + 9 + 7 + 7 = 32 bytes, matching wTotalLength 0x0020. The endpoints are 0x81, bulk with
// 512-byte packets, and 0x02, interrupt with 8-byte packets; later expectations depend on these
// values.
const QByteArray kConfigurationSet = hex("09022000010100803 2"
                                         "090400000 2FF000000"
                                         "07058102000200"
                                         "0705020308000A");

QString walkLine(int type, int length)
{
    return QString::asprintf("-------->bDescriptorType = %02x, bLength = %d\n", type, length);
}

// ---- a decoder fed packet by packet, as the parse dispatch loop does ----

QtMessageHandler previousHandler = nullptr;
// A message handler is a plain function without an object, so it reaches the current Stream's list
// through this global. Hence just one Stream may exist at a time.
QStringList* recordedMessages = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Debug messages are copied and then passed on like the others, because the previous handler
    // is the one that matches them against QTest::ignoreMessage.
    if (recordedMessages && type == QtDebugMsg)
        recordedMessages->append(message);
    previousHandler(type, context, message);
}

// Owns a decoder and everything it emits. While it lives, the process-wide message handler and the
// std::cout buffer are redirected, so a test creates it on the stack and lets the destructor undo
// both.
class Stream
{
public:
    Stream()
    {
        // The list is set before the handler is installed, so the handler has a destination from
        // its first call. The member p is already constructed by then, so anything its constructor
        // logs is not recorded.
        recordedMessages = &messages;
        previousHandler = qInstallMessageHandler(recordMessage);
        oldCout = std::cout.rdbuf(report.rdbuf());
    }
    ~Stream()
    {
        // Must happen before the member report is destroyed, or std::cout would keep writing into
        // a dead buffer.
        std::cout.rdbuf(oldCout);
        qInstallMessageHandler(previousHandler);
        recordedMessages = nullptr;
    }

    void feed(const QByteArray& packet)
    {
        // Gives successive packets rising timestamps; repeated passes over one packet share the
        // same time.
        time += 1000;
        const auto* bytes = reinterpret_cast<const unsigned char*>(packet.constData());
        // The decoder may ask to see the same packet again, for example when it first closes one
        // transfer and then opens the next. The limit of 64 passes turns an endless request into a
        // test failure instead of a hang.
        for (int pass = 0; pass < 64; ++pass) {
            const unsigned char r = p.PackageParse(bytes, packet.size(), time);
            // Draining after each pass, not after each packet, keeps rows of separate passes in
            // the order they were produced and labels them with the packet count of that moment.
            drain();
            if (!ParseResult::has(r, ParseResult::PassAgain))
                return;
        }
        // QFAIL returns from this function alone. The calling test carries on with its next
        // packet, though the failure is already recorded.
        QFAIL("the decoder keeps asking for the same packet");
    }
    void feed(const QByteArrayList& packets)
    {
        for (const QByteArray& packet : packets)
            feed(packet);
    }

    dataParse p;
    QStringList transcript;      // "[packet number] row", transfer rows and detail titles
    QVector<ParseEntry> blocks;  // every detail block, in order
    QStringList messages;        // debug messages, in order

private:
    void drain()
    {
        // The number is the decoder's own packet count when the queues are emptied, not the
        // position in the fed list.
        const QString at = QString("[%1] ").arg(p.get_package_count());
        auto take = [&](TextQueue& q, const QString& kind, bool withLabel) {
            for (const TextRow& row : q)
                transcript << at + kind + (withLabel ? QString::fromStdString(row.first) + "=" : QString()) +
                                  QString::fromStdString(row.second);
            q.clear();
        };
        // The order in which the queues are taken fixes the order of rows within one pass: ends
        // come before starts, then detail titles, then values. The expected transcripts rely on
        // it, as in "end 1 ~ 5", its state and "start CTRL Transfer" at packet 6.
        take(rows(p, RowQueueId::TransferEndInfo), "end ", false);
        take(rows(p, RowQueueId::TransferEndValue), "", true);
        for (const TextRow& row : rows(p, RowQueueId::TransferInfo))
            transcript << at + "start " + QString::fromStdString(row.first);
        rows(p, RowQueueId::TransferInfo).clear();
        // The transcript gets just the title of a block; the whole block goes to blocks, where
        // probe can look up single fields.
        for (const ParseEntry& e : p.getImageParseValue()) {
            transcript << at + "detail " + QString::fromStdString(e.first);
            blocks << e;
        }
        p.getImageParseValue().clear();
        take(rows(p, RowQueueId::TransferValue), "", true);

        // These rows belong to the packet and transaction levels, which the tests here do not
        // compare, so they are dropped to keep the queues from growing.
        for (TextQueue* q : {&rows(p, RowQueueId::RawInfo), &rows(p, RowQueueId::RawParseInfo),
                             &rows(p, RowQueueId::RawValue), &rows(p, RowQueueId::RawParseValue),
                             &rows(p, RowQueueId::PackageInfo), &rows(p, RowQueueId::PackageValue),
                             &rows(p, RowQueueId::TransactionValue), &rows(p, RowQueueId::TransactionInfo),
                             &rows(p, RowQueueId::TransactionEndInfo), &rows(p, RowQueueId::TransactionEndValue)})
            q->clear();
    }

    uint64_t time = 1000000000;
    std::ostringstream report;
    std::streambuf* oldCout;
};

// QTest fails a test when an announced message does not arrive, so call this before feeding
// packets. A line expected twice must be listed twice. Order and surplus lines are caught
// separately by comparing Stream::messages.
void expectMessages(const QStringList& lines)
{
    for (const QString& line : lines)
        QTest::ignoreMessage(QtDebugMsg, line.toUtf8().constData());
}

// The value of one line of a block: "Title/field" probes the first block with that title,
// "Title@2/field" the second.
QString probe(const QVector<ParseEntry>& blocks, const QString& where)
{
    // Splits "Endpoint Descriptor@2/     size" into block, title and field. The leading spaces of
    // the field are kept, since the decoder indents some names and the comparison is exact.
    const QString block = where.section('/', 0, 0);
    const QString field = where.section('/', 1);
    const QString title = block.section('@', 0, 0);
    // Counts down once per block whose title matches. The "#" added to the title stops a longer
    // title with the same beginning from matching.
    int wanted = block.contains('@') ? block.section('@', 1).toInt() : 1;
    for (const ParseEntry& e : blocks)
        if (QString::fromStdString(e.first).startsWith(title + "#") && --wanted == 0)
            for (const ParseParam& line : e.second)
                if (QString::fromStdString(line.field) == field)
                    return QString::fromStdString(line.value);
    // Returned both when the block is absent and when it lacks the field, so a table can expect
    // "<missing>" to assert that something is not shown.
    return "<missing>";
}

// Expected messages must equal the decoder's output to the letter, including the line feed that
// walkLine appends and odd spellings in the names.
const QString kDeviceWalk = walkLine(1, 18);
const QString kDeviceProc = "----------------DeviceDescriptorProc";
// The debug lines of walking kConfigurationSet.
const QStringList kConfigurationWalk{
    walkLine(2, 9), "----------------ConfigDescriptorProc",  walkLine(4, 9), "----------------InterfaceDescriptorProc",
    walkLine(5, 7), "----------------EndpointDescriptorPro", walkLine(5, 7), "----------------EndpointDescriptorPro"};

}  // namespace

// Qt Test runs the private slots in declaration order and calls a test once per row of its _data
// slot. Rows share no decoder state because each run builds its own Stream.
class TestTransfers : public QObject
{
    Q_OBJECT

private slots:
    void stream_data();
    void stream();
    void requestRows_data();
    void requestRows();
    void malformedDescriptors_data();
    void malformedDescriptors();
    void walkedDescriptorTypes_data();
    void walkedDescriptorTypes();
    void longDataStage_data();
    void longDataStage();
    void classTraffic_data();
    void classTraffic();
    void endpointsLearned();
};

void TestTransfers::stream_data()
{
    QTest::addColumn<QVector<PointInfo>>("endpoints");
    QTest::addColumn<QByteArrayList>("packets");
    QTest::addColumn<QStringList>("transcript");
    QTest::addColumn<QStringList>("messages");

    const QStringList getDeviceRows{"detail Standard Requst#000000#caebd8", "Standard Req#000000#f0e68c=Get Descriptor",
                                    "ADDR=0", "POINT#a9a9a9=0"};
    // Prefixes rows with the packet number they are expected at, so at(2, {"ADDR=0"}) yields "[2]
    // ADDR=0".
    auto at = [](int n, const QStringList& rows) {
        QStringList out;
        for (const QString& r : rows)
            out << QString("[%1] %2").arg(n).arg(r);
        return out;
    };

    // Packets 1 to 3 are SETUP, 4 to 6 the IN data stage and 7 to 9 the status stage. The 18 bytes
    // reach wLength at packet 5, so the descriptor is walked there, while the DATA row waits for
    // packet 8.
    QTest::newRow("device descriptor, wLength 18")
        << QVector<PointInfo>{}
        << setupStage(0, getDescriptor(1, 0, 18)) + inStages(0, kDeviceDescriptor) + statusOut(0)
        << at(1, {"start CTRL Transfer#7868ee"}) + at(2, getDeviceRows) +
               at(5, {"detail Device Descriptor#000000#caebd8"}) +
               at(8, {"DATA (18 tytes)#ba55d3=" + dump(kDeviceDescriptor)}) +
               at(9, {"end 1 ~ 9", "State#3cb371=Success"})
        << QStringList{kDeviceWalk, kDeviceProc};

    // 18 bytes fall short of wLength 64, so the data stage might still continue after packet 5.
    // The status stage shows that it is over, which moves the walk to packet 8.
    QTest::newRow("device descriptor, wLength 64, short answer walked at the status stage")
        << QVector<PointInfo>{}
        << setupStage(0, getDescriptor(1, 0, 64)) + inStages(0, kDeviceDescriptor) + statusOut(0)
        << at(1, {"start CTRL Transfer#7868ee"}) + at(2, getDeviceRows) +
               at(8, {"detail Device Descriptor#000000#caebd8", "DATA (18 tytes)#ba55d3=" + dump(kDeviceDescriptor)}) +
               at(9, {"end 1 ~ 9", "State#3cb371=Success"})
        << QStringList{kDeviceWalk, kDeviceProc};

    // The first two packets, an IN token and a NAK, come before the endpoint is known and produce
    // no transfer rows. After the configuration set is read, the same endpoint is recognised as
    // bulk and endpoint 2 as interrupt.
    QTest::newRow("configuration set teaches a bulk IN and an interrupt OUT endpoint")
        << QVector<PointInfo>{}
        << transaction(Pid::IN, 3, 1, {}, Pid::DATA0, Pid::NAK).mid(0, 1) + QByteArrayList{handshake(Pid::NAK)} +
               setupStage(3, getDescriptor(2, 0, 32)) + inStages(3, kConfigurationSet) + statusOut(3) +
               transaction(Pid::IN, 3, 1, hex("01020304"), Pid::DATA0) +
               transaction(Pid::OUT, 3, 2, hex("AABB"), Pid::DATA0)
        << at(3, {"start CTRL Transfer#7868ee"}) +
               at(4, {"detail Standard Requst#000000#caebd8", "Standard Req#000000#f0e68c=Get Descriptor", "ADDR=3",
                      "POINT#a9a9a9=0"}) +
               at(7, {"detail Config Descriptor#000000#caebd8", "detail Interface Descriptor#000000#caebd8",
                      "detail Endpoint Descriptor#000000#caebd8", "detail Endpoint Descriptor#000000#caebd8"}) +
               at(10, {"DATA (32 tytes)#ba55d3=" + dump(kConfigurationSet)}) +
               at(11, {"end 3 ~ 11", "State#3cb371=Success"}) + at(12, {"start BULK Transfer#7868ee"}) +
               at(13, {"IN#000000#f0e68c=69", "ADDR=3", "POINT#a9a9a9=1", "DATA (4 tytes)#ba55d3=01 02 03 04"}) +
               at(14, {"end 12 ~ 14", "State#3cb371=Success"}) + at(15, {"start INT Transfer#7868ee"}) +
               at(16, {"OUT#000000#f0e68c=e1", "ADDR=3", "POINT#a9a9a9=2", "DATA (2 tytes)#ba55d3=AA BB"}) +
               at(17, {"end 15 ~ 17", "State#3cb371=Success"})
        << kConfigurationWalk;

    // The 512-byte packet fills maxPacketSize and still ends its transfer, so the 10 bytes that
    // follow form a second transfer instead of being appended.
    QTest::newRow("bulk IN completes on a 512-byte packet")
        << QVector<PointInfo>{{2, 4, 1, 8, 512}}
        << transaction(Pid::IN, 4, 1, pattern(512), Pid::DATA0) + transaction(Pid::IN, 4, 1, pattern(10))
        << at(1, {"start BULK Transfer#7868ee"}) +
               at(2, {"IN#000000#f0e68c=69", "ADDR=4", "POINT#a9a9a9=1",
                      "DATA (512 tytes)#ba55d3=" + dump(pattern(512))}) +
               at(3, {"end 1 ~ 3", "State#3cb371=Success"}) + at(4, {"start BULK Transfer#7868ee"}) +
               at(5,
                  {"IN#000000#f0e68c=69", "ADDR=4", "POINT#a9a9a9=1", "DATA (10 tytes)#ba55d3=" + dump(pattern(10))}) +
               at(6, {"end 4 ~ 6", "State#3cb371=Success"})
        << QStringList{};

    // The new SETUP at packet 6 closes the old transfer with the range 1 ~ 5, so the cutting
    // packet belongs to the new one. Set Address is listed under ADDR=0 because its token still
    // uses the old address.
    QTest::newRow("SETUP cuts a running transfer, which fails")
        << QVector<PointInfo>{}
        << setupStage(0, getDescriptor(1, 0, 18)) + QByteArrayList{token(Pid::IN, 0, 0), handshake(Pid::NAK)} +
               setupStage(0, hex("0005070000000000")) + transaction(Pid::IN, 0, 0, {})
        << at(1, {"start CTRL Transfer#7868ee"}) + at(2, getDeviceRows) +
               at(6, {"end 1 ~ 5", "State#800000=Failed", "start CTRL Transfer#7868ee"}) +
               at(7, {"detail Standard Requst#000000#caebd8", "Standard Req#000000#f0e68c=Set Address", "ADDR=0",
                      "POINT#a9a9a9=0"}) +
               at(11, {"end 6 ~ 11", "State#3cb371=Success"})
        << QStringList{};

    // Isochronous transactions carry no handshake, so the end is noticed at the next token: the
    // SOF at packet 4 closes 2 ~ 3. The end marker finds nothing running and adds no row.
    QTest::newRow("isochronous: each transaction is a transfer, ended by the next token")
        << QVector<PointInfo>{{1, 2, 3, 8, 192}}
        << QByteArrayList{sof(1), token(Pid::IN, 2, 3),      dataPacket(Pid::DATA0, hex("11223344")),
                          sof(2), token(Pid::IN, 2, 3),      dataPacket(Pid::DATA0, hex("5566")),
                          sof(3), handshake(Pid::END_MARKER)}
        << at(2, {"start ISOC Transfer#7868ee"}) +
               at(3, {"IN#000000#f0e68c=69", "ADDR=2", "POINT#a9a9a9=3", "DATA (4 tytes)#ba55d3=11 22 33 44"}) +
               at(4, {"end 2 ~ 3", "State#3cb371=Success"}) + at(5, {"start ISOC Transfer#7868ee"}) +
               at(6, {"IN#000000#f0e68c=69", "ADDR=2", "POINT#a9a9a9=3", "DATA (2 tytes)#ba55d3=55 66"}) +
               at(7, {"end 5 ~ 6", "State#3cb371=Success"})
        << QStringList{};

    // The marker is fed as a fourth packet but does not raise the packet count, so the end row is
    // labelled 3 and its range stops at 3.
    QTest::newRow("end marker while running: the transfer is incomplete")
        << QVector<PointInfo>{} << setupStage(0, getDescriptor(1, 0, 18)) + QByteArrayList{handshake(Pid::END_MARKER)}
        << at(1, {"start CTRL Transfer#7868ee"}) + at(2, getDeviceRows) +
               at(3, {"end 1 ~ 3", "State#808080=Incomplete"})
        << QStringList{};

    // The host sends the same 4 bytes twice, refused at packets 4 to 6 and accepted at 7 to 9. The
    // DATA row must show 4 bytes, not 8.
    QTest::newRow("NAKed OUT data stage is collected once")
        << QVector<PointInfo>{}
        << setupStage(0, hex("2120000000000400")) + transaction(Pid::OUT, 0, 0, hex("80BB0000"), Pid::DATA1, Pid::NAK) +
               transaction(Pid::OUT, 0, 0, hex("80BB0000")) + transaction(Pid::IN, 0, 0, {})
        << at(1, {"start CTRL Transfer#7868ee"}) +
               at(2, {"detail Class Requst#000000#caebd8", "Class Req#000000#f0e68c=Class Request", "ADDR=0",
                      "POINT#a9a9a9=0"}) +
               at(11, {"DATA (4 tytes)#ba55d3=80 BB 00 00"}) + at(12, {"end 1 ~ 12", "State#3cb371=Success"})
        << QStringList{};

    // The NAK leaves the transfer open, so the STALL at packet 6 fails the range 1 ~ 6. The two
    // failed transfers list no endpoint or data rows; the one answered with NYET does.
    QTest::newRow("bulk OUT: NAK retried, STALL and ERR fail their transfer, NYET accepts")
        << QVector<PointInfo>{{2, 6, 2, 0, 512}}
        << transaction(Pid::OUT, 6, 2, hex("0102"), Pid::DATA0, Pid::NAK) +
               transaction(Pid::OUT, 6, 2, hex("0102"), Pid::DATA0, Pid::STALL) +
               transaction(Pid::OUT, 6, 2, hex("0102"), Pid::DATA0, Pid::PRE_ERR) +
               transaction(Pid::OUT, 6, 2, hex("0102"), Pid::DATA0, Pid::NYET)
        << at(1, {"start BULK Transfer#7868ee"}) + at(6, {"end 1 ~ 6", "State#800000=Failed"}) +
               at(7, {"start BULK Transfer#7868ee"}) + at(9, {"end 7 ~ 9", "State#800000=Failed"}) +
               at(10, {"start BULK Transfer#7868ee"}) +
               at(11, {"OUT#000000#f0e68c=e1", "ADDR=6", "POINT#a9a9a9=2", "DATA (2 tytes)#ba55d3=01 02"}) +
               at(12, {"end 10 ~ 12", "State#3cb371=Success"})
        << QStringList{};

    // The descriptor arrives at packet 5 with a NAK and again at packet 8 with an ACK. Just the
    // accepted copy is walked, so its block is numbered 8 and the debug lines occur once.
    QTest::newRow("refused descriptor answer is walked once")
        << QVector<PointInfo>{}
        << setupStage(0, getDescriptor(1, 0, 18)) +
               transaction(Pid::IN, 0, 0, kDeviceDescriptor, Pid::DATA1, Pid::NAK) + inStages(0, kDeviceDescriptor) +
               statusOut(0)
        << at(1, {"start CTRL Transfer#7868ee"}) + at(2, getDeviceRows) +
               at(8, {"detail Device Descriptor#000000#caebd8"}) +
               at(11, {"DATA (18 tytes)#ba55d3=" + dump(kDeviceDescriptor)}) +
               at(12, {"end 1 ~ 12", "State#3cb371=Success"})
        << QStringList{kDeviceWalk, kDeviceProc};

    // The first SETUP has the right length but a DATA1 PID; the second has DATA0 but 7 request
    // bytes, which makes 10 bytes in total. Both still open a transfer, and the second cuts the
    // first.
    QTest::newRow("SETUP stage that is not an 11-byte DATA0 gets no request rows")
        << QVector<PointInfo>{}
        << QByteArrayList{token(Pid::SETUP, 0, 0), dataPacket(Pid::DATA1, getDescriptor(1, 0, 18)), handshake(Pid::ACK),
                          token(Pid::SETUP, 0, 0), dataPacket(Pid::DATA0, hex("80060001000012")),   handshake(Pid::ACK)}
        << at(1, {"start CTRL Transfer#7868ee"}) +
               at(4, {"end 1 ~ 3", "State#800000=Failed", "start CTRL Transfer#7868ee"})
        << QStringList{};
}

void TestTransfers::stream()
{
    QFETCH(QVector<PointInfo>, endpoints);
    QFETCH(QByteArrayList, packets);
    QFETCH(QStringList, transcript);
    QFETCH(QStringList, messages);

    // Has to precede the feed, since QTest matches announced messages as they are output.
    expectMessages(messages);
    Stream s;
    for (PointInfo info : endpoints)
        s.p.savePointInfo(&info);
    s.feed(packets);

    QCOMPARE(s.transcript, transcript);
    QCOMPARE(s.messages, messages);
    // The decoder holds the stage in two places, and they must agree once the last packet is in.
    QCOMPARE(s.p.transferHead.stage, s.p.transfer.stage);
}

void TestTransfers::requestRows_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("row");

    // Bits 5 and 6 of the first request byte select the kind: 0 standard, 1 class, 2 vendor, 3
    // reserved. The rows of this table go through these kinds.
    QTest::newRow("standard") << hex("0009010000000000") << "Standard Req#000000#f0e68c=Set Configuration";
    // No descriptor has said what interface 0 is: the class request has no name of its own.
    QTest::newRow("class request of an unknown class")
        << hex("2101000000000000") << "Class Req#000000#f0e68c=Class Request";
    QTest::newRow("vendor request") << hex("C033000000000000") << "Vendor Req#000000#f0e68c=Vendor Request";
    // Code 6 would be Get Descriptor in a standard request. The vendor bits in 0x40 take
    // precedence, so that name must not appear.
    QTest::newRow("vendor request with a standard code")
        << hex("4006000100001200") << "Vendor Req#000000#f0e68c=Vendor Request";
    // For kind 3 the code is still looked up by its standard name; the next row shows what a code
    // without one gives.
    QTest::newRow("kind 3") << hex("6031000000000000") << "Reserved Req#000000#f0e68c=Set Isoch Delay";
    QTest::newRow("kind 3, unnamed code 2") << hex("E002000000000000") << "Reserved Req#000000#f0e68c=Unknown Request";
}

void TestTransfers::requestRows()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, row);

    Stream s;
    // setupStage addresses endpoint 0, so its token is swapped for one to endpoint 5, which proves
    // that the POINT row comes from the token.
    s.feed(QByteArrayList{token(Pid::SETUP, 9, 5)} + setupStage(9, request).mid(1));
    // The first two transcript entries, the transfer start and the detail title, are skipped.
    QCOMPARE(s.transcript.mid(2), (QStringList{"[2] " + row, "[2] ADDR=9", "[2] POINT#a9a9a9=5"}));
}

void TestTransfers::malformedDescriptors_data()
{
    QTest::addColumn<int>("wLength");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("probes");

    // Claims a wTotalLength of 0x1A, 26 bytes, although the answer built from it below has 9 + 9 +
    // 4 = 22. The field is shown as sent.
    const QByteArray config = hex("09021A00010100803 2");
    QTest::newRow("bLength 0 ends the walk, unknown types are skipped")
        << 22 << config + hex("0921110100012 23F00") + hex("0004 0000")
        << QStringList{walkLine(2, 9), "----------------ConfigDescriptorProc", walkLine(0x21, 9), walkLine(4, 0)}
        << QStringList{"Config Descriptor/wTotalLength=0x001a"};
    QTest::newRow("bLength 255 copied up to the record")
        << 20 << hex("FF01") + kDeviceDescriptor.mid(2) + hex("0102") << QStringList{walkLine(1, 255), kDeviceProc}
        << QStringList{"Device Descriptor/bLength=255", "Device Descriptor/bNumConfigurations=0x01"};
    // A single byte cannot hold both bLength and bDescriptorType, so the walk stops without
    // printing a line for it.
    QTest::newRow("one byte left ends the walk")
        << 19 << kDeviceDescriptor + hex("05") << QStringList{kDeviceWalk, kDeviceProc}
        << QStringList{"Device Descriptor/idProduct=0x5678"};
    // A descriptor cut short shows the fields that arrived, then how many of its bytes did.
    QTest::newRow("truncated last descriptor shows the fields that arrived")
        << 30 << kConfigurationSet.left(30) << kConfigurationWalk
        << QStringList{"Endpoint Descriptor/     size=512",
                       "Endpoint Descriptor/(7 of 7 bytes received)=<missing>",
                       "Endpoint Descriptor@2/     numb=0x02",
                       "Endpoint Descriptor@2/     transType=0x03",
                       "Endpoint Descriptor@2/     size=<missing>",
                       "Endpoint Descriptor@2/bInterval=<missing>",
                       "Endpoint Descriptor@2/(5 of 7 bytes received)="};
    // The 4 bytes cover bLength, bDescriptorType and bcdUSB, so bDeviceClass is the first field
    // that must be absent.
    QTest::newRow("answer cut inside a descriptor shows no field it did not send")
        << 4 << kDeviceDescriptor.left(4) << QStringList{kDeviceWalk, kDeviceProc}
        << QStringList{"Device Descriptor/bcdUSB=0x0200", "Device Descriptor/bDeviceClass=<missing>",
                       "Device Descriptor/bNumConfigurations=<missing>", "Device Descriptor/(4 of 18 bytes received)="};
    // 11 bytes arrive: the two-byte header, four UTF-16 units and one odd byte. The text must be
    // "Test", bounded by what was received and not by the claimed 255.
    QTest::newRow("short string answer with bLength 255")
        << 255 << hex("FF03540065007300740000") << QStringList{walkLine(3, 255), "----------------StringDescriptorProc"}
        << QStringList{"String Descriptor/bLength=255", "String Descriptor/wData=Test"};
    // A length of 0 gives no way to step forward, so one line is printed and the walk ends at
    // once.
    QTest::newRow("a set of only bLength 0")
        << 64 << hex("0002000000000000") << QStringList{walkLine(2, 0)} << QStringList{};
}

void TestTransfers::malformedDescriptors()
{
    QFETCH(int, wLength);
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, probes);

    expectMessages(messages);
    Stream s;
    // Junk past the collected bytes shows up in a field if the walk reads beyond them.
    std::memset(s.p.controlData.get(), 0xAA, dataParse::kControlDataSize);
    // The requested type is read from the answer's second byte, so each row asks for the
    // descriptor it then receives.
    s.feed(setupStage(1, getDescriptor(answer[1], 0, wLength)) + inStages(1, answer) + statusOut(1));

    QCOMPARE(s.messages, messages);
    // Splits at the first "=". An item ending in "=" expects the line to be present with an empty
    // value.
    for (const QString& item : probes)
        QCOMPARE(probe(s.blocks, item.section('=', 0, 0)), item.section('=', 1));
    // Bad descriptor contents do not fail the transfer; its state depends on the handshakes.
    QVERIFY(s.transcript.last().endsWith("State#3cb371=Success"));
}

void TestTransfers::walkedDescriptorTypes_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("titles");

    // The HID report descriptor of a mouse: its first bytes read as a device descriptor of
    // bLength 5, then one of bLength 133, if taken for a chain of descriptors.
    const QByteArray report = hex("05010902A1018501 0901A10005091901 2905150025019505 7501810295017503"
                                  "8103050116 01F826FF07750C9502 0930093181061581 257F750895010938"
                                  "8106C0050C0A3802 95018106C0");
    const QString device = "Device Descriptor#000000#caebd8";
    QTest::newRow("device descriptor, type 0x01") << getDescriptor(0x01, 0, 18) << kDeviceDescriptor
                                                  << QStringList{kDeviceWalk, kDeviceProc} << QStringList{device};
    // The requested type decides whether the answer is walked, and the answer's own type byte
    // decides how. The device descriptor returned here is therefore still decoded as one.
    QTest::newRow("highest standard type 0x1F") << getDescriptor(0x1F, 0, 18) << kDeviceDescriptor
                                                << QStringList{kDeviceWalk, kDeviceProc} << QStringList{device};
    QTest::newRow("type 0x20 is not walked")
        << getDescriptor(0x20, 0, 18) << kDeviceDescriptor << QStringList{} << QStringList{};
    QTest::newRow("HID report descriptor, type 0x22, is one block of items")
        << hex("8106002200004B00") << report << QStringList{} << QStringList{"HID Report Descriptor#000000#caebd8"};
    QTest::newRow("HID descriptor, type 0x21, is walked")
        << hex("8106002100000900") << hex("092110010001224b00") << QStringList{walkLine(0x21, 9)}
        << QStringList{"HID Descriptor#000000#caebd8"};
    QTest::newRow("device qualifier, type 0x06")
        << getDescriptor(0x06, 0, 10) << hex("0a060002000000400100") << QStringList{walkLine(0x06, 10)}
        << QStringList{"Device Qualifier Descriptor#000000#caebd8"};
    // 0xA0 marks a class request, so the walk also has to accept GET_DESCRIPTOR of that kind, in
    // contrast to the vendor request 0xC0 in the next row.
    QTest::newRow("hub descriptor, the hub class's GET_DESCRIPTOR")
        << hex("A006002900000900") << hex("092904a90032641e00") << QStringList{walkLine(0x29, 9)}
        << QStringList{"Hub Descriptor#000000#caebd8"};
    QTest::newRow("a vendor GET_DESCRIPTOR code is not walked")
        << hex("C006000100001200") << kDeviceDescriptor << QStringList{} << QStringList{};
}

// A descriptor request's data stage is walked only for the standard and the decoded class
// descriptor types; a HID report descriptor is decoded as items; for the others it is
// collected and shown whole, with no detail blocks made up from its bytes.
void TestTransfers::walkedDescriptorTypes()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, titles);

    expectMessages(messages);
    Stream s;
    // Packets of 8 bytes split the longer answers, 18 bytes into 8, 8 and 2, so the descriptor
    // must be assembled before it is decoded.
    s.feed(setupStage(1, request) + inStages(1, answer, 8) + statusOut(1));

    QCOMPARE(s.messages, messages);
    QStringList got;
    for (const ParseEntry& e : s.blocks)
        got << QString::fromStdString(e.first);
    // The first block describes the request itself and is skipped.
    QCOMPARE(got.mid(1), titles);
    // The DATA row is numbered by the status stage's data packet, one before the final handshake,
    // hence the count minus 1.
    QVERIFY2(s.transcript.contains(QString("[%1] DATA (%2 tytes)#ba55d3=%3")
                                       .arg(s.p.get_package_count() - 1)
                                       .arg(answer.size())
                                       .arg(dump(answer))),
             qPrintable(s.transcript.join('\n')));
    QVERIFY(s.transcript.last().endsWith("State#3cb371=Success"));
}

void TestTransfers::classTraffic_data()
{
    QTest::addColumn<QByteArray>("configuration");
    QTest::addColumn<QByteArrayList>("traffic");
    QTest::addColumn<QStringList>("rows");    // transcript rows that must be there
    QTest::addColumn<QStringList>("probes");  // "Title/field=value"

    // The optical mouse: configuration, interface 0 of class HID, HID descriptor, endpoint.
    QTest::newRow("HID interface: Set Idle, then Get Report to its endpoint")
        << hex("09022200010100a031"
               "090400000103010200"
               "092110010001224b00"
               "0705810307000a")
        << setupStage(1, hex("210a000000000000")) + transaction(Pid::IN, 1, 0, {}) +
               setupStage(1, hex("a201000181000800")) + inStages(1, hex("0102030405060708"), 8) + statusOut(1)
        << QStringList{"Class Req#000000#f0e68c=Set Idle", "Class Req#000000#f0e68c=Get Report"}
        << QStringList{"HID Descriptor/wDescriptorLength=75", "Class Requst/bRequest=0x0a",
                       "Class Requst@2/bRequest=0x01"};
    // A bulk-only mass storage interface with bulk IN 0x81 and OUT 0x02 of 64 bytes.
    const QByteArray cbw = hex("5553424301000000240000008000061200000024") + QByteArray(11, '\0');
    // 13 bytes: signature, the same tag 1 as in the CBW, residue 0 and status 0.
    const QByteArray csw = hex("55534253010000000000000000");
    QTest::newRow("mass storage: a CBW out, a CSW in, a 31-byte packet elsewhere")
        << hex("09022000010100803 2"
               "090400000208065000"
               "07058102400000"
               "07050202400000")
        << setupStage(1, hex("a1fe000000000100")) + inStages(1, hex("00"), 64) + statusOut(1) +
               transaction(Pid::OUT, 1, 2, cbw) + transaction(Pid::IN, 1, 1, csw) +
               setupStage(1, hex("4001000000001f00")) + transaction(Pid::OUT, 1, 0, cbw) +
               transaction(Pid::IN, 1, 0, {})
        << QStringList{"Class Req#000000#f0e68c=Get Max LUN", "Vendor Req#000000#f0e68c=Vendor Request"}
        << QStringList{"Command Block Wrapper/     Operation Code=0x12", "Command Status Wrapper/bCSWStatus=0x00",
                       "Command Block Wrapper@2/bCBWLUN=<missing>"};
    // A CDC ACM function: communications interface 0 with its functional descriptors, data
    // interface 1; class requests to either are named by the CDC table.
    QTest::newRow("CDC ACM: functional descriptors and Set Line Coding")
        << hex("09024300020100803 2"
               "090400000102020000"
               "0524001001"
               "0524010001"
               "04240202"
               "0524060001"
               "07058303080010"
               "090401000 20a000000"
               "07050102400000"
               "07058102400000")
        << setupStage(1, hex("2120000000000700")) + transaction(Pid::OUT, 1, 0, hex("80250000000008")) +
               transaction(Pid::IN, 1, 0, {}) + setupStage(1, hex("2122030001000000")) + transaction(Pid::IN, 1, 0, {})
        << QStringList{"Class Req#000000#f0e68c=Set Line Coding", "Class Req#000000#f0e68c=Set Control Line State"}
        << QStringList{"Header Functional Descriptor/bcdCDC=0x0110",
                       "Call Management Functional Descriptor/bDataInterface=0x01",
                       "Union Functional Descriptor/bSubordinateInterface0=0x01"};
}

// What the configuration set said names the class requests that follow and marks the mass
// storage endpoints whose wrappers are decoded.
void TestTransfers::classTraffic()
{
    QFETCH(QByteArray, configuration);
    QFETCH(QByteArrayList, traffic);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, probes);

    Stream s;
    // The configuration comes first because the decoding of the traffic depends on the interfaces
    // and endpoints it describes.
    s.feed(setupStage(1, getDescriptor(0x02, 0, configuration.size())) + inStages(1, configuration, 64) + statusOut(1) +
           traffic);
    // Compares row endings, so the packet number in front does not matter.
    for (const QString& row : rows)
        QVERIFY2(
            std::any_of(s.transcript.begin(), s.transcript.end(), [&](const QString& t) { return t.endsWith(row); }),
            qPrintable(row + " missing in:\n" + s.transcript.join('\n')));
    for (const QString& p : probes)
        QCOMPARE(probe(s.blocks, p.section('=', 0, 0)), p.section('=', 1));
}

void TestTransfers::longDataStage_data()
{
    QTest::addColumn<int>("packets");
    QTest::addColumn<int>("count");

    // 32 packets of 64 bytes give exactly the wLength of 2048 set in longDataStage, so nothing is
    // cut from the data itself, just from its hex dump.
    QTest::newRow("2048 bytes, the dump cut at 1365") << 32 << 2048;
    // Bytes past wLength are no part of the data stage; the completion says it was cut.
    QTest::newRow("70400 bytes for wLength 2048, 2048 collected") << 1100 << 2048;
}

void TestTransfers::longDataStage()
{
    QFETCH(int, packets);
    QFETCH(int, count);

    Stream s;
    // A vendor IN request with wLength 0x0800, 2048 bytes; being a vendor request, its data is not
    // walked as descriptors.
    s.feed(setupStage(0, hex("C001000000000008")));
    for (int i = 0; i < packets; ++i)
        s.feed(transaction(Pid::IN, 0, 0, pattern(64)));
    s.feed(statusOut(0));

    const QString prefix = QString("[%1] DATA (%2 tytes)#ba55d3=").arg(s.p.get_package_count() - 1).arg(count);
    const QStringList rows = s.transcript.filter(prefix);
    QCOMPARE(rows.size(), 1);
    const QString shown = rows.first().mid(prefix.size());
    // A dumped byte takes two digits and a space, except that the last has no space: 1365 bytes
    // give 3 * 1365 - 1 = 4094 characters.
    QCOMPARE(shown.size(), 3 * kMaxHexDumpBytes - 1);
    // 22 repeats of 64 bytes are 1408, just enough to cover the 1365 compared; 21 would give 1344.
    QCOMPARE(shown, dump(QByteArray(pattern(64)).repeated(22).left(kMaxHexDumpBytes)));
    // A transfer keeps what its request asked for (at most 65535 bytes) and says when it
    // carried more.
    const QStringList cut = s.transcript.filter("DATA cut#800000=");
    // The notice is expected once when more was sent than collected, 70400 against 2048, and not
    // at all when both are 2048.
    QCOMPARE(cut.size(), count < packets * 64 ? 1 : 0);
}

void TestTransfers::endpointsLearned()
{
    expectMessages(kConfigurationWalk);
    Stream s;
    s.feed(setupStage(7, getDescriptor(2, 0, 32)) + inStages(7, kConfigurationSet) + statusOut(7));

    // Zeroed first, so a field that getPointInfo leaves unset compares as 0 and not as a random
    // value.
    PointInfo in{}, out{};
    QVERIFY(s.p.getPointInfo(7, 1, &in));
    QVERIFY(s.p.getPointInfo(7, 2, &out));
    // Type 2 is bulk and direction 8 means IN, taken from endpoint address 0x81. The device
    // address 7 is not in the descriptor; it comes from the tokens.
    QCOMPARE((QVector<int>{in.type, in.address, in.endpoint, in.direction, in.maxPacketSize}),
             (QVector<int>{2, 7, 1, 8, 512}));
    QCOMPARE((QVector<int>{out.type, out.address, out.endpoint, out.direction, out.maxPacketSize}),
             (QVector<int>{3, 7, 2, 0, 8}));
    // One entry per endpoint descriptor; reading the set must not add others, such as one for
    // endpoint 0.
    QCOMPARE(s.p.pointInfoCount, 2);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestTransfers)
#include "tst_transfers.moc"
