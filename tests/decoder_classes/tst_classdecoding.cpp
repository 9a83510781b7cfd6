// Class request names, class descriptor blocks and mass storage wrappers, from their bytes.
#include "classdescriptors.h"
#include "classregistry.h"
#include "massstorage.h"
#include "usbclasses.h"

#include <QtTest>

#include <cstring>

namespace {

// Literals written next to each other are joined before fromHex sees them, so a row may split its
// bytes over several lines. A trailing run of zeros is added in some rows with QByteArray(n, 0).
QByteArray bytes(const char* hex)
{
    return QByteArray::fromHex(hex);
}

// The pointer refers to the array's own storage, so the array has to stay alive and unchanged
// while the decoder reads it.
const uint8_t* u8(const QByteArray& b)
{
    return reinterpret_cast<const uint8_t*>(b.constData());
}

// The lines of a block as "field|value|description", one per entry.
QStringList linesOf(const DetailBlock& b)
{
    // Order, number and text of the lines all count in the comparisons. Parts of a bit field keep
    // the five leading spaces of their field name, so a change of indentation fails the tests as
    // well.
    QStringList out;
    for (const DetailLine& l : b.lines)
        out << QString::fromStdString(l.field + "|" + l.value + "|" + l.description);
    return out;
}

}  // namespace

// Each test has a _data slot that Qt Test calls first to fill its rows. The tests go from names to
// single descriptors, then to whole data stages and finally to mass storage wrappers, and they
// share no state.
class TestClassDecoding : public QObject
{
    Q_OBJECT

private slots:
    void classRequestNames_data();
    void classRequestNames();
    void descriptors_data();
    void descriptors();
    void notDecoded_data();
    void notDecoded();
    void byClassCode_data();
    void byClassCode();
    void dataStages_data();
    void dataStages();
    void wrappers_data();
    void wrappers();
};

void TestClassDecoding::classRequestNames_data()
{
    // The same request code means different things to different classes: 0x0A is Set Idle for HID
    // but has no name once the class is unknown. That is why class and code are separate columns.
    QTest::addColumn<int>("cls");
    QTest::addColumn<int>("bRequest");
    QTest::addColumn<QString>("name");
    QTest::newRow("HID Set Idle") << 0x03 << 0x0A << "Set Idle";
    QTest::newRow("HID Get Report") << 0x03 << 0x01 << "Get Report";
    QTest::newRow("HID Set Protocol") << 0x03 << 0x0B << "Set Protocol";
    // A code that the class does not define falls back to the general name instead of an empty
    // one. The DFU and unknown class rows below expect the same fallback.
    QTest::newRow("HID code without a name") << 0x03 << 0x06 << "Class Request";
    QTest::newRow("mass storage Get Max LUN") << 0x08 << 0xFE << "Get Max LUN";
    QTest::newRow("mass storage reset") << 0x08 << 0xFF << "Bulk-Only Mass Storage Reset";
    QTest::newRow("CDC Set Line Coding") << 0x02 << 0x20 << "Set Line Coding";
    // CDC requests are named alike whether the code is that of the control class 0x02 or of the
    // data class 0x0A.
    QTest::newRow("CDC data class Set Control Line State") << 0x0A << 0x22 << "Set Control Line State";
    QTest::newRow("CDC Send Encapsulated Command") << 0x02 << 0x00 << "Send Encapsulated Command";
    QTest::newRow("hub Clear TT Buffer") << 0x09 << 0x08 << "Clear TT Buffer";
    QTest::newRow("hub Get Status") << 0x09 << 0x00 << "Get Status";
    QTest::newRow("hub Stop TT") << 0x09 << 0x0B << "Stop TT";
    QTest::newRow("audio 1 Set Cur") << 0x01 << 0x01 << "Set Cur";
    // Class 0xFE is shared by several application specific functions, so 0x03 may not be called a
    // DFU request until the subclass is known. With subclass 1 the dataStages rows expect "DFU Get
    // Status" for it.
    QTest::newRow("DFU needs its subclass") << 0xFE << 0x03 << "Class Request";
    QTest::newRow("unknown class") << usbclass::kUnknown << 0x0A << "Class Request";
}

void TestClassDecoding::classRequestNames()
{
    QFETCH(int, cls);
    QFETCH(int, bRequest);
    QFETCH(QString, name);
    // The -1 values leave subclass and protocol unknown. Each row is asked with request type 0x21,
    // host to device, even the Get requests, so the names in these rows must not depend on the
    // direction bit.
    QCOMPARE(QString(classregistry::requestName(ClassCode{cls, -1, -1}, 0x21, uint8_t(bRequest))), name);
}

void TestClassDecoding::descriptors_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("interfaceClass");
    QTest::addColumn<QString>("name");
    // Bit fields are followed by a line for each part. In the hub row 0x00a9 is 1010 1001 in
    // binary: bits 0-1 are 1 (individual power switching), bit 2 is 0 (not compound), bits 3-4 are
    // 1, bits 5-6 are 1 (16 FS bit times) and bit 7 is 1 (port indicators). Its power-on delay
    // counts in steps of 2 ms, so 50 is described as 100 ms.
    QTest::addColumn<QStringList>("lines");

    // The mouse's HID descriptor.
    QTest::newRow("HID descriptor") << bytes("092110010001224b00") << 0x03 << "HID Descriptor"
                                    << QStringList{"bLength|9|",           "bDescriptorType|0x21|HID Descriptor",
                                                   "bcdHID|0x0110|",       "bCountryCode|0x00|Not Supported",
                                                   "bNumDescriptors|1|",   "bDescriptorType|0x22|HID Report",
                                                   "wDescriptorLength|75|"};
    // Without a known interface, type 0x21 is still read as HID and gives the same lines as in the
    // row above. A known class that is not HID rules this out, as the vendor row of
    // notDecoded_data shows.
    QTest::newRow("HID descriptor of unknown interface")
        << bytes("092110010001224b00") << usbclass::kUnknown << "HID Descriptor"
        << QStringList{"bLength|9|",           "bDescriptorType|0x21|HID Descriptor",
                       "bcdHID|0x0110|",       "bCountryCode|0x00|Not Supported",
                       "bNumDescriptors|1|",   "bDescriptorType|0x22|HID Report",
                       "wDescriptorLength|75|"};
    // The descriptor announces two entries of 3 bytes each, but just 2 bytes follow the count. The
    // fixed fields are still shown, and no line is made from the incomplete entry.
    QTest::newRow("HID descriptor cut inside its list")
        << bytes("0921100100022241") << 0x03 << "HID Descriptor"
        << QStringList{"bLength|9|", "bDescriptorType|0x21|HID Descriptor", "bcdHID|0x0110|",
                       "bCountryCode|0x00|Not Supported", "bNumDescriptors|2|"};
    // A 4-port hub with individual power switching and port indicators.
    QTest::newRow("hub descriptor") << bytes("092904a90032641e00") << usbclass::kUnknown << "Hub Descriptor"
                                    << QStringList{"bDescLength|9|",
                                                   "bDescriptorType|0x29|Hub Descriptor",
                                                   "bNbrPorts|4|",
                                                   "wHubCharacteristics|0x00a9|",
                                                   "     Power Switching Mode|0x01|Individual",
                                                   "     Compound Device|0x00|Not Compound",
                                                   "     Over-current Protection Mode|0x01|Individual",
                                                   "     TT Think Time|0x01|16 FS bit times",
                                                   "     Port Indicators|0x01|Supported",
                                                   "bPwrOn2PwrGood|50|100 ms",
                                                   "bHubContrCurrent|100|100 mA",
                                                   "DeviceRemovable|1E|",
                                                   "PortPwrCtrlMask|00|"};
    // Type 0x24 is read as a CDC functional descriptor because the interface class is 0x02; the
    // third byte then selects which one. Numbers are stored low byte first, so 10 01 is 0x0110.
    QTest::newRow("CDC header") << bytes("0524001001") << 0x02 << "Header Functional Descriptor"
                                << QStringList{"bFunctionLength|5|", "bDescriptorType|0x24|CS_INTERFACE",
                                               "bDescriptorSubtype|0x00|Header Functional Descriptor",
                                               "bcdCDC|0x0110|"};
    // The value 0x03 sets both capability bits, so both lines say Supported. The last byte names
    // interface 1 as the data interface.
    QTest::newRow("CDC call management") << bytes("0524010301") << 0x02 << "Call Management Functional Descriptor"
                                         << QStringList{"bFunctionLength|5|",
                                                        "bDescriptorType|0x24|CS_INTERFACE",
                                                        "bDescriptorSubtype|0x01|Call Management Functional Descriptor",
                                                        "bmCapabilities|0x03|",
                                                        "     Call Management|0x01|Supported",
                                                        "     Over Data Class Interface|0x01|Supported",
                                                        "bDataInterface|0x01|"};
    // The value 0x02 sets bit 1 alone. Bits that are clear still get a line, which says Not
    // Supported.
    QTest::newRow("CDC abstract control management")
        << bytes("04240202") << 0x02 << "Abstract Control Management Functional Descriptor"
        << QStringList{"bFunctionLength|4|",
                       "bDescriptorType|0x24|CS_INTERFACE",
                       "bDescriptorSubtype|0x02|Abstract Control Management Functional Descriptor",
                       "bmCapabilities|0x02|",
                       "     Comm Features|0x00|Not Supported",
                       "     Line Coding and Serial State|0x01|Supported",
                       "     Send Break|0x00|Not Supported",
                       "     Network Connection|0x00|Not Supported"};
    // The length decides how many subordinate interfaces follow: 5 bytes less the 4 fixed ones
    // leave one, and their numbering starts at 0.
    QTest::newRow("CDC union") << bytes("0524060001") << 0x02 << "Union Functional Descriptor"
                               << QStringList{"bFunctionLength|5|", "bDescriptorType|0x24|CS_INTERFACE",
                                              "bDescriptorSubtype|0x06|Union Functional Descriptor",
                                              "bControlInterface|0x00|", "bSubordinateInterface0|0x01|"};
    // This descriptor stands outside any interface, so it has to be decoded with the class
    // unknown. Its own bFunctionClass byte supplies the class name in the description.
    QTest::newRow("interface association")
        << bytes("080b000202020000") << usbclass::kUnknown << "Interface Association Descriptor"
        << QStringList{"bLength|8|",
                       "bDescriptorType|0x0b|Interface Association Descriptor",
                       "bFirstInterface|0x00|",
                       "bInterfaceCount|0x02|",
                       "bFunctionClass|0x02|Communications and CDC Control",
                       "bFunctionSubClass|0x02|",
                       "bFunctionProtocol|0x00|",
                       "iFunction|0x00|"};
    // Class code 0x00 is shown without a description here, unlike the function class 0x02 in the
    // row above.
    QTest::newRow("device qualifier")
        << bytes("0a060002000000400100") << usbclass::kUnknown << "Device Qualifier Descriptor"
        << QStringList{"bLength|10|",           "bDescriptorType|0x06|Device Qualifier Descriptor",
                       "bcdUSB|0x0200|",        "bDeviceClass|0x00|",
                       "bDeviceSubClass|0x00|", "bDeviceProtocol|0x00|",
                       "bMaxPacketSize0|0x40|", "bNumConfigurations|0x01|",
                       "bReserved|0x00|"};
    // wTotalLength counts the capabilities that follow, not just this block: 0x000c is 12, the 5
    // bytes here plus, for example, the 7 bytes of the USB 2.0 extension in the next row. Being
    // larger than the data given must not stop the decoding.
    QTest::newRow("BOS") << bytes("050f0c0001") << usbclass::kUnknown << "BOS Descriptor"
                         << QStringList{"bLength|5|", "bDescriptorType|0x0f|BOS Descriptor", "wTotalLength|0x000c|",
                                        "bNumDeviceCaps|1|"};
    // In 0x06 both bit 1 and bit 2 are set, but the expected lines name just LPM, which is bit 1.
    // The full value stays visible in bmAttributes.
    QTest::newRow("USB 2.0 extension") << bytes("07100206000000") << usbclass::kUnknown
                                       << "Device Capability Descriptor"
                                       << QStringList{"bLength|7|", "bDescriptorType|0x10|Device Capability Descriptor",
                                                      "bDevCapabilityType|0x02|USB 2.0 Extension",
                                                      "bmAttributes|0x00000006|", "     LPM|0x01|Supported"};
    // The first three groups of the UUID are stored low byte first and the last two as written: DF
    // 60 DD D8 becomes d8dd60df and 89 45 becomes 4589. The 28 bytes are 4 of header, 16 of UUID
    // and 8 of data, which are shown raw.
    QTest::newRow("platform capability") << bytes("1c100500df60ddd88945c74c9cd2659d9e648a9f00000306b2000100")
                                         << usbclass::kUnknown << "Device Capability Descriptor"
                                         << QStringList{"bLength|28|",
                                                        "bDescriptorType|0x10|Device Capability Descriptor",
                                                        "bDevCapabilityType|0x05|Platform",
                                                        "bReserved|0x00|",
                                                        "PlatformCapabilityUUID|d8dd60df-4589-4cc7-9cd2-659d9e648a9f|",
                                                        "CapabilityData|00 00 03 06 B2 00 01 00|"};
}

void TestClassDecoding::descriptors()
{
    QFETCH(QByteArray, data);
    QFETCH(int, interfaceClass);
    QFETCH(QString, name);
    QFETCH(QStringList, lines);
    DetailBlock b;
    // Subclass and protocol stay unknown here, so these descriptors must be recognised from the
    // bytes and the interface class. Those that need the full class code are tested in
    // byClassCode.
    QVERIFY(classdesc::decode(u8(data), size_t(data.size()), ClassCode{interfaceClass, -1, -1}, b));
    QCOMPARE(QString::fromStdString(b.name), name);
    QCOMPARE(linesOf(b), lines);
}

void TestClassDecoding::notDecoded_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("interfaceClass");
    // 0x24 and 0x21 mean other things to other classes.
    QTest::newRow("audio class-specific interface") << bytes("0a240100016400010102") << 0x01;
    QTest::newRow("0x21 after a vendor interface") << bytes("0921100100012200") << 0xFF;
    // Unlike 0x21, type 0x24 is not guessed when the interface is unknown, since audio and CDC
    // both use it with different layouts.
    QTest::newRow("0x24 outside any interface") << bytes("0524001001") << usbclass::kUnknown;
    QTest::newRow("configuration is not a class descriptor") << bytes("0902220001010000a0") << 0x03;
    // A single byte has a length but no type, so the decoder must refuse it without reading
    // further.
    QTest::newRow("one byte") << bytes("09") << 0x03;
}

void TestClassDecoding::notDecoded()
{
    QFETCH(QByteArray, data);
    QFETCH(int, interfaceClass);
    DetailBlock b;
    QVERIFY(!classdesc::decode(u8(data), size_t(data.size()), ClassCode{interfaceClass, -1, -1}, b));
}

void TestClassDecoding::byClassCode_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("cls");
    QTest::addColumn<int>("subclass");
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QString>("name");  // empty: not decoded
    QTest::addColumn<QStringList>("lines");

    // The list is shared by three rows. The value 0x0b is 1011 in binary, so bits 0, 1 and 3 say
    // Yes and bit 2 says No. The first seven entries end with the last of these bits, and the row
    // with the cut descriptor relies on that position.
    const QStringList dfu{"bLength|9|",
                          "bDescriptorType|0x21|DFU Functional Descriptor",
                          "bmAttributes|0x0b|",
                          "     bitCanDnload|0x01|Yes",
                          "     bitCanUpload|0x01|Yes",
                          "     bitManifestationTolerant|0x00|No",
                          "     bitWillDetach|0x01|Yes",
                          "wDetachTimeOut|255|ms",
                          "wTransferSize|1024|bytes",
                          "bcdDFUVersion|0x011a|"};
    QTest::newRow("DFU functional, DFU mode")
        << bytes("09210bff0000041a01") << 0xFE << 1 << 2 << "DFU Functional Descriptor" << dfu;
    // Protocol 1 is the run-time interface and protocol 2 the DFU mode; the descriptor reads the
    // same in both.
    QTest::newRow("DFU functional, run-time")
        << bytes("09210bff0000041a01") << 0xFE << 1 << 1 << "DFU Functional Descriptor" << dfu;
    // Three bytes arrive although bLength says 9. The lines must end after the bits of
    // bmAttributes, with no made-up values for the timeout, transfer size and version that did not
    // arrive.
    QTest::newRow("DFU functional cut after bmAttributes")
        << bytes("0921") + bytes("0b") << 0xFE << 1 << 2 << "DFU Functional Descriptor" << QStringList(dfu.mid(0, 7));
    // Application specific subclass 2 is no DFU: 0x21 is neither DFU's nor HID's there.
    QTest::newRow("0x21 after another application specific interface")
        << bytes("09210bff0000041a01") << 0xFE << 2 << 0 << "" << QStringList{};
    // Subclass 1 is audio control and protocol 0 means version 1 of the audio class. One interface
    // number follows the 8 fixed bytes, and the numbering in the field names starts at 1.
    QTest::newRow("UAC1 header") << bytes("09240100012800"
                                          "0101")
                                 << 0x01 << 1 << 0 << "Header Descriptor"
                                 << QStringList{"bLength|9|",
                                                "bDescriptorType|0x24|CS_INTERFACE",
                                                "bDescriptorSubtype|0x01|Header",
                                                "bcdADC|0x0100|",
                                                "wTotalLength|40|",
                                                "bInCollection|1|",
                                                "baInterfaceNr(1)|1|"};
    // The number of control maps comes from the length: 10 bytes less 7 fixed ones, divided by a
    // bControlSize of 1, gives 3. Map 0 is the master channel, and its value 0x03 has one bit for
    // Mute and one for Volume. Maps that are zero get no lines of their own below them.
    QTest::newRow("UAC1 feature unit") << bytes("0a240602010103000000") << 0x01 << 1 << 0 << "Feature Unit Descriptor"
                                       << QStringList{"bLength|10|",
                                                      "bDescriptorType|0x24|CS_INTERFACE",
                                                      "bDescriptorSubtype|0x06|Feature Unit",
                                                      "bUnitID|2|",
                                                      "bSourceID|1|",
                                                      "bControlSize|1|",
                                                      "bmaControls(0)|0x03|",
                                                      "     Mute|0x01|Present",
                                                      "     Volume|0x01|Present",
                                                      "bmaControls(1)|0x00|",
                                                      "bmaControls(2)|0x00|",
                                                      "iFeature|0x00|"};
    // Subtype 0x02 is a format type because the subclass is 2, audio streaming; under subclass 1
    // the same subtype is an input terminal. A sampling frequency takes 3 bytes, low byte first:
    // 80 BB 00 is 0x00bb80, or 48000.
    QTest::newRow("UAC1 format type I") << bytes("0b2402010202100180bb00") << 0x01 << 2 << 0 << "Format Type Descriptor"
                                        << QStringList{"bLength|11|",
                                                       "bDescriptorType|0x24|CS_INTERFACE",
                                                       "bDescriptorSubtype|0x02|Format Type",
                                                       "bFormatType|1|",
                                                       "bNrChannels|2|",
                                                       "bSubframeSize|2|",
                                                       "bBitResolution|16|",
                                                       "bSamFreqType|1|",
                                                       "tSamFreq(1)|48000|Hz"};
    // Type 0x25 belongs to the endpoint, and for it the unit of the lock delay is described as
    // Undefined when the value is 0.
    QTest::newRow("UAC1 class endpoint") << bytes("07250101000000") << 0x01 << 2 << 0 << "Audio Endpoint Descriptor"
                                         << QStringList{"bLength|7|",
                                                        "bDescriptorType|0x25|CS_ENDPOINT",
                                                        "bDescriptorSubtype|0x01|EP_GENERAL",
                                                        "bmAttributes|0x01|",
                                                        "     Sampling Frequency|0x01|Yes",
                                                        "     Pitch|0x00|No",
                                                        "     MaxPacketsOnly|0x00|No",
                                                        "bLockDelayUnits|0|Undefined",
                                                        "wLockDelay|0|"};
    // Protocol 0x20 selects version 2 of the audio class, where each control takes two bits. In
    // 0x07 bits 0-1 are 3, host programmable, and bits 2-3 are 1, read only.
    QTest::newRow("UAC2 clock source") << bytes("08240a1001070000") << 0x01 << 1 << 0x20 << "Clock Source Descriptor"
                                       << QStringList{"bLength|8|",
                                                      "bDescriptorType|0x24|CS_INTERFACE",
                                                      "bDescriptorSubtype|0x0a|Clock Source",
                                                      "bClockID|16|",
                                                      "bmAttributes|0x01|",
                                                      "     Clock Type|0x01|Internal Fixed",
                                                      "     Synchronized to SOF|0x00|No",
                                                      "bmControls|0x07|",
                                                      "     Clock Frequency|0x03|Host Programmable",
                                                      "     Clock Validity|0x01|Read Only",
                                                      "bAssocTerminal|0|",
                                                      "iClockSource|0x00|"};
    // Version 2 has no bControlSize, since each map is 4 bytes: 18 less 6 fixed bytes leaves 12,
    // so 3 maps. Here 0x03 is the two-bit value of Mute alone, while in the version 1 row the same
    // number stands for Mute and Volume.
    QTest::newRow("UAC2 feature unit") << bytes("122406020103000000"
                                                "0000000000000000"
                                                "00")
                                       << 0x01 << 1 << 0x20 << "Feature Unit Descriptor"
                                       << QStringList{"bLength|18|",
                                                      "bDescriptorType|0x24|CS_INTERFACE",
                                                      "bDescriptorSubtype|0x06|Feature Unit",
                                                      "bUnitID|2|",
                                                      "bSourceID|1|",
                                                      "bmaControls(0)|0x00000003|",
                                                      "     Mute|0x03|Host Programmable",
                                                      "bmaControls(1)|0x00000000|",
                                                      "bmaControls(2)|0x00000000|",
                                                      "iFeature|0x00|"};
    // This layout has a clock source ID that version 1 lacks, which moves the fields behind it.
    // The 16 is the bClockID of the clock source row above.
    QTest::newRow("UAC2 input terminal") << bytes("1124020101010010020300000000000000") << 0x01 << 1 << 0x20
                                         << "Input Terminal Descriptor"
                                         << QStringList{"bLength|17|",
                                                        "bDescriptorType|0x24|CS_INTERFACE",
                                                        "bDescriptorSubtype|0x02|Input Terminal",
                                                        "bTerminalID|1|",
                                                        "wTerminalType|0x0101|USB Streaming",
                                                        "bAssocTerminal|0|",
                                                        "bCSourceID|16|",
                                                        "bNrChannels|2|",
                                                        "bmChannelConfig|0x00000003|",
                                                        "iChannelNames|0x00|",
                                                        "bmControls|0x0000|",
                                                        "iTerminal|0x00|"};
    // Subclass 3 is MIDI streaming. Its 0x24 descriptors have layouts of their own, so reading
    // them as audio control would give wrong fields.
    QTest::newRow("0x24 of a MIDI streaming interface") << bytes("0724010001"
                                                                 "4100")
                                                        << 0x01 << 3 << 0 << "" << QStringList{};
}

void TestClassDecoding::byClassCode()
{
    QFETCH(QByteArray, data);
    QFETCH(int, cls);
    QFETCH(int, subclass);
    QFETCH(int, protocol);
    QFETCH(QString, name);
    QFETCH(QStringList, lines);
    DetailBlock b;
    // An empty name in the row means that decode must return false. The two comparisons after it
    // then also require that a refused descriptor left no name and no lines in the block.
    QCOMPARE(classdesc::decode(u8(data), size_t(data.size()), ClassCode{cls, subclass, protocol}, b), !name.isEmpty());
    QCOMPARE(QString::fromStdString(b.name), name);
    QCOMPARE(linesOf(b), lines);
}

namespace {

// The decoder hands over its blocks one at a time; copying them keeps them for comparison after
// the call has returned.
struct Collect : DetailOutput {
    std::vector<DetailBlock> blocks;
    void push(const DetailBlock& b) override { blocks.push_back(b); }
};

}  // namespace

void TestClassDecoding::dataStages_data()
{
    QTest::addColumn<int>("cls");
    QTest::addColumn<int>("subclass");
    QTest::addColumn<int>("protocol");
    // The setup bytes are written in bus order, with values low byte first: 06 00 at the end is a
    // wLength of 6.
    QTest::addColumn<QByteArray>("setup");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QStringList>("lines");  // the data stage's block, "name" first; empty: none

    // The poll timeout takes 3 bytes: E8 03 00 is 0x0003e8, or 1000 ms. The state 0x0a follows it,
    // then the string index.
    QTest::newRow("DFU GETSTATUS") << 0xFE << 1 << 2 << bytes("a103000000000600") << bytes("07e803000a05")
                                   << "DFU Get Status"
                                   << QStringList{"DFU Status", "bStatus|0x07|errVERIFY", "bwPollTimeout|1000|ms",
                                                  "bState|10|dfuERROR", "iString|0x05|"};
    // Just bStatus is complete in these 2 bytes. The 0x64 would be the start of the 3-byte
    // timeout, so it gets no value, and a closing line tells how much of the 6 bytes arrived.
    QTest::newRow("DFU GETSTATUS cut") << 0xFE << 1 << 2 << bytes("a103000000000600") << bytes("0064")
                                       << "DFU Get Status"
                                       << QStringList{"DFU Status", "bStatus|0x00|OK", "(2 of 6 bytes received)||"};
    QTest::newRow("DFU GETSTATE") << 0xFE << 1 << 2 << bytes("a105000000000100") << bytes("05") << "DFU Get State"
                                  << QStringList{"DFU State", "bState|5|dfuDNLOAD-IDLE"};
    // The bytes sent by a download are the content of the firmware and have no fields to show, so
    // the request gets its name but no block.
    QTest::newRow("DFU DNLOAD data is firmware")
        << 0xFE << 1 << 2 << bytes("2101000000004000") << bytes("00010203") << "DFU Download" << QStringList{};
    // Version 1 has separate codes for the current value, minimum, maximum and resolution; 0x84
    // asks for the resolution, hence the name wRES. Two bytes, 00 01, are read low byte first as
    // 0x0100.
    QTest::newRow("UAC1 GET_RES") << 0x01 << 1 << 0 << bytes("a184000200020200") << bytes("0001") << "Get Res"
                                  << QStringList{"Audio Control Value", "wRES|0x0100|"};
    // Request type 0x22 addresses an endpoint, and the high byte of wValue, 1, selects the
    // sampling frequency. That is how the 3 bytes can be shown in Hz.
    QTest::newRow("UAC1 endpoint sampling frequency")
        << 0x01 << 2 << 0 << bytes("2201000101000300") << bytes("80bb00") << "Set Cur"
        << QStringList{"Audio Control Value", "Control|Sampling Frequency|", "tCUR|48000|Hz"};
    // The width of the values follows from the length: 26 bytes less 2 for the count leaves 24,
    // and 2 subranges of 3 values each give 4 bytes a value. So 44 AC 00 00 is 44100.
    QTest::newRow("UAC2 RANGE of 4-byte values")
        << 0x01 << 1 << 0x20 << bytes("a102000100101a00")
        << bytes("020044ac000044ac00000000000080bb000080bb000000000000") << "Get Range"
        << QStringList{"Audio Control Range", "wNumSubRanges|2|", "dMIN(1)|44100|", "dMAX(1)|44100|",
                       "dRES(1)|0|",          "dMIN(2)|48000|",   "dMAX(2)|48000|", "dRES(2)|0|"};
    // One subrange has 3 values, but 4 bytes are left after the count, which is no whole width.
    // The bytes are shown raw instead of being split wrongly.
    QTest::newRow("UAC2 RANGE of no known width")
        << 0x01 << 1 << 0x20 << bytes("a102000100100600") << bytes("010001020304") << "Get Range"
        << QStringList{"Audio Control Range", "wNumSubRanges|1|", "data|01 02 03 04|"};
    // In version 2 setting and getting share request code 0x01, so the direction in the request
    // type, 0x21 here, makes it Set Cur.
    QTest::newRow("UAC2 CUR set") << 0x01 << 1 << 0x20 << bytes("2101000200020200") << bytes("00ec") << "Set Cur"
                                  << QStringList{"Audio Control Value", "wCUR|0xec00|"};
}

void TestClassDecoding::dataStages()
{
    QFETCH(int, cls);
    QFETCH(int, subclass);
    QFETCH(int, protocol);
    QFETCH(QByteArray, setup);
    QFETCH(QByteArray, data);
    QFETCH(QString, request);
    QFETCH(QStringList, lines);
    SetupDataPackage s;
    // The copy reads a full setup packet from the row, so a shorter setup column would be read
    // past its end.
    std::memcpy(&s, setup.constData(), sizeof s);
    const ClassCode code{cls, subclass, protocol};
    // The name is checked before any data is looked at, so rows without a data stage block still
    // test something.
    QCOMPARE(QString(classregistry::requestName(code, s.bmRequestType, s.bRequest)), request);
    ClassContext c;
    c.code = code;
    ClassDecoder::Stage stage;
    const ClassDecoder* d = classregistry::dataStageOf(c, nullptr, s, stage);
    Collect out;
    // The stage is looked at after the decoder pointer, because it has a meaning only when a
    // decoder was found. No decoder, or another kind of stage, leaves the output empty, and that
    // is what a row with no lines expects.
    if (d && stage == ClassDecoder::Stage::Whole)
        d->decodeDataStage(c, s, u8(data), size_t(data.size()), out);
    // Names and lines go into one list, each block's name before its lines, so an extra block or a
    // wrong order shows up as a difference.
    QStringList got;
    for (const DetailBlock& b : out.blocks)
        got << QString::fromStdString(b.name) << linesOf(b);
    QCOMPARE(got, lines);
}

void TestClassDecoding::wrappers_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("lines");

    // A CBW is 31 bytes: 15 of header and a command field of 16, padded with zeros. bCBWCBLength
    // limits what is shown to 6 bytes, the last of which comes from the padding. Bit 7 of the
    // flags, 0x80, gives the direction Data-In.
    QTest::newRow("CBW INQUIRY") << bytes("5553424301000000240000008000061200000024") + QByteArray(11, 0)
                                 << "Command Block Wrapper"
                                 << QStringList{"dCBWSignature|0x43425355|USBC",
                                                "dCBWTag|0x00000001|",
                                                "dCBWDataTransferLength|36|",
                                                "bmCBWFlags|0x80|",
                                                "     Direction|0x01|Data-In",
                                                "bCBWLUN|0x00|",
                                                "bCBWCBLength|6|",
                                                "CBWCB|12 00 00 00 24 00|",
                                                "     Operation Code|0x12|INQUIRY"};
    // The wrapper stores its numbers low byte first, the SCSI command inside it high byte first.
    // So 00 10 00 00 is 4096 in the header, while 00 00 08 00 is block 2048 in the command. A
    // length of 8 blocks fits the 4096 bytes with blocks of 512.
    QTest::newRow("CBW WRITE(10)") << bytes("55534243070000000010000000000a2a000000080000000800") + QByteArray(6, 0)
                                   << "Command Block Wrapper"
                                   << QStringList{"dCBWSignature|0x43425355|USBC",
                                                  "dCBWTag|0x00000007|",
                                                  "dCBWDataTransferLength|4096|",
                                                  "bmCBWFlags|0x00|",
                                                  "     Direction|0x00|Data-Out",
                                                  "bCBWLUN|0x00|",
                                                  "bCBWCBLength|10|",
                                                  "CBWCB|2A 00 00 00 08 00 00 00 08 00|",
                                                  "     Operation Code|0x2a|WRITE(10)",
                                                  "     Logical Block Address|2048|",
                                                  "     Transfer Length|8|"};
    QTest::newRow("CSW passed") << bytes("55534253010000000000000000") << "Command Status Wrapper"
                                << QStringList{"dCSWSignature|0x53425355|USBS", "dCSWTag|0x00000001|",
                                               "dCSWDataResidue|0|", "bCSWStatus|0x00|Passed"};
    // The residue is part of the header style fields, low byte first: 00 10 00 00 is 4096, so none
    // of the data asked for by the WRITE(10) above with the same tag was processed.
    QTest::newRow("CSW failed") << bytes("55534253070000000010000001") << "Command Status Wrapper"
                                << QStringList{"dCSWSignature|0x53425355|USBS", "dCSWTag|0x00000007|",
                                               "dCSWDataResidue|4096|", "bCSWStatus|0x01|Failed"};
    QTest::newRow("CSW phase error") << bytes("55534253080000000000000002") << "Command Status Wrapper"
                                     << QStringList{"dCSWSignature|0x53425355|USBS", "dCSWTag|0x00000008|",
                                                    "dCSWDataResidue|0|", "bCSWStatus|0x02|Phase Error"};
    // The signature alone is not enough: 32 bytes are one more than a CBW has, so this could be
    // ordinary data that happens to begin with USBC.
    QTest::newRow("32 bytes beginning USBC") << bytes("55534243") + QByteArray(28, 0) << "" << QStringList{};
    // Here the length is that of a CSW, but the fourth byte is 54 instead of 53. Length and
    // signature both have to fit.
    QTest::newRow("13 bytes not beginning USBS") << bytes("55534254010000000000000000") << "" << QStringList{};
}

void TestClassDecoding::wrappers()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, name);
    QFETCH(QStringList, lines);
    DetailBlock b;
    // Both decoders get the same block, and the second runs when the first has refused. The CSW
    // rows therefore also show that a refusing decodeCbw leaves no lines behind.
    const bool decoded = massstorage::decodeCbw(u8(data), size_t(data.size()), b) ||
                         massstorage::decodeCsw(u8(data), size_t(data.size()), b);
    // For the rows with an empty name neither decoder may accept the bytes, and the block must
    // still be empty afterwards.
    QCOMPARE(decoded, !name.isEmpty());
    QCOMPARE(QString::fromStdString(b.name), name);
    QCOMPARE(linesOf(b), lines);
}

// These tests work on bytes in memory, so the variant of the macro without a GUI is enough and no
// display is needed.
QTEST_GUILESS_MAIN(TestClassDecoding)
#include "tst_classdecoding.moc"
