// Detail blocks of SETUP requests and descriptors, and the UTF-16 to UTF-8 conversion.
#include "dataparse.h"
#include "unicodetoutf8converter.h"

#include <QtTest>

#include <cstdio>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <sstream>

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so the rows can group bytes with
// spaces wherever it helps reading. A space may even split a digit pair: "090502250 01C010203"
// still gives the nine bytes 09 05 02 25 00 1C 01 02 03.
QByteArray bytes(const char* hex)
{
    return QByteArray::fromHex(hex);
}

// The lines of a block as "field|value|description".
QStringList linesOf(const std::vector<ParseParam>& params)
{
    // An empty part leaves its bar in place, so a line with no description ends in "|", as in
    // "bLength|18|". The expected rows have to be written with that trailing bar.
    QStringList out;
    for (const ParseParam& p : params)
        out << QString::fromStdString(p.field + "|" + p.value + "|" + p.description);
    return out;
}

// The decoder puts this line at the front of a block as an ordinary ParseParam. The tests take it
// off and compare it separately, so the rows list just the lines after it.
const QString kHeaderLine = "Field#FFFFFF#a9a9a9|Value#FFFFFF#5f9ea0|Description#FFFFFF#7868ee";

// Takes the only block out of the detail queue and checks its header line.
ParseEntry takeBlock(dataParse& p)
{
    // QVERIFY cannot be used here, because it returns without a value and this function returns an
    // entry. With a wrong block count the entry stays empty, its line list is empty too, and the
    // caller's QVERIFY(!got.isEmpty()) fails the row. That check also keeps front() from being
    // called on an empty queue.
    ParseEntry e;
    if (p.getImageParseValue().size() != 1) {
        qWarning("expected one detail block, found %d", int(p.getImageParseValue().size()));
        return e;
    }
    // The entry is copied before pop_front, since front() gives a reference that ends with the
    // popped element.
    e = p.getImageParseValue().front();
    p.getImageParseValue().pop_front();
    return e;
}

// Standard output's descriptor sent to a file while it lives: the report writes to the
// descriptor itself.
class StdoutCapture
{
public:
    StdoutCapture()
    {
        // Text still buffered from before the capture is flushed first. Otherwise a later flush
        // would write it into the temporary file and it would appear in text().
        std::fflush(stdout);
        file = std::tmpfile();
        // The copy of the old descriptor is what the destructor needs to bring standard output
        // back. After dup2, descriptor 1 and the temporary file share one open file, so output
        // from stdio, streams or plain write calls all lands there.
        saved = dup(STDOUT_FILENO);
        dup2(fileno(file), STDOUT_FILENO);
    }
    ~StdoutCapture()
    {
        // Standard output is put back before the saved copy is closed; after that the copy has no
        // further use. Closing a tmpfile stream also deletes the file, so text() has to be called
        // while the object lives.
        dup2(saved, STDOUT_FILENO);
        ::close(saved);
        std::fclose(file);
    }
    std::string text() const
    {
        std::string s;
        // Descriptor 1 and this stream share one file offset, which stands at the end after the
        // report was written. Without the rewind the loop below would read nothing. Reading moves
        // the shared offset back to the end.
        std::rewind(file);
        char b[4096];
        for (size_t n; (n = std::fread(b, 1, sizeof b, file)) > 0;)
            s.append(b, n);
        return s;
    }

private:
    std::FILE* file = nullptr;
    int saved = -1;
};

// Works on QString and not on C strings, so a repeated piece may hold zero characters. The 62-unit
// row relies on this when it repeats "x" followed by a zero byte.
QString repeat(const QString& s, int n)
{
    QString out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

}  // namespace

// QtTest runs a slot once for each row that the slot of the same name with the _data ending adds.
// The test bodies create their dataParse anew, so no decoder state passes from one row to the
// next.
class TestDescriptors : public QObject
{
    Q_OBJECT

private slots:
    void setupRequest_data();
    void setupRequest();
    void descriptor_data();
    void descriptor();
    void stringReport_data();
    void stringReport();
    void converter_data();
    void converter();
};

// A request is given as the eight bytes of the SETUP data in bus order, with 16-bit fields low
// byte first. In "8006000100001200" the bytes 00 01 are wValue 0x0100 and 12 00 is wLength 18.
// Lines and titles are compared letter for letter, so the spelling "Requst" is part of what is
// expected.
void TestDescriptors::setupRequest_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("title");

    // bmRequest splits into recipient (bits 0 to 4), type (bits 5 and 6) and direction (bit 7), so
    // 0x80 gives 0, 0 and 1. For GET_DESCRIPTOR the wValue 0x0100 is split as well: high byte 1 is
    // the descriptor type, low byte 0 the index.
    QTest::newRow("get device descriptor") << bytes("8006000100001200")
                                           << QStringList{"bmRequest|0x80|",
                                                          "     Recipient|0x00|Device",
                                                          "     Type|0x00|Standard",
                                                          "     Direction|0x01|Device To Host",
                                                          "bRequest|0x06|Get Descriptor",
                                                          "wValue|0x0100|",
                                                          "     index|0x00|",
                                                          "     type|0x01|Device Descriptor",
                                                          "wIndex|0x0000|",
                                                          "wLength|18|"}
                                           << "Standard Requst#000000#caebd8";
    // For this request wValue is the new address, shown in hex as the value and in decimal as the
    // description: 07 00 becomes 0x0007 and "Address:7".
    QTest::newRow("set address 7") << bytes("0005070000000000")
                                   << QStringList{"bmRequest|0x00|",
                                                  "     Recipient|0x00|Device",
                                                  "     Type|0x00|Standard",
                                                  "     Direction|0x00|Host To Device",
                                                  "bRequest|0x05|Set Address",
                                                  "wValue|0x0007|Address:7",
                                                  "wIndex|0x0000|",
                                                  "wLength|0|"}
                                   << "Standard Requst#000000#caebd8";
    QTest::newRow("set configuration 1") << bytes("0009010000000000")
                                         << QStringList{"bmRequest|0x00|",
                                                        "     Recipient|0x00|Device",
                                                        "     Type|0x00|Standard",
                                                        "     Direction|0x00|Host To Device",
                                                        "bRequest|0x09|Set Configuration",
                                                        "wValue|0x0001|Config:1",
                                                        "wIndex|0x0000|",
                                                        "wLength|0|"}
                                         << "Standard Requst#000000#caebd8";
    // A class request to an interface no descriptor described: named by no table, and its
    // wValue is no configuration.
    QTest::newRow("class request of an unknown class") << bytes("2109000201000800")
                                                       << QStringList{"bmRequest|0x21|",
                                                                      "     Recipient|0x01|Interface",
                                                                      "     Type|0x01|Class",
                                                                      "     Direction|0x00|Host To Device",
                                                                      "bRequest|0x09|Class Request",
                                                                      "wValue|0x0200|",
                                                                      "wIndex|0x0001|",
                                                                      "wLength|8|"}
                                                       << "Class Requst#000000#caebd8";
    // 0xE0 is binary 111 00000: direction 1, type 3, recipient 0. With no name for type 3 the
    // title is left with its colour part alone. The index and type lines still come from wValue
    // 0x0302, index 2 and type 3.
    QTest::newRow("type 3 has no name, descriptor lines still shown")
        << bytes("E006020309040100")
        << QStringList{"bmRequest|0xe0|",
                       "     Recipient|0x00|Device",
                       "     Type|0x03|",
                       "     Direction|0x01|Device To Host",
                       "bRequest|0x06|Get Descriptor",
                       "wValue|0x0302|",
                       "     index|0x02|",
                       "     type|0x03|String Descriptor",
                       "wIndex|0x0409|",
                       "wLength|1|"}
        << "#000000#caebd8";
    // 0x9F has all five recipient bits set, which gives 0x1f. A value without a name keeps its
    // line with an empty description; the line is not dropped. The same holds for descriptor type
    // 6 taken from wValue 0x0600.
    QTest::newRow("unnamed recipient and descriptor type") << bytes("9F06000600000A00")
                                                           << QStringList{"bmRequest|0x9f|",
                                                                          "     Recipient|0x1f|",
                                                                          "     Type|0x00|Standard",
                                                                          "     Direction|0x01|Device To Host",
                                                                          "bRequest|0x06|Get Descriptor",
                                                                          "wValue|0x0600|",
                                                                          "     index|0x00|",
                                                                          "     type|0x06|",
                                                                          "wIndex|0x0000|",
                                                                          "wLength|10|"}
                                                           << "Standard Requst#000000#caebd8";
    // 0xC6 gives recipient 6, type 2 and direction 1. AB 12 and CD 34 show the byte order, 0x12ab
    // and 0x34cd. A wLength of FF FF must come out as 65535, so it has to stay unsigned on its way
    // to the text.
    QTest::newRow("vendor request with an unnamed code, wLength 65535")
        << bytes("C602AB12CD34FFFF")
        << QStringList{"bmRequest|0xc6|",
                       "     Recipient|0x06|",
                       "     Type|0x02|Vendor",
                       "     Direction|0x01|Device To Host",
                       "bRequest|0x02|Vendor Request",
                       "wValue|0x12ab|",
                       "wIndex|0x34cd|",
                       "wLength|65535|"}
        << "Vendor Requst#000000#caebd8";
    // bRequest 6 and wValue 0x0100 are the same as in the first row; the type bits of 0xC0 make
    // the difference, as they say vendor. The type 3 row above does show the index and type lines,
    // so the two rows together mark where the rule changes.
    QTest::newRow("vendor code 6 is no GET_DESCRIPTOR: no index and type lines")
        << bytes("C006000100001200")
        << QStringList{"bmRequest|0xc0|",
                       "     Recipient|0x00|Device",
                       "     Type|0x02|Vendor",
                       "     Direction|0x01|Device To Host",
                       "bRequest|0x06|Vendor Request",
                       "wValue|0x0100|",
                       "wIndex|0x0000|",
                       "wLength|18|"}
        << "Vendor Requst#000000#caebd8";
    // wValue has the same layout as for GET_DESCRIPTOR, but this request shows 0x0200 whole. The
    // split depends on the request code and not just on the type bits.
    QTest::newRow("set descriptor has no index and type lines") << bytes("0007000200002000")
                                                                << QStringList{"bmRequest|0x00|",
                                                                               "     Recipient|0x00|Device",
                                                                               "     Type|0x00|Standard",
                                                                               "     Direction|0x00|Host To Device",
                                                                               "bRequest|0x07|Set Descriptor",
                                                                               "wValue|0x0200|",
                                                                               "wIndex|0x0000|",
                                                                               "wLength|32|"}
                                                                << "Standard Requst#000000#caebd8";
}

void TestDescriptors::setupRequest()
{
    QFETCH(QByteArray, request);
    QFETCH(QStringList, lines);
    QFETCH(QString, title);

    dataParse p;
    p.controlDataLength = 5;  // left over from an earlier data stage
    SetupDataPackage setup;
    // The struct is filled straight from the bus bytes, so it must have their layout without
    // padding, and a row must supply at least sizeof setup bytes or the copy reads past the array.
    std::memcpy(&setup, request.constData(), sizeof setup);
    p.SetupDataPackageProc(&setup);

    const ParseEntry block = takeBlock(p);
    QStringList got = linesOf(block.second);
    QVERIFY(!got.isEmpty());
    QCOMPARE(got.takeFirst(), kHeaderLine);
    QCOMPARE(got, lines);
    QCOMPARE(QString::fromStdString(block.first), title);
    // The casts to uint8_t matter where char is signed: the byte 0xFF would otherwise become -1
    // and spoil the sum. For FF FF the expected length is 255 | 255 << 8 = 65535.
    QCOMPARE(int(p.controlDataExpected), int(uint8_t(request[6]) | uint8_t(request[7]) << 8));
    // A new SETUP starts a new data stage, so the 5 bytes counted before it must not be carried
    // over into the count of this one.
    QCOMPARE(int(p.controlDataLength), 0);
}

// A row's second byte is the descriptor type, and descriptor() chooses the decoder by it. The byte
// array may be longer than bLength says; such rows show that the decoder stops at bLength even
// though more bytes lie in the record.
void TestDescriptors::descriptor_data()
{
    QTest::addColumn<QByteArray>("descriptor");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("title");

    // bLength, then the bit groups as "numb", "direction" and so on, then the three last fields.
    auto endpointLines = [](int bLength, const QStringList& groups, const QStringList& tail) {
        // The names run in the order of the bit groups, and "reserve" stands twice, once for
        // bmAttributes and once for wMaxPacketSize. A row must supply nine groups in this order
        // and three tail entries, because both lists are read by index.
        const QStringList names{"     numb",    "     direction", "     transType", "     syncTyep", "     useTyep",
                                "     reserve", "     size",      "     trasCount", "     reserve"};
        QStringList lines{QString("bLength|%1|").arg(bLength), "bDescriptorType|0x05|Endpoint Descriptor",
                          "bEndpointAddress||"};
        for (int i = 0; i < names.size(); ++i) {
            // The heading lines go in front of the first group of their field: bmAttributes before
            // transType (index 2) and wMaxPacketSize before size (index 6). A change to the order
            // of the names has to move these two numbers too.
            if (i == 2)
                lines << "bmAttributes||";
            if (i == 6)
                lines << "wMaxPacketSize||";
            lines << names[i] + "|" + groups[i];
        }
        // bRefresh and bSynchAddress belong to the audio class's 9-byte endpoint descriptors.
        lines << "bInterval|" + tail[0];
        if (bLength >= 9)
            lines << "bRefresh|" + tail[1] << "bSynchAddress|" + tail[2];
        return lines;
    };
    const QString endpointTitle = "Endpoint Descriptor#000000#caebd8";
    // 0x81 splits into endpoint number 1 and direction bit 1, IN. The attributes 0x03 are an
    // interrupt endpoint, 40 00 is 64 bytes, and the last byte 08 is the interval.
    QTest::newRow("endpoint 0x81 interrupt 64")
        << bytes("07058103400008")
        << endpointLines(7, {"0x01|", "1|IN", "0x03|int", "0x00|", "0x00|", "0x00|", "64|", "0x00|", "0x00|"},
                         {"0x08|", "0x00|", "0x00|"})
        << endpointTitle;
    // Attributes 0x25 are binary 00 10 01 01: reserved 0, use 2, sync 1, type 1. The packet size
    // field 0x1C00 has 0x400 = 1024 in bits 0 to 10 and 3 in bits 11 and 12. With bLength 9 the
    // last two bytes give the two audio lines.
    QTest::newRow("endpoint 0x02 isochronous 0x1C00, audio fields")
        << bytes("090502250 01C010203")
        << endpointLines(9, {"0x02|", "0|OUT", "0x01|isoc", "0x01|", "0x02|", "0x00|", "1024|", "0x03|", "0x00|"},
                         {"0x01|", "0x02|", "0x03|"})
        << endpointTitle;
    QTest::newRow("endpoint bulk 512") << bytes("07050102000200")
                                       << endpointLines(7,
                                                        {"0x01|", "0|OUT", "0x02|bulk", "0x00|", "0x00|", "0x00|",
                                                         "512|", "0x00|", "0x00|"},
                                                        {"0x00|", "0x00|", "0x00|"})
                                       << endpointTitle;
    // 0xC0 sets just the two reserved attribute bits, so type 0 remains, which is shown without a
    // name. 0xFFFF splits into 0x7FF = 2047, then 3 for two bits, then 7 for the top three, which
    // shows that no group takes bits from its neighbour.
    QTest::newRow("endpoint control type, every high bit set")
        << bytes("07058FC0FFFF00")
        << endpointLines(7, {"0x0f|", "1|IN", "0x00|", "0x00|", "0x00|", "0x03|", "2047|", "0x03|", "0x07|"},
                         {"0x00|", "0x00|", "0x00|"})
        << endpointTitle;

    const QString stringTitle = "String Descriptor#000000#caebd8";
    auto stringLines = [](int bLength, const QString& text) {
        return QStringList{QString("bLength|%1|").arg(bLength), "bDescriptorType|0x03|String Descriptor",
                           "wData|" + text + "|"};
    };
    QTest::newRow("string ascii") << bytes("0A035400650073007400") << stringLines(10, "Test") << stringTitle;
    // The language id is treated like other text: 09 04 is the one unit U+0409, shown as that
    // character.
    QTest::newRow("string language id U+0409")
        << bytes("04030904") << stringLines(4, QString(QChar(0x0409))) << stringTitle;
    // D83D and DE00 combine to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, so two units give one
    // character in the text.
    QTest::newRow("string surrogate pair is one character")
        << bytes("0603 3DD8 00DE") << stringLines(6, QString::fromUcs4(U"\U0001F600")) << stringTitle;
    // The low surrogate DC00 has no high one before it, and the high surrogate D83D is the last
    // unit. Both are replaced, one replacement character for one unit, and the "A" between them
    // survives.
    QTest::newRow("string lone surrogates become U+FFFD")
        << bytes("0803 00DC 4100 3DD8") << stringLines(8, QString::fromUcs4(U"\uFFFDA\uFFFD")) << stringTitle;
    QTest::newRow("string bLength 2 is empty") << bytes("02034100") << stringLines(2, "") << stringTitle;
    // Of bLength 5, two bytes are the header, which leaves three: one whole unit 41 00 and a
    // single byte 42 that cannot form a unit.
    QTest::newRow("string odd bLength drops the half unit")
        << bytes("0503 4100 42") << stringLines(5, "A") << stringTitle;
    QTest::newRow("string stops at a zero unit") << bytes("0803 4100 0000 4200") << stringLines(8, "A") << stringTitle;
    // 0x42 is 66: two header bytes and 32 units. U+0409 takes two bytes in UTF-8, which makes 64
    // bytes of text, and none of them may be cut off.
    QTest::newRow("string of 64 UTF-8 bytes kept whole")
        << QByteArray("\x42\x03", 2) + repeat("\x09\x04", 32).toLatin1()
        << stringLines(66, repeat(QString(QChar(0x0409)), 32)) << stringTitle;
    // 0x7E is 126: two header bytes and 62 units. U+4E2D takes three bytes in UTF-8, so the text
    // needs 186 bytes, more than the descriptor itself.
    QTest::newRow("string of 62 three-byte characters kept whole")
        << QByteArray("\x7E\x03", 2) + repeat(QString::fromLatin1("\x2D\x4E", 2), 62).toLatin1()
        << stringLines(126, repeat(QString(QChar(0x4E2D)), 62)) << stringTitle;
    // 2 + 62 * 2 = 126 bytes are supplied while bLength claims 255, hence the closing line. The
    // explicit length 2 for "x\0" is needed, because without it the string would end at the zero
    // byte and the high halves of the units would be lost.
    QTest::newRow("string bLength past the record reads 62 units and says so")
        << QByteArray("\xFF\x03", 2) + repeat(QString::fromLatin1("x\0", 2), 62).toLatin1()
        << stringLines(255, repeat("x", 62)) + QStringList{"(126 of 255 bytes received)||"} << stringTitle;
    // Control characters become visible escapes: no forged line, nothing for a terminal.
    QTest::newRow("string newline, ESC, BEL, DEL and C1 escaped")
        << bytes("1203 4100 0A00 1B00 0700 0D00 0900 7F00 8500") << stringLines(18, "A\\n\\x1b\\x07\\r\\t\\x7f\\u0085")
        << stringTitle;

    const QString deviceTitle = "Device Descriptor#000000#caebd8";
    QTest::newRow("device descriptor, every field")
        << bytes("12010002EF020140341278560001010203 01")
        << QStringList{"bLength|18|",           "bDescriptorType|0x01|Device Descriptor",
                       "bcdUSB|0x0200|",        "bDeviceClass|0xef|",
                       "bDeviceSubClass|0x02|", "bDeviceProtocol|0x01|",
                       "bMaxPacketSize0|0x40|", "idVendor|0x1234|",
                       "idProduct|0x5678|",     "bcdDevice|0x0100|",
                       "iManufacturer|0x01|",   "iProduct|0x02|",
                       "iSerialNumber|0x03|",   "bNumConfigurations|0x01|"}
        << deviceTitle;
    // The record holds a whole earlier descriptor past bLength: none of it is shown.
    QTest::newRow("device descriptor bLength 4 shows no field past it")
        << bytes("04010002EF020140111122220001010203 01")
        << QStringList{"bLength|4|", "bDescriptorType|0x01|Device Descriptor", "bcdUSB|0x0200|",
                       "(4 of 18 bytes received)||"}
        << deviceTitle;
}

void TestDescriptors::descriptor()
{
    QFETCH(QByteArray, descriptor);
    QFETCH(QStringList, lines);
    QFETCH(QString, title);

    dataParse p;
    const uint8_t type = uint8_t(descriptor[1]);
    StdoutCapture report;  // the string conversion report is not part of this test
    switch (type) {
    case 1:
        QTest::ignoreMessage(QtDebugMsg, "----------------DeviceDescriptorProc");
        // The copy takes the whole row and not bLength bytes. In the bLength 4 row the record
        // therefore holds 18 bytes, and the decoder itself must leave out what lies past the
        // fourth.
        std::memcpy(&p.deviceDescriptor, descriptor.constData(), size_t(descriptor.size()));
        p.DeviceDescriptorProc(&p.deviceDescriptor);
        break;
    case 2:
        QTest::ignoreMessage(QtDebugMsg, "----------------ConfigDescriptorProc");
        std::memcpy(&p.configDescriptor, descriptor.constData(), size_t(descriptor.size()));
        p.ConfigDescriptorProc(&p.configDescriptor);
        break;
    case 3:
        QTest::ignoreMessage(QtDebugMsg, "----------------StringDescriptorProc");
        // A failed QVERIFY returns from the test, so an oversized row stops here before the copy
        // could write past the record.
        QVERIFY(size_t(descriptor.size()) <= sizeof p.stringDescriptor);
        std::memcpy(&p.stringDescriptor, descriptor.constData(), size_t(descriptor.size()));
        p.StringDescriptorProc(&p.stringDescriptor);
        break;
    case 4:
        QTest::ignoreMessage(QtDebugMsg, "----------------InterfaceDescriptorProc");
        std::memcpy(&p.interfaceDescriptor, descriptor.constData(), size_t(descriptor.size()));
        p.InterfaceDescriptorProc(&p.interfaceDescriptor);
        break;
    case 5:
        QTest::ignoreMessage(QtDebugMsg, "----------------EndpointDescriptorPro");
        std::memcpy(&p.endpointDescriptor, descriptor.constData(), size_t(descriptor.size()));
        p.EndpointDescriptorPro(&p.endpointDescriptor);
        break;
    default: QFAIL("no decoder for this type");
    }

    const ParseEntry block = takeBlock(p);
    QStringList got = linesOf(block.second);
    QVERIFY(!got.isEmpty());
    QCOMPARE(got.takeFirst(), kHeaderLine);
    QCOMPARE(got, lines);
    QCOMPARE(QString::fromStdString(block.first), title);
}

// The expected report is the console text of the conversion: a heading, the unit count, one line
// for each unit with its UTF-8 bytes in hex and binary, and the byte total. It is compared as a
// whole, so spaces and line ends count.
void TestDescriptors::stringReport_data()
{
    QTest::addColumn<QByteArray>("descriptor");
    QTest::addColumn<QString>("report");

    const QString rule(46, '=');
    QTest::newRow("ascii") << bytes("0A035400650073007400")
                           << "Unicode到UTF-8批量转换工具\n" + rule + "\n数组长度: 4\n" + rule +
                                  "\n"
                                  "[ 0] U+0054 | 字符: T | UTF-8: 54  | 二进制: 01010100  | 长度: 1字节\n"
                                  "[ 1] U+0065 | 字符: e | UTF-8: 65  | 二进制: 01100101  | 长度: 1字节\n"
                                  "[ 2] U+0073 | 字符: s | UTF-8: 73  | 二进制: 01110011  | 长度: 1字节\n"
                                  "[ 3] U+0074 | 字符: t | UTF-8: 74  | 二进制: 01110100  | 长度: 1字节\n" +
                                  rule + "\n转换完成! 总计UTF-8字节数: 4\n";
    // The report encodes the units one by one, so D83D becomes ED A0 BD and DE00 becomes ED B8 80
    // although they form a pair. The detail block joins such a pair into one character. The total
    // here is 3 + 3 + 2 = 8 bytes.
    QTest::newRow("surrogates reported unit by unit")
        << bytes("08033DD800DE0904")
        << "Unicode到UTF-8批量转换工具\n" + rule + "\n数组长度: 3\n" + rule +
               "\n"
               "[ 0] U+D83D | 字符: [特殊字符] | UTF-8: ED A0 BD  | 二进制: 11101101 10100000 10111101  | 长度: 3字节\n"
               "[ 1] U+DE00 | 字符: [特殊字符] | UTF-8: ED B8 80  | 二进制: 11101101 10111000 10000000  | 长度: 3字节\n"
               "[ 2] U+0409 | 字符: Љ | UTF-8: D0 89  | 二进制: 11010000 10001001  | 长度: 2字节\n" +
               rule + "\n转换完成! 总计UTF-8字节数: 8\n";
    // bLength 2 leaves no units, so the closing rule follows the opening one directly and the
    // total is 0.
    QTest::newRow("empty string") << bytes("0203")
                                  << "Unicode到UTF-8批量转换工具\n" + rule + "\n数组长度: 0\n" + rule + "\n" + rule +
                                         "\n转换完成! 总计UTF-8字节数: 0\n";
}

void TestDescriptors::stringReport()
{
    QFETCH(QByteArray, descriptor);
    QFETCH(QString, report);

    dataParse p;
    std::memcpy(&p.stringDescriptor, descriptor.constData(), size_t(descriptor.size()));
    QTest::ignoreMessage(QtDebugMsg, "----------------StringDescriptorProc");
    // Declared outside the inner block because the text must outlive the capture. The block ends
    // the capture before QCOMPARE runs, so a failure message goes to the real standard output and
    // not into the temporary file.
    std::string written;
    {
        StdoutCapture capture;
        p.StringDescriptorProc(&p.stringDescriptor);
        written = capture.text();
    }
    QCOMPARE(QString::fromStdString(written), report);
}

void TestDescriptors::converter_data()
{
    QTest::addColumn<QVector<uint16_t>>("units");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<QByteArray>("utf8");

    // The values lie at the borders of the encoded lengths: 0x7FF is the last two-byte value (DF
    // BF) and 0x800 the first three-byte one (E0 A0 80). The result has 1 + 2 + 3 + 3 = 9 bytes,
    // well below the limit of 63.
    QTest::newRow("one, two and three byte forms")
        << QVector<uint16_t>{0x41, 0x7FF, 0x800, 0xFFFF} << 63 << bytes("41DFBFE0A080EFBFBF");
    QTest::newRow("highest surrogate pair") << QVector<uint16_t>{0xDBFF, 0xDFFF} << 63 << bytes("F48FBFBF");
    QTest::newRow("high surrogate at the end") << QVector<uint16_t>{0x41, 0xD800} << 63 << bytes("41EFBFBD");
    // The first D800 is followed by another high surrogate and is replaced by EF BF BD. The second
    // must still be free to pair with DC00, giving U+10000 as F0 90 80 80.
    QTest::newRow("two high surrogates") << QVector<uint16_t>{0xD800, 0xD800, 0xDC00} << 63 << bytes("EFBFBDF0908080");
    // "AB" takes two of the five bytes and the pair needs four, so it cannot follow. The
    // conversion ends there: the later 0x43 would fit in one byte but is not written either.
    QTest::newRow("pair that does not fit is left out whole")
        << QVector<uint16_t>{0x41, 0x42, 0xD83D, 0xDE00, 0x43} << 5 << bytes("4142");
    QTest::newRow("nothing fits") << QVector<uint16_t>{0x0409} << 1 << QByteArray();
}

void TestDescriptors::converter()
{
    QFETCH(QVector<uint16_t>, units);
    QFETCH(int, maxBytes);
    QFETCH(QByteArray, utf8);

    // maxBytes limits the UTF-8 bytes of the result and not the units read. The result is compared
    // as bytes, because a comparison as QString could hide a broken sequence behind a replacement
    // character.
    const std::string text = UnicodeToUtf8Converter::convert(units.constData(), size_t(units.size()), size_t(maxBytes));
    QCOMPARE(QByteArray::fromStdString(text), utf8);
}

QTEST_GUILESS_MAIN(TestDescriptors)
#include "tst_descriptors.moc"
