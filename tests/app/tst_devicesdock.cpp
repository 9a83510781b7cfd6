// The Devices dock: its tree from the device table, its filter offer, its place in the window,
// and a capture's devices arriving through the worker.
#include "capturefile.h"
#include "capturesession.h"
#include "capturestore.h"
#include "cells.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "devicesdock.h"
#include "interface.h"
#include "mainwindow.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include "rowtreeview.h"
#include <QTreeWidget>
#include <QtTest>

namespace {

// A mouse at address 4 (one HID interface, interrupt IN endpoint 1) and a hub at 12.
DeviceList twoDevices()
{
    // The numbers matter to the tests below: 35 and 400 are packet numbers at which fillTransfers
    // starts a block, and the descriptor values reappear in the texts that tree() expects.
    DeviceEntry mouse;
    mouse.address = 4;
    mouse.described = true;
    mouse.idVendor = 0x1bcf;
    mouse.idProduct = 0x0005;
    mouse.iProduct = 2;
    // The key matches iProduct above, which is how the name gets into the device's line.
    mouse.strings[2] = "USB Optical Mouse";
    mouse.speed = UsbSpeed::Low;
    mouse.firstTransfer = 35;
    mouse.endpointFirstTransfer[0x81] = 400;
    ConfigurationEntry c;
    c.value = 1;
    c.attributes = 0xa0;
    // USB counts this field in units of 2 mA, so the tree is expected to show 98 mA.
    c.maxPower = 49;
    InterfaceEntry i;
    i.cls = 0x03;
    i.subclass = 0x01;
    i.protocol = 0x02;
    // In the address 0x81 the top bit means IN and the low bits give endpoint 1. The attributes
    // 0x03 mean an interrupt endpoint.
    i.endpoints.push_back(EndpointEntry{0x81, 0x03, 7, 10});
    c.interfaces.push_back(i);
    mouse.configurations.push_back(c);
    // The hub gets no descriptors and no first transfer, so it stands for a device known by its
    // address alone.
    DeviceEntry hub;
    hub.address = 12;
    hub.splitHub = true;
    hub.speed = UsbSpeed::High;
    return {mouse, hub};
}

// A transfers model whose top-level blocks start at these packet numbers.
void fillTransfers(CustomTreeModel& model, const QList<int>& starts)
{
    for (int start : starts) {
        CellMap kind{{cellkey::kKey, QStringLiteral("CTRL Transfer")}, {cellkey::kValue, QStringLiteral(" 1 ms")}};
        // The block's packet range is text in the second cell: a start of 35 gives "35 ~ 40".
        CellMap range{{cellkey::kKey, QStringLiteral("packages")},
                      {cellkey::kValue, QStringLiteral("%1 ~ %2").arg(start).arg(start + 5)}};
        model.appendRowPar(QString(), CellTable{CellRow{kind, range}});
    }
}

QTreeWidgetItem* itemWithText(QTreeWidget* tree, const QString& prefix)
{
    // Visits each item before its children and returns the first match, so a prefix has to be
    // specific enough to pick the intended node. The result is null if none matches.
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->text(0).startsWith(prefix))
            return *it;
    return nullptr;
}

}  // namespace

// Most cases build a bare DevicesDock and hand it lists directly, which needs no worker thread.
// Only window() runs the whole application window, where lists arrive later and have to be waited
// for.
class TestDevicesDock : public QObject
{
    Q_OBJECT

private slots:
    void tree();
    void selectionOffersFilter_data();
    void selectionOffersFilter();
    void rebuildKeepsSelectionAndFolds();
    void listOfAReplacedCaptureIsDropped();
    void window();
};

void TestDevicesDock::tree()
{
    CaptureStore capture;
    DevicesDock dock(capture);
    dock.setDevices(twoDevices());
    auto* tree = dock.findChild<QTreeWidget*>("tree_devices");
    QVERIFY(tree);
    QCOMPARE(dock.windowTitle(), QStringLiteral("Devices"));
    QVERIFY(dock.features() & QDockWidget::DockWidgetMovable);
    QVERIFY(dock.features() & QDockWidget::DockWidgetFloatable);
    QCOMPARE(tree->topLevelItemCount(), 2);
    QTreeWidgetItem* mouse = tree->topLevelItem(0);
    QCOMPARE(mouse->text(0), QStringLiteral("Device 4: 1bcf:0005 \"USB Optical Mouse\", Low speed"));
    QCOMPARE(mouse->child(0)->text(0), QStringLiteral("Configuration 1: bmAttributes 0xa0, bMaxPower 98 mA"));
    QCOMPARE(mouse->child(0)->child(0)->text(0),
             QStringLiteral("Interface 0.0: HID (0x03), subclass 0x01, protocol 0x02"));
    QCOMPARE(mouse->child(0)->child(0)->child(0)->text(0),
             QStringLiteral("Endpoint 1 IN: Interrupt, max packet 7, interval 10"));
    QCOMPARE(tree->topLevelItem(1)->text(0), QStringLiteral("Device 12: hub named by SPLIT tokens, High speed"));

    // An empty list must clear the tree rather than leave the former devices standing.
    dock.setDevices({});
    QCOMPARE(tree->topLevelItemCount(), 0);
}

void TestDevicesDock::selectionOffersFilter_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("endpoint");
    QTest::addColumn<int>("transferRow");
    // The last number is the expected row in the transfers view. The blocks start at 1, 35, 300
    // and 400, so the mouse's first transfer, 35, is row 1. An endpoint of -1 stands for the whole
    // device.
    QTest::newRow("device") << "Device 4"
                            << "Filter on address 4" << 4 << -1 << 1;
    // The endpoint has a first transfer of its own, 400, which is row 3.
    QTest::newRow("endpoint") << "Endpoint 1 IN"
                              << "Filter on address 4, endpoint 1" << 4 << 1 << 3;
    QTest::newRow("interface goes by its device") << "Interface 0.0"
                                                  << "Filter on address 4" << 4 << -1 << 1;
    // No transfer is known for the hub, so the view keeps an invalid current index, whose row is
    // -1.
    QTest::newRow("hub without transfers") << "Device 12"
                                           << "Filter on address 12" << 12 << -1 << -1;
}

void TestDevicesDock::selectionOffersFilter()
{
    QFETCH(QString, node);
    QFETCH(QString, button);
    QFETCH(int, address);
    QFETCH(int, endpoint);
    QFETCH(int, transferRow);

    // Model, view and store are declared before the dock that uses them. Locals are destroyed in
    // reverse order, so the dock goes first.
    CustomTreeModel transfers(nullptr);
    fillTransfers(transfers, {1, 35, 300, 400});
    RowTreeView view;
    view.setModel(&transfers);
    CaptureStore capture;
    DevicesDock dock(capture);
    dock.setTransfersView(&view);
    dock.setDevices(twoDevices());
    auto* tree = dock.findChild<QTreeWidget*>("tree_devices");
    auto* filter = dock.findChild<QPushButton*>("pb_filter");
    // With nothing selected there is no address to filter on.
    QVERIFY(!filter->isEnabled());

    QTreeWidgetItem* item = itemWithText(tree, node);
    QVERIFY(item);
    // No event loop runs between this and the checks, so the button and the transfers view must
    // follow the selection at once.
    item->setSelected(true);
    QVERIFY(filter->isEnabled());
    QCOMPARE(filter->text(), button);
    QCOMPARE(view.currentIndex().row(), transferRow);

    QSignalSpy spy(&dock, &DevicesDock::filterRequested);
    QTest::mouseClick(filter, Qt::LeftButton);
    QCOMPARE(spy.count(), 1);
    // The signal carries the address first, then the endpoint, with -1 passed on unchanged for a
    // whole device.
    QCOMPARE(spy.at(0).at(0).toInt(), address);
    QCOMPARE(spy.at(0).at(1).toInt(), endpoint);
}

void TestDevicesDock::rebuildKeepsSelectionAndFolds()
{
    CaptureStore capture;
    DevicesDock dock(capture);
    dock.setDevices(twoDevices());
    auto* tree = dock.findChild<QTreeWidget*>("tree_devices");
    itemWithText(tree, "Endpoint 1 IN")->setSelected(true);
    // Folded by hand after the first fill, so that the rebuild has a state to preserve that
    // differs from the open default.
    itemWithText(tree, "Configuration 1")->setExpanded(false);
    DeviceList more = twoDevices();
    more[0].strings[1] = "Maker";
    DeviceEntry third;
    third.address = 2;
    // Inserting in front moves the mouse from position 0 to 1. A selection or fold remembered by
    // position would now land on the wrong device.
    more.insert(more.begin(), third);
    dock.setDevices(more);
    QCOMPARE(tree->topLevelItemCount(), 3);
    // Still address 4, endpoint 1, although the list around it has changed.
    QCOMPARE(dock.selectedTarget(), qMakePair(4, 1));
    // What the user folded stays folded; the rest is open.
    QVERIFY(!itemWithText(tree, "Configuration 1")->isExpanded());
    // Items are looked up again after the rebuild instead of through older pointers, which may no
    // longer be valid.
    QVERIFY(itemWithText(tree, "Device 4")->isExpanded());
    QVERIFY(dock.findChild<QPushButton*>("pb_filter")->isEnabled());
}

// The window: the dock sits in the left area below the transfers view; a capture's devices
// arrive from the worker; filtering on an endpoint sets the filter bar's fields.
void TestDevicesDock::listOfAReplacedCaptureIsDropped()
{
    CaptureStore capture;
    DevicesDock dock(capture);
    auto* tree = dock.findChild<QTreeWidget*>("tree_devices");
    // Taken before clear(), so it refers to the store that is about to be replaced.
    const CaptureRef old(capture.current());
    capture.clear();  // what Clear and Open do: another store takes its place
    // A list the worker decoded from the old store, delivered after the replacement.
    dock.offerDevices(twoDevices(), old, false);
    QCOMPARE(tree->topLevelItemCount(), 0);
    // The same list with a reference to the current store is accepted, which shows that the first
    // was dropped for its store and not for its content.
    dock.offerDevices(twoDevices(), CaptureRef(capture.current()), false);
    QCOMPARE(tree->topLevelItemCount(), 2);
}

void TestDevicesDock::window()
{
    MainWindow w;
    w.resize(1200, 800);
    w.show();
    // The dock geometry and label visibility checked below are meaningful only once the window is
    // really shown.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto* dock = w.findChild<DevicesDock*>();
    QVERIFY(dock);
    auto* transfersDock = w.findChild<QDockWidget*>("dock_transfer");
    QCOMPARE(w.dockWidgetArea(dock), Qt::LeftDockWidgetArea);
    QCOMPARE(w.dockWidgetArea(transfersDock), Qt::LeftDockWidgetArea);
    // Sharing the left area is not enough: docks stacked as tabs would share it too, so the
    // positions are compared.
    QVERIFY(dock->geometry().top() >= transfersDock->geometry().bottom());

    std::vector<UsbPacket> packets;
    QVERIFY(capturefile::readCapture(QStringLiteral(BUSLENS_TEST_DATA "/captures/mouse.pcap"), packets).ok());
    w.captureSession().store().swap(packets);
    // Any filter change replays the store through a fresh decoder.
    w.findChild<QCheckBox*>("cb_sof")->click();
    auto* tree = dock->findChild<QTreeWidget*>("tree_devices");
    // The worker delivers its results through the event loop, which the QTRY macros keep running
    // while they poll, for up to 20 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(tree->topLevelItemCount(), 1, 20000);
    // Waited for separately, because a device may be listed before its descriptors have been
    // decoded.
    QTRY_VERIFY_WITH_TIMEOUT(itemWithText(tree, "Endpoint 1 IN") != nullptr, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(w.captureWorker()->isIdle(), 20000);
    // Results the worker posted just before going idle may still be queued. They are handled now,
    // so that no late rebuild disturbs the selection made next.
    QCoreApplication::processEvents();

    itemWithText(tree, "Endpoint 1 IN")->setSelected(true);
    auto* transfers = w.findChild<RowTreeView*>("treeView_transfer");
    QVERIFY(transfers->currentIndex().isValid());
    // The selection moved the transfers view. The first cell of its current block tells whether it
    // went to an interrupt transfer and not to the enumeration.
    const CellTable first = transfers->currentIndex().data(Qt::UserRole).value<CellTable>();
    QVERIFY(!first.isEmpty());
    QCOMPARE(first.first().first().value(cellkey::kKey), QStringLiteral("INT Transfer"));

    QTest::mouseClick(dock->findChild<QPushButton*>("pb_filter"), Qt::LeftButton);
    QCOMPARE(w.findChild<QLineEdit*>("le_addr")->text(), QStringLiteral("4"));
    QCOMPARE(w.findChild<QLineEdit*>("le_ep")->text(), QStringLiteral("1"));
    QTRY_VERIFY_WITH_TIMEOUT(w.captureWorker()->isIdle(), 20000);
    QCoreApplication::processEvents();
    // The filter hides the enumeration on endpoint 0; the tree stays as it was, and says so.
    auto* kept = dock->findChild<QLabel*>("label_kept");
    QTRY_VERIFY_WITH_TIMEOUT(kept->isVisible(), 20000);
    QVERIFY(itemWithText(tree, "Endpoint 1 IN"));

    // Lifting the filter decodes everything again: the tree is rebuilt and the line goes.
    w.findChild<QLineEdit*>("le_ep")->clear();
    // Both fields have to be empty, since either one alone would still filter.
    w.findChild<QLineEdit*>("le_addr")->clear();
    QTRY_VERIFY_WITH_TIMEOUT(w.captureWorker()->isIdle(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!kept->isVisible(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(itemWithText(tree, "Endpoint 1 IN") != nullptr, 20000);

    // Clear empties the tree with the views.
    w.findChild<QAction*>("action_clear")->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(tree->topLevelItemCount(), 0, 20000);

    // Another capture in the store (what Clear and Open do) is always shown, filter or not.
    std::vector<UsbPacket> again;
    // Read afresh for the second round, after Clear has emptied the views.
    QVERIFY(capturefile::readCapture(QStringLiteral(BUSLENS_TEST_DATA "/captures/mouse.pcap"), again).ok());
    w.captureSession().store().swap(again);
    w.findChild<QCheckBox*>("cb_sof")->click();
    QTRY_VERIFY_WITH_TIMEOUT(itemWithText(tree, "Endpoint 1 IN") != nullptr, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(w.captureWorker()->isIdle(), 20000);
    // The address is only typed here. The store is replaced before Return applies the filter, so
    // the decoder starts on the new store with a filter already set.
    w.findChild<QLineEdit*>("le_addr")->setText(QStringLiteral("4"));
    w.captureSession().store().clear();
    QTest::keyClick(w.findChild<QLineEdit*>("le_addr"), Qt::Key_Return);
    // A filter over the same capture keeps the tree, but this store is another one, so the old
    // devices must go even though the filter is active.
    QTRY_COMPARE_WITH_TIMEOUT(tree->topLevelItemCount(), 0, 20000);
    QVERIFY(!kept->isVisible());
    w.captureSession().store().clear();
}

// The widgets need a full QApplication, unlike the tests that only run processes.
QTEST_MAIN(TestDevicesDock)
#include "tst_devicesdock.moc"
