// Display filter expressions: compiled once, then evaluated against each decoded packet.
#include "displayfilternode.h"

#include "crc.h"
#include "dataparse.h"
#include "usbrecords.h"

#include <algorithm>
#include <cstring>

namespace displayfilter {

namespace {

// Both sides arrive from eval() as int64_t, so a 32-bit length and a time in nanoseconds go
// through the same six operators without being narrowed.
template <typename T>
bool compare(T a, Cmp c, T b)
{
    switch (c) {
    case Cmp::Eq: return a == b;
    case Cmp::Ne: return a != b;
    case Cmp::Lt: return a < b;
    case Cmp::Le: return a <= b;
    case Cmp::Gt: return a > b;
    case Cmp::Ge: return a >= b;
    }
    return false;
}

// 1 good, 2 bad, 0 when the packet has no CRC to check.
int crcState(const Packet& p)
{
    if (p.length == 0)
        return 0;
    switch (p.bytes[0]) {
    case Pid::SOF:
    case Pid::SETUP:
    case Pid::IN:
    case Pid::OUT:
    case Pid::PING:
        // A token needs its PID and the two bytes that hold its CRC5. A shorter one counts as
        // having no CRC rather than a bad one, so neither "crc == good" nor "crc == bad" matches
        // it.
        if (p.length < 3)
            return 0;
        break;
    case Pid::SPLIT:
        if (p.length < 4)
            return 0;
        break;
    case Pid::DATA0:
    case Pid::DATA1:
    case Pid::DATA2:
    case Pid::MDATA:
        if (p.length < 3)
            return 0;
        break;
    default: return 0;
    }
    return usbcrc::packetError(p.bytes, p.length).empty() ? 1 : 2;
}

// The field's value as a number; false when the packet does not have it.
bool numberOf(Field f, const Packet& p, int64_t& v)
{
    // The return value, not v, tells whether the packet has the field. Result::None passes as a
    // real value, so "transaction.result == none" can match, while NoTransaction counts as absent.
    switch (f) {
    case Field::Pid: v = p.length ? p.bytes[0] : 0; return p.length > 0;
    case Field::Kind: v = int(kindOf(p.bytes, p.length)); return v != int(Kind::None);
    case Field::Addr: v = p.addr; return p.addr != kNoValue;
    case Field::Ep: v = p.ep; return p.ep != kNoValue;
    case Field::Dir: v = int(p.dir); return p.dir != Dir::None;
    case Field::Len: v = p.length; return true;
    case Field::Crc: v = crcState(p); return v != 0;
    case Field::Time: v = int64_t(p.time); return true;
    case Field::Frame: v = p.number; return true;
    case Field::Result: v = int(p.result); return p.result != Result::NoTransaction;
    case Field::TransferType: v = p.transferType; return p.transferType != kNoValue;
    case Field::Request: v = p.bRequest; return p.bRequest >= 0;
    case Field::Class: v = p.cls; return p.cls >= 0;
    case Field::Data: return false;
    }
    return false;
}

// The payload of a data packet (between PID and CRC16); false for any other packet.
bool payloadOf(const Packet& p, const uint8_t*& data, uint32_t& n)
{
    if (kindOf(p.bytes, p.length) != Kind::Data || p.length < 3)
        return false;
    data = p.bytes + 1;
    // The 3 bytes are the PID and the CRC16: a packet of 11 bytes has a payload of 8, and one of 3
    // has an empty payload that still counts as present.
    n = p.length - 3;
    return true;
}

// A request name as normalized() makes it, into out: compared for each packet, so without
// allocating (names are short; a longer one goes through normalized()).
size_t normalizeInto(const char* name, char* out, size_t room)
{
    size_t n = 0;
    for (const char* c = name; *c && n < room; ++c) {
        const unsigned char u = static_cast<unsigned char>(*c);
        if (u >= 'A' && u <= 'Z')
            out[n++] = char(u - 'A' + 'a');
        else if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u >= 0x80)
            out[n++] = char(u);
    }
    return n;
}

// want must already be normalized, as the compiler leaves it in Node::text. Normalizing never
// lengthens a name, so one of up to 255 bytes fits the buffer whole and is not cut.
bool nameEquals(const char* name, const std::string& want)
{
    if (std::strlen(name) > 255)
        return normalized(name, std::strlen(name)) == want;
    char buf[256];
    const size_t n = normalizeInto(name, buf, sizeof buf);
    return n == want.size() && std::memcmp(buf, want.data(), n) == 0;
}

bool nameContains(const char* name, const std::string& part)
{
    if (std::strlen(name) > 255)
        return normalized(name, std::strlen(name)).find(part) != std::string::npos;
    char buf[256];
    const size_t n = normalizeInto(name, buf, sizeof buf);
    return std::search(buf, buf + n, part.begin(), part.end()) != buf + n;
}

// needle must not be empty, since its first byte is read at once; parseBytes() refuses a value
// without digits.
bool contains(const uint8_t* hay, uint32_t n, const std::vector<uint8_t>& needle)
{
    if (needle.size() > n)
        return false;
    const uint8_t first = needle[0];
    // One past the last place where the needle still fits: 8 bytes and a needle of 2 give hay + 7,
    // so the last start is offset 6 and memcmp stays inside the payload.
    const uint8_t* end = hay + (n - needle.size()) + 1;
    for (const uint8_t* at = hay; at < end; ++at) {
        at = static_cast<const uint8_t*>(std::memchr(at, first, size_t(end - at)));
        if (!at)
            return false;
        if (std::memcmp(at, needle.data(), needle.size()) == 0)
            return true;
    }
    return false;
}

}  // namespace

Program::Program() = default;
Program::~Program() = default;

std::shared_ptr<const Program> Program::compile(const QString& text, Error* error)
{
    if (error)
        *error = Error();
    if (text.trimmed().isEmpty())
        return nullptr;
    auto program = std::make_shared<Program>();
    program->source = text;
    Error mistake;
    uint32_t used = 0;
    const int root = compileExpression(text, program->nodes, mistake, used);
    if (root < 0) {
        if (error)
            *error = mistake;
        return nullptr;
    }
    program->root = root;
    // Each bit of used stands for one Field. The class counts as transfer information too, so an
    // expression naming only class sets both needsTransfer and needsClass.
    program->needsTransfer =
        used & (1u << unsigned(Field::TransferType) | 1u << unsigned(Field::Request) | 1u << unsigned(Field::Class));
    program->needsClass = used & (1u << unsigned(Field::Class));
    program->needsResult = used & (1u << unsigned(Field::Result));
    return program;
}

bool Program::matches(const Packet& p) const
{
    return root >= 0 && eval(root, p);
}

// Walks the tree from node i, skipping the right side once the left decides. A test on a field the
// packet lacks is false even for "!=", but Not turns that around: without an address, "addr != 5"
// is false and "!(addr == 5)" is true.
bool Program::eval(int i, const Packet& p) const
{
    const Node& n = nodes[size_t(i)];
    switch (n.op) {
    case Node::And: return eval(n.left, p) && eval(n.right, p);
    case Node::Or: return eval(n.left, p) || eval(n.right, p);
    case Node::Not: return !eval(n.left, p);
    case Node::Present:
    case Node::Compare:
    case Node::Contains: break;
    }

    if (n.field == Field::Data) {
        const uint8_t* data;
        uint32_t size;
        if (!payloadOf(p, data, size))
            return false;
        if (n.sliceStart >= 0) {
            // The slice must fit whole: data[6:4] needs 10 bytes and is false on a payload of 8.
            // Both numbers come from non-negative ints, so their sum cannot wrap in 32 bits.
            if (uint32_t(n.sliceStart) + uint32_t(n.sliceLength) > size)
                return false;
            data += n.sliceStart;
            size = uint32_t(n.sliceLength);
        }
        if (n.op == Node::Present)
            return true;
        if (n.op == Node::Contains)
            return contains(data, size, n.bytes);
        const bool same = size == n.bytes.size() && std::memcmp(data, n.bytes.data(), size) == 0;
        // Only "==" and "!=" get here, because the compiler refuses ordering operators on data.
        return n.cmp == Cmp::Eq ? same : !same;
    }

    // A non-empty text means the request was written as a name; one written as a number leaves
    // text empty and is compared through numberOf().
    if (n.field == Field::Request && !n.text.empty()) {
        if (p.bRequest < 0 || p.bmRequestType < 0)
            return false;
        const char* name =
            dataParse::requestName(uint8_t(p.bmRequestType), uint8_t(p.bRequest),
                                   p.classCode ? ClassCode::unpack(p.classCode) : ClassCode{p.cls, -1, -1});
        if (n.op == Node::Contains)
            return nameContains(name, n.text);
        const bool same = nameEquals(name, n.text);
        return n.cmp == Cmp::Eq ? same : !same;
    }

    int64_t v;
    if (!numberOf(n.field, p, v))
        return false;
    if (n.op == Node::Present)
        return true;
    return compare(v, n.cmp, n.value);
}

}  // namespace displayfilter
