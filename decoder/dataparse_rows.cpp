// Packet classification and the rows of tokens, data packets and handshakes.
#include "dataparse.h"

#include <cstdio>

namespace {

const char kDown[] = "\u2193";  // towards the device
const char kUp[] = "\u2191";    // towards the host

const char kPackageLabel[] = "Package#000000#f8f8ff";
const char kDirLabel[] = "Dir#228b22";
const char kTimestampLabel[] = "Timestamp#228b22";
const char kRawLabel[] = "Raw#000000#caebd8";
const char kTypeLabel[] = "Type#5f9ea0";

bool isTransactionToken(uint8_t pid)
{
    return pid == Pid::SETUP || pid == Pid::IN || pid == Pid::OUT;
}

// Same thresholds for both forms; double precision keeps the digits of large time values
// (time since the epoch or since boot), which single precision would lose.
char* formatTime(uint64_t ns, char* buf, size_t size, const char* fns, const char* fus,
                 const char* fms)
{
    if (ns < 1000)
        std::snprintf(buf, size, fns, double(ns));
    else if (ns < 1000000)
        std::snprintf(buf, size, fus, double(ns) / 1000.0);
    else
        std::snprintf(buf, size, fms, double(ns) / 1000000.0);
    return buf;
}

}  // namespace

char* timeText(uint64_t ns, char* buf, size_t size)
{
    return formatTime(ns, buf, size, "%.2f ns", "%.2f us", "%.2f ms");
}

char* timeHeaderText(uint64_t ns, char* buf, size_t size)
{
    return formatTime(ns, buf, size, " %.2f ns   ", " %.2f us   ", " %.2f ms   ");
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
    std::snprintf(pidText, sizeof pidText, "%02x", pid);
    std::snprintf(num, sizeof num, "%u", t.info.index);

    imagePackageRawParseInfoPush(kTypeLabel, "Token");

    switch (pid) {
    case Pid::SOF: {
        char frame[8];
        std::snprintf(frame, sizeof frame, "%d", TokenField::frame(raw));
        std::snprintf(crc, sizeof crc, "%02x", TokenField::crc5(raw));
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
        std::snprintf(addr, sizeof addr, "%d", TokenField::addr(raw));
        std::snprintf(point, sizeof point, "%d", TokenField::point(raw));
        std::snprintf(crc, sizeof crc, "%02x", TokenField::crc5(raw));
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
        std::snprintf(addr, sizeof addr, "%d", TokenField::addr(raw));
        std::snprintf(point, sizeof point, "%d", TokenField::point(raw));
        std::snprintf(crc, sizeof crc, "%02x", TokenField::crc5(raw));
        imagePackageRawParsePush("PING#daa520", pidText);
        imagePackageRawParsePush("ADDR", addr);
        imagePackageRawParsePush("POINT#a9a9a9", point);
        imagePackageRawParsePush("CRC5", crc);
        break;
    case Pid::SPLIT: {
        const bool start = TokenField::splitStart(raw);
        char v[8];
        imagePackageRawParsePush(start ? "SSPLIT#daa520" : "CSPLIT#daa520", pidText);
        std::snprintf(v, sizeof v, "%d", TokenField::splitHubAddr(raw));
        imagePackageRawParsePush("hubAddr", v);
        std::snprintf(v, sizeof v, "%d", TokenField::splitPort(raw));
        imagePackageRawParsePush("port#a9a9a9", v);
        std::snprintf(v, sizeof v, "%d", TokenField::splitS(raw));
        imagePackageRawParsePush("S#a9a9a9", v);
        std::snprintf(v, sizeof v, "%d", TokenField::splitEU(raw));
        imagePackageRawParsePush(start ? "E#a9a9a9" : "U#a9a9a9", v);
        std::snprintf(v, sizeof v, "%d", TokenField::splitET(raw));
        imagePackageRawParsePush("ET#a9a9a9", v);
        std::snprintf(v, sizeof v, "%02x", TokenField::splitCrc5(raw));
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
    std::snprintf(pidText, sizeof pidText, "%02x", pid);

    imagePackageRawParseInfoPush(kTypeLabel, "Data");

    if (isTransactionToken(lastToken)) {
        char time[64];
        std::snprintf(num, sizeof num, "%u", d.info.index);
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
    std::snprintf(label, sizeof label, "DATA (%d tytes)%s", payload, "#ba55d3");
    to_hex(d.bytes + 1, payload, dump);
    imagePackagePush(label, dump);
    imageTransactionPush(label, dump);
    imagePackageRawParsePush(label, dump);

    std::snprintf(crc, sizeof crc, "%04x", d.crc16);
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
    std::snprintf(pidText, sizeof pidText, "%02x", pid);
    std::snprintf(num, sizeof num, "%u", h.info.index);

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
    void dataParse::fn(const char* label, const char* value) { queue.emplace_back(label, value); }
#define BUSLENS_ROW_PUSH_IF(fn, queue, cond) \
    void dataParse::fn(const char* label, const char* value) \
    { \
        if (cond) \
            queue.emplace_back(label, value); \
    }

BUSLENS_ROW_PUSH(imagePackageRawInfoPush, qPackageRawInfo)
BUSLENS_ROW_PUSH(imagePackageRawParseInfoPush, qPackageRawParseInfo)
BUSLENS_ROW_PUSH(imagePackageRawPush, qPackageRawValue)
BUSLENS_ROW_PUSH(imagePackageRawParsePush, qPackageRawParseValue)
BUSLENS_ROW_PUSH(imagePackageInfoPush, qPackageInfo)
BUSLENS_ROW_PUSH(imagePackagePush, qPackageValue)
BUSLENS_ROW_PUSH(imageTransactionInfoPush, qTransactionInfo)
BUSLENS_ROW_PUSH(imageTransactionEndInfoPush, qTransactionEndInfo)
BUSLENS_ROW_PUSH(imageTransferEndInfoPush, qTransferEndInfo)
// Transaction values only once a transaction has been started; transfer rows only while a
// transfer is running or complete.
BUSLENS_ROW_PUSH_IF(imageTransactionPush, qTransactionValue, transactionHead.started)
BUSLENS_ROW_PUSH_IF(imageTransactionEndPush, qTransactionEndValue, transactionHead.started)
BUSLENS_ROW_PUSH_IF(imageTransferInfoPush, qTransferInfo, transferHead.stage != 0)
BUSLENS_ROW_PUSH_IF(imageTransferPush, qTransferValue, transferHead.stage != 0)
BUSLENS_ROW_PUSH_IF(imageTransferEndPush, qTransferEndValue, transferHead.stage != 0)

#undef BUSLENS_ROW_PUSH
#undef BUSLENS_ROW_PUSH_IF
