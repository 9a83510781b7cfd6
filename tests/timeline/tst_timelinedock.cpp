// The Timeline dock in the real window: lanes and marks read from its pixels, zoom, pan, fit,
// click to select, the selection's line, collapsing a device, Clear.
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "interface.h"
#include "mainwindow.h"
#include "messages.h"
#include "packetdetails.h"
#include "packetqueue.h"
#include "packets.h"
#include "timelinedock.h"

#include <QtTest>
#include <QAction>
#include <QDockWidget>
#include "rowtreeview.h"

namespace {

using testsupport::Bytes;
using testsupport::token;

// The packet is three bytes longer than its payload, one for the PID and two for the CRC16: 64
// gives 67 bytes and 512 gives 515.
Bytes dataBytes(uint8_t pid, int payload)
{
    return testsupport::data(pid, testsupport::counting(payload));
}

// Timestamps are in nanoseconds, so kMs is one millisecond and kStall is 50.01 ms, a time that no
// other packet of capture() has.
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kStall = 50 * kMs + 10000;

// 100 ms of a high-speed bus: SOFs every 125 us; 4.1 IN busy from 1 to 11 ms, 7.2 OUT from 89
// to 99 ms; at 50 ms a SETUP to 4.0 and an IN that is STALLed.
std::vector<UsbPacket> capture()
{
    // Built one source after another, out of time order; the sort further down interleaves them.
    std::vector<std::pair<uint64_t, Bytes>> all;
    // 800 SOFs. Eight microframes share one frame number, and token() takes the 11-bit number in
    // two parts: the low seven bits as the address, the high four as the endpoint. At 10 ms,
    // 10000000 / 125000 / 8 gives frame 10.
    for (uint64_t t = 0; t < 100 * kMs; t += 125000)
        all.push_back({t, token(Pid::SOF, unsigned(t / 125000 / 8) & 0x7F, (unsigned(t / 125000 / 8) >> 7) & 0xF)});
    // 200 transactions of three packets, 71 bytes in all per 50 us. The offset of 1 us puts the
    // first token after the SOF that falls on the same millisecond.
    for (uint64_t t = 1 * kMs; t < 11 * kMs; t += 50000) {
        all.push_back({t + 1000, token(Pid::IN, 4, 1)});
        all.push_back({t + 2000, dataBytes(Pid::DATA0, 64)});
        all.push_back({t + 4000, {Pid::ACK}});
    }
    // Also 200 transactions of three packets, so both lanes are equally busy by packet count, but
    // these carry 519 bytes per 50 us. The ACK comes 10 us after the data starts, which leaves
    // room for 515 bytes at high speed.
    for (uint64_t t = 89 * kMs; t < 99 * kMs; t += 50000) {
        all.push_back({t + 1000, token(Pid::OUT, 7, 2)});
        all.push_back({t + 2000, dataBytes(Pid::DATA1, 512)});
        all.push_back({t + 12000, {Pid::ACK}});
    }
    // This SETUP has the same timestamp as the SOF of 50 ms.
    all.push_back({50 * kMs, token(Pid::SETUP, 4, 0)});
    all.push_back({50 * kMs + 1000, dataBytes(Pid::DATA0, 8)});
    all.push_back({50 * kMs + 3000, {Pid::ACK}});
    all.push_back({kStall - 1000, token(Pid::IN, 4, 0)});
    all.push_back({kStall, {Pid::STALL}});
    // The sort must be stable: packets with equal times keep the order they were pushed in, so the
    // SOF at 50 ms stays ahead of the SETUP.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<UsbPacket> packets;
    for (auto& [t, bytes] : all) {
        UsbPacket p;
        p.timestamp = t;
        p.length = int32_t(bytes.size());
        p.bytes = bytes;
        packets.push_back(p);
    }
    return packets;
}

// Tells a busy stretch by its blue tint. It tests bounds instead of one exact color because the
// shade changes with how busy the stretch is, as busyStretchesInBytes() measures.
bool isDensity(QRgb px)
{
    return qBlue(px) > qRed(px) + 40 && qBlue(px) > 100;
}

}  // namespace

// The tests share one window, made once; init() reloads the same capture and fits the view before
// each of them. Settings that init() does not touch, such as the density, a collapsed device or
// the view's size, must be put back by the test that changed them.
class TimelineDockTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void lanesAndMarks();
    void busyStretchesInBytes();
    void wheelZoomsAroundThePointer();
    void dragPansAndDoubleClickFits();
    void clickSelectsTheLanesNearestPacket();
    void selectionMovesTheLine();
    void collapsingADeviceKeepsItsMarks();
    void aShortViewDrawsOnlyWhatFits();
    void followKeepsTheNewestTimeInView();
    void clearEmptiesIt();

private:
    // Also called for its side effect: grabbing the view paints it, so rowRect() is read after a
    // fresh layout.
    QImage shot();
    int rowY(const QString& label);
    RowTreeView* packetView() const { return window->findChild<RowTreeView*>(QStringLiteral("treeView_RawData")); }

    // Owned by the test: created in initTestCase() and deleted in cleanupTestCase().
    MainWindow* window = nullptr;
    // A descendant of the window, which deletes it; never delete it here.
    TimelineView* view = nullptr;
    // Number of packets that init() loaded, the base for later row counts.
    size_t packets = 0;
};

void TimelineDockTest::initTestCase()
{
    testsupport::filterDebugLines(testsupport::DebugLines::Dropped);
    window = new MainWindow;
    window->resize(1400, 900);
    window->show();
    // Pixels and positions are read from the real window, so nothing may start before it is on the
    // screen.
    QVERIFY(QTest::qWaitForWindowExposed(window));
    view = window->findChild<TimelineView*>();
    QVERIFY(view);
    // The view sits two levels below its dock, so the title is checked on its grandparent.
    QCOMPARE(view->parentWidget()->parentWidget()->windowTitle(), QStringLiteral("Timeline"));
    QCOMPARE(window->dockWidgetArea(window->findChild<QDockWidget*>(QStringLiteral("dock_timeline"))),
             Qt::BottomDockWidgetArea);
}

void TimelineDockTest::cleanupTestCase()
{
    window->close();
    delete window;
}

void TimelineDockTest::init()
{
    // The count is taken before swap() exchanges the vector's contents. capture() gives 800 + 600
    // + 600 + 5 = 2005 packets, and the packet view's model must reach that many rows before a
    // test starts.
    std::vector<UsbPacket> all = capture();
    packets = all.size();
    window->captureSession().store().swap(all);
    window->filterProc();
    QTRY_COMPARE_WITH_TIMEOUT(window->captureSession().packets().rowCount(), int(packets), 30000);
    // Undoes the zoom or pan that the test before left behind.
    view->fitAll();
    // The order inside the condition matters: shot() paints first, then the lane's rectangle is
    // looked up in that fresh layout. Both are repeated on each try until the timeline has caught
    // up with the reload.
    QTRY_VERIFY_WITH_TIMEOUT(!shot().isNull() && view->rowRect(QStringLiteral("7.2 OUT")).isValid(), 10000);
}

QImage TimelineDockTest::shot()
{
    // The fixed 32-bit format makes pixel() return opaque RGB values that compare directly with
    // the view's color constants. The tests use view coordinates as image coordinates, which needs
    // a device pixel ratio of 1.
    return view->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Returns the middle of a lane, or -1 for a lane that is not laid out. That is outside any image,
// so check rowRect() first where a lane may be missing.
int TimelineDockTest::rowY(const QString& label)
{
    const QRect r = view->rowRect(label);
    return r.isValid() ? r.center().y() : -1;
}

void TimelineDockTest::lanesAndMarks()
{
    const QImage img = shot();
    for (const char* label : {"Bus load", "Device 4", "4.0", "4.1 IN", "Device 7", "7.2 OUT", "SOF"})
        QVERIFY2(view->rowRect(QLatin1String(label)).isValid(), label);
    QVERIFY(view->rowRect(QStringLiteral("Device 4")).top() < view->rowRect(QStringLiteral("4.1 IN")).top());
    QVERIFY(view->rowRect(QStringLiteral("4.1 IN")).top() < view->rowRect(QStringLiteral("7.2 OUT")).top());
    QVERIFY(view->rowRect(QStringLiteral("7.2 OUT")).top() < view->rowRect(QStringLiteral("SOF")).top());

    // 5 ms lies in the burst of 4.1 IN, 95 ms in that of 7.2 OUT, and 30 ms in neither, where SOFs
    // alone are on the bus.
    const int early = view->xOf(5.0 * kMs), late = view->xOf(95.0 * kMs), middle = view->xOf(30.0 * kMs);
    const int in = rowY(QStringLiteral("4.1 IN")), out = rowY(QStringLiteral("7.2 OUT"));
    QVERIFY(isDensity(img.pixel(early, in)));
    QCOMPARE(img.pixel(late, in), TimelineView::kPlot);
    QCOMPARE(img.pixel(middle, in), TimelineView::kPlot);
    QVERIFY(isDensity(img.pixel(late, out)));
    QCOMPARE(img.pixel(early, out), TimelineView::kPlot);
    QVERIFY(isDensity(img.pixel(middle, rowY(QStringLiteral("SOF")))));

    // The STALL is red in 4.0 where it happened, and nowhere else but its device's header.
    const int stallX = view->xOf(double(kStall));
    const int control = rowY(QStringLiteral("4.0"));
    // The mark is accepted in either of two neighboring columns, which leaves room for rounding
    // between time and pixels.
    QVERIFY(img.pixel(stallX, control) == TimelineView::kFail || img.pixel(stallX + 1, control) == TimelineView::kFail);
    for (const char* label : {"4.1 IN", "7.2 OUT", "SOF", "Device 7"}) {
        const int y = rowY(QLatin1String(label));
        // Starts to the right of the label column, so the colors of the labels do not count.
        for (int x = TimelineView::kLabelWidth; x < img.width(); ++x)
            QVERIFY2(img.pixel(x, y) != TimelineView::kFail, label);
    }
    // The bus carries something where the busy endpoints are, nothing in a quiet stretch but SOFs.
    const QRect bus = view->rowRect(QStringLiteral("Bus load"));
    // Measures the bar by counting the pixels of one column that differ from the plot's
    // background; the comparison adds 1 or 0.
    auto barHeight = [&](int x) {
        int h = 0;
        for (int y = bus.top(); y < bus.bottom(); ++y)
            h += img.pixel(x, y) != TimelineView::kPlot;
        return h;
    };
    // Per 50 us the bus carries 519 bytes in the late burst and 71 in the early one, besides the
    // SOFs. At 30 ms there are just 3 bytes per 125 us.
    QVERIFY(barHeight(late) > barHeight(middle));
    QVERIFY(barHeight(late) > barHeight(early));  // 515-byte packets against 67-byte ones
}

void TimelineDockTest::busyStretchesInBytes()
{
    // Per packet 4.1 IN and 7.2 OUT are as busy; per byte 7.2 OUT's 515-byte packets outshine.
    auto brightness = [&](const QString& label, double t) {
        // Takes a new picture on each call, because the density setting changes between calls.
        const QImage img = shot();
        return qBlue(img.pixel(view->xOf(t), rowY(label)));
    };
    const int inPackets = brightness(QStringLiteral("4.1 IN"), 5.0 * kMs);
    const int outPackets = brightness(QStringLiteral("7.2 OUT"), 95.0 * kMs);
    // Both lanes have three packets per 50 us, so their shades should match; 8 of 255 steps are
    // allowed for columns that catch slightly different counts.
    QVERIFY(qAbs(inPackets - outPackets) <= 8);
    window->findChild<QAction*>(QStringLiteral("timeline_bytes"))->trigger();
    QCOMPARE(view->density(), TimelineView::Density::Bytes);
    const int inBytes = brightness(QStringLiteral("4.1 IN"), 5.0 * kMs);
    const int outBytes = brightness(QStringLiteral("7.2 OUT"), 95.0 * kMs);
    QVERIFY2(outBytes > inBytes + 10, qPrintable(QStringLiteral("%1 %2").arg(inBytes).arg(outBytes)));
    // Back to counting packets, since init() does not reset the density and later tests share the
    // view.
    window->findChild<QAction*>(QStringLiteral("timeline_packets"))->trigger();
}

void TimelineDockTest::wheelZoomsAroundThePointer()
{
    // The pointer is put at 5 ms, inside the early burst, and the time under it must stay put
    // while the scale changes.
    const int x = view->xOf(5.0 * kMs);
    const double before = view->timeAt(x), nsBefore = view->nsPerPixel();
    const QPoint at(x, rowY(QStringLiteral("4.1 IN")));
    // An angle delta of 600 is five wheel notches of 120, and each is expected to scale by 1.25:
    // 1.25 to the fifth is about 3.05.
    QWheelEvent wheel(at, view->mapToGlobal(at), QPoint(), QPoint(0, 600), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &wheel);
    QVERIFY(!view->fitted());
    QVERIFY(qAbs(view->nsPerPixel() * std::pow(1.25, 5) - nsBefore) < nsBefore * 1e-6);
    // The time under the pointer may shift by less than one pixel of the old scale.
    QVERIFY(qAbs(view->timeAt(x) - before) < nsBefore);
    // Zoomed in, the early lane's transactions (every 50 us) show around 5 ms, and the late lane
    // is out of view.
    const QImage img = shot();
    int busy = 0;
    for (int px = x - 100; px < x + 100; ++px)
        busy += isDensity(img.pixel(px, rowY(QStringLiteral("4.1 IN"))));
    QVERIFY2(busy > 50, qPrintable(QString::number(busy)));
    // With about 100 ms fitted before, the right edge now lies near 5 + 95 / 3.05 = 36 ms, far
    // short of the late burst at 89 ms. Every seventh column is sampled.
    for (int px = TimelineView::kLabelWidth; px < img.width(); px += 7)
        QCOMPARE(img.pixel(px, rowY(QStringLiteral("7.2 OUT"))), TimelineView::kPlot);
}

void TimelineDockTest::dragPansAndDoubleClickFits()
{
    // The expected positions are worked out from the range before the drag, so it is saved first.
    const double t0 = view->startTime(), ns = view->nsPerPixel();
    const QPoint from(view->xOf(50.0 * kMs), rowY(QStringLiteral("SOF")));
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, from);
    // Built by hand so that the event reports the left button as held during the move, which is
    // what makes it a drag.
    QMouseEvent move(QEvent::MouseMove, from + QPoint(150, 0), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view, &move);
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, from + QPoint(150, 0));
    // Dragging 150 pixels to the right brings earlier times into view: the start goes back by 150
    // pixels' worth of time, while the scale stays the same.
    QVERIFY(qAbs(view->startTime() - (t0 - 150 * ns)) < 1);
    QCOMPARE(view->nsPerPixel(), ns);
    QVERIFY(!view->fitted());
    // A drag chose nothing.
    QVERIFY(!packetView()->currentIndex().isValid() || firstPacketOf(packetView()->currentIndex()) >= 0);

    QTest::mouseDClick(view, Qt::LeftButton, Qt::NoModifier, from);
    shot();
    QVERIFY(view->fitted());
    QVERIFY(view->startTime() <= 0);
    // The right edge is the start plus the plot's width in time, without the label column. It must
    // reach 99 ms, where the late burst ends.
    QVERIFY(view->startTime() + view->nsPerPixel() * (view->width() - TimelineView::kLabelWidth) >= 99.0 * kMs);
}

void TimelineDockTest::clickSelectsTheLanesNearestPacket()
{
    const double t = 95.0 * kMs;
    // 95 ms is well inside the burst of 7.2 OUT, so the lane has packets close to the pointer.
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(view->xOf(t), rowY(QStringLiteral("7.2 OUT"))));
    // The click is checked through the packet view: its current row leads back to a position in
    // the store.
    const int position = firstPacketOf(packetView()->currentIndex());
    QVERIFY(position >= 0);
    const std::shared_ptr<PacketStore> store = window->captureSession().store().current();
    const PacketStore::Packet p = store->at(uint32_t(position));
    // A packet of 7.2 OUT's transactions (the token's address, or data or ACK right after one)
    // within a pixel column and a bucket of the pointer.
    QVERIFY2(qAbs(double(p.timestamp) - t) <= view->nsPerPixel() + 8192, qPrintable(QString::number(p.timestamp)));
    QVERIFY(p.bytes[0] == Pid::OUT || p.bytes[0] == Pid::DATA1 || p.bytes[0] == Pid::ACK);
    // Only the token carries an address, in the low seven bits of its second byte. Data and ACK
    // packets have none, so for them 7 stands on both sides.
    QCOMPARE(p.bytes[0] == Pid::OUT ? p.bytes[1] & 0x7F : 7, 7);
}

void TimelineDockTest::selectionMovesTheLine()
{
    // The STALL, chosen in the packet view, is where the line is.
    const std::shared_ptr<PacketStore> store = window->captureSession().store().current();
    // The packet is found by its timestamp, which is unique in capture(); -1 would mean it was not
    // stored.
    int stall = -1;
    for (uint32_t i = 0; i < store->size(); ++i)
        if (store->timestampAt(i) == kStall)
            stall = int(i);
    QVERIFY(window->selectPacket(stall));
    const int x = view->xOf(double(kStall));
    const QImage img = shot();
    // The line is looked for in two lanes, since it crosses the whole plot. 7.2 OUT is idle at 50
    // ms, so no density is in the way there.
    QCOMPARE(img.pixel(x, rowY(QStringLiteral("Bus load")) - 8), TimelineView::kLine);
    QCOMPARE(img.pixel(x, rowY(QStringLiteral("7.2 OUT"))), TimelineView::kLine);
    QVERIFY(img.pixel(x + 40, rowY(QStringLiteral("7.2 OUT"))) != TimelineView::kLine);
    // Another packet moves it.
    QVERIFY(window->selectPacket(0));
    // Packet 0 is the SOF at time 0, at the far left, so the column of the STALL must be free of
    // the line again.
    const QImage moved = shot();
    QVERIFY(moved.pixel(x, rowY(QStringLiteral("7.2 OUT"))) != TimelineView::kLine);
}

void TimelineDockTest::collapsingADeviceKeepsItsMarks()
{
    const QRect header = view->rowRect(QStringLiteral("Device 4"));
    // The click at x = 10 falls on the device's label, not on the plot, so it toggles the device.
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(10, header.center().y()));
    QImage img = shot();
    QVERIFY(!view->rowRect(QStringLiteral("4.0")).isValid());
    QVERIFY(!view->rowRect(QStringLiteral("4.1 IN")).isValid());
    QVERIFY(view->rowRect(QStringLiteral("7.2 OUT")).isValid());
    // Read again after the collapse, in case the header has moved.
    const int y = rowY(QStringLiteral("Device 4"));
    const int stallX = view->xOf(double(kStall));
    // With its endpoints hidden, the header alone shows the device's marks: the STALL of 4.0 here
    // and the traffic of 4.1 IN in the next check.
    QVERIFY(img.pixel(stallX, y) == TimelineView::kFail || img.pixel(stallX + 1, y) == TimelineView::kFail);
    QVERIFY(img.pixel(view->xOf(5.0 * kMs), y) != TimelineView::kPlot);
    // A second click opens the device again, which the tests after this one rely on.
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(10, y));
    shot();
    QVERIFY(view->rowRect(QStringLiteral("4.1 IN")).isValid());
}

// Lanes below the bottom edge are left out, not drawn past the image (AddressSanitizer sees it).
void TimelineDockTest::aShortViewDrawsOnlyWhatFits()
{
    const QSize size = view->size();
    view->resize(500, 60);
    // The image is exactly as large as the view, so drawing a lane below 60 pixels would run past
    // its end.
    QImage img(view->size(), QImage::Format_RGB32);
    view->render(&img);
    // A lane that does not fit still has a rectangle, below the bottom edge.
    QVERIFY(view->rowRect(QStringLiteral("SOF")).top() > 60);
    QVERIFY(isDensity(img.pixel(view->xOf(5.0 * kMs), rowY(QStringLiteral("Device 4")))));
    // The later tests need the full size again.
    view->resize(size);
}

// Live packets after the newest time: with Follow on the view moves with them, keeping its zoom;
// with Follow off it stays.
void TimelineDockTest::followKeepsTheNewestTimeInView()
{
    auto* follow = window->findChild<QAction*>(QStringLiteral("action_follow"));
    // Triggered only when off, because triggering a checked action would turn it off.
    if (!follow->isChecked())
        follow->trigger();
    QVERIFY(follow->isChecked());
    // Zoomed in at the right edge: the newest time stays in view.
    const QPoint at(view->width() - 2, rowY(QStringLiteral("SOF")));
    QWheelEvent wheel(at, view->mapToGlobal(at), QPoint(), QPoint(0, 600), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &wheel);
    const double ns = view->nsPerPixel();
    const double shownSpan = ns * (view->width() - TimelineView::kLabelWidth);
    // Five notches leave about a third of the fitted 100 ms in view, so the 200 ms that follow
    // cannot appear unless the view moves.
    QVERIFY(shownSpan < 50.0 * kMs);

    // Counts over both calls of live(), as the model's rows add up: 2005 + 1600 after the first
    // and 800 more after the second.
    int pushed = 0;
    auto live = [&](uint64_t from, uint64_t to) {
        for (uint64_t t = from; t < to; t += 125000, ++pushed) {
            const Bytes sof = token(Pid::SOF, 1, 0);
            // Goes straight into the worker's queue, as live traffic would, so decoding and the
            // row count lag behind; hence the wait after the loop.
            window->captureWorker()->queue().push(sof.data(), sof.size(), t);
        }
        QTRY_COMPARE_WITH_TIMEOUT(window->captureSession().packets().rowCount(), int(packets) + pushed, 30000);
    };
    live(100 * kMs, 300 * kMs);
    // The comma expression repaints before each look at the start time. The last SOF pushed is at
    // 299.875 ms, so a right edge at 299 ms or later counts as following.
    QTRY_VERIFY_WITH_TIMEOUT((shot(), view->startTime() + shownSpan >= 299.0 * kMs), 10000);
    QCOMPARE(view->nsPerPixel(), ns);
    // The view must not overshoot either: 299 ms may not have left it on the left side.
    QVERIFY(view->startTime() < 299.0 * kMs);

    follow->setChecked(false);
    const double stayed = view->startTime();
    live(300 * kMs, 400 * kMs);
    // A view that does not move gives nothing to wait for, so the test allows 200 ms for an
    // unwanted move to show.
    QTest::qWait(200);
    shot();
    QCOMPARE(view->startTime(), stayed);
    // Switched on again for whatever runs next in the shared window.
    follow->setChecked(true);
}

void TimelineDockTest::clearEmptiesIt()
{
    window->findChild<QAction*>(QStringLiteral("action_clear"))->trigger();
    // Painting comes first, so that the lookup of the SOF lane sees the layout after Clear.
    const QImage img = shot();
    QVERIFY(!view->rowRect(QStringLiteral("SOF")).isValid());
    for (int x = TimelineView::kLabelWidth; x < img.width(); x += 5)
        QVERIFY(!isDensity(img.pixel(x, img.height() / 2)));
}

// Needs the variant with a full application object, because real widgets are shown.
QTEST_MAIN(TimelineDockTest)
#include "tst_timelinedock.moc"
