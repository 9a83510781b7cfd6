// USB audio, class 1 and 2 (class 0x01; protocol 0x20 is class 2): the class-specific
// interface and endpoint descriptors by subtype, the control requests and their values.
#include "classdecoder.h"

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

namespace classes {

namespace {

// Turns USB audio descriptors and control requests into named, readable fields, for the class 1
// and class 2 layouts alike. The decoder's descriptor() picks a layout by descriptor type,
// subclass and protocol, and the helpers write the fields whose bytes arrived. For audio control
// descriptors it also records the entity's subtype in AudioState under device address and ID.
// Later requestFields() and decodeDataStage() look that entity up to name the control and choose
// the unit of its value. Descriptors therefore have to be decoded before the requests; without
// them, entity requests show their numbers but no names.
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kCsEndpoint = 0x25;
constexpr int kAudioControl = 0x01;
constexpr int kAudioStreaming = 0x02;
constexpr int kVersion2 = 0x20;

// Audio control descriptor subtypes that name an entity (a terminal, unit or clock).
// clang-format off
enum Subtype : uint8_t {
    kHeader = 0x01, kInputTerminal = 0x02, kOutputTerminal = 0x03, kMixerUnit = 0x04,
    kSelectorUnit = 0x05, kFeatureUnit = 0x06,
    kClockSource = 0x0A, kClockSelector = 0x0B, kClockMultiplier = 0x0C,
};
// clang-format on

// The entities of each audio function: subtype by (address, entity ID), to name the controls
// that requests address.
struct AudioState : ClassState {
    // Filled by descriptor() and read by controlOf() and requestFields(). A later descriptor with
    // the same address and ID overwrites the earlier subtype, so the newest one decides how
    // requests read.
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> entities;
};

std::string text(const char* f, double v)
{
    char s[48];
    snprintf(s, sizeof s, f, v);
    return s;
}

// The tables are indexed by subtype, so the order of their entries matters. From 7 on the versions
// differ: 7 is a Processing Unit in class 1 but an Effect Unit in class 2. An unknown subtype
// gives an empty string, not null, and descriptor() tests for that by the first character.
const char* controlSubtypeName(unsigned s, bool v2)
{
    // clang-format off
    static const char* const names1[] = {"", "Header", "Input Terminal", "Output Terminal", "Mixer Unit",
                                         "Selector Unit", "Feature Unit", "Processing Unit", "Extension Unit"};
    static const char* const names2[] = {"", "Header", "Input Terminal", "Output Terminal", "Mixer Unit",
                                         "Selector Unit", "Feature Unit", "Effect Unit", "Processing Unit",
                                         "Extension Unit", "Clock Source", "Clock Selector", "Clock Multiplier",
                                         "Sample Rate Converter"};
    // clang-format on
    if (v2)
        return s < sizeof names2 / sizeof names2[0] ? names2[s] : "";
    return s < sizeof names1 / sizeof names1[0] ? names1[s] : "";
}

const char* terminalTypeName(unsigned t)
{
    switch (t) {
    case 0x0101: return "USB Streaming";
    case 0x01FF: return "USB Vendor Specific";
    case 0x0201: return "Microphone";
    case 0x0202: return "Desktop Microphone";
    case 0x0203: return "Personal Microphone";
    case 0x0204: return "Omni-directional Microphone";
    case 0x0205: return "Microphone Array";
    case 0x0301: return "Speaker";
    case 0x0302: return "Headphones";
    case 0x0303: return "Head Mounted Display Audio";
    case 0x0304: return "Desktop Speaker";
    case 0x0305: return "Room Speaker";
    case 0x0306: return "Communication Speaker";
    case 0x0307: return "Low Frequency Effects Speaker";
    case 0x0402: return "Headset";
    case 0x0603: return "Line Connector";
    case 0x0605: return "S/PDIF Interface";
    default: return "";
    }
}

const char* featureControlName(unsigned cs)
{
    // clang-format off
    static const char* const names[] = {"", "Mute", "Volume", "Bass", "Mid", "Treble", "Graphic Equalizer",
                                        "Automatic Gain", "Delay", "Bass Boost", "Loudness", "Input Gain",
                                        "Input Gain Pad", "Phase Inverter", "Underflow", "Overflow", "Latency"};
    // clang-format on
    return cs < sizeof names / sizeof names[0] ? names[cs] : "";
}

const char* formatTagName(unsigned t)
{
    static const char* const names[] = {"", "PCM", "PCM8", "IEEE Float", "A-law", "mu-law"};
    return t < sizeof names / sizeof names[0] ? names[t] : "";
}

// The 2-bit control fields of a class 2 bmControls: none, read-only, host programmable.
const char* access2(unsigned v)
{
    static const char* const names[] = {"Not Present", "Read Only", "Invalid", "Host Programmable"};
    // The mask keeps the index within the four names and lets callers pass a shifted byte as it
    // is: access2(c >> 2) reads bits 2 and 3 whatever lies above them.
    return names[v & 3];
}

// The feature unit controls present for one channel: class 1 a bit each, class 2 two bits each.
void featureControls(DetailWriter& w, const std::string& field, uint32_t c, bool v2, size_t bytes)
{
    if (bytes == 4)
        w.hex8(field.c_str(), c);
    else if (bytes == 2)
        w.hex4(field.c_str(), c);
    else
        w.hex2(field.c_str(), c);
    // The loop ends at the version's limit of controls or at the last bit of the field, whichever
    // comes first. A class 1 field of one byte gives 8 controls, one of two bytes gives 10. In
    // class 2, c = 0x0D holds the pairs 1 and 3, so Mute is Read Only and Volume is Host
    // Programmable.
    for (unsigned i = 0; i < (v2 ? 16u : 10u) && i < bytes * (v2 ? 4 : 8); ++i) {
        const unsigned v = v2 ? (c >> (2 * i)) & 3 : (c >> i) & 1;
        if (v)
            w.hex2(("     " + std::string(featureControlName(i + 1))).c_str(), v, v2 ? access2(v) : "Present");
    }
}

// Class 2 puts bCategory at offset 5, which moves wTotalLength to 6, and it has no interface list,
// hence the early return. Class 1 ends with the numbers of the interfaces that belong to the
// function.
void header(const ByteReader& r, DetailWriter& w, bool v2)
{
    if (r.has(3, 2))
        w.hex4("bcdADC", r.u16(3));
    if (v2) {
        if (r.has(5, 1))
            w.hex2("bCategory", r.u8(5));
        if (r.has(6, 2))
            w.dec("wTotalLength", r.u16(6));
        if (r.has(8, 1))
            w.hex2("bmControls", r.u8(8));
        return;
    }
    if (r.has(5, 2))
        w.dec("wTotalLength", r.u16(5));
    if (!r.has(7, 1))
        return;
    w.dec("bInCollection", r.u8(7));
    for (size_t i = 0; i < r.u8(7) && r.has(8 + i, 1); ++i)
        w.dec(("baInterfaceNr(" + std::to_string(i + 1) + ")").c_str(), r.u8(8 + i));
}

// The fields from offset on, named in order; widths 1, 2 or 4 bytes. Stops at the first field
// that did not arrive.
struct Field {
    const char* name;
    uint8_t width;
    enum Kind : uint8_t { Dec, Hex, Terminal } kind;
};

void fields(const ByteReader& r, DetailWriter& w, size_t offset, std::initializer_list<Field> list)
{
    for (const Field& f : list) {
        if (!r.has(offset, f.width))
            return;
        const uint32_t v = f.width == 1 ? r.u8(offset) : f.width == 2 ? r.u16(offset) : r.u32(offset);
        if (f.kind == Field::Dec)
            w.dec(f.name, v);
        else if (f.kind == Field::Terminal)
            w.hex4(f.name, v, terminalTypeName(v));
        else if (f.width == 4)
            w.hex8(f.name, v);
        else if (f.width == 2)
            w.hex4(f.name, v);
        else
            w.hex2(f.name, v);
        // No field carries its own offset, so the order and widths in the list must match the
        // layout. From start 3, the class 1 input terminal has bTerminalID at 3, wTerminalType at
        // 4 and bAssocTerminal at 6.
        offset += f.width;
    }
}

void controlDescriptor(const ByteReader& r, DetailWriter& w, unsigned subtype, bool v2)
{
    using F = Field;
    switch (subtype) {
    case kHeader: header(r, w, v2); break;
    case kInputTerminal:
        // clang-format off
        if (v2)
            fields(r, w, 3, {{"bTerminalID", 1, F::Dec}, {"wTerminalType", 2, F::Terminal}, {"bAssocTerminal", 1, F::Dec},
                             {"bCSourceID", 1, F::Dec}, {"bNrChannels", 1, F::Dec}, {"bmChannelConfig", 4, F::Hex},
                             {"iChannelNames", 1, F::Hex}, {"bmControls", 2, F::Hex}, {"iTerminal", 1, F::Hex}});
        else
            fields(r, w, 3, {{"bTerminalID", 1, F::Dec}, {"wTerminalType", 2, F::Terminal}, {"bAssocTerminal", 1, F::Dec},
                             {"bNrChannels", 1, F::Dec}, {"wChannelConfig", 2, F::Hex}, {"iChannelNames", 1, F::Hex},
                             {"iTerminal", 1, F::Hex}});
        // clang-format on
        break;
    case kOutputTerminal:
        // clang-format off
        if (v2)
            fields(r, w, 3, {{"bTerminalID", 1, F::Dec}, {"wTerminalType", 2, F::Terminal}, {"bAssocTerminal", 1, F::Dec},
                             {"bSourceID", 1, F::Dec}, {"bCSourceID", 1, F::Dec}, {"bmControls", 2, F::Hex},
                             {"iTerminal", 1, F::Hex}});
        else
            fields(r, w, 3, {{"bTerminalID", 1, F::Dec}, {"wTerminalType", 2, F::Terminal}, {"bAssocTerminal", 1, F::Dec},
                             {"bSourceID", 1, F::Dec}, {"iTerminal", 1, F::Hex}});
        // clang-format on
        break;
    case kFeatureUnit: {
        fields(r, w, 3, {{"bUnitID", 1, F::Dec}, {"bSourceID", 1, F::Dec}});
        // Class 2 control fields are 4 bytes each and start right after bSourceID. Class 1 states
        // its own width in bControlSize at offset 5, so its fields start at 6.
        size_t size = 4, first = 5;
        if (!v2) {
            if (!r.has(5, 1))
                break;
            size = r.u8(5);
            first = 6;
            w.dec("bControlSize", size);
            // A size of 0 would keep the loop below from ever advancing, and more than 4 bytes
            // would not fit the 32-bit value c.
            if (size == 0 || size > 4)
                break;
        }
        // One entry per channel, the master channel 0 first; the string index closes it.
        size_t ch = 0, off = first;
        // The strict comparison keeps one byte back for iFeature. For a class 1 unit of 10 bytes
        // with bControlSize 1, entries are read at 6, 7 and 8 (master and two channels), and
        // offset 9 is the string index.
        for (; off + size < r.size; off += size, ++ch) {
            uint32_t c = 0;
            for (size_t b = 0; b < size; ++b)
                c |= uint32_t(r.u8(off + b)) << (8 * b);
            featureControls(w, "bmaControls(" + std::to_string(ch) + ")", c, v2, size);
        }
        if (off < r.size)
            w.hex2("iFeature", r.u8(r.size - 1));
        break;
    }
    case kClockSource:
        if (!v2)
            break;
        if (r.has(3, 1))
            w.dec("bClockID", r.u8(3));
        if (r.has(4, 1)) {
            static const char* const types[] = {"External", "Internal Fixed", "Internal Variable",
                                                "Internal Programmable"};
            const unsigned a = r.u8(4);
            w.hex2("bmAttributes", a);
            w.hex2("     Clock Type", a & 3, types[a & 3]);
            w.hex2("     Synchronized to SOF", (a >> 2) & 1, (a & 4) ? "Yes" : "No");
        }
        if (r.has(5, 1)) {
            const unsigned c = r.u8(5);
            w.hex2("bmControls", c);
            w.hex2("     Clock Frequency", c & 3, access2(c));
            w.hex2("     Clock Validity", (c >> 2) & 3, access2(c >> 2));
        }
        fields(r, w, 6, {{"bAssocTerminal", 1, F::Dec}, {"iClockSource", 1, F::Hex}});
        break;
    case kClockMultiplier:
        // clang-format off
        if (v2)
            fields(r, w, 3, {{"bClockID", 1, F::Dec}, {"bCSourceID", 1, F::Dec}, {"bmControls", 1, F::Hex},
                             {"iClockMultiplier", 1, F::Hex}});
        // clang-format on
        break;
    // These three share a layout: own ID at 3, number of inputs at 4, then one source ID per input
    // from 5. Only the field names differ, as the clock selector calls its ID and its sources by
    // clock names.
    case kSelectorUnit:
    case kMixerUnit:
    case kClockSelector:
        if (r.has(3, 1))
            w.dec(subtype == kClockSelector ? "bClockID" : "bUnitID", r.u8(3));
        if (r.has(4, 1))
            w.dec("bNrInPins", r.u8(4));
        // has(4, 1) is repeated in the condition so that the count is not read when it did not
        // arrive; the last check stops the list where the data ends.
        for (size_t i = 0; r.has(4, 1) && i < r.u8(4) && r.has(5 + i, 1); ++i)
            w.dec(((subtype == kClockSelector ? "baCSourceID(" : "baSourceID(") + std::to_string(i + 1) + ")").c_str(),
                  r.u8(5 + i));
        // What follows the source list differs by subtype, so it is shown as raw bytes. With two
        // inputs it starts at offset 7. The size comparison also keeps the subtraction from
        // wrapping below zero when the count claims more inputs than arrived.
        if (r.has(4, 1) && r.size > 5u + r.u8(4))
            w.text("data", hexBytes(r.p + 5 + r.u8(4), r.size - 5 - r.u8(4)));
        break;
    default:
        if (r.size > 3)
            w.text("data", hexBytes(r.p + 3, r.size - 3));
        break;
    }
}

void streamingDescriptor(const ByteReader& r, DetailWriter& w, unsigned subtype, bool v2)
{
    using F = Field;
    // Subtype 0x01 is the general descriptor and 0x02 the format type, each with its own layout
    // per version. Class 2 lists no frequencies here, since its rates belong to the clock source.
    if (subtype == 0x01 && v2) {
        // clang-format off
        fields(r, w, 3, {{"bTerminalLink", 1, F::Dec}, {"bmControls", 1, F::Hex}, {"bFormatType", 1, F::Dec},
                         {"bmFormats", 4, F::Hex}, {"bNrChannels", 1, F::Dec}, {"bmChannelConfig", 4, F::Hex},
                         {"iChannelNames", 1, F::Hex}});
        // clang-format on
    } else if (subtype == 0x01) {
        fields(r, w, 3, {{"bTerminalLink", 1, F::Dec}, {"bDelay", 1, F::Dec}});
        if (r.has(5, 2))
            w.hex4("wFormatTag", r.u16(5), formatTagName(r.u16(5)));
    } else if (subtype == 0x02 && v2) {
        fields(r, w, 3, {{"bFormatType", 1, F::Dec}, {"bSubslotSize", 1, F::Dec}, {"bBitResolution", 1, F::Dec}});
    } else if (subtype == 0x02) {
        // clang-format off
        fields(r, w, 3, {{"bFormatType", 1, F::Dec}, {"bNrChannels", 1, F::Dec}, {"bSubframeSize", 1, F::Dec},
                         {"bBitResolution", 1, F::Dec}, {"bSamFreqType", 1, F::Dec}});
        // clang-format on
        // A continuous range (type 0: lower and upper) or a list of frequencies, 3 bytes each.
        if (!r.has(7, 1))
            return;
        // A type of 0 does not mean an empty list but one range, hence two entries, lower and
        // upper.
        const size_t n = r.u8(7) == 0 ? 2 : r.u8(7);
        for (size_t i = 0; i < n && r.has(8 + 3 * i, 3); ++i) {
            // Joins the low 16 bits with the third byte: 00 77 01 gives 0x7700 | 0x10000 = 96000
            // Hz.
            const unsigned f = r.u16(8 + 3 * i) | r.u8(10 + 3 * i) << 16;
            const std::string name =
                r.u8(7) == 0 ? (i == 0 ? "tLowerSamFreq" : "tUpperSamFreq") : "tSamFreq(" + std::to_string(i + 1) + ")";
            w.dec(name.c_str(), f, "Hz");
        }
    } else if (r.size > 3) {
        w.text("data", hexBytes(r.p + 3, r.size - 3));
    }
}

void endpointDescriptor(const ByteReader& r, DetailWriter& w, bool v2)
{
    if (!r.has(3, 1))
        return;
    const unsigned a = r.u8(3);
    w.hex2("bmAttributes", a);
    if (!v2) {
        w.hex2("     Sampling Frequency", a & 1, (a & 1) ? "Yes" : "No");
        w.hex2("     Pitch", (a >> 1) & 1, (a & 2) ? "Yes" : "No");
    }
    w.hex2("     MaxPacketsOnly", a >> 7, (a & 0x80) ? "Yes" : "No");
    size_t off = 4;
    if (v2 && r.has(4, 1)) {
        const unsigned c = r.u8(4);
        w.hex2("bmControls", c);
        w.hex2("     Pitch", c & 3, access2(c));
        w.hex2("     Data Overrun", (c >> 2) & 3, access2(c >> 2));
        w.hex2("     Data Underrun", (c >> 4) & 3, access2(c >> 4));
        // The extra byte moves the lock delay fields by one: wLockDelay stands at 5 in class 1 and
        // at 6 in class 2.
        off = 5;
    }
    static const char* const units[] = {"Undefined", "Milliseconds", "Decoded PCM Samples"};
    if (r.has(off, 1))
        w.dec("bLockDelayUnits", r.u8(off), r.u8(off) < 3 ? units[r.u8(off)] : "");
    if (r.has(off + 1, 2))
        w.dec("wLockDelay", r.u16(off + 1));
}

// How a request's control reads: by the entity the request addresses.
enum class Unit { None, Boolean, Decibel, Hertz };

// The defaults stand for an unknown control. controlOf() never sets name to null, so callers may
// test *name directly.
struct Control {
    const char* name = "";
    Unit unit = Unit::None;
};

// Finds which control a request addresses, from the selector in the high byte of wValue. Endpoint
// requests are settled by the version alone and return first, as their wIndex holds no entity ID.
// The others need the entity recorded from the descriptors, because selector 1 means Mute for a
// feature unit but Sampling Frequency for a clock source. With no state or no such entity the
// result stays empty.
Control controlOf(const ClassContext& c, const SetupDataPackage& s)
{
    const unsigned cs = s.wValue >> 8;
    const bool v2 = c.code.protocol == kVersion2;
    Control out;
    if ((s.bmRequestType & 0x1F) == 2) {
        // An endpoint's controls: class 1 sampling frequency and pitch; class 2 pitch and the
        // overrun and underrun reports.
        static const char* const names1[] = {"", "Sampling Frequency", "Pitch"};
        static const char* const names2[] = {"", "Pitch", "Data Overrun", "Data Underrun"};
        out.name = v2 ? (cs < 4 ? names2[cs] : "") : (cs < 3 ? names1[cs] : "");
        out.unit = !v2 && cs == 1 ? Unit::Hertz : (cs ? Unit::Boolean : Unit::None);
        return out;
    }
    const auto* state = static_cast<const AudioState*>(c.state);
    if (!state)
        return out;
    // The entity ID is the high byte of wIndex, the interface the low one: 0x0201 is entity 2 on
    // interface 1.
    const auto it = state->entities.find({c.address, uint8_t(s.wIndex >> 8)});
    if (it == state->entities.end())
        return out;
    switch (it->second) {
    case kFeatureUnit:
        out.name = featureControlName(cs);
        // On or off: mute, automatic gain, bass boost, loudness. Decibels: volume, input gain and
        // its pad. The rest have no unit and show as plain numbers.
        out.unit = cs == 1 || cs == 7 || cs == 9 || cs == 10 ? Unit::Boolean
                   : cs == 2 || cs == 11 || cs == 12         ? Unit::Decibel
                                                             : Unit::None;
        break;
    case kClockSource:
        out.name = cs == 1 ? "Sampling Frequency" : cs == 2 ? "Clock Validity" : "";
        out.unit = cs == 1 ? Unit::Hertz : cs == 2 ? Unit::Boolean : Unit::None;
        break;
    case kClockSelector: out.name = cs == 1 ? "Clock Selector" : ""; break;
    default: break;
    }
    return out;
}

std::string valueText(Unit unit, uint32_t v, size_t width)
{
    switch (unit) {
    case Unit::Boolean: return v ? "On" : "Off";
    // A signed 16-bit value in steps of 1/256 dB: 0xF600 is -2560, shown as -10.00 dB. The cast is
    // what keeps attenuation negative. Other widths get no text.
    case Unit::Decibel: return width == 2 ? text("%.2f dB", int16_t(v) / 256.0) : "";
    case Unit::Hertz: return "Hz";
    default: return "";
    }
}

// width must be 1 to 4, as it indexes the prefix table, and off + width must lie within the data;
// decodeDataStage() checks both before it calls. One byte of CUR becomes bCUR, two bytes wCUR.
void value(DetailWriter& w, const char* what, Unit unit, const ByteReader& r, size_t off, size_t width)
{
    static const char prefix[] = {'?', 'b', 'w', 't', 'd'};
    const std::string field = prefix[width] + std::string(what);
    const uint32_t v = width == 1   ? r.u8(off)
                       : width == 2 ? r.u16(off)
                       : width == 3 ? r.u16(off) | r.u8(off + 2) << 16
                                    : r.u32(off);
    if (width == 1)
        w.hex2(field.c_str(), v, valueText(unit, v, width));
    else if (width == 2)
        w.hex4(field.c_str(), v, valueText(unit, v, width));
    else
        w.dec(field.c_str(), v, valueText(unit, v, width));
}

class Audio : public ClassDecoder
{
public:
    std::vector<ClassKey> keys() const override { return {{0x01}}; }

    const char* functionName(const ClassCode& c) const override
    {
        // Only protocol 0x20 counts as class 2; any other value is read as class 1, here and in
        // the rest of the decoder.
        const bool v2 = c.protocol == kVersion2;
        switch (c.subclass) {
        case kAudioControl: return v2 ? "Audio Control (UAC2)" : "Audio Control (UAC1)";
        case kAudioStreaming: return v2 ? "Audio Streaming (UAC2)" : "Audio Streaming (UAC1)";
        case 0x03: return "MIDI Streaming";
        default: return "";
        }
    }

    // Class 1 names each request, class 2 has CUR, RANGE and MEM in either direction.
    const char* requestName(const ClassCode& c, uint8_t bmRequestType, uint8_t bRequest) const override
    {
        // Class 2 uses the same code both ways, so the direction bit of bmRequestType tells Get
        // from Set. Class 1 has that bit in the code as well: 0x81 is Get Cur, 0x01 Set Cur.
        const bool get = bmRequestType & 0x80;
        if (c.protocol == kVersion2) {
            switch (bRequest) {
            case 0x01: return get ? "Get Cur" : "Set Cur";
            case 0x02: return get ? "Get Range" : "Set Range";
            case 0x03: return get ? "Get Mem" : "Set Mem";
            default: return nullptr;
            }
        }
        switch (bRequest) {
        case 0x01: return "Set Cur";
        case 0x02: return "Set Min";
        case 0x03: return "Set Max";
        case 0x04: return "Set Res";
        case 0x05: return "Set Mem";
        case 0x81: return "Get Cur";
        case 0x82: return "Get Min";
        case 0x83: return "Get Max";
        case 0x84: return "Get Res";
        case 0x85: return "Get Mem";
        case 0xFF: return "Get Stat";
        default: return nullptr;
        }
    }

    // v takes the fields of wValue, w those of wIndex. The recipient decides how wIndex reads: as
    // an endpoint address, or as an entity ID above an interface number. An entity not yet
    // recorded shows its ID without a name.
    void requestFields(const ClassContext& c, const SetupDataPackage& s, DetailWriter& v,
                       DetailWriter& w) const override
    {
        const Control control = controlOf(c, s);
        v.hex2("     Control Selector", s.wValue >> 8, control.name);
        v.dec("     Channel Number", s.wValue & 0xFF);
        if ((s.bmRequestType & 0x1F) == 2) {
            w.hex2("     Endpoint", s.wIndex & 0xFF);
            return;
        }
        const char* entity = "";
        if (const auto* state = static_cast<const AudioState*>(c.state)) {
            const auto it = state->entities.find({c.address, uint8_t(s.wIndex >> 8)});
            if (it != state->entities.end())
                entity = controlSubtypeName(it->second, c.code.protocol == kVersion2);
        }
        w.dec("     Entity ID", s.wIndex >> 8, entity);
        w.dec("     Interface", s.wIndex & 0xFF);
    }

    // The values of the control requests, in either direction.
    Stage dataStage(const ClassContext& c, const SetupDataPackage& s) const override
    {
        // Bits 5 and 6 of bmRequestType hold the request type, 1 for class: 0xA1 and 0x21 both
        // qualify. A wLength of 0 means there is no value to decode.
        return c.own && ((s.bmRequestType >> 5) & 3) == 1 && s.wLength > 0 ? Stage::Whole : Stage::None;
    }

    void decodeDataStage(ClassContext& c, const SetupDataPackage& s, const uint8_t* data, size_t n,
                         DetailOutput& out) const override
    {
        const ByteReader r{data, n};
        const Control control = controlOf(c, s);
        const bool v2 = c.code.protocol == kVersion2;
        DetailBlock b;
        DetailWriter w(b);
        if (v2 && s.bRequest == 0x02) {
            // A range: wNumSubRanges, then MIN, MAX, RES of 1, 2 or 4 bytes each.
            b.name = "Audio Control Range";
            if (!r.has(0, 2))
                return;
            const size_t count = r.u16(0);
            w.dec("wNumSubRanges", count);
            // The width is not sent, so it is worked out from the length: 14 bytes with count 1
            // give 12 / 3 = 4. A count of 0 must not reach the division and yields width 0, which
            // the next test turns away.
            const size_t width = count ? (n - 2) / (3 * count) : 0;
            // The second half catches what the integer division dropped: 9 bytes with count 1 give
            // width 2, but 2 + 3 * 2 * 1 is 8, so the bytes are shown raw.
            if ((width != 1 && width != 2 && width != 4) || 2 + 3 * width * count != n) {
                if (n > 2)
                    w.text("data", hexBytes(data + 2, n - 2));
            } else {
                for (size_t i = 0; i < count; ++i) {
                    const size_t at = 2 + 3 * width * i;
                    const std::string k = "(" + std::to_string(i + 1) + ")";
                    value(w, ("MIN" + k).c_str(), control.unit, r, at, width);
                    value(w, ("MAX" + k).c_str(), control.unit, r, at + width, width);
                    // A resolution is a step, not a state, so On or Off would mislead.
                    value(w, ("RES" + k).c_str(), control.unit == Unit::Boolean ? Unit::None : control.unit, r,
                          at + 2 * width, width);
                }
            }
        } else {
            b.name = "Audio Control Value";
            // Drops the direction bit of class 1 codes, so that 0x02 and 0x82 both read as MIN.
            const unsigned req = s.bRequest & 0x7F;
            const char* what = v2         ? (s.bRequest == 0x03 ? "MEM" : "CUR")
                               : req == 2 ? "MIN"
                               : req == 3 ? "MAX"
                               : req == 4 ? "RES"
                               : req == 5 ? "MEM"
                                          : "CUR";
            if (*control.name)
                w.text("Control", control.name);
            // value() handles 1 to 4 bytes. Longer or empty data, the class 1 memory requests and
            // Get Stat go out as raw bytes instead.
            if (n >= 1 && n <= 4 && s.bRequest != 0xFF && req != 5)
                value(w, what, req == 4 && control.unit == Unit::Boolean ? Unit::None : control.unit, r, 0, n);
            else
                w.text("data", hexBytes(data, n));
        }
        out.push(b);
    }

    std::vector<uint8_t> chainTypes() const override { return {kCsInterface, kCsEndpoint}; }

    bool descriptor(ClassContext& c, const uint8_t* p, size_t n, DetailBlock& out, size_t&) const override
    {
        // p must have at least two bytes, since the type is read before n is compared. The third
        // byte is needed for the subtype.
        if (!c.own || (p[1] != kCsInterface && p[1] != kCsEndpoint) || n < 3)
            return false;
        // MIDI streaming (subclass 3) gives these types meanings of its own.
        if (p[1] == kCsInterface && c.code.subclass != kAudioControl && c.code.subclass != kAudioStreaming)
            return false;
        const bool v2 = c.code.protocol == kVersion2;
        const ByteReader r{p, n};
        const unsigned subtype = r.u8(2);
        DetailWriter w(out);
        w.dec("bLength", r.u8(0));
        if (p[1] == kCsEndpoint) {
            out.name = "Audio Endpoint Descriptor";
            w.hex2("bDescriptorType", r.u8(1), "CS_ENDPOINT");
            w.hex2("bDescriptorSubtype", subtype, subtype == 1 ? "EP_GENERAL" : "");
            endpointDescriptor(r, w, v2);
            return true;
        }
        w.hex2("bDescriptorType", r.u8(1), "CS_INTERFACE");
        if (c.code.subclass == kAudioStreaming) {
            static const char* const names[] = {"", "AS General", "Format Type", "Format Specific"};
            const char* name = subtype < 4 ? names[subtype] : "";
            out.name = *name ? std::string(name) + " Descriptor" : "Audio Streaming Descriptor";
            w.hex2("bDescriptorSubtype", subtype, name);
            streamingDescriptor(r, w, subtype, v2);
            return true;
        }
        const char* name = controlSubtypeName(subtype, v2);
        out.name = *name ? std::string(name) + " Descriptor" : "Audio Control Descriptor";
        w.hex2("bDescriptorSubtype", subtype, name);
        // After this call byte 3 is taken as the entity's ID. The header is left out because its
        // byte 3 belongs to bcdADC, and streaming descriptors have returned above.
        controlDescriptor(r, w, subtype, v2);
        // Terminals, units and clocks are what the control requests address by ID.
        if (auto* state = static_cast<AudioState*>(c.state))
            if (subtype != kHeader && r.has(3, 1))
                state->entities[{c.address, uint8_t(r.u8(3))}] = uint8_t(subtype);
        return true;
    }

    // Must be an AudioState, since the other methods static_cast the state to it. The decoder
    // itself is one shared const object and keeps nothing between calls.
    std::unique_ptr<ClassState> newState() const override { return std::make_unique<AudioState>(); }
};

}  // namespace

const ClassDecoder& audio()
{
    static const Audio decoder;
    return decoder;
}

}  // namespace classes
