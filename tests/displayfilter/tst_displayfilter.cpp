// Display filter expressions: what compiles and where a mistake is, which packets of a shared
// capture an expression matches, which transfers-view items stay, the same frames as tshark's
// filters of the same meaning, and the command line's --filter.
#include "capturefile.h"
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "displayfilter.h"
#include "filterreplay.h"
#include "interface.h"
#include "modelroles.h"

#include <QAbstractItemModelTester>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <iostream>
#include <map>
#include <set>
#include <sstream>

namespace {

// The macro must expand to a string literal, since QStringLiteral pastes a prefix onto it. Each
// use puts a slash after it, so capture names are relative to this directory.
const QString kData = QStringLiteral(BUSLENS_TEST_DATA);
const QString kBadge = QStringLiteral("captures/emf2022-badge.pcap");

// A capture decoded by the real worker into the three models, as Open shows it.
struct Decoded {
    // Members are destroyed in reverse order, so the session, which is built on the store, goes
    // before it.
    CaptureStore store;
    std::unique_ptr<CaptureSession> session;
    // Borrowed from the session, as is the feed, and valid only while it lives. Index 0 is the
    // packet view and 1 the transfers view.
    CustomTreeModel* models[3] = {};
    RowFeed* feed = nullptr;
};

// Returns null when the file can't be read or when the rows are not all shown within two minutes.
// Without early, nothing is filtered.
std::unique_ptr<Decoded> decode(const QString& file, std::shared_ptr<const displayfilter::Program> early = nullptr)
{
    auto d = std::make_unique<Decoded>();
    std::vector<UsbPacket> packets;
    if (!capturefile::readCapture(kData + '/' + file, packets).ok())
        return nullptr;
    d->store.swap(packets);
    std::ostringstream report;  // string descriptors are reported on standard output
    // The buffer belongs to a local stream, so std::cout must have its own back before this
    // function ends. There is no return between here and the restore.
    std::streambuf* cout = std::cout.rdbuf(report.rdbuf());
    d->session = std::make_unique<CaptureSession>(d->store);
    for (int v = 0; v < 3; ++v)
        d->models[v] = &d->session->model(v);
    d->feed = &d->session->feed();
    // A filter set before the rows arrive runs along with them.
    d->feed->setDisplayFilter(std::move(early));
    d->session->rebuild();
    // One worker at a time: the packet queues are the process's.
    const bool idle = d->session->waitUntilShown(120000);
    d->session->finish();
    std::cout.rdbuf(cout);
    if (!idle)
        return nullptr;
    return d;
}

// Applies text (compiled) and runs the filter to its end.
bool applyFilter(Decoded& d, const QString& text)
{
    displayfilter::Error error;
    auto program = displayfilter::Program::compile(text, &error);
    // The error is asked, not the program, because a null program is also the valid result of
    // blank text.
    if (error.isError())
        return false;
    d.feed->setDisplayFilter(program);
    d.feed->settleFilter();
    // qWaitFor handles events between its polls, so work queued to this thread goes on while it
    // waits.
    return QTest::qWaitFor([&] { return d.feed->filterIdle(); }, 60000);
}

// Packet numbers of the packet view's rows.
QList<int> shownPackets(const CustomTreeModel& packets)
{
    QList<int> out;
    // The model counts packets from 0, while the frame field and the expected lists count from 1,
    // hence the added one.
    for (int r = 0; r < packets.rowCount(); ++r)
        out << packets.index(r, 0).data(ModelRole::FirstPacket).toInt() + 1;
    return out;
}

// Packet numbers under each top-level item of the transfers view (its own and its children's
// first packets), in order.
std::vector<std::set<int>> transferItems(const CustomTreeModel& transfers)
{
    std::vector<std::set<int>> out;
    // A std::function, because the lambda has to call itself and does so through the captured
    // reference.
    std::function<void(const QModelIndex&, std::set<int>&)> collect = [&](const QModelIndex& i, std::set<int>& s) {
        const int first = i.data(ModelRole::FirstPacket).toInt();
        // Only rows without children add a number; a row with children is represented by the
        // leaves below it. A negative number means the row has no packet, and it is left out.
        if (first >= 0 && transfers.rowCount(i) == 0)
            s.insert(first + 1);
        for (int r = 0; r < transfers.rowCount(i); ++r)
            collect(transfers.index(r, 0, i), s);
    };
    for (int r = 0; r < transfers.rowCount(); ++r) {
        // One set for each top-level item, even an empty one, so comparing two results compares
        // the number and order of items as well as their packets.
        std::set<int> s;
        collect(transfers.index(r, 0), s);
        out.push_back(s);
    }
    return out;
}

// Joined text lets a failed comparison print the whole list. An empty list gives an empty string.
QString numbers(const QList<int>& list)
{
    QStringList s;
    for (int n : list)
        s << QString::number(n);
    return s.join(' ');
}

}  // namespace

// Qt Test runs the slots in the order declared and calls a slot once for each row of its _data
// partner. The order matters here, since the badge capture is carried from test to test:
// transfersView reads the unfiltered items first and relies on matches having taken its filter
// away.
class TestDisplayFilter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void kinds();
    void compile_data();
    void compile();
    void matches_data();
    void matches();
    void transfersView();
    void filterDuringReplay();
    void splitAcrossThreads_data();
    void splitAcrossThreads();
    void tshark_data();
    void tshark();
    void commandLine();

private:
    // Shared by the tests, which clear their filter when done or decode the capture anew.
    std::unique_ptr<Decoded> badge;
    // Captures of the tshark rows by file name, so that a file named by many rows is decoded once.
    std::map<QString, std::unique_ptr<Decoded>> decoded;
};

void TestDisplayFilter::initTestCase()
{
    registerCellMetaTypes();
    badge = decode(kBadge);
    // If this fails, Qt Test runs none of the test functions.
    QVERIFY(badge);
}

void TestDisplayFilter::cleanupTestCase()
{
    decoded.clear();
    badge.reset();
}

// The filter's kinds are the decoder's classes, for every PID and the lengths that matter.
void TestDisplayFilter::kinds()
{
    using displayfilter::Kind;
    for (int pid = 0; pid < 256; ++pid) {
        for (int len = 0; len <= 4; ++len) {
            // Four bytes whatever the length under test, so no length reads past the array. At
            // length 0 the PID is still in the buffer but doesn't count as part of the packet.
            const uint8_t bytes[4] = {uint8_t(pid), 0, 0, 0};
            Kind expected = Kind::None;
            // To the decoder SOF and SPLIT are tokens too, while the filter gives each its own
            // kind, so they are told apart by PID once isToken holds. What none of the three
            // classes accepts stays None.
            if (dataParse::isToken(bytes, len))
                expected = pid == Pid::SOF ? Kind::Sof : pid == Pid::SPLIT ? Kind::Split : Kind::Token;
            else if (dataParse::isData(bytes, len))
                expected = Kind::Data;
            else if (dataParse::isHandshake(bytes, len))
                expected = Kind::Handshake;
            QVERIFY2(displayfilter::kindOf(bytes, uint32_t(len)) == expected,
                     qPrintable(QStringLiteral("PID 0x%1, %2 bytes").arg(pid, 2, 16, QLatin1Char('0')).arg(len)));
        }
    }
}

void TestDisplayFilter::compile_data()
{
    QTest::addColumn<QString>("text");
    // Counted from 0 in the text; messages for people add one.
    QTest::addColumn<int>("position");  // -1: compiles
    QTest::addColumn<QString>("message");

    QTest::newRow("one comparison") << "pid == IN" << -1 << "";
    QTest::newRow("pid by byte") << "pid == 0x69" << -1 << "";
    QTest::newRow("word operators") << "addr eq 5 and not ep ne 1 or frame ge 3" << -1 << "";
    QTest::newRow("symbol operators") << "!(addr == 5) && (ep == 1 || len > 3)" << -1 << "";
    QTest::newRow("every field") << "pid == ACK || kind == token || addr < 3 || ep <= 2 || dir == in || len >= 3"
                                    " || data || crc == bad || time > 1.5 || frame != 4"
                                    " || transaction.result == nak || transfer.type == bulk"
                                    " || request == \"Get Descriptor\" || request == 6 || class == hid"
                                 << -1 << "";
    // The same two bytes in each way of writing them, with different separators or none, and last
    // a single byte.
    QTest::newRow("bytes forms") << "data contains 80:06 || data contains \"80 06\" || data contains 8006"
                                    " || data contains 0x8006 || data contains 80-06 || data == 80"
                                 << -1 << "";
    // The second number of a slice is a length, not an end: [0:2] is the two bytes from offset 0,
    // and [3] is the one byte at offset 3.
    QTest::newRow("slices") << "data[0:2] == 80:06 && data[3] == 01" << -1 << "";
    // Commas and blanks both separate the values of a set and may be mixed.
    QTest::newRow("sets") << "pid in {IN, OUT SETUP} && addr in {1 2 3}" << -1 << "";
    QTest::newRow("names in any case") << "KIND == Handshake && Dir == OUT && request == get_descriptor" << -1 << "";
    QTest::newRow("class names") << "class == \"mass storage\" || class == cdc || class == Hub" << -1 << "";
    QTest::newRow("field alone") << "transfer.type" << -1 << "";
    // No error, yet no program either; compile() checks for the null.
    QTest::newRow("blanks only") << "   " << -1 << "";

    QTest::newRow("unknown field") << "adr == 5" << 0 << "\"adr\" is not a field";
    QTest::newRow("unknown field later") << "pid == IN && endpoint == 1" << 13 << "\"endpoint\" is not a field";
    QTest::newRow("single equals") << "addr = 5" << 5 << "use \"==\"";
    QTest::newRow("single ampersand") << "addr == 5 & ep == 1" << 10 << "use \"&&\"";
    // With nothing left to point at, the position is the end of the text: 7 in a text of seven
    // characters.
    QTest::newRow("value missing") << "addr ==" << 7 << "a value is missing";
    // Here something does follow, so the position is that of the "&&" standing where the value
    // belongs.
    QTest::newRow("value missing before and") << "addr == && ep == 1" << 8 << "a value is missing";
    QTest::newRow("operand missing") << "addr == 5 &&" << 12 << "a field is missing";
    QTest::newRow("not a number") << "addr == five" << 8 << "\"five\" is not a number";
    // The first value past the range, as a USB address has seven bits. The endpoint below has
    // four, so 16 is its first bad value.
    QTest::newRow("address too big") << "addr == 128" << 8 << "addr takes 0 to 127";
    QTest::newRow("endpoint too big") << "ep == 16" << 6 << "ep takes 0 to 15";
    QTest::newRow("unknown kind") << "kind == packet" << 8 << "is not a value of kind";
    QTest::newRow("unknown pid") << "pid == DATA3" << 7 << "is not a PID";
    QTest::newRow("unknown class") << "class == printerz" << 9 << "is not a class";
    QTest::newRow("order on an enum") << "kind < data" << 5 << "\"<\" does not apply to kind";
    QTest::newRow("contains on a number") << "addr contains 5" << 5 << "\"contains\" applies to data and request";
    // Three digits don't pair up into bytes, whereas 8006 above does.
    QTest::newRow("bytes odd digits") << "data contains 806" << 14 << "is not bytes";
    QTest::newRow("bytes not hex") << "data == zz" << 8 << "is not bytes";
    QTest::newRow("slice on a number") << "addr[0:1] == 1" << 4 << "only \"data\" takes a slice";
    // Reported at the "==", where the bracket was expected. Unclosed parentheses, sets and texts
    // are reported at their opening character instead, as the rows below show.
    QTest::newRow("slice not closed") << "data[0:2 == 80" << 9 << "no \"]\"";
    QTest::newRow("slice of nothing") << "data[0:0] == 80" << 7 << "a slice's length";
    QTest::newRow("parenthesis not closed") << "(addr == 5 || ep == 1" << 0 << "has no \")\"";
    QTest::newRow("parenthesis too many") << "addr == 5)" << 9 << "has no \"(\"";
    QTest::newRow("two values") << "addr == 5 6" << 10 << "expected \"&&\", \"||\" or the end";
    QTest::newRow("empty set") << "addr in {}" << 9 << "the set is empty";
    QTest::newRow("set not closed") << "addr in {1 2" << 8 << "has no \"}\"";
    QTest::newRow("text not closed") << "request == \"Get" << 11 << "no closing";
    QTest::newRow("stray character") << "addr == 5 ; ep == 1" << 10 << "has no meaning here";
    QTest::newRow("time not a number") << "time > soon" << 7 << "is not a time";
}

void TestDisplayFilter::compile()
{
    QFETCH(QString, text);
    QFETCH(int, position);
    QFETCH(QString, message);

    displayfilter::Error error;
    const auto program = displayfilter::Program::compile(text, &error);
    if (position < 0) {
        QVERIFY2(!error.isError(),
                 qPrintable(QStringLiteral("column %1: %2").arg(error.position + 1).arg(error.message)));
        // Blank text must give a null program and all other valid text a real one.
        QCOMPARE(bool(program), !text.trimmed().isEmpty());
        return;
    }
    QVERIFY(!program);
    QVERIFY(error.isError());
    // Only a part of the message is compared, so the table can leave out the words around it.
    QVERIFY2(error.message.contains(message), qPrintable(error.message));
    QCOMPARE(error.position, position);
    // Holds even where the position is the end of the text, so position plus length may reach past
    // the last character.
    QVERIFY(error.length >= 1);
}

void TestDisplayFilter::matches_data()
{
    QTest::addColumn<QString>("text");
    // Only as many numbers are compared as are listed here. An empty list therefore passes for any
    // result, and such a row needs its count.
    QTest::addColumn<QString>("first");  // the first packet numbers shown
    // -1: not compared.
    QTest::addColumn<int>("count");      // how many

    // The device qualifier request of the badge (GET_DESCRIPTOR 0x06) is STALLed: the IN token
    // and its STALL are the transactions' packets.
    QTest::newRow("every STALL") << "pid == STALL"
                                 << "132 137 142 1550 1558 1565" << 6;
    // The result belongs to the whole transaction, so each of the six STALLs above brings the
    // token before it: 131 with 132, 136 with 137, twelve packets in all.
    QTest::newRow("transactions that STALLed") << "transaction.result == stall"
                                               << "131 132 136 137 141 142 1549 1550" << 12;
    // The STALLed transactions are a token and a handshake, neither of which carries data, so the
    // last term leaves nothing.
    QTest::newRow("result with its request") << "transaction.result == stall && request == get_descriptor && data"
                                             << "" << 0;
    QTest::newRow("NAKed IN of device 0") << "addr == 0 && dir == in && transaction.result == nak"
                                          << "1410 1411 1412 1413 1414 1415" << -1;
    // A device descriptor starts with its length, 0x12, and its type, 0x01. Offset 0 is thus the
    // first payload byte, not the PID.
    QTest::newRow("device descriptor data") << "dir == in && kind == data && data[0:2] == 12:01"
                                            << "11 123 1417 1534" << -1;
    QTest::newRow("a request by name") << "request == \"Set Configuration\" && pid == SETUP"
                                       << "203 1650" << 2;
    // The number compares bRequest alone, so it also finds packet 1759, which the name in the row
    // above doesn't.
    QTest::newRow("a request by bRequest") << "request == 9 && pid == SETUP"
                                           << "203 1650 1759" << -1;
    // Lower case finds "Set Configuration", so the comparison ignores case.
    QTest::newRow("request name contains") << "request contains \"configuration\" && pid == SETUP"
                                           << "203 1650" << 2;
    QTest::newRow("control tokens") << "transfer.type == control && kind == token && frame < 20"
                                    << "7 10 13" << 3;
    QTest::newRow("class by code and name") << "class == 2 && class == cdc && pid == SETUP"
                                            << "209 1681" << -1;
    // "&&" binds tighter, so every STALL stays and only SETUP is held to the first nine frames:
    // six STALLs and packet 7 make seven. Bound the other way, only packet 7 would be left, as the
    // next row shows with its parentheses.
    QTest::newRow("precedence: and before or") << "pid == STALL || pid == SETUP && frame < 10"
                                               << "7 132 137 142" << 7;
    QTest::newRow("parentheses") << "(pid == STALL || pid == SETUP) && frame < 10"
                                 << "7" << 1;
    // "not" takes the whole comparison after it but ends before "and": of frames 1 to 9, those
    // that aren't SOF remain.
    QTest::newRow("not") << "not kind == sof and frame < 10"
                         << "7 8 9" << 3;
    QTest::newRow("time") << "time >= 0 && frame <= 2"
                          << "1 2" << 2;
    QTest::newRow("frame set") << "frame in {5, 7 4406}"
                               << "5 7 4406" << 3;
    QTest::newRow("nothing") << "addr == 127"
                             << "" << 0;
}

void TestDisplayFilter::matches()
{
    QFETCH(QString, text);
    QFETCH(QString, first);
    QFETCH(int, count);

    // The filter's resets and insertions keep to the model rules.
    QAbstractItemModelTester packetsTester(badge->models[0], QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Both testers live to the end of the function, so they also watch the rows come back when the
    // filter is cleared.
    QAbstractItemModelTester transfersTester(badge->models[1], QAbstractItemModelTester::FailureReportingMode::QtTest);
    QVERIFY(applyFilter(*badge, text));
    const QList<int> shown = shownPackets(*badge->models[0]);
    const QString got = numbers(shown.mid(0, first.split(' ', Qt::SkipEmptyParts).size()));
    QVERIFY2(got == first, qPrintable(QStringLiteral("shown: %1").arg(numbers(shown.mid(0, 20)))));
    if (count >= 0)
        QCOMPARE(shown.size(), count);
    // The feed's own count must agree with the rows the view really has.
    QCOMPARE(quint64(shown.size()), badge->feed->filterMatches());
    QVERIFY(applyFilter(*badge, QString()));
}

// The transfers view keeps exactly the items that hold a matching packet, each whole.
void TestDisplayFilter::transfersView()
{
    // Taken before the first filter, so the badge capture must be unfiltered on entry.
    const std::vector<std::set<int>> all = transferItems(*badge->models[1]);
    for (const QString& text : {QStringLiteral("pid == STALL"), QStringLiteral("request == set_address"),
                                QStringLiteral("dir == in && kind == data && len > 20")}) {
        QVERIFY(applyFilter(*badge, text));
        const QList<int> matched = shownPackets(*badge->models[0]);
        // Without a match both sides would be empty and the comparison would prove nothing.
        QVERIFY(!matched.isEmpty());
        std::vector<std::set<int>> expected;
        for (const std::set<int>& item : all) {
            // The break adds an item once, however many of its packets match. The whole item is
            // added, so one shown with only its matching packets would fail.
            for (int n : matched) {
                if (item.count(n)) {
                    expected.push_back(item);
                    break;
                }
            }
        }
        const std::vector<std::set<int>> shown = transferItems(*badge->models[1]);
        QVERIFY2(
            shown == expected,
            qPrintable(
                QStringLiteral("%1: %2 items shown, %3 expected").arg(text).arg(shown.size()).arg(expected.size())));
        // The filter has to have removed something; a view left unfiltered must not pass.
        QVERIFY(shown.size() < all.size());
    }
    QVERIFY(applyFilter(*badge, QString()));
    QCOMPARE(transferItems(*badge->models[1]), all);
}

// A filter set before a capture is shown runs along with its rows and leaves the same views
// as one applied afterwards.
void TestDisplayFilter::filterDuringReplay()
{
    const QString text = QStringLiteral("transaction.result == nak || request == get_descriptor");
    QVERIFY(applyFilter(*badge, text));
    // Plain numbers, not model indexes, so they outlive the filter and the capture they were read
    // from.
    const QList<int> after = shownPackets(*badge->models[0]);
    const auto afterItems = transferItems(*badge->models[1]);
    QVERIFY(applyFilter(*badge, QString()));

    auto early = decode(kBadge, displayfilter::Program::compile(text, nullptr));
    QVERIFY(early);
    // decode() waits for the rows to be shown; the filter running along with them is waited for
    // separately.
    QVERIFY(QTest::qWaitFor([&] { return early->feed->filterIdle(); }, 60000));
    QCOMPARE(shownPackets(*early->models[0]), after);
    QCOMPARE(transferItems(*early->models[1]), afterItems);
    // Freed before the next decode starts. The badge capture is then decoded afresh, without a
    // filter, for the tests that follow.
    early.reset();
    badge = decode(kBadge);
    QVERIFY(badge);
}

void TestDisplayFilter::splitAcrossThreads_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("text");

    // A token's result is known only from the handshake after it, which may lie past the end of
    // the token's segment.
    QTest::newRow("results at the segment ends")
        << kBadge << "transaction.result == nak || transaction.result == stall";
    // A USB data packet carries no address. It takes that of the token before it, which may lie in
    // an earlier segment.
    QTest::newRow("addresses from earlier tokens") << kBadge << "addr == 0 && kind == data";
    QTest::newRow("splits and their tokens") << "captures/split-enum.pcap"
                                             << "addr == 12 && transaction.result == ack";
    QTest::newRow("split handshakes") << "captures/split-enum.pcap"
                                      << "kind == handshake && ep == 1";
    QTest::newRow("transfers open at the segment starts")
        << kBadge << "request == get_descriptor || transfer.type == interrupt";
    QTest::newRow("requests of a class") << "golden/mass-storage.pcap"
                                         << "transfer.type == bulk || class == 8";
}

// A long run is decided in segments side by side, started at clean starts: the views are
// those of one matcher over all records, whatever the segment length.
void TestDisplayFilter::splitAcrossThreads()
{
    QFETCH(QString, file);
    QFETCH(QString, text);

    auto d = decode(file);
    QVERIFY(d);
    // Over a thousand million records, far more than these captures hold. The result is the
    // reference for the shorter segments below.
    d->feed->setFilterSegment(1u << 30);  // one segment: no split
    QVERIFY(applyFilter(*d, text));
    const QList<int> whole = shownPackets(*d->models[0]);
    const auto wholeItems = transferItems(*d->models[1]);
    QVERIFY(!whole.isEmpty());
    // Different lengths put the cuts at different records, nominally 16, 32, 48 against 37, 74,
    // 111, so a fault that one length steps over can show with another.
    for (uint32_t segment : {16u, 37u, 200u}) {
        d->feed->setFilterSegment(segment);
        QVERIFY(applyFilter(*d, text));
        QCOMPARE(shownPackets(*d->models[0]), whole);
        QCOMPARE(transferItems(*d->models[1]), wholeItems);
        QCOMPARE(d->feed->filterMatches(), quint64(whole.size()));
    }
    d.reset();
    badge = decode(kBadge);
    QVERIFY(badge);
}

void TestDisplayFilter::tshark_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("frames");

    QFile list(kData + QStringLiteral("/filter-frames.txt"));
    QVERIFY(list.open(QIODevice::ReadOnly | QIODevice::Text));
    QString text, theirs;
    int rows = 0;
    // A line starting with "= " holds our expression, a tab and tshark's. Each line after it names
    // a capture, then a colon and the frames expected there, until the next "= " line replaces the
    // pair. Blank lines and those starting with "#" are skipped.
    while (!list.atEnd()) {
        const QString line = QString::fromUtf8(list.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith(QLatin1String("= "))) {
            // mid(2) drops the "= ", and the field before the first tab is the text to compile.
            text = line.mid(2).section('\t', 0, 0);
            theirs = line.section('\t', 1);
            continue;
        }
        const QString file = line.section(':', 0, 0).trimmed();
        // Stays empty when no number follows the colon: the filter must then show nothing.
        QList<int> frames;
        for (const QString& n : line.section(':', 1).split(' ', Qt::SkipEmptyParts))
            frames << n.toInt();
        QTest::newRow(qPrintable(QStringLiteral("%1 | %2").arg(file, theirs))) << file << text << frames;
        ++rows;
    }
    // A list without a single capture line would otherwise test nothing.
    QVERIFY(rows > 0);
}

void TestDisplayFilter::tshark()
{
    QFETCH(QString, file);
    QFETCH(QString, text);
    QFETCH(QList<int>, frames);

    // A first use inserts a null entry, which the decode below fills through the reference. A
    // failed decode leaves it null, so the next row with that file tries again.
    auto& d = decoded[file];
    if (!d)
        d = decode(file);
    QVERIFY(d);
    QVERIFY(applyFilter(*d, text));
    // The whole list is compared, not just its start as in matches().
    QCOMPARE(numbers(shownPackets(*d->models[0])), numbers(frames));
}

// buslens-dump --filter shows the same packets; a mistake is exit status 2 with its column.
void TestDisplayFilter::commandLine()
{
    QProcess dump;
    dump.start(QStringLiteral(BUSLENS_BIN_DIR "/buslens-dump"),
               {QStringLiteral("--filter"), QStringLiteral("pid == STALL"), kData + '/' + kBadge});
    QVERIFY(dump.waitForFinished(120000));
    QCOMPARE(dump.exitCode(), 0);
    const QString out = QString::fromUtf8(dump.readAllStandardOutput());
    // Only the text before the next view's heading, so that packets listed again further on aren't
    // counted.
    const QString packets = out.section(QStringLiteral("Transfers View"), 0, 0);
    // Six, as in the "every STALL" row. The line break and indent count only entries that start a
    // line.
    QCOMPARE(packets.count(QStringLiteral("\n  Package=")), 6);
    // The comma keeps a longer number such as 1320 from passing for 132.
    QVERIFY(packets.contains(QStringLiteral("  Package=132,")));

    dump.start(QStringLiteral(BUSLENS_BIN_DIR "/buslens-dump"),
               {QStringLiteral("--filter"), QStringLiteral("pid == STALL &&"), kData + '/' + kBadge});
    QVERIFY(dump.waitForFinished(120000));
    QCOMPARE(dump.exitCode(), 2);
    // Nothing may reach standard output before the mistake is found, and the message goes to
    // standard error alone.
    QCOMPARE(QString::fromUtf8(dump.readAllStandardOutput()), QString());
    // The text has fifteen characters and the operand is missing at its end: position 15 from 0,
    // which is column 16.
    QCOMPARE(QString::fromUtf8(dump.readAllStandardError()).trimmed(),
             QStringLiteral("buslens-dump: --filter: column 16: a field is missing here"));
}

// Guiless gives the tests a QCoreApplication: an event loop for the waits, but no need of a
// display.
QTEST_GUILESS_MAIN(TestDisplayFilter)
#include "tst_displayfilter.moc"
