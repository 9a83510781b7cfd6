// Which of the program's messages reach QtTest's logger.
#pragma once

namespace testsupport {

enum class DebugLines {
    // Every debug line is dropped; warnings and worse are kept.
    Dropped,
    // Debug lines of the GUI thread are kept, those of other threads dropped: QtTest's logger
    // reads the current test's name unguarded, so a line from another thread must not meet a
    // change of test.
    GuiThreadOnly,
};

// Installs a message handler in front of QtTest's that lets through what `lines` says.
void filterDebugLines(DebugLines lines);

}  // namespace testsupport
