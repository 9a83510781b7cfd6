// PackageParse: result bytes, holding back and release, transaction rows and display filters.
#include "packets.h"

#include <QtTest>

#include <memory>

// Feeds hand-built USB packets to the decoder and checks the result byte of each pass, the rows
// made, the packet count and how many packets stay held back. Tokens and data wait until a later
// packet such as a handshake, a SOF or another token releases them, one per pass, so one packet
// can give several results. Display filters are set before a stream is fed and decide which of its
// packets leave a trace. The tests build their own decoders and share none. The metatype
// declaration lets a whole packet stream serve as a column of a test table.
Q_DECLARE_METATYPE(std::vector<Bytes>)

namespace {

// Overloads the global rowsOf, which takes a decoder; the argument type picks between them.
// Reading through it also empties the queue, so a second call on the same queue gives only rows
// made since.
QString rowsOf(TextQueue& q)
{
    return take(q);
}

}  // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data fills the table for the slot
// without that ending, which then runs once per row. The column names and types must match the
// QFETCH calls there.
class TestDecoderDispatch : public QObject
{
    Q_OBJECT

private slots:
    // ---- dispatch and transactions ----

    void dispatch_data()
    {
        QTest::addColumn<std::vector<Bytes>>("stream");
        // One hex byte per pass, not per packet. Bit 80 asks for another pass with the same
        // packet, 01 marks a transaction opened, 02 one closed and 08 a transfer closed; 60 is the
        // transaction hierarchy value, seen on packets outside a control transfer.
        QTest::addColumn<QString>("results");
        QTest::addColumn<QString>("starts");
        QTest::addColumn<QString>("ends");
        // Packets decoded by the end of the stream. Held-back packets, unknown ones and the end
        // marker are not counted.
        QTest::addColumn<int>("count");
        // Packets still held back after the whole stream was fed.
        QTest::addColumn<int>("held");
        QTest::addColumn<QString>("message");

        // The builders leave the CRC fields at zero, and the rows below expect these packets to be
        // decoded all the same.
        const Bytes in = tok(Pid::IN, 0, 0), out = tok(Pid::OUT, 0, 0);
        const Bytes setup = tok(Pid::SETUP, 0, 0);
        const Bytes request = dat(Pid::DATA0, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00});
        const Bytes data1 = dat(Pid::DATA1, {0x01, 0x02});

        // IN and DATA1 are held back and give 00 each. ACK then takes three passes: e1 releases
        // the IN and opens the transaction, e0 releases DATA1, and 62 decodes the ACK itself and
        // closes the transaction. The first packet is fed at 1000 ns, hence 1.00 us.
        QTest::newRow("IN, DATA1, ACK") << std::vector<Bytes>{in, data1, hs(Pid::ACK)} << "00 00 e1 e0 62"
                                        << "IN Transaction#48d1cc= 1.00 us   "
                                        << "packages#000000#f8f8ff=1 ~ 3" << 3 << 0 << "";
        // The result bytes still report a transaction opened and closed, and both packets are
        // counted; only the transaction rows are absent.
        QTest::newRow("PING answered by NAK has no rows")
            << std::vector<Bytes>{tok(Pid::PING, 1, 1), hs(Pid::NAK)} << "00 e1 62"
            << ""
            << "" << 2 << 0 << "";
        QTest::newRow("SPLIT and the IN after it are one transaction")
            << std::vector<Bytes>{split(true, 1, 2, 0, 0, 0), in, dat(Pid::DATA0, {}), hs(Pid::ACK)}
            << "00 00 00 e1 e0 e0 62"
            << "IN Transaction#48d1cc= 1.00 us   "
            << "packages#000000#f8f8ff=1 ~ 4" << 4 << 0 << "";
        QTest::newRow("OUT answered by ERR") << std::vector<Bytes>{out, data1, hs(Pid::PRE_ERR)} << "00 00 e1 e0 62"
                                             << "OUT Transaction#48d1cc= 1.00 us   "
                                             << "packages#000000#f8f8ff=1 ~ 3" << 3 << 0 << "";
        QTest::newRow("SOF decoded at once") << std::vector<Bytes>{sof(5)} << "60"
                                             << ""
                                             << "" << 1 << 0 << "";
        // Packets are numbered when decoded, not when fed. The PRE goes through at once and
        // becomes number 1, so the IN fed before it becomes 2 and the NAK 3. The IN keeps its own
        // time of 1.00 us.
        QTest::newRow("PRE token is not held back")
            << std::vector<Bytes>{in, Bytes{0x3C, 0x00, 0x00}, hs(Pid::NAK)} << "00 60 e1 62"
            << "IN Transaction#48d1cc= 1.00 us   "
            << "packages#000000#f8f8ff=2 ~ 3" << 3 << 0 << "";
        QTest::newRow("1-byte SOF PID is unknown") << std::vector<Bytes>{Bytes{Pid::SOF}} << "00"
                                                   << ""
                                                   << "" << 0 << 0 << "unknow data:A5";
        QTest::newRow("0-byte packet is unknown") << std::vector<Bytes>{Bytes{}} << "00"
                                                  << ""
                                                  << "" << 0 << 0 << "unknow data:";
        QTest::newRow("2-byte ACK PID is unknown") << std::vector<Bytes>{Bytes{Pid::ACK, 0x00}} << "00"
                                                   << ""
                                                   << "" << 0 << 0 << "unknow data:D2 00";
        // The 1-byte IN first releases the real IN (e1) and is then held back itself (00). The ACK
        // releases that unknown packet, gets 00 without the pass-again bit, and so is never
        // decoded: the count is 2, the IN and the SOF. The transaction stays open until the SOF
        // closes it with 62, and its range is 1 ~ 1.
        QTest::newRow(
            "a 1-byte IN releases the IN before it; released unknown packet stops the loop; a SOF closes the IN")
            << std::vector<Bytes>{in, Bytes{Pid::IN}, hs(Pid::ACK), sof(1)} << "00 e1 00 00 62"
            << "IN Transaction#48d1cc= 1.00 us   "
            << "packages#000000#f8f8ff=1 ~ 1" << 2 << 0 << "unknow data:69";
        // The ACK has already closed the transaction, so the end marker finds nothing to close and
        // returns 00. It does not release the last OUT, which leaves one packet held and the count
        // at 3.
        QTest::newRow("end marker with nothing open keeps the held-back packets")
            << std::vector<Bytes>{in, data1, hs(Pid::ACK), out, Bytes{Pid::END_MARKER}} << "00 00 e1 e0 62 00 00"
            << "IN Transaction#48d1cc= 1.00 us   "
            << "packages#000000#f8f8ff=1 ~ 3" << 3 << 1 << "";
        // No handshake follows isochronous data, so the SOF does the releasing. It is counted as
        // packet 3 but lies outside the transaction, which ends at 2.
        QTest::newRow("isochronous IN released by the next SOF")
            << std::vector<Bytes>{tok(Pid::IN, 5, 1), dat(Pid::DATA0, {1, 2, 3}), sof(7)} << "00 00 e1 e0 62"
            << "IN Transaction#48d1cc= 1.00 us   "
            << "packages#000000#f8f8ff=1 ~ 2" << 3 << 0 << "";
        // The second IN releases the first pair (e1 e0) and is then held back (00). The first
        // transaction is closed only when the SOF releases that second IN: e3 is the close and the
        // open in one byte. The second starts at 3.00 us because its token is the third packet.
        QTest::newRow("two isochronous INs: the second token ends the first, the SOF the second")
            << std::vector<Bytes>{tok(Pid::IN, 5, 1), dat(Pid::DATA0, {1}), tok(Pid::IN, 5, 1), dat(Pid::DATA0, {2}),
                                  sof(7)}
            << "00 00 e1 e0 00 00 e3 e0 62"
            << "IN Transaction#48d1cc= 1.00 us   ; IN Transaction#48d1cc= 3.00 us   "
            << "packages#000000#f8f8ff=1 ~ 2; packages#000000#f8f8ff=3 ~ 4" << 5 << 0 << "";
        // Inside a control transfer the 60 bits are missing, and the SETUP carries 04 besides 80
        // and 01: 85 for the token, 80 for the data, 02 for the ACK that closes the transaction.
        QTest::newRow("SETUP opens a control transfer")
            << std::vector<Bytes>{setup, request, hs(Pid::ACK)} << "00 00 85 80 02"
            << "SETUP Transaction#48d1cc= 1.00 us   "
            << "packages#000000#f8f8ff=1 ~ 3" << 3 << 0 << "";
        // The transaction was closed by its ACK, so the marker reports just the transfer's close,
        // 08.
        QTest::newRow("end marker closes the open transfer")
            << std::vector<Bytes>{setup, request, hs(Pid::ACK), Bytes{Pid::END_MARKER}} << "00 00 85 80 02 08"
            << "SETUP Transaction#48d1cc= 1.00 us   "
            << "packages#000000#f8f8ff=1 ~ 3" << 3 << 0 << "";
        // The second SETUP gives 8d where the first gave 85: the added 08 closes the running
        // transfer in the same pass that opens the new one.
        QTest::newRow("SETUP cuts the running transfer")
            << std::vector<Bytes>{setup, request, hs(Pid::ACK), setup, request, hs(Pid::ACK)}
            << "00 00 85 80 02 00 00 8d 80 02"
            << "SETUP Transaction#48d1cc= 1.00 us   ; SETUP Transaction#48d1cc= 4.00 us   "
            << "packages#000000#f8f8ff=1 ~ 3; packages#000000#f8f8ff=4 ~ 6" << 6 << 0 << "";
    }

    void dispatch()
    {
        QFETCH(std::vector<Bytes>, stream);
        QFETCH(QString, results);
        QFETCH(QString, starts);
        QFETCH(QString, ends);
        QFETCH(int, count);
        QFETCH(int, held);
        QFETCH(QString, message);

        dataParse d;
        // The expectation must be registered before the stream is fed. Qt Test also fails the row
        // if the message never arrives, so this checks that the unknown packet is reported.
        if (!message.isEmpty())
            QTest::ignoreMessage(QtDebugMsg, message.toUtf8().constData());
        // The qualifier is needed because the fetched column named results hides the helper
        // function of that name.
        QCOMPARE(::results(feedAll(d, stream)), results);
        QCOMPARE(rowsOf(rows(d, RowQueueId::TransactionInfo)), starts);
        QCOMPARE(rowsOf(rows(d, RowQueueId::TransactionEndInfo)), ends);
        QCOMPARE(int(d.get_package_count()), count);
        QCOMPARE(d.PrePackageGetSize(), held);
        QVERIFY(rows(d, RowQueueId::TransactionEndValue).empty());
    }

    // Releasing the IN by hand opens a transaction with no handshake to close it, a state in which
    // the end marker has something to close while DATA1 is still held back.
    void endMarkerClosesTheOpenTransaction()
    {
        dataParse d;
        const Bytes in = tok(Pid::IN, 2, 0), data1 = dat(Pid::DATA1, {9}), end{Pid::END_MARKER};
        d.PackageParse(in.data(), 3, 1000);
        QCOMPARE(int(d.PrePackageRelease()),
                 ParseResult::TransactionHierarchy | ParseResult::TransactionOpened);  // the last one: no PassAgain
        d.PackageParse(data1.data(), 4, 2000);
        // The marker closes the transaction but does not release DATA1, so the range covers the IN
        // alone (1 ~ 1) and one packet stays held.
        QCOMPARE(int(d.PackageParse(end.data(), 1, 3000)), int(ParseResult::TransactionClosed));
        QCOMPARE(rowsOf(rows(d, RowQueueId::TransactionEndInfo)), QString("packages#000000#f8f8ff=1 ~ 1"));
        QCOMPARE(d.PrePackageGetSize(), 1);
        // A second marker finds no open transaction and does nothing.
        QCOMPARE(int(d.PackageParse(end.data(), 1, 4000)), 0);
    }

    void releaseOnRequest_data()
    {
        QTest::addColumn<std::vector<Bytes>>("held");
        QTest::addColumn<QString>("results");
        QTest::addColumn<QString>("message");

        QTest::newRow("nothing held back") << std::vector<Bytes>{} << "00"
                                           << "";
        // The last result has no 80 because nothing is left to release, and no 02 because no
        // handshake came: the transaction remains open.
        QTest::newRow("SPLIT, IN and DATA1 of one unanswered transaction")
            << std::vector<Bytes>{split(true, 1, 2, 0, 0, 0), tok(Pid::IN, 1, 0), dat(Pid::DATA1, {1})} << "e1 e0 60"
            << "";
        // The 1-byte DATA1 is held back like a real one and turns out to be unknown only on
        // release. It gives a bare 80, so the loop goes on to the valid DATA1 behind it.
        QTest::newRow("an unknown packet does not stop the release")
            << std::vector<Bytes>{tok(Pid::IN, 1, 0), Bytes{Pid::DATA1}, dat(Pid::DATA1, {1})} << "e1 80 60"
            << "unknow data:4B";
    }

    void releaseOnRequest()
    {
        QFETCH(std::vector<Bytes>, held);
        QFETCH(QString, results);
        QFETCH(QString, message);

        dataParse d;
        // A row must hold either no packets or exactly three that are all held back, since the
        // expected text is fixed at three 00 results.
        QCOMPARE(::results(feedAll(d, held)), QString(held.empty() ? "" : "00 00 00"));
        // Registered after feeding, because the report on an unknown packet is expected during its
        // release, not when it is held back.
        if (!message.isEmpty())
            QTest::ignoreMessage(QtDebugMsg, message.toUtf8().constData());
        std::vector<int> rs;
        do {
            rs.push_back(d.PrePackageRelease());
            // Zero here means that no packet caused the release; it was asked for directly.
            QCOMPARE(int(d.releasedBy), 0);
        } while (ParseResult::has(rs.back(), ParseResult::PassAgain));
        QCOMPARE(::results(rs), results);
        QCOMPARE(d.PrePackageGetSize(), 0);
        // With nothing held back, a further request is harmless and returns 0.
        QCOMPARE(int(d.PrePackageRelease()), 0);
    }

    void releasedByNamesTheReleasingPacket_data()
    {
        QTest::addColumn<Bytes>("releaser");
        // With OUT and DATA0 held back, the first two passes release them and show the PID of the
        // handshake behind it. The third pass decodes the handshake itself and shows 00. A SOF
        // also releases packets but leaves the value at 00.
        QTest::addColumn<QString>("releasedBy");  // after each pass on the releasing packet

        QTest::newRow("NAK") << hs(Pid::NAK) << "5a 5a 00";
        QTest::newRow("STALL") << hs(Pid::STALL) << "1e 1e 00";
        QTest::newRow("ERR") << hs(Pid::PRE_ERR) << "3c 3c 00";
        QTest::newRow("ACK") << hs(Pid::ACK) << "d2 d2 00";
        QTest::newRow("NYET") << hs(Pid::NYET) << "96 96 00";
        QTest::newRow("SOF") << sof(1) << "00 00 00";
    }

    void releasedByNamesTheReleasingPacket()
    {
        QFETCH(Bytes, releaser);
        QFETCH(QString, releasedBy);

        dataParse d;
        feedAll(d, {tok(Pid::OUT, 1, 0), dat(Pid::DATA0, {1, 2})});
        std::vector<int> seen;
        unsigned char r;
        // The same packet is passed again until it has been decoded itself, and the value is read
        // after each pass because the next one may change it.
        do {
            r = d.PackageParse(releaser.data(), int(releaser.size()), 9000);
            seen.push_back(d.releasedBy);
        } while (ParseResult::has(r, ParseResult::PassAgain));
        QCOMPARE(results(seen), releasedBy);
        QCOMPARE(int(d.get_package_count()), 3);
    }

    // A real bus: enumeration control transfers, NAKed INs, a PING, a split transaction,
    // SOFs between them and the end marker.
    void realisticStream()
    {
        const Bytes getDevice = dat(Pid::DATA0, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00});
        const Bytes deviceDescriptor = dat(Pid::DATA1, {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x34, 0x12,
                                                        0x78, 0x56, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01});
        // Gives the device address 5, which is why the tokens after this transfer's status stage
        // go to device 5.
        const Bytes setAddress = dat(Pid::DATA0, {0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00});
        const Bytes getConfig = dat(Pid::DATA0, {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0x09, 0x00});
        const std::vector<Bytes> stream = {
            sof(100),  // 1
            tok(Pid::SETUP, 0, 0),
            getDevice,
            hs(Pid::ACK),  // 2-4
            sof(101),      // 5
            tok(Pid::IN, 0, 0),
            hs(Pid::NAK),  // 6-7
            tok(Pid::IN, 0, 0),
            deviceDescriptor,
            hs(Pid::ACK),  // 8-10
            tok(Pid::OUT, 0, 0),
            dat(Pid::DATA1, {}),
            hs(Pid::ACK),  // 11-13
            sof(102),      // 14
            tok(Pid::SETUP, 0, 0),
            setAddress,
            hs(Pid::ACK),  // 15-17
            tok(Pid::IN, 0, 0),
            dat(Pid::DATA1, {}),
            hs(Pid::ACK),  // 18-20
            tok(Pid::PING, 5, 1),
            hs(Pid::NAK),  // 21-22
            split(true, 3, 1, 0, 0, 2),
            tok(Pid::IN, 5, 1),
            hs(Pid::NAK),  // 23-25
            sof(103),      // 26
            tok(Pid::SETUP, 5, 0),
            getConfig,
            hs(Pid::ACK),  // 27-29
            tok(Pid::IN, 5, 0),
            hs(Pid::NAK),  // 30-31
            Bytes{Pid::END_MARKER},
            sof(104),  // 32
        };

        dataParse d;
        const std::vector<int> rs = feedAll(d, stream, 1000000);
        // The stream has 33 entries, but the end marker is not counted, so the SOF after it is
        // number 32.
        QCOMPARE(d.get_package_count(), 32u);
        QCOMPARE(d.PrePackageGetSize(), 0);

        QStringList starts;
        for (const TextRow& e : rows(d, RowQueueId::TransactionInfo))
            starts << QString::fromStdString(e.first);
        QCOMPARE(starts, QStringList({"SETUP Transaction#48d1cc", "IN Transaction#48d1cc", "IN Transaction#48d1cc",
                                      "OUT Transaction#48d1cc", "SETUP Transaction#48d1cc", "IN Transaction#48d1cc",
                                      "IN Transaction#48d1cc", "SETUP Transaction#48d1cc", "IN Transaction#48d1cc"}));
        // The first SETUP token is the second packet, 1 us after the stream's start at 1 ms.
        QCOMPARE(QString::fromStdString(rows(d, RowQueueId::TransactionInfo).front().second), QString(" 1.00 ms   "));
        QStringList ends;
        for (const TextRow& e : rows(d, RowQueueId::TransactionEndInfo))
            ends << QString::fromStdString(e.second);
        // Numbers 21 ~ 22 are missing because the PING and its NAK make no transaction rows, and
        // the SOFs fall between the ranges. The split transaction starts at its SPLIT, number 23,
        // not at the IN.
        QCOMPARE(ends, QStringList({"2 ~ 4", "6 ~ 7", "8 ~ 10", "11 ~ 13", "15 ~ 17", "18 ~ 20", "23 ~ 25", "27 ~ 29",
                                    "30 ~ 31"}));

        // Three control transfers; the last one is still running at the end marker.
        QCOMPARE(int(rows(d, RowQueueId::TransferInfo).size()), 3);
        int transferCloses = 0;
        // Tests the single bit, since a transfer's close can share its byte with other bits, as 8d
        // does when a SETUP cuts a transfer.
        for (int r : rs)
            transferCloses += ParseResult::has(r, ParseResult::TransferClosed) ? 1 : 0;
        QCOMPARE(transferCloses, 3);
        // Nothing is held back at this point, so the end marker and the SOF give one result each
        // and the marker's is the last but one. It equals the bare close bit because the NAK had
        // already closed the last transaction.
        QCOMPARE(rs[rs.size() - 2], int(ParseResult::TransferClosed));  // the end marker
        QCOMPARE(rs.back(), int(ParseResult::TransactionHierarchy));    // the SOF after it
    }

    // ---- display filters ----

    void filters_data()
    {
        // Each set bit hides one kind: 01 SOF, 02 PING, 04 SPLIT, 10 ACK, 20 NAK, 40 STALL, 80
        // ERR. For the address and endpoint columns 255 lets any value through.
        QTest::addColumn<int>("mask");
        QTest::addColumn<int>("addr");
        QTest::addColumn<int>("ep");
        QTest::addColumn<std::vector<Bytes>>("stream");
        QTest::addColumn<QString>("shown");

        const Bytes in = tok(Pid::IN, 1, 0), out = tok(Pid::OUT, 1, 0);
        const Bytes data0 = dat(Pid::DATA0, {1}), data1 = dat(Pid::DATA1, {2});
        const Bytes request = dat(Pid::DATA0, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00});

        // The IN is still held back when the NAK arrives, so hiding the NAK can drop the token
        // with it. The other handshake bits work on whole transactions in the same way.
        QTest::newRow("NAK hides its IN") << 0x20 << 255 << 255 << std::vector<Bytes>{in, hs(Pid::NAK)} << "";
        QTest::newRow("ACK hides a whole SETUP transaction")
            << 0x10 << 255 << 255 << std::vector<Bytes>{tok(Pid::SETUP, 0, 0), request, hs(Pid::ACK)} << "";
        QTest::newRow("STALL hides its transaction only")
            << 0x40 << 255 << 255 << std::vector<Bytes>{out, data0, hs(Pid::STALL), in, data1, hs(Pid::ACK)}
            << "IN DATA1 ACK";
        QTest::newRow("ERR hides its transaction")
            << 0x80 << 255 << 255 << std::vector<Bytes>{in, hs(Pid::PRE_ERR), in, data1, hs(Pid::ACK)}
            << "IN DATA1 ACK";
        // ERR and PRE share the PID 3C. The 1-byte form is the handshake this bit hides; the
        // 3-byte token passes.
        QTest::newRow("ERR bit leaves a PRE token")
            << 0x80 << 255 << 255 << std::vector<Bytes>{Bytes{0x3C, 0x00, 0x00}, sof(1)} << "PRE SOF";
        // All bits but ERR's are set, and the transaction is still shown.
        QTest::newRow("NYET cannot be hidden")
            << 0x7F << 255 << 255 << std::vector<Bytes>{out, data0, hs(Pid::NYET)} << "OUT DATA0 NYET";
        // The filter hides this packet although its length is wrong for an ACK; without the bit
        // the same bytes are reported as unknown.
        QTest::newRow("2-byte D2 is hidden by the ACK bit with the held-back packets")
            << 0x10 << 255 << 255 << std::vector<Bytes>{in, data1, Bytes{Pid::ACK, 0x00}} << "";
        QTest::newRow("SOF hidden") << 0x01 << 255 << 255 << std::vector<Bytes>{sof(1), in, data1, hs(Pid::ACK), sof(2)}
                                    << "IN DATA1 ACK";
        // Once a token is hidden, what follows is hidden too until the next token. The NAK goes
        // with its PING, and the IN ends the wait.
        QTest::newRow("PING hidden with its NAK, the next IN shown")
            << 0x02 << 255 << 255 << std::vector<Bytes>{tok(Pid::PING, 1, 1), hs(Pid::NAK), in, data0, hs(Pid::ACK)}
            << "IN DATA0 ACK";
        QTest::newRow("SPLIT hidden alone: the IN ends the wait")
            << 0x04 << 255 << 255 << std::vector<Bytes>{split(true, 1, 1, 0, 0, 0), in, data0, hs(Pid::ACK)}
            << "IN DATA0 ACK";
        // Data and handshake packets carry no address, so they share the fate of the token before
        // them. The SOFs are hidden as well, having no device to match.
        QTest::newRow("device 5 only")
            << 0 << 5 << 255 << std::vector<Bytes>{sof(1), tok(Pid::IN, 5, 0), data1, hs(Pid::ACK), tok(Pid::IN, 6, 0),
                                                   data1,  hs(Pid::ACK),       sof(2)}
            << "IN DATA1 ACK";
        QTest::newRow("endpoint 1 of any device")
            << 0 << 255 << 1
            << std::vector<Bytes>{tok(Pid::IN, 3, 1), data1, hs(Pid::ACK), tok(Pid::OUT, 4, 1), hs(Pid::NAK),
                                  tok(Pid::IN, 4, 2), data1, hs(Pid::ACK)}
            << "IN DATA1 ACK OUT NAK";
        QTest::newRow("device and endpoint")
            << 0 << 4 << 2 << std::vector<Bytes>{tok(Pid::IN, 3, 2), hs(Pid::NAK),         tok(Pid::IN, 4, 1),
                                                 hs(Pid::NAK),       tok(Pid::PING, 4, 2), hs(Pid::ACK)}
            << "PING ACK";
        // Both packets have 5 in the byte where a token has its address, yet they are hidden: the
        // filter does not match these kinds by that byte.
        QTest::newRow("address filter hides SPLIT and PRE tokens")
            << 0 << 5 << 255
            << std::vector<Bytes>{split(true, 5, 1, 0, 0, 0), Bytes{0x3C, 0x05, 0x00}, tok(Pid::SETUP, 5, 0), request,
                                  hs(Pid::ACK)}
            << "SETUP DATA0 ACK";
        QTest::newRow("kind and address filters together")
            << 0x20 << 5 << 255
            << std::vector<Bytes>{tok(Pid::IN, 5, 1), hs(Pid::NAK), tok(Pid::IN, 5, 1), data0, hs(Pid::ACK)}
            << "IN DATA0 ACK";
    }

    void filters()
    {
        QFETCH(int, mask);
        QFETCH(int, addr);
        QFETCH(int, ep);
        QFETCH(std::vector<Bytes>, stream);
        QFETCH(QString, shown);

        dataParse d;
        d.PackageSetMask(uint8_t(mask));
        // PackageSetAddr logs its arguments, so the message is expected before the call; 255
        // appears as ff.
        QTest::ignoreMessage(QtDebugMsg, qPrintable(QString::asprintf(">>>>>>>>.addr=%02x, point = %02x\n", addr, ep)));
        d.PackageSetAddr(uint8_t(addr), uint8_t(ep));

        feedAll(d, stream);
        QCOMPARE(decodedNames(d), shown);
        // The names are joined by single spaces, so "IN DATA1 ACK" has two spaces and stands for
        // three packets. An empty text has to be taken apart, as the formula would give 1.
        QCOMPARE(int(d.get_package_count()), shown.isEmpty() ? 0 : shown.count(' ') + 1);
        QCOMPARE(d.PrePackageGetSize(), 0);
        if (shown.isEmpty()) {
            // A hidden transaction leaves no trace at all: no row, no transfer, no detail.
            QVERIFY(rows(d, RowQueueId::RawParseInfo).empty());
            QVERIFY(rows(d, RowQueueId::TransactionInfo).empty());
            QVERIFY(rows(d, RowQueueId::TransferInfo).empty());
            QVERIFY(d.getImageParseValue().empty());
            QCOMPARE(int(d.trackFlags), int(TrackFlag::None));
        }
    }

    // The end marker has no address either and follows the last token. The IN to device 6 was
    // hidden, so the marker is hidden with it, returns 0 and leaves the transfer of device 5 open.
    void endMarkerHiddenByTheAddressFilterClosesNothing()
    {
        dataParse d;
        QTest::ignoreMessage(QtDebugMsg, ">>>>>>>>.addr=05, point = ff\n");
        d.PackageSetAddr(5, 255);
        feedAll(d, {tok(Pid::SETUP, 5, 0), dat(Pid::DATA0, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}),
                    hs(Pid::ACK), tok(Pid::IN, 6, 0)});
        QCOMPARE(int(d.trackFlags), int(TrackFlag::TransferOpen));  // the control transfer runs
        const Bytes end{Pid::END_MARKER};
        QCOMPARE(int(d.PackageParse(end.data(), 1, 9000)), 0);
        QCOMPARE(int(d.trackFlags), int(TrackFlag::TransferOpen));
        QVERIFY(rows(d, RowQueueId::TransferEndInfo).empty());
    }

    void maskBitsAreSetAndClearedAlone()
    {
        dataParse d;
        QCOMPARE(int(d.filterMaskValue()), 0);
        QCOMPARE(int(d.filterAddrValue()), 255);
        QCOMPARE(int(d.filterEndpointValue()), 255);
        d.PackageSetMask(0x24);
        // Setting adds to the bits already there: 24 and 01 give 25. Clearing removes just the
        // named bits, and clearing one that is not set changes nothing.
        d.PackageSetMask(0x01);
        QCOMPARE(int(d.filterMaskValue()), 0x25);
        d.PackageClearMask(0x01);
        QCOMPARE(int(d.filterMaskValue()), 0x24);
        d.PackageClearMask(0x80);
        QCOMPARE(int(d.filterMaskValue()), 0x24);
    }

    // The filters' waits for the next token belong to each decoder: a hidden PING in one
    // decoder, or a token let through to its device, does not decide what another decoder, a
    // later one (a filter change's replay) or the same one after a reset shows before its
    // first token.
    void filterWaitsBelongToTheDecoder()
    {
        const Bytes ping = tok(Pid::PING, 1, 1), nak = hs(Pid::NAK), in = tok(Pid::IN, 1, 1);
        // Held by pointer so that it can be destroyed midway, before the later decoders are made.
        auto first = std::make_unique<dataParse>();
        first->PackageSetMask(0x02);
        QVERIFY(!first->FilterTokenPackage(ping.data(), 3, 0));
        QVERIFY(!first->FilterTokenPackage(nak.data(), 1, 0));  // hidden with its PING
        dataParse second;
        // Made while the first decoder is still waiting for a token. With no token hidden here,
        // the NAK is shown.
        QVERIFY(second.FilterTokenPackage(nak.data(), 1, 0));
        // The reset ends the wait, so the NAK that was hidden a moment ago now passes in the same
        // decoder.
        first->data_param_clear();
        QVERIFY(first->FilterTokenPackage(nak.data(), 1, 0));
        first.reset();

        auto third = std::make_unique<dataParse>();
        QTest::ignoreMessage(QtDebugMsg, ">>>>>>>>.addr=01, point = ff\n");
        third->PackageSetAddr(1, 255);
        QVERIFY(third->FilterAddrPackage(in.data(), 3, 0));
        QVERIFY(third->FilterAddrPackage(nak.data(), 1, 0));  // shown after its token
        dataParse fourth;
        QTest::ignoreMessage(QtDebugMsg, ">>>>>>>>.addr=01, point = ff\n");
        fourth.PackageSetAddr(1, 255);
        // Before its first token the address filter hides a handshake, unlike the kind filter
        // above, which shows it. The third decoder's matching IN must not count here; the NAK
        // passes only after this decoder's own IN.
        QVERIFY(!fourth.FilterAddrPackage(nak.data(), 1, 0));
        QVERIFY(fourth.FilterAddrPackage(in.data(), 3, 0));
        QVERIFY(fourth.FilterAddrPackage(nak.data(), 1, 0));
    }
};

// Supplies main with a core application and no GUI, so the tests run without a display. The moc
// output has to be included below because the Q_OBJECT class is defined in a source file, not in a
// header.
QTEST_GUILESS_MAIN(TestDecoderDispatch)
#include "tst_decoder_dispatch.moc"
