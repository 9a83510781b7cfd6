// HID reports read through their report descriptor: the mouse of the shared captures, a boot
// keyboard built here, and the reports that do not fit; table-driven.
#include "hidfields.h"

#include <QtTest>

using namespace hidfields;

namespace {

// The mouse of captures/mouse.pcap: report 1 holds 5 buttons, 3 bits of padding, X and Y of
// 12 bits (-2047 to 2047), a wheel and AC Pan of 8 bits.
const QByteArray kMouse =
    QByteArray::fromHex(
        "05010902a1018501090 1a10005091901290515002501950575018102950175038103050116 01f826ff07750c9502093009318106"
        "1581257f750895010938 8106c0050c0a380295018106c0")
        .replace(' ', "");

// The boot keyboard: 8 modifier bits, a reserved byte, 6 key slots (an array); its output
// report: 5 LEDs and 3 bits of padding.
const QByteArray kKeyboard = QByteArray::fromHex(
    "05010906a101050719e029e71500250175019508810295017508810195057501050819012905910295017503910195067508"
    "150025650507190029658100c0");

// Push keeps the 8-bit report size across a Pop: the second field starts after 8 + 16 bits.
const QByteArray kPushPop =
    QByteArray::fromHex("0501 0930 1581 257f 7508 9501 8102 a4 7510 0931 8102 b4 0938 8102").replace(' ', "");

// Flattens a block into one string, "name: field=value (description) | ...", so a row can state
// its whole expected result. The parentheses are left out when the description is empty, as with
// the keyboard LEDs.
QString text(const DetailBlock& b)
{
    QStringList lines;
    for (const DetailLine& l : b.lines)
        lines << QString::fromStdString(l.field + "=" + l.value +
                                        (l.description.empty() ? "" : " (" + l.description + ")"));
    return QString::fromStdString(b.name) + ": " + lines.join(QStringLiteral(" | "));
}

}  // namespace

// reports() runs once per row of reports_data(). Descriptors that are cut or empty have their own
// slot because they check the layout itself as well as the text.
class TestHidFields : public QObject
{
    Q_OBJECT

private slots:
    void reports_data();
    void reports();
    void noReportDescriptorItems();
};

void TestHidFields::reports_data()
{
    QTest::addColumn<QByteArray>("descriptor");
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<QString>("expected");

    // The type column is an int, so the enum values are converted here and turned back into
    // ReportType in reports().
    const int in = int(ReportType::Input), out = int(ReportType::Output);
    const QString mouse = QStringLiteral("HID Input Report: Report ID=1 | ");
    // Fields are packed from the low bit up. After the ID and the button byte come f5 ef ff: X
    // takes f5 and the low nibble of ef, 0xff5 = -11, and Y takes the high nibble and ff, 0xffe =
    // -2.
    QTest::newRow("mouse moves left and up (packet 1565)")
        << kMouse << in << QByteArray::fromHex("0100f5efff0000")
        << mouse +
               "Buttons=none (pressed) | X=-11 (relative) | Y=-2 (relative) | Wheel=0 (relative) | AC Pan=0 (relative)";
    QTest::newRow("mouse moves right and down (packet 1588)")
        << kMouse << in << QByteArray::fromHex("01000d20000000")
        << mouse +
               "Buttons=none (pressed) | X=13 (relative) | Y=2 (relative) | Wheel=0 (relative) | AC Pan=0 (relative)";
    // Button byte 05 is binary 101, so buttons 1 and 3; the wheel byte ff is -1 as a signed 8-bit
    // value.
    QTest::newRow("mouse buttons 1 and 3, wheel down")
        << kMouse << in << QByteArray::fromHex("010500000 0ff00").replace(' ', "")
        << mouse +
               "Buttons=1, 3 (pressed) | X=0 (relative) | Y=0 (relative) | Wheel=-1 (relative) | AC Pan=0 (relative)";
    // The sizes leave out the ID byte: 5+3+12+12+8+8 bits make 6 bytes, and 2 arrived. The buttons
    // fit, but X needs 12 bits and only 8 are left, so it and the later fields are not listed.
    QTest::newRow("mouse report cut short")
        << kMouse << in << QByteArray::fromHex("010100")
        << mouse + "Report=2 bytes (does not fit the report descriptor, which gives it 6 bytes) | Buttons=1 (pressed)";
    // With no layout for ID 2, the bytes after the ID are shown raw.
    QTest::newRow("mouse report of another ID")
        << kMouse << in << QByteArray::fromHex("0200")
        << "HID Input Report: Report ID=2 | Report=00 (report ID 2 is not in the report descriptor)";
    QTest::newRow("mouse report longer than described")
        << kMouse << in << QByteArray::fromHex("0100000000 0000aa").replace(' ', "")
        << mouse + "Buttons=none (pressed) | X=0 (relative) | Y=0 (relative) | Wheel=0 (relative) | AC Pan=0 (relative)"
                   " | Extra bytes=AA (past the report descriptor's report)";

    // This descriptor has no Report ID item, so the first byte is already data and no ID is shown.
    const QString keyboard = QStringLiteral("HID Input Report: ");
    QTest::newRow("keyboard, nothing pressed")
        << kKeyboard << in << QByteArray(8, 0) << keyboard + "Modifiers=none (pressed) | Keys=none (pressed)";
    // Modifier bit n stands for usage 0xe0 + n, so 02 is bit 1, 0xe1, the left Shift. The key
    // slots hold usage codes instead, and 04 is the a key.
    QTest::newRow("keyboard, shift and a")
        << kKeyboard << in << QByteArray::fromHex("0200040000000000")
        << keyboard + "Modifiers=Keyboard LeftShift (pressed) | Keys=Keyboard a and A (pressed)";
    QTest::newRow("keyboard, ctrl alt delete")
        << kKeyboard << in << QByteArray::fromHex("05004c0000000000")
        << keyboard +
               "Modifiers=Keyboard LeftControl, Keyboard LeftAlt (pressed) | Keys=Keyboard Delete Forward (pressed)";
    // Empty slots are skipped, not taken as the end: F1 in the sixth slot is reported after two
    // zeros.
    QTest::newRow("keyboard, three keys and Enter")
        << kKeyboard << in << QByteArray::fromHex("0000041e2800003a")
        << keyboard + "Modifiers=none (pressed) | Keys=Keyboard a and A, Keyboard 1 and !, Keyboard Return (ENTER), "
                      "Keyboard F1 (pressed)";
    // Each slot is listed, so a code repeated six times appears six times.
    QTest::newRow("keyboard, rollover error")
        << kKeyboard << in << QByteArray::fromHex("0000010101010101")
        << keyboard + "Modifiers=none (pressed) | Keys=Keyboard ErrorRollOver, Keyboard ErrorRollOver, Keyboard "
                      "ErrorRollOver, "
                      "Keyboard ErrorRollOver, Keyboard ErrorRollOver, Keyboard ErrorRollOver (pressed)";
    // 0xff is above the array's logical maximum of 0x65, so the slot counts as empty. A variable
    // field treats this differently: it shows the value and marks it out of range, as in the Pop
    // row.
    QTest::newRow("keyboard, key code past the logical maximum")
        << kKeyboard << in << QByteArray::fromHex("0000ff0000000000")
        << keyboard + "Modifiers=none (pressed) | Keys=none (pressed)";
    // The same descriptor holds input and output fields, and the type selects between them. 03
    // sets the first two LEDs; the three padding bits give no line.
    QTest::newRow("keyboard LEDs, Num and Caps Lock")
        << kKeyboard << out << QByteArray::fromHex("03")
        << "HID Output Report: Num Lock=1 | Caps Lock=1 | Scroll Lock=0 | Compose=0 | Kana=0";

    // X is ff = -1. Y is the 16-bit 34 12, low byte first, so 0x1234 = 4660. Wheel is 8 bits again
    // after the Pop and reads fe = -2; at 16 bits it would run past the report.
    QTest::newRow("Pop restores the report size")
        << kPushPop << in << QByteArray::fromHex("ff3412fe")
        << "HID Input Report: X=-1 | Y=4660 (out of range -127 to 127) | Wheel=-2";
}

void TestHidFields::reports()
{
    QFETCH(QByteArray, descriptor);
    QFETCH(int, type);
    QFETCH(QByteArray, report);
    QFETCH(QString, expected);
    const Layout l = layout(reinterpret_cast<const uint8_t*>(descriptor.constData()), size_t(descriptor.size()));
    // The namespace is spelled out because the fetched local variable `report` hides the function
    // of that name.
    QCOMPARE(text(hidfields::report(l, ReportType(type), reinterpret_cast<const uint8_t*>(report.constData()),
                                    size_t(report.size()))),
             expected);
}

void TestHidFields::noReportDescriptorItems()
{
    // A descriptor cut inside an item keeps the fields before it; an empty one has none.
    const QByteArray cut = kMouse.left(31);  // inside the Report Size after the buttons
    const Layout l = layout(reinterpret_cast<const uint8_t*>(cut.constData()), size_t(cut.size()));
    QCOMPARE(int(l.fields.size()), 1);
    QCOMPARE(l.fields[0].count, 5u);
    const Layout none = layout(nullptr, 0);
    // With no report IDs known, the leading 1 is not taken for one and both bytes are shown.
    const uint8_t report[2] = {1, 2};
    QCOMPARE(text(hidfields::report(none, ReportType::Input, report, 2)),
             QStringLiteral("HID Input Report: Report=01 02 (the report descriptor has no such report)"));
}

QTEST_GUILESS_MAIN(TestHidFields)
#include "tst_hidfields.moc"
