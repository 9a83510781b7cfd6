// Capture files for the replay setting: the ".zemta" data-stream layout and pcap via libpcap.
#include "vidadezova_replay.h"

#include <pcap/pcap.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace vidadezova {

namespace {

// Raw USB 2.0 packets, PID first.
constexpr int kLinkTypeUsb20 = 288;

// Folds n bytes into one number, most significant first: 01 02 with n = 2 gives 0x0102, or 258.
// The result has room for 8 bytes, and callers check beforehand that p has n bytes left.
uint64_t bigEndian(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// N (signed 32-bit), then per packet: timestamp (64), length (32), byte count (32, all ones
// for none) and the bytes; big-endian throughout.
bool readZemta(const std::vector<uint8_t>& file, std::vector<RecordedPacket>& packets,
               std::string& error)
{
    if (file.size() < 4) {
        error = "the file ends before its packet count";
        return false;
    }
    const int32_t n = int32_t(uint32_t(bigEndian(file.data(), 4)));
    if (n < 0) {
        error = "negative packet count " + std::to_string(n);
        return false;
    }
    size_t pos = 4;
    for (int32_t i = 0; i < n; ++i) {
        // pos never passes file.size(), since every advance is checked first, so this unsigned
        // subtraction cannot wrap.
        if (file.size() - pos < 16) {
            error = "the file ends inside packet " + std::to_string(i + 1) + " of " + std::to_string(n);
            return false;
        }
        RecordedPacket p;
        p.timestamp = bigEndian(&file[pos], 8);
        // The 32-bit length at offset 8 is skipped; the byte count at offset 12 decides how much
        // is read.
        const uint32_t count = uint32_t(bigEndian(&file[pos + 12], 4));
        pos += 16;
        // All ones must be told apart before the bounds check, which would take it for a size.
        // Such a packet is still stored, with its timestamp and empty bytes.
        if (count != 0xFFFFFFFFu) {
            if (count > file.size() - pos) {
                error = "packet " + std::to_string(i + 1) + " runs past the end of the file";
                return false;
            }
            p.bytes.assign(file.begin() + long(pos), file.begin() + long(pos + count));
            pos += count;
        }
        packets.push_back(std::move(p));
    }
    return true;
}

bool readPcap(const std::string& path, std::vector<RecordedPacket>& packets, std::string& error)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pcap = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO,
                                                           errbuf);
    if (!pcap) {
        error = errbuf;
        return false;
    }
    const int link = pcap_datalink(pcap);
    if (link != kLinkTypeUsb20) {
        error = "link type " + std::to_string(link) + " is not raw USB 2.0 (288)";
        pcap_close(pcap);
        return false;
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc;
    // The end of the file has its own negative code, so only PCAP_ERROR fails the read. libpcap
    // may reuse data on the next call, hence the copy.
    while ((rc = pcap_next_ex(pcap, &header, &data)) == 1) {
        RecordedPacket p;
        // With nanosecond precision requested at the open, tv_usec holds nanoseconds and is added
        // unscaled.
        p.timestamp = uint64_t(header->ts.tv_sec) * 1000000000u + uint64_t(header->ts.tv_usec);
        p.bytes.assign(data, data + header->caplen);
        packets.push_back(std::move(p));
    }
    if (rc == PCAP_ERROR) {
        // The error text belongs to the handle, so it is copied before pcap_close frees it.
        error = pcap_geterr(pcap);
        pcap_close(pcap);
        return false;
    }
    pcap_close(pcap);
    return true;
}

}  // namespace

bool readCapture(const std::string& path, std::vector<RecordedPacket>& packets, std::string& error)
{
    packets.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file too short for a magic number gets 0 and goes to readZemta, which reports it.
    const uint32_t magic = file.size() >= 4 ? uint32_t(bigEndian(file.data(), 4)) : 0;
    const bool pcap = magic == 0xA1B2C3D4 || magic == 0xD4C3B2A1 || magic == 0xA1B23C4D
        || magic == 0x4D3CB2A1 || magic == 0x0A0D0D0A;
    const bool ok = pcap ? readPcap(path, packets, error) : readZemta(file, packets, error);
    // Both readers append as they go and can fail halfway, so a partial result is dropped here.
    if (!ok)
        packets.clear();
    return ok;
}

}  // namespace vidadezova
