// The class decoders by (class, subclass, protocol), and the calls the USB core makes on them.
#pragma once

#include "classdecoder.h"

#include <memory>
#include <string>
#include <vector>

namespace classregistry {

// Every registered decoder, in registration order.
const std::vector<const ClassDecoder*>& all();
// The decoder registered for code, the most specific key first; null when none is.
const ClassDecoder* find(const ClassCode& code);

// Where find(code) is in all(), -1 when no decoder is registered for code.
int indexOf(const ClassCode& code);
// Name of class request bRequest sent to code's interface or device; "Class Request" when no
// decoder names it.
const char* requestName(const ClassCode& code, uint8_t bmRequestType, uint8_t bRequest);
// Whether that class request asks for a descriptor (its decoder says so); false when no
// decoder is registered for code.
bool requestsDescriptor(const ClassCode& code, uint8_t bmRequestType, uint8_t bRequest);
// What find(code) calls the interface's function; "" for none.
const char* functionName(const ClassCode& code);
// Whether some class sends descriptors of this type in a chain.
bool isChainType(uint8_t type);

}  // namespace classregistry

class ClassStates;

namespace classregistry {

// The hooks as the core calls them: the decoder of c.code first (own), then, for what it does
// not take, every other decoder (not own). c.own and c.state are filled in per decoder;
// states may be null (no decoder keeps anything then).

// A class descriptor of a chain under c.code's interface; full as ClassDecoder::descriptor.
bool decodeDescriptor(ClassContext c, ClassStates* states, const uint8_t* p, size_t n, DetailBlock& out, size_t& full);
// Who decodes the data stage of request s, and how; null and Stage::None for nobody.
const ClassDecoder* dataStageOf(ClassContext& c, ClassStates* states, const SetupDataPackage& s,
                                ClassDecoder::Stage& stage);
// The extra lines of a class request's detail block, from the decoder of c.code.
void requestFields(ClassContext c, ClassStates* states, const SetupDataPackage& s, DetailWriter& value,
                   DetailWriter& index);
// A data packet's payload on an endpoint of c.code's interface, for its decoder only.
void payload(ClassContext c, ClassStates* states, unsigned transferType, bool in, const uint8_t* data, size_t n,
             DetailOutput& out);

}  // namespace classregistry

// The states of the class decoders for one decoder instance, made when first asked for.
class ClassStates
{
public:
    ClassStates();
    ~ClassStates();
    ClassStates(ClassStates&&) noexcept;
    ClassStates& operator=(ClassStates&&) noexcept;
    ClassState* of(const ClassDecoder& decoder);

private:
    std::vector<std::unique_ptr<ClassState>> states;  // by registration index
};
