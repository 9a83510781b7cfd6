/*
 * Blocks a test until the window's background work ends, so that checks made next see final state
 * rather than an intermediate one.
 */
#include "settle.h"

#include "interface.h"
#include "mainwindow.h"

#include <QtTest>

namespace testsupport {

void settle(const MainWindow* window)
{
    QTRY_VERIFY_WITH_TIMEOUT(!window->isOpening(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(window->captureWorker()->isIdle(), 30000);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

}  // namespace testsupport
