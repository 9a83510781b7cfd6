// The row formatter: the texts of every packet, transaction and transfer row.
#include "rowformat.h"

#include "dataparse.h"
#include "parseresult.h"
#include "textformat.h"

#include <algorithm>
#include <cstdio>

using namespace textformat;

namespace rowformat {

namespace {

using Q = RowQueueId;

std::atomic<uint64_t> formatted{0};

const char kDown[] = "\u2193";  // towards the device
const char kUp[] = "\u2191";    // towards the host

const char kPackageLabel[] = "Package#000000#f8f8ff";
const char kDirLabel[] = "Dir#228b22";
const char kTimestampLabel[] = "Timestamp#228b22";
const char kRawLabel[] = "Raw#000000#caebd8";
const char kTypeLabel[] = "Type#5f9ea0";
const char kRangeLabel[] = "packages#000000#f8f8ff";

const char* requestKindLabel(unsigned kind)
{
    static const char* const labels[] = {"Standard Req", "Class Req", "Vendor Req", "Reserved Req"};
    // The caller passes bmRequestType >> 5, which still has the direction bit above the two type
    // bits; the mask drops it and keeps the index inside the table. 0xA1 >> 5 is 5, and 5 & 3 is
    // 1, "Class Req".
    return labels[kind & 3];
}

// "%u ~ %u"
void rangeText(uint32_t first, uint32_t last, char* range)
{
    // decimalText returns the end of what it wrote, so the separator and the second number go on
    // from there. 12 and 15 give "12 ~ 15"; two ten-digit numbers need 24 characters with the
    // terminator, which range must have room for.
    char* w = decimalText(first, range);
    *w++ = ' ';
    *w++ = '~';
    *w++ = ' ';
    decimalText(last, w);
}

uint64_t timeOf(const RowRecord& r)
{
    // a is the low word, b the high one. b is widened before the shift, because shifting a 32-bit
    // value by 32 is undefined. a = 5 and b = 1 give 4294967301.
    return uint64_t(r.a) | uint64_t(r.b) << 32;
}

// The queues written here must agree with the token branch of queuesOf in the header: the decoder
// queues a record by that function, so a row moved to another queue needs the same change there.
// The texts are built whichever queue is asked for; Emit then drops the rows of the others.
void tokenRows(const PacketFacts& t, const Emit& out)
{
    const uint8_t pid = t.bytes[0];
    // A token shorter than its format reads zeros for the missing bytes.
    uint8_t raw[4];
    for (int i = 0; i < 4; ++i)
        raw[i] = i < t.length ? t.bytes[i] : 0;
    char pidText[8], num[16], addr[8], point[8], crc[8];
    hexText(pid, 2, pidText);
    decimalText(t.number, num);

    out(Q::RawParseInfo, kTypeLabel, "Token");

    switch (pid) {
    // SOF fields go to the packet view alone, as those of PING do below, so queuesOf gives neither
    // of them a transfers view queue.
    case Pid::SOF: {
        char frame[8];
        signedText(TokenField::frame(raw), frame);
        hexText(TokenField::crc5(raw), 2, crc);
        out(Q::RawParseValue, "SOF#daa520", pidText);
        out(Q::RawParseValue, "FRAME", frame);
        out(Q::RawParseValue, "CRC5", crc);
        break;
    }
    case Pid::SETUP:
    case Pid::IN:
    case Pid::OUT: {
        const char* label = pid == Pid::SETUP ? "SETUP#daa520" : pid == Pid::IN ? "IN#daa520" : "OUT#daa520";
        signedText(TokenField::addr(raw), addr);
        signedText(TokenField::point(raw), point);
        hexText(TokenField::crc5(raw), 2, crc);
        out(Q::PackageInfo, kPackageLabel, num);
        // Down for IN as well: the token itself comes from the host, and dataRows shows which way
        // the data goes.
        out(Q::PackageInfo, kDirLabel, kDown);
        out(Q::PackageValue, label, pidText);
        out(Q::TransactionValue, label, pidText);
        out(Q::RawParseValue, label, pidText);
        out(Q::PackageValue, "ADDR", addr);
        out(Q::TransactionValue, "ADDR", addr);
        out(Q::RawParseValue, "ADDR", addr);
        out(Q::PackageValue, "POINT#a9a9a9", point);
        out(Q::TransactionValue, "POINT#a9a9a9", point);
        out(Q::RawParseValue, "POINT#a9a9a9", point);
        // The CRC is left out of the transaction's line, which carries just the main fields of its
        // packets.
        out(Q::PackageValue, "CRC5", crc);
        out(Q::RawParseValue, "CRC5", crc);
        break;
    }
    case Pid::PING:
        signedText(TokenField::addr(raw), addr);
        signedText(TokenField::point(raw), point);
        hexText(TokenField::crc5(raw), 2, crc);
        out(Q::RawParseValue, "PING#daa520", pidText);
        out(Q::RawParseValue, "ADDR", addr);
        out(Q::RawParseValue, "POINT#a9a9a9", point);
        out(Q::RawParseValue, "CRC5", crc);
        break;
    case Pid::SPLIT: {
        // In the transfers view a SPLIT is a packet of the transaction it splits, which
        // shows the hub and port.
        const bool start = !TokenField::splitComplete(raw);
        const char* label = start ? "SSPLIT#daa520" : "CSPLIT#daa520";
        // Reused for each field, so the rows of one value must go out before the next is written.
        // A sink gets pointers into stack buffers like this one and has to copy whatever it keeps.
        char v[8];
        out(Q::PackageInfo, kPackageLabel, num);
        out(Q::PackageInfo, kDirLabel, kDown);
        out(Q::PackageValue, label, pidText);
        out(Q::TransactionValue, label, pidText);
        out(Q::RawParseValue, label, pidText);
        signedText(TokenField::splitHubAddr(raw), v);
        out(Q::PackageValue, "hubAddr", v);
        out(Q::TransactionValue, "hubAddr", v);
        out(Q::RawParseValue, "hubAddr", v);
        signedText(TokenField::splitPort(raw), v);
        out(Q::PackageValue, "port#a9a9a9", v);
        out(Q::TransactionValue, "port#a9a9a9", v);
        out(Q::RawParseValue, "port#a9a9a9", v);
        // From here on the fields skip TransactionValue; hub and port are enough for the
        // transaction's line.
        signedText(TokenField::splitS(raw), v);
        out(Q::PackageValue, "S#a9a9a9", v);
        out(Q::RawParseValue, "S#a9a9a9", v);
        signedText(TokenField::splitEU(raw), v);
        // The same bit is named E in a start split and U in a complete split.
        out(Q::PackageValue, start ? "E#a9a9a9" : "U#a9a9a9", v);
        out(Q::RawParseValue, start ? "E#a9a9a9" : "U#a9a9a9", v);
        signedText(TokenField::splitET(raw), v);
        out(Q::PackageValue, "ET#a9a9a9", v);
        out(Q::RawParseValue, "ET#a9a9a9", v);
        hexText(TokenField::splitCrc5(raw), 2, v);
        out(Q::PackageValue, "CRC5", v);
        out(Q::RawParseValue, "CRC5", v);
        break;
    }
    default:  // PRE: no rows of its own
        break;
    }

    char time[64], dump[16];
    out(Q::RawInfo, kPackageLabel, num);
    out(Q::RawInfo, kTimestampLabel, timeText(t.timestamp, time, sizeof time));
    // PRE and ERR share one PID in USB 2.0, and the lookup takes a length beside the PID: 3 for a
    // token here, 1 in handshakeRows. The result can be null, hence the fallback to an empty text.
    const char* name = pidName(pid, 3);
    out(Q::RawValue, "Token#daa520", name ? name : "");
    // Dumped from the padded copy, so the number of bytes shown depends on the PID and not on
    // t.length: a token of one byte appears with two zero bytes after it.
    out(Q::RawValue, kRawLabel, to_hex(raw, pid == Pid::SPLIT ? 4 : 3, dump));
}

void dataRows(const PacketFacts& d, const Emit& out)
{
    const uint8_t pid = d.bytes[0];
    const int length = d.length;
    const uint8_t lastToken = d.lastToken;
    // The CRC16 is sent low byte first: final bytes 34 12 read as 0x1234. This needs a length of
    // at least 2.
    const uint16_t crc16 = uint16_t(d.bytes[length - 2] | d.bytes[length - 1] << 8);
    char pidText[8], num[16], label[64], crc[8];
    // Hex dumps are cut at kMaxHexDumpBytes, so 4096 characters always hold them.
    char dump[4096];
    hexText(pid, 2, pidText);

    out(Q::RawParseInfo, kTypeLabel, "Data");

    // After some other last token the packet gets no number, direction or time rows; queuesOf sets
    // RawInfo and PackageInfo under the same condition.
    if (isTransactionToken(lastToken)) {
        char time[64];
        decimalText(d.number, num);
        out(Q::PackageInfo, kPackageLabel, num);
        // After IN the device sends the data; after SETUP or OUT the host does.
        out(Q::PackageInfo, kDirLabel, lastToken == Pid::IN ? kUp : kDown);
        out(Q::RawInfo, kPackageLabel, num);
        out(Q::RawInfo, kTimestampLabel, timeText(d.timestamp, time, sizeof time));
    }

    const char* pidLabel = "MDATA#5f9ea0";
    switch (pid) {
    case Pid::DATA0: pidLabel = "DATA0#000000#caebd8"; break;
    case Pid::DATA1: pidLabel = "DATA1#5f9ea0"; break;
    case Pid::DATA2: pidLabel = "DATA2#caebd8"; break;
    default: break;
    }
    out(Q::PackageValue, pidLabel, pidText);
    out(Q::TransactionValue, pidLabel, pidText);
    out(Q::RawParseValue, pidLabel, pidText);

    // The payload lies between the PID and the CRC16; a 2-byte packet has "-1" bytes of it.
    const int payload = length - 3;
    {
        char* w = label;
        for (const char* c = "DATA ("; *c; ++c)
            *w++ = *c;
        // signedText returns the end of the number, where the rest of the label continues. A
        // packet of 67 bytes has a payload of 64 and gets "DATA (64 tytes)#ba55d3".
        w = signedText(payload, w);
        for (const char* c = " tytes)#ba55d3"; *c; ++c)
            *w++ = *c;
        *w = '\0';
    }
    to_hex(d.bytes + 1, payload, dump);
    out(Q::PackageValue, label, dump);
    out(Q::TransactionValue, label, dump);
    out(Q::RawParseValue, label, dump);

    hexText(crc16, 4, crc);
    out(Q::PackageValue, "CRC16", crc);
    out(Q::RawParseValue, "CRC16", crc);

    const char* name = pidName(pid, length);
    out(Q::RawValue, "Data#ba55d3", name ? name : "");
    // This overwrites the payload dump with that of the whole packet, so it must come after the
    // three payload rows.
    out(Q::RawValue, kRawLabel, to_hex(d.bytes, length, dump));
}

void handshakeRows(const PacketFacts& h, const Emit& out)
{
    const uint8_t pid = h.bytes[0];
    const uint8_t lastToken = h.lastToken;
    const char* name = pidName(pid, 1);
    if (!name)
        name = "";
    // Stays for a PID that is none of the four below, such as the ERR of a split transaction.
    const char* label = "ERR#800000";
    switch (pid) {
    case Pid::ACK: label = "ACK#3cb371"; break;
    case Pid::NAK: label = "NAK#800000"; break;
    case Pid::STALL: label = "STALL#800000"; break;
    case Pid::NYET: label = "NYET#800000"; break;
    default: break;
    }
    char pidText[8], num[16], time[64];
    hexText(pid, 2, pidText);
    decimalText(h.number, num);

    out(Q::RawParseInfo, kTypeLabel, "HandShake");

    // Handshakes after PING or SPLIT stay out of the transfers view. After a token such as SOF the
    // values still go there, but without number and direction.
    if (lastToken != Pid::PING && lastToken != Pid::SPLIT) {
        if (isTransactionToken(lastToken)) {
            // Data newer than the token means the handshake answers that data packet.
            const bool answersData = h.flags & RecordFlag::AnswersData;
            // IN, data, ACK: the host answers the data, so down. IN, NAK: the device answers the
            // token, so up. OUT, data, ACK: the device answers the data, so up.
            const bool fromHost = lastToken == Pid::IN ? answersData : !answersData;
            out(Q::PackageInfo, kPackageLabel, num);
            out(Q::PackageInfo, kDirLabel, fromHost ? kDown : kUp);
        }
        out(Q::PackageValue, label, pidText);
        // Just ACK is green; NAK, STALL, NYET and ERR all read "Failed", in step with
        // handshakeResultText.
        if (pid == Pid::ACK)
            out(Q::TransactionValue, "State#3cb371", handshakeResultText(pid));
        else
            out(Q::TransactionValue, "State#800000", handshakeResultText(pid));
    }

    // Unlike in dataRows, these rows do not depend on the last token.
    out(Q::RawInfo, kPackageLabel, num);
    out(Q::RawInfo, kTimestampLabel, timeText(h.timestamp, time, sizeof time));
    out(Q::RawValue, "HandShake#3cb371", name);
    // A handshake is its PID byte alone, so the PID text doubles as the raw dump.
    out(Q::RawValue, kRawLabel, pidText);
    out(Q::RawParseValue, label, pidText);
}

}  // namespace

// ---- packet rows ----

void packetRows(const PacketFacts& p, const Emit& out)
{
    // The first test that holds decides the builder; a packet that passes none of them gets no
    // rows.
    if (dataParse::isToken(p.bytes, p.length))
        tokenRows(p, out);
    else if (dataParse::isData(p.bytes, p.length))
        dataRows(p, out);
    else if (dataParse::isHandshake(p.bytes, p.length))
        handshakeRows(p, out);
}

// ---- transaction and transfer rows ----

void transactionStartRows(uint8_t pid, uint64_t timestamp, const Emit& out)
{
    if (!isTransactionToken(pid))
        return;  // PING and SPLIT transactions have no rows
    const char* label = pid == Pid::SETUP ? "SETUP Transaction#48d1cc"
                        : pid == Pid::IN  ? "IN Transaction#48d1cc"
                                          : "OUT Transaction#48d1cc";
    char time[64];
    out(Q::TransactionInfo, label, timeHeaderText(timestamp, time, sizeof time));
}

void transactionEndRows(uint32_t first, uint32_t last, const Emit& out)
{
    char range[32];
    rangeText(first, last, range);
    out(Q::TransactionEndInfo, kRangeLabel, range);
}

void transferStartRows(uint8_t type, uint64_t timestamp, const Emit& out)
{
    static const char* const names[] = {"CTRL", "ISOC", "BULK", "INT"};
    char label[64];
    // The mask keeps the type inside the four names: type 2 gives "BULK Transfer#7868ee".
    snprintf(label, sizeof label, "%s Transfer%s", names[type & 3], "#7868ee");
    char time[64];
    out(Q::TransferInfo, label, timeHeaderText(timestamp, time, sizeof time));
}

void transferEndRows(uint32_t first, uint32_t last, uint8_t stage, uint8_t result, const Emit& out)
{
    char range[32];
    rangeText(first, last, range);
    out(Q::TransferEndInfo, kRangeLabel, range);
    const char* text = transferResultText(stage, result);
    // Grey, green and red follow the same conditions as transferResultText, so the two must change
    // together or a text gets the wrong colour.
    if (result == TransferResult::Incomplete)
        out(Q::TransferEndValue, "State#808080", text);
    else if (result == TransferResult::ByStage && stage == TransferStage::Complete)
        out(Q::TransferEndValue, "State#3cb371", text);
    else
        out(Q::TransferEndValue, "State#800000", text);
}

const char* transferResultText(uint8_t stage, uint8_t result)
{
    if (result == TransferResult::Incomplete)
        return "Incomplete";
    // The stage counts only when result is ByStage; with another result even a Complete stage
    // reads "Failed".
    return result == TransferResult::ByStage && stage == TransferStage::Complete ? "Success" : "Failed";
}

const char* handshakeResultText(uint8_t pid)
{
    return pid == Pid::ACK ? "Success" : "Failed";
}

void setupRequestRows(uint8_t bmRequestType, const char* name, int address, int endpoint, const Emit& out)
{
    char label[64];
    snprintf(label, sizeof label, "%s%s", requestKindLabel(bmRequestType >> 5), "#000000#f0e68c");
    // name is dereferenced to test for the empty text, so it must not be null.
    out(Q::TransferValue, label, *name ? name : "Unknown Request");
    char number[16];
    snprintf(number, sizeof number, "%d", address);
    out(Q::TransferValue, "ADDR", number);
    snprintf(number, sizeof number, "%d", endpoint);
    out(Q::TransferValue, "POINT#a9a9a9", number);
}

void completionRows(uint8_t tokenPid, int address, int endpoint, const uint8_t* data, uint32_t available,
                    uint32_t count, bool cut, const Emit& out)
{
    if (tokenPid == Pid::IN || tokenPid == Pid::OUT) {
        char text[16];
        snprintf(text, sizeof text, "%02x", tokenPid);
        out(Q::TransferValue, tokenPid == Pid::IN ? "IN#000000#f0e68c" : "OUT#000000#f0e68c", text);
        snprintf(text, sizeof text, "%d", address);
        out(Q::TransferValue, "ADDR", text);
        snprintf(text, sizeof text, "%d", endpoint);
        out(Q::TransferValue, "POINT#a9a9a9", text);
    }
    // The dump is cut like every hex dump, the count is always in full.
    char label[64];
    snprintf(label, sizeof label, "DATA (%d tytes)%s", int(count), "#ba55d3");
    char dump[3 * kMaxHexDumpBytes];
    // The smallest of the three limits wins: with count 100 and available 64 the label says 100,
    // but at most 64 bytes are read from data.
    to_hex(data, int(std::min({count, available, uint32_t(kMaxHexDumpBytes)})), dump);
    out(Q::TransferValue, label, dump);
    if (cut) {
        // Both numbers are count, since that is what was kept. The dump buffer is free again once
        // its row has gone out.
        snprintf(dump, sizeof dump, "more than %d bytes sent, the first %d kept", int(count), int(count));
        out(Q::TransferValue, "DATA cut#800000", dump);
    }
}

// ---- records ----

bool packetOf(const RowRecord& r, const Source& src, PacketStore::Packet& out)
{
    // f2 holds flags in these two kinds alone. In a start record it is kKnown | address, and
    // kKnown is 0x80, the same bit as Side, so testing it there would pick the wrong store.
    const uint8_t flags = r.kind == RecordKind::Packet || r.kind == RecordKind::Completion ? r.f2 : 0;
    const PacketStore* store = (flags & RecordFlag::Side) ? src.side : src.store;
    // With no store or a position past its end, out is left untouched and the caller must not use
    // it.
    if (!store || r.a >= store->size())
        return false;
    out = store->at(r.a);
    return true;
}

void format(const RowRecord& r, const Source& src, int queue, Sink& sink)
{
    // Relaxed is enough, as no other data is ordered by this count. A record whose packet is not
    // found counts too.
    formatted.fetch_add(1, std::memory_order_relaxed);
    formatRows(r, src, queue, sink);
}

void formatRows(const RowRecord& r, const Source& src, int queue, Sink& sink)
{
    const Emit out{sink, queue};
    switch (r.kind) {
    case RecordKind::Packet: {
        PacketStore::Packet p;
        if (!packetOf(r, src, p))
            return;
        PacketFacts f;
        f.bytes = p.bytes;
        // The minimum is taken unsigned, before the cast, so that a huge stored length cannot turn
        // negative.
        f.length = int(std::min<uint32_t>(p.length, kMaxPacketBytes));
        f.timestamp = p.timestamp;
        f.number = r.b;
        f.lastToken = r.f1;
        f.flags = r.f2;
        packetRows(f, out);
        return;
    }
    case RecordKind::TransactionStart: transactionStartRows(r.f1, timeOf(r), out); return;
    case RecordKind::TransactionEnd: transactionEndRows(r.a, r.b, out); return;
    case RecordKind::TransferStart: transferStartRows(r.f1, timeOf(r), out); return;
    case RecordKind::TransferEnd: transferEndRows(r.a, r.b, r.f1, r.f2, out); return;
    case RecordKind::SetupRequest:
        // The record keeps codes, not the name, which is looked up at each formatting. The address
        // is in f3 and the endpoint in a, whereas a completion has its endpoint in c.
        setupRequestRows(r.f1, dataParse::requestName(r.f1, r.f2, ClassCode::unpack(r.b)), r.f3, int(r.a), out);
        return;
    case RecordKind::Completion: {
        PacketStore::Packet p;
        if (!packetOf(r, src, p))
            return;
        // Bytes in the capture's store are a data packet: its payload follows the PID.
        const bool side = r.f2 & RecordFlag::Side;
        const uint8_t* data = side ? p.bytes : p.bytes + 1;
        // Side bytes are bare payload; a captured packet also has its PID and CRC16, so 67 bytes
        // hold 64. Without the test a length of 2 would wrap around to 4294967295.
        const uint32_t held = side ? p.length : (p.length > 3 ? p.length - 3 : 0);
        completionRows(r.f1, r.f3, int(r.c), data, held, r.b, r.f2 & RecordFlag::Cut, out);
        return;
    }
    }
}

uint64_t formattedCount()
{
    return formatted.load(std::memory_order_relaxed);
}

int firstPacketOf(const RowRecord& r)
{
    switch (r.kind) {
    // A side packet's a is a position in the side store and means nothing in the capture's, hence
    // -1. End, request and completion records do not begin a block and fall to the default.
    case RecordKind::Packet: return (r.f2 & RecordFlag::Side) ? -1 : int(r.a);
    case RecordKind::TransactionStart:
    case RecordKind::TransferStart: return r.c == kNoPosition ? -1 : int(r.c);
    default: return -1;
    }
}

}  // namespace rowformat
