// The device table's deliveries: a table that changes with every packet of a long run of
// requests reaches the Devices dock and buslens-dump as its latest copy only, so that memory
// stays bounded by the capture and the window keeps answering.
#include "capturesession.h"
#include "capturestore.h"
#include "childrun.h"
#include "usbsession.h"

#include "dataparse.h"
#include "devicesdock.h"
#include "interface.h"
#include "mainwindow.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

using namespace usbsession;

namespace {

// One device whose configuration has `interfaces` interfaces (7 280 fill the 16-bit total
// length; numbered by the low byte, alternate settings by the high one), then `switches` SET_CONFIGURATIONs between values 1 and 2: each one changes the
// device table.
Session manyInterfaces(unsigned interfaces, unsigned switches)
{
    Session s;
    for (unsigned f = 0; f < 10; ++f)
        s.put(sof(f));
    s.getDescriptor(1, 1, 0, deviceDescriptor());
    Bytes rest;
    for (unsigned i = 0; i < interfaces; ++i) {
        const Bytes d = interfaceDescriptor(i & 0xFF, i >> 8, 0);
        rest.insert(rest.end(), d.begin(), d.end());
    }
    s.getDescriptor(1, 2, 0, configuration(1, interfaces & 0xFF, rest));
    for (unsigned k = 0; k < switches; ++k)
        s.setConfiguration(1, 1 + (k & 1));
    return s;
}

// `devices` devices (addresses from 0) with `configurations` configurations each (one
// interface, one endpoint).
Session manyConfigurations(unsigned devices, unsigned configurations)
{
    Session s;
    for (unsigned f = 0; f < 10; ++f)
        s.put(sof(f));
    for (unsigned a = 0; a < devices; ++a) {
        s.getDescriptor(a, 1, 0, deviceDescriptor());
        for (unsigned c = 1; c <= configurations; ++c) {
            Bytes rest = interfaceDescriptor(0, 0, 1);
            const Bytes e = endpointDescriptor(0x81, 2, 64);
            rest.insert(rest.end(), e.begin(), e.end());
            s.getDescriptor(a, 2, c - 1, configuration(c, 1, rest));
        }
    }
    return s;
}

bool soundCrcs(const Session& s)
{
    for (const UsbPacket& p : s.packets)
        if (!usbcrc::packetError(p.bytes.data(), p.bytes.size()).empty())
            return false;
    return true;
}

long peakKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

class TestDeviceMemory : public QObject
{
    Q_OBJECT

private slots:
    void dumpOfChangingDevices_data();
    void dumpOfChangingDevices();
    void windowTakesTheLatestList();
};

void TestDeviceMemory::dumpOfChangingDevices_data()
{
    QTest::addColumn<int>("kind");  // 0 many interfaces, 1 many configurations
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("repeat");
    QTest::addColumn<QString>("line");  // a line of the device tree
    QTest::addColumn<int>("lines");     // lines the tree has
    // 3.9 GB peak before the list was delivered as its latest copy only.
    QTest::newRow("one device, 7 280 interfaces, 20 000 SET_CONFIGURATIONs")
        << 0 << 7280 << 20000 << "    Interface 111.28: Vendor Specific (0xff), subclass 0x00, protocol 0x00"
        << 1 + 1 + 7280;
    // 2.7 to 3.4 GB before.
    QTest::newRow("128 devices x 100 configurations")
        << 1 << 128 << 100 << "Device 127: 1209:0001, Full speed" << 128 * (1 + 100 * 3);
}

// buslens-dump --devices: the right tree, within a peak resident memory far below what a
// queue of copies took (the bound allows for the views of the capture's packets).
void TestDeviceMemory::dumpOfChangingDevices()
{
    QFETCH(int, kind);
    QFETCH(int, count);
    QFETCH(int, repeat);
    QFETCH(QString, line);
    QFETCH(int, lines);

    QTemporaryDir dir;
    const QString capture = dir.filePath("devices.pcap");
    const Session s = kind == 0 ? manyInterfaces(unsigned(count), unsigned(repeat))
                                : manyConfigurations(unsigned(count), unsigned(repeat));
    QVERIFY(soundCrcs(s));
    QVERIFY(s.writePcap(capture));
    QVERIFY(QFileInfo(capture).size() < 3 << 20);

    const QString out = dir.filePath("out.txt");
    const ChildRun r = runChild(QStringLiteral(BUSLENS_BIN_DIR "/buslens-dump"), {"--devices", capture}, out);
    QCOMPARE(r.exitCode, 0);
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList tree = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    QVERIFY2(tree.contains(line), qPrintable(tree.mid(0, 3).join('\n')));
    QCOMPARE(tree.size(), lines);
    qInfo("peak resident memory of buslens-dump: %ld MB", r.peakKb / 1024);
    QVERIFY2(r.peakKb < 1024 * 1024 * kSanitizerFactor, qPrintable(QString::number(r.peakKb)));
}

// The window: the dock shows the last table, built from far fewer deliveries than the table
// had changes, and the window's memory grows by far less than a copy per change would take.
// One window opens both captures in turn (a second window in one process gets no worker).
void TestDeviceMemory::windowTakesTheLatestList()
{
    struct Case {
        const char* name;
        int kind, count, repeat;
        int changes;   // at least this many changes of the table
        int devices;   // top-level items of the tree
        int children;  // items below the first device's first child
    };
    const Case cases[] = {
        // 4.7 GB and no answer in 250 s before; its 358 KB version held the window 40 s.
        {"one device, 7 280 interfaces, 20 000 SET_CONFIGURATIONs", 0, 7280, 20000, 20000, 1, 7280},
        // 26 s before.
        {"128 devices x 100 configurations", 1, 128, 100, 128 * 100, 128, 1},
    };

    MainWindow w;
    w.resize(1200, 800);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto* tree = w.findChild<DevicesDock*>()->findChild<QTreeWidget*>("tree_devices");
    QVERIFY(tree);
    QTemporaryDir dir;
    for (const Case& c : cases) {
        const QString capture = dir.filePath(QStringLiteral("devices%1.pcap").arg(c.kind));
        const Session s = c.kind == 0 ? manyInterfaces(unsigned(c.count), unsigned(c.repeat))
                                      : manyConfigurations(unsigned(c.count), unsigned(c.repeat));
        QVERIFY(s.writePcap(capture));
        const long before = peakKb();
        QSignalSpy deliveries(w.captureWorker(), &interface::devicesChanged);
        QVERIFY(w.openFile(capture));
        QTRY_VERIFY_WITH_TIMEOUT(
            int(w.captureSession().store().size()) == int(s.packets.size()) && w.captureWorker()->isIdle(), 120000);
        QTRY_COMPARE_WITH_TIMEOUT(tree->topLevelItemCount(), c.devices, 20000);
        QCoreApplication::processEvents();
        QTreeWidgetItem* first = tree->topLevelItem(0)->child(0);
        QVERIFY2(first, c.name);
        QCOMPARE(first->childCount(), c.children);
        QVERIFY2(deliveries.count() < c.changes / 4, qPrintable(QString::number(deliveries.count())));
        const long grown = peakKb() - before;
        qInfo("%s: %d deliveries; peak resident memory grew by %ld MB", c.name, int(deliveries.count()), grown / 1024);
        QVERIFY2(grown < 1024 * 1024 * kSanitizerFactor, qPrintable(QString::number(grown)));
    }
}

QTEST_MAIN(TestDeviceMemory)
#include "tst_devicememory.moc"
