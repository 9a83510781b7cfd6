// What every Buslens program sets up for its process: file names byte for byte, no death by
// SIGPIPE, and writes to standard output that report their failures.
#pragma once

#include <QString>
#include <QStringList>

namespace processio {

// Makes the process's 8-bit conversions (file names, command-line arguments, QFile's
// encodeName/decodeName) keep every byte: bytes that are not UTF-8 become U+DC80..U+DCFF and
// turn back into the same bytes. Call first thing in main, before any argument is read.
void keepFileNameBytes();

// A file name as shown to a person: bytes that are not UTF-8 appear as U+FFFD.
QString displayName(const QString& name);

// A write to a closed pipe then fails with EPIPE instead of killing the process.
void ignoreBrokenPipe();

// Both of the above, what every program does first.
void setUpProcess();

// Writes bytes to standard output; empty on success, else the system's reason.
QString writeToStdout(const QByteArray& bytes);

// A command-line tool's failure: "PROGRAM: MESSAGE" on standard error, file names in it shown
// as displayName shows them; returns 2, the tools' exit status for a failure.
int toolFailure(const char* program, const QString& message);

// Answers --help and -h: writes usage to standard output and sets status to 0, or to 2 after a
// toolFailure about standard output. False when args ask for no help.
bool answerHelp(const QStringList& args, const QByteArray& usage, const char* program, int& status);

}  // namespace processio
