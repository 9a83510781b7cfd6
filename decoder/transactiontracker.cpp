// Names of the transaction tracker's states and actions, and the event of a token.
#include "transactiontracker.h"

#include "usbrecords.h"

namespace txn {

Event tokenEvent(uint8_t pid)
{
    switch (pid) {
    case Pid::SETUP:
    case Pid::IN:
    case Pid::OUT: return Event::Token;
    case Pid::PING: return Event::PingToken;
    case Pid::SPLIT: return Event::SplitToken;
    default: return Event::OtherToken;
    }
}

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
