// buslens-dump: decodes a capture file with the real worker and models and prints the views.
#include "busreport.h"
#include "capturesession.h"
#include "capturestore.h"
#include "capturefile.h"
#include "cells.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "descriptoroutput.h"
#include "devicetree.h"
#include "displayfilter.h"
#include "displayfiltermatch.h"
#include "filterreplay.h"
#include "interface.h"
#include "mappedfile.h"
#include "itemtext.h"
#include "modelroles.h"
#include "packetqueue.h"
#include "processio.h"
#include "streamcapture.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QCoreApplication>
#include <QPointer>
#include <QStringList>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Decodes a capture and prints it as text or JSON, in one of three ways chosen by the options.
// With --follow, a StreamCapture feeds the worker's queue and packet rows are printed as the model
// receives them. With --stats-table or --problems, the stored packets are analysed directly.
// Otherwise a CaptureSession replays the store into three models, which must be complete, and
// filtered if asked, before printResult() reads them. Standard output is pointed away while the
// decoder runs, and write errors are checked after the output is flushed.
const char kUsage[] =
    "Usage: buslens-dump [--hide LIST] [--addr N] [--ep N] [--filter EXPR] [--json] [--stats]\n"
    "                    [--devices] [--stats-table] [--problems] [--follow] FILE\n"
    "Decodes the capture FILE (.zemta, pcap or pcapng of raw USB 2.0 packets; - for standard\n"
    "input) exactly as the viewer's Open does and prints its three views.\n"
    "  --hide LIST  hide packet kinds, a comma list of sof,ping,split,nak,stall,err\n"
    "               (the filter bar's boxes)\n"
    "  --addr N     show only device address N (0 to 127)\n"
    "  --ep N       show only endpoint N (0 to 15)\n"
    "  --filter EXPR  show only the packets that the display filter EXPR matches, and the\n"
    "               transactions and transfers that hold one (the window's filter bar), such\n"
    "               as 'addr == 5 && ep == 1 && kind == data' or 'data contains 80:06';\n"
    "               a mistake in EXPR is an error (exit status 2) that says where\n"
    "  --json       print {\"package\": [ITEM...], \"transfers\": [...], \"parse\": [...]}, where\n"
    "               ITEM is {\"table\": [[CELL...]...], \"children\": [ITEM...]} and CELL is an\n"
    "               object of strings (the cell's keys); a packet whose CRC is wrong has\n"
    "               \"error\": TEXT after its table, such as \"bad CRC5 (expected 0x19, found 0x1b)\"\n"
    "  --stats      print, instead of the views, the number of packets, the seconds the views\n"
    "               took to build, packets per second and the peak resident memory\n"
    "  --devices    print, instead of the views, the devices the descriptors described: a tree\n"
    "               of device, configuration, interface and endpoint lines (with --json as\n"
    "               {\"devices\": [{\"address\": N, ..., \"configurations\": [...]}]})\n"
    "  --stats-table  print, instead of the views, the tables of the Statistics window: per\n"
    "               endpoint and per device the packets, transactions by result (ACK, NAK,\n"
    "               STALL, NYET, error, none), transfers (completed, failed, incomplete), payload\n"
    "               bytes, mean and peak (over 1 ms) bytes a second, NAK rate, first and last time;\n"
    "               per request its count and failures; the bus totals (with --json as\n"
    "               {\"endpoints\": [{COLUMN: VALUE...}...], \"devices\": ..., \"requests\": ...,\n"
    "               \"bus\": ...}); the whole capture, whatever --hide, --addr and --ep say\n"
    "  --problems   print, instead of the views, the problems list: every STALL, error handshake,\n"
    "               bad CRC, invalid PID, malformed or unexpected packet, missing handshake,\n"
    "               unacknowledged SETUP, babble, repeated or skipped data toggle, failed or\n"
    "               incomplete transfer, malformed descriptor or HID item, grouped by kind\n"
    "               with counts, one line each: \"  packet N  ADDRESS.ENDPOINT  TEXT\" (with\n"
    "               --json as {\"problems\": [{\"kind\": K, \"count\": N, \"items\": [...]}]})\n"
    "  --follow     read FILE (a pcap or pcapng stream: a FIFO, a pipe, -) as a live capture\n"
    "               and print each packet's lines as it arrives; at the end of the stream or\n"
    "               on Ctrl+C the rest follows: the last packets and the two other views\n"
    "  --help       print this text\n"
    "Without --json the views are printed as text under the headings \"Package View\",\n"
    "\"Transfers View\" and \"Parse View\", one line per item, indented two blanks per level;\n"
    "an item's line holds its table's rows separated by \" | \", its cells separated by\n"
    "\", \", each cell without its colours as [title: ]key=value[ (desc)]; the line of a packet\n"
    "whose CRC is wrong ends in \" !! \" and the same TEXT.\n"
    "A file whose last packet is cut is decoded up to it, with a warning on standard error.\n"
    "A stream (pipe, FIFO, standard input) that is cut or damaged is decoded up to the damage,\n"
    "and the reason follows on standard error with exit status 2.\n"
    "Exit status: 0 on success, 2 for a bad argument, a file that cannot be read or a\n"
    "damaged stream.\n";

struct Options {
    FilterSettings filter;
    // Stays null without --filter; main() runs the display filter only when this is set.
    std::shared_ptr<const displayfilter::Program> expression;
    bool json = false;
    bool stats = false;
    bool devices = false;
    bool statsTable = false;
    bool problems = false;
    bool follow = false;
    // Empty until a FILE has been seen, which is how parseOptions() tells a missing FILE from a
    // second one.
    QString file;
};

// Prints the message under the tool's name and returns the exit status for a failure. Callers that
// only want to warn ignore the result.
int fail(const QString& message)
{
    return processio::toolFailure("buslens-dump", message);
}

// Parses the command line; returns an error text, empty when the options are good.
QString parseOptions(const QStringList& args, Options& o)
{
    // The order must match kFilterBoxBits, because a name's index here picks its bit there: "nak"
    // is index 3 and sets kFilterBoxBits[3].
    static const QStringList kinds = {"sof", "ping", "split", "nak", "stall", "err"};
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // Takes the argument after the option and moves i onto it, so that the loop does not read
        // it again as an option or FILE. It returns false when the option came last. The reference
        // a still names the option afterwards.
        auto value = [&](QString& out) {
            if (i + 1 >= args.size())
                return false;
            out = args[++i];
            return true;
        };
        QString v;
        if (a == "--json") {
            o.json = true;
        } else if (a == "--stats") {
            o.stats = true;
        } else if (a == "--devices") {
            o.devices = true;
        } else if (a == "--stats-table") {
            o.statsTable = true;
        } else if (a == "--problems") {
            o.problems = true;
        } else if (a == "--follow") {
            o.follow = true;
        } else if (a == "--hide") {
            if (!value(v))
                return QStringLiteral("--hide needs a list of sof,ping,split,nak,stall,err");
            // Empty parts are skipped and blanks trimmed, so "sof,, NAK" hides two kinds. Bits are
            // added to the mask, so a repeated --hide extends the earlier one.
            for (const QString& kind : v.split(',', Qt::SkipEmptyParts)) {
                const int k = kinds.indexOf(kind.trimmed().toLower());
                if (k < 0)
                    return QStringLiteral("--hide: unknown kind \"%1\" (use sof,ping,split,nak,"
                                          "stall,err)")
                        .arg(kind);
                o.filter.mask |= kFilterBoxBits[k];
            }
        } else if (a == "--addr" || a == "--ep") {
            // The same numbers the filter bar's fields take: an address to 127, an endpoint to 15.
            const int top = a == "--addr" ? 127 : 15;
            if (!value(v))
                return QStringLiteral("%1 needs a number from 0 to %2").arg(a).arg(top);
            bool ok = false;
            // Base 10 is given outright, so "0x5" is refused rather than read as hexadecimal.
            const int n = v.toInt(&ok, 10);
            // The range is tested on the int, before the cast to uint8_t: 300 would otherwise wrap
            // to 44 and pass as an address.
            if (!ok || n < 0 || n > top)
                return QStringLiteral("%1 takes a number from 0 to %2, not \"%3\"").arg(a).arg(top).arg(v);
            (a == "--addr" ? o.filter.address : o.filter.endpoint) = uint8_t(n);
        } else if (a == "--filter") {
            if (!value(v))
                return QStringLiteral("--filter needs an expression, such as 'pid == STALL'");
            displayfilter::Error error;
            o.expression = displayfilter::Program::compile(v, &error);
            // The position counts from 0 and the message from 1, so a mistake in the first
            // character is reported as column 1.
            if (error.isError())
                return QStringLiteral("--filter: column %1: %2").arg(error.position + 1).arg(error.message);
        } else if (a.startsWith('-') && a.size() > 1) {
            // A lone "-" has size 1, does not come here and is taken as FILE, meaning standard
            // input.
            return QStringLiteral("unknown option %1 (see --help)").arg(a);
        } else if (o.file.isEmpty()) {
            o.file = a;
        } else {
            return QStringLiteral("more than one FILE given: %1 and %2").arg(o.file, a);
        }
    }
    if (o.file.isEmpty())
        return QStringLiteral("no FILE given (see --help)");
    // The options left out of this test, --hide, --addr and --ep, do work with --follow: follow()
    // gives them to the worker before the stream starts.
    if (o.follow && (o.json || o.stats || o.devices || o.statsTable || o.problems || o.expression))
        return QStringLiteral("--follow prints the views as text as they come: it goes with "
                              "neither --filter, --json, --stats, --devices, --stats-table nor "
                              "--problems");
    return QString();
}

// Runs the event loop until the worker has decoded everything queued and replayed, then
// delivers every row it emitted meanwhile.
CellTable tableOf(const QModelIndex& index)
{
    // A variant that holds no CellTable gives an empty table, which prints as [] in JSON.
    return index.data(Qt::UserRole).value<CellTable>();
}

// ---- text form ----

void printText(QTextStream& out, const QAbstractItemModel& model, const QModelIndex& parent, int depth)
{
    for (int r = 0; r < model.rowCount(parent); ++r) {
        QStringList lines;
        // This loop visits top-level rows only and does not descend itself; depth sets the
        // indentation that appendItemLines() starts from.
        itemtext::appendItemLines(model.index(r, 0, parent), depth, lines);
        for (const QString& line : lines)
            out << line << '\n';
        if (out.status() != QTextStream::Ok)  // standard output failed: stop writing
            return;
    }
}

// ---- JSON form ----

QString jsonString(const QString& s)
{
    // Builds a quoted JSON string. Quotes, backslashes and control characters are escaped; other
    // UTF-16 units are copied in order, so surrogate pairs stay whole and the stream encodes them
    // as UTF-8.
    QString j;
    j.reserve(s.size() + 2);
    j += '"';
    for (const QChar c : s) {
        switch (c.unicode()) {
        case '"': j += QLatin1String("\\\""); break;
        case '\\': j += QLatin1String("\\\\"); break;
        case '\n': j += QLatin1String("\\n"); break;
        case '\r': j += QLatin1String("\\r"); break;
        case '\t': j += QLatin1String("\\t"); break;
        default:
            if (c.unicode() < 0x20)
                j += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                j += c;
        }
    }
    j += '"';
    return j;
}

// Nests an array of rows, each an array of cell objects: one row with the cells a=1 and b=2 gives
// [[{"a": "1"}, {"b": "2"}]]. An empty table gives []. Members follow the cell map's own iteration
// order.
QString jsonTable(const CellTable& table)
{
    QStringList rows;
    for (const CellRow& row : table) {
        QStringList cells;
        for (const CellMap& cell : row) {
            QStringList members;
            for (auto it = cell.constBegin(); it != cell.constEnd(); ++it)
                members << jsonString(it.key()) + ": " + jsonString(it.value());
            cells << '{' + members.join(QStringLiteral(", ")) + '}';
        }
        rows << '[' + cells.join(QStringLiteral(", ")) + ']';
    }
    return '[' + rows.join(QStringLiteral(", ")) + ']';
}

// One item a line, its children indented below it, so that a difference shows as one line.
void printJsonItems(QTextStream& out, const QAbstractItemModel& model, const QModelIndex& parent, int depth)
{
    // The count is needed to leave the comma off the last item, since JSON allows no trailing one.
    const int n = model.rowCount(parent);
    const QString indent(2 * depth, ' ');
    for (int r = 0; r < n; ++r) {
        const QModelIndex index = model.index(r, 0, parent);
        out << indent << "{\"table\": " << jsonTable(tableOf(index));
        const QString error = index.data(ModelRole::Error).toString();
        if (!error.isEmpty())
            out << ", \"error\": " << jsonString(error);
        out << ", \"children\": [";
        // An item without children closes its array on the same line as "children": []. Otherwise
        // the children take lines of their own, and the closing bracket returns to this item's
        // indentation.
        if (model.rowCount(index) > 0) {
            out << '\n';
            // When a write fails in here only the inner call returns; the status check below then
            // ends this level as well.
            printJsonItems(out, model, index, depth + 1);
            out << indent;
        }
        out << "]}" << (r + 1 < n ? "," : "") << '\n';
        if (out.status() != QTextStream::Ok)  // standard output failed: stop writing
            return;
    }
}

void printJson(QTextStream& out, const QList<QPair<QString, CustomTreeModel*>>& views)
{
    out << "{\n";
    for (int v = 0; v < views.size(); ++v) {
        out << "  " << jsonString(views[v].first) << ": [";
        if (views[v].second->rowCount() > 0) {
            out << '\n';
            // Depth 2 indents the items four blanks, one level below the view's key.
            printJsonItems(out, *views[v].second, QModelIndex(), 2);
            out << "  ";
        }
        out << ']' << (v + 1 < views.size() ? "," : "") << '\n';
    }
    out << "}\n";
}

// While decoding, standard output is kept for the dump: the decoder's console reports of
// string descriptors go to /dev/null.
class QuietStdout
{
public:
    // Saves a duplicate of standard output, then points descriptor 1 at /dev/null. The flush comes
    // first so that text already buffered still reaches the real output.
    QuietStdout()
    {
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        // Redirected only when the duplicate exists, as there would be no way back without it. If
        // either call failed, output stays where it was.
        if (saved >= 0 && null >= 0)
            dup2(null, STDOUT_FILENO);
        // After dup2() descriptor 1 refers to /dev/null by itself, so this one is no longer
        // needed.
        if (null >= 0)
            close(null);
    }
    // Where standard output really goes meanwhile.
    int output() const { return saved >= 0 ? saved : STDOUT_FILENO; }
    // Both buffers are flushed before the descriptor is put back: text the decoder left in them
    // still goes to /dev/null and does not end up inside the dump.
    ~QuietStdout()
    {
        std::cout.flush();
        std::fflush(stdout);
        if (saved >= 0) {
            dup2(saved, STDOUT_FILENO);
            close(saved);
        }
    }

private:
    // -1 means that nothing was saved, so the destructor has nothing to restore.
    int saved = -1;
};

// Keeps the worker's and decoder's trace messages off standard error; warnings stay.
void quietMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // Only debug and info messages are dropped; the other types are written under the tool's name.
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    std::fprintf(stderr, "buslens-dump: %s\n", qPrintable(processio::displayName(message)));
}

// The live read that Ctrl+C ends (--follow).
StreamCapture* following = nullptr;

void stopFollowing(int)
{
    // Only async-signal-safe calls: an atomic store and a write to an eventfd.
    if (following)
        following->stop();
    std::signal(SIGINT, SIG_DFL);  // a second Ctrl+C ends the program at once
}

// --follow: the packets of a stream go through the live path as they are read; each packet's
// lines are printed once the next packet's have come (a packet's own lines are complete by
// then), the rest at the end. Returns the exit status.
int follow(const Options& options)
{
    CaptureStore store;
    CaptureSession session(store);
    CustomTreeModel& image = session.packets();
    const QList<QPair<QString, CustomTreeModel*>> views = {{QStringLiteral("Package View"), &image},
                                                           {QStringLiteral("Transfers View"), &session.transfers()},
                                                           {QStringLiteral("Parse View"), &session.parse()}};

    // Declared before output and out, so it is destroyed after them: they write to the descriptor
    // that it saved and closes.
    QuietStdout quiet;
    processio::DescriptorOutput output(quiet.output());
    QTextStream out(&output);
    out.setCodec("UTF-8");
    // Index of the next packet row to print. The rowsInserted handler and the final call share it,
    // so a row is not printed twice.
    int printed = 0;
    // Prints the rows from printed up to but not including upTo, then flushes so that a reader on
    // a pipe sees them at once. A call with nothing new only flushes.
    auto printPackets = [&](int upTo) {
        for (; printed < upTo; ++printed) {
            QStringList lines;
            itemtext::appendItemLines(image.index(printed, 0), 1, lines);
            for (const QString& line : lines)
                out << line << '\n';
        }
        out.flush();
    };
    out << "Package View\n";
    out.flush();

    interface* worker = &session.worker();
    worker->data_proc_pause();
    // The filter settings are in place before capture.start() lets the first packet in.
    worker->applyFilterSettings(options.filter);
    worker->start();
    worker->queue().openIntake();
    // Connected before the stream starts, so the first rows are not missed. Rows with a valid
    // parent are children of a packet and are ignored.
    QObject::connect(&image, &QAbstractItemModel::rowsInserted, &image, [&](const QModelIndex& parent, int, int) {
        if (!parent.isValid())
            printPackets(image.rowCount() - 1);
    });

    StreamCapture capture(worker->sharedQueue(), &store);
    QEventLoop loop;
    // Connected before start(), so the end of even a very short stream finds the loop's quit()
    // attached.
    QObject::connect(&capture, &StreamCapture::ended, &loop, &QEventLoop::quit);
    if (!capture.start(options.file))
        return fail(QStringLiteral("the stream could not be started"));
    // Set before the handler is installed, so that the first Ctrl+C it catches finds a capture to
    // stop.
    following = &capture;
    std::signal(SIGINT, stopFollowing);
    loop.exec();
    following = nullptr;
    // From here on Ctrl+C ends the program in the usual way, even while the remaining rows are
    // being worked off.
    std::signal(SIGINT, SIG_DFL);
    // The stream's end does not mean that its packets are decoded; the worker's remaining rows
    // have to reach the models before the rest is printed.
    session.waitUntilShown();
    session.finish();

    // Now the row count itself is the limit, which releases the last packet that the handler held
    // back.
    printPackets(image.rowCount());
    // Starts at 1 because the packet view, entry 0, has already been printed row by row.
    for (int v = 1; v < views.size(); ++v) {
        out << views[v].first << '\n';
        printText(out, *views[v].second, QModelIndex(), 1);
    }
    out.flush();
    // The descriptor's own reason is preferred; the stream's status only tells that some write
    // failed.
    if (!output.failure().isEmpty() || out.status() != QTextStream::Ok)
        return fail(QStringLiteral("standard output: %1")
                        .arg(output.failure().isEmpty() ? QStringLiteral("write failed") : output.failure()));
    const capturefile::Result r = capture.result();
    // Stopping with Ctrl+C is a normal way to end --follow, so this is tested before ok() and
    // gives status 0.
    if (r.status == capturefile::Status::Cancelled)
        return 0;  // Ctrl+C
    if (!r.ok())
        return fail(r.message);
    if (!r.warning.isEmpty()) {
        fail(capturefile::inputName(options.file) + QStringLiteral(": ") + r.warning);
        return r.damaged ? 2 : 0;
    }
    return 0;
}

// --stats-table and --problems: counted straight from the stored packets, no views are built.
// troubled() says what went wrong with a mapped file meanwhile; then nothing is printed.
template <typename Trouble>
int printAnalysis(const Options& options, const PacketStore& packets, const Trouble& troubled)
{
    const busanalysis::Report report = busanalysis::analyze(packets);
    // Asked after the analysis, because the packet bytes may be read from the mapped file during
    // it.
    if (!troubled().isEmpty())
        return fail(troubled());
    std::string text;
    if (options.statsTable) {
        const std::vector<busreport::Table> tables = busreport::statisticsTables(report);
        text = options.json ? busreport::json(tables) : busreport::text(tables);
    }
    if (options.problems) {
        // With both options given, an empty line separates the tables from the problems list.
        if (!text.empty())
            text += '\n';
        text += options.json ? busreport::problemsJson(report) : busreport::problemsText(report);
    }
    const QString failure = processio::writeToStdout(QByteArray::fromStdString(text));
    return failure.isEmpty() ? 0 : fail(QStringLiteral("standard output: ") + failure);
}

// What the options ask for of the decoded capture: the figures of --stats, the devices, or the
// three views as JSON or text.
void printResult(QTextStream& out, const Options& options, CaptureSession& session, const DeviceList& devices,
                 size_t packetCount, double seconds)
{
    CustomTreeModel& image = session.packets();
    CustomTreeModel& data = session.transfers();
    CustomTreeModel& parse = session.parse();
    // The order of these branches settles combined options: --stats wins over --devices, and both
    // win over the views. --json changes the form of the devices and views but not of the figures.
    if (options.stats) {
        rusage usage{};
        // Linux gives ru_maxrss in kilobytes, as the line below prints it. It is the peak of the
        // whole process, reading the file included.
        getrusage(RUSAGE_SELF, &usage);
        out << "packets: " << packetCount << '\n'
            << "seconds: " << QString::number(seconds, 'f', 3) << '\n'
            << "packets per second: " << QString::number(seconds > 0 ? double(packetCount) / seconds : 0.0, 'f', 0)
            << '\n'
            << "peak resident memory: " << usage.ru_maxrss << " kB\n";
        // Where the memory beyond the packets' bytes goes, in bytes a packet; a mapped file's
        // bytes are not held by the store.
        const std::shared_ptr<PacketStore> store = session.store().current();
        uint64_t packetBytes = 0;
        // Sums the packet lengths alone, so that the store's overhead can be told apart from the
        // data it holds.
        for (uint32_t i = 0, n = store->size(); i < n; ++i)
            packetBytes += store->at(i).length;
        const bool mapped = store->external() != nullptr;
        // Zero for an empty capture, which makes the figures below 0.0 instead of dividing by
        // zero.
        const double per = packetCount > 0 ? 1.0 / double(packetCount) : 0.0;
        auto held = [per](double bytes) { return QString::number(bytes * per, 'f', 1); };
        // For 100 packets with 6400 bytes of data in a store holding 10000, this prints 36.0 B
        // beyond 64.0 B. For a mapped file nothing is subtracted.
        out << "held per packet: store " << held(double(store->bytesHeld()) - (mapped ? 0.0 : double(packetBytes)))
            << " B beyond " << held(double(packetBytes))
            << (mapped ? " B of packet bytes (mapped), records " : " B of packet bytes, records ")
            << held(double(session.feed().recordBytes())) << " B, package view " << held(double(image.bytesHeld()))
            << " B, transfers view " << held(double(data.bytesHeld())) << " B, parse view "
            << held(double(parse.bytesHeld())) << " B\n";
    } else if (options.devices) {
        if (options.json)
            out << QString::fromUtf8(devicetree::json(devices));
        else
            out << devicetree::text(devices);
    } else if (options.json) {
        printJson(out, {{QStringLiteral("package"), &image},
                        {QStringLiteral("transfers"), &data},
                        {QStringLiteral("parse"), &parse}});
    } else {
        const QList<QPair<QString, CustomTreeModel*>> views = {{QStringLiteral("Package View"), &image},
                                                               {QStringLiteral("Transfers View"), &data},
                                                               {QStringLiteral("Parse View"), &parse}};
        for (const auto& v : views) {
            out << v.first << '\n';
            printText(out, *v.second, QModelIndex(), 1);
        }
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    // The models need no display: a core application runs their event loop.
    processio::setUpProcess();
    qInstallMessageHandler(quietMessages);
    QCoreApplication app(argc, argv);

    const QStringList args = app.arguments().mid(1);
    int status = 0;
    if (processio::answerHelp(args, kUsage, "buslens-dump", status))
        return status;
    Options options;
    const QString error = parseOptions(args, options);
    if (!error.isEmpty())
        return fail(error);
    // Leaves before readCapture(), which would read the whole input first, while a live stream has
    // to be shown as it arrives.
    if (options.follow)
        return follow(options);

    // Loaded as the window's Open loads: into a fresh store, swapped in only when complete.
    std::shared_ptr<PacketStore> packets;
    const capturefile::Result read = capturefile::readCapture(options.file, packets);
    if (!read.ok())
        return fail(read.message);
    // A cut file is decoded with a warning; a damaged stream is decoded up to the damage and
    // then fails.
    const QString readWarning =
        read.warning.isEmpty() ? QString() : capturefile::inputName(options.file) + QStringLiteral(": ") + read.warning;
    if (!readWarning.isEmpty() && !read.damaged)
        fail(readWarning);
    // Taken now because packets is moved into the capture store further down.
    const size_t packetCount = packets->size();
    // A file cut short or changed under its mapping while it was decoded: what was decoded from
    // it cannot be trusted, so nothing is printed.
    const std::shared_ptr<const PacketStore> source = packets;
    // Works on source, which still holds the packets after the move below, so the question can be
    // asked again once decoding is over.
    const auto troubled = [&] { return mappedFileTrouble(*source, capturefile::inputName(options.file)); };
    if (options.statsTable || options.problems)
        return printAnalysis(options, *packets, troubled);
    // Declared before the session that works on it, and so destroyed after it.
    CaptureStore capture;
    capture.replace(std::move(packets));
    CaptureSession session(capture);
    CustomTreeModel& image = session.packets();
    RowFeed& feed = session.feed();

    // Starts as an empty list, not null, so that *devices is valid even when the worker delivers
    // nothing.
    DeviceListPtr devices = std::make_shared<const DeviceList>();
    QElapsedTimer clock;
    {
        QuietStdout quiet;
        // The call below is queued and may run late; the QPointer turns null if the worker has
        // been destroyed by then.
        const QPointer<interface> from(&session.worker());
        // The queued connection runs the lambda from the event loop of the thread image lives in,
        // this one, so devices is not touched by the worker's threads.
        QObject::connect(
            from, &interface::devicesChanged, &image,
            [&devices, from] {
                if (!from)
                    return;
                const interface::DeviceDelivery d = from->takeDevices();
                // A delivery without a list leaves the last one in place.
                if (d.devices)
                    devices = d.devices;
            },
            Qt::QueuedConnection);
        // Started after the file was read, so the seconds cover decoding and the display filter
        // but not loading.
        clock.start();
        session.rebuild(options.filter);
        // Waiting comes before finish(): the models must have received their rows before the
        // worker's threads are ended.
        session.waitUntilShown();
        session.finish();  // ends both of the worker's threads
    }
    if (options.expression) {
        // The endpoint classes come from the descriptors and are known only after decoding. They
        // are set before the filter so that its first pass already has them.
        feed.setEndpointClasses(endpointClassesOf(*devices));
        feed.setDisplayFilter(options.expression);
        feed.settleFilter();
        // The filter works in steps; the loop repeats until filterStep() returns true, so that
        // printing does not start on a half-filtered view.
        while (!feed.filterStep(qint64(1) << 40)) {}
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    // Checked again after decoding and filtering, and before the first line is printed, because
    // the mapped file may have changed during either.
    if (!troubled().isEmpty())
        return fail(troubled());

    // Every write is checked: a full disk or a closed pipe ends the dump with its reason.
    processio::DescriptorOutput output;
    QTextStream out(&output);
    out.setCodec("UTF-8");
    printResult(out, options, session, *devices, packetCount, seconds);
    // QTextStream buffers its text, so a write error may show only now; the check has to follow
    // the flush.
    out.flush();
    if (!output.failure().isEmpty() || out.status() != QTextStream::Ok)
        return fail(QStringLiteral("standard output: %1")
                        .arg(output.failure().isEmpty() ? QStringLiteral("write failed") : output.failure()));
    // What was decoded up to the damage has been printed by now; the reason comes last and sets
    // the exit status.
    if (read.damaged)
        return fail(readWarning);
    return 0;
}
