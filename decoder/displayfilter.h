// Display filter expressions: compiled once, then tested against each decoded packet.
#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace displayfilter {

// What a packet is, beyond its PID.
enum class Kind : uint8_t { None, Token, Data, Handshake, Sof, Split };
enum class Dir : uint8_t { None, In, Out };
// The handshake that ended the packet's transaction; None when it ended without one,
// NoTransaction for a packet in none (a SOF).
enum class Result : uint8_t { NoTransaction, None, Ack, Nak, Stall, Nyet, Err };

constexpr uint8_t kNoValue = 0xFF;

// One decoded packet and what the decoder knows about it. Fields a packet does not have hold
// kNoValue (or -1); a comparison on such a field is false.
struct Packet {
    const uint8_t* bytes = nullptr;  // PID first
    uint32_t length = 0;
    uint64_t time = 0;        // nanoseconds since the capture's start
    uint32_t number = 0;      // packet number, from 1
    uint8_t addr = kNoValue;  // of the packet's token
    uint8_t ep = kNoValue;
    Dir dir = Dir::None;
    Result result = Result::NoTransaction;
    uint8_t transferType = kNoValue;  // 0 control .. 3 interrupt, of the transfer holding it
    int16_t bmRequestType = -1;       // of the control transfer's SETUP
    int16_t bRequest = -1;
    int16_t cls = -1;        // the class the packet's traffic belongs to
    uint32_t classCode = 0;  // ClassCode::pack() of the class naming its request
};

// The kind of a raw packet by its PID and length (as the decoder classifies it).
inline Kind kindOf(const uint8_t* bytes, uint32_t length)
{
    if (length == 0)
        return Kind::None;
    switch (bytes[0]) {
    case 0xA5: return length >= 2 ? Kind::Sof : Kind::None;
    case 0x78: return length >= 2 ? Kind::Split : Kind::None;
    case 0xE1:
    case 0x69:
    case 0x2D:
    case 0xB4: return length >= 2 ? Kind::Token : Kind::None;
    case 0x3C:  // PRE with two bytes or more, ERR with one
        return length >= 2 ? Kind::Token : Kind::Handshake;
    case 0xC3:
    case 0x4B:
    case 0x87:
    case 0x0F: return length >= 2 ? Kind::Data : Kind::None;
    case 0xD2:
    case 0x5A:
    case 0x1E:
    case 0x96: return length == 1 ? Kind::Handshake : Kind::None;
    default: return Kind::None;
    }
}

// Why an expression did not compile: the message and where, as a 0-based offset into the
// expression and a length (at least 1, the end of the text included).
struct Error {
    QString message;
    int position = -1;
    int length = 0;
    bool isError() const { return position >= 0; }
};

class Program
{
public:
    // Compiles text. An expression of blanks only gives null without an error (no filter);
    // a mistake gives null and says what and where in error.
    static std::shared_ptr<const Program> compile(const QString& text, Error* error);

    bool matches(const Packet& p) const;
    // Whether the expression looks at the transfer holding a packet (transfer.type, request,
    // class), and at its class.
    bool usesTransfer() const { return needsTransfer; }
    bool usesClass() const { return needsClass; }
    bool usesResult() const { return needsResult; }
    const QString& text() const { return source; }

    // Node of the expression tree; public for the compiler in the implementation file.
    struct Node;

    Program();
    ~Program();

private:
    bool eval(int node, const Packet& p) const;

    QString source;
    std::vector<Node> nodes;
    int root = -1;
    bool needsTransfer = false;
    bool needsClass = false;
    bool needsResult = false;
};

}  // namespace displayfilter
