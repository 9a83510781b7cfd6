// Packet classification and the rows of tokens, data packets and handshakes.
#include "dataparse.h"
#include "parseresult.h"
#include "textformat.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace textformat;

namespace {

// Writes v with two decimals exactly as "%.2f" prints the double v (its exact binary value
// rounded half to even) and returns the end. Values from 1 to 2^53 are done by hand, the
// others by snprintf.
char* fixed2(double v, char* w, size_t size)
{
    int e = 0;
    const double f = std::frexp(v, &e);  // v = f * 2^e, f in [0.5, 1)
    if (!(v >= 1.0) || e > 53) {
        const int n = std::snprintf(w, size, "%.2f", v);
        return w + (n < 0 ? 0 : std::min(size_t(n), size - 1));
    }
    // v = m * 2^-s exactly, m below 2^53, s from 0 to 52.
    const uint64_t m = uint64_t(std::ldexp(f, 53));
    const int s = 53 - e;
    const uint64_t t = m * 100;  // below 2^60
    uint64_t q = t >> s;
    if (s > 0) {
        const uint64_t rem = t & ((uint64_t(1) << s) - 1);
        const uint64_t half = uint64_t(1) << (s - 1);
        if (rem > half || (rem == half && (q & 1)))
            ++q;
    }
    w = decimalText(q / 100, w);
    const unsigned cents = unsigned(q % 100);
    *w++ = '.';
    *w++ = char('0' + cents / 10);
    *w++ = char('0' + cents % 10);
    *w = '\0';
    return w;
}

// Same thresholds for both forms; double precision keeps the digits of large time values
// (time since the epoch or since boot), which single precision would lose.
char* formatTime(uint64_t ns, char* buf, size_t size, const char* lead, const char* trail)
{
    // lead is at most 1 character and the unit with trail at most 6: 20 integer digits, the
    // point and two decimals always fit the 64-byte buffers the callers use.
    char* w = buf;
    for (const char* c = lead; *c; ++c)
        *w++ = *c;
    const char* unit;
    if (ns < 1000) {
        w = decimalText(ns, w);
        *w++ = '.';
        *w++ = '0';
        *w++ = '0';
        unit = " ns";
    } else if (ns < 1000000) {
        w = fixed2(double(ns) / 1000.0, w, size - size_t(w - buf));
        unit = " us";
    } else {
        w = fixed2(double(ns) / 1000000.0, w, size - size_t(w - buf));
        unit = " ms";
    }
    for (const char* c = unit; *c; ++c)
        *w++ = *c;
    for (const char* c = trail; *c; ++c)
        *w++ = *c;
    *w = '\0';
    return buf;
}

}  // namespace

char* timeText(uint64_t ns, char* buf, size_t size)
{
    return formatTime(ns, buf, size, "", "");
}

char* timeHeaderText(uint64_t ns, char* buf, size_t size)
{
    return formatTime(ns, buf, size, " ", "   ");
}

std::string timeText(uint64_t ns)
{
    char buf[64];
    return timeText(ns, buf, sizeof buf);
}

std::string timeHeaderText(uint64_t ns)
{
    char buf[64];
    return timeHeaderText(ns, buf, sizeof buf);
}

// ---- classification: only the listed whole-byte PIDs count ----

unsigned char dataParse::isToken(const unsigned char* p, int len)
{
    return len > 0 && packetKindOf(p[0], len) == PacketKind::Token ? p[0] : 0;
}

unsigned char dataParse::isData(const unsigned char* p, int len)
{
    return len > 0 && packetKindOf(p[0], len) == PacketKind::Data ? p[0] : 0;
}

unsigned char dataParse::isHandshake(const unsigned char* p, int len)
{
    // A 0-byte packet has no PID to look at.
    return len > 0 && packetKindOf(p[0], len) == PacketKind::Handshake ? p[0] : 0;
}

// ---- packet rows ----

void dataParse::tokenToTable(const PackageToken& t)
{
    emitPacket(t.raw, 0, t.info.timestamp, t.info.index, t.info.pid, 0);
}

void dataParse::dataToTable(const PackageData& d)
{
    emitPacket(d.bytes, d.info.length, d.info.timestamp, d.info.index, token.info.pid, 0);
    transferDataProc(d);
}

void dataParse::handShakeToTable(const PackageHandShake& h)
{
    // Data newer than the token means the handshake answers that data packet.
    const bool answersData = data.info.timestamp > token.info.timestamp;
    emitPacket(&h.pid, 1, h.info.timestamp, h.info.index, token.info.pid, answersData ? RecordFlag::AnswersData : 0);
}

// ---- row records ----

void dataParse::treeAdd(ViewOp op, uint32_t key, uint32_t parent, const RowPart* parts, uint32_t n, bool close)
{
    emitter.tree().add(op, key, parent, parts, n, close);
}

void dataParse::placePacket(uint32_t id, const RowRecord& r)
{
    const uint32_t q = rowformat::queuesOf(r);
    RowPart block[3];
    uint32_t n = 0;
    if (q >> int(RowQueueId::PackageInfo) & 1)
        block[n++] = RowPart{id, uint8_t(RowQueueId::PackageInfo), 1};
    if (q >> int(RowQueueId::PackageValue) & 1)
        block[n++] = RowPart{id, uint8_t(RowQueueId::PackageValue), 1};
    const bool value = q >> int(RowQueueId::TransactionValue) & 1;
    if (cur.open && cur.split && cur.tokenPid == 0) {
        // A SPLIT before its token: placed with its transaction once the token tells which.
        if (n || value)
            cur.waiting.push_back(id);
        return;
    }
    if (cur.open && cur.key != kNoKey) {
        if (n)
            treeAdd(ViewOp::Open, kNoKey, cur.key, block, n);
        // The value line shows a retried complete split's SPLIT and token once.
        const bool tokenRecord = (r.c >> 8) == 1;
        if (value && !(cur.retry && tokenRecord))
            cur.value.push_back(RowPart{id, uint8_t(RowQueueId::TransactionValue), 0});
        if (tokenRecord)
            cur.retry = false;
        return;
    }
    // A packet of no transaction stands on its own.
    if (n)
        treeAdd(ViewOp::Open, kNoKey, kNoKey, block, n);
}

void dataParse::placeWaiting(std::vector<uint32_t>& waiting, uint32_t parent)
{
    for (const uint32_t id : waiting) {
        // Waiting packets are SPLIT tokens: a packet block and transaction cells.
        const RowPart block[2] = {{id, uint8_t(RowQueueId::PackageInfo), 1},
                                  {id, uint8_t(RowQueueId::PackageValue), 1}};
        treeAdd(ViewOp::Open, kNoKey, parent, block, 2);
        if (parent != kNoKey && !cur.retry)
            cur.value.push_back(RowPart{id, uint8_t(RowQueueId::TransactionValue), 0});
    }
    waiting.clear();
}

void dataParse::emitPacket(const unsigned char* p, int len, unsigned long timestamp, uint32_t number, uint8_t lastToken,
                           uint8_t flags)
{
    // len 0 marks a token: p is then its first four bytes, zeros past its end.
    const bool isTokenRecord = len == 0;
    const int length = isTokenRecord ? 4 : len;
    const uint8_t kind = isTokenRecord ? 1 : len == 1 ? 3 : 2;
    // The token it belongs to (itself for a token): the last one decoded.
    const uint32_t tokenBits = isAddressedToken(lastToken)
                                   ? PacketRecord::tokenBits(TokenField::addr(token.raw), TokenField::point(token.raw))
                                   : 0;
    // A packet in no capture store: the rows keep a copy of their own.
    const bool side = position == kNoPosition;
    const uint32_t at = side ? emitter.keep(p, uint32_t(length), timestamp) : position;
    if (side)
        publishBytes();
    const RowRecord r = records::packet(p[0], kind, at, side, number, lastToken, flags, tokenBits);
    placePacket(emitter.push(r), r);
}

void dataParse::clearRowQueues()
{
    emitter.clear();
    parseQueue.clear();
}
