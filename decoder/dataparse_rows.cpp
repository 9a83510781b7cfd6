// Packet classification and the rows of tokens, data packets and handshakes.
#include "dataparse.h"
#include "parseresult.h"
#include "textformat.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace textformat;

namespace {

const char kDown[] = "\u2193";  // towards the device
const char kUp[] = "\u2191";    // towards the host

const char kPackageLabel[] = "Package#000000#f8f8ff";
const char kDirLabel[] = "Dir#228b22";
const char kTimestampLabel[] = "Timestamp#228b22";
const char kRawLabel[] = "Raw#000000#caebd8";
const char kTypeLabel[] = "Type#5f9ea0";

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
    if (len < 2)
        return 0;
    switch (p[0]) {
    case Pid::OUT: case Pid::IN: case Pid::SOF: case Pid::SETUP:
    case Pid::PING: case Pid::SPLIT: case Pid::PRE_ERR:
        return p[0];
    default:
        return 0;
    }
}

unsigned char dataParse::isData(const unsigned char* p, int len)
{
    if (len < 2)
        return 0;
    switch (p[0]) {
    case Pid::DATA0: case Pid::DATA1: case Pid::DATA2: case Pid::MDATA:
        return p[0];
    default:
        return 0;
    }
}

unsigned char dataParse::isHandshake(const unsigned char* p, int len)
{
    // A 0-byte packet has no PID to look at.
    if (len != 1)
        return 0;
    switch (p[0]) {
    case Pid::ACK: case Pid::NAK: case Pid::STALL: case Pid::NYET: case Pid::PRE_ERR:
        return p[0];
    default:
        return 0;
    }
}

// ---- packet rows ----

void dataParse::tokenToTable(PackageToken t)
{
    const uint8_t pid = t.info.pid;
    const uint8_t* raw = t.raw;
    char pidText[8], num[16], addr[8], point[8], crc[8];
    hexText(pid, 2, pidText);
    decimalText(t.info.index, num);

    imagePackageRawParseInfoPush(kTypeLabel, "Token");

    switch (pid) {
    case Pid::SOF: {
        char frame[8];
        signedText(TokenField::frame(raw), frame);
        hexText(TokenField::crc5(raw), 2, crc);
        imagePackageRawParsePush("SOF#daa520", pidText);
        imagePackageRawParsePush("FRAME", frame);
        imagePackageRawParsePush("CRC5", crc);
        break;
    }
    case Pid::SETUP:
    case Pid::IN:
    case Pid::OUT: {
        const char* label = pid == Pid::SETUP ? "SETUP#daa520"
                            : pid == Pid::IN  ? "IN#daa520"
                                              : "OUT#daa520";
        signedText(TokenField::addr(raw), addr);
        signedText(TokenField::point(raw), point);
        hexText(TokenField::crc5(raw), 2, crc);
        imagePackageInfoPush(kPackageLabel, num);
        imagePackageInfoPush(kDirLabel, kDown);
        imagePackagePush(label, pidText);
        imageTransactionPush(label, pidText);
        imagePackageRawParsePush(label, pidText);
        imagePackagePush("ADDR", addr);
        imageTransactionPush("ADDR", addr);
        imagePackageRawParsePush("ADDR", addr);
        imagePackagePush("POINT#a9a9a9", point);
        imageTransactionPush("POINT#a9a9a9", point);
        imagePackageRawParsePush("POINT#a9a9a9", point);
        imagePackagePush("CRC5", crc);
        imagePackageRawParsePush("CRC5", crc);
        break;
    }
    case Pid::PING:
        signedText(TokenField::addr(raw), addr);
        signedText(TokenField::point(raw), point);
        hexText(TokenField::crc5(raw), 2, crc);
        imagePackageRawParsePush("PING#daa520", pidText);
        imagePackageRawParsePush("ADDR", addr);
        imagePackageRawParsePush("POINT#a9a9a9", point);
        imagePackageRawParsePush("CRC5", crc);
        break;
    case Pid::SPLIT: {
        const bool start = !TokenField::splitComplete(raw);
        char v[8];
        imagePackageRawParsePush(start ? "SSPLIT#daa520" : "CSPLIT#daa520", pidText);
        signedText(TokenField::splitHubAddr(raw), v);
        imagePackageRawParsePush("hubAddr", v);
        signedText(TokenField::splitPort(raw), v);
        imagePackageRawParsePush("port#a9a9a9", v);
        signedText(TokenField::splitS(raw), v);
        imagePackageRawParsePush("S#a9a9a9", v);
        signedText(TokenField::splitEU(raw), v);
        imagePackageRawParsePush(start ? "E#a9a9a9" : "U#a9a9a9", v);
        signedText(TokenField::splitET(raw), v);
        imagePackageRawParsePush("ET#a9a9a9", v);
        hexText(TokenField::splitCrc5(raw), 2, v);
        imagePackageRawParsePush("CRC5", v);
        break;
    }
    default:  // PRE: no rows of its own
        break;
    }

    char time[64], dump[16];
    imagePackageRawInfoPush(kPackageLabel, num);
    imagePackageRawInfoPush(kTimestampLabel, timeText(t.info.timestamp, time, sizeof time));
    const char* name = pidName(pid, 3);
    imagePackageRawPush("Token#daa520", name ? name : "");
    imagePackageRawPush(kRawLabel, to_hex(raw, pid == Pid::SPLIT ? 4 : 3, dump));
}

void dataParse::dataToTable(PackageData d)
{
    const uint8_t pid = d.pid;
    const int length = d.info.length;
    const uint8_t lastToken = token.info.pid;
    char pidText[8], num[16], label[64], crc[8];
    // Hex dumps are cut at kMaxHexDumpBytes, so 4096 characters always hold them.
    char dump[4096];
    hexText(pid, 2, pidText);

    imagePackageRawParseInfoPush(kTypeLabel, "Data");

    if (isTransactionToken(lastToken)) {
        char time[64];
        decimalText(d.info.index, num);
        imagePackageInfoPush(kPackageLabel, num);
        imagePackageInfoPush(kDirLabel, lastToken == Pid::IN ? kUp : kDown);
        imagePackageRawInfoPush(kPackageLabel, num);
        imagePackageRawInfoPush(kTimestampLabel, timeText(d.info.timestamp, time, sizeof time));
    }

    const char* pidLabel = "MDATA#5f9ea0";
    switch (pid) {
    case Pid::DATA0: pidLabel = "DATA0#000000#caebd8"; break;
    case Pid::DATA1: pidLabel = "DATA1#5f9ea0"; break;
    case Pid::DATA2: pidLabel = "DATA2#caebd8"; break;
    default: break;
    }
    imagePackagePush(pidLabel, pidText);
    imageTransactionPush(pidLabel, pidText);
    imagePackageRawParsePush(pidLabel, pidText);

    // The payload lies between the PID and the CRC16; a 2-byte packet has "-1" bytes of it.
    const int payload = length - 3;
    {
        char* w = label;
        for (const char* c = "DATA ("; *c; ++c)
            *w++ = *c;
        w = signedText(payload, w);
        for (const char* c = " tytes)#ba55d3"; *c; ++c)
            *w++ = *c;
        *w = '\0';
    }
    to_hex(d.bytes + 1, payload, dump);
    imagePackagePush(label, dump);
    imageTransactionPush(label, dump);
    imagePackageRawParsePush(label, dump);

    hexText(d.crc16, 4, crc);
    imagePackagePush("CRC16", crc);
    imagePackageRawParsePush("CRC16", crc);

    transferDataProc(d);

    const char* name = pidName(pid, length);
    imagePackageRawPush("Data#ba55d3", name ? name : "");
    imagePackageRawPush(kRawLabel, to_hex(d.bytes, length, dump));
}

void dataParse::handShakeToTable(PackageHandShake h)
{
    const uint8_t pid = h.pid;
    const uint8_t lastToken = token.info.pid;
    const char* name = pidName(pid, 1);
    if (!name)
        name = "";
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
    decimalText(h.info.index, num);

    imagePackageRawParseInfoPush(kTypeLabel, "HandShake");

    if (lastToken != Pid::PING && lastToken != Pid::SPLIT) {
        if (isTransactionToken(lastToken)) {
            // Data newer than the token means the handshake answers that data packet.
            const bool answersData = data.info.timestamp > token.info.timestamp;
            const bool fromHost = lastToken == Pid::IN ? answersData : !answersData;
            imagePackageInfoPush(kPackageLabel, num);
            imagePackageInfoPush(kDirLabel, fromHost ? kDown : kUp);
        }
        imagePackagePush(label, pidText);
        if (pid == Pid::ACK)
            imageTransactionPush("State#3cb371", "Success");
        else
            imageTransactionPush("State#800000", "Failed");
    }

    imagePackageRawInfoPush(kPackageLabel, num);
    imagePackageRawInfoPush(kTimestampLabel, timeText(h.info.timestamp, time, sizeof time));
    imagePackageRawPush("HandShake#3cb371", name);
    imagePackageRawPush(kRawLabel, pidText);
    imagePackageRawParsePush(label, pidText);
}

// ---- row queues ----

#define BUSLENS_ROW_PUSH(fn, queue) \
    void dataParse::fn(const char* label, const char* value) \
    { \
        queue.emplace_back(rowText, label, value); \
    }
#define BUSLENS_ROW_PUSH_IF(fn, queue, cond) \
    void dataParse::fn(const char* label, const char* value) \
    { \
        if (cond) \
            queue.emplace_back(rowText, label, value); \
    }
// Entries with storage of their own, for queues that wait for a later pass.
#define BUSLENS_ROW_PUSH_OWN_IF(fn, queue, cond) \
    void dataParse::fn(const char* label, const char* value) \
    { \
        if (cond) \
            queue.emplace_back(std::string_view(label), std::string_view(value)); \
    }

BUSLENS_ROW_PUSH(imagePackageRawInfoPush, qPackageRawInfo)
BUSLENS_ROW_PUSH(imagePackageRawParseInfoPush, qPackageRawParseInfo)
BUSLENS_ROW_PUSH(imagePackageRawPush, qPackageRawValue)
BUSLENS_ROW_PUSH(imagePackageRawParsePush, qPackageRawParseValue)
BUSLENS_ROW_PUSH(imagePackageInfoPush, qPackageInfo)
BUSLENS_ROW_PUSH(imagePackagePush, qPackageValue)
BUSLENS_ROW_PUSH(imageTransactionInfoPush, qTransactionInfo)
BUSLENS_ROW_PUSH(imageTransactionEndInfoPush, qTransactionEndInfo)
BUSLENS_ROW_PUSH_OWN_IF(imageTransferEndInfoPush, qTransferEndInfo, true)
// Transaction values only once a transaction has been started; transfer rows only while a
// transfer is running or complete.
BUSLENS_ROW_PUSH_IF(imageTransactionPush, qTransactionValue, transactionHead.started)
BUSLENS_ROW_PUSH_IF(imageTransactionEndPush, qTransactionEndValue, transactionHead.started)
BUSLENS_ROW_PUSH_OWN_IF(imageTransferInfoPush, qTransferInfo, transferHead.stage != TransferStage::Idle)
BUSLENS_ROW_PUSH_OWN_IF(imageTransferPush, qTransferValue, transferHead.stage != TransferStage::Idle)
BUSLENS_ROW_PUSH_OWN_IF(imageTransferEndPush, qTransferEndValue, transferHead.stage != TransferStage::Idle)

std::array<RowQueue*, dataParse::kRowQueueCount> dataParse::rowQueues()
{
    return {&qPackageRawInfo, &qPackageRawParseInfo, &qPackageRawValue, &qPackageRawParseValue,
            &qPackageInfo, &qPackageValue, &qTransactionValue, &qTransactionInfo,
            &qTransactionEndInfo, &qTransactionEndValue, &qTransferInfo, &qTransferValue,
            &qTransferEndInfo, &qTransferEndValue};
}

void dataParse::clearRowQueues()
{
    for (RowQueue* q : rowQueues())
        q->clear();
    parseQueue.clear();
}

#undef BUSLENS_ROW_PUSH
#undef BUSLENS_ROW_PUSH_IF
#undef BUSLENS_ROW_PUSH_OWN_IF
