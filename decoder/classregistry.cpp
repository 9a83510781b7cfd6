// The registration list of the class decoders and the lookups over it.
#include "classregistry.h"

#include <algorithm>
#include <array>

namespace classes {
// Each class decoder file defines one of these; registering a class is one line below.
#define BUSLENS_CLASS_DECODERS(X)                                                                                      \
    X(hid)                                                                                                             \
    X(massStorage)                                                                                                     \
    X(cdc)                                                                                                             \
    X(hub)                                                                                                             \
    X(dfu)                                                                                                             \
    X(audio)                                                                                                           \
    /* the end of the list */
#define BUSLENS_DECLARE(name) const ClassDecoder& name();
// Expands to one declaration per listed name, inside namespace classes because all() calls them as
// classes::name(). A listed name that has no definition fails at link time.
BUSLENS_CLASS_DECODERS(BUSLENS_DECLARE)
#undef BUSLENS_DECLARE
}  // namespace classes

namespace classregistry {

namespace {

// A negative subclass or protocol in the key accepts whatever the code has there; the class must
// be equal.
bool matches(const ClassKey& k, const ClassCode& c)
{
    return k.cls == c.cls && (k.subclass < 0 || k.subclass == c.subclass) &&
           (k.protocol < 0 || k.protocol == c.protocol);
}

// How specific a key is: a subclass counts more than a protocol.
int specificity(const ClassKey& k)
{
    // Gives 0 to 3. A key with only a subclass scores 2 and beats one with only a protocol, which
    // scores 1; a key with both scores 3.
    return (k.subclass >= 0 ? 2 : 0) + (k.protocol >= 0 ? 1 : 0);
}

// One key with the decoder that gave it. The pointer does not own: decoders are static objects
// behind their accessor functions.
struct Entry {
    ClassKey key;
    const ClassDecoder* decoder;
};

// Every key of every decoder, read once: the lookups run for each request and filtered packet.
const std::vector<Entry>& entries()
{
    // Keys are copied, since keys() returns a temporary vector. The order is registration order,
    // then each decoder's own key order, and find() relies on it to settle ties.
    static const std::vector<Entry> list = [] {
        std::vector<Entry> out;
        for (const ClassDecoder* d : all())
            for (const ClassKey& k : d->keys())
                out.push_back({k, d});
        return out;
    }();
    return list;
}

}  // namespace

const std::vector<const ClassDecoder*>& all()
{
#define BUSLENS_ENTRY(name) &classes::name(),
    // Each entry calls the accessor and takes the address of the decoder it refers to. The
    // position in this list is the index that indexOf() returns and ClassStates stores by, so
    // reordering the macro changes both.
    static const std::vector<const ClassDecoder*> list{BUSLENS_CLASS_DECODERS(BUSLENS_ENTRY)};
#undef BUSLENS_ENTRY
    return list;
}

namespace {

// The keys of each class code, in the order of entries(): find() runs for every data packet of
// a bulk stream.
const std::vector<Entry>& entriesOfClass(int cls)
{
    // A key whose class lies outside 0 to 255 goes into no bucket, so find() can't reach it.
    static const std::array<std::vector<Entry>, 256> byClass = [] {
        std::array<std::vector<Entry>, 256> out;
        for (const Entry& e : entries())
            if (e.key.cls >= 0 && e.key.cls < 256)
                out[size_t(e.key.cls)].push_back(e);
        return out;
    }();
    // Gives an out-of-range class an empty list to return by reference.
    static const std::vector<Entry> none;
    return cls >= 0 && cls < 256 ? byClass[size_t(cls)] : none;
}

}  // namespace

const ClassDecoder* find(const ClassCode& code)
{
    if (!code.known())
        return nullptr;
    const ClassDecoder* best = nullptr;
    // Starts below the lowest score, so a key naming only its class (score 0) can still win. The
    // comparison is strict: of two equally specific keys, the one registered first stays.
    int bestScore = -1;
    for (const Entry& e : entriesOfClass(code.cls))
        if (matches(e.key, code) && specificity(e.key) > bestScore) {
            best = e.decoder;
            bestScore = specificity(e.key);
        }
    return best;
}

int indexOf(const ClassCode& code)
{
    const ClassDecoder* d = find(code);
    const std::vector<const ClassDecoder*>& list = all();
    // Compares addresses, which works because find() hands out the same pointers that all() holds.
    return d ? int(std::find(list.begin(), list.end(), d) - list.begin()) : -1;
}

const char* requestName(const ClassCode& code, uint8_t bmRequestType, uint8_t bRequest)
{
    const ClassDecoder* d = find(code);
    const char* name = d ? d->requestName(code, bmRequestType, bRequest) : nullptr;
    // The fallback covers both a missing decoder and a decoder that returns null for this request.
    return name ? name : "Class Request";
}

bool requestsDescriptor(const ClassCode& code, uint8_t bmRequestType, uint8_t bRequest)
{
    const ClassDecoder* d = find(code);
    return d && d->requestsDescriptor(code, bmRequestType, bRequest);
}

const char* functionName(const ClassCode& code)
{
    const ClassDecoder* d = find(code);
    return d ? d->functionName(code) : "";
}

bool isChainType(uint8_t type)
{
    // Merges the chain types of all decoders, such as 0x21 from HID and 0x29 from the hub. With
    // 256 slots every uint8_t is a valid index.
    static const std::vector<bool> chain = [] {
        std::vector<bool> out(256, false);
        for (const ClassDecoder* d : all())
            for (uint8_t t : d->chainTypes())
                out[t] = true;
        return out;
    }();
    return chain[type];
}

namespace {

// Has to run again before each decoder is called: decoders cast c.state to their own state type,
// so a state left from the previous one would be read as the wrong type.
void bind(ClassContext& c, ClassStates* states, const ClassDecoder& d, bool own)
{
    c.own = own;
    c.state = states ? states->of(d) : nullptr;
}

}  // namespace

bool decodeDescriptor(ClassContext c, ClassStates* states, const uint8_t* p, size_t n, DetailBlock& out, size_t& full)
{
    // Decoders read the type at p[1] without a length check of their own, so shorter input must
    // stop here.
    if (n < 2)
        return false;
    const ClassDecoder* own = find(c.code);
    if (own) {
        bind(c, states, *own, true);
        if (own->descriptor(c, p, n, out, full))
            return true;
    }
    // The first decoder to accept wins, in registration order. A type 0x29 descriptor under
    // another class's interface can reach the hub decoder this way, while HID turns down 0x21 here
    // if the interface's class is known.
    for (const ClassDecoder* d : all()) {
        if (d == own)
            continue;
        bind(c, states, *d, false);
        if (d->descriptor(c, p, n, out, full))
            return true;
    }
    return false;
}

// Here c is a reference, unlike in the other hooks: on success it stays bound to the returned
// decoder, ready for that decoder's decodeDataStage(). After a null return it still holds the
// binding of the last decoder asked.
const ClassDecoder* dataStageOf(ClassContext& c, ClassStates* states, const SetupDataPackage& s,
                                ClassDecoder::Stage& stage)
{
    const ClassDecoder* own = find(c.code);
    if (own) {
        bind(c, states, *own, true);
        stage = own->dataStage(c, s);
        if (stage != ClassDecoder::Stage::None)
            return own;
    }
    for (const ClassDecoder* d : all()) {
        if (d == own)
            continue;
        bind(c, states, *d, false);
        stage = d->dataStage(c, s);
        if (stage != ClassDecoder::Stage::None)
            return d;
    }
    stage = ClassDecoder::Stage::None;
    return nullptr;
}

void requestFields(ClassContext c, ClassStates* states, const SetupDataPackage& s, DetailWriter& value,
                   DetailWriter& index)
{
    // Other decoders are not tried, and without a decoder for the code both writers stay
    // untouched.
    if (const ClassDecoder* d = find(c.code)) {
        bind(c, states, *d, true);
        d->requestFields(c, s, value, index);
    }
}

void payload(ClassContext c, ClassStates* states, unsigned transferType, bool in, const uint8_t* data, size_t n,
             DetailOutput& out)
{
    if (const ClassDecoder* d = find(c.code)) {
        bind(c, states, *d, true);
        d->payload(c, transferType, in, data, n, out);
    }
}

}  // namespace classregistry

ClassStates::ClassStates() = default;
ClassStates::~ClassStates() = default;
// Moving passes on the heap-allocated states themselves, so pointers obtained from of() stay
// valid. Move assignment destroys the states the target held before.
ClassStates::ClassStates(ClassStates&&) noexcept = default;
ClassStates& ClassStates::operator=(ClassStates&&) noexcept = default;

ClassState* ClassStates::of(const ClassDecoder& decoder)
{
    const std::vector<const ClassDecoder*>& list = classregistry::all();
    const size_t i = size_t(std::find(list.begin(), list.end(), &decoder) - list.begin());
    // A decoder that is not in the registry has no slot and gets null.
    if (i >= list.size())
        return nullptr;
    // Makes room for all decoders at once; the slots stay null until each decoder is first asked
    // for.
    if (states.size() < list.size())
        states.resize(list.size());
    // If newState() returns null the slot stays empty, and the next call asks the decoder again.
    if (!states[i])
        states[i] = decoder.newState();
    return states[i].get();
}
