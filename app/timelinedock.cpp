// The Timeline dock: lanes painted from the summary's columns, zoom, pan, fit, click to select.
#include "timelinedock.h"

#include "capturestore.h"
#include "dataparse.h"
#include "interface.h"
#include "packetstore.h"
#include "timelinecollector.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

namespace {

// Paints a capture's traffic as lanes over time and turns mouse input into zoom, pan, folding and
// packet selection. The worker feeds the collector, whose change notice is queued to the GUI
// thread, where a short timer gathers notices into one repaint. paintEvent then copies the summary
// into rows and per-pixel columns, lays the rows out and draws them. The whole view rests on t0,
// the time at the plot's left edge, and ns, the nanoseconds per pixel: input handlers change these
// and ask for a repaint. Hit tests use the row positions of the latest paint.
constexpr int kLaneHeight = 16;
constexpr int kBusHeight = 26;
constexpr int kAxisHeight = 16;
constexpr int kGap = 3;
constexpr uint32_t kNoPacket = 0xFFFFFFFFu;

// Blends each channel on its own, with f held to 0..1: from 30 to 140 at 0.5 gives 85. The result
// is opaque, whatever alpha a and b had.
QRgb mix(QRgb a, QRgb b, double f)
{
    f = std::clamp(f, 0.0, 1.0);
    auto ch = [f](int x, int y) { return int(std::lround(x + (y - x) * f)); };
    return qRgb(ch(qRed(a), qRed(b)), ch(qGreen(a), qGreen(b)), ch(qBlue(a), qBlue(b)));
}

// A step of 1, 2 or 5 times a power of ten nanoseconds, at least `least` long.
double niceStep(double least)
{
    // For least = 900 the loop stops at 100, because 1000 is already too long; 100, 200 and 500
    // fall short, so the step is 1000. A least below 1 gives 1.
    double step = 1;
    while (step * 10 <= least)
        step *= 10;
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (step * m >= least)
            return step * m;
    return step * 10;
}

}  // namespace

// Levels outside 0..1 give the end colours, as mix clamps them.
QRgb TimelineView::densityColour(double level)
{
    // Dark blue for a little, light blue for the most, never the plot's background.
    return mix(qRgb(0x1E, 0x4A, 0x78), qRgb(0x8C, 0xD8, 0xFF), level);
}

TimelineView::TimelineView(const TimelineCollector* summary, const CaptureStore& captureStore, QWidget* parent)
    : QWidget(parent), collector(summary), capture(captureStore)
{
    setObjectName(QStringLiteral("timelineView"));
    setMouseTracking(false);
    // Qt no longer clears the background, so paintEvent has to cover every pixel itself: the label
    // column by a fill, the rest by the canvas.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setToolTip(QStringLiteral("Wheel: zoom around the pointer; drag: pan; double click: the whole "
                              "capture; click in a lane: select its nearest packet"));
    repaint = new QTimer(this);
    repaint->setSingleShot(true);
    repaint->setInterval(50);
    connect(repaint, &QTimer::timeout, this, QOverload<>::of(&QWidget::update));
}

// Both packets and bytes are held in the columns, so a switch needs a repaint but no new
// collecting.
void TimelineView::setDensity(Density d)
{
    shown = d;
    update();
}

// Turning this on does not by itself bring back a view that was moved away from the newest time;
// moved() or fitAll() has to clear wandered first.
void TimelineView::setFollow(bool on)
{
    follow = on;
    update();
}

void TimelineView::setSelectedTime(uint64_t t)
{
    hasSelection = true;
    selected = t;
    update();
}

void TimelineView::clearSelectedTime()
{
    hasSelection = false;
    update();
}

// The zoom is worked out in the next readSummary. Fitting stays on until a wheel turn or a drag,
// so a growing capture is refitted at each paint.
void TimelineView::fitAll()
{
    fitting = true;
    wandered = false;
    update();
}

// To be called after t0 or ns was changed by hand. It judges by the newest time that the latest
// paint read.
void TimelineView::moved()
{
    // Following resumes once the newest time is in view again.
    wandered = !(hasData && double(last) >= t0 && double(last) < t0 + ns * plotWidth());
}

void TimelineView::summaryChanged()
{
    // A running timer is left alone: restarting it at each notice would put the repaint off for as
    // long as notices keep coming.
    if (!repaint->isActive())
        repaint->start();
}

// The column holding t, with floor so that times before t0 land left of the plot. With t0 = 1000
// and ns = 10, time 1025 is in column 2, and timeAt gives that column's middle, 1025 again.
int TimelineView::xOf(double t) const
{
    // Far outside the view (a selection at the other end of a long capture) stays far outside.
    return kLabelWidth + int(std::clamp(std::floor((t - t0) / ns), -1e8, 1e8));
}

double TimelineView::timeAt(int x) const
{
    return t0 + (double(x - kLabelWidth) + 0.5) * ns;
}

// Looks a row up by its label as of the latest paint; an unknown label, or an endpoint folded away
// under its device, gives a null rectangle.
QRect TimelineView::rowRect(const QString& label) const
{
    if (label == QLatin1String("Bus load"))
        return QRect(0, busTop, width(), busHeight);
    for (const Row& r : rows)
        if (r.label == label)
            return QRect(0, r.top, width(), r.height);
    return QRect();
}

const TimelineView::Row* TimelineView::rowAt(int y) const
{
    for (const Row& r : rows)
        if (y >= r.top && y < r.top + r.height)
            return &r;
    return nullptr;
}

// Rebuilds everything a paint needs from the summary, and runs inside the collector's read
// callback. The time window has to be settled first, because the columns are cut by t0 and ns.
void TimelineView::readSummary(const TimelineSummary& s)
{
    hasData = !s.empty();
    first = s.firstTime();
    last = s.lastTime();
    const int w = plotWidth();
    if (hasData) {
        if (fitting) {
            // The whole capture, with a little room on either side.
            const double span = double(last - first) + 1;
            // The + 1 in span keeps a capture of a single instant from having no length. A span of
            // 1000000 ns over 1000 pixels gives 1020 ns per pixel, with 10000 ns free before the
            // first packet.
            ns = std::max(1e-3, span * 1.02 / w);
            t0 = double(first) - span * 0.01;
        } else if (follow && !wandered && double(last) >= t0 + ns * w) {
            // Puts the newest time at 95% of the width, so the view jumps now and then instead of
            // shifting at every paint. With 1000 pixels of 10 ns and last = 50000, t0 becomes
            // 40500.
            t0 = double(last) - ns * w * 0.95;
        }
    }
    // The summary's speed wins; the capture's own setting serves while the summary reports 0.
    // Codes other than 3 and 1 count as 12 Mbit/s.
    const int speed = s.busSpeed() ? s.busSpeed() : capture.traceSpeed();
    bitRate = speed == 3 ? 480e6 : speed == 1 ? 1.5e6 : 12e6;

    // Devices in address order, each with its endpoints; SOFs and other traffic after them.
    std::vector<int> order(size_t(s.laneCount()));
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    // The grouping below starts a new header whenever the address changes, so it relies on this
    // order keeping a device's endpoints together.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return s.lane(a).order() < s.lane(b).order(); });
    rows.clear();
    int device = -1;
    // An index rather than a reference, because push_back may move the rows.
    size_t header = 0;
    for (int i : order) {
        const TimelineLane& lane = s.lane(i);
        if (lane.kind == TimelineLane::Endpoint) {
            if (int(lane.address) != device) {
                device = lane.address;
                header = rows.size();
                Row r;
                r.address = device;
                r.label = QStringLiteral("Device %1").arg(device);
                rows.push_back(r);
            }
            // Done before the fold test, so a folded device's header still sums all of its
            // endpoints.
            rows[header].lanes.push_back(i);
            if (collapsed.count(device))
                continue;
        }
        Row row;
        row.label = QString::fromStdString(lane.label());
        row.lanes = {i};
        rows.push_back(row);
    }

    laneColumns.resize(size_t(s.laneCount()));
    busBytes.assign(size_t(w), 0.0);
    // Every lane is read, folded ones too: headers and the bus load need their columns even when
    // they have no row of their own.
    for (int lane = 0; lane < s.laneCount(); ++lane) {
        std::vector<TimelineColumn>& cols = laneColumns[size_t(lane)];
        cols.assign(size_t(w), TimelineColumn());
        s.columns(lane, t0, ns, w, cols.data());
        for (int c = 0; c < w; ++c)
            busBytes[size_t(c)] += cols[size_t(c)].bytes;
    }
}

// Reads the summary, places the rows, then draws; the order matters, since drawing and later hit
// tests take their positions from here.
void TimelineView::paintEvent(QPaintEvent*)
{
    const_cast<TimelineCollector*>(collector)->rearm();
    const std::shared_ptr<PacketStore> current = capture.current();
    // The collector may still describe another store than the current one. The view then shows as
    // empty rather than mixing two captures. Holding current keeps the store alive during the
    // paint.
    const bool ours = collector->describes(current.get());
    collector->read([&](const TimelineSummary& s) {
        if (ours) {
            readSummary(s);
        } else {
            hasData = false;
            rows.clear();
            laneColumns.clear();
            busBytes.assign(size_t(plotWidth()), 0.0);
        }
    });

    // Row positions: the bus load, then the lanes, then the axis.
    busTop = kGap;
    busHeight = kBusHeight;
    int y = busTop + busHeight + kGap;
    for (Row& r : rows) {
        r.top = y;
        r.height = kLaneHeight;
        y += kLaneHeight;
    }

    QPainter p(this);
    // The plot's image covers the rest.
    p.fillRect(QRect(0, 0, kLabelWidth, height()), QColor(0x26, 0x26, 0x26));
    drawRows(p);
    // The axis sits at the bottom of the widget, or below the last row if the rows reach further
    // down.
    drawAxis(p, std::max(y + kGap, height() - kAxisHeight));

    if (hasSelection) {
        const int x = xOf(double(selected));
        if (x >= kLabelWidth && x < width()) {
            p.setPen(QColor(kLine));
            p.drawLine(x, 0, x, height() - kAxisHeight - 1);
        }
    }
    if (!hasData) {
        p.setPen(QColor(0xA0, 0xA0, 0xA0));
        p.drawText(QRect(kLabelWidth, 0, plotWidth(), height()), Qt::AlignCenter, QStringLiteral("No packets"));
    }
}

void TimelineView::drawRows(QPainter& p)
{
    const int w = plotWidth();
    // Kept from paint to paint: a fresh image of this size would be mapped anew each time.
    if (canvas.width() != w || canvas.height() != std::max(1, height()))
        canvas = QImage(w, std::max(1, height()), QImage::Format_RGB32);
    QImage& image = canvas;
    image.fill(kPlot);
    // Taken once for the whole paint: the non-const bits() checks for sharing at each call, and
    // the loops below write single pixels.
    uchar* const bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    auto line = [bits, bytesPerLine](int y) { return reinterpret_cast<QRgb*>(bits + y * bytesPerLine); };
    // The density colours, for lanes and (a little darker) for devices' headers.
    static const auto ramps = [] {
        // Filled at the first paint and kept, so that colouring a column is a table lookup instead
        // of a blend.
        std::array<std::array<QRgb, 256>, 2> r{};
        for (int i = 0; i < 256; ++i) {
            r[0][size_t(i)] = densityColour(i / 255.0);
            r[1][size_t(i)] = mix(r[0][size_t(i)], qRgb(0x30, 0x30, 0x30), 0.35);
        }
        return r;
    }();

    // Bus load: the share of the raw bit rate each column's bytes take.
    const double capacity = bitRate / 8 * ns * 1e-9;  // bytes one column can carry
    for (int c = 0; c < w; ++c) {
        const double load = capacity > 0 ? busBytes[size_t(c)] / capacity : 0;
        if (load <= 0)
            continue;
        // At 12 Mbit/s and 1000 ns per pixel a column can carry 1.5 bytes; 1.2 bytes are a load of
        // 0.8, a yellow bar of 19 of the 24 pixels. The least load still shows one pixel, and a
        // load above 1 stays within the row.
        const int bar = std::max(1, int(std::lround(std::min(1.0, load) * (busHeight - 2))));
        const QRgb colour = load < 0.5   ? qRgb(0x3E, 0xC4, 0x6D)
                            : load < 0.9 ? qRgb(0xE0, 0xC0, 0x40)
                                         : qRgb(0xFF, 0x50, 0x40);
        for (int yy = busTop + busHeight - 1 - bar; yy < std::min(busTop + busHeight - 1, image.height()); ++yy)
            line(yy)[c] = colour;
    }

    // One scale for every lane: the busiest column shown is the brightest.
    auto valueOf = [this](const TimelineColumn& col) { return shown == Density::Bytes ? col.bytes : col.packets; };
    double most = 0;
    // Device headers are left out of the maximum. Their sums may therefore exceed it, which the
    // cap at 1.0 on the level below takes care of.
    for (const Row& r : rows)
        if (r.address < 0)
            for (const TimelineColumn& col : laneColumns[size_t(r.lanes.front())])
                most = std::max(most, valueOf(col));
    // Logarithmic, so quiet lanes stay visible beside busy ones. Levels run from 0.3 to 1: with a
    // maximum of 99, a column of 9 gets 0.3 + 0.35 = 0.65, entry 165 of the ramp. No traffic at
    // all gives 0 and avoids dividing by zero.
    const double scale = most > 0 ? 0.7 / std::log1p(most) : 0;
    std::vector<TimelineColumn> sum(static_cast<size_t>(w));
    for (const Row& r : rows) {
        const TimelineColumn* cols = nullptr;
        // A lane's own row can use its columns as they are; a header goes through the sum, even
        // for a device with one endpoint.
        if (r.lanes.size() == 1 && r.address < 0) {
            cols = laneColumns[size_t(r.lanes.front())].data();
        } else {
            std::fill(sum.begin(), sum.end(), TimelineColumn());
            for (int lane : r.lanes)
                for (int c = 0; c < w; ++c) {
                    const TimelineColumn& col = laneColumns[size_t(lane)][size_t(c)];
                    sum[size_t(c)].packets += col.packets;
                    sum[size_t(c)].bytes += col.bytes;
                    sum[size_t(c)].naks += col.naks;
                    sum[size_t(c)].fails += col.fails;
                    sum[size_t(c)].crcs += col.crcs;
                }
            cols = sum.data();
        }
        const bool header = r.address >= 0;
        // A line free between rows; rows below the widget's height are not drawn.
        const int top = r.top + 1, bottom = std::min(r.top + r.height - 2, image.height() - 1);
        if (top > bottom)
            continue;
        for (int c = 0; c < w; ++c) {
            const TimelineColumn& col = cols[c];
            const double v = valueOf(col);
            if (v <= 0 && !col.fails && !col.crcs && !col.naks)
                continue;
            const double level = std::min(1.0, 0.3 + std::log1p(std::max(0.0, v)) * scale);
            const QRgb colour = ramps[header ? 1 : 0][size_t(level * 255)];
            for (int yy = top; yy <= bottom; ++yy) {
                QRgb* row = line(yy);
                // Without traffic to show, the pixel keeps what is there, which may be the second
                // half of a problem mark from the column to its left.
                QRgb px = v > 0 ? colour : row[c];
                // The later test wins: NAKs take the bottom four lines, CRC errors the top four,
                // and a failure the full height over both.
                if (col.naks && yy > bottom - 4)
                    px = kNak;
                if (col.crcs && yy < top + 4)
                    px = kCrc;
                if (col.fails)
                    px = kFail;
                row[c] = px;
                // Problems are two columns wide, so that a lone one is seen.
                if ((col.fails || (col.crcs && yy < top + 4)) && c + 1 < w && !cols[c + 1].fails)
                    row[c + 1] = px;
            }
        }
    }
    p.drawImage(kLabelWidth, 0, image);
    drawLabels(p);
}

// The bus load's label with its speed, and every row's label (a device's with its fold mark).
void TimelineView::drawLabels(QPainter& p)
{
    p.setPen(QColor(0xE0, 0xE0, 0xE0));
    QFont small = p.font();
    small.setPointSizeF(std::max(6.0, small.pointSizeF() * 0.85));
    // The font stays set on the painter, so drawAxis, which runs after this, writes its times in
    // the same small size.
    p.setFont(small);
    const QString speed = bitRate >= 480e6  ? QStringLiteral("480 Mbit/s")
                          : bitRate >= 12e6 ? QStringLiteral("12 Mbit/s")
                                            : QStringLiteral("1.5 Mbit/s");
    p.drawText(QRect(4, busTop, kLabelWidth - 6, busHeight), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Bus load\n%1").arg(speed));
    for (const Row& r : rows) {
        QString text = r.label;
        int indent = 14;
        if (r.address >= 0) {
            text = (collapsed.count(r.address) ? QStringLiteral("\u25B8 ") : QStringLiteral("\u25BE ")) + r.label;
            indent = 4;
        }
        p.drawText(QRect(indent, r.top, kLabelWidth - indent - 2, r.height), Qt::AlignLeft | Qt::AlignVCenter, text);
    }
}

void TimelineView::drawAxis(QPainter& p, int top)
{
    if (!hasData)
        return;
    const int w = plotWidth();
    // At least 90 pixels between ticks: at 10 ns per pixel that asks for 900 ns and gets 1000, a
    // tick every 100 pixels.
    const double step = niceStep(ns * 90);
    p.setPen(QColor(0x90, 0x90, 0x90));
    // The first multiple of step in view, 2000 for t0 = 1234 and a step of 1000. Starting no
    // earlier than 0 also keeps the cast to uint64_t below valid when the view begins before the
    // capture.
    const double from = std::ceil(std::max(0.0, t0) / step) * step;
    for (double t = from; t < t0 + ns * w; t += step) {
        const int x = xOf(t);
        p.drawLine(x, top, x, top + 3);
        p.drawText(QRect(x + 2, top, 120, kAxisHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   QString::fromStdString(timeText(uint64_t(t))));
    }
}

void TimelineView::wheelEvent(QWheelEvent* event)
{
    const int steps = event->angleDelta().y();
    if (steps == 0)
        return;
    const int x = int(event->position().x());
    const double at = t0 + double(x - kLabelWidth) * ns;
    // One notch of a usual wheel is 120 units and zooms by 1.25; finer devices send smaller steps
    // and zoom in proportion.
    const double factor = std::pow(1.25, steps / 120.0);
    const double span = std::max(1.0, double(last - first));
    // Zooming out ends when the capture fills about a quarter of the plot. The + 1 keeps the upper
    // bound above 0.25 even for a tiny span, as std::clamp requires.
    ns = std::clamp(ns / factor, 0.25, span * 4 / plotWidth() + 1);
    // Solves for the t0 that leaves the time under the pointer in place. At column 100 with t0 = 0
    // and ns = 10 that time is 1000; one notch in makes ns 8 and t0 200, and 200 + 800 is 1000
    // again.
    t0 = at - double(x - kLabelWidth) * ns;
    // Otherwise the next paint would fit the whole capture again and undo the zoom.
    fitting = false;
    moved();
    update();
    event->accept();
}

void TimelineView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    pressAt = event->pos();
    pressT0 = t0;
    dragging = false;
}

void TimelineView::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    const int dx = event->pos().x() - pressAt.x();
    // Less than 4 pixels of travel still counts as a click. Once a drag has begun, coming back
    // near the start does not end it.
    if (!dragging && std::abs(dx) < 4)
        return;
    dragging = true;
    // Reckoned from the press rather than from the last move, so that rounding does not add up.
    // Dragging right brings earlier times into view.
    t0 = pressT0 - dx * ns;
    fitting = false;
    moved();
    update();
}

void TimelineView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    if (!dragging)
        clicked(event->pos());
    dragging = false;
}

void TimelineView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Just over the plot; clicks on the labels are for folding.
    if (event->button() == Qt::LeftButton && event->pos().x() >= kLabelWidth)
        fitAll();
}

// A click on a device's label folds or unfolds it; a click in the plot looks for the packet
// nearest in time among the row's lanes and announces it with packetChosen.
void TimelineView::clicked(const QPoint& at)
{
    const Row* row = rowAt(at.y());
    if (!row)
        return;
    if (at.x() < kLabelWidth) {
        if (row->address >= 0) {
            // erase returns 0 when the device was not folded, which makes this pair a toggle.
            if (!collapsed.erase(row->address))
                collapsed.insert(row->address);
            update();
        }
        return;
    }
    // The nearest of the row's lanes' nearest packets.
    const double t = timeAt(at.x());
    // The plot may begin before the capture, and a negative time must not be converted to an
    // unsigned one.
    const uint64_t target = t <= 0 ? 0 : uint64_t(t);
    const std::shared_ptr<PacketStore> store = capture.current();
    // Positions from the summary are meaningful just for the store it describes, so a click during
    // a change of capture does nothing.
    if (!collector->describes(store.get()))
        return;
    uint32_t best = kNoPacket;
    double bestDistance = 0;
    const std::vector<int> lanes = row->lanes;
    collector->read([&](const TimelineSummary& s) {
        for (int lane : lanes) {
            const uint32_t position = s.nearestPacket(lane, target);
            // A lane may have no packet to offer, and a position the store does not hold must not
            // reach timestampAt.
            if (position == kNoPacket || position >= store->size())
                continue;
            const double d = std::abs(double(store->timestampAt(position)) - t);
            // On a device's header with nearest packets at 90 and 130, a click at 100 chooses the
            // one at 90. Equal distances keep the lane that came first.
            if (best == kNoPacket || d < bestDistance) {
                best = position;
                bestDistance = d;
            }
        }
    });
    // Emitted after read has returned, so that slots do not run inside the collector's callback.
    if (best != kNoPacket)
        emit packetChosen(best);
}

// Builds the toolbar and the view, then hooks the collector to the worker. The worker must not be
// null, as its store is handed to the view.
TimelineDock::TimelineDock(interface* decoderWorker, QWidget* parent)
    : QDockWidget(QStringLiteral("Timeline"), parent), worker(decoderWorker), collector(new TimelineCollector)
{
    setObjectName(QStringLiteral("dock_timeline"));
    setAllowedAreas(Qt::TopDockWidgetArea | Qt::BottomDockWidgetArea);
    setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);

    auto* body = new QWidget(this);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(2);
    auto* bar = new QHBoxLayout;
    bar->setSpacing(4);
    auto* group = new QActionGroup(this);
    // Makes an action and its tool button, and adds the button to the bar, so the order of the
    // calls is the order on screen. The dock is the action's parent.
    auto button = [&](const QString& text, const char* name, const QString& tip) {
        auto* action = new QAction(text, this);
        action->setObjectName(QLatin1String(name));
        action->setToolTip(tip);
        auto* b = new QToolButton(body);
        b->setObjectName(QLatin1String(name) + QStringLiteral("_button"));
        b->setDefaultAction(action);
        bar->addWidget(b);
        return action;
    };
    QAction* packets =
        button(QStringLiteral("Packets"), "timeline_packets", QStringLiteral("Density: packets per column"));
    QAction* bytes = button(QStringLiteral("Bytes"), "timeline_bytes", QStringLiteral("Density: bytes per column"));
    QAction* fit =
        button(QStringLiteral("Fit"), "timeline_fit", QStringLiteral("Show the whole capture (double click)"));
    for (QAction* a : {packets, bytes}) {
        a->setCheckable(true);
        // An action group is exclusive by default, so choosing one density unchecks the other.
        group->addAction(a);
    }
    packets->setChecked(true);
    bar->addStretch(1);
    layout->addLayout(bar);
    timeline = new TimelineView(collector, worker->store(), body);
    layout->addWidget(timeline, 1);
    setWidget(body);

    connect(packets, &QAction::triggered, timeline, [this] { timeline->setDensity(TimelineView::Density::Packets); });
    connect(bytes, &QAction::triggered, timeline, [this] { timeline->setDensity(TimelineView::Density::Bytes); });
    connect(fit, &QAction::triggered, timeline, &TimelineView::fitAll);

    // The worker says so from its own thread; the view, if it still exists, repaints soon.
    collector->setChanged([view = QPointer<TimelineView>(timeline)] {
        // qApp is the context because the view may already be gone when the worker calls. The
        // pointer is tested in the queued part, on the GUI thread where widgets are destroyed, so
        // the view cannot vanish between the test and the call.
        QMetaObject::invokeMethod(
            qApp,
            [view] {
                if (view)
                    view->summaryChanged();
            },
            Qt::QueuedConnection);
    });
    // Comes last, so that the callback is in place before the worker can report anything.
    worker->addPacketObserver(collector);
}

// The collector was made with a plain new and has no QObject parent, so its end is decided here.
TimelineDock::~TimelineDock()
{
    if (worker)
        worker->removePacketObserver(collector);
    // A worker still running may be in the middle of telling the collector of a pass: it is let
    // go of, emptied, rather than freed under it. A stopped or destroyed worker never calls it
    // again.
    if (worker && worker->isRunning())
        collector->clear();
    else
        delete collector;
}
