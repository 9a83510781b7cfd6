// A data packet's effect on the transfer collecting it.
#include "controltransfer.h"

#include "parseresult.h"

#include <algorithm>

namespace controltransfer {

Step collect(const Collecting& t, int payload)
{
    Step s;
    s.stage = t.stage;
    if (t.stage != TransferStage::Running)
        return s;
    if (payload > 0) {
        // A control data stage is collected up to its wLength, bytes past it are no part of it;
        // no transfer keeps more than kMaxKept bytes. What is not kept is counted.
        int room = int(kMaxKept) - int(t.length);
        if (t.control && !t.afterSetup)
            room = std::min(room, std::max(0, int(t.expected) - int(t.length)));
        s.kept = std::max(0, std::min(payload, room));
        s.filled = s.kept > 0 && t.length + s.kept == t.expected;
        s.dropped = payload - s.kept;
        // A packet no longer than the endpoint's size ends a bulk or interrupt transfer.
        if (!t.control && t.maxPacketSize >= payload)
            s.stage = TransferStage::Complete;
    } else if (payload == 0) {
        // A device may answer shorter than asked: the zero-length packet that ends the data
        // stage is then the last chance to decode what was collected.
        s.shortEnd = t.length > 0 && t.length < t.expected;
        s.stage = TransferStage::Complete;
    } else if (!t.control) {
        s.stage = TransferStage::Complete;
    }
    return s;
}

}  // namespace controltransfer
