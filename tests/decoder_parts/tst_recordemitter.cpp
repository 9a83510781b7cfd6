// The record emitter: numbering, the side store, and the records its builders make, read back
// through the row formatter.
#include "parseresult.h"
#include "recordemitter.h"
#include "rowformat.h"
#include "usbrecords.h"

#include <QStringList>
#include <QtTest>

// Checks the record emitter's numbering and side store, the token fields packed into records, and
// the rows that built records produce. For the last, a record is made by a builder, resolved
// against a capture store and a side store by the row formatter, and gathered as text lines by a
// sink. The expected strings therefore depend on both the builders and the formatter. The metatype
// declaration lets a RowRecord be a test table column.
Q_DECLARE_METATYPE(RowRecord)

namespace {

// Every row the record puts into the queues it names, "queue: label=value", in queue order.
class Rows : public rowformat::Sink
{
public:
    void row(RowQueueId q, const char* label, const char* value) override
    {
        // The two-string arg() fills both places in one pass, so a percent sign in a label is not
        // taken for a placeholder.
        lines << QString("%1: %2=%3").arg(int(q)).arg(QString::fromUtf8(label), QString::fromUtf8(value));
    }
    QStringList lines;
};

QString formatted(const RowRecord& r, const PacketStore& capture, const PacketStore& side)
{
    Rows rows;
    // The source only points at the two stores, so they must outlive the format calls below.
    const rowformat::Source src{&capture, &side};
    // queuesOf() gives a bit mask with bit q set for queue q. The shift binds tighter than the &,
    // so this tests one bit, and rising q gives the queue order that the expected texts rely on.
    for (int q = 0; q < kRowQueueCount; ++q)
        if (rowformat::queuesOf(r) >> q & 1)
            rowformat::format(r, src, q, rows);
    return rows.lines.join('\n');
}

}  // namespace

class TestRecordEmitter : public QObject
{
    Q_OBJECT

private slots:
    // Numbers run on across takes and clears; a restart begins again under another feed.
    void numbering()
    {
        RecordEmitter e;
        const uint64_t feed = e.feed();
        QCOMPARE(e.push(records::transactionEnd(1, 2)), 0u);
        QCOMPARE(e.push(records::transactionEnd(3, 4)), 1u);
        QCOMPARE(e.last(), 1u);
        // Two records were pushed as 0 and 1, so after take() the base is 2, the number the next
        // push gets.
        std::vector<RowRecord> out;
        e.take(out);
        QCOMPARE(out.size(), size_t(2));
        QCOMPARE(e.base(), 2u);
        QCOMPARE(e.push(records::transactionEnd(5, 6)), 2u);
        e.clear();  // the pending record is dropped, its number stays used
        QVERIFY(e.pending().empty());
        QCOMPARE(e.push(records::transactionEnd(7, 8)), 3u);
        // Puts bytes into the side store first, so that the size of 0 after restart() shows they
        // were really discarded.
        e.keep(reinterpret_cast<const uint8_t*>("\x01\x02"), 2, 0);
        e.restart(feed + 1);
        QCOMPARE(e.feed(), feed + 1);
        QCOMPARE(e.base(), 0u);
        QVERIFY(e.pending().empty());
        QCOMPARE(e.side()->size(), 0u);
        QCOMPARE(e.push(records::transactionEnd(1, 1)), 0u);
    }

    // What the models answer without formatting: the token a packet belongs to, the token of
    // a transaction or transfer.
    void tokenOfTheRecord()
    {
        // The last argument packs address 5 and endpoint 2; the record's c field carries them
        // together with the PID in its low byte.
        const RowRecord data = records::packet(Pid::DATA0, 2, 0, false, 2, Pid::IN, 0, PacketRecord::tokenBits(5, 2));
        QCOMPARE(PacketRecord::address(data.c), 5);
        QCOMPARE(PacketRecord::endpoint(data.c), 2);
        QCOMPARE(int(data.c & 0xFF), int(Pid::DATA0));
        // Token bits of 0 mean no token is known, which reads back as address -1 and so stays
        // distinct from device address 0.
        const RowRecord stray = records::packet(Pid::DATA0, 2, 0, false, 2, 0, 0, 0);
        QCOMPARE(PacketRecord::address(stray.c), -1);
        for (const RowRecord& start :
             {records::transactionStart(Pid::IN, 1, 0, 5, 2), records::transferStart(2, 1, 0, 5, 2)}) {
            // A start record keeps the address in f2 with the kKnown flag added, and the endpoint
            // in f3.
            QCOMPARE(int(start.f2), int(GroupRecord::kKnown | 5));
            QCOMPARE(int(start.f3), 2);
        }
    }

    // Each builder's record, formatted: what the views show of it (of a packet, the rows that
    // show which packet of which store it names).
    void builders_data()
    {
        QTest::addColumn<RowRecord>("record");
        QTest::addColumn<QString>("rows");
        QTest::newRow("token in the capture's store") << records::packet(Pid::SETUP, 1, 0, false, 1, Pid::SETUP, 0, 0)
                                                      << "0: Package#000000#f8f8ff=1\n0: Timestamp#228b22=1.00 us\n2: "
                                                         "Token#daa520=SETUP\n2: Raw#000000#caebd8=2D 03 08";
        // The true selects the side store, whose position 0 holds the packet stamped 2000 ns,
        // hence 2.00 us and the bytes 4B AB 00 00. With false, as in the row above, position 0 is
        // the capture's SETUP packet.
        QTest::newRow("data in the side store") << records::packet(Pid::DATA1, 2, 0, true, 7, Pid::IN, 0, 0)
                                                << "0: Package#000000#f8f8ff=7\n0: Timestamp#228b22=2.00 us\n2: "
                                                   "Data#ba55d3=DATA1\n2: Raw#000000#caebd8=4B AB 00 00";
        QTest::newRow("transaction start")
            << records::transactionStart(Pid::OUT, 1500, kNoPosition, 1, 2) << "7: OUT Transaction#48d1cc= 1.50 us   ";
        QTest::newRow("transaction end") << records::transactionEnd(4, 6) << "8: packages#000000#f8f8ff=4 ~ 6";
        QTest::newRow("transfer start") << records::transferStart(2, 2500000, 0, 1, 1)
                                        << "10: BULK Transfer#7868ee= 2.50 ms   ";
        QTest::newRow("transfer end, incomplete")
            << records::transferEnd(4, 9, TransferStage::Running, TransferResult::Incomplete)
            << "12: packages#000000#f8f8ff=4 ~ 9\n13: State#808080=Incomplete";
        QTest::newRow("standard request")
            << records::setupRequest(0x80, 6, 3, 0, 0)
            << "11: Standard Req#000000#f0e68c=Get Descriptor\n11: ADDR=3\n11: POINT#a9a9a9=0";
        // Position 1 of the side store holds the bytes 12 34. The final true marks the data as
        // cut, which adds the last row.
        QTest::newRow("collected data, cut")
            << records::completion(1, true, 2, Pid::IN, 2, 1, true)
            << "11: IN#000000#f0e68c=69\n11: ADDR=2\n11: POINT#a9a9a9=1\n11: DATA (2 tytes)#ba55d3=12 34\n"
               "11: DATA cut#800000=more than 2 bytes sent, the first 2 kept";
    }

    void builders()
    {
        QFETCH(RowRecord, record);
        QFETCH(QString, rows);
        // The append order fixes the positions the table refers to: capture 0 is the SETUP packet,
        // side 0 the DATA1 packet and side 1 the collected bytes.
        PacketStore capture, side;
        const uint8_t setup[] = {Pid::SETUP, 0x03, 0x08};
        capture.append(setup, sizeof setup, 1000);
        const uint8_t data[] = {Pid::DATA1, 0xAB, 0x00, 0x00};
        side.append(data, sizeof data, 2000);
        const uint8_t collected[] = {0x12, 0x34};
        side.append(collected, sizeof collected, 0);
        QString shown = formatted(record, capture, side);
        // A packet also yields rows in other queues, so only queues 0 and 2 are compared. The
        // prefix is matched at the line start, so "10: " and "12: " do not slip through.
        if (record.kind == RecordKind::Packet) {
            QStringList picked;
            for (const QString& line : shown.split('\n'))
                if (line.startsWith("0: ") || line.startsWith("2: "))
                    picked << line;
            shown = picked.join('\n');
        }
        QCOMPARE(shown, rows);
    }
};

QTEST_GUILESS_MAIN(TestRecordEmitter)
#include "tst_recordemitter.moc"
