// Control transfers: the host's enumeration of the attached device, the device's answers and
// one transaction of a control transfer at a time.
#include "busmodel.h"
#include "busmodel_internal.h"

#include <cstring>

namespace busmodel {

using namespace detail;

// Walks the attached device through enumeration and plays each control transfer as a series of bus
// transactions. nextEnumerationStep picks the next request and queueRequest packs it into an
// eight-byte setup packet, low byte first, on the shared control queue. runControl emits one
// transaction per call and keeps its place in the job, so other traffic can run between calls.
// answerSetup chooses the reply without changing the device; requestCompleted applies the new
// address, configuration or cleared halt.
void BusModel::queueRequest(int device, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                            uint16_t wLength, uint64_t delay)
{
    ControlJob job;
    job.device = device;
    const uint8_t s[8] = {
        bmRequestType,        bRequest,         uint8_t(wValue),      uint8_t(wValue >> 8), uint8_t(wIndex),
        uint8_t(wIndex >> 8), uint8_t(wLength), uint8_t(wLength >> 8)};
    std::memcpy(job.setup, s, 8);
    job.notBefore = cursor + delay;
    control.push_back(job);
}

// The host's enumeration of the attached device, one request after the other.
void BusModel::nextEnumerationStep()
{
    Device& dev = devices[size_t(target)];
    const uint64_t think = 50 * kUs + below(400) * kUs;
    // wTotalLength sits in bytes 2 and 3 of the configuration descriptor. At high speed it is 9 +
    // 9 + 3 * 7 = 39, so step 4 fetches the 9-byte header and step 5 all 39 bytes.
    const uint16_t total = get16(&dev.configDescriptor[2]);
    switch (enumStep++) {
    case 0: queueRequest(target, 0x80, GET_DESCRIPTOR, DESC_DEVICE << 8, 0, 64, 10 * kMs); break;
    case 1:
        // A second reset before the address is set.
        host = Host::Reset;
        hostUntil = cursor + 10 * kMs;
        break;
    case 2: queueRequest(target, 0x00, SET_ADDRESS, enumeratedAddress(opt.speed), 0, 0, 10 * kMs); break;
    // The 2 ms delay is the recovery time USB 2.0 grants a device after SET_ADDRESS.
    case 3: queueRequest(target, 0x80, GET_DESCRIPTOR, DESC_DEVICE << 8, 0, 18, 2 * kMs); break;
    case 4: queueRequest(target, 0x80, GET_DESCRIPTOR, DESC_CONFIG << 8, 0, 9, think); break;
    case 5: queueRequest(target, 0x80, GET_DESCRIPTOR, DESC_CONFIG << 8, 0, total, think); break;
    case 6: queueRequest(target, 0x80, GET_DESCRIPTOR, DESC_STRING << 8, 0, 255, think); break;
    case 7:
    case 8:
    case 9:
        // enumStep was already incremented by the switch, so steps 7, 8 and 9 ask for strings 1, 2
        // and 3.
        queueRequest(target, 0x80, GET_DESCRIPTOR, uint16_t((DESC_STRING << 8) | (enumStep - 7)), LANG_EN_US, 255,
                     think);
        break;
    case 10: queueRequest(target, 0x00, SET_CONFIGURATION, 1, 0, 0, think); break;
    default:
        // Running also lets runPeriodic poll this device's interrupt endpoints, which it skips
        // until then.
        host = Host::Running;
        nextWorkload = cursor + 5 * kMs;
        break;
    }
}

std::vector<uint8_t> BusModel::answerSetup(Device& dev, const uint8_t* setup, bool* stall)
{
    *stall = false;
    const uint16_t wValue = get16(setup + 2), wLength = get16(setup + 6);
    std::vector<uint8_t> answer;
    switch (setup[1]) {
    case GET_DESCRIPTOR: {
        const uint8_t type = uint8_t(wValue >> 8), index = uint8_t(wValue & 0xFF);
        if (type == DESC_DEVICE)
            answer = dev.deviceDescriptor;
        else if (type == DESC_CONFIG && index == 0)
            answer = dev.configDescriptor;
        else if (type == DESC_STRING && index < dev.strings.size())
            answer = dev.strings[index];
        else
            *stall = true;
        break;
    }
    case GET_STATUS: answer = {0, 0}; break;
    // Accepted with an empty answer. The address must not change yet, because the status stage
    // still uses the old one.
    case SET_ADDRESS:
    case SET_CONFIGURATION:
    case CLEAR_FEATURE: break;
    default: *stall = true; break;
    }
    // A device never returns more than was asked for, but may return less: 18 descriptor bytes
    // answer a request for 64 uncut.
    if (answer.size() > wLength)
        answer.resize(wLength);
    return answer;
}

void BusModel::requestCompleted(Device& dev, const uint8_t* setup)
{
    const uint16_t wValue = get16(setup + 2), wIndex = get16(setup + 4);
    switch (setup[1]) {
    case SET_ADDRESS: dev.address = uint8_t(wValue & 0x7F); break;
    case SET_CONFIGURATION:
        dev.configured = wValue != 0;
        // Configuring restarts every endpoint at DATA0, unhalted, with polling due from the next
        // frame.
        for (Endpoint& ep : dev.endpoints) {
            ep.toggle = 0;
            ep.halted = false;
            ep.nextPoll = frame + 1;
        }
        break;
    case CLEAR_FEATURE:
        if ((setup[0] & 0x1F) == 2 && wValue == 0) {  // ENDPOINT_HALT
            if (Endpoint* ep = dev.endpoint(uint8_t(wIndex))) {
                ep->halted = false;
                // Clearing a halt also resets the data toggle, so the transfer resumes with DATA0.
                ep->toggle = 0;
            }
        }
        break;
    default: break;
    }
}

// One transaction of a control transfer; true when the transfer is over.
bool BusModel::runControl(ControlJob& job)
{
    Device& dev = devices[size_t(job.device)];
    const uint16_t wLength = get16(job.setup + 6);
    const bool dataIn = (job.setup[0] & 0x80) && wLength > 0;
    switch (job.stage) {
    case 0: {
        token(PID_SETUP, dev, 0);
        data(0, std::vector<uint8_t>(job.setup, job.setup + 8), true);
        handshake(PID_ACK, false);
        endTransaction();
        // The setup packet is acknowledged even when the request is unsupported; the STALL shows
        // up in the following stage.
        job.response = answerSetup(dev, job.setup, &job.stalled);
        job.offset = 0;
        // SETUP carried DATA0, so the data stage begins with DATA1.
        dev.ep0Toggle = 1;
        job.stage = dataIn ? 1 : 2;
        return false;
    }
    case 1: {
        token(PID_IN, dev, 0);
        if (job.stalled) {
            handshake(PID_STALL, false);
            endTransaction();
            return true;
        }
        // Stage, offset and toggle stay untouched, so the next call repeats the same IN.
        if (chance(0.25)) {  // still preparing the answer
            handshake(PID_NAK, false);
            endTransaction();
            return false;
        }
        const size_t chunk = std::min<size_t>(dev.maxPacket0, job.response.size() - job.offset);
        data(dev.ep0Toggle,
             std::vector<uint8_t>(job.response.begin() + long(job.offset),
                                  job.response.begin() + long(job.offset + chunk)),
             false);
        handshake(PID_ACK, true);
        endTransaction();
        dev.ep0Toggle ^= 1;
        job.offset += chunk;
        // A short packet ends the data stage early. With 8-byte packets, 18 bytes go out as 8, 8,
        // 2; a 16-byte answer to a 255-byte request needs 8, 8 and then an empty packet.
        if (chunk < dev.maxPacket0 || job.offset >= wLength)
            job.stage = 2;
        return false;
    }
    default:
        // The status stage runs opposite to the data stage and uses DATA1 whatever ep0Toggle
        // holds.
        if (dataIn) {
            token(PID_OUT, dev, 0);
            data(1, {}, true);
            handshake(PID_ACK, false);
            endTransaction();
            return true;
        }
        token(PID_IN, dev, 0);
        if (job.stalled) {
            handshake(PID_STALL, false);
            endTransaction();
            return true;
        }
        if (chance(0.3)) {
            handshake(PID_NAK, false);
            endTransaction();
            return false;
        }
        data(1, {}, false);
        handshake(PID_ACK, true);
        endTransaction();
        return true;
    }
}

}  // namespace busmodel
