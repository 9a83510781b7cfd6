// The devices on the bus: the hub, the full-speed device behind it and the device that
// attaches, with their descriptors and endpoints.
#include "busmodel.h"
#include "busmodel_internal.h"

#include <cstdio>

namespace busmodel {

using namespace detail;

namespace {

std::vector<uint8_t> stringDescriptor(const char* text)
{
    std::vector<uint8_t> d{0, DESC_STRING};
    for (const char* c = text; *c; ++c) {  // the texts are plain ASCII
        d.push_back(uint8_t(*c));
        d.push_back(0);
    }
    d[0] = uint8_t(d.size());
    return d;
}

void put16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back(uint8_t(x & 0xFF));
    v.push_back(uint8_t(x >> 8));
}

void endpointDescriptor(std::vector<uint8_t>& v, uint8_t address, uint8_t type, uint16_t mps, uint8_t interval)
{
    v.insert(v.end(), {7, 5, address, type});
    put16(v, mps);
    v.push_back(interval);
}

}  // namespace

void BusModel::makeDevices()
{
    const bool hs = opt.speed == Speed::High;
    const bool ls = opt.speed == Speed::Low;

    if (hs) {
        // Already configured when the capture starts: a hub at address 1 and a full-speed
        // device on its port 1, reached through split transactions.
        Device hub;
        hub.address = 1;
        hub.hub = true;
        hub.configured = true;
        Endpoint status;
        status.address = 0x81;
        status.type = 3;
        status.maxPacket = 1;
        status.period = 256;  // 32 ms
        status.nextPoll = 3;
        hub.endpoints.push_back(status);
        devices.push_back(hub);

        Device fs;
        fs.address = 2;
        fs.viaSplit = true;
        fs.hubAddress = 1;
        fs.hubPort = 1;
        fs.configured = true;
        Endpoint report;
        report.address = 0x81;
        report.type = 3;
        report.maxPacket = 8;
        report.period = 64;  // 8 full-speed frames
        report.nextPoll = 5;
        fs.endpoints.push_back(report);
        Endpoint out;
        out.address = 0x02;
        out.type = 2;
        out.maxPacket = 64;
        fs.endpoints.push_back(out);
        devices.push_back(fs);
    }

    // The device that attaches: vendor-specific, with bulk OUT and IN and an interrupt IN
    // endpoint (interrupt only at low speed, where bulk endpoints do not exist).
    Device dev;
    dev.address = 0;
    dev.maxPacket0 = ls ? 8 : 64;
    std::vector<uint8_t>& dd = dev.deviceDescriptor;
    dd = {18, DESC_DEVICE};
    put16(dd, ls ? 0x0110 : 0x0200);
    dd.insert(dd.end(), {0x00, 0x00, 0x00, dev.maxPacket0});
    put16(dd, 0xB1E5);
    put16(dd, uint16_t(0x0100 + uint8_t(opt.speed)));
    put16(dd, 0x0102);
    dd.insert(dd.end(), {1, 2, 3, 1});

    std::vector<uint8_t> eps;
    if (hs) {
        endpointDescriptor(eps, 0x01, 2, 512, 0);
        endpointDescriptor(eps, 0x82, 2, 512, 0);
        endpointDescriptor(eps, 0x83, 3, 64, 4);  // 2^(4-1) microframes: 1 ms
        dev.endpoints = {{0x01, 2, 512}, {0x82, 2, 512}, {0x83, 3, 64, 8}};
    } else if (ls) {
        endpointDescriptor(eps, 0x81, 3, 8, 10);
        dev.endpoints = {{0x81, 3, 8, 10}};
    } else {
        endpointDescriptor(eps, 0x01, 2, 64, 0);
        endpointDescriptor(eps, 0x82, 2, 64, 0);
        endpointDescriptor(eps, 0x83, 3, 16, 4);
        dev.endpoints = {{0x01, 2, 64}, {0x82, 2, 64}, {0x83, 3, 16, 4}};
    }
    const uint8_t numEndpoints = uint8_t(dev.endpoints.size());
    std::vector<uint8_t>& cd = dev.configDescriptor;
    cd = {9, DESC_CONFIG};
    put16(cd, uint16_t(9 + 9 + eps.size()));
    cd.insert(cd.end(), {1, 1, 0, 0x80, 50});
    cd.insert(cd.end(), {9, 4, 0, 0, numEndpoints, 0xFF, 0x00, 0x00, 0});
    cd.insert(cd.end(), eps.begin(), eps.end());

    dev.strings.push_back({4, DESC_STRING, LANG_EN_US & 0xFF, LANG_EN_US >> 8});
    dev.strings.push_back(stringDescriptor("Buslens Project"));
    dev.strings.push_back(stringDescriptor(hs   ? "Bench Probe (high speed)"
                                           : ls ? "Bench Keypad (low speed)"
                                                : "Bench Probe (full speed)"));
    char serial[16];
    snprintf(serial, sizeof serial, "BL%02u%06u", unsigned(opt.speed), unsigned(opt.seed % 1000000));
    dev.strings.push_back(stringDescriptor(serial));

    target = int(devices.size());
    devices.push_back(dev);
}

}  // namespace busmodel
