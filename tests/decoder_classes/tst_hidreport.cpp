// The HID report descriptor item parser over real report descriptors and malformed ones.
#include "hidreport.h"

#include <QtTest>

namespace {

// Joins each line as field|value|description. The bars stay when a part is empty, so an item
// without data reads "End Collection||" and a missing value can't be confused with a missing
// description.
QStringList linesOf(const DetailBlock& b)
{
    QStringList out;
    for (const DetailLine& l : b.lines)
        out << QString::fromStdString(l.field + "|" + l.value + "|" + l.description);
    return out;
}

// The optical mouse of the shared captures (its 75-byte answer in mouse.pcap).
const char kMouse[] = "05010902a1018501090 1a1000509190129051500250195057501810295017503810305011601f826ff07750c9502"
                      "09300931810615812 57f750895010938810 6c0050c0a380295018106c0";
// A boot-protocol keyboard's report descriptor (modifiers, reserved byte, LEDs, six key codes).
const char kKeyboard[] = "05010906a101050719e029e715002501750195088102950175088101950575010508190129059102950175"
                         "03910195067508150025650507190029658100c0";

}  // namespace

// block() runs once per row of block_data(), which covers real descriptors first and then single
// items, cut items and the Push/Pop stack.
class TestHidReport : public QObject
{
    Q_OBJECT

private slots:
    void block_data();
    void block();
};

void TestHidReport::block_data()
{
    // Each row pairs descriptor bytes with the complete list of expected lines, so an extra,
    // missing or reordered line fails the row.
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("lines");

    // The value column keeps the raw data at the item's own width, while the description
    // interprets it. Logical Minimum 16 01 f8 is read low byte first as 0xf801 and, signed over 16
    // bits, is -2047; the one-byte 0x81 is -127. Usages are named by the page in force: 0x38 is
    // Wheel on page 0x01, and 0x0238 is AC Pan only after the page changes to 0x0c. For Input, bit
    // 0 chooses Constant over Data, bit 1 Variable over Array and bit 2 Relative over Absolute, so
    // 0x06 is Data, Variable, Relative.
    QTest::newRow("mouse") << QByteArray::fromHex(kMouse)
                           << QStringList{"Usage Page|0x01|Generic Desktop Controls",
                                          "Usage|0x02|Mouse",
                                          "Collection|0x01|Application",
                                          "Report ID|0x01|1",
                                          "Usage|0x01|Pointer",
                                          "Collection|0x00|Physical",
                                          "Usage Page|0x09|Button",
                                          "Usage Minimum|0x01|Button 1",
                                          "Usage Maximum|0x05|Button 5",
                                          "Logical Minimum|0x00|0",
                                          "Logical Maximum|0x01|1",
                                          "Report Count|0x05|5",
                                          "Report Size|0x01|1",
                                          "Input|0x02|Data, Variable, Absolute",
                                          "Report Count|0x01|1",
                                          "Report Size|0x03|3",
                                          "Input|0x03|Constant, Variable, Absolute",
                                          "Usage Page|0x01|Generic Desktop Controls",
                                          "Logical Minimum|0xf801|-2047",
                                          "Logical Maximum|0x07ff|2047",
                                          "Report Size|0x0c|12",
                                          "Report Count|0x02|2",
                                          "Usage|0x30|X",
                                          "Usage|0x31|Y",
                                          "Input|0x06|Data, Variable, Relative",
                                          "Logical Minimum|0x81|-127",
                                          "Logical Maximum|0x7f|127",
                                          "Report Size|0x08|8",
                                          "Report Count|0x01|1",
                                          "Usage|0x38|Wheel",
                                          "Input|0x06|Data, Variable, Relative",
                                          "End Collection||",
                                          "Usage Page|0x0c|Consumer",
                                          "Usage|0x0238|AC Pan",
                                          "Report Count|0x01|1",
                                          "Input|0x06|Data, Variable, Relative",
                                          "End Collection||"};
    // The same number reads differently by item and page. 0x65 is plain 101 as a Logical Maximum
    // but Keyboard Application as a Usage Maximum on page 0x07, and usage 0x01 is Num Lock here on
    // page 0x08 where the mouse had Button 1 on page 0x09. The page must therefore be tracked from
    // item to item, also across the Input and Output items.
    QTest::newRow("keyboard") << QByteArray::fromHex(kKeyboard)
                              << QStringList{"Usage Page|0x01|Generic Desktop Controls",
                                             "Usage|0x06|Keyboard",
                                             "Collection|0x01|Application",
                                             "Usage Page|0x07|Keyboard/Keypad",
                                             "Usage Minimum|0xe0|Keyboard LeftControl",
                                             "Usage Maximum|0xe7|Keyboard Right GUI",
                                             "Logical Minimum|0x00|0",
                                             "Logical Maximum|0x01|1",
                                             "Report Size|0x01|1",
                                             "Report Count|0x08|8",
                                             "Input|0x02|Data, Variable, Absolute",
                                             "Report Count|0x01|1",
                                             "Report Size|0x08|8",
                                             "Input|0x01|Constant, Array, Absolute",
                                             "Report Count|0x05|5",
                                             "Report Size|0x01|1",
                                             "Usage Page|0x08|LED",
                                             "Usage Minimum|0x01|Num Lock",
                                             "Usage Maximum|0x05|Kana",
                                             "Output|0x02|Data, Variable, Absolute",
                                             "Report Count|0x01|1",
                                             "Report Size|0x03|3",
                                             "Output|0x01|Constant, Array, Absolute",
                                             "Report Count|0x06|6",
                                             "Report Size|0x08|8",
                                             "Logical Minimum|0x00|0",
                                             "Logical Maximum|0x65|101",
                                             "Usage Page|0x07|Keyboard/Keypad",
                                             "Usage Minimum|0x00|No event indicated",
                                             "Usage Maximum|0x65|Keyboard Application",
                                             "Input|0x00|Data, Array, Absolute",
                                             "End Collection||"};
    // The low two bits of the prefix give the data size, and 3 means four bytes, not three. The
    // data is 0x00070004: the high half is page 7 and the low half usage 4, so the name is found
    // without any Usage Page item before it.
    QTest::newRow("4-byte usage names its own page")
        << QByteArray::fromHex("0b04000700 ") << QStringList{"Usage|0x00070004|Keyboard a and A"};
    // A usage on a vendor page has no known name, so its description stays empty. Feature data
    // 0xa2 has bits 1, 5 and 7 set, giving Variable, No Preferred and Volatile. Prefix f4 is a
    // global item with tag 15 and no data, which is shown as Reserved and does not stop the parse.
    QTest::newRow("vendor page, volatile feature, reserved tag")
        << QByteArray::fromHex("0600ff09 01b1a2f4")
        << QStringList{"Usage Page|0xff00|Vendor-defined", "Usage|0x01|",
                       "Feature|0xa2|Data, Variable, Absolute, No Preferred, Volatile", "Reserved||"};
    // Prefix fe starts a long item, followed by its data size, its tag and then the data: 02, 10,
    // aa bb. The Usage Page after it shows that parsing resumes just past the data.
    QTest::newRow("long item") << QByteArray::fromHex("0501fe0210aabb0509")
                               << QStringList{"Usage Page|0x01|Generic Desktop Controls",
                                              "Long Item|AA BB|bLongItemTag 0x10", "Usage Page|0x09|Button"};
    // The size byte asks for 4 data bytes and 2 remain. The items already read are kept, and the
    // rest becomes one Malformed Item line holding the raw bytes from the prefix on. The offset in
    // the message counts from 0, so the item after 05 01 is at byte 2.
    QTest::newRow("long item past the end")
        << QByteArray::fromHex("0501fe0410aabb")
        << QStringList{"Usage Page|0x01|Generic Desktop Controls",
                       "Malformed Item|FE 04 10 AA BB|long item at byte 2 needs 4 data bytes, 2 left"};
    // Here even the three-byte header is incomplete, as the tag is missing, so the message can't
    // say how much data was needed and reports only the cut.
    QTest::newRow("long item header cut")
        << QByteArray::fromHex("c0fe02")
        << QStringList{"End Collection||", "Malformed Item|FE 02|long item at byte 1 cut by the end"};
    // The short-item counterpart: prefix 16 has size bits 2, but a single byte follows.
    QTest::newRow("size past the end") << QByteArray::fromHex("05011601")
                                       << QStringList{"Usage Page|0x01|Generic Desktop Controls",
                                                      "Malformed Item|16 01|item at byte 2 needs 2 data bytes, 1 left"};
    // Prefix 27 has size bits 3, so the message must ask for 4 bytes; taking the bits literally
    // would give 3.
    QTest::newRow("4-byte size past the end")
        << QByteArray::fromHex("27ffff")
        << QStringList{"Malformed Item|27 FF FF|item at byte 0 needs 4 data bytes, 2 left"};
    // No bytes means no lines and no Malformed Item; block() still expects the usual block name.
    QTest::newRow("empty") << QByteArray() << QStringList{};
    // Pop restores the Usage Page that Push saved, not the one set in between.
    QTest::newRow("Pop restores the pushed Usage Page, nested") << QByteArray::fromHex("0507a40508a40509b41901b41904")
                                                                << QStringList{"Usage Page|0x07|Keyboard/Keypad",
                                                                               "Push||",
                                                                               "Usage Page|0x08|LED",
                                                                               "Push||",
                                                                               "Usage Page|0x09|Button",
                                                                               "Pop||",
                                                                               "Usage Minimum|0x01|Num Lock",
                                                                               "Pop||",
                                                                               "Usage Minimum|0x04|Keyboard a and A"};
    // With an empty stack the Pop still gets its line but changes no state, so usage 3 is named on
    // the Button page set before it. In the nested row above, each Pop takes the latest saved
    // page: first 0x08, giving Num Lock, then 0x07, giving the a key.
    QTest::newRow("Pop with nothing pushed keeps the page")
        << QByteArray::fromHex("0509b41903")
        << QStringList{"Usage Page|0x09|Button", "Pop||", "Usage Minimum|0x03|Button 3"};
    // Header of the largest long item: the size is a single byte, so 0xff, 255 data bytes, is the
    // limit. The tag is 0x20.
    QByteArray longItem = QByteArray::fromHex("feff20");
    QStringList longHex;
    // Fills the data with 0 to 254 and builds the expected text beside it, as two-digit upper-case
    // hex to be joined by spaces. Since each byte differs from the others, a dropped, repeated or
    // shortened stretch would show.
    for (int i = 0; i < 255; ++i) {
        longItem += char(i);
        longHex << QString::asprintf("%02X", i);
    }
    QTest::newRow("255-byte long item shown whole")
        << longItem << QStringList{"Long Item|" + longHex.join(' ') + "|bLongItemTag 0x20"};
}

void TestHidReport::block()
{
    QFETCH(QByteArray, data);
    QFETCH(QStringList, lines);
    const DetailBlock b = hidreport::block(reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()));
    // The name is checked for each row, so it must be set for empty and malformed input too.
    QCOMPARE(QString::fromStdString(b.name), QStringLiteral("HID Report Descriptor"));
    // Compares whole lists, which makes the order of the lines part of the test.
    QCOMPARE(linesOf(b), lines);
}

QTEST_GUILESS_MAIN(TestHidReport)
#include "tst_hidreport.moc"
