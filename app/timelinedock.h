// The Timeline dock: the capture's traffic over time, one lane per device endpoint, the bus load
// above them, drawn from the timeline's summary.
#pragma once

#include "timelinesummary.h"

#include <QDockWidget>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <set>
#include <vector>

class CaptureStore;
class interface;
class QTimer;
class TimelineCollector;

class TimelineView : public QWidget
{
    Q_OBJECT

public:
    enum class Density { Packets, Bytes };

    // Draws what collector summed of captureStore's current store (which must outlive the view).
    explicit TimelineView(const TimelineCollector* collector, const CaptureStore& captureStore,
                          QWidget* parent = nullptr);

    void setDensity(Density d);
    Density density() const { return shown; }
    // While on, the newest time stays in view as packets arrive, unless a zoom or a pan took the
    // view away from it (until one brings it back, or the view is fitted).
    void setFollow(bool on);
    // The selected packet's time, drawn as a vertical line.
    void setSelectedTime(uint64_t t);
    void clearSelectedTime();
    // Shows the whole capture, and keeps showing it whole as it grows, until a zoom or a pan.
    void fitAll();
    // The time at the plot's left edge (ns, before 0 when panned past the start) and the time
    // one pixel column spans.
    double startTime() const { return t0; }
    double nsPerPixel() const { return ns; }
    bool fitted() const { return fitting; }

    // Where things are drawn, as of the last paint: the row of a label ("27.1 IN", "Device 27",
    // "Bus load"; empty when not shown), the x of a time, the time at an x.
    QRect rowRect(const QString& label) const;
    int xOf(double t) const;
    double timeAt(int x) const;
    static constexpr int kLabelWidth = 100;

    // The colours of the marks, and of density at its top.
    static constexpr QRgb kFail = 0xFFFF2020;  // STALL, ERR
    static constexpr QRgb kCrc = 0xFFFF40FF;   // bad CRC5 or CRC16
    static constexpr QRgb kNak = 0xFFFFA000;   // NAKs
    static constexpr QRgb kLine = 0xFFFFF080;  // the selected packet
    static constexpr QRgb kPlot = 0xFF1C1C1C;  // the plot's background
    static QRgb densityColour(double level);   // level 0..1

    QSize sizeHint() const override { return QSize(800, 180); }
    QSize minimumSizeHint() const override { return QSize(300, 80); }

public slots:
    // The summary has grown: a repaint soon (at most about 20 a second).
    void summaryChanged();

signals:
    // A click in a lane chose the lane's packet nearest the pointer (its store position).
    void packetChosen(quint32 position);

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    struct Row {
        QString label;
        int address = -1;        // a device's header row: its address
        std::vector<int> lanes;  // the summary's lanes it draws (a header: all of its device's)
        int top = 0;
        int height = 0;
    };
    int plotWidth() const { return std::max(1, width() - kLabelWidth); }
    // Reads the summary into rows and columns for the range shown (under the collector's lock).
    void readSummary(const TimelineSummary& s);
    void drawRows(QPainter& p);
    void drawLabels(QPainter& p);
    void drawAxis(QPainter& p, int top);
    const Row* rowAt(int y) const;
    void clicked(const QPoint& at);
    void moved();

    const TimelineCollector* collector;
    const CaptureStore& capture;
    Density shown = Density::Packets;
    bool follow = true;
    bool fitting = true;
    bool wandered = false;  // a zoom or pan took the view away from the newest time
    double t0 = 0;
    double ns = 1e6;
    bool hasSelection = false;
    uint64_t selected = 0;
    std::set<int> collapsed;  // device addresses

    // As of the last paint.
    bool hasData = false;
    uint64_t first = 0, last = 0;
    double bitRate = 480e6;
    std::vector<Row> rows;
    std::vector<std::vector<TimelineColumn>> laneColumns;  // by summary lane
    std::vector<double> busBytes;
    int busTop = 0, busHeight = 0;

    QImage canvas;  // the plot, drawn pixel by pixel
    QTimer* repaint = nullptr;
    QPoint pressAt;
    double pressT0 = 0;
    bool dragging = false;
};

class TimelineDock : public QDockWidget
{
    Q_OBJECT

public:
    // Adds its collector to worker's observers; worker must outlive the dock.
    explicit TimelineDock(interface* worker, QWidget* parent = nullptr);
    ~TimelineDock() override;
    TimelineView* view() const { return timeline; }
    TimelineCollector* summary() const { return collector; }

private:
    QPointer<interface> worker;  // null once the session that made it is gone
    TimelineCollector* collector;
    TimelineView* timeline;
};
