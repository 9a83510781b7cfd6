// buslens-convert: turns a capture file into the other format, chosen by OUT's extension.
#include "captureformats.h"
#include "packetstore.h"
#include "processio.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

namespace {

// Converts one capture file into another format in a single pass: the arguments are checked, the
// whole input is read into a PacketStore, and the store is written out in the format that the
// output's name selects. Errors on the way go through fail(), whose result becomes the exit
// status. A warning from reading is held back until the output has been written.
const char kUsage[] = "Usage: buslens-convert IN OUT\n"
                      "Reads the capture IN (.zemta, pcap or pcapng of raw USB 2.0 packets, link type 288;\n"
                      "- for standard input)\n"
                      "and writes its packets to OUT in the format OUT's extension names:\n"
                      "  .zemta   the viewer's own capture file\n"
                      "  .pcap    pcap, link type 288, nanosecond time values\n"
                      "  .pcapng  pcapng, one interface of link type 288, nanosecond time values\n"
                      "An existing OUT is replaced only once the new file is complete.\n"
                      "A file whose last packet is cut is converted up to it, with a warning on standard error.\n"
                      "A stream (pipe, FIFO, standard input) that is cut or damaged is converted up to the damage,\n"
                      "and the reason follows on standard error with exit status 2.\n"
                      "Exit status: 0 on success, 2 for a bad argument, a file that cannot be read or written or\n"
                      "a damaged stream.\n";

int fail(const QString& message)
{
    return processio::toolFailure("buslens-convert", message);
}

}  // namespace

int main(int argc, char* argv[])
{
    processio::setUpProcess();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    int status = 0;
    // Asked before the arguments are counted, since a lone --help would otherwise be refused for
    // not being two.
    if (processio::answerHelp(args, kUsage, "buslens-convert", status))
        return status;
    if (args.size() != 2)
        return fail(QStringLiteral("expected IN and OUT, got %1 arguments (see --help)").arg(args.size()));
    const QString& in = args[0];
    const QString& out = args[1];
    // The output name is checked before reading, so a wrong extension is reported without loading
    // a large capture first.
    const capturefile::FileFormat* format = capturefile::formatOfName(out);
    if (!format)
        return fail(QStringLiteral("%1: OUT must end in %2").arg(out, capturefile::extensionList()));

    std::shared_ptr<PacketStore> packets;
    const capturefile::Result read = capturefile::readCapture(in, packets);
    if (!read.ok())
        return fail(read.message);
    // The capture's start time travels beside the packets in the read result and has to be handed
    // on here.
    const capturefile::Result written = capturefile::writeCapture(out, *packets, format->id, read.startTime);
    if (!written.ok())
        return fail(written.message);
    if (!read.warning.isEmpty()) {
        // fail() is called for its message only; the status depends on whether the stream was
        // damaged (2) or its last packet merely cut (0).
        fail(capturefile::inputName(in) + QStringLiteral(": ") + read.warning);
        return read.damaged ? 2 : 0;
    }
    return 0;
}
