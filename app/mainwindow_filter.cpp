// The filter bar's settings applied: every view rebuilt from the store under them.
#include "mainwindow.h"

#include "customtreemodel.h"
#include "filterbar.h"
#include "filterreplay.h"

#include <QCoreApplication>

void MainWindow::filterProc()
{
    applyFilter(filter_bar->settings());
}

void MainWindow::applyFilter(const FilterSettings& settings)
{
    filterChanging();
    filterReplay(worker, settings, [this] {
        // Rows the worker emitted before the pause may still wait in the event queue; they
        // belong to the old views and must not land in the rebuilt ones.
        QCoreApplication::removePostedEvents(row_feed, QEvent::MetaCall);
        clearModels();
        package_parsemodel->setHorizontalHeaderLabels({QStringLiteral("Parse View")});
    });
}
