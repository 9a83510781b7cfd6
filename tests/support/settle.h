// Waiting for the main window to finish what it was asked.
#pragma once

class MainWindow;

namespace testsupport {

// Waits until the window is not opening a file and the worker is idle (failing the test after
// 30 s), then delivers the events posted on the way, so that the models and views have caught up.
void settle(const MainWindow* window);

}  // namespace testsupport
