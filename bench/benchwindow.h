// The real window of the window benchmarks, and a count of a widget's paint events.
#pragma once

#include "mainwindow.h"

#include <QCoreApplication>
#include <QEvent>

#include <atomic>

namespace benchwindow {

// Counts the paint events of the widget it filters; read from any thread.
class PaintCounter : public QObject
{
public:
    std::atomic<int> paints{0};
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            paints.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
};

// One window for the whole run, as in the program (a second window in the same process does
// not get its worker going again); Clear empties it between runs. main deletes it at the end.
inline MainWindow& theWindow()
{
    static MainWindow* window = [] {
        auto* w = new MainWindow();
        w->resize(1400, 900);
        w->show();
        QCoreApplication::processEvents();
        return w;
    }();
    return *window;
}

}  // namespace benchwindow
