// Traffic model of a USB 2.0 bus: a deterministic packet generator shared by the stand-in
// capture library and the synthetic-capture tool.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace busmodel {

// Bus speed; the values are the program's speed codes.
enum class Speed : uint8_t { Low = 1, Full = 2, High = 3 };

// What the bus carries once the attached device is configured. Every profile starts with the
// attach and the enumeration of that device.
enum class Profile : uint8_t {
    Mixed,          // interrupt polling, bulk writes and reads with NAKs and the odd STALL; at
                    // high speed also PING/NYET and a full-speed device behind a hub (SPLIT)
    BulkHeavy,      // bulk IN and OUT back to back, as many per frame as fit
    EnumInterrupt,  // nothing but interrupt IN polling
    NakStorm,       // a bulk IN endpoint that keeps answering NAK, retried back to back
};

// Name used on command lines and in settings ("mixed", "bulk", "interrupt", "nak-storm").
const char* profileName(Profile profile);
bool profileFromName(const std::string& name, Profile* profile);
const char* speedName(Speed speed);  // "low", "full", "high"
bool speedFromName(const std::string& name, Speed* speed);

struct Packet {
    uint64_t timestamp = 0;      // nanoseconds, start of the packet's SYNC
    std::vector<uint8_t> bytes;  // PID first, CRC last, as on the wire
};

struct Options {
    Speed speed = Speed::High;
    Profile profile = Profile::Mixed;
    uint64_t seed = 1;
    uint64_t startTime = 0;  // nanoseconds of the first frame start
};

// ---- wire encoding ----

// CRC5 of the low nbits of value, sent least significant bit first (tokens: 11, SPLIT: 19).
uint8_t crc5(uint32_t value, int nbits);
// CRC16 of a data packet's payload; sent low byte first after the payload.
uint16_t crc16(const uint8_t* data, size_t len);
std::vector<uint8_t> tokenPacket(uint8_t pid, uint8_t address, uint8_t endpoint);
std::vector<uint8_t> sofPacket(uint16_t frame);
std::vector<uint8_t> dataPacket(uint8_t pid, const uint8_t* payload, size_t len);
// sc: 0 start split, 1 complete split; et: 0 control, 1 isochronous, 2 bulk, 3 interrupt.
std::vector<uint8_t> splitPacket(bool complete, uint8_t hub, uint8_t port, bool s, bool eu, uint8_t et);

// ---- the generator ----

class BusModel
{
public:
    explicit BusModel(const Options& options);

    // The next packet on the bus. The stream never ends; timestamps never decrease. The
    // reference stays valid until the next call.
    const Packet& next();

    const Options& options() const { return opt; }
    // Address the enumerated device gets from the host.
    static uint8_t enumeratedAddress(Speed speed);

private:
    struct Endpoint {
        uint8_t address = 0;  // bEndpointAddress, bit 7 set for IN
        uint8_t type = 0;     // 2 bulk, 3 interrupt
        uint16_t maxPacket = 0;
        uint32_t period = 1;  // (micro)frames between polls of an interrupt endpoint
        uint8_t toggle = 0;   // next DATA PID: 0 DATA0, 1 DATA1
        bool halted = false;
        uint64_t nextPoll = 0;  // (micro)frame of the next poll
        bool in() const { return address & 0x80; }
    };

    struct Device {
        uint8_t address = 0;
        uint8_t maxPacket0 = 64;
        bool hub = false;
        bool viaSplit = false;  // full-speed device behind the high-speed hub
        uint8_t hubAddress = 0, hubPort = 0;
        bool configured = false;
        uint8_t ep0Toggle = 0;
        std::vector<uint8_t> deviceDescriptor;
        std::vector<uint8_t> configDescriptor;  // the whole set, wTotalLength bytes
        std::vector<std::vector<uint8_t>> strings;
        std::vector<Endpoint> endpoints;
        Endpoint* endpoint(uint8_t address);
    };

    // A control transfer in flight.
    struct ControlJob {
        int device = 0;
        uint8_t setup[8] = {};
        int stage = 0;                  // 0 setup, 1 data, 2 status
        std::vector<uint8_t> response;  // what the device returns in the data stage
        size_t offset = 0;
        uint64_t notBefore = 0;  // earliest time of its first transaction
        bool stalled = false;
    };

    // A bulk transfer in flight.
    struct BulkJob {
        int device = 0;
        uint8_t endpoint = 0;       // bEndpointAddress
        size_t remaining = 0;       // bytes still to move
        bool needPing = false;      // high speed OUT after NAK or NYET: PING first
        bool splitPending = false;  // a start split was accepted, complete split due
        size_t splitBytes = 0;
        int stallIn = -1;  // data transactions until the device stalls; -1 never
        uint64_t notBefore = 0;
    };

    // A periodic split transaction waiting for its complete split.
    struct PeriodicSplit {
        int device = 0;
        uint8_t endpoint = 0;
        uint64_t due = 0;  // microframe of the next complete split
        int attempts = 0;
    };

    // Idle before the attach; WaitHub until the hub reports it (high speed); Reset while the
    // port is reset; Enumerate; Running once the device is configured.
    enum class Host { Idle, WaitHub, Reset, Enumerate, Running };

    void makeDevices();
    void generateFrame();
    void advanceHost(uint64_t now);
    void endTransaction();
    void runPeriodic();
    void runNonPeriodic();
    bool runControl(ControlJob& job);
    bool runBulk(BulkJob& job);
    bool runSplitBulk(BulkJob& job, Device& dev, Endpoint& ep);
    void pollInterrupt(Device& dev, Endpoint& ep);
    void startPeriodicSplit(int device, Endpoint& ep);
    void completePeriodicSplit(PeriodicSplit& ps);
    void nextEnumerationStep();
    void queueRequest(int device, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                      uint16_t wLength, uint64_t delay);
    void requestCompleted(Device& dev, const uint8_t* setup);
    void planWorkload();
    std::vector<uint8_t> answerSetup(Device& dev, const uint8_t* setup, bool* stall);

    // Emitting packets at the bus cursor.
    void emit(std::vector<uint8_t> bytes, bool fromHost);
    void token(uint8_t pid, const Device& dev, uint8_t endpoint);
    void data(uint8_t toggle, const std::vector<uint8_t>& payload, bool fromHost);
    void handshake(uint8_t pid, bool fromHost);
    void split(bool complete, const Device& dev, uint8_t et);
    uint64_t packetNanos(const std::vector<uint8_t>& bytes) const;
    uint64_t bitsToNanos(double bits) const;
    // Rough bus time of a transaction with the given data payload, for frame budgeting.
    uint64_t transactionNanos(size_t payload) const;
    bool fits(size_t payload) const;

    uint64_t random();
    bool chance(double p);
    uint64_t below(uint64_t n);
    std::vector<uint8_t> randomBytes(size_t n);

    Options opt;
    uint64_t rng;
    std::deque<Packet> pending;
    Packet current;

    uint64_t period;        // nanoseconds of a (micro)frame
    uint64_t frame = 0;     // (micro)frame index since start
    uint16_t frameBase;     // frame number of the first frame
    uint64_t cursor = 0;    // bus time of the next packet
    uint64_t frameEnd = 0;  // last moment a transaction may end in this frame
    bool lastFromHost = true;

    std::vector<Device> devices;
    int target = 0;  // the device that attaches and is enumerated
    Host host = Host::Idle;
    uint64_t hostUntil = 0;  // end of the current idle or reset period
    int enumStep = 0;
    std::deque<ControlJob> control;
    std::deque<BulkJob> bulk;
    std::vector<PeriodicSplit> splits;
    uint64_t nextWorkload = 0;
    uint32_t transfers = 0;
    bool hubChange = false;  // the hub's status endpoint has a port change to report
};

}  // namespace busmodel
