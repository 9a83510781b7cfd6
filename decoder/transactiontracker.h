// The transaction tracker: where a packet puts the transaction on the bus, as a state machine
// with one pure next-state function, and the display filters' waits for the next token.
#pragma once

#include "usbrecords.h"

#include <cstdint>

namespace txn {

enum class State : uint8_t {
    Idle,          // no transaction open
    SplitWaiting,  // a SPLIT opened one; its token has not come yet
    Open,          // a SETUP, IN or OUT transaction, waiting for its data and handshake
    Ping,          // a PING transaction (it has no rows)
};

enum class Event : uint8_t {
    Token,  // SETUP, IN or OUT
    PingToken,
    SplitToken,
    OtherToken,  // SOF, PRE: no transaction of their own
    Data,
    Handshake,
    End,  // the end of the capture
};

enum class Action : uint8_t {
    None,
    Open,           // open a transaction with this token
    JoinSplit,      // the token of the open split transaction: it and the SPLIT are one
    Close,          // close the open transaction
    CloseThenOpen,  // close the open transaction, then open one with this token
};

struct Step {
    State state;
    Action action;
};

// What the packet of kind `event` does in state `state`. Pure: the decoder carries out the
// action; a data packet never ends a transaction, a handshake always does.
constexpr Step next(State state, Event event)
{
    switch (event) {
    case Event::Token:
        if (state == State::SplitWaiting)
            return {State::Open, Action::JoinSplit};
        return {State::Open, state == State::Idle ? Action::Open : Action::CloseThenOpen};
    case Event::PingToken: return {State::Ping, state == State::Idle ? Action::Open : Action::CloseThenOpen};
    case Event::SplitToken: return {State::SplitWaiting, state == State::Idle ? Action::Open : Action::CloseThenOpen};
    case Event::Data: return {state, Action::None};
    case Event::OtherToken:
    case Event::Handshake:
    case Event::End: return {State::Idle, state == State::Idle ? Action::None : Action::Close};
    }
    return {state, Action::None};
}

// The event of a token packet with this PID.
constexpr Event tokenEvent(uint8_t pid)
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

const char* stateName(State s);
const char* actionName(Action a);

// One decoder's tracker: the state the transactions are in, and the display filters' waits,
// which last until the next token.
class Tracker
{
public:
    State state() const { return current; }
    // Moves on by event and returns what the decoder must do.
    Action step(Event event)
    {
        const Step s = next(current, event);
        current = s.state;
        return s.action;
    }
    // A replay starts afresh: no transaction open, no filter waiting.
    void reset() { *this = Tracker(); }

    // The address filter let a token to its device through: the packets after it pass up to
    // the next token.
    bool passUntilToken = false;
    // A hidden PING or SPLIT: the packets after it are hidden up to the next token.
    bool hideUntilToken = false;

private:
    State current = State::Idle;
};

}  // namespace txn
