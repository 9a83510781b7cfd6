// The per-address device table: enumeration, readdressing, hubs, speeds and request classes.
#include "devicetable.h"
#include "usbclasses.h"

#include <QtTest>

#include <cstring>

namespace {

// Builds a wire record from hex. The struct is zeroed first and at most sizeof r bytes are copied,
// so short hex leaves the remaining fields 0 and surplus bytes are ignored. fromHex skips spaces,
// so they can group the digits freely. The copy is bytewise, so Record must have the packed layout
// of the bytes on the bus.
template <typename Record>
Record record(const char* hex)
{
    Record r;
    std::memset(&r, 0, sizeof r);
    const QByteArray b = QByteArray::fromHex(hex);
    std::memcpy(&r, b.constData(), std::min(sizeof r, size_t(b.size())));
    return r;
}

SetupDataPackage setup(const char* hex)
{
    return record<SetupDataPackage>(hex);
}

// The optical mouse's enumeration as the decoder reports it, at address `to`.
void enumerateMouse(DeviceTable& t, uint8_t to)
{
    const auto device = record<DeviceDescriptor>("12010002000000 08cf1b05001400000201 00 01");
    t.deviceDescriptor(0, device);
    // The move has to come before the calls that use `to`: it carries the entry made at address 0
    // to the new address and leaves nothing at 0.
    t.setAddress(0, to);
    t.deviceDescriptor(to, device);
    t.configurationDescriptor(to, record<ConfigDescriptor>("0902220001010000a031"));
    // The repeat stands for a host that reads the same configuration more than once; enumeration()
    // checks that it still yields one entry.
    t.configurationDescriptor(to, record<ConfigDescriptor>("0902220001010000a031"));
    // Interface 0, alternate 0, one endpoint, class 3, subclass 1, protocol 2. It must follow a
    // configuration, and the endpoint must follow it, because descriptors are filed by the order
    // in which they arrive.
    t.interfaceDescriptor(to, record<InterfaceDescriptor>("090400000103010200"));
    // Address 0x81 is endpoint 1 IN, attributes 3 is interrupt, the packet size is 7 and the
    // interval 0x0a is 10.
    t.endpointDescriptor(to, record<EndpointDescriptor>("0705810307000a"));
    t.stringDescriptor(to, 2, "USB Optical Mouse");
    t.setConfiguration(to, 1);
}

}  // namespace

// Qt Test runs the private slots as tests, and requestClass_data supplies the rows for
// requestClass. Each test builds its own DeviceTable, so they can be reordered or run singly.
class TestDeviceTable : public QObject
{
    Q_OBJECT

private slots:
    void enumeration();
    void requestClass_data();
    void requestClass();
    void newDeviceAtAddressZero();
    void hubFromSplits();
    void alternateSettings();
    void endpointAnswersFollowChanges();
    void firstTransfers();
};

void TestDeviceTable::enumeration()
{
    DeviceTable t;
    enumerateMouse(t, 4);
    const std::vector<DeviceEntry> devices = t.snapshot();
    // One entry, not two: the one described at address 0 has become the one at 4.
    QCOMPARE(devices.size(), size_t(1));
    const DeviceEntry& d = devices[0];
    QCOMPARE(int(d.address), 4);
    QCOMPARE(int(d.idVendor), 0x1bcf);
    QCOMPARE(int(d.idProduct), 0x0005);
    QCOMPARE(QString::fromStdString(d.string(d.iProduct)), QStringLiteral("USB Optical Mouse"));
    // No SOF, an 8-byte control endpoint and one 7-byte interrupt endpoint: low speed.
    QCOMPARE(d.speed, UsbSpeed::Low);
    QCOMPARE(d.configurations.size(), size_t(1));  // read twice, kept once
    const ConfigurationEntry& c = d.configurations[0];
    QCOMPARE(c.interfaces.size(), size_t(1));
    QCOMPARE(int(c.interfaces[0].cls), 0x03);
    QCOMPARE(int(c.interfaces[0].protocol), 0x02);
    QCOMPARE(c.interfaces[0].endpoints.size(), size_t(1));
    const EndpointEntry& e = c.interfaces[0].endpoints[0];
    QCOMPARE(e.number(), 1u);
    QVERIFY(e.in());
    QCOMPARE(e.transferType(), 3u);
    QCOMPARE(e.maxPacketSize(), 7u);
    QCOMPARE(int(e.bInterval), 10);

    // SOFs of a full-speed bus decide the speed over the guess.
    const uint32_t before = t.version();
    // A new bus speed has to change the version as well, so that a holder of an older snapshot can
    // tell it is out of date.
    t.setBusSpeed(UsbSpeed::Full);
    QVERIFY(t.version() != before);
    QCOMPARE(t.snapshot()[0].speed, UsbSpeed::Full);
}

void TestDeviceTable::requestClass_data()
{
    // The eight setup bytes are bmRequestType, bRequest, then wValue, wIndex and wLength with the
    // low byte first. The low bits of the first byte pick the recipient: 0x20 device, 0x21
    // interface, 0x22 endpoint. The fifth byte is the low half of wIndex, which holds the
    // interface number or the endpoint address.
    QTest::addColumn<QByteArray>("setupBytes");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("cls");
    QTest::newRow("interface 0 is HID") << QByteArray("210a000000000000") << 4 << 0x03;
    QTest::newRow("interface 1 does not exist") << QByteArray("210a000001000000") << 4 << usbclass::kUnknown;
    QTest::newRow("endpoint 0x81 belongs to the HID interface") << QByteArray("2201000081000000") << 4 << 0x03;
    // Differs from the row above only in the direction bit, so a lookup by endpoint number alone
    // would wrongly find the IN endpoint.
    QTest::newRow("endpoint 0x01 does not exist") << QByteArray("2201000001000000") << 4 << usbclass::kUnknown;
    QTest::newRow("device class 0 names no class") << QByteArray("2000000000000000") << 4 << usbclass::kUnknown;
    QTest::newRow("unknown address") << QByteArray("210a000000000000") << 9 << usbclass::kUnknown;
}

void TestDeviceTable::requestClass()
{
    QFETCH(QByteArray, setupBytes);
    QFETCH(int, address);
    QFETCH(int, cls);
    DeviceTable t;
    enumerateMouse(t, 4);
    QCOMPARE(t.requestClass(uint8_t(address), setup(setupBytes.constData())).cls, cls);
}

void TestDeviceTable::newDeviceAtAddressZero()
{
    DeviceTable t;
    enumerateMouse(t, 4);
    // A second device: described at 0, then moved to 5; the first keeps address 4.
    t.deviceDescriptor(0, record<DeviceDescriptor>("120100020900014000000000000000000001"));
    QCOMPARE(int(t.device(0)->cls), 0x09);
    QVERIFY(t.device(0)->configurations.empty());
    t.setAddress(0, 5);
    // After the move nothing may remain at 0, or the next device to appear there would inherit
    // this one's data.
    QVERIFY(!t.device(0));
    QCOMPARE(int(t.device(5)->cls), 0x09);
    QCOMPARE(int(t.device(4)->idVendor), 0x1bcf);
    // A hub class request to the device goes by the device class.
    QCOMPARE(t.requestClass(5, setup("a300000002000400")).cls, int(usbclass::kHub));

    // The next device at 0 starts from nothing, though the last one left its configuration.
    t.configurationDescriptor(0, record<ConfigDescriptor>("0902220001010000a031"));
    // A device descriptor at address 0 means a new device, so the configuration filed on the line
    // above has to go.
    t.deviceDescriptor(0, record<DeviceDescriptor>("12010002000000400100020000000000 0001"));
    QVERIFY(t.device(0)->configurations.empty());
    QCOMPARE(int(t.device(0)->idVendor), 0x0001);
    // The entries at 0, 4 and 5.
    QCOMPARE(t.snapshot().size(), size_t(3));
}

void TestDeviceTable::hubFromSplits()
{
    DeviceTable t;
    // Requests to hub 12 before its descriptors are known: no class yet.
    QCOMPARE(t.requestClass(12, setup("2303040002000000")).cls, usbclass::kUnknown);
    // A split naming hub 12, port 2 and device address 0 is enough to mark 12 as a hub, although
    // no descriptor of it was seen. It also ties the device at 0 to that port.
    t.splitTransaction(12, 2, true, 0);
    QCOMPARE(t.requestClass(12, setup("2303040002000000")).cls, int(usbclass::kHub));
    t.deviceDescriptor(0, record<DeviceDescriptor>("12011001000000 08 5e04 3f00 0001 0000 00 01"));
    // The hub and port learnt at address 0 must travel with the device to 14, as the checks on
    // devices[1] show.
    t.setAddress(0, 14);
    t.setBusSpeed(UsbSpeed::High);
    const std::vector<DeviceEntry> devices = t.snapshot();
    QCOMPARE(devices.size(), size_t(2));
    // The snapshot is expected in ascending address order, so 12 comes before 14.
    QCOMPARE(int(devices[0].address), 12);
    QVERIFY(devices[0].splitHub);
    QCOMPARE(devices[0].speed, UsbSpeed::High);
    QCOMPARE(int(devices[1].address), 14);
    QCOMPARE(devices[1].parentHub, 12);
    QCOMPARE(devices[1].hubPort, 2);
    QCOMPARE(devices[1].speed, UsbSpeed::Low);  // behind the hub, whatever the bus runs at
}

void TestDeviceTable::alternateSettings()
{
    DeviceTable t;
    // Only the first eight bytes are given; record() leaves the vendor, product and string indexes
    // at 0.
    t.deviceDescriptor(3, record<DeviceDescriptor>("1201000200000040"));
    t.configurationDescriptor(3, record<ConfigDescriptor>("09026400020100c032"));
    t.interfaceDescriptor(3, record<InterfaceDescriptor>("090400000001010000"));
    t.interfaceDescriptor(3, record<InterfaceDescriptor>("090401000001020000"));
    t.interfaceDescriptor(3, record<InterfaceDescriptor>("090401010101020000"));
    // The endpoint joins the interface described last, which is interface 1, alternate 1.
    // Attributes 0x0d masked to the low two bits give transfer type 1, isochronous.
    t.endpointDescriptor(3, record<EndpointDescriptor>("0905010dc0000100 00"));
    // An endpoint outside any configuration set is dropped rather than misfiled.
    t.endpointDescriptor(7, record<EndpointDescriptor>("0705820240000000"));
    const DeviceEntry* d = t.device(3);
    QVERIFY(d);
    const auto& interfaces = d->configurations.at(0).interfaces;
    QCOMPARE(interfaces.size(), size_t(3));
    QCOMPARE(int(interfaces[2].alternate), 1);
    QCOMPARE(interfaces[2].endpoints.size(), size_t(1));
    QCOMPARE(interfaces[2].endpoints[0].transferType(), 1u);
    QCOMPARE(t.interfaceCode(3, 1).cls, 0x01);
    // Compares addresses, not contents: the answer must be the very element in the table.
    // Alternate 1 is found because alternate 0 lists no endpoints.
    QCOMPARE(t.interfaceOfEndpoint(3, 1, false), &interfaces[2]);
    QVERIFY(t.device(7) && t.device(7)->configurations.empty());
}

// The kept answers of endpointInterface agree with interfaceOfEndpoint after every change.
void TestDeviceTable::endpointAnswersFollowChanges()
{
    DeviceTable t;
    // Asks both functions about endpoint 1 at both addresses and in both directions. Running it
    // between changes also gives the table answers to keep, so one left stale by the next change
    // shows up as a mismatch.
    const auto agree = [&t](const char* step) {
        for (const uint8_t address : {uint8_t(5), uint8_t(9)})
            for (const bool in : {true, false}) {
                ClassCode code;
                // Starts at a value that is no interface number here, so a number left unset
                // cannot pass for interface 0.
                uint8_t number = 0xFF;
                const bool found = t.endpointInterface(address, 1, in, code, number);
                const InterfaceEntry* i = t.interfaceOfEndpoint(address, 1, in);
                const QByteArray where =
                    QByteArray(step) + " at " + QByteArray::number(address) + (in ? " IN" : " OUT");
                QVERIFY2(found == (i != nullptr), where.constData());
                if (i) {
                    QVERIFY2(code == i->code(), where.constData());
                    QVERIFY2(number == i->number, where.constData());
                }
            }
    };
    agree("empty");
    enumerateMouse(t, 5);
    agree("mouse at 5");
    ClassCode mouse;
    uint8_t number = 0xFF;
    // Agreement alone would hold if both functions found nothing, so this pins a real answer.
    QVERIFY(t.endpointInterface(5, 1, true, mouse, number));
    QCOMPARE(mouse.cls, 3);
    t.setAddress(5, 9);
    agree("moved to 9");
    // Same interface and alternate number as the mouse's, but class 8 instead of 3; an answer kept
    // from the previous step would still say 3.
    t.interfaceDescriptor(9, record<InterfaceDescriptor>("090400000108065000"));
    agree("interface replaced");
    t.setConfiguration(9, 0);
    agree("unconfigured");
}

// Each endpoint's first transfer, and the device's, are the first ones since its address came.
void TestDeviceTable::firstTransfers()
{
    DeviceTable t;
    enumerateMouse(t, 5);
    t.transferStarted(5, 0x81, 10);
    t.transferStarted(5, 0x01, 11);
    t.transferStarted(5, 0x81, 12);
    // 0x11 and 0x01 both have 1 in the low four bits, yet each must get its own entry: the map is
    // keyed by the whole address byte.
    t.transferStarted(5, 0x11, 13);  // another endpoint address with the same number bits
    t.transferStarted(5, 0x01, 14);
    const DeviceEntry* d = t.device(5);
    QVERIFY(d);
    QCOMPARE(d->firstTransfer, 10u);
    QCOMPARE(d->endpointFirstTransfer.at(0x81), 10u);
    QCOMPARE(d->endpointFirstTransfer.at(0x01), 11u);
    QCOMPARE(d->endpointFirstTransfer.at(0x11), 13u);
    t.setAddress(5, 9);
    t.transferStarted(9, 0x81, 20);
    t.transferStarted(9, 0x81, 21);
    // Looked up again because the earlier pointer was taken before the move.
    d = t.device(9);
    QVERIFY(d);
    QCOMPARE(d->firstTransfer, 20u);
    QCOMPARE(d->endpointFirstTransfer.at(0x81), 20u);
    // Transfer 11 belonged to address 5; the move starts the record afresh, so the OUT endpoint
    // has no entry until it is used at 9.
    QCOMPARE(d->endpointFirstTransfer.count(0x01), size_t(0));
}

// The moc output is included below because the Q_OBJECT class is declared in this source file, not
// in a header.
QTEST_GUILESS_MAIN(TestDeviceTable)
#include "tst_devicetable.moc"
