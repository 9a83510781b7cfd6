// The control-transfer walker: what a data packet does to the transfer collecting it.
#include "controltransfer.h"
#include "parseresult.h"

#include <QtTest>

using controltransfer::Collecting;
using controltransfer::Step;

// Checks what one data packet does to the transfer collecting it, and which packets count as a
// control request. Qt Test runs a slot ending in _data first to fill a table, then calls the slot
// of the matching name once per row. That slot fetches the columns, builds its input and compares
// the result. Every row of collect() builds its own Collecting, so a row is one isolated step and
// nothing carries over to the next.
class TestControlTransfer : public QObject
{
    Q_OBJECT

private slots:
    void collect_data()
    {
        // QFETCH in collect() finds the columns by these names and needs the same types, so a
        // change here must be made there too.
        QTest::addColumn<bool>("control");
        QTest::addColumn<bool>("afterSetup");
        QTest::addColumn<int>("stage");
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("maxPacketSize");
        QTest::addColumn<int>("payload");
        // stage after, kept, dropped, filled, shortEnd
        QTest::addColumn<QString>("step");

        // The stage column holds int, and values streamed into a row must have their column's
        // type.
        const int running = TransferStage::Running, complete = TransferStage::Complete;
        // Expected is 0 here, yet all 8 bytes are kept: after SETUP the limit does not apply.
        QTest::newRow("the request after SETUP, not capped by a wLength")
            << true << true << running << 0 << 0 << 64 << 8 << "running 8 0 - -";
        QTest::newRow("control data within wLength")
            << true << false << running << 18 << 0 << 8 << 8 << "running 8 0 - -";
        QTest::newRow("control data that fills wLength")
            << true << false << running << 18 << 16 << 8 << 2 << "running 2 0 filled -";
        // 18 - 16 leaves room for 2 of the 8 bytes, so 6 are dropped.
        QTest::newRow("control data past wLength is counted, not kept")
            << true << false << running << 18 << 16 << 8 << 8 << "running 2 6 filled -";
        // Filled marks only the packet that reaches the limit. Here length is already 18, so the
        // flag stays clear and all 8 bytes count as dropped.
        QTest::newRow("control data once wLength is reached")
            << true << false << running << 18 << 18 << 8 << 8 << "running 0 8 - -";
        QTest::newRow("a zero-length packet ends a short data stage")
            << true << false << running << 255 << 18 << 64 << 0 << "complete 0 0 - short";
        // Unlike the row above, nothing was collected before the end, so it is not marked short
        // although 0 is below 64.
        QTest::newRow("a zero-length packet ends an empty data stage")
            << true << false << running << 64 << 0 << 64 << 0 << "complete 0 0 - -";
        // A payload of -1 stands for a missing CRC. A control transfer keeps running after it,
        // while the bulk row below completes.
        QTest::newRow("a control packet without its CRC")
            << true << false << running << 18 << 0 << 8 << -1 << "running 0 0 - -";
        QTest::newRow("a short bulk packet ends the transfer")
            << false << false << running << 0 << 0 << 512 << 100 << "complete 100 0 - -";
        QTest::newRow("a full bulk packet ends it too")
            << false << false << running << 0 << 0 << 64 << 64 << "complete 64 0 - -";
        // Payloads up to the endpoint's size complete the transfer (100 of 512, 64 of 64); 512
        // against 64 exceeds it and leaves the transfer running.
        QTest::newRow("a bulk packet over the endpoint's size")
            << false << false << running << 0 << 0 << 64 << 512 << "running 512 0 - -";
        // 0xFFF0 is 65520, so 15 bytes still fit below 65535 and 512 - 15 = 497 are dropped.
        QTest::newRow("a bulk transfer keeps at most 65535 bytes")
            << false << false << running << 0 << 0xFFF0 << 64 << 512 << "running 15 497 - -";
        QTest::newRow("a bulk packet without its CRC ends the transfer")
            << false << false << running << 0 << 0 << 64 << -1 << "complete 0 0 - -";
        QTest::newRow("a complete transfer collects nothing more")
            << true << false << complete << 18 << 18 << 8 << 8 << "complete 0 0 - -";
        QTest::newRow("an idle transfer collects nothing")
            << false << false << int(TransferStage::Idle) << 0 << 0 << 64 << 8 << "idle 0 0 - -";
    }

    void collect()
    {
        QFETCH(bool, control);
        QFETCH(bool, afterSetup);
        QFETCH(int, stage);
        QFETCH(int, expected);
        QFETCH(int, length);
        QFETCH(int, maxPacketSize);
        QFETCH(int, payload);
        QFETCH(QString, step);

        Collecting t;
        t.control = control;
        t.afterSetup = afterSetup;
        t.stage = uint8_t(stage);
        t.expected = uint16_t(expected);
        t.length = uint16_t(length);
        t.maxPacketSize = maxPacketSize;
        const Step s = controltransfer::collect(t, payload);
        const char* stageName = s.stage == TransferStage::Running    ? "running"
                                : s.stage == TransferStage::Complete ? "complete"
                                : s.stage == TransferStage::Idle     ? "idle"
                                                                     : "?";
        // Joining the fields into one string lets a failure show the whole step at once, in the
        // order of the step column.
        QCOMPARE(QString("%1 %2 %3 %4 %5")
                     .arg(stageName)
                     .arg(s.kept)
                     .arg(s.dropped)
                     .arg(s.filled ? "filled" : "-")
                     .arg(s.shortEnd ? "short" : "-"),
                 step);
    }

    void requestPacket_data()
    {
        QTest::addColumn<int>("pid");
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("request");
        // The length counts the whole packet: 1 PID byte, 8 data bytes and 2 CRC bytes make 11.
        QTest::newRow("DATA0 of 8 bytes") << int(Pid::DATA0) << 11 << true;
        QTest::newRow("DATA1 of 8 bytes") << int(Pid::DATA1) << 11 << false;
        QTest::newRow("DATA0 of 7 bytes") << int(Pid::DATA0) << 10 << false;
    }

    void requestPacket()
    {
        QFETCH(int, pid);
        QFETCH(int, length);
        QFETCH(bool, request);
        QCOMPARE(controltransfer::isRequestPacket(uint8_t(pid), length), request);
    }
};

QTEST_GUILESS_MAIN(TestControlTransfer)
#include "tst_controltransfer.moc"
