// What every Buslens program sets up for its process: file names byte for byte, no death by
// SIGPIPE, and writes to standard output that report their failures.
#pragma once

#include <QString>

namespace processio {

// Makes the process's 8-bit conversions (file names, command-line arguments, QFile's
// encodeName/decodeName) keep every byte: bytes that are not UTF-8 become U+DC80..U+DCFF and
// turn back into the same bytes. Call first thing in main, before any argument is read.
void keepFileNameBytes();

// A file name as shown to a person: bytes that are not UTF-8 appear as U+FFFD.
QString displayName(const QString& name);

// A write to a closed pipe then fails with EPIPE instead of killing the process.
void ignoreBrokenPipe();

// Writes bytes to standard output; empty on success, else the system's reason.
QString writeToStdout(const QByteArray& bytes);

}  // namespace processio
