// The bus analyzer's tracker state, shared by its packet and transfer steps; not part of the interface.
#pragma once

#include "busanalysis.h"

#include "dataparse.h"
#include "usbrecords.h"

#include <cstdio>
#include <tuple>

namespace busanalysis {

// The most control data collected for one transfer (wLength's range).
constexpr size_t kMaxControlData = 65535;
constexpr uint8_t kNoAddress = 0xFF;

inline std::string hex2(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v & 0xFF);
    return b;
}

struct Analyzer::State {
    explicit State(DeviceTable& t) : table(t) {}
    DeviceTable& table;

    BusTotals bus;
    // Endpoint statistics, by (address, endpoint, direction); created on first use.
    std::vector<std::unique_ptr<EndpointStats>> endpointSlots =
        std::vector<std::unique_ptr<EndpointStats>>(128 * 16 * 3);
    std::map<std::tuple<uint8_t, uint8_t, int, uint8_t>, RequestStats> requests;
    std::vector<Problem> problems;

    // Per endpoint slot: what the tracker needs beyond the counts.
    struct Track {
        // Data toggle: the last acknowledged one (-1: unknown) and an unacknowledged attempt.
        int lastToggle = -1;
        int pendingToggle = -1;
        // A bulk or interrupt transfer being collected.
        bool active = false;
        uint32_t firstPosition = 0;
        uint16_t maxSeen = 0;
        uint32_t knownVersion = ~0u;  // device table version its type and size were read at
        int maxPacket = -1;
        // The data of a start split waiting for its complete split.
        struct SplitData {
            bool held = false;
            uint8_t dataPid = 0;
            uint32_t payload = 0;
            uint32_t position = 0;
            uint64_t time = 0;
            std::vector<uint8_t> bytes;
        } split;
    };
    std::vector<Track> tracks = std::vector<Track>(128 * 16 * 3);

    // Control transfers, by address and endpoint number.
    struct Control {
        bool active = false;
        SetupDataPackage setup{};
        uint32_t firstPosition = 0;
        RequestStats* request = nullptr;
        std::vector<uint8_t> data;
        std::vector<std::pair<size_t, uint32_t>> dataPositions;  // offset in data, packet position
        bool statusSeen = false;
    };
    std::map<uint16_t, Control> controls;

    // The open transaction.
    struct Tx {
        bool open = false;
        uint8_t pid = 0;  // SETUP, IN, OUT or PING
        uint8_t address = 0, endpoint = 0;
        bool split = false;
        bool startSplit = false;  // its handshake is the hub's
        bool hasData = false;
        uint8_t dataPid = 0;
        uint32_t payload = 0;
        uint32_t tokenPosition = 0, dataPosition = 0, lastPosition = 0;
        uint64_t dataTime = 0;
        int slot = -1;
    } tx;
    // The bytes of the open transaction's data packet, kept for control endpoints only.
    std::vector<uint8_t> txData;
    bool splitPending = false;
    uint32_t splitPosition = 0;
    uint8_t splitRaw[4] = {};

    // Payload per device address in the millisecond being summed, and the most in one.
    struct DeviceRate {
        uint64_t bucket = ~uint64_t(0), bytes = 0, peak = 0;
    };
    std::array<DeviceRate, 128> deviceRates{};

    // Frames: a new SOF frame number starts one; errors mark the one they fall in.
    int lastFrame = -1;
    uint64_t frameIndex = 0;  // 0: before the first SOF
    uint64_t lastErrorFrame = ~uint64_t(0);

    // ---- helpers ----
    void problem(ProblemKind kind, uint32_t position, uint8_t address, uint8_t endpoint, std::string text)
    {
        if (isBusError(kind) && lastErrorFrame != frameIndex) {
            lastErrorFrame = frameIndex;
            ++bus.framesWithErrors;
        }
        problems.push_back(Problem{position, kind, address, endpoint, std::move(text)});
    }

    static int slotOf(uint8_t address, uint8_t endpoint, Direction d)
    {
        return (int(address & 0x7F) * 16 + (endpoint & 0x0F)) * 3 + int(d);
    }

    EndpointStats& stats(int slot)
    {
        std::unique_ptr<EndpointStats>& e = endpointSlots[size_t(slot)];
        if (!e) {
            e = std::make_unique<EndpointStats>();
            e->address = uint8_t(slot / 3 / 16);
            e->endpoint = uint8_t(slot / 3 % 16);
            e->direction = Direction(slot % 3);
        }
        return *e;
    }

    void touch(EndpointStats& e, uint64_t t)
    {
        if (e.packets == 0)
            e.firstTime = t;
        e.lastTime = std::max(e.lastTime, t);
        ++e.packets;
    }

    // Refreshes an endpoint's type and maximum packet size from the descriptors.
    Track& track(int slot)
    {
        Track& k = tracks[size_t(slot)];
        if (k.knownVersion != table.version())
            readDescriptors(slot, k);
        return k;
    }
    void readDescriptors(int slot, Track& k);

    // ---- transactions and transfers (busanalysis_transfers.cpp) ----
    void closeTx(TxResult result, uint32_t handshakePosition);
    void toggleCheck(int slot, Track& k, TxResult result);
    void transferStep(int slot, TxResult result);
    void controlStep(EndpointStats& e, TxResult result);
    void controlComplete(Control& c, uint8_t address);
    void controlFailed(Control& c, uint8_t address, uint8_t endpoint, bool stalled);
    void walkDescriptors(const Control& c, uint8_t address);
    static std::string requestText(const Control& c)
    {
        const char* name =
            dataParse::requestName(c.setup.bmRequestType, c.setup.bRequest, c.request ? c.request->cls : ClassCode());
        return *name ? std::string(name) : "request " + hex2(c.setup.bRequest);
    }
    // The data packet holding byte offset of a control transfer's data stage.
    static uint32_t positionOf(const Control& c, size_t offset);
    void malformedDescriptor(const Control& c, uint8_t address, size_t offset, std::string text);
};

}  // namespace busanalysis
