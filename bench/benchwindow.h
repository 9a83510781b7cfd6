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

// The window theWindow() made; null until then. main deletes it at the end.
inline MainWindow*& heldWindow()
{
    static MainWindow* window = nullptr;
    return window;
}

// One window for the whole run, as in the program; Clear empties it between runs.
inline MainWindow& theWindow()
{
    MainWindow*& window = heldWindow();
    if (!window) {
        window = new MainWindow();
        window->resize(1400, 900);
        window->show();
        QCoreApplication::processEvents();
    }
    return *window;
}

}  // namespace benchwindow
