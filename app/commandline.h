// The viewer's command line: what to do before any window exists, and what to open at start.
#pragma once

#include <QString>
#include <QStringList>

struct CommandLine {
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    // The capture to open once the window is up; empty when none was named.
    QString file;
    // -i: a pcap or pcapng stream to capture from live (a FIFO, "-" for standard input, or a
    // file still being written); empty when none.
    QString liveInput;
    // Shows the decoder's and worker's debug lines.
    bool verbose = false;
    // The help text, the version line or the one-line error, by action.
    QString text;
};

// Parses the arguments after the program name. It needs no application object, so --help,
// --version and a bad option are answered without a display. Qt's own window-system options
// (-platform, -style, ...) are accepted and left for the application object to take.
CommandLine parseCommandLine(const QStringList& arguments);
