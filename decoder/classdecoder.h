// What a class decoder is: the hooks through which the USB core hands a class its requests,
// its descriptors and its endpoints' payloads. The core knows no class by itself; each class
// decoder lives in its own file under classes/ and is listed once in classregistry.cpp.
#pragma once

#include "detailblock.h"
#include "usbrecords.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The class, subclass and protocol codes of an interface (or of a device that names its class
// in its device descriptor); -1 for a code no descriptor said.
struct ClassCode {
    int cls = -1;
    int subclass = -1;
    int protocol = -1;

    bool known() const { return cls >= 0; }
    bool operator==(const ClassCode& o) const
    {
        return cls == o.cls && subclass == o.subclass && protocol == o.protocol;
    }
    bool operator<(const ClassCode& o) const
    {
        return cls != o.cls ? cls < o.cls : subclass != o.subclass ? subclass < o.subclass : protocol < o.protocol;
    }
    // One 32-bit word for a row record: 0 when the class is not known.
    uint32_t pack() const
    {
        if (cls < 0)
            return 0;
        return 0x80000000u | uint32_t(cls & 0xFF) | (subclass >= 0 ? uint32_t(subclass & 0xFF) << 8 | 1u << 24 : 0) |
               (protocol >= 0 ? uint32_t(protocol & 0xFF) << 16 | 1u << 25 : 0);
    }
    static ClassCode unpack(uint32_t v)
    {
        ClassCode c;
        if (!(v & 0x80000000u))
            return c;
        c.cls = int(v & 0xFF);
        if (v & 1u << 24)
            c.subclass = int((v >> 8) & 0xFF);
        if (v & 1u << 25)
            c.protocol = int((v >> 16) & 0xFF);
        return c;
    }
};

// A registration key: -1 in subclass or protocol matches any code.
struct ClassKey {
    int cls;
    int subclass = -1;
    int protocol = -1;
};

// What a class decoder keeps for one decoder instance (a report descriptor's layout, the units
// of an audio function); made by ClassDecoder::newState, owned by ClassStates.
class ClassState
{
public:
    virtual ~ClassState() = default;
};

// Where a class decoder's detail blocks go.
class DetailOutput
{
public:
    virtual ~DetailOutput() = default;
    virtual void push(const DetailBlock& block) = 0;
};

// The situation a hook is called in.
struct ClassContext {
    uint8_t address = 0;
    // The interface (or device) the request, descriptor or endpoint belongs to.
    ClassCode code;
    // The interface number, -1 when not known (a request to the device).
    int interface = -1;
    // Whether this decoder is the one registered for code. A hook called with own false is
    // asked about something no class decoder of its own took (a descriptor outside any known
    // interface, a request to a device whose class is not known).
    bool own = true;
    ClassState* state = nullptr;
};

class ClassDecoder
{
public:
    virtual ~ClassDecoder() = default;

    // The codes this decoder is registered for (most specific wins when several match).
    virtual std::vector<ClassKey> keys() const = 0;
    // A name for what an interface of this code does, shown in the device tree after its codes;
    // "" when the class name says it all.
    virtual const char* functionName(const ClassCode&) const { return ""; }
    // Name of class request bRequest (bmRequestType type 1) sent to an interface or device of
    // code; null when the class has none.
    virtual const char* requestName(const ClassCode&, uint8_t /*bmRequestType*/, uint8_t) const { return nullptr; }
    // Whether that class request asks for a descriptor, its wValue naming the descriptor's type
    // and index.
    virtual bool requestsDescriptor(const ClassCode&, uint8_t /*bmRequestType*/, uint8_t) const { return false; }
    // Lines of a class request's detail block below its wValue and below its wIndex: what they say.
    virtual void requestFields(const ClassContext&, const SetupDataPackage&, DetailWriter& /*value*/,
                               DetailWriter& /*index*/) const
    {}
    // Whether the data stage of this request (any type) is the class's to decode: a chain of
    // descriptors (walk) or one structure (whole, handed to dataStage).
    enum class Stage { None, Walk, Whole };
    virtual Stage dataStage(const ClassContext&, const SetupDataPackage&) const { return Stage::None; }
    virtual void decodeDataStage(ClassContext&, const SetupDataPackage&, const uint8_t*, size_t, DetailOutput&) const {}
    // Descriptor types this class sends in a descriptor chain (a GET_DESCRIPTOR of one of them
    // is walked).
    virtual std::vector<uint8_t> chainTypes() const { return {}; }
    // A class descriptor of a chain (n bytes arrived of it, at least 2): true and out filled
    // when decoded; full is the length of its form with all its fields, when more than bLength.
    virtual bool descriptor(ClassContext&, const uint8_t*, size_t, DetailBlock&, size_t&) const { return false; }
    // The payload of a bulk, interrupt or isochronous data packet (transferType 1..3) on an
    // endpoint of an interface of this class.
    virtual void payload(ClassContext&, unsigned, bool, const uint8_t*, size_t, DetailOutput&) const {}
    virtual std::unique_ptr<ClassState> newState() const { return nullptr; }
};
