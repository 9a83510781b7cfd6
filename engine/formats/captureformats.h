// The capture file formats in one table: each format's name, how a file of it is recognised,
// its extensions, its reader and its writer. Opening, saving, the file dialogs' filters and the
// tools' checks of a file name all ask this table.
#pragma once

#include "capturefile.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace capturefile {

namespace io {
class Input;
class Sink;
}  // namespace io

struct FileFormat {
    Format id;
    QString name;            // "pcapng"
    QStringList extensions;  // without the dot, the one a saved file gets first: {"pcapng"}
    // The file dialogs: Save lists each format under saveLabel; Open lists formats of one
    // openLabel together ("pcap capture (*.pcap *.pcapng)"); Export names it choiceLabel.
    QString saveLabel;
    QString openLabel;
    QString choiceLabel;
    // Whether the first four bytes of a file are this format's; null for a format told by its
    // name only (the .zemta file, which starts with its packet count).
    bool (*recognises)(const char* first4);
    // Puts the packets of in into out; a format of wall-clock times lowers *earliest to the
    // earliest packet's time.
    Result (*read)(const QString& name, io::Input& in, io::Sink& out, uint64_t* earliest);
    // Writes packets to path, replacing a file there only once written completely; startTime is
    // added to every packet's time where the format holds wall-clock times.
    Result (*write)(const QString& path, const PacketSource& packets, uint64_t startTime);
};

// Every format, the one a file of no known name is saved and read as (.zemta) first.
const std::vector<FileFormat>& fileFormats();
const FileFormat& fileFormat(Format id);
// The format whose extension path ends in (case does not matter), or null.
const FileFormat* formatOfName(const QString& path);
// The format whose first four bytes these are, or null.
const FileFormat* formatOfStart(const char* first4);
// The format a file is read as: by its first bytes (fewer than four when it is that short),
// else by its name, else the first of the table.
const FileFormat& formatToRead(const char* first, qint64 n, const QString& path);

// The file dialogs' filters. Open: "All captures (...)", one per openLabel, "All files (*)".
QStringList openFilters();
// Save: one per format, in the table's order.
QStringList saveFilters();
// A format's Save filter: "pcapng capture (*.pcapng)".
QString saveFilter(const FileFormat& format);
// The format a dialog's filter names (Save's or Open's, the first format of an Open group), or
// null ("All files").
const FileFormat* formatOfFilter(const QString& filter);
// path, with the extension of the format the filter names (else the first format's) added when
// it does not end in one of the formats' extensions.
QString withExtension(const QString& path, const QString& filter);
// The extensions for a message: ".zemta, .pcap or .pcapng".
QString extensionList();

}  // namespace capturefile
