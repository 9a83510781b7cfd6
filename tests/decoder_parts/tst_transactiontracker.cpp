// The transaction tracker's next-state function, alone and over packet sequences.
#include "transactiontracker.h"
#include "usbrecords.h"

#include <QStringList>
#include <QtTest>

using txn::Action;
using txn::Event;
using txn::State;

// Checks the transaction tracker at two levels: its pure next-state function, one state and event
// at a time, and a Tracker object fed whole packet sequences. In the sequences, eventOf() turns a
// PID into an event, step() returns the action, and the state left at the end is compared as well.
// An action tells what to do with the transaction: open it, close it, close one and open another,
// or join a split's token to it. The metatype declarations let these enums be test table columns.
Q_DECLARE_METATYPE(txn::State)
Q_DECLARE_METATYPE(txn::Event)
Q_DECLARE_METATYPE(txn::Action)

namespace {

// A packet of a sequence as the decoder classifies it.
Event eventOf(uint8_t pid)
{
    // Data and handshake PIDs are sorted here; any other PID is left to the tracker's own
    // tokenEvent(), so the sequences exercise that mapping too.
    switch (pid) {
    case Pid::DATA0:
    case Pid::DATA1:
    case Pid::DATA2:
    case Pid::MDATA: return Event::Data;
    case Pid::ACK:
    case Pid::NAK:
    case Pid::STALL:
    case Pid::NYET: return Event::Handshake;
    default: return txn::tokenEvent(pid);
    }
}

}  // namespace

class TestTransactionTracker : public QObject
{
    Q_OBJECT

private slots:
    void next_data()
    {
        QTest::addColumn<State>("state");
        QTest::addColumn<Event>("event");
        QTest::addColumn<State>("after");
        QTest::addColumn<Action>("action");

        // The rows are grouped by starting state: idle, open, split waiting, then ping.
        QTest::newRow("idle, a token opens") << State::Idle << Event::Token << State::Open << Action::Open;
        QTest::newRow("idle, a PING opens") << State::Idle << Event::PingToken << State::Ping << Action::Open;
        QTest::newRow("idle, a SPLIT opens and waits")
            << State::Idle << Event::SplitToken << State::SplitWaiting << Action::Open;
        QTest::newRow("idle, a SOF is no transaction")
            << State::Idle << Event::OtherToken << State::Idle << Action::None;
        QTest::newRow("idle, stray data") << State::Idle << Event::Data << State::Idle << Action::None;
        QTest::newRow("idle, stray handshake") << State::Idle << Event::Handshake << State::Idle << Action::None;
        QTest::newRow("idle, end") << State::Idle << Event::End << State::Idle << Action::None;

        // Data does not end a transaction, because a handshake may still follow.
        QTest::newRow("open, data stays") << State::Open << Event::Data << State::Open << Action::None;
        QTest::newRow("open, a handshake closes") << State::Open << Event::Handshake << State::Idle << Action::Close;
        // The new token is the only sign that the earlier transaction is over, so a single step
        // must both end that one and begin the next.
        QTest::newRow("open, a token without handshake before it")
            << State::Open << Event::Token << State::Open << Action::CloseThenOpen;
        QTest::newRow("open, a SPLIT") << State::Open << Event::SplitToken << State::SplitWaiting
                                       << Action::CloseThenOpen;
        // A SOF ends the open transaction but starts none, so the action is a plain Close and the
        // state goes back to Idle.
        QTest::newRow("open, a SOF closes") << State::Open << Event::OtherToken << State::Idle << Action::Close;
        QTest::newRow("open, end closes") << State::Open << Event::End << State::Idle << Action::Close;

        // The SPLIT has already opened the transaction, so its token joins it; opening again would
        // show one split as two transactions.
        QTest::newRow("split waiting, its token joins")
            << State::SplitWaiting << Event::Token << State::Open << Action::JoinSplit;
        // Only a plain token joins. A PING closes the waiting split and opens a transaction of its
        // own in the Ping state.
        QTest::newRow("split waiting, a PING is not its token")
            << State::SplitWaiting << Event::PingToken << State::Ping << Action::CloseThenOpen;
        QTest::newRow("split waiting, another SPLIT")
            << State::SplitWaiting << Event::SplitToken << State::SplitWaiting << Action::CloseThenOpen;
        QTest::newRow("split waiting, a handshake closes")
            << State::SplitWaiting << Event::Handshake << State::Idle << Action::Close;
        QTest::newRow("split waiting, a SOF closes")
            << State::SplitWaiting << Event::OtherToken << State::Idle << Action::Close;

        QTest::newRow("ping, its handshake closes") << State::Ping << Event::Handshake << State::Idle << Action::Close;
        QTest::newRow("ping, a token without answer")
            << State::Ping << Event::Token << State::Open << Action::CloseThenOpen;
    }

    void next()
    {
        QFETCH(State, state);
        QFETCH(Event, event);
        QFETCH(State, after);
        QFETCH(Action, action);
        // Being constexpr, this fails to compile if next() stops being usable in constant
        // expressions; the assertion then checks one transition at build time.
        constexpr txn::Step pure = txn::next(State::Idle, Event::Token);  // usable at compile time
        static_assert(pure.action == Action::Open, "a token opens a transaction");
        const txn::Step s = txn::next(state, event);
        // Comparing names instead of enum values makes a failure print readable text.
        QCOMPARE(QString(txn::stateName(s.state)), QString(txn::stateName(after)));
        QCOMPARE(QString(txn::actionName(s.action)), QString(txn::actionName(action)));
    }

    // Packet sequences as they come off the bus: the action of each packet, then the state.
    void sequences_data()
    {
        QTest::addColumn<QVector<int>>("pids");
        QTest::addColumn<QString>("actions");
        QTest::addColumn<QString>("state");

        QTest::newRow("IN, data, ACK") << QVector<int>{Pid::IN, Pid::DATA1, Pid::ACK} << "Open None Close"
                                       << "Idle";
        // Isochronous transfers have no handshake, so the OUT token closes the IN transaction.
        // Nothing follows the last data packet, so the tracker ends in Open.
        QTest::newRow("isochronous IN and OUT back to back")
            << QVector<int>{Pid::IN, Pid::DATA0, Pid::OUT, Pid::DATA0} << "Open None CloseThenOpen None"
            << "Open";
        QTest::newRow("start split with its token, data and ACK")
            << QVector<int>{Pid::SPLIT, Pid::OUT, Pid::DATA0, Pid::ACK} << "Open JoinSplit None Close"
            << "Idle";
        // NYET is a handshake and closes the first attempt; the retry opens a new transaction,
        // still open after its data.
        QTest::newRow("complete split answered NYET, then retried")
            << QVector<int>{Pid::SPLIT, Pid::IN, Pid::NYET, Pid::SPLIT, Pid::IN, Pid::DATA0}
            << "Open JoinSplit Close Open JoinSplit None"
            << "Open";
        QTest::newRow("a SPLIT whose token never came") << QVector<int>{Pid::SPLIT, Pid::SOF} << "Open Close"
                                                        << "Idle";
        QTest::newRow("PING, NAK") << QVector<int>{Pid::PING, Pid::NAK} << "Open Close"
                                   << "Idle";
        // The first SOF finds the tracker idle and does nothing, while the last one closes the
        // transaction SETUP opened.
        QTest::newRow("SOFs between transactions") << QVector<int>{Pid::SOF, Pid::SETUP, Pid::SOF} << "None Open Close"
                                                   << "Idle";
    }

    void sequences()
    {
        QFETCH(QVector<int>, pids);
        QFETCH(QString, actions);
        QFETCH(QString, state);
        // One tracker takes the whole sequence, so each action depends on the packets before it.
        // Each PID adds one name, and the expected text needs as many words as there are PIDs.
        txn::Tracker t;
        QStringList got;
        for (int pid : pids)
            got << txn::actionName(t.step(eventOf(uint8_t(pid))));
        QCOMPARE(got.join(' '), actions);
        QCOMPARE(QString(txn::stateName(t.state())), state);
    }

    void resetForgetsTheOpenTransactionAndTheFilterWaits()
    {
        txn::Tracker t;
        // Leaves the tracker waiting for a split's token, so reset() has a state other than Idle
        // to undo.
        t.step(Event::SplitToken);
        t.passUntilToken = true;
        t.hideUntilToken = true;
        t.reset();
        QCOMPARE(int(t.state()), int(State::Idle));
        QVERIFY(!t.passUntilToken && !t.hideUntilToken);
        // A handshake would give Close if the split were still waiting; None shows that the
        // transaction is forgotten.
        QCOMPARE(int(t.step(Event::Handshake)), int(Action::None));
    }
};

QTEST_GUILESS_MAIN(TestTransactionTracker)
#include "tst_transactiontracker.moc"
