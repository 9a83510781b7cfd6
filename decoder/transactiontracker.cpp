// Names of the transaction tracker's states and actions.
#include "transactiontracker.h"

#include "usbrecords.h"

namespace txn {

// Turns tracker states and actions into static text. The switches have no default, so a value
// outside the enumerators drops past them to "?" and the caller still gets a printable string.
const char* stateName(State s)
{
    switch (s) {
    case State::Idle: return "Idle";
    case State::SplitWaiting: return "SplitWaiting";
    case State::Open: return "Open";
    case State::Ping: return "Ping";
    }
    return "?";
}

const char* actionName(Action a)
{
    switch (a) {
    case Action::None: return "None";
    case Action::Open: return "Open";
    case Action::JoinSplit: return "JoinSplit";
    case Action::Close: return "Close";
    case Action::CloseThenOpen: return "CloseThenOpen";
    }
    return "?";
}

}  // namespace txn
