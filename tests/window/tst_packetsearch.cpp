// The find bar's search over real captures: the packets by their records and the transfers and
// parse views' lines, searched on threads, give the same store positions in the same order as
// the views' own texts scanned on the window's thread; and a search reads the models safely
// while a replay fills them.
#include "capturefile.h"
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "itemtext.h"
#include "modelroles.h"
#include "packetsearch.h"

#include <QtTest>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

const QString kData = QStringLiteral(BUSLENS_TEST_DATA);

// A capture decoded by the real worker into the three models, as Open shows it.
struct Decoded {
    CaptureStore store;
    std::unique_ptr<CaptureSession> session;
};

std::unique_ptr<Decoded> decode(const QString& file)
{
    auto d = std::make_unique<Decoded>();
    std::vector<UsbPacket> packets;
    if (!capturefile::readCapture(kData + '/' + file, packets).ok())
        return nullptr;
    d->store.swap(packets);
    std::ostringstream report;  // string descriptors are reported on standard output
    std::streambuf* cout = std::cout.rdbuf(report.rdbuf());
    d->session = std::make_unique<CaptureSession>(d->store);
    d->session->rebuild();
    const bool idle = d->session->waitUntilShown(120000);
    d->session->finish();
    std::cout.rdbuf(cout);
    return idle ? std::move(d) : nullptr;
}

// The matches as the views' own tables give them, on this thread: a packet row or its child
// with a cell whose key or value holds the needle, and every item of the other views whose
// line holds it, for its first packet or the nearest one above.
std::vector<uint32_t> shownMatches(const CaptureSession& s, const QString& needle, bool matchCase)
{
    const QString hex = packetsearch::hexForm(needle);
    const Qt::CaseSensitivity cs = matchCase ? Qt::CaseSensitive : Qt::CaseInsensitive;
    std::vector<uint32_t> found;
    const CustomTreeModel& packets = s.packets();
    for (int row = 0; row < packets.rowCount(); ++row) {
        const QModelIndex top = packets.index(row, 0);
        bool hit = false;
        for (const QModelIndex& at : {top, packets.index(0, 0, top)})
            for (const CellRow& line : packets.tableOf(at))
                for (const CellMap& cell : line)
                    for (const QString& text : {cell.value(cellkey::kKey), cell.value(cellkey::kValue)})
                        hit = hit || text.contains(needle, cs) ||
                              (!hex.isEmpty() && text.contains(hex, Qt::CaseInsensitive));
        if (hit)
            found.push_back(uint32_t(top.data(ModelRole::FirstPacket).toInt()));
    }
    for (const CustomTreeModel* model : {&s.transfers(), &s.parse()}) {
        std::vector<std::pair<QModelIndex, int>> stack;
        for (int row = model->rowCount() - 1; row >= 0; --row)
            stack.push_back({model->index(row, 0), -1});
        while (!stack.empty()) {
            const auto [index, above] = stack.back();
            stack.pop_back();
            const int own = index.data(ModelRole::FirstPacket).toInt();
            const int packet = own >= 0 ? own : above;
            if (packet >= 0 && packetsearch::lineMatches(itemtext::itemLine(index), needle, hex, matchCase))
                found.push_back(uint32_t(packet));
            for (int r = model->rowCount(index) - 1; r >= 0; --r)
                stack.push_back({model->index(r, 0, index), packet});
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

packetsearch::Scope scopeOf(const CaptureSession& s)
{
    packetsearch::Scope scope;
    scope.store = s.store().current().get();
    scope.count = scope.store->size();
    scope.feed = s.packets().feed();
    scope.views = {&s.transfers(), &s.parse()};
    return scope;
}

}  // namespace

class TestPacketSearch : public QObject
{
    Q_OBJECT

private slots:
    void sameMatchesAsTheViewsShow_data();
    void sameMatchesAsTheViewsShow();
    void readsWhileAReplayFillsTheViews();
};

void TestPacketSearch::sameMatchesAsTheViewsShow_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("needle");
    QTest::addColumn<bool>("matchCase");
    QTest::addColumn<bool>("timeFilter");

    const QString badge = QStringLiteral("captures/emf2022-badge.pcap");
    QTest::newRow("a handshake") << badge << "nak" << false << false;
    QTest::newRow("hex bytes") << badge << "80 06 00 01" << false << false;
    QTest::newRow("a request, case kept") << badge << "Get Descriptor" << true << false;
    QTest::newRow("wrong case") << badge << "get descriptor" << true << false;
    QTest::newRow("across cells") << badge << "POINT=0, CRC5" << false << false;
    QTest::newRow("across lines") << badge << " | " << false << false;
    QTest::newRow("beyond ASCII") << badge << QString::fromUtf8("Dir=\xe2\x86\x93 | ack") << false << false;
    QTest::newRow("a letter that folds to ASCII") << badge << QStringLiteral("AC\u212A") << false << false;
    QTest::newRow("times rewritten") << badge << "T+1" << false << true;
    QTest::newRow("string descriptor") << QStringLiteral("captures/mouse.pcap") << "mouse" << false << false;
    QTest::newRow("split transfers") << QStringLiteral("captures/split-enum.pcap") << "in" << false << false;
    QTest::newRow("packet errors") << QStringLiteral("captures/bad-crcs.pcap") << "crc" << false << false;
}

void TestPacketSearch::sameMatchesAsTheViewsShow()
{
    QFETCH(QString, file);
    QFETCH(QString, needle);
    QFETCH(bool, matchCase);
    QFETCH(bool, timeFilter);

    const auto d = decode(file);
    QVERIFY(d);
    CaptureSession& s = *d->session;
    QVERIFY(s.transfers().rowCount() > 0);
    if (timeFilter) {
        // As the window's time display format does: cells rewritten after formatting.
        s.transfers().setTableFilter([](const QModelIndex& index, CellTable& table) {
            for (CellRow& line : table)
                for (CellMap& cell : line)
                    if (cell.value(cellkey::kKey).endsWith(QLatin1String(" Transfer")))
                        cell[cellkey::kValue] = QStringLiteral("T+%1").arg(index.data(ModelRole::FirstPacket).toInt());
        });
    }
    const std::vector<uint32_t> shown = shownMatches(s, needle, matchCase);
    packetsearch::Progress progress;
    const std::vector<uint32_t> found = packetsearch::find(scopeOf(s), needle, progress, matchCase, 3);
    QCOMPARE(found, shown);
    QCOMPARE(progress.done.load(), progress.total.load());
}

void TestPacketSearch::readsWhileAReplayFillsTheViews()
{
    // Searches run over and over while the worker's batches reach the models: each reads the
    // records and models under their gate, so every one ends with positions of the store.
    const auto d = decode(QStringLiteral("captures/emf2022-badge.pcap"));
    QVERIFY(d);
    CaptureSession s(d->store);
    std::ostringstream report;
    std::streambuf* cout = std::cout.rdbuf(report.rdbuf());
    s.rebuild();
    std::atomic<bool> done{false};
    std::atomic<int> searches{0};
    const packetsearch::Scope scope = scopeOf(s);
    bool sorted = true;
    std::thread searcher([&] {
        while (!done.load() || searches.load() == 0) {
            packetsearch::Progress progress;
            const std::vector<uint32_t> found = packetsearch::find(scope, QStringLiteral("ack"), progress, false, 2);
            sorted =
                sorted && std::is_sorted(found.begin(), found.end()) && (found.empty() || found.back() < scope.count);
            ++searches;
        }
    });
    const bool idle = s.waitUntilShown(120000);
    done = true;
    searcher.join();
    s.finish();
    std::cout.rdbuf(cout);
    QVERIFY(idle);
    QVERIFY(sorted);
    QVERIFY(searches.load() > 0);
    // Once the views are complete the search gives what they show.
    packetsearch::Progress progress;
    QCOMPARE(packetsearch::find(scopeOf(s), QStringLiteral("ack"), progress, false, 2),
             shownMatches(s, QStringLiteral("ack"), false));
}

QTEST_GUILESS_MAIN(TestPacketSearch)
#include "tst_packetsearch.moc"
