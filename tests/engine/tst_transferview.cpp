// The transfers view is true of the bus: each transaction row shows its own packets, each
// transfer one endpoint's transactions, whatever other traffic comes in between.
#include "capturefile.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "filterreplay.h"
#include "interface.h"
#include "messages.h"
#include "modelroles.h"
#include "packetqueue.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Bytes = std::vector<uint8_t>;
using Stream = std::vector<Bytes>;

// Packs the address and endpoint as a USB token does: seven address bits and the endpoint's lowest
// bit in the second byte, the endpoint's other three bits in the third. tok(Pid::IN, 3, 1) gives
// 0x83, 0x00 after the PID and tok(Pid::OUT, 2, 2) gives 0x02, 0x01. The CRC bits at the top of
// the third byte stay zero.
Bytes tok(uint8_t pid, int addr, int ep)
{
    return {pid, uint8_t((addr & 0x7F) | (ep & 1) << 7), uint8_t((ep >> 1) & 7)};
}
// PID, payload, then the two bytes where a data packet has its CRC16, left at zero. An empty
// payload, as in a status stage, still makes a packet of three bytes.
Bytes dat(uint8_t pid, const QByteArray& payload)
{
    Bytes b(size_t(payload.size()) + 3, 0);
    b[0] = pid;
    std::copy(payload.begin(), payload.end(), b.begin() + 1);
    return b;
}
Bytes hs(uint8_t pid)
{
    return {pid};
}
// The 11-bit frame number goes low byte first, with its upper three bits in the third byte.
Bytes sof(int frame)
{
    return {Pid::SOF, uint8_t(frame & 0xFF), uint8_t((frame >> 8) & 7)};
}
// A SPLIT to hub 1, port 2 for a control (ET 0) or interrupt (ET 3) endpoint.
Bytes split(bool complete, int et = 0)
{
    // The top bit of the second byte tells a complete split from a start split, so split(true)
    // begins with the PID, 0x81, 2. The endpoint type sits from bit 1 of the last byte: ET 3 gives
    // 6.
    return {Pid::SPLIT, uint8_t(1 | (complete ? 0x80 : 0)), 2, uint8_t(et << 1)};
}
// fromHex skips characters that are not hex digits, so the spaces inside the descriptor strings
// below do no harm.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// Takes the left side by value and appends to that copy, so a named stream such as getDevice1 can
// be reused. Packet order is the order of the operands, which is what gives each packet its number
// in the expected outlines.
Stream operator+(Stream a, const Stream& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A complete SETUP transaction, always three packets. The request is hex text of its eight bytes;
// this matters when counting packet numbers in the expectations.
Stream setup(int addr, const char* request)
{
    return {tok(Pid::SETUP, addr, 0), dat(Pid::DATA0, hex(request)), hs(Pid::ACK)};
}
// An acknowledged IN transaction of three packets, whatever the length of the data: nothing here
// splits it by the endpoint's packet size. With empty data it serves as the status stage of a
// control transfer that sends nothing to the host.
Stream in(int addr, int ep, const QByteArray& data, uint8_t pid = Pid::DATA1)
{
    return {tok(Pid::IN, addr, ep), dat(pid, data), hs(Pid::ACK)};
}
Stream out(int addr, int ep, const QByteArray& data, uint8_t pid = Pid::DATA1)
{
    return {tok(Pid::OUT, addr, ep), dat(pid, data), hs(Pid::ACK)};
}
// A refused transaction without a data packet: only two packets, so it moves the numbers after it
// by two and not by three.
Stream nak(uint8_t pid, int addr, int ep)
{
    return {tok(pid, addr, ep), hs(Pid::NAK)};
}

// 18 bytes, the length the device requests below ask for: their last two bytes, 1200, are 0x0012
// with the low byte first.
const QByteArray kDevice = hex("12010002000000404512347801000102 0301");
// A configuration of one interface with a bulk IN 0x81 and a bulk OUT 0x02 (64 bytes).
const QByteArray kBulkConfig = hex("09022000010100803209040000020000000007058102400000 07050202400000");
// The same with an isochronous IN 0x81 and OUT 0x02 of 192 bytes.
const QByteArray kIsoConfig = hex("0902200001010080320904000002010000 0007058101C00001 07050201C00001");
// A hub's configuration: its interrupt IN 0x81 of 1 byte.
const QByteArray kHubConfig = hex("09021900010100e0320904000001090000000705810301000C");

// A whole GET_DESCRIPTOR(configuration) of addr, answered in one packet.
Stream describe(int addr, const QByteArray& config)
{
    // The length asked for is patched into byte 6, the low half of the length field; byte 7 stays
    // zero, so a configuration must be shorter than 256 bytes. The 32 bytes of kBulkConfig give
    // 0x20. The request goes back to hex text because setup() takes text. The result is nine
    // packets, so whatever follows a describe() in a stream starts at packet 10.
    QByteArray request = hex("8006000200000000");
    request[6] = char(config.size());
    return setup(addr, request.toHex().constData()) + in(addr, 0, config) + out(addr, 0, {});
}

// Turns raw bytes into records with strictly rising times: the first packet gets 2000, the next
// 3000, and so on. Length and bytes have to agree, so the length is taken from the bytes
// themselves.
std::vector<UsbPacket> packets(const Stream& stream)
{
    std::vector<UsbPacket> out;
    uint64_t t = 1000;
    for (const Bytes& b : stream) {
        UsbPacket p;
        p.timestamp = t += 1000;
        p.length = int32_t(b.size());
        p.bytes = b;
        out.push_back(std::move(p));
    }
    return out;
}

// A cell without a "key" entry reads as an empty string, which matches none of the labels compared
// below, so callers need no separate test for it.
QString cellKey(const CellMap& c)
{
    return c.value(QStringLiteral("key"));
}

// "Label range State" of an item and its children, indented by level.
void outline(const QAbstractItemModel& m, const QModelIndex& parent, int depth, QStringList& lines)
{
    // Walks the model depth first, so the lines come out in the order an expanded tree would show
    // them, two spaces of indent for each level.
    for (int r = 0; r < m.rowCount(parent); ++r) {
        const QModelIndex i = m.index(r, 0, parent);
        const CellTable t = i.data(ModelRole::Table).value<CellTable>();
        QStringList words;
        for (const CellRow& line : t)
            for (const CellMap& c : line) {
                // The table's very first cell is recognised by its address, not by its key, and
                // supplies the label; a packet's label also gets its number. After that only
                // "packages" and "State" cells add their value, from any line of the table. A
                // transaction with two states shows both, as in "5 ~ 11 Failed Success", and one
                // without a handshake shows none.
                const QString key = cellKey(c);
                if (&c == &t.first().first())
                    words << (key == "Package" ? key + " #" + c.value("value") : key);
                else if (key == "packages" || key == "State")
                    words << c.value("value");
            }
        lines << QString(2 * depth, ' ') + words.join(' ');
        outline(m, i, depth + 1, lines);
    }
}

// One token as a row shows it: "IN 3.1".
struct Token {
    // All three are the texts of the cells, so two tokens are equal when they read the same on
    // screen; no number is parsed.
    QString pid;
    QString addr, point;
    bool operator==(const Token& o) const { return pid == o.pid && addr == o.addr && point == o.point; }
};

// A token is three neighbouring cells: the PID, "ADDR", and the one after it, which is taken as
// the endpoint without a look at its key. A line of fewer than three cells yields nothing. A line
// that shows several tokens, as a retried split can, yields them all in order.
QVector<Token> tokensOf(const CellRow& line)
{
    QVector<Token> out;
    for (int i = 0; i + 2 < line.size(); ++i) {
        const QString k = cellKey(line[i]);
        if ((k == "SETUP" || k == "IN" || k == "OUT") && cellKey(line[i + 1]) == "ADDR")
            out << Token{k, line[i + 1].value("value"), line[i + 2].value("value")};
    }
    return out;
}

// Keeps the cell's key in front of the value, so that comparing two entries also compares what the
// key says in its parentheses. Where only the bytes matter, callers cut at the first "=" with
// section('=', 1).
QStringList dataOf(const CellRow& line)
{
    QStringList out;
    for (const CellMap& c : line)
        if (cellKey(c).startsWith("DATA ("))
            out << cellKey(c) + "=" + c.value("value");
    return out;
}

// What the model says of an item and its children, one line each, indented by level:
// "Transaction 1.0 Success #1 token" (kind, address.endpoint, result, first packet's number,
// packet kind); "-" where it has none.
void roleLines(const QAbstractItemModel& m, const QModelIndex& parent, int depth, int maxDepth, QStringList& lines)
{
    // Both arrays are indexed directly with the number a role returns, so their order has to
    // follow the values of those roles, and a new value needs a new entry here before it can be
    // printed.
    static const char* const kinds[] = {"Other", "Packet", "Fields", "Transaction", "Transfer"};
    static const char* const pids[] = {"-", "token", "data", "handshake"};
    for (int r = 0; r < m.rowCount(parent); ++r) {
        const QModelIndex i = m.index(r, 0, parent);
        // A negative address means the item has none, and then the endpoint is not shown either: a
        // SOF packet prints "-" instead of "1.0".
        const int address = i.data(ModelRole::Address).toInt(), endpoint = i.data(ModelRole::Endpoint).toInt();
        const QString result = i.data(ModelRole::Result).toString();
        // The role counts packets from zero while the rows count from one, hence the + 1 below.
        // Index 0 is therefore a valid first packet, and only a negative number means there is
        // none.
        const int first = i.data(ModelRole::FirstPacket).toInt();
        lines << QString(2 * depth, ' ') + QStringList{kinds[i.data(ModelRole::Kind).toInt()],
                                                       address < 0 ? "-" : QString("%1.%2").arg(address).arg(endpoint),
                                                       result.isEmpty() ? "-" : result,
                                                       first < 0 ? "-" : "#" + QString::number(first + 1),
                                                       pids[i.data(ModelRole::PidKind).toInt()]}
                                               .join(' ');
        // maxDepth is the deepest level printed, not a count of levels: 0 gives the top rows
        // alone, 2 gives transfers, transactions and packets.
        if (depth < maxDepth)
            roleLines(m, i, depth + 1, maxDepth, lines);
    }
}

// Where the roles disagree with the cells a user sees: the kind with the first cell's label,
// the result with the first "State" cell, a transaction's token with its token packet's cells,
// a packet's with its transaction's. Returns what is wrong.
QStringList rolesUnlikeCells(const QAbstractItemModel& m, const QModelIndex& parent = QModelIndex(),
                             const QString& parentToken = QString())
{
    // Collects every disagreement instead of stopping at the first, so the caller can report how
    // many rows are affected. An empty list means roles and cells agree.
    QStringList wrong;
    for (int r = 0; r < m.rowCount(parent); ++r) {
        const QModelIndex i = m.index(r, 0, parent);
        const CellTable t = i.data(ModelRole::Table).value<CellTable>();
        // An item without cells gets an empty label, and is then expected to be of kind Other.
        const QString label = t.isEmpty() || t.first().isEmpty() ? QString() : cellKey(t.first().first());
        const ItemKind kind = ItemKind(i.data(ModelRole::Kind).toInt());
        // The expected kind is read from the label alone. Fields is never expected: the function
        // is run on the transfers view, where a packet's fields are further lines of its own table
        // and not child items, so a Fields item there would be reported.
        const ItemKind shown = label == "Package"               ? ItemKind::Packet
                               : label.endsWith(" Transaction") ? ItemKind::Transaction
                               : label.endsWith(" Transfer")    ? ItemKind::Transfer
                                                                : ItemKind::Other;
        // Only the first non-empty state counts. A split transaction that was answered NYET and
        // then ACK shows "Failed" and "Success"; its result role has to be "Failed".
        QString state;
        for (const CellRow& line : t)
            for (const CellMap& c : line)
                if (state.isEmpty() && cellKey(c).startsWith("State"))
                    state = c.value("value").trimmed();
        // Written as "address.endpoint" so that it can be compared with the cell texts joined in
        // the same way.
        const QString token =
            QString("%1.%2").arg(i.data(ModelRole::Address).toInt()).arg(i.data(ModelRole::Endpoint).toInt());
        // Names the row in the messages by its label and the value of the last cell on its first
        // line.
        const QString where = label + " " + (t.isEmpty() ? QString() : t.first().last().value("value"));
        if (kind != shown)
            wrong << where + ": kind " + QString::number(int(kind));
        if (i.data(ModelRole::Result).toString() != state)
            wrong << where + ": result " + i.data(ModelRole::Result).toString() + ", shown " + state;
        if (kind == ItemKind::Transaction) {
            // The transaction's address and endpoint are checked against its child packets, not
            // against its own cells. A packet's decoded cells are on the last line of its table,
            // so a table of one line has none to offer. Packets such as SPLIT or ACK add no token,
            // and the first token found decides.
            QVector<Token> own;
            for (int c = 0; c < m.rowCount(i); ++c) {
                const CellTable p = m.index(c, 0, i).data(ModelRole::Table).value<CellTable>();
                if (p.size() > 1)
                    own += tokensOf(p.last());
            }
            if (!own.isEmpty() && own.first().addr + "." + own.first().point != token)
                wrong << where + ": token " + token;
        }
        // Data and handshake packets carry no address on the bus, so theirs must be that of the
        // transaction they sit in. Token packets are left out here; the check above reads their
        // cells. At the top level and directly under a transfer parentToken is empty, and nothing
        // is compared.
        if (kind == ItemKind::Packet && i.data(ModelRole::PidKind).toInt() != 1 && !parentToken.isEmpty() &&
            token != parentToken)
            wrong << where + ": packet of " + token + " in " + parentToken;
        // Only a transaction hands its token down. Passing a transfer's would compare packets
        // against an item that is not their direct parent.
        wrong += rolesUnlikeCells(m, i, kind == ItemKind::Transaction ? token : QString());
    }
    return wrong;
}

// Checks every transaction and transfer row of the transfers view; returns what is wrong.
QStringList untrueRows(const QAbstractItemModel& m, const QModelIndex& parent = QModelIndex())
{
    QStringList wrong;
    for (int r = 0; r < m.rowCount(parent); ++r) {
        const QModelIndex i = m.index(r, 0, parent);
        const CellTable t = i.data(ModelRole::Table).value<CellTable>();
        const QString label = t.isEmpty() || t.first().isEmpty() ? QString() : cellKey(t.first().first());
        if (label.endsWith(" Transaction")) {
            // What the transaction may show: the tokens and data found in its own child packets.
            // Everything on its value line is looked up in these two lists.
            QVector<Token> own;
            QStringList ownData;
            for (int c = 0; c < m.rowCount(i); ++c) {
                const CellTable p = m.index(c, 0, i).data(ModelRole::Table).value<CellTable>();
                if (p.size() > 1) {
                    own += tokensOf(p.last());
                    ownData += dataOf(p.last());
                }
            }
            // The second line of the table sums up the packets. A row with only a head line gets
            // an empty one, which has no tokens or data to check.
            const CellRow value = t.size() > 1 ? t[1] : CellRow();
            for (const Token& k : tokensOf(value))
                if (!own.contains(k))
                    wrong << label + " " + t.first().last().value("value") + ": token " + k.pid + " " + k.addr + "." +
                                 k.point;
            // Key and value are compared together, so a data cell is also wrong when its bytes are
            // right but its key differs from the packet's.
            for (const QString& d : dataOf(value))
                if (!ownData.contains(d))
                    wrong << label + " " + t.first().last().value("value") + ": " + d;
            // A transaction is named after its first token, so an "IN Transaction" must begin with
            // an IN. A transaction whose packets hold no token at all is wrong as well.
            if (own.isEmpty() || own.first().pid + " Transaction" != label)
                wrong << label + " " + t.first().last().value("value") + ": not its token's kind";
        } else if (label.endsWith(" Transfer")) {
            // The first token of each transaction, in order. They are compared with each other
            // further down to show that the transfer did not pick up another endpoint's traffic.
            QVector<Token> tokens;
            // The data its transactions carried and their receivers took (no SETUP stage).
            QStringList carried;
            // The transfer is checked against its transactions' cells, and those in turn against
            // their packets by the recursive call below. Together the two steps tie a transfer's
            // data to the packets on the bus.
            for (int c = 0; c < m.rowCount(i); ++c) {
                const CellTable x = m.index(c, 0, i).data(ModelRole::Table).value<CellTable>();
                if (x.size() < 2)
                    continue;
                // One token for each transaction is enough: a split transaction may repeat its
                // token on a retry, and the transaction's own check covers the others.
                if (!tokensOf(x[1]).isEmpty())
                    tokens << tokensOf(x[1]).first();
                // Refused by its receiver: NAK, STALL or ERR (NYET takes the data).
                bool refused = false;
                // The summary line does not settle whether the receiver took the data, so the
                // handshake is looked for among the packets: the first cell on a packet's second
                // line names its PID. Data that was refused is sent again, and counting it here
                // would put the same bytes into the expected data twice.
                const QModelIndex transaction = m.index(c, 0, i);
                for (int k = 0; k < m.rowCount(transaction); ++k) {
                    const CellTable p = m.index(k, 0, transaction).data(ModelRole::Table).value<CellTable>();
                    const QString key = p.size() > 1 && !p[1].isEmpty() ? cellKey(p[1][0]) : QString();
                    refused |= key == "NAK" || key == "STALL" || key == "ERR";
                }
                // SETUP data is the request, not part of what the transfer carried. Empty data
                // packets are dropped too, since joining them would leave stray spaces in the text
                // and break the comparison that follows.
                if (!refused && !cellKey(x[0][0]).startsWith("SETUP"))
                    for (const QString& d : dataOf(x[1]))
                        if (!d.section('=', 1).isEmpty())
                            carried << d.section('=', 1);
            }
            // If two transactions carried "A1 A2" and "B1", this becomes "A1 A2 B1". The
            // transfer's text has to be the beginning of it, so a row that shows only the first
            // part of a long transfer still passes, while a wrong or missing byte in between does
            // not.
            const QString all = carried.join(' ');
            for (const QString& d : dataOf(t.size() > 1 ? t[1] : CellRow()))
                if (!all.startsWith(d.section('=', 1)))
                    wrong << label + " " + t.first().last().value("value") + ": " + d.left(80);
            // Every transaction must have the address and endpoint of the first. The direction
            // must match as well, since IN 1 and OUT 1 are different endpoints; control transfers
            // are exempt because they mix SETUP, IN and OUT on one endpoint.
            for (const Token& k : tokens) {
                const bool sameEndpoint = k.addr == tokens.first().addr && k.point == tokens.first().point;
                const bool sameDirection = label.startsWith("CTRL") || k.pid == tokens.first().pid;
                if (!sameEndpoint || !sameDirection)
                    wrong << label + " " + t.first().last().value("value") + ": " + k.pid + " " + k.addr + "." +
                                 k.point;
            }
            // Descends only from a transfer into its transactions. A transaction that stands alone
            // at the top level is handled by the first branch, and packets need no visit of their
            // own.
            wrong += untrueRows(m, i);
        }
    }
    return wrong;
}

}  // namespace

// Lets QtTest carry a Stream through a data column and QFETCH, which go through the meta type
// system. The macro has to stand outside any namespace, so it follows the unnamed one.
Q_DECLARE_METATYPE(Stream)

class TransferViewTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::filterDebugLines(testsupport::DebugLines::Dropped); }
    // Runs after each case, failed ones included, so the next load() starts with nothing left
    // over.
    void cleanup()
    {
        // Takes things down in reverse order of use: the tester watches a model, and the worker
        // sends rows to the models and works on the capture. Clearing the capture or deleting a
        // model first would pull it from under a live user.
        tester.reset();
        worker.reset();
        for (auto& m : models)
            m.reset();
        capture.clear();
    }

    void rules_data();
    void rules();
    void capturesAreTrue_data();
    void capturesAreTrue();
    void roles_data();
    void roles();
    void heldBackShownAtCaptureEnd();

private:
    // Runs a capture through a fresh worker into fresh models and returns once all rows have
    // arrived. It expects the state cleanup() leaves, since it replaces the models before the
    // worker. The views are models[0] for packets, models[1] for transfers and models[2] for parse
    // blocks.
    void load(std::vector<UsbPacket> packets, bool withTester)
    {
        capture.clear();
        capture.swap(packets);
        for (auto& m : models)
            m.reset(new CustomTreeModel(nullptr));
        // Attached while the model is still empty, so that it observes every insertion and change
        // and not just the final tree.
        if (withTester)
            tester.reset(
                new QAbstractItemModelTester(models[1].get(), QAbstractItemModelTester::FailureReportingMode::QtTest));
        worker.reset(new interface(capture));
        // The connections have to exist before the replay starts, or the first rows would be
        // emitted with nobody to receive them.
        feed = connectWorkerRows(worker.get(), models[0].get(), models[1].get(), models[2].get());
        // The callback empties the views for the replay. Rows already queued for the feed are
        // removed first, as an event delivered after clearAll() would put old rows into the
        // cleared models; then what the feed itself holds goes, and the models last.
        filterReplay(worker.get(), FilterSettings(), [this] {
            QCoreApplication::removePostedEvents(feed, QEvent::MetaCall);
            feed->clear();
            for (auto& m : models)
                m->clearAll();
        });
        QTRY_VERIFY_WITH_TIMEOUT(worker->isIdle(), 120000);
        // The worker can become idle with its last rows still waiting in this thread's event
        // queue. Delivering them here means callers can read the models straight away.
        QCoreApplication::sendPostedEvents();
    }

    // Declared first and so destroyed last: members go in reverse order, which ends the worker,
    // then the tester and the models, before the capture they depend on.
    CaptureStore capture;
    // Not owned by the fixture; each load() sets it anew, and the replay callback reads it through
    // this.
    RowFeed* feed = nullptr;
    std::unique_ptr<CustomTreeModel> models[3];
    std::unique_ptr<QAbstractItemModelTester> tester;
    std::unique_ptr<interface> worker;
};

void TransferViewTest::rules_data()
{
    // Numbers in the expected outlines are positions in the stream, counted from 1. A transfer's
    // range runs from its first packet to its last and may span packets of others, which is why
    // ranges overlap, while its child rows list only its own packets. Transfers are listed in the
    // order of their first packets.
    QTest::addColumn<Stream>("stream");
    QTest::addColumn<QStringList>("outline");

    // Both ask for 18 bytes. Device 2 is answered with just two, and such a short answer still
    // counts as a success.
    const Stream getDevice1 = setup(1, "8006000100001200");
    const Stream getDevice2 = setup(2, "8006000100001200");
    QTest::newRow("interleaved control transfers of two devices")
        << getDevice1 + getDevice2 + in(1, 0, kDevice) + in(2, 0, hex("1201")) + out(1, 0, {}) + out(2, 0, {})
        << QStringList{"CTRL Transfer 1 ~ 15 Success",
                       "  SETUP Transaction 1 ~ 3 Success",
                       "    Package #1",
                       "    Package #2",
                       "    Package #3",
                       "  IN Transaction 7 ~ 9 Success",
                       "    Package #7",
                       "    Package #8",
                       "    Package #9",
                       "  OUT Transaction 13 ~ 15 Success",
                       "    Package #13",
                       "    Package #14",
                       "    Package #15",
                       "CTRL Transfer 4 ~ 18 Success",
                       "  SETUP Transaction 4 ~ 6 Success",
                       "    Package #4",
                       "    Package #5",
                       "    Package #6",
                       "  IN Transaction 10 ~ 12 Success",
                       "    Package #10",
                       "    Package #11",
                       "    Package #12",
                       "  OUT Transaction 16 ~ 18 Success",
                       "    Package #16",
                       "    Package #17",
                       "    Package #18"};

    // The hub's interrupt endpoint is known: its NAKed polls are its own transfer, which
    // neither joins nor fails the device's control transfer.
    QTest::newRow("hub poll NAKed in the middle of an enumeration")
        << describe(1, kHubConfig) + setup(0, "8006000100004000") + nak(Pid::IN, 1, 1) + in(0, 0, kDevice.left(8)) +
               nak(Pid::IN, 1, 1) + out(0, 0, {}) + in(1, 1, hex("02"), Pid::DATA0)
        << QStringList{"CTRL Transfer 1 ~ 9 Success",
                       "  SETUP Transaction 1 ~ 3 Success",
                       "    Package #1",
                       "    Package #2",
                       "    Package #3",
                       "  IN Transaction 4 ~ 6 Success",
                       "    Package #4",
                       "    Package #5",
                       "    Package #6",
                       "  OUT Transaction 7 ~ 9 Success",
                       "    Package #7",
                       "    Package #8",
                       "    Package #9",
                       "CTRL Transfer 10 ~ 22 Success",
                       "  SETUP Transaction 10 ~ 12 Success",
                       "    Package #10",
                       "    Package #11",
                       "    Package #12",
                       "  IN Transaction 15 ~ 17 Success",
                       "    Package #15",
                       "    Package #16",
                       "    Package #17",
                       "  OUT Transaction 20 ~ 22 Success",
                       "    Package #20",
                       "    Package #21",
                       "    Package #22",
                       "INT Transfer 13 ~ 25 Success",
                       "  IN Transaction 13 ~ 14 Failed",
                       "    Package #13",
                       "    Package #14",
                       "  IN Transaction 18 ~ 19 Failed",
                       "    Package #18",
                       "    Package #19",
                       "  IN Transaction 23 ~ 25 Success",
                       "    Package #23",
                       "    Package #24",
                       "    Package #25"};

    // describe() takes packets 1 to 9, the request to device 3 packets 10 to 12, the bulk OUT 13
    // to 15. The request has a length of zero, so there is no data stage and the empty IN at 16 to
    // 18 is its status: the control transfer has to reach across the bulk one without absorbing
    // it.
    QTest::newRow("bulk of device 2 during a control transfer of device 3")
        << describe(2, kBulkConfig) + setup(3, "0201000081000000") + out(2, 2, hex("0102030405"), Pid::DATA0) +
               in(3, 0, {})
        << QStringList{"CTRL Transfer 1 ~ 9 Success",
                       "  SETUP Transaction 1 ~ 3 Success",
                       "    Package #1",
                       "    Package #2",
                       "    Package #3",
                       "  IN Transaction 4 ~ 6 Success",
                       "    Package #4",
                       "    Package #5",
                       "    Package #6",
                       "  OUT Transaction 7 ~ 9 Success",
                       "    Package #7",
                       "    Package #8",
                       "    Package #9",
                       "CTRL Transfer 10 ~ 18 Success",
                       "  SETUP Transaction 10 ~ 12 Success",
                       "    Package #10",
                       "    Package #11",
                       "    Package #12",
                       "  IN Transaction 16 ~ 18 Success",
                       "    Package #16",
                       "    Package #17",
                       "    Package #18",
                       "BULK Transfer 13 ~ 15 Success",
                       "  OUT Transaction 13 ~ 15 Success",
                       "    Package #13",
                       "    Package #14",
                       "    Package #15"};

    // No handshake: each transaction ends at the next token, and is its endpoint's transfer.
    QTest::newRow("isochronous IN and OUT back to back")
        << describe(2, kIsoConfig) + Stream{sof(1),
                                            tok(Pid::IN, 2, 1),
                                            dat(Pid::DATA0, hex("A1A2")),
                                            tok(Pid::OUT, 2, 2),
                                            dat(Pid::DATA0, hex("B1B2B3")),
                                            sof(2)}
        << QStringList{"CTRL Transfer 1 ~ 9 Success",
                       "  SETUP Transaction 1 ~ 3 Success",
                       "    Package #1",
                       "    Package #2",
                       "    Package #3",
                       "  IN Transaction 4 ~ 6 Success",
                       "    Package #4",
                       "    Package #5",
                       "    Package #6",
                       "  OUT Transaction 7 ~ 9 Success",
                       "    Package #7",
                       "    Package #8",
                       "    Package #9",
                       "ISOC Transfer 11 ~ 12 Success",
                       "  IN Transaction 11 ~ 12",
                       "    Package #11",
                       "    Package #12",
                       "ISOC Transfer 13 ~ 14 Success",
                       "  OUT Transaction 13 ~ 14",
                       "    Package #13",
                       "    Package #14"};

    // A full-speed device behind a high-speed hub: the start and complete splits are
    // transactions of the device's endpoint; the NYET retry stays in its transaction.
    QTest::newRow("SPLIT start and complete with NYET") << Stream{split(false),
                                                                  tok(Pid::SETUP, 0, 0),
                                                                  dat(Pid::DATA0, hex("8006000100001200")),
                                                                  hs(Pid::ACK),
                                                                  split(true),
                                                                  tok(Pid::SETUP, 0, 0),
                                                                  hs(Pid::NYET),
                                                                  sof(1),
                                                                  split(true),
                                                                  tok(Pid::SETUP, 0, 0),
                                                                  hs(Pid::ACK),
                                                                  split(false),
                                                                  tok(Pid::IN, 0, 0),
                                                                  hs(Pid::ACK),
                                                                  split(true),
                                                                  tok(Pid::IN, 0, 0),
                                                                  dat(Pid::DATA1, kDevice),
                                                                  split(false),
                                                                  tok(Pid::OUT, 0, 0),
                                                                  dat(Pid::DATA1, {}),
                                                                  hs(Pid::ACK),
                                                                  split(true),
                                                                  tok(Pid::OUT, 0, 0),
                                                                  hs(Pid::ACK)}
                                                        << QStringList{"CTRL Transfer 1 ~ 24 Success",
                                                                       "  SETUP Transaction 1 ~ 4 Success",
                                                                       "    Package #1",
                                                                       "    Package #2",
                                                                       "    Package #3",
                                                                       "    Package #4",
                                                                       "  SETUP Transaction 5 ~ 11 Failed Success",
                                                                       "    Package #5",
                                                                       "    Package #6",
                                                                       "    Package #7",
                                                                       "    Package #9",
                                                                       "    Package #10",
                                                                       "    Package #11",
                                                                       "  IN Transaction 12 ~ 14 Success",
                                                                       "    Package #12",
                                                                       "    Package #13",
                                                                       "    Package #14",
                                                                       "  IN Transaction 15 ~ 17",
                                                                       "    Package #15",
                                                                       "    Package #16",
                                                                       "    Package #17",
                                                                       "  OUT Transaction 18 ~ 21 Success",
                                                                       "    Package #18",
                                                                       "    Package #19",
                                                                       "    Package #20",
                                                                       "    Package #21",
                                                                       "  OUT Transaction 22 ~ 24 Success",
                                                                       "    Package #22",
                                                                       "    Package #23",
                                                                       "    Package #24"};

    // The device has only NAKed so far and no status stage follows. The poll itself is "Failed",
    // but the transfer must not take over that result: it has not ended, so it is "Incomplete".
    QTest::newRow("a transfer open at the end of the capture is incomplete")
        << setup(4, "8006000100001200") + nak(Pid::IN, 4, 0)
        << QStringList{"CTRL Transfer 1 ~ 5 Incomplete",
                       "  SETUP Transaction 1 ~ 3 Success",
                       "    Package #1",
                       "    Package #2",
                       "    Package #3",
                       "  IN Transaction 4 ~ 5 Failed",
                       "    Package #4",
                       "    Package #5"};
}

void TransferViewTest::rules()
{
    QFETCH(Stream, stream);
    // Declares a local named outline, which hides the function of that name; the call below needs
    // the leading :: for that reason.
    QFETCH(QStringList, outline);

    load(packets(stream), true);
    QStringList got;
    ::outline(*models[1], QModelIndex(), 0, got);
    QCOMPARE(got, outline);
    // value(0) is an empty string when the list is empty, so this passes only without wrong rows,
    // and otherwise prints the first of them.
    QCOMPARE(untrueRows(*models[1]).value(0), QString());
}

void TransferViewTest::capturesAreTrue_data()
{
    QTest::addColumn<QString>("file");
    // One case for each .pcap file in the folder, in name order, named after the file. A new
    // capture is picked up without a change here.
    const QDir captures(QStringLiteral(BUSLENS_TEST_DATA "/captures"));
    for (const QString& name : captures.entryList({"*.pcap"}, QDir::Files, QDir::Name))
        QTest::newRow(qPrintable(name)) << captures.filePath(name);
    // The "synth:" prefix marks a profile to generate, as opposed to a path to read.
    for (const char* profile : {"mixed", "hs-bulk", "fs-enum-int", "nak-storm"})
        QTest::newRow(profile) << QStringLiteral("synth:%1").arg(profile);
}

// Every transaction row's token and data cells are its own packets', every transfer's
// transactions are of one endpoint: in the real captures and the synthetic profiles.
void TransferViewTest::capturesAreTrue()
{
    QFETCH(QString, file);
    // Declared outside the branch because the generated file must still exist when it is read
    // further down; the directory is removed when the function returns.
    QTemporaryDir dir;
    if (file.startsWith("synth:")) {
        // The profile name is what follows the six characters of "synth:". The seed is fixed, so
        // repeated runs ask for the same traffic. From here on file holds a real path, and both
        // kinds of case share the code below.
        const QString path = dir.filePath("capture.zemta");
        QProcess synth;
        synth.start(QStringLiteral(BUSLENS_BIN_DIR "/buslens-synth"),
                    {"30000", path, "--profile", file.mid(6), "--seed", "1"});
        QVERIFY(synth.waitForFinished(120000));
        QCOMPARE(synth.exitCode(), 0);
        file = path;
    }
    std::vector<UsbPacket> read;
    const capturefile::Result result = capturefile::readCapture(file, read);
    QVERIFY2(result.ok(), qPrintable(result.message));
    load(std::move(read), false);
    // Without this, a decoder that produced no rows would pass, as both checks find nothing wrong
    // in an empty model.
    QVERIFY(models[1]->rowCount() > 0);
    const QStringList wrong = untrueRows(*models[1]);
    // Reports the number of wrong rows and the first one, which keeps the message short on a large
    // capture. value(0) is also valid on an empty list, where first() would not be.
    QVERIFY2(wrong.isEmpty(), qPrintable(QString::number(wrong.size()) + " rows, first: " + wrong.value(0)));
    const QStringList unlike = rolesUnlikeCells(*models[1]);
    QVERIFY2(unlike.isEmpty(), qPrintable(QString::number(unlike.size()) + " rows, first: " + unlike.value(0)));
}

void TransferViewTest::roles_data()
{
    QTest::addColumn<Stream>("stream");
    QTest::addColumn<int>("view");
    QTest::addColumn<QStringList>("lines");

    // The SOF is packet 1, so the control transfer covers packets 2 to 10 and the NAKed poll,
    // where it is added, 11 and 12.
    const Stream control = Stream{sof(7)} + setup(1, "8006000100001200") + in(1, 0, kDevice) + out(1, 0, {});
    // Data and handshake packets must answer with the address of the token before them, and the
    // SOF with none. Each packet's field line repeats its packet's roles and differs only in kind.
    QTest::newRow("packet view: packets and their field lines")
        << control + nak(Pid::IN, 2, 1) << 0
        << QStringList{"Packet - - #1 token",        "  Fields - - #1 token",        "Packet 1.0 - #2 token",
                       "  Fields 1.0 - #2 token",    "Packet 1.0 - #3 data",         "  Fields 1.0 - #3 data",
                       "Packet 1.0 - #4 handshake",  "  Fields 1.0 - #4 handshake",  "Packet 1.0 - #5 token",
                       "  Fields 1.0 - #5 token",    "Packet 1.0 - #6 data",         "  Fields 1.0 - #6 data",
                       "Packet 1.0 - #7 handshake",  "  Fields 1.0 - #7 handshake",  "Packet 1.0 - #8 token",
                       "  Fields 1.0 - #8 token",    "Packet 1.0 - #9 data",         "  Fields 1.0 - #9 data",
                       "Packet 1.0 - #10 handshake", "  Fields 1.0 - #10 handshake", "Packet 2.1 - #11 token",
                       "  Fields 2.1 - #11 token",   "Packet 2.1 - #12 handshake",   "  Fields 2.1 - #12 handshake"};
    // The SOF belongs to no transaction and does not appear, so the first row starts at packet 2.
    // Transfers and transactions have a result and no packet kind; for packets it is the other way
    // round.
    QTest::newRow("transfers view: a control transfer and a NAKed poll")
        << control + nak(Pid::IN, 2, 1) << 1
        << QStringList{"Transfer 1.0 Success #2 -", "  Transaction 1.0 Success #2 -", "    Packet 1.0 - #2 token",
                       "    Packet 1.0 - #3 data", "    Packet 1.0 - #4 handshake", "  Transaction 1.0 Success #5 -",
                       "    Packet 1.0 - #5 token", "    Packet 1.0 - #6 data", "    Packet 1.0 - #7 handshake",
                       "  Transaction 1.0 Success #8 -", "    Packet 1.0 - #8 token", "    Packet 1.0 - #9 data",
                       "    Packet 1.0 - #10 handshake",
                       // An endpoint no descriptor named: its transaction stands alone.
                       "Transaction 2.1 Failed #11 -", "  Packet 2.1 - #11 token", "  Packet 2.1 - #12 handshake"};
    // Both blocks are of kind Other and point to packet 2, the SETUP token, so a block can be
    // traced back to the request it explains.
    QTest::newRow("parse view: the request's blocks")
        << control << 2 << QStringList{"Other - - #2 -", "Other - - #2 -"};
}

// The roles answer what a packet, transaction or transfer is, whose token it has, how it ended.
void TransferViewTest::roles()
{
    QFETCH(Stream, stream);
    QFETCH(int, view);
    QFETCH(QStringList, lines);
    load(packets(stream), false);
    QStringList got;
    // For the parse view only the blocks themselves are compared, not their lines; the other two
    // views go down to the third level.
    roleLines(*models[view], QModelIndex(), 0, view == 2 ? 0 : 2, got);
    QCOMPARE(got, lines);
}

// A live capture of isochronous traffic whose SOFs were not captured: no handshake releases
// the held-back packets; they are shown as they come, and the last ones at the capture's end.
void TransferViewTest::heldBackShownAtCaptureEnd()
{
    // The nine packets of the descriptor request come first, so the decoder knows endpoint 1 of
    // device 2 as isochronous before the live packets arrive. The row count is taken now, as later
    // checks are relative to it.
    load(packets(describe(2, kIsoConfig)), false);
    const int before = models[0]->rowCount();
    // Two transactions of two packets each, with no handshake and no SOF: only the next token can
    // end one. Fifty rounds make 200 packets and 100 transactions.
    const Stream traffic = {tok(Pid::IN, 2, 1), dat(Pid::DATA0, hex("A1A2")), tok(Pid::IN, 2, 1),
                            dat(Pid::DATA0, hex("A3A4"))};
    // Well past the last time in the loaded capture, which is 10000, so time keeps rising from the
    // loaded packets to the live ones.
    uint64_t t = 1000000;
    for (int i = 0; i < 50; ++i)
        for (const Bytes& b : traffic)
            worker->queue().push(b.data(), b.size(), t += 1000);
    // Idle does not mean that everything is shown: the worker has nothing left to do although it
    // still holds the last token and its data, the 2 subtracted below.
    QTRY_VERIFY_WITH_TIMEOUT(worker->isIdle(), 60000);
    QCoreApplication::sendPostedEvents();
    // Each transaction is decoded once the next token ends it; the last one is still held.
    QCOMPARE(models[0]->rowCount(), before + 200 - 2);
    // Stands in for the token that never comes: it ends the last transaction, and the two held
    // packets get their rows.
    worker->queue().pushCaptureEnd();
    QTRY_VERIFY_WITH_TIMEOUT(worker->isIdle(), 60000);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(models[0]->rowCount(), before + 200);
    // The store has each packet once, the nine loaded and the 200 live ones; releasing the held
    // packets must not add them again.
    QCOMPARE(int(capture.size()), 9 + 200);
    QStringList got;
    ::outline(*models[1], QModelIndex(), 0, got);
    // Each isochronous transaction is a transfer of its own, so 100 are expected even though all
    // are on one endpoint. The ^ admits only rows without indent, that is, the top level.
    QCOMPARE(got.filter(QRegularExpression("^ISOC Transfer .* Success$")).size(), 100);
    QCOMPARE(untrueRows(*models[1]).value(0), QString());
}

// Creates the application object whose event loop the waits and queued rows rely on. The moc
// output is included after it because the Q_OBJECT class is defined in this source file, and the
// generated code needs to see that definition.
QTEST_MAIN(TransferViewTest)
#include "tst_transferview.moc"
