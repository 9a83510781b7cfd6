// What a collected descriptor data stage puts into the parse view, the device table and the
// endpoint table: descriptors cut short, other-speed configurations, strings of any content;
// and, fed packet by packet, the collection of a long report descriptor and the mass storage
// wrappers by direction.
#include "dataparse.h"
#include "descriptorstage.h"
#include "devicetree.h"
#include "parseresult.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <algorithm>

#include <cstring>
#include <iostream>
#include <sstream>

namespace {

QByteArray hex(const char* text)
{
    // Characters that are not hex digits are skipped, so a space inside a digit pair does no harm:
    // "803 2" at the end of a configuration header reads as 80 32.
    return QByteArray::fromHex(text);
}

// wValue holds the descriptor type in its high byte and the index in its low byte, so type 3 with
// index 2 gives 0x0302. The request is a standard one to the device; a caller that needs another
// recipient changes bmRequestType afterwards.
SetupDataPackage getDescriptor(int type, int index, int wLength)
{
    SetupDataPackage s;
    s.bmRequestType = 0x80;
    s.bRequest = Request::GET_DESCRIPTOR;
    s.wValue = uint16_t(type << 8 | index);
    s.wIndex = 0;
    s.wLength = uint16_t(wLength);
    return s;
}

// One collected data stage: the request's descriptor type and index, and the bytes that came.
struct Stage {
    // The data may be shorter than the descriptor's own bLength, which is how the rows model a
    // stage cut short. Its size is also used as the request's wLength, except for the hub rows,
    // which ask for 255.
    int address;
    int type;
    int index;
    QByteArray data;
};
using Stages = QVector<Stage>;

}  // namespace

// The macro specialises a Qt template and must stand at global scope, so the unnamed namespace is
// closed before it and opened again after it. It is needed before Stages can be a column type.
Q_DECLARE_METATYPE(Stages)

namespace {

// The value of a block's line: "Title/field" in the first block of that title, "Title@2/field"
// in the second; "<missing>" when there is no such line.
QString probe(const ParseQueue& blocks, const QString& where)
{
    // The field is everything after the first slash, so a field name may itself contain slashes.
    // Without an "@" the first block of the title is meant. "Device Descriptor@2/idVendor" gives
    // title "Device Descriptor", block 2 and field "idVendor".
    const QString block = where.section('/', 0, 0);
    const QString field = where.section('/', 1);
    const QString title = block.section('@', 0, 0);
    int wanted = block.contains('@') ? block.section('@', 1).toInt() : 1;
    // The counter goes down just on a block whose title matches, since && skips the decrement
    // otherwise. If the wanted block lacks the field, the counter drops below zero on later
    // matches and the search ends at "<missing>", not at a value from a later block.
    for (const ParseEntry& e : blocks)
        if (QString::fromStdString(e.first) == title + "#000000#caebd8" && --wanted == 0)
            for (const ParseParam& line : e.second)
                if (QString::fromStdString(line.field) == field)
                    return QString::fromStdString(line.value);
    // A line that exists with an empty value returns "", so this text keeps "no such line" apart
    // from "line without a value". The probes for the "bytes received" lines depend on that
    // difference.
    return "<missing>";
}

// "address.endpoint=type/max packet" of the endpoint table, "none" without an entry.
QString pointText(dataParse& p, int address, int endpoint)
{
    // An endpoint without an entry gives "none", which lets a row state that nothing was filed.
    // Otherwise the text is the numeric type and the packet size, so bulk with 64 bytes reads
    // "2/64".
    PointInfo info;
    if (!p.getPointInfo(address, endpoint, &info))
        return "none";
    return QString("%1/%2").arg(info.type).arg(info.maxPacketSize);
}

QString repeat(const QString& s, int n)
{
    QString out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// A string descriptor of these characters.
QByteArray stringDescriptor(const QString& text)
{
    QByteArray d;
    // bLength counts the two header bytes and two bytes for each UTF-16 unit, and must fit in one
    // byte: 126 units give 254, and 127 would give 256. A character outside the basic plane counts
    // as two units.
    d += char(2 + 2 * text.size());
    d += char(3);
    for (const QChar c : text) {
        // The low byte of a unit goes first, as USB sends 16-bit values.
        d += char(c.unicode() & 0xFF);
        d += char(c.unicode() >> 8);
    }
    return d;
}

// A mass storage device at full speed: bulk IN 1 and OUT 2 of 64 bytes.
const QByteArray kFullSpeedSet = hex("09022000010100803 2"
                                     "090400000208065000"
                                     "07058102400000"
                                     "07050202400000");
// The same device at its other speed (as a high-speed device would describe it): class 0xff,
// bulk endpoints of 512 bytes.
const QByteArray kOtherSpeedSet = hex("09072000010100803 2"
                                      "0904000002FF000000"
                                      "07058102000200"
                                      "07050202000200");
// A full 18-byte device descriptor with ids 1111:2222. Its product string index is 2, which is why
// the rows send their strings as type 3 with index 2 and expect them as the device's product name.
const QByteArray kDevice = hex("1201000200000040111122220001010203 01");

// ---- packets as a host and a device put them on the bus (CRC bits left 0) ----

QByteArray token(uint8_t pid, int addr, int endpoint)
{
    // The 7-bit address and the 4-bit endpoint share two bytes: the endpoint's lowest bit is bit 7
    // of the first, its upper three bits start the second. Address 3 with endpoint 1 gives 83 00,
    // with endpoint 2 it gives 03 01.
    QByteArray t(3, '\0');
    t[0] = char(pid);
    t[1] = char((addr & 0x7F) | ((endpoint & 1) << 7));
    t[2] = char((endpoint >> 1) & 0x07);
    return t;
}

// One complete transaction: token, data packet and ACK. The two zero bytes after the payload take
// the place of the CRC16, so the decoder sees the right packet length.
QByteArrayList transaction(uint8_t tokenPid, int addr, int endpoint, const QByteArray& payload,
                           uint8_t dataPid = Pid::DATA1)
{
    return {token(tokenPid, addr, endpoint), char(dataPid) + payload + QByteArray(2, '\0'),
            QByteArray(1, char(Pid::ACK))};
}

// Feeds packets as the parse dispatch loop does and keeps every detail block.
void feed(dataParse& p, const QByteArrayList& packets, ParseQueue& blocks)
{
    // The clock is static, so it goes on rising over several feed calls and over the tests. A
    // SETUP fed in one call and its data stage fed in the next therefore have increasing times.
    static uint64_t time = 1000000;
    for (const QByteArray& packet : packets) {
        time += 1000;
        const auto* bytes = reinterpret_cast<const unsigned char*>(packet.constData());
        while (ParseResult::has(p.PackageParse(bytes, packet.size(), time), ParseResult::PassAgain)) {}
        // A packet may need several passes, and the loop above repeats it with the same time until
        // no further pass is asked for. The blocks are moved out after the last pass, before the
        // row queues are cleared for the next packet.
        for (ParseEntry& e : p.getImageParseValue())
            blocks.push_back(std::move(e));
        p.clearRowQueues();
    }
}

}  // namespace

// The tests enter the decoder at two levels. walk and json hand a finished data stage straight to
// descriptorstage::decode; the other two feed bus packets, so collecting the stage and matching
// endpoints are covered too.
class TestDescriptorWalk : public QObject
{
    Q_OBJECT

private slots:
    void walk_data();
    void walk();
    void json();
    void reportDescriptorPast64K();
    void massStorageWrappers_data();
    void massStorageWrappers();
};

// A row runs its stages on one decoder and then checks three results of them: the detail blocks,
// the endpoint table and the device tree. An empty probe or endpoint list checks nothing, so a
// missing entry has to be stated as "<missing>" or "none".
void TestDescriptorWalk::walk_data()
{
    QTest::addColumn<Stages>("stages");
    QTest::addColumn<QStringList>("probes");     // "Title/field=value" of the parse view's blocks
    QTest::addColumn<QStringList>("endpoints");  // "address.endpoint=type/max packet"
    QTest::addColumn<QString>("tree");           // the device tree's text

    // Eight bytes reach as far as bMaxPacketSize0 at offset 7. idVendor starts at offset 8, so it
    // and what follows get no line, and the tree names the cut instead of printing ids.
    QTest::newRow("device descriptor cut by wLength 8")
        << Stages{{0, 1, 0, kDevice.left(8)}}
        << QStringList{"Device Descriptor/bMaxPacketSize0=0x40", "Device Descriptor/idVendor=<missing>",
                       "Device Descriptor/bNumConfigurations=<missing>", "Device Descriptor/(8 of 18 bytes received)="}
        << QStringList{} << "Device 0: device descriptor cut at 8 bytes, speed unknown\n";
    // The record still holds the first device's 1111:2222 past the second one's bLength.
    QTest::newRow("device descriptor bLength 4 after another device")
        << Stages{{0, 1, 0, kDevice}, {0, 1, 0, hex("04010002") + kDevice.mid(4)}}
        << QStringList{"Device Descriptor/idVendor=0x1111", "Device Descriptor@2/bcdUSB=0x0200",
                       "Device Descriptor@2/bDeviceClass=<missing>", "Device Descriptor@2/idVendor=<missing>",
                       "Device Descriptor@2/(4 of 18 bytes received)="}
        << QStringList{} << "Device 0: device descriptor cut at 4 bytes, speed unknown\n";
    // The first stage leaves a partial device at address 0 and the second must replace it. Its own
    // block, the second one, carries no note about missing bytes.
    QTest::newRow("a whole descriptor after a cut one completes the device")
        << Stages{{0, 1, 0, kDevice.left(8)}, {0, 1, 0, kDevice}}
        << QStringList{"Device Descriptor@2/idProduct=0x2222", "Device Descriptor@2/(8 of 18 bytes received)=<missing>"}
        << QStringList{} << "Device 0: 1111:2222, speed unknown\n";
    // The audio fields depend on the endpoint's own bLength, not on the interface being an audio
    // one: of two endpoints in one interface, the 7-byte one has none. The second one's attributes
    // 0x0D give type 1, and 00 01 is 256 bytes, hence "3.2=1/256".
    QTest::newRow("7-byte endpoint has no audio fields, a 9-byte one has")
        << Stages{{3, 2, 0, hex("09021B00010100803 2 090400000101020000 07058102400000 0905020D000101 0203")}}
        << QStringList{"Endpoint Descriptor/bInterval=0x00", "Endpoint Descriptor/bRefresh=<missing>",
                       "Endpoint Descriptor/bSynchAddress=<missing>", "Endpoint Descriptor@2/bRefresh=0x02",
                       "Endpoint Descriptor@2/bSynchAddress=0x03"}
        << QStringList{"3.1=2/64", "3.2=1/256"}
        << "Device 3: no device descriptor seen, speed unknown\n"
           "  Configuration 1: bmAttributes 0x80, bMaxPower 100 mA\n"
           "    Interface 0.0: Audio (0x01), subclass 0x02, protocol 0x00, Audio Streaming (UAC1)\n"
           "      Endpoint 1 IN: Bulk, max packet 64, interval 0\n"
           "      Endpoint 2 OUT: Isochronous, max packet 256, interval 1\n";
    // 9 + 9 + 7 = 25 bytes are whole descriptors, which leaves five for the second endpoint. They
    // include the address and attributes but just half of the packet size. The endpoint table
    // needs the size and gets no entry, while the tree still lists the endpoint with its type.
    QTest::newRow("set cut inside an endpoint: the tables take what arrived")
        << Stages{{3, 2, 0, kFullSpeedSet.left(30)}}
        << QStringList{"Endpoint Descriptor@2/     transType=0x02", "Endpoint Descriptor@2/     size=<missing>",
                       "Endpoint Descriptor@2/(5 of 7 bytes received)="}
        << QStringList{"3.1=2/64", "3.2=none"}
        << "Device 3: no device descriptor seen, speed unknown\n"
           "  Configuration 1: bmAttributes 0x80, bMaxPower 100 mA\n"
           "    Interface 0.0: Mass Storage (0x08), subclass 0x06, protocol 0x50\n"
           "      Endpoint 1 IN: Bulk, max packet 64, interval 0\n"
           "      Endpoint 2 OUT: Bulk, descriptor cut at 5 bytes\n";
    // bConfigurationValue is the byte at offset 5 and five bytes end just before it. Without that
    // number the configuration cannot be filed, so address 3 does not become a device at all.
    QTest::newRow("configuration cut before bConfigurationValue files nothing")
        << Stages{{3, 2, 0, kFullSpeedSet.left(5)}}
        << QStringList{"Config Descriptor/bNumInterfaces=0x01", "Config Descriptor/bConfigurationValue=<missing>",
                       "Config Descriptor/(5 of 9 bytes received)="}
        << QStringList{} << "No devices\n";
    // Both sets have configuration value 1 and the same endpoint addresses. The second must not
    // overwrite the first: the endpoint table keeps 64 bytes, the speed in use, and the 512-byte
    // endpoints appear just in the tree's separate entry.
    QTest::newRow("other speed configuration kept apart")
        << Stages{{3, 2, 0, kFullSpeedSet}, {3, 7, 0, kOtherSpeedSet}}
        << QStringList{"Other Speed Configuration Descriptor/bLength=9",
                       "Other Speed Configuration Descriptor/bDescriptorType=0x07",
                       "Interface Descriptor@2/bInterfaceClass=0xff"}
        << QStringList{"3.1=2/64", "3.2=2/64"}
        << "Device 3: no device descriptor seen, speed unknown\n"
           "  Configuration 1: bmAttributes 0x80, bMaxPower 100 mA\n"
           "    Interface 0.0: Mass Storage (0x08), subclass 0x06, protocol 0x50\n"
           "      Endpoint 1 IN: Bulk, max packet 64, interval 0\n"
           "      Endpoint 2 OUT: Bulk, max packet 64, interval 0\n"
           "  Other Speed Configuration 1: bmAttributes 0x80, bMaxPower 100 mA\n"
           "    Interface 0.0: Vendor Specific (0xff), subclass 0x00, protocol 0x00\n"
           "      Endpoint 1 IN: Bulk, max packet 512, interval 0\n"
           "      Endpoint 2 OUT: Bulk, max packet 512, interval 0\n";
    // mid(9) removes the configuration header, so the data starts with an interface. Its block is
    // shown, but the endpoints that follow do not change the table, nor do they join the
    // configuration filed earlier for the same address.
    QTest::newRow("interfaces without a configuration before them join none")
        << Stages{{3, 2, 0, kFullSpeedSet}, {3, 4, 0, kOtherSpeedSet.mid(9)}}
        << QStringList{"Interface Descriptor@2/bInterfaceClass=0xff"} << QStringList{"3.1=2/64", "3.2=2/64"}
        << "Device 3: no device descriptor seen, speed unknown\n"
           "  Configuration 1: bmAttributes 0x80, bMaxPower 100 mA\n"
           "    Interface 0.0: Mass Storage (0x08), subclass 0x06, protocol 0x50\n"
           "      Endpoint 1 IN: Bulk, max packet 64, interval 0\n"
           "      Endpoint 2 OUT: Bulk, max packet 64, interval 0\n";
    // bLength 1 cannot say where the next descriptor starts: the walk stops there.
    QTest::newRow("bLength 1 ends the walk")
        << Stages{{3, 2, 0, kFullSpeedSet.left(18) + hex("01") + kFullSpeedSet.mid(18)}}
        << QStringList{"Interface Descriptor/bInterfaceClass=0x08", "Endpoint Descriptor/bLength=<missing>"}
        << QStringList{"3.1=none"}
        << "Device 3: no device descriptor seen, speed unknown\n"
           "  Configuration 1: bmAttributes 0x80, bMaxPower 100 mA\n"
           "    Interface 0.0: Mass Storage (0x08), subclass 0x06, protocol 0x50\n";
    // A newline in a product string must not start a line that looks like a device of its own.
    QTest::newRow("control characters in a string escaped")
        << Stages{{0, 1, 0, kDevice}, {0, 3, 2, stringDescriptor("x\nDevice 9: fake \"x\"\x1b[2J\x07")}}
        << QStringList{"String Descriptor/wData=x\\nDevice 9: fake \"x\"\\x1b[2J\\x07"} << QStringList{}
        << "Device 0: 1111:2222 \"x\\nDevice 9: fake \"x\"\\x1b[2J\\x07\", speed unknown\n";
    // 62 units make a descriptor of 126 bytes but 186 bytes of UTF-8, so a limit counted in text
    // bytes would show up here in the block or in the tree.
    const QString wide = repeat(QString(QChar(0x4E2D)), 62);
    QTest::newRow("62-character product string kept whole")
        << Stages{{0, 1, 0, kDevice}, {0, 3, 2, stringDescriptor(wide)}}
        << QStringList{"String Descriptor/wData=" + wide} << QStringList{}
        << "Device 0: 1111:2222 \"" + wide + "\", speed unknown\n";
    // 126 units make bLength 254, twice the 126 bytes the string record can show. The whole text
    // is still expected, with no line about missing bytes, so it has to be taken from the
    // collected data.
    const QString longest = repeat("y", 126);
    QTest::newRow("126-unit string past the record kept whole")
        << Stages{{0, 1, 0, kDevice}, {0, 3, 2, stringDescriptor(longest)}}
        << QStringList{"String Descriptor/bLength=254", "String Descriptor/wData=" + longest,
                       "String Descriptor/(126 of 254 bytes received)=<missing>"}
        << QStringList{} << "Device 0: 1111:2222 \"" + longest + "\", speed unknown\n";
    // "abc" has bLength 8. Seven bytes hold the header, two whole units and half of the third; the
    // half is dropped and "ab" remains.
    QTest::newRow("string cut by wLength inside a unit")
        << Stages{{0, 1, 0, kDevice}, {0, 3, 2, stringDescriptor("abc").left(7)}}
        << QStringList{"String Descriptor/wData=ab", "String Descriptor/(7 of 8 bytes received)="} << QStringList{}
        << "Device 0: 1111:2222 \"ab\", speed unknown\n";
    // A 255-port hub: 32 DeviceRemovable bytes, shown whole; a class descriptor cut short says so.
    QByteArray hub = hex("4729FF00003200") + QByteArray(32, char(0xAA)) + QByteArray(32, char(0x55));
    // 0x47 is 71 = 7 + 32 + 32. The two bit maps have one bit for each of 255 ports and one more,
    // 256 bits or 32 bytes. The different fill bytes AA and 55 show where one map ends and the
    // other begins.
    QTest::newRow("hub descriptor of 255 ports shown whole")
        << Stages{{0, 0x29, 0, hub}}
        << QStringList{"Hub Descriptor/DeviceRemovable=" + repeat("AA ", 31) + "AA",
                       "Hub Descriptor/PortPwrCtrlMask=" + repeat("55 ", 31) + "55",
                       "Hub Descriptor/(71 of 71 bytes received)=<missing>"}
        << QStringList{} << "No devices\n";
    // A device qualifier whose bLength leaves out its last three fields.
    QTest::newRow("device qualifier with bLength 7 says so")
        << Stages{{0, 6, 0, hex("0706000200000040")}}
        << QStringList{"Device Qualifier Descriptor/bDeviceProtocol=0x00",
                       "Device Qualifier Descriptor/bMaxPacketSize0=<missing>",
                       "Device Qualifier Descriptor/(7 of 10 bytes received)="}
        << QStringList{} << "No devices\n";
    // Twenty bytes leave 20 - 7 = 13 for the first map, printed as 12 pairs followed by a space
    // and a last pair without one.
    QTest::newRow("hub descriptor cut short says so")
        << Stages{{0, 0x29, 0, hub.left(20)}}
        << QStringList{"Hub Descriptor/DeviceRemovable=" + repeat("AA ", 12) + "AA",
                       "Hub Descriptor/(20 of 71 bytes received)="}
        << QStringList{} << "No devices\n";
}

void TestDescriptorWalk::walk()
{
    QFETCH(Stages, stages);
    QFETCH(QStringList, probes);
    QFETCH(QStringList, endpoints);
    QFETCH(QString, tree);

    dataParse p;
    // std::cout is redirected through its stream buffer. The old buffer must be back before this
    // stream is destroyed and before the first QCOMPARE, because a failed one returns at once and
    // would leave std::cout pointing to a dead buffer.
    std::ostringstream report;  // the string conversion's console report
    std::streambuf* const saved = std::cout.rdbuf(report.rdbuf());
    for (const Stage& s : stages) {
        // Junk in the records shows up in a field if a decoder reads what did not arrive.
        std::memset(static_cast<void*>(&p.deviceDescriptor), 0xAA, sizeof p.deviceDescriptor);
        // A hub descriptor is read with a class request, so bmRequestType is 0xA0 here and wValue
        // 0x2900 names type 0x29. The other types use the standard request, with the size of the
        // data as wLength.
        const SetupDataPackage setup = s.type == 0x29 ? SetupDataPackage{0xA0, Request::GET_DESCRIPTOR, 0x2900, 0, 255}
                                                      : getDescriptor(s.type, s.index, s.data.size());
        p.setupData = setup;
        descriptorstage::decode(p, uint8_t(s.address), setup, reinterpret_cast<const uint8_t*>(s.data.constData()),
                                size_t(s.data.size()));
    }
    std::cout.rdbuf(saved);

    // The split is at the first "=", so an expected value may contain that sign itself. An item
    // ending in "=" expects the line with an empty value. The probes run after the last stage,
    // which is why "@2" can name the block of a second stage.
    for (const QString& item : probes)
        QCOMPARE(probe(p.getImageParseValue(), item.section('=', 0, 0)), item.section('=', 1));
    for (const QString& item : endpoints) {
        const QString at = item.section('=', 0, 0);
        // "3.2=1/256" is taken apart into address 3, endpoint 2 and the expected text "1/256".
        QCOMPARE(pointText(p, at.section('.', 0, 0).toInt(), at.section('.', 1).toInt()), item.section('=', 1));
    }
    QCOMPARE(devicetree::text(p.devices.snapshot()), tree);
}

// The JSON form takes only what arrived, and strings whole.
void TestDescriptorWalk::json()
{
    dataParse p;
    std::ostringstream report;
    std::streambuf* const saved = std::cout.rdbuf(report.rdbuf());
    const QString wide = repeat(QString(QChar(0x4E2D)), 62);
    // clang-format off
    const Stages stages{{0, 1, 0, kDevice.left(8)}, {5, 1, 0, kDevice}, {5, 3, 2, stringDescriptor(wide)},
                        {5, 2, 0, kFullSpeedSet.left(30)}, {5, 7, 0, kOtherSpeedSet}};
    // clang-format on
    for (const Stage& s : stages) {
        const SetupDataPackage setup = getDescriptor(s.type, s.index, s.data.size());
        descriptorstage::decode(p, uint8_t(s.address), setup, reinterpret_cast<const uint8_t*>(s.data.constData()),
                                size_t(s.data.size()));
    }
    std::cout.rdbuf(saved);

    const QJsonArray devices =
        QJsonDocument::fromJson(devicetree::json(p.devices.snapshot())).object()["devices"].toArray();
    // Two addresses were used, 0 and 5. The array is read by position below, so the test relies on
    // the lower address coming first; the address check on the first element would show a change
    // of that order.
    QCOMPARE(devices.size(), 2);
    const QJsonObject cut = devices[0].toObject();
    QCOMPARE(cut["address"].toInt(), 0);
    QCOMPARE(cut["bcdUSB"].toString(), QString("0200"));
    // Fields that did not arrive must be absent, not zero or empty, so that a reader of the JSON
    // can tell "unknown" from a real 0.
    QVERIFY(!cut.contains("idVendor") && !cut.contains("idProduct") && !cut.contains("product"));

    const QJsonObject whole = devices[1].toObject();
    QCOMPARE(whole["idVendor"].toString(), QString("1111"));
    QCOMPARE(whole["product"].toString(), wide);
    // This is the second endpoint of the set cut at 30 bytes. Its five bytes include the
    // attributes, so a type is given, but not the whole packet size or the interval.
    const QJsonObject endpoint = whole["configurations"]
                                     .toArray()[0]
                                     .toObject()["interfaces"]
                                     .toArray()[0]
                                     .toObject()["endpoints"]
                                     .toArray()[1]
                                     .toObject();
    QCOMPARE(endpoint["type"].toString(), QString("Bulk"));
    QVERIFY(!endpoint.contains("maxPacketSize") && !endpoint.contains("bInterval"));
    // The other-speed set has its own array, although its configuration value 1 is the same as
    // that of the normal one. Class 0xff proves that its own interface was filed there and not a
    // copy of the mass storage one.
    const QJsonArray other = whole["otherSpeedConfigurations"].toArray();
    QCOMPARE(other.size(), 1);
    QCOMPARE(other[0].toObject()["interfaces"].toArray()[0].toObject()["bInterfaceClass"].toInt(), 0xff);
}

// A report descriptor asked for with wLength 0xFFFF and sent longer: the first 65 535 bytes
// are decoded from their start (the count wrapped at 65 536 and left only the tail).
void TestDescriptorWalk::reportDescriptorPast64K()
{
    // Two bytes and then pairs up to exactly 70000 bytes, more than a 16-bit count can hold. Apart
    // from the first item the content is uniform, so finding "Usage Page" as the first decoded
    // line proves that the start was kept.
    QByteArray report = hex("0501");
    while (report.size() < 70000)
        report += hex("0930");
    dataParse p;
    ParseQueue blocks;
    SetupDataPackage get = getDescriptor(0x22, 0, 0xFFFF);
    // A report descriptor belongs to an interface, so the recipient bits are set to 1;
    // getDescriptor builds requests to the device.
    get.bmRequestType = 0x81;
    feed(p,
         {token(Pid::SETUP, 2, 0),
          char(Pid::DATA0) + QByteArray(reinterpret_cast<const char*>(&get), 8) + QByteArray(2, '\0'),
          QByteArray(1, char(Pid::ACK))},
         blocks);
    // The report is cut into 64-byte packets, 1093 full ones and a last one of 48 bytes. The data
    // toggle starts with DATA1 after the SETUP stage and changes with every packet, as on a real
    // control pipe.
    QByteArrayList stage;
    for (int at = 0; at < report.size(); at += 64)
        stage += transaction(Pid::IN, 2, 0, report.mid(at, 64), at / 64 % 2 ? Pid::DATA0 : Pid::DATA1);
    // The empty OUT transaction is the status stage that ends the control read.
    feed(p, stage + transaction(Pid::OUT, 2, 0, QByteArray()), blocks);

    const auto hid = std::find_if(blocks.begin(), blocks.end(),
                                  [](const ParseEntry& e) { return e.first == "HID Report Descriptor#000000#caebd8"; });
    QVERIFY(hid != blocks.end());
    // One block is expected for the whole transfer, so a collection that restarts or is decoded
    // twice would be noticed. The 1L matches the signed type of count_if, since QCOMPARE wants
    // both sides to have the same type.
    QCOMPARE(std::count_if(blocks.begin(), blocks.end(),
                           [](const ParseEntry& e) { return e.first == "HID Report Descriptor#000000#caebd8"; }),
             1L);
    const std::vector<ParseParam>& lines = hid->second;
    // 65535 bytes are the two of the usage page, 32766 usages of two bytes, which reach up to byte
    // 65534, and one byte left over. That last byte starts an item whose data byte is missing,
    // which gives the closing line.
    QCOMPARE(lines.size(), size_t(1 + 1 + 32766 + 1));  // header, Usage Page, Usages, the cut one
    QCOMPARE(QString::fromStdString(lines[1].field + "=" + lines[1].value), QString("Usage Page=0x01"));
    QCOMPARE(QString::fromStdString(lines.back().description),
             QString("item at byte 65534 needs 1 data bytes, 0 left"));
}

void TestDescriptorWalk::massStorageWrappers_data()
{
    QTest::addColumn<int>("tokenPid");
    QTest::addColumn<int>("endpoint");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("block");  // the title, empty for none

    // The lengths belong to the test: 4 + 27 = 31 bytes for the command wrapper and 4 + 9 = 13 for
    // the status wrapper. The rows send the same bytes in both directions, so the direction alone
    // decides whether a block is made.
    const QByteArray cbw = QByteArray("USBC") + hex("010000002400000080000612000000240000000000000000000000");
    const QByteArray csw = QByteArray("USBS") + hex("010000000000000000");
    QTest::newRow("CBW on bulk OUT") << int(Pid::OUT) << 2 << cbw << "Command Block Wrapper";
    QTest::newRow("31-byte USBC reply on bulk IN is data") << int(Pid::IN) << 1 << cbw << "";
    QTest::newRow("CSW on bulk IN") << int(Pid::IN) << 1 << csw << "Command Status Wrapper";
    QTest::newRow("13-byte USBS on bulk OUT is data") << int(Pid::OUT) << 2 << csw << "";
}

void TestDescriptorWalk::massStorageWrappers()
{
    QFETCH(int, tokenPid);
    QFETCH(int, endpoint);
    QFETCH(QByteArray, payload);
    QFETCH(QString, block);

    dataParse p;
    // The configuration is decoded first so that the decoder knows address 3 as a mass storage
    // device with bulk endpoints 1 IN and 2 OUT, the ones the rows use.
    descriptorstage::decode(p, 3, getDescriptor(2, 0, 32), reinterpret_cast<const uint8_t*>(kFullSpeedSet.constData()),
                            size_t(kFullSpeedSet.size()));
    // Drops the blocks the configuration itself produced; otherwise their titles could mix with
    // those of the transaction under test.
    p.clearRowQueues();
    ParseQueue blocks;
    feed(p, transaction(uint8_t(tokenPid), 3, endpoint, payload, Pid::DATA0), blocks);
    QStringList titles;
    for (const ParseEntry& e : blocks)
        titles << QString::fromStdString(e.first).section('#', 0, 0);
    // The full list of titles is compared, so an empty expectation means that the transfer made no
    // block at all, and a named one means exactly one block.
    QCOMPARE(titles, block.isEmpty() ? QStringList() : QStringList{block});
}

QTEST_GUILESS_MAIN(TestDescriptorWalk)
#include "tst_descriptorwalk.moc"
