// The Packet Details dock: a packet's number, times, PID, fields, CRC check and payload dump; a
// transaction's or transfer's kind, packets, duration, payload and result.
#include "packetdetails.h"

#include "capturestore.h"
#include "cells.h"
#include "crc.h"
#include "dataparse.h"
#include "modelroles.h"
#include "packetstore.h"
#include "ui_packetdetails.h"
#include "usbrecords.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QModelIndex>
#include <QStringList>

namespace {

// A model that supplies no table under this role yields an empty CellTable, which firstKey() and
// cellValue() both accept.
CellTable tableOf(const QModelIndex& index)
{
    return index.data(ModelRole::Table).value<CellTable>();
}

// The value of the first cell whose key starts with key, or an empty string.
QString cellValue(const CellTable& table, const QString& key)
{
    // Rows and cells are tried in table order, so when several keys share the prefix the earliest
    // one wins.
    for (const CellRow& row : table)
        for (const CellMap& cell : row)
            if (cell.value(QStringLiteral("key")).startsWith(key))
                return cell.value(QStringLiteral("value")).trimmed();
    return QString();
}

QString firstKey(const CellTable& table)
{
    // Both levels are tested because first() must not be called on an empty list.
    if (table.isEmpty() || table.first().isEmpty())
        return QString();
    return table.first().first().value(QStringLiteral("key"));
}

// Transactions and transfers share Group since both are described through the packet items below
// them.
enum class Kind { Packet, Group, Other };

// What the model says the item is: a packet, a transaction or transfer, or something else.
Kind kindOf(const QModelIndex& index)
{
    switch (ItemKind(index.data(ModelRole::Kind).toInt())) {
    case ItemKind::Packet: return Kind::Packet;
    case ItemKind::Transaction:
    case ItemKind::Transfer: return Kind::Group;
    default: return Kind::Other;
    }
}

bool isData(uint8_t pid)
{
    return isDataPid(pid);
}

QString hex2(unsigned v, int digits)
{
    // digits is a minimum width: 5 with two digits gives 0x05, while a larger value is not cut.
    return QStringLiteral("0x%1").arg(v, digits, 16, QLatin1Char('0'));
}

// 16 bytes a line: offset, hex, ASCII.
void appendDump(QStringList& lines, const uint8_t* bytes, int n)
{
    // With n = 20 this makes two lines, at offsets 0000 and 0010 (hex), the second with 4 bytes
    // and 12 padded places.
    for (int at = 0; at < n; at += 16) {
        QString hex, ascii;
        for (int i = 0; i < 16; ++i) {
            if (at + i < n) {
                const uint8_t b = bytes[at + i];
                hex += QStringLiteral("%1 ").arg(b, 2, 16, QLatin1Char('0'));
                // Only 0x20 to 0x7E are printed as they are; a control byte such as a line feed
                // would otherwise break the layout.
                ascii += b >= 0x20 && b < 0x7F ? QChar(b) : QChar('.');
            } else {
                // Three blanks stand for two digits and their separator, which keeps the ASCII
                // column of a short last line in place.
                hex += QLatin1String("   ");
            }
        }
        lines << QStringLiteral("%1  %2 %3").arg(at, 4, 16, QLatin1Char('0')).arg(hex, ascii);
    }
}

QString nsText(uint64_t ns)
{
    return QStringLiteral("%1 ns").arg(ns);
}

// Whether every glyph the dump uses takes the same width, whatever fontconfig says of the
// font's pitch (it does not call some monospaced fonts fixed-pitch).
bool equalAdvances(const QFont& font)
{
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(QLatin1Char('0'));
    // The sample mixes narrow and wide letters, a blank and punctuation, and one width differing
    // from that of "0" is enough to refuse the font.
    for (const QChar c : QStringLiteral("iW.m_ |@a"))
        if (metrics.horizontalAdvance(c) != width)
            return false;
    // A font that reports no width at all would pass the loop, so zero is refused here.
    return width > 0;
}

// The platform's fixed font when its glyphs are of equal width, else the first such font
// among the usual monospaced families and those the font database calls fixed.
QFont equalWidthFont()
{
    const QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (equalAdvances(system))
        return system;
    QStringList families{QStringLiteral("monospace"),      QStringLiteral("DejaVu Sans Mono"),
                         QStringLiteral("Noto Sans Mono"), QStringLiteral("Liberation Mono"),
                         QStringLiteral("Noto Mono"),      QStringLiteral("Courier New")};
    const QFontDatabase database;
    // The database's families go after the named ones, which are therefore tried first; a family
    // listed twice is merely measured again.
    for (const QString& family : database.families())
        if (database.isFixedPitch(family))
            families << family;
    for (const QString& family : families) {
        QFont font(family, system.pointSize());
        // For a family that is not installed Qt picks a substitute; the hint steers that choice,
        // and equalAdvances() measures whatever font results.
        font.setStyleHint(QFont::TypeWriter);
        if (equalAdvances(font))
            return font;
    }
    // No candidate passed: the text stays readable, but the dump's columns may not line up.
    return system;
}

}  // namespace

int firstPacketOf(const QModelIndex& index)
{
    if (!index.isValid())
        return -1;
    // The model has to answer with a negative number for an item without a packet, since an unset
    // value would convert to 0, the first position.
    const int first = index.data(ModelRole::FirstPacket).toInt();
    if (first >= 0)
        return first;
    // A packet's field line stands for its packet.
    if (index.parent().isValid() && kindOf(index.parent()) == Kind::Packet)
        return firstPacketOf(index.parent());
    // A line below a transaction or transfer does not inherit the group's packet.
    return -1;
}

// Walks the tree depth first, so the positions come in the order of the view's rows and are
// neither sorted nor freed of duplicates here.
std::vector<int> packetsOf(const QModelIndex& index)
{
    std::vector<int> out;
    if (!index.isValid())
        return out;
    // The walk ends at a packet item; its field lines are not visited, as each would add the same
    // packet again.
    if (kindOf(index) == Kind::Packet || kindOf(index) == Kind::Other) {
        const int p = firstPacketOf(index);
        if (p >= 0)
            out.push_back(p);
        return out;
    }
    const QAbstractItemModel* model = index.model();
    for (int r = 0, n = model->rowCount(index); r < n; ++r) {
        const std::vector<int> below = packetsOf(model->index(r, 0, index));
        out.insert(out.end(), below.begin(), below.end());
    }
    return out;
}

QByteArray payloadOf(const PacketStore& store, const std::vector<int>& positions)
{
    QByteArray out;
    for (int p : positions) {
        // Positions come from the model and may not fit this store; those outside it are skipped
        // rather than read.
        if (p < 0 || uint32_t(p) >= store.size())
            continue;
        const PacketStore::Packet packet = store.at(uint32_t(p));
        // Three bytes, the PID and the CRC16, surround the payload: an 11-byte data packet adds 8
        // bytes and a 3-byte one none. A shorter one would give a negative count.
        if (packet.length >= 3 && isData(packet.bytes[0]))
            out.append(reinterpret_cast<const char*>(packet.bytes + 1), int(packet.length) - 3);
    }
    return out;
}

// The CaptureStore is kept by reference, and its current store is asked for at each showItem(), so
// a replaced store is picked up without telling this widget.
PacketDetails::PacketDetails(const CaptureStore& captureStore, QWidget* parent)
    : QWidget(parent), ui(new Ui_PacketDetails), capture(captureStore)
{
    ui->setupUi(this);
    // Offsets, hex and ASCII columns line up only in a font of equal glyph widths.
    ui->text_details->setFont(equalWidthFont());
}

PacketDetails::~PacketDetails()
{
    // This frees only the structure of pointers; the widgets made by setupUi() are children of
    // this one and go with it.
    delete ui;
}

void PacketDetails::showItem(const QModelIndex& index)
{
    // The index is kept as a persistent one, which follows its item when rows shift and turns
    // invalid when the item is removed.
    shown = index;
    ui->text_details->setPlainText(index.isValid() ? describe(index, *capture.current(), format) : QString());
}

void PacketDetails::setTimeFormat(timeformat::Format f)
{
    format = f;
    // Without a valid item there is nothing to describe again, and the text is left as it stands.
    if (shown.isValid())
        showItem(shown);
}

QString PacketDetails::text() const
{
    return ui->text_details->toPlainText();
}

QString PacketDetails::describePacket(const PacketStore& store, int position, const QString& error)
{
    // Tested before any read from the store; the sentence counts from 1, as do all packet numbers
    // shown.
    if (position < 0 || uint32_t(position) >= store.size())
        return QStringLiteral("Packet %1 is not in the store.").arg(position + 1);
    const PacketStore::Packet p = store.at(uint32_t(position));
    QStringList lines;
    lines << QStringLiteral("Packet %1").arg(position + 1);
    QString time = QStringLiteral("Time: %1 since the capture start").arg(nsText(p.timestamp));
    if (position > 0) {
        // Timestamps are unsigned, so the smaller is taken from the larger and the sign written by
        // hand: 500 ns after a packet at 700 ns reads "-200 ns". The previous packet's number,
        // counted from 1, equals position.
        const uint64_t before = store.timestampAt(uint32_t(position - 1));
        time += p.timestamp >= before
                    ? QStringLiteral(", +%1 since packet %2").arg(nsText(p.timestamp - before)).arg(position)
                    : QStringLiteral(", -%1 since packet %2").arg(nsText(before - p.timestamp)).arg(position);
    }
    lines << time;
    // An empty packet has no first byte, so the text must end before the PID is read.
    if (p.length == 0) {
        lines << QStringLiteral("Length: 0 bytes (no PID)");
        return lines.join(QLatin1Char('\n'));
    }
    const uint8_t pid = p.bytes[0];
    const char* name = pidName(pid, int(p.length));
    lines << QStringLiteral("PID: %1 (%2)")
                 .arg(name ? QString::fromLatin1(name) : QStringLiteral("unknown"), hex2(pid, 2));
    lines << QStringLiteral("Length: %1 bytes").arg(p.length);

    // The token fields are read from this copy; four bytes hold the longest token, SPLIT, with its
    // PID, 19 field bits and CRC5.
    uint8_t raw[4];
    TokenField::copy(p.bytes, int(p.length), raw);
    switch (pid) {
    case Pid::SETUP:
    case Pid::IN:
    case Pid::OUT:
    case Pid::PING:
        lines << QStringLiteral("Token: ADDR %1, ENDP %2, CRC5 %3")
                     .arg(TokenField::addr(raw))
                     .arg(TokenField::point(raw))
                     .arg(hex2(TokenField::crc5(raw), 2));
        break;
    case Pid::SOF:
        lines << QStringLiteral("Token: frame %1, CRC5 %2")
                     .arg(TokenField::frame(raw))
                     .arg(hex2(TokenField::crc5(raw), 2));
        break;
    case Pid::SPLIT:
        lines << QStringLiteral("Token: %1, hub %2, port %3, S %4, E/U %5, ET %6, CRC5 %7")
                     .arg(TokenField::splitComplete(raw) ? "CSPLIT" : "SSPLIT")
                     .arg(TokenField::splitHubAddr(raw))
                     .arg(TokenField::splitPort(raw))
                     .arg(TokenField::splitS(raw))
                     .arg(TokenField::splitEU(raw))
                     .arg(TokenField::splitET(raw))
                     .arg(hex2(TokenField::splitCrc5(raw), 2));
        break;
    default:
        if (isData(pid))
            lines << QStringLiteral("Data PID: %1").arg(QString::fromLatin1(name));
        break;
    }

    // Tokens carry a CRC5 (SPLIT over its 19 bits), data packets a CRC16; handshakes none.
    const bool token = isTokenPid(pid);
    // Three bytes is the least that holds a PID with a token's fields or a data packet's CRC16.
    // The flag only chooses the wording when no error was found.
    const bool hasCrc = p.length >= 3 && (token || isData(pid));
    // An error passed in by the caller takes precedence; only without one are the bytes checked
    // here.
    const QString found = error.isEmpty() ? QString::fromStdString(usbcrc::packetError(p.bytes, p.length)) : error;
    if (!found.isEmpty())
        lines << QStringLiteral("CRC: ") + found;
    else
        lines << (hasCrc ? QStringLiteral("CRC: good") : QStringLiteral("CRC: none to check"));

    if (isData(pid) && p.length >= 3) {
        lines << QStringLiteral("Payload: %1 bytes").arg(p.length - 3);
        appendDump(lines, p.bytes + 1, int(p.length) - 3);
    }
    lines << QStringLiteral("Raw: %1 bytes").arg(p.length);
    appendDump(lines, p.bytes, int(p.length));
    return lines.join(QLatin1Char('\n'));
}

QString PacketDetails::describe(const QModelIndex& index, const PacketStore& store, timeformat::Format format)
{
    const Kind kind = kindOf(index);
    if (kind != Kind::Group) {
        const int position = firstPacketOf(index);
        if (position < 0)
            return QString();
        // For a field line the error is asked of the parent, the packet item it belongs to.
        const QModelIndex packetItem = kind == Kind::Packet ? index : index.parent();
        return describePacket(store, position, packetItem.data(ModelRole::Error).toString());
    }

    const CellTable table = tableOf(index);
    const std::vector<int> positions = packetsOf(index);
    QStringList lines;
    lines << firstKey(table);
    if (!positions.empty()) {
        // Child positions 4, 5 and 9 read "Packets: 5 to 10 (3 shown here)": the count can be
        // below the span because packets between them may lie elsewhere.
        const int first = positions.front(), last = positions.back();
        lines << QStringLiteral("Packets: %1 to %2 (%3 shown here)").arg(first + 1).arg(last + 1).arg(positions.size());
        if (uint32_t(last) < store.size()) {
            // The duration runs between the timestamps of the first and last packet; if they run
            // backwards it is 0 instead of a wrapped unsigned difference.
            const uint64_t t0 = store.timestampAt(uint32_t(first)), t1 = store.timestampAt(uint32_t(last));
            lines << QStringLiteral("Duration: %1 (from %2)")
                         .arg(timeformat::durationText(format, t1 >= t0 ? t1 - t0 : 0), nsText(t0));
        }
    } else {
        // With no packet items below, the count comes from the item's own cell.
        lines << QStringLiteral("Packets: %1").arg(cellValue(table, QStringLiteral("packages")));
    }
    lines << QStringLiteral("Payload: %1 bytes").arg(payloadOf(store, positions).size());
    const QString state = index.data(ModelRole::Result).toString();
    lines << QStringLiteral("Result: %1").arg(state.isEmpty() ? QStringLiteral("none") : state);
    return lines.join(QLatin1Char('\n'));
}
