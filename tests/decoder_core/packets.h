// Packet builders, a dispatch loop like the engine's and queue dumps for the decoder tests.
#pragma once

#include "dataparse.h"
#include "rowtexts.h"

#include <QString>
#include <QStringList>

#include <vector>

using Bytes = std::vector<uint8_t>;

// A SETUP, IN, OUT or PING token to (addr, ep); the CRC5 bits carry crc.
inline Bytes tok(uint8_t pid, int addr, int ep, int crc = 0)
{
    return {pid, uint8_t((addr & 0x7F) | (ep & 1) << 7), uint8_t((ep >> 1) | crc << 3)};
}

inline Bytes sof(int frame)
{
    return {Pid::SOF, uint8_t(frame & 0xFF), uint8_t((frame >> 8) & 0x07)};
}

inline Bytes split(bool start, int hub, int port, int s, int eu, int et, int crc = 0)
{
    return {Pid::SPLIT, uint8_t((hub & 0x7F) | (start ? 0 : 0x80)), uint8_t(port | s << 7),
            uint8_t(eu | et << 1 | crc << 3)};
}

// A data packet: PID, payload, two CRC bytes.
inline Bytes dat(uint8_t pid, Bytes payload, uint8_t crcLow = 0x00, uint8_t crcHigh = 0x00)
{
    Bytes b(payload.size() + 3);
    b[0] = pid;
    for (size_t i = 0; i < payload.size(); ++i)
        b[i + 1] = payload[i];
    b[payload.size() + 1] = crcLow;
    b[payload.size() + 2] = crcHigh;
    return b;
}

inline Bytes hs(uint8_t pid)
{
    return {pid};
}

// Runs PackageParse on one packet as the engine's dispatch loop does: again while it asks for PassAgain.
inline std::vector<int> feed(dataParse& d, const Bytes& p, unsigned long ts)
{
    std::vector<int> results;
    unsigned char r;
    do {
        r = d.PackageParse(p.data(), int(p.size()), ts);
        results.push_back(r);
    } while (ParseResult::has(r, ParseResult::PassAgain));
    return results;
}

// Feeds a stream with time values 1000 ns apart from start; returns every result byte.
inline std::vector<int> feedAll(dataParse& d, const std::vector<Bytes>& stream, unsigned long start = 1000)
{
    std::vector<int> all;
    unsigned long ts = start;
    for (const Bytes& p : stream) {
        for (int r : feed(d, p, ts))
            all.push_back(r);
        ts += 1000;
    }
    return all;
}

// "label=value; label=value", and the queue emptied as the row emission would.
inline QString take(TextQueue& q)
{
    QStringList parts;
    for (const TextRow& e : q)
        parts << QString::fromStdString(e.first) + "=" + QString::fromStdString(e.second);
    q.clear();
    return parts.join("; ");
}

// The names of the decoded packets, in order, from the raw value rows.
inline QString decodedNames(dataParse& d)
{
    QStringList names;
    for (const TextRow& e : rows(d, RowQueueId::RawValue))
        if (e.first == "Token#daa520" || e.first == "Data#ba55d3" || e.first == "HandShake#3cb371")
            names << QString::fromStdString(e.second);
    rows(d, RowQueueId::RawValue).clear();
    return names.join(" ");
}

inline QString results(const std::vector<int>& rs)
{
    QStringList parts;
    for (int r : rs)
        parts << QString::asprintf("%02x", r);
    return parts.join(" ");
}
