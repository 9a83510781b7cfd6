// The bus analyzer's transactions and transfers: what a closed transaction counts, data toggles,
// bulk and control transfers, and what a completed control transfer teaches the device table.
#include "busanalysis_state.h"

#include "classregistry.h"
#include "hidreport.h"

#include <algorithm>
#include <cstring>

namespace busanalysis {

namespace {

// Copies a descriptor's bytes into its record; fields past what is there read 0.
template <typename Record>
Record recordOf(const uint8_t* from, size_t length)
{
    // The record is cleared first because the copy below may cover just part of it: a 7-byte
    // descriptor read into a 9-byte record leaves the last two bytes at 0. A descriptor longer
    // than the record is cut to the record's size.
    Record r;
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    std::memcpy(&r, from, std::min(length, sizeof r));
    return r;
}

}  // namespace

// Called by track() when the device table has changed since this slot last looked. Whatever the
// table can't answer keeps its earlier value, so maxPacket stays -1 and the type 0xFF until some
// descriptor tells them.
void Analyzer::State::readDescriptors(int slot, Track& k)
{
    // Stored before the lookup, so an endpoint the table knows nothing about is not searched for
    // again until the table's version moves.
    k.knownVersion = table.version();
    EndpointStats& e = stats(slot);
    if (e.direction == Direction::Control) {
        // Needs a device descriptor that was really seen: a size of 0 would make each data packet
        // on the endpoint look like babble.
        if (const DeviceEntry* d = table.device(e.address))
            if (d->described && d->maxPacketSize0 > 0)
                k.maxPacket = d->maxPacketSize0;
        e.type = TransferType::CONTROL;
    } else if (const InterfaceEntry* i =
                   table.interfaceOfEndpoint(e.address, e.endpoint, e.direction == Direction::In)) {
        // Number and direction must both match, since endpoint 1 IN and endpoint 1 OUT are
        // separate endpoints that may differ in type and size.
        for (const EndpointEntry& p : i->endpoints)
            if (p.number() == e.endpoint && p.in() == (e.direction == Direction::In)) {
                e.type = uint8_t(p.transferType());
                k.maxPacket = int(p.maxPacketSize());
            }
    }
}

// Ends the open transaction and counts it. The order matters: split data is put back first, then
// results, problems, payload and toggles are worked out, and the transfer step comes last, because
// a completed control transfer may change the device table the earlier checks read.
void Analyzer::State::closeTx(TxResult result, uint32_t handshakePosition)
{
    tx.open = false;
    // A negative slot means the transaction belongs to no endpoint, so there is nothing to count
    // it under.
    if (tx.slot < 0)
        return;
    EndpointStats& e = stats(tx.slot);
    Track& k = track(tx.slot);
    // The data of an OUT or SETUP through a hub goes with the start split, the device's answer
    // comes with the complete split: the data counts once the device has taken it.
    if (tx.startSplit && tx.hasData && tx.pid != Pid::IN) {
        // Held per endpoint, because transactions of other endpoints may come between the start
        // split and its complete split. With hasData cleared, the start split adds no payload and
        // moves no transfer on.
        k.split = {true, tx.dataPid, tx.payload, tx.dataPosition, tx.dataTime, txData};
        tx.hasData = false;
    } else if (tx.split && !tx.startSplit && !tx.hasData && tx.pid != Pid::IN && k.split.held) {
        // ACK and STALL are the device's own answer to the held data, so the data joins this
        // transaction with its original position and time. After STALL it still counts as refused
        // further down.
        if (result == TxResult::Ack || result == TxResult::Stall) {
            tx.hasData = true;
            tx.dataPid = k.split.dataPid;
            tx.payload = k.split.payload;
            tx.dataPosition = k.split.position;
            tx.dataTime = k.split.time;
            txData = k.split.bytes;
        }
        // NYET means the hub has no result yet and the host will ask again with another complete
        // split, so the data stays held. Any other result ends the wait.
        if (result != TxResult::Nyet)
            k.split.held = false;
    }
    // Copied after the split data has been put back. toggleCheck, transferStep and controlStep
    // read tx itself, so a change to the transaction must be made in tx above this line or the two
    // views differ.
    const Tx t = tx;
    ++e.transactions[size_t(result)];
    ++bus.transactions[size_t(result)];
    const bool iso = e.type == TransferType::ISOCHRONOUS;

    if (result == TxResult::Stall)
        problem(ProblemKind::Stall, handshakePosition, t.address, t.endpoint,
                std::string("STALL after ") + pidName(t.pid, 3));
    else if (result == TxResult::Error)
        problem(ProblemKind::ErrorHandshake, handshakePosition, t.address, t.endpoint, "ERR handshake");

    if (t.pid == Pid::SETUP && result != TxResult::Ack) {
        problem(ProblemKind::SetupNotAcked, t.tokenPosition, t.address, t.endpoint,
                std::string("SETUP answered by ") + (result == TxResult::None ? "nothing" : resultName(result)));
    } else if (result == TxResult::None && !iso && !t.split) {
        // The device answers every IN, OUT data and PING; the host answers data it got.
        const bool due = t.pid == Pid::PING || t.pid == Pid::IN || (t.pid == Pid::OUT && t.hasData);
        // Without descriptors an endpoint other than 0 may be isochronous: say nothing.
        if (due && (e.type != 0xFF || e.direction == Direction::Control))
            problem(ProblemKind::MissingHandshake, t.lastPosition, t.address, t.endpoint,
                    std::string(pidName(t.pid, 3)) + (t.hasData ? " with data" : "") + " got no handshake");
    }

    // From here on only transactions that carried data matter: size check, payload, rates and
    // toggles.
    if (t.hasData) {
        // A maxPacket of -1 means no descriptor gave a size, and then nothing can be called too
        // long.
        if (k.maxPacket >= 0 && int(t.payload) > k.maxPacket && !t.split)
            problem(ProblemKind::Babble, t.dataPosition, t.address, t.endpoint,
                    std::to_string(t.payload) + " bytes, the endpoint's maximum is " + std::to_string(k.maxPacket));
        // A missing handshake still counts as accepted, because isochronous data and the IN data
        // of a complete split have none.
        const bool accepted = result != TxResult::Nak && result != TxResult::Stall && result != TxResult::Error;
        if (accepted) {
            e.payloadBytes += t.payload;
            bus.payloadBytes += t.payload;
            // Milliseconds are fixed slots of the capture clock, not a sliding window. With 512
            // bytes each at 5.1, 5.9 and 6.0 ms, slot 5 sums to 1024 and slot 6 starts again at
            // 512, so the peak is 1024.
            const uint64_t ms = t.dataTime / 1000000;
            if (ms != e.bucket) {
                e.bucket = ms;
                e.bucketBytes = 0;
            }
            e.bucketBytes += t.payload;
            e.peakBytesPerMs = std::max(e.peakBytesPerMs, e.bucketBytes);
            // Summed apart from the endpoint's own rate, because a device's busiest millisecond
            // can't be worked out from the peaks of its endpoints.
            DeviceRate& d = deviceRates[t.address & 0x7F];
            if (ms != d.bucket) {
                d.bucket = ms;
                d.bytes = 0;
            }
            d.bytes += t.payload;
            d.peak = std::max(d.peak, d.bytes);
        }
        if (e.direction == Direction::Control) {
            // The status stage is DATA1 whatever the data stage ended with.
            const auto c = controls.find(uint16_t(t.address << 4 | t.endpoint));
            // Only a transfer whose SETUP was taken has a known direction and length, and both are
            // needed to tell the status stage from the data stage.
            if (c != controls.end() && c->second.active && t.pid != Pid::SETUP) {
                const SetupDataPackage& s = c->second.setup;
                // With no data stage, or with a token against the data direction, this is the
                // status stage. Setting the last toggle to 0 makes DATA1 the expected one, even
                // where the data stage also ended with DATA1.
                if (s.wLength == 0 || (t.pid == Pid::IN) != bool(s.bmRequestType & 0x80))
                    k.lastToggle = 0, k.pendingToggle = -1;
            }
        }
        // Isochronous data is never resent, so its PIDs don't alternate as an acknowledged
        // sequence. Data PIDs other than DATA0 and DATA1 are left out too.
        if (!iso && t.pid != Pid::SETUP && (t.dataPid == Pid::DATA0 || t.dataPid == Pid::DATA1))
            toggleCheck(t.slot, k, result);
    }
    if (t.pid == Pid::SETUP)
        k.lastToggle = 0;  // a SETUP is DATA0; the stage after it starts with DATA1
    if (result == TxResult::Stall)
        k.lastToggle = k.pendingToggle = -1;  // the halt is cleared with the toggle reset

    // Control endpoints find transfer ends by stages, the others by packet size.
    if (e.direction == Direction::Control)
        controlStep(e, result);
    else
        transferStep(t.slot, result);
}

// Compares the data PID with what the endpoint's earlier packets lead one to expect. After an
// acknowledged DATA0 another acknowledged DATA0 is a repeat; after a NAKed DATA1 an acknowledged
// DATA0 is a skip, while DATA1 is the proper retry. A value of -1 matches anything.
void Analyzer::State::toggleCheck(int slot, Track& k, TxResult result)
{
    (void)slot;
    const Tx& t = tx;
    const int toggle = t.dataPid == Pid::DATA1 ? 1 : 0;
    // A complete split's IN data gets no handshake: the hub has answered the device already.
    const bool acked = result == TxResult::Ack || result == TxResult::Nyet ||
                       (result == TxResult::None && t.split && t.pid == Pid::IN);
    // An attempt that was not taken leaves lastToggle alone, since the sequence has not advanced.
    if (!acked) {
        // Refused or lost: the sender must try again with the same toggle.
        if (result != TxResult::Stall)
            k.pendingToggle = toggle;
        return;
    }
    // The pending attempt is tested first. When the retry has the right toggle, the repeat test
    // below still runs against the last acknowledged packet.
    if (k.pendingToggle >= 0 && k.pendingToggle != toggle)
        problem(ProblemKind::ToggleSkipped, t.dataPosition, t.address, t.endpoint,
                std::string(pidName(t.dataPid, 3)) + " after an unanswered DATA" + std::to_string(k.pendingToggle));
    else if (k.lastToggle >= 0 && k.lastToggle == toggle)
        problem(ProblemKind::ToggleRepeated, t.dataPosition, t.address, t.endpoint,
                std::string(pidName(t.dataPid, 3)) + " again after an acknowledged " + pidName(t.dataPid, 3));
    // Taken over even after a problem, so one slip is reported once and the check goes on from
    // what the bus really did.
    k.lastToggle = toggle;
    k.pendingToggle = -1;
}

// Follows transfers on endpoints other than control ones. NAKs and lost packets change nothing
// here, so a transfer stays open across retries.
void Analyzer::State::transferStep(int slot, TxResult result)
{
    const Tx& t = tx;
    EndpointStats& e = stats(slot);
    Track& k = track(slot);
    if (result == TxResult::Stall) {
        ++e.failed;
        ++bus.failed;
        // Points at the first packet of the transfer when one was under way, otherwise at the
        // token that was stalled.
        problem(ProblemKind::FailedTransfer, k.active ? k.firstPosition : t.tokenPosition, t.address, t.endpoint,
                "transfer ended by STALL");
        k.active = false;
        return;
    }
    // NYET after OUT data means the device took this packet but has no room for the next. A
    // missing handshake is accepted just for isochronous data and for split transactions.
    const bool accepted = t.hasData && (result == TxResult::Ack || result == TxResult::Nyet ||
                                        (result == TxResult::None && (e.type == TransferType::ISOCHRONOUS || t.split)));
    if (!accepted)
        return;
    // An isochronous transaction is a transfer of its own; so is an interrupt one, since a host
    // asks an interrupt endpoint for one packet at a time.
    if (e.type == TransferType::ISOCHRONOUS || e.type == TransferType::INTERRUPT) {
        ++e.completed;
        ++bus.completed;
        return;
    }
    // The first accepted packet opens the transfer, and its token is what a later problem points
    // to.
    if (!k.active) {
        k.active = true;
        k.firstPosition = t.tokenPosition;
    }
    bool shortPacket;
    if (k.maxPacket > 0) {
        // With a maximum of 512, packets of 512, 512 and 100 make one transfer. One whose length
        // is an exact multiple stays open until a shorter packet comes, and an empty packet serves
        // for that.
        shortPacket = int(t.payload) != k.maxPacket;  // short, or babble, which ends it too
    } else {
        // No descriptor: a packet of a power-of-two size of 8 or more, as large as any seen,
        // is taken for a full one.
        k.maxSeen = uint16_t(std::max<uint32_t>(k.maxSeen, t.payload));
        const bool pow2 = t.payload >= 8 && (t.payload & (t.payload - 1)) == 0;
        // Without a descriptor, 64, 64 and 13 make one transfer: 64 is a power of two and the
        // largest so far, 13 is neither. A first packet of 13 ends its transfer at once.
        shortPacket = !(pow2 && t.payload == k.maxSeen);
    }
    if (shortPacket) {
        ++e.completed;
        ++bus.completed;
        k.active = false;
    }
}

// Moves a control transfer through SETUP, data and status. An accepted SETUP starts it, accepted
// data in the request's direction is collected, and the first accepted data packet of the status
// stage completes it.
void Analyzer::State::controlStep(EndpointStats& e, TxResult result)
{
    const Tx& t = tx;
    // The key packs both numbers: address 5, endpoint 0 gives 0x50. The entry is made on first use
    // and starts inactive.
    Control& c = controls[uint16_t(t.address << 4 | t.endpoint)];
    if (t.pid == Pid::SETUP) {
        // The request: eight bytes in a DATA0.
        if (result != TxResult::Ack || !t.hasData || t.dataPid != Pid::DATA0 || t.payload != 8 || txData.size() != 8)
            return;
        // The old transfer must be reported before it is overwritten, as its request and first
        // position are needed for the text.
        if (c.active)
            controlFailed(c, t.address, t.endpoint, false);
        c = Control();
        c.active = true;
        c.firstPosition = t.tokenPosition;
        std::memcpy(&c.setup, txData.data(), sizeof c.setup);
        const SetupDataPackage& s = c.setup;
        // Bits 5 and 6 hold the request's type: 0 standard, 1 class, 2 vendor. For 0x21 this gives
        // 1, a class request, whose name depends on the interface class the table knows.
        const unsigned type = (s.bmRequestType >> 5) & 3;
        const ClassCode cls = type == 1 ? table.requestClass(t.address, s) : ClassCode();
        // The high byte of wValue is the descriptor's type, so 0x0200 counts under type 2, apart
        // from reads of other descriptors.
        const uint8_t descType = type == 0 && s.bRequest == Request::GET_DESCRIPTOR ? uint8_t(s.wValue >> 8) : 0;
        // Requests of one class count together, unless different decoders name them.
        const int classKey = cls.cls * 64 + classregistry::indexOf(cls) + 1;
        RequestStats& r = requests[std::make_tuple(s.bmRequestType, s.bRequest, classKey, descType)];
        r.bmRequestType = s.bmRequestType;
        r.bRequest = s.bRequest;
        r.cls = cls;
        r.descriptorType = descType;
        ++r.count;
        // The pointer stays good because map entries don't move when others are added.
        c.request = &r;
        return;
    }
    if (!c.active || t.pid == Pid::PING)
        return;
    // A STALL in the data or the status stage ends the transfer. The endpoint and bus counts are
    // raised here, while controlFailed counts the request's failure.
    if (result == TxResult::Stall) {
        controlFailed(c, t.address, t.endpoint, true);
        ++e.failed;
        ++bus.failed;
        return;
    }
    const bool in = t.pid == Pid::IN;
    const bool dataIn = c.setup.bmRequestType & 0x80;
    // A read with bmRequestType 0x80 and wLength 18 has IN data and an OUT status stage. With
    // wLength 0 there is no data stage, so whatever data packet follows is the status.
    const bool dataStage = c.setup.wLength > 0 && in == dataIn;
    const bool accepted =
        t.hasData && (result == TxResult::Ack || result == TxResult::Nyet || (result == TxResult::None && t.split));
    if (!accepted)
        return;
    if (dataStage) {
        if (c.data.size() < kMaxControlData && t.payload > 0) {
            // The offset is noted before the bytes are appended, so it names the first byte this
            // packet brought. positionOf relies on these offsets rising.
            c.dataPositions.emplace_back(c.data.size(), t.dataPosition);
            const size_t n = std::min<size_t>(t.payload, kMaxControlData - c.data.size());
            // Clipped twice: to the room left below kMaxControlData, and to the bytes actually
            // held for this transaction.
            c.data.insert(c.data.end(), txData.begin(), txData.begin() + std::ptrdiff_t(std::min(n, txData.size())));
        }
        return;
    }
    // The status stage, acknowledged: the transfer is complete.
    ++e.completed;
    ++bus.completed;
    controlComplete(c, t.address);
    // Once inactive, further packets on the endpoint are ignored until the next accepted SETUP.
    c.active = false;
}

// Closes a transfer that did not complete. For a STALL the caller counts the failed transfer; for
// one cut off by a new SETUP the incomplete counts are raised here.
void Analyzer::State::controlFailed(Control& c, uint8_t address, uint8_t endpoint, bool stalled)
{
    if (c.request)
        ++c.request->failures;
    if (stalled) {
        problem(ProblemKind::FailedTransfer, c.firstPosition, address, endpoint, requestText(c) + " ended by STALL");
    } else {
        EndpointStats& e = stats(slotOf(address, endpoint, Direction::Control));
        ++e.incomplete;
        ++bus.incomplete;
        problem(ProblemKind::IncompleteTransfer, c.firstPosition, address, endpoint,
                requestText(c) + " cut by the next SETUP");
    }
    c.active = false;
}

// Passes on what a finished standard request says about the device. It waits for the status stage
// because a request that was stalled or cut off has not taken effect.
void Analyzer::State::controlComplete(Control& c, uint8_t address)
{
    const SetupDataPackage& s = c.setup;
    const unsigned type = (s.bmRequestType >> 5) & 3;
    const unsigned recipient = s.bmRequestType & 0x1F;
    if (type != 0)
        return;
    if (s.bRequest == Request::GET_DESCRIPTOR && (s.bmRequestType & 0x80) && !c.data.empty()) {
        walkDescriptors(c, address);
    } else if (s.bRequest == Request::SET_ADDRESS && recipient == 0) {
        // The request itself still ran at the old address, so that is the one to rename. The new
        // address is the low seven bits of wValue.
        table.setAddress(address, uint8_t(s.wValue & 0x7F));
    } else if ((s.bRequest == Request::SET_CONFIGURATION && recipient == 0) || (s.bRequest == 11 && recipient == 1)) {
        if (s.bRequest == Request::SET_CONFIGURATION)
            table.setConfiguration(address, uint8_t(s.wValue & 0xFF));
        // The data toggles of the device's other endpoints start again from DATA0.
        for (int ep = 1; ep < 16; ++ep)
            for (int d = 0; d < 3; ++d)
                tracks[size_t(slotOf(address, uint8_t(ep), Direction(d)))].lastToggle = -1;
    } else if (s.bRequest == 1 && recipient == 2 && s.wValue == 0) {
        // CLEAR_FEATURE(ENDPOINT_HALT) resets that endpoint's toggle.
        const uint8_t ep = uint8_t(s.wIndex & 0x0F);
        // wIndex holds an endpoint address: 0x81 is endpoint 1 IN, 0x02 is endpoint 2 OUT.
        const Direction d = (s.wIndex & 0x80) ? Direction::In : Direction::Out;
        Track& k = tracks[size_t(slotOf(address, ep, d))];
        k.lastToggle = k.pendingToggle = -1;
    }
}

// The last packet starting at or before the offset wins. With 64-byte packets at positions 10 and
// 13, byte 70 lies in the one at 13. Without any data packets it falls back to the SETUP token.
uint32_t Analyzer::State::positionOf(const Control& c, size_t offset)
{
    uint32_t position = c.firstPosition;
    for (const auto& p : c.dataPositions)
        if (p.first <= offset)
            position = p.second;
    return position;
}

void Analyzer::State::malformedDescriptor(const Control& c, uint8_t address, size_t offset, std::string text)
{
    problem(ProblemKind::MalformedDescriptor, positionOf(c, offset), address, 0, std::move(text));
}

// Steps through the collected bytes by each descriptor's own bLength, reports the ones that don't
// hold together and hands the known types to the device table.
void Analyzer::State::walkDescriptors(const Control& c, uint8_t address)
{
    const uint8_t* b = c.data.data();
    const size_t n = c.data.size();
    const uint8_t asked = uint8_t(c.setup.wValue >> 8);
    // The device may send less than asked for; a set cut by the host's wLength is not its fault.
    const bool cutByHost = n >= c.setup.wLength;
    if (asked == 0x22) {
        // A report descriptor is made of HID items without bLength and type bytes, so it has its
        // own parser. The error offset is turned back into the packet that carried it.
        const hidreport::Parsed parsed = hidreport::parse(b, n);
        if (!parsed.error.empty())
            problems.push_back(
                Problem{positionOf(c, parsed.errorOffset), ProblemKind::MalformedHidItem, address, 0, parsed.error});
        return;
    }
    if (asked == 3)
        return;  // a string is no chain of descriptors
    size_t offset = 0;
    // Both header bytes must be there before they are read; a single leftover byte ends the walk
    // quietly.
    while (offset + 2 <= n) {
        const uint8_t bLength = b[offset];
        const uint8_t type = b[offset + 1];
        // A length of 0 would keep the walk on the same spot forever, and 1 doesn't even cover the
        // header, so nothing after this point can be located.
        if (bLength < 2) {
            malformedDescriptor(c, address, offset,
                                "descriptor at byte " + std::to_string(offset) + " has bLength " +
                                    std::to_string(bLength));
            return;
        }
        const size_t available = n - offset;
        if (bLength > available) {
            if (!cutByHost)
                malformedDescriptor(c, address, offset,
                                    "descriptor " + hex2(type) + " at byte " + std::to_string(offset) + " needs " +
                                        std::to_string(bLength) + " bytes, " + std::to_string(available) + " left");
            return;
        }
        const uint8_t* d = b + offset;
        // The smallest bLength of device, configuration, interface and endpoint descriptors. A
        // shorter one is reported but still used, with its absent fields read as 0.
        static const struct {
            uint8_t type;
            uint8_t least;
        } kLeast[] = {{1, 18}, {2, 9}, {4, 9}, {5, 7}};
        for (const auto& l : kLeast)
            if (type == l.type && bLength < l.least)
                malformedDescriptor(c, address, offset,
                                    "descriptor " + hex2(type) + " at byte " + std::to_string(offset) +
                                        " has bLength " + std::to_string(bLength) + ", less than " +
                                        std::to_string(l.least));
        // Handed over in the order they came, because an endpoint descriptor doesn't say which
        // interface it belongs to. Types not listed are stepped over by their length.
        switch (type) {
        case 1: table.deviceDescriptor(address, recordOf<DeviceDescriptor>(d, bLength)); break;
        case 2: table.configurationDescriptor(address, recordOf<ConfigDescriptor>(d, bLength)); break;
        case 4: table.interfaceDescriptor(address, recordOf<InterfaceDescriptor>(d, bLength)); break;
        case 5: table.endpointDescriptor(address, recordOf<EndpointDescriptor>(d, bLength)); break;
        default: break;
        }
        offset += bLength;
    }
}
}  // namespace busanalysis
