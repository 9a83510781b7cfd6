// Bus statistics and problems: counts per endpoint, device, request and bus, and a list of what went wrong.
#pragma once

#include "devicetable.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class PacketStore;

namespace busanalysis {

// How a transaction ended: its handshake, or none.
enum class TxResult : uint8_t { Ack, Nak, Stall, Nyet, Error, None, Count };
constexpr int kTxResults = int(TxResult::Count);
// "ACK", "NAK", "STALL", "NYET", "error", "none".
const char* resultName(TxResult r);

enum class ProblemKind : uint8_t {
    Stall,
    ErrorHandshake,
    BadCrc5,
    BadCrc16,
    InvalidPid,
    MalformedPacket,
    UnexpectedPacket,  // a packet where the sequence of its transaction has no place for it
    MissingHandshake,
    SetupNotAcked,
    Babble,
    ToggleRepeated,
    ToggleSkipped,
    FailedTransfer,
    IncompleteTransfer,
    MalformedDescriptor,
    MalformedHidItem,
    Count,
};
constexpr int kProblemKinds = int(ProblemKind::Count);
// The kind as the problems list heads its group ("STALL", "Bad CRC5", ...).
const char* problemKindName(ProblemKind k);
// Whether the kind is a fault of the bus itself (counted in "frames with errors").
bool isBusError(ProblemKind k);

enum class Direction : uint8_t { Out, In, Control };

// One endpoint of one device address as the traffic showed it. Endpoint 0 (and any endpoint
// a SETUP went to) is one control endpoint for both directions.
struct EndpointStats {
    uint8_t address = 0;
    uint8_t endpoint = 0;
    Direction direction = Direction::Control;
    uint8_t type = 0xFF;  // transfer type from its descriptor, 0xFF when none said
    // Tokens, data and handshakes of its transactions; a SPLIT token before them is the hub's.
    uint64_t packets = 0;
    std::array<uint64_t, kTxResults> transactions{};
    uint64_t completed = 0, failed = 0, incomplete = 0;  // transfers
    uint64_t payloadBytes = 0;                           // data accepted (not refused by NAK, STALL or error)
    uint64_t firstTime = 0, lastTime = 0;                // nanoseconds, of its first and last packet
    uint64_t peakBytesPerMs = 0;                         // most payload in one millisecond of the capture
    uint64_t bucket = ~uint64_t(0), bucketBytes = 0;     // the millisecond being summed
};

struct RequestStats {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    ClassCode cls;               // class naming a class request, not known otherwise
    uint8_t descriptorType = 0;  // high byte of wValue of a standard GET_DESCRIPTOR, else 0
    uint64_t count = 0;
    uint64_t failures = 0;  // STALLed or never completed
};

struct BusTotals {
    uint64_t packets = 0, sof = 0, tokens = 0, data = 0, handshakes = 0, invalid = 0;
    uint64_t splits = 0;      // SPLIT tokens (counted among the tokens too)
    uint64_t unassigned = 0;  // data and handshakes outside any transaction
    std::array<uint64_t, kTxResults> transactions{};
    uint64_t completed = 0, failed = 0, incomplete = 0;
    uint64_t payloadBytes = 0;
    uint64_t firstTime = 0, lastTime = 0;
    uint64_t frames = 0;            // SOFs that started a new frame number
    uint64_t framesWithErrors = 0;  // frames holding a packet with a bus error
};

struct Problem {
    uint32_t position = 0;  // store position of the packet it selects (packet number - 1)
    ProblemKind kind = ProblemKind::Stall;
    uint8_t address = 0xFF;  // 0xFF: no endpoint
    uint8_t endpoint = 0;
    std::string text;
};

// Everything counted so far, with what is still open counted as incomplete.
struct Report {
    uint32_t packetsSeen = 0;
    BusTotals bus;
    std::vector<EndpointStats> endpoints;              // by address, endpoint, direction
    std::vector<RequestStats> requests;                // by bmRequestType, bRequest, class
    std::vector<Problem> problems;                     // by position
    std::map<uint8_t, uint64_t> devicePeakBytesPerMs;  // by address, where any payload moved
};

// Reads packets in capture order (any number of calls, so a live capture is followed as it
// grows) and counts them. One packet at a time: token, data and handshake make a
// transaction; transactions of an endpoint make transfers; control transfers teach the
// descriptors (endpoint types and sizes) and requests.
class Analyzer
{
public:
    Analyzer();
    ~Analyzer();
    Analyzer(const Analyzer&) = delete;
    Analyzer& operator=(const Analyzer&) = delete;

    void add(const uint8_t* p, uint32_t len, uint64_t timestamp, uint32_t position);
    // The store's packets from position from (clamped) to to (exclusive, clamped to its size);
    // returns the position reached.
    uint32_t addStore(const PacketStore& store, uint32_t from, uint32_t to);
    uint32_t packetsSeen() const { return seen; }
    // The counts so far; a transaction or transfer still open counts as it would if the
    // capture ended here. The analyzer goes on from where it was.
    Report report() const;
    // What the descriptors said, as far as this analyzer decoded them.
    const DeviceTable& devices() const { return table; }

    struct State;

private:
    std::unique_ptr<State> s;
    uint32_t seen = 0;
    DeviceTable table;
};

// The whole store in one go.
Report analyze(const PacketStore& store);

}  // namespace busanalysis
