// Packet store, endpoint table, reset, classification, time texts, packet rows and hex dumps.
#include "packets.h"

#include <QtTest>

#include <cstring>
#include <memory>
#include <thread>

// Registers the two types with Qt's meta-type system, so the data tables can carry packets and
// lists of packets through addColumn and QFETCH. Both stand at global scope, outside the anonymous
// namespace, because the macro specialises a Qt template.
Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(std::vector<Bytes>)

namespace {

// Decodes a packet at once: a held-back one is released on request.
void decodeNow(dataParse& d, const Bytes& p, unsigned long ts)
{
    // The size before the call is the yardstick: a growth afterwards means this packet was put
    // aside instead of decoded, and then it is released at once. Without that step its rows would
    // not appear until a later packet arrived, and tests that look at the rows of one packet would
    // miss them.
    const int held = d.PrePackageGetSize();
    d.PackageParse(p.data(), int(p.size()), ts);
    if (d.PrePackageGetSize() > held)
        d.PrePackageRelease();
}

// The packet queues that one packet fills, one line per non-empty queue.
QString packetQueues(dataParse& d)
{
    // The order here fixes the order of lines in the result, so the expected texts in
    // packetRows_data() must list their queues in this order. The names are labels for those
    // texts.
    const std::pair<const char*, TextQueue*> queues[] = {
        {"rawInfo", &rows(d, RowQueueId::RawInfo)},
        {"rawParseInfo", &rows(d, RowQueueId::RawParseInfo)},
        {"rawValue", &rows(d, RowQueueId::RawValue)},
        {"rawParseValue", &rows(d, RowQueueId::RawParseValue)},
        {"packageInfo", &rows(d, RowQueueId::PackageInfo)},
        {"packageValue", &rows(d, RowQueueId::PackageValue)},
        {"transactionValue", &rows(d, RowQueueId::TransactionValue)},
    };
    QStringList lines;
    for (const auto& q : queues) {
        // This local hides the rows() helper inside the loop body, so queues have to be looked up
        // before the loop, as the table above does.
        const QString rows = take(*q.second);
        if (!rows.isEmpty())
            lines << QString(q.first) + ": " + rows;
    }
    // Joining puts line breaks between entries but none at the end. A packet that fills no queue
    // gives an empty string.
    return lines.join("\n");
}

// Builds an endpoint entry with defaults for what a test doesn't care about. Direction 8 stands
// for IN and 0 for OUT in these tests. The argument order differs from the field order of
// PointInfo, where the type comes first.
PointInfo point(int address, int endpoint, int direction = 8, int type = 2, int mps = 64)
{
    // The casts narrow each value to one byte, so arguments must lie in 0..255; the packet size
    // stays an int, which lets 512 through.
    return PointInfo{uint8_t(type), uint8_t(address), uint8_t(endpoint), uint8_t(direction), mps};
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in _data fills the table
// for the test of the same name. Decoders are created inside the tests, so their state doesn't
// carry over, but rowStore() is shared by the whole process and has to be emptied between tests.
class TestDecoderRows : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row. Tests rely on
    // it: they expect the first appended packet to get index 0.
    void init() { rowStore().clear(); }
    // Runs once after the last test, so the shared store holds no packets when the program shuts
    // down.
    void cleanupTestCase() { rowStore().clear(); }

    // ---- packet store ----

    void storeReadsBackWhatWasSaved()
    {
        // A SETUP token. Its three bytes are compared again below, once through copyPacket and
        // once through the snapshot.
        const Bytes p{0x2D, 0x05, 0xE8};
        // append returns the index of the new packet. The time is larger than 2^32 (4294967296),
        // so a store that kept 32 bits of it would fail the comparison further down.
        QCOMPARE(rowStore().append(p.data(), 3, 123456789012ul), 0u);
        // A null pointer with length 0 is a valid, empty packet: it takes index 1 and has its own
        // time.
        QCOMPARE(rowStore().append(nullptr, 0, 7), 1u);
        QCOMPARE(int(rowStore().size()), 2);

        // The calls below pass no buffer size, so the buffer has the full kMaxPacketBytes.
        unsigned char buf[kMaxPacketBytes];
        // Starting at -1 makes sure that a length of 0 or 3 was really written by the call.
        int len = -1;
        unsigned long ts = 0;
        QCOMPARE(rowStore().copyPacket(0, buf, &len, &ts), 3);
        QCOMPARE(len, 3);
        QCOMPARE(ts, 123456789012ul);
        QVERIFY(std::memcmp(buf, p.data(), 3) == 0);

        // An empty packet gives 0, the same result as an index that doesn't exist, so the return
        // value alone can't tell the two apart.
        QCOMPARE(rowStore().copyPacket(1, buf, &len, &ts), 0);
        QCOMPARE(len, 0);
        QCOMPARE(ts, 7ul);

        // The snapshot is a vector of its own, with the bytes of each packet copied into UsbPacket
        // entries.
        std::vector<UsbPacket> snapshot = rowStore().snapshot();
        QCOMPARE(int(snapshot.size()), 2);
        QCOMPARE(snapshot[0].bytes, p);
        rowStore().clear();
        QCOMPARE(int(rowStore().size()), 0);
    }

    // The copied count is the smallest of three numbers: the length a packet claims, the bytes it
    // really holds and the size of the caller's buffer. For example, 100 claimed, 5 held and room
    // for 4096 give 5. An index outside the store gives 0.
    void storeCopiesWithinBothBounds_data()
    {
        QTest::addColumn<int>("claimedLength");
        QTest::addColumn<int>("heldBytes");
        QTest::addColumn<int>("bufSize");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("copied");

        // The values follow the column order: claimed length, held bytes, buffer size, index,
        // expected count.
        QTest::newRow("whole packet") << 10 << 10 << 4096 << 0 << 10;
        QTest::newRow("buffer smaller than packet") << 10 << 10 << 4 << 0 << 4;
        QTest::newRow("length claims more than is held") << 100 << 5 << 4096 << 0 << 5;
        QTest::newRow("packet longer than 4096") << 6000 << 6000 << 4096 << 0 << 4096;
        // The store holds one packet in this test, so index 1 is the first that doesn't exist.
        QTest::newRow("index past the end") << 10 << 10 << 4096 << 1 << 0;
        QTest::newRow("negative index") << 10 << 10 << 4096 << -1 << 0;
    }

    void storeCopiesWithinBothBounds()
    {
        QFETCH(int, claimedLength);
        QFETCH(int, heldBytes);
        QFETCH(int, bufSize);
        QFETCH(int, index);
        QFETCH(int, copied);

        // The packet is built by hand because its length field must be able to disagree with the
        // number of bytes it holds.
        std::vector<UsbPacket> packets(1);
        packets[0].timestamp = 5;
        packets[0].length = claimedLength;
        packets[0].bytes.assign(size_t(heldBytes), 0xAB);
        // swap moves the prepared packets into the store and hands back what the store held.
        // init() has just emptied it, so the vector must come back empty.
        rowStore().swap(packets);
        QVERIFY(packets.empty());  // the old, empty store came back

        // The 64 extra bytes lie beyond the size told to copyPacket. They and the fill value 0x55,
        // which differs from the packet's 0xAB, reveal a write past the permitted end.
        std::vector<unsigned char> buf(size_t(bufSize) + 64, 0x55);
        int len = -1;
        unsigned long ts = 0;
        // The length output must equal the return value in the failing cases too: with a bad index
        // it is set to 0 and doesn't keep the -1.
        QCOMPARE(rowStore().copyPacket(index, buf.data(), &len, &ts, bufSize), copied);
        QCOMPARE(len, copied);
        for (int i = 0; i < copied; ++i)
            QCOMPARE(int(buf[size_t(i)]), 0xAB);
        // Checks the rest of the buffer, not just the 64 extra bytes. With a buffer size of 4,
        // bytes 0 to 3 are 0xAB and bytes 4 to 67 must still be 0x55.
        for (size_t i = size_t(copied); i < buf.size(); ++i)
            QCOMPARE(int(buf[i]), 0x55);
    }

    // The worker appends while the GUI thread reads or saves; neither may see the store
    // half-changed (a sanitizer build shows any overlap).
    void storeIsSharedSafelyBetweenThreads()
    {
        // Being constexpr, this can be read inside the thread's lambda although the lambda
        // captures nothing.
        constexpr int kPackets = 20000;
        std::thread worker([] {
            unsigned char p[64];
            std::memset(p, 0x4B, sizeof p);
            // Each packet's time is its own index, which lets the reader check that a packet and
            // its time belong together.
            for (int i = 0; i < kPackets; ++i)
                rowStore().append(p, uint32_t(sizeof p), unsigned(i));
        });
        int seen = 0;
        unsigned char buf[kMaxPacketBytes];
        // Runs until the reader has seen the whole count. The size may stay the same between two
        // rounds but must not shrink.
        for (int round = 0; seen < kPackets; ++round) {
            const int size = int(rowStore().size());
            QVERIFY(size >= seen);
            seen = size;
            int len = 0;
            unsigned long ts = 0;
            if (size > 0) {
                // A packet counted by size() must already be complete, so the newest one, at size
                // - 1, is the strictest choice: it may have been added a moment ago.
                QCOMPARE(rowStore().copyPacket(size - 1, buf, &len, &ts), 64);
                QCOMPARE(ts, static_cast<unsigned long>(size - 1));
            }
            // A snapshot copies the whole store, so it is taken in one round out of 16. The worker
            // may add packets after size was read, hence "at least" and not "equal".
            if (round % 16 == 0)
                QVERIFY(int(rowStore().snapshot().size()) >= size);
        }
        // A std::thread that is still joinable when destroyed ends the program, so the join has to
        // come before the function returns.
        worker.join();
        QCOMPARE(int(rowStore().size()), kPackets);
    }

    // A packet's number is its store position + 1: an undecoded packet (PID 0xFF) and a
    // filtered SOF keep their places, and a held-back token keeps its own until released.
    void packetNumbersAreStorePositions()
    {
        dataParse d;
        // The mask hides SOF rows, yet the SOF must still use up its number.
        d.PackageSetMask(0x01);  // hide SOF
        // Positions 0 to 4: an undecodable byte, a SOF, and a SETUP, DATA0 and ACK that form one
        // transaction.
        const std::vector<Bytes> stream = {
            {0xFF}, sof(5), tok(Pid::SETUP, 0, 0), dat(Pid::DATA0, {0x80, 6, 0, 1, 0, 0, 0x40, 0}), hs(Pid::ACK)};
        for (size_t i = 0; i < stream.size(); ++i) {
            const Bytes& p = stream[i];
            // The packet is stored before it is decoded, and its position is then passed as the
            // last argument of PackageParse.
            rowStore().append(p.data(), uint32_t(p.size()), 1000 * (i + 1));
            // Bit 0x80 in the result asks for the same packet again: the call was spent on a token
            // held back earlier. Without the loop, the packet that causes such a release would
            // itself stay undecoded.
            unsigned char r;
            do
                r = d.PackageParse(p.data(), int(p.size()), 1000 * (i + 1), uint32_t(i));
            while (r & 0x80);
        }
        // Three rows with a number are expected, for SETUP, DATA0 and ACK. The 0xFF packet and the
        // hidden SOF leave none.
        QCOMPARE(take(rows(d, RowQueueId::RawInfo)).count("Package#000000#f8f8ff="), 3);
        // The count follows the last position: the ACK is at 4, so its number is 5.
        QCOMPARE(d.get_package_count(), 5u);
        // The same packets without positions count the decoded ones only.
        dataParse plain;
        // The same mask as above, so that the missing positions are the one difference between the
        // two decoders.
        plain.PackageSetMask(0x01);
        feedAll(plain, stream);
        // SETUP, DATA0 and ACK count as 1, 2 and 3; without positions, neither the undecoded
        // packet nor the hidden SOF uses a number.
        QCOMPARE(plain.get_package_count(), 3u);
    }

    void packetRowsCarryStoreNumbers()
    {
        dataParse d;
        // The first packet can't be decoded, so the SETUP is the first to produce rows although it
        // sits at position 1.
        const std::vector<Bytes> stream = {{0xFF}, tok(Pid::SETUP, 0, 0)};
        for (const Bytes& p : stream)
            rowStore().append(p.data(), uint32_t(p.size()), 1000);
        // The fourth argument is the store position; the second is the length, written out as 1
        // and 3 bytes.
        d.PackageParse(stream[0].data(), 1, 1000, 0);
        d.PackageParse(stream[1].data(), 3, 2000, 1);
        // The SETUP is held back by the call before, and its rows appear on release. They must
        // still carry the number from the position given then: 1 + 1 = 2.
        d.PrePackageRelease();
        QCOMPARE(take(rows(d, RowQueueId::PackageInfo)),
                 QString::fromUtf8("Package#000000#f8f8ff=2; Dir#228b22=\u2193"));
    }

    // Packets across index and byte chunk boundaries, one longer than a byte chunk, and a
    // reader that keeps a store which Clear has replaced.
    void storeKeepsPacketsAcrossChunksAndReplacement()
    {
        // The store is created apart from rowStore(), filled, and handed over later; shared
        // ownership allows both steps.
        auto store = std::make_shared<PacketStore>();
        const uint32_t kPackets = 70000;  // more than one index chunk
        std::vector<uint8_t> p(100);
        for (uint32_t i = 0; i < kPackets; ++i) {
            // The fill byte repeats every 256 packets, so the time, which is the full index, is
            // checked as well to tell such packets apart.
            std::memset(p.data(), int(i & 0xFF), p.size());
            QCOMPARE(store->append(p.data(), uint32_t(p.size()), i), i);
        }
        // 5 MiB, or 5242880 bytes, in a single packet, which must still be readable as one
        // continuous block.
        std::vector<uint8_t> big(5u << 20, 0x7E);  // longer than a byte chunk
        QCOMPARE(store->append(big.data(), uint32_t(big.size()), 1), kPackets);
        QCOMPARE(store->append(nullptr, 0, 2), kPackets + 1);
        QCOMPARE(store->size(), kPackets + 2);
        // Samples the start, the last small packet and places in between. 65535 and 65536 lie on
        // either side of 2^16, with fill bytes 255 and 0, so a mix-up between these neighbours
        // shows.
        for (uint32_t i : {0u, 1u, 41942u, 65535u, 65536u, kPackets - 1}) {
            const PacketStore::Packet got = store->at(i);
            QCOMPARE(got.length, 100u);
            QCOMPARE(got.timestamp, uint64_t(i));
            QCOMPARE(int(got.bytes[0]), int(i & 0xFF));
            // The last byte is checked as well as the first, to catch a packet whose end was cut
            // or overwritten by the next.
            QCOMPARE(int(got.bytes[99]), int(i & 0xFF));
        }
        QCOMPARE(store->at(kPackets).length, uint32_t(big.size()));
        QVERIFY(std::memcmp(store->at(kPackets).bytes, big.data(), big.size()) == 0);
        QCOMPARE(store->at(kPackets + 1).length, 0u);
        // 16 bytes of index a packet, beside its bytes and a few pages of tables.
        QVERIFY(store->bytesHeld() >= size_t(kPackets) * 116 + big.size());
        // 116 is the 100 bytes of a small packet plus 16 of index: 70000 * 116 + 5242880 =
        // 13362880 bytes. The 65536 bytes of slack leave room for the last two index entries,
        // tables and rounding, but not for counting large stretches of unused chunk.
        QVERIFY(store->bytesHeld() < size_t(kPackets) * 116 + big.size() + 16 * 4096);

        // The shared store now reads from this very object; its packets aren't added to those held
        // before.
        rowStore().replace(store);
        QCOMPARE(int(rowStore().size()), int(kPackets + 2));
        // Takes a shared reference, as a reader would that is still busy while the store is
        // cleared.
        const std::shared_ptr<PacketStore> held = rowStore().current();
        // Clearing puts an empty store in place and leaves the old object as it was, which the
        // checks on held below prove.
        rowStore().clear();
        QCOMPARE(int(rowStore().size()), 0);
        // Drops the test's own reference, so that held is what keeps the packets alive from here
        // on.
        store.reset();
        QCOMPARE(held->size(), kPackets + 2);
        // Packet 69999 was filled with 69999 & 0xFF = 111. Reading it shows that the bytes
        // outlived the clear, not just the count.
        QCOMPARE(int(held->at(kPackets - 1).bytes[0]), int((kPackets - 1) & 0xFF));
    }

    // Bytes written in place: a reserve that needs a chunk beyond the limit is refused and
    // changes nothing, one that fits the current chunk needs no more memory; shifted times.
    void storeFilledInPlaceKeepsToItsLimit()
    {
        PacketStore store;
        // An empty store may already count some memory of its own, so later figures are compared
        // with this value and not with 0.
        const size_t empty = store.bytesHeld();
        // The limit is on the total held, not on the growth. Passing the present total therefore
        // forbids any new chunk, and the refusal is a null pointer.
        QVERIFY(!store.reserve(3, empty));  // needs an index and a byte chunk
        QCOMPARE(store.size(), 0u);
        QCOMPARE(store.bytesHeld(), empty);

        // SIZE_MAX amounts to no limit. The result points at room for three bytes that the caller
        // fills in before commit.
        uint8_t* room = store.reserve(3, SIZE_MAX);
        QVERIFY(room);
        std::memcpy(room, "\x2d\x01\x02", 3);
        QCOMPARE(store.size(), 0u);  // nothing published before commit
        // The arguments are the real length, the time and the claimed length. The claimed 7
        // differs from the real 3 on purpose, and both are read back below.
        QCOMPARE(store.commit(3, 1500, 7), 0u);
        const size_t held = store.bytesHeld();
        // heldAfter tells what the total would be with 100 more bytes, without reserving them. It
        // equals the present total because the current chunk has room.
        QCOMPARE(store.heldAfter(100), held);
        QVERIFY(store.reserve(100, held));  // room in the chunk there is
        QCOMPARE(store.commit(100, 2500, 100), 1u);
        // The 5 MiB packet can't use the current chunk, so the limit applies. The refusal must
        // leave the two committed packets in place.
        QVERIFY(!store.reserve(5u << 20, held));  // a chunk of its own
        QCOMPARE(store.size(), 2u);

        // The shift is subtracted from each stored time: 1500 becomes 500 and 2500 becomes 1500.
        store.shiftTimes(1000);
        const PacketStore::Packet first = store.at(0);
        QCOMPARE(first.timestamp, uint64_t(500));
        QCOMPARE(first.claimed, 7);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(first.bytes), int(first.length)),
                 QByteArray::fromHex("2d0102"));
        QCOMPARE(store.at(1).timestamp, uint64_t(1500));
    }

    // Lengths, claimed lengths and times beyond the index entry's packed form are kept whole
    // (in the wide table), between packed packets, whichever way they are added.
    void storeKeepsWhatThePackedFormCannotHold_data()
    {
        // Each row sits at or just past a boundary of the packed form. Qt Test checks the type of
        // every value against its column, which explains the explicit casts.
        QTest::addColumn<quint32>("length");
        QTest::addColumn<qint32>("claimed");
        QTest::addColumn<quint64>("time");
        const quint32 most = PacketStore::kPackedLength;
        const qint32 extra = qint32(PacketStore::kPackedClaimedExtra);
        QTest::newRow("empty") << 0u << 0 << quint64(0);
        // The greatest packed length together with the greatest 64-bit time, so neither may take
        // bits from the other.
        QTest::newRow("longest packed") << most << qint32(most) << ~quint64(0);
        QTest::newRow("one byte longer") << most + 1 << qint32(most + 1) << quint64(1);
        // The brackets are needed: without them, << 20 would be taken as the next value of the row
        // and not as a shift.
        QTest::newRow("longer than a byte chunk") << (5u << 20) << qint32(5u << 20) << quint64(7);
        // Addition binds more tightly than <<, so 100 + extra is one value. The real length is
        // 100, and the claimed one is the highest above it that the packed form can hold; the next
        // row goes one further.
        QTest::newRow("claimed most above") << 100u << 100 + extra << quint64(1);
        QTest::newRow("claimed one more") << 100u << 100 + extra + 1 << quint64(2);
        // A claimed length below the real one has no packed form at all, although the difference
        // is just 1.
        QTest::newRow("claimed below") << 100u << 99 << quint64(3);
        QTest::newRow("claimed negative") << 0u << -1 << quint64(4);
        QTest::newRow("claimed largest") << 3u << INT32_MAX << quint64(5);
    }
    void storeKeepsWhatThePackedFormCannotHold()
    {
        QFETCH(quint32, length);
        QFETCH(qint32, claimed);
        QFETCH(quint64, time);
        PacketStore store;
        // The vector is empty when length is 0, and its data() may then be null; the guards on
        // length further down exist for this case.
        std::vector<uint8_t> bytes(length);
        // Multiplying by 7 and keeping the low byte gives 0, 7, 14 and so on, which repeats after
        // 256 bytes. Bytes read from a slightly wrong offset would not match.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 7);
        const uint8_t small[3] = {0xA5, 0x01, 0x02};
        // 70 000 short ones cross a chunk of the wide table; packed packets around each.
        const uint32_t kRounds = length > 1024 ? 3 : 70000;
        // Each round adds a small packet at index 2 * r and the packet under test at 2 * r + 1, so
        // forms alternate wherever the tested one isn't packed.
        for (uint32_t r = 0; r < kRounds; ++r) {
            store.append(small, 3, r);
            // Even rounds use append and odd rounds use reserve with commit. Both must store the
            // same thing, and the samples below include rounds of either kind.
            if (r % 2 == 0) {
                store.append(bytes.data(), length, time, claimed);
            } else {
                uint8_t* room = store.reserve(length, SIZE_MAX);
                // reserve must return a non-null pointer for length 0 too, since null means
                // refusal.
                QVERIFY(room);
                // memcpy must not be given a null pointer even for 0 bytes, so the empty case
                // skips it.
                if (length > 0)
                    std::memcpy(room, bytes.data(), length);
                store.commit(length, time, claimed);
            }
        }
        QCOMPARE(store.size(), 2 * kRounds);
        // The first two rounds, the middle and the last. In the 70000-round case the later ones
        // show that lookups still work after many wide entries.
        for (uint32_t r : {0u, 1u, kRounds / 2, kRounds - 1}) {
            const PacketStore::Packet s = store.at(2 * r);
            QCOMPARE(s.length, 3u);
            // The small packets were added without a claimed length, which then defaults to the
            // real one.
            QCOMPARE(s.claimed, 3);
            QCOMPARE(s.timestamp, uint64_t(r));
            QCOMPARE(int(s.bytes[0]), 0xA5);
            const PacketStore::Packet got = store.at(2 * r + 1);
            QCOMPARE(got.length, length);
            QCOMPARE(got.claimed, claimed);
            QCOMPARE(got.timestamp, uint64_t(time));
            if (length > 0)
                QVERIFY(std::memcmp(got.bytes, bytes.data(), length) == 0);
        }
        // In a UsbPacket the length field carries the claimed length, while the real one is the
        // size of bytes. The last packet of the store is the one under test, so back() shows both.
        const std::vector<UsbPacket> copy = store.snapshot();
        QCOMPARE(copy.back().length, claimed);
        QCOMPARE(copy.back().bytes.size(), size_t(length));
    }

    void prePackageStoreHandsOutOldestFirst()
    {
        dataParse d;
        const Bytes a{0x69, 1, 2}, b{0x4B, 3, 4, 5}, c{0xE1, 6, 7};
        // PrePackageSave returns the number of packets now waiting, including the new one.
        QCOMPARE(d.PrePackageSave(a.data(), 3, 10), 1);
        QCOMPARE(d.PrePackageSave(b.data(), 4, 20), 2);
        QCOMPARE(d.PrePackageSave(c.data(), 3, 30), 3);

        unsigned char buf[kMaxPacketBytes];
        int len = 0;
        unsigned long ts = 0;
        // Hands out the oldest packet and removes it, so the count drops from 3 to 2.
        d.PrePackageGetData(buf, &len, &ts);
        QCOMPARE(len, 3);
        QCOMPARE(ts, 10ul);
        QCOMPARE(Bytes(buf, buf + len), a);
        QCOMPARE(d.PrePackageGetSize(), 2);
        d.PrePackageGetData(buf, &len, &ts);
        QCOMPARE(Bytes(buf, buf + len), b);
        QCOMPARE(ts, 20ul);
    }

    // Held packets live in a ring of reused slots: taken out and put in across its end, then
    // more of them than it first holds, they come out oldest first with their own bytes.
    void prePackageStoreKeepsOrderAcrossItsRing()
    {
        dataParse d;
        // Builds packet number i with length 1 + i % 600 and every byte equal to i, so a slot that
        // kept the length or bytes of an earlier user would be noticed.
        const auto packet = [](int i) { return Bytes(size_t(1 + i % 600), uint8_t(i)); };
        unsigned char buf[kMaxPacketBytes];
        int len = 0;
        unsigned long ts = 0;
        int next = 0, taken = 0;
        // Each round puts in five packets and takes out three. The backlog grows by two a round
        // while the read position moves on: after five rounds 25 are in, 15 are out and 10 wait.
        for (int round = 0; round < 5; ++round) {
            for (int k = 0; k < 5; ++k, ++next)
                d.PrePackageSave(packet(next).data(), int(packet(next).size()), ulong(next));
            for (int k = 0; k < 3; ++k, ++taken) {
                d.PrePackageGetData(buf, &len, &ts);
                QCOMPARE(ts, ulong(taken));
                QCOMPARE(Bytes(buf, buf + len), packet(taken));
            }
        }
        QCOMPARE(d.PrePackageGetSize(), next - taken);
        // Measured with 10 packets waiting. Once they are taken out the total must be lower, so
        // waiting packets count towards the decoder's memory.
        const uint64_t held = d.bytesHeld();
        while (taken < next) {
            d.PrePackageGetData(buf, &len, &ts);
            QCOMPARE(ts, ulong(taken));
            QCOMPARE(Bytes(buf, buf + len), packet(taken));
            ++taken;
        }
        QCOMPARE(d.PrePackageGetSize(), 0);
        QVERIFY(d.bytesHeld() < held);
    }

    // ---- endpoint table ----

    void endpointTableStartsOverWhenFull()
    {
        dataParse d;
        // Fills the table with 128 different pairs of address and endpoint, such as (17, 1) and
        // (127, 15).
        for (int i = 0; i < 128; ++i) {
            PointInfo info = point(i, i % 16);
            QCOMPARE(d.savePointInfo(&info), 1);
        }
        QCOMPARE(d.pointInfoCount, 128);
        PointInfo out{};
        QCOMPARE(d.getPointInfo(127, 127 % 16, &out), 1);

        // The 129th key doesn't fit, so the table is emptied and this entry becomes its first. (5,
        // 15) is new because the loop stored address 5 with endpoint 5.
        PointInfo extra = point(5, 15, 0, 3, 8);  // (5, 15) is a new key
        QCOMPARE(d.savePointInfo(&extra), 1);
        QCOMPARE(d.pointInfoCount, 1);
        QCOMPARE(d.getPointInfo(5, 15, &out), 1);
        QCOMPARE(int(out.maxPacketSize), 8);
        // None of the 128 earlier entries may remain; the whole table goes, not just the oldest
        // entry.
        for (int i = 0; i < 128; ++i)
            QCOMPARE(d.getPointInfo(i, i % 16, &out), 0);
    }

    void endpointTableKeepsBothDirections()
    {
        dataParse d;
        // Same address and endpoint, different direction. The direction is part of the key, so the
        // second save must add an entry and not overwrite the first.
        PointInfo in = point(3, 1, 8, 2, 512);
        PointInfo outEp = point(3, 1, 0, 3, 64);
        d.savePointInfo(&in);
        d.savePointInfo(&outEp);
        QCOMPARE(d.pointInfoCount, 2);
        PointInfo got{};
        // This overload also takes the direction, which is needed here to choose between the two
        // entries.
        QCOMPARE(d.getPointInfo(3, 1, 8, &got), 1);
        QCOMPARE(int(got.maxPacketSize), 512);
        QCOMPARE(d.getPointInfo(3, 1, 0, &got), 1);
        QCOMPARE(int(got.direction), 0);
        QCOMPARE(int(got.type), 3);
        QCOMPARE(d.getPointInfo(3, 2, &got), 0);
        // Address and endpoint swapped: the pair (3, 1) must not be found as (1, 3).
        QCOMPARE(d.getPointInfo(1, 3, &got), 0);
    }

    // ---- reset and replacement ----

    void clearKeepsStoresAndFilters()
    {
        const Bytes stored{0xA5, 0x01, 0x00};
        rowStore().append(stored.data(), 3, 1);

        dataParse d;
        d.PackageSetMask(0x24);
        // The expected message has to be announced before the call that prints it and must match
        // it exactly. Qt Test also fails the test if the message doesn't come.
        QTest::ignoreMessage(QtDebugMsg, ">>>>>>>>.addr=ff, point = ff\n");
        d.PackageSetAddr(255, 255);
        // Four packets are decoded and counted. The closing OUT is held back, so the count is 4
        // although five were fed.
        feedAll(d, {sof(1), tok(Pid::IN, 0, 0), dat(Pid::DATA1, {1}), hs(Pid::ACK), tok(Pid::OUT, 0, 0)});
        QCOMPARE(d.get_package_count(), 4u);
        QVERIFY(d.transactionHead.started);
        PointInfo info = point(1, 1);
        d.savePointInfo(&info);

        // Resets what belongs to the decoded stream: count, open transaction and endpoint table.
        // The waiting packet, the filter settings and the packet store are left as they were.
        d.data_param_clear();
        QCOMPARE(d.get_package_count(), 0u);
        QCOMPARE(int(d.transactionHead.started), 0);
        QCOMPARE(d.pointInfoCount, 0);
        QCOMPARE(int(d.transferHead.type), 0xFF);
        QCOMPARE(int(d.trackFlags), int(TrackFlag::None));
        QCOMPARE(d.PrePackageGetSize(), 1);  // the OUT still waits
        QCOMPARE(int(d.filterMaskValue()), 0x24);
        QCOMPARE(int(rowStore().size()), 1);

        // The SOF first releases the waiting OUT, which is numbered 1 again.
        const Bytes s = sof(2);
        // One call handles one packet. This one decodes the waiting OUT, which opens a
        // transaction, and PassAgain asks the caller to present the SOF again.
        QCOMPARE(int(d.PackageParse(s.data(), 3, 9000)),
                 ParseResult::PassAgain | ParseResult::TransactionHierarchy | ParseResult::TransactionOpened);
        QCOMPARE(d.get_package_count(), 1u);
        QCOMPARE(int(d.token.info.pid), int(Pid::OUT));
        // The same bytes a second time: now the SOF itself is decoded, closes the transaction that
        // the OUT opened, and takes number 2.
        QCOMPARE(int(d.PackageParse(s.data(), 3, 9000)),
                 ParseResult::TransactionHierarchy | ParseResult::TransactionClosed);
        QCOMPARE(d.get_package_count(), 2u);
    }

    // ---- classification ----

    void classification_data()
    {
        QTest::addColumn<int>("pid");
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("kind");

        // For each PID, the class expected for a packet of one byte and for a longer one; "-"
        // means none. PRE_ERR is the one PID with a class in both columns: a handshake alone, a
        // token with more bytes. In the last four PIDs the upper half isn't the complement of the
        // lower, as USB requires, so they fit no class.
        struct Row {
            uint8_t pid;
            const char* oneByte;
            const char* longer;
        };
        // clang-format off
        const Row rows[] = {
            {Pid::OUT, "-", "token"},     {Pid::IN, "-", "token"},      {Pid::SOF, "-", "token"},
            {Pid::SETUP, "-", "token"},   {Pid::PING, "-", "token"},    {Pid::SPLIT, "-", "token"},
            {Pid::PRE_ERR, "handshake", "token"},
            {Pid::DATA0, "-", "data"},    {Pid::DATA1, "-", "data"},    {Pid::DATA2, "-", "data"},
            {Pid::MDATA, "-", "data"},
            {Pid::ACK, "handshake", "-"}, {Pid::NAK, "handshake", "-"}, {Pid::STALL, "handshake", "-"},
            {Pid::NYET, "handshake", "-"},
            {0x00, "-", "-"}, {0xFE, "-", "-"}, {0xC2, "-", "-"}, {0x2C, "-", "-"},
        };
        // clang-format on
        for (const Row& r : rows) {
            const QByteArray name = QByteArray::number(r.pid, 16);
            // Without any byte there is no PID to look at, so the expected class is "-" whatever
            // the buffer holds.
            QTest::newRow(name + " 0 bytes") << int(r.pid) << 0 << "-";
            QTest::newRow(name + " 1 byte") << int(r.pid) << 1 << r.oneByte;
            // Two bytes are enough to count as a token or as data, although a full token has
            // three.
            QTest::newRow(name + " 2 bytes") << int(r.pid) << 2 << r.longer;
            QTest::newRow(name + " 20 bytes") << int(r.pid) << 20 << r.longer;
        }
    }

    void classification()
    {
        QFETCH(int, pid);
        QFETCH(int, length);
        QFETCH(QString, kind);

        // One byte more than the longest length tested. The PID stays in the buffer even for
        // length 0, so a function that ignored the length would be caught.
        Bytes p(21, 0);
        p[0] = uint8_t(pid);
        // The three functions return the PID itself on a match and 0 otherwise. At most one of
        // them may match a given packet.
        const int t = dataParse::isToken(p.data(), length);
        const int dt = dataParse::isData(p.data(), length);
        const int h = dataParse::isHandshake(p.data(), length);
        QCOMPARE(t, kind == "token" ? pid : 0);
        QCOMPARE(dt, kind == "data" ? pid : 0);
        QCOMPARE(h, kind == "handshake" ? pid : 0);
    }

    // ---- time texts ----

    void timeTexts_data()
    {
        // The header form is the same text with one space before it and three after.
        QTest::addColumn<qulonglong>("ns");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("header");

        QTest::newRow("zero") << 0ull << "0.00 ns"
                              << " 0.00 ns   ";
        QTest::newRow("999 ns") << 999ull << "999.00 ns"
                                << " 999.00 ns   ";
        QTest::newRow("1000 ns") << 1000ull << "1.00 us"
                                 << " 1.00 us   ";
        // The unit is chosen before rounding: 999999 ns is below a millisecond, so it stays in
        // microseconds, and 999.999 rounds to 1000.00.
        QTest::newRow("999 999 ns") << 999999ull << "1000.00 us"
                                    << " 1000.00 us   ";
        QTest::newRow("1 000 000 ns") << 1000000ull << "1.00 ms"
                                      << " 1.00 ms   ";
        // Milliseconds are the largest unit, so an hour is shown as 3600000 ms and not in seconds
        // or minutes.
        QTest::newRow("one hour") << 3600000000000ull << "3600000.00 ms"
                                  << " 3600000.00 ms   ";
        // Since the epoch: single precision would show both of these as the same time.
        QTest::newRow("epoch") << 1700000000123450000ull << "1700000000123.45 ms"
                               << " 1700000000123.45 ms   ";
        // 10 us is 0.01 ms, the smallest step that two decimals can show, so this text must differ
        // from the one above in its last digit.
        QTest::newRow("epoch + 10 us") << 1700000000123460000ull << "1700000000123.46 ms"
                                       << " 1700000000123.46 ms   ";
        // The greatest unsigned 64-bit value. Treated as signed it would be -1, so this row guards
        // the unsigned type as well.
        QTest::newRow("largest") << 18446744073709551615ull << "18446744073709.55 ms"
                                 << " 18446744073709.55 ms   ";
    }

    void timeTexts()
    {
        QFETCH(qulonglong, ns);
        QFETCH(QString, text);
        QFETCH(QString, header);
        QCOMPARE(QString::fromStdString(timeText(ns)), text);
        QCOMPARE(QString::fromStdString(timeHeaderText(ns)), header);
    }

    // ---- packet rows, queue by queue ----

    void packetRows_data()
    {
        // The packets in "before" set up the decoder's state, "packet" is the one under test, and
        // "rows" is the text that packetQueues() makes of its rows. In the rows, a label is
        // followed by its colours after "#" signs.
        QTest::addColumn<std::vector<Bytes>>("before");
        QTest::addColumn<Bytes>("packet");
        QTest::addColumn<QString>("rows");

        // Byte 05 has bit 7 clear, so the address is 5 and the endpoint's lowest bit is 0. In E8
        // the low three bits are the rest of the endpoint, here 0, and the upper five are the CRC:
        // E8 >> 3 = 1d.
        QTest::newRow("SETUP to device 5") << std::vector<Bytes>{} << Bytes{0x2D, 0x05, 0xE8}
                                           << "rawInfo: Package#000000#f8f8ff=1; Timestamp#228b22=1.00 us\n"
                                              "rawParseInfo: Type#5f9ea0=Token\n"
                                              "rawValue: Token#daa520=SETUP; Raw#000000#caebd8=2D 05 E8\n"
                                              "rawParseValue: SETUP#daa520=2d; ADDR=5; POINT#a9a9a9=0; CRC5=1d\n"
                                              "packageInfo: Package#000000#f8f8ff=1; Dir#228b22=\u2193\n"
                                              "packageValue: SETUP#daa520=2d; ADDR=5; POINT#a9a9a9=0; CRC5=1d\n"
                                              "transactionValue: SETUP#daa520=2d; ADDR=5; POINT#a9a9a9=0";
        // Endpoint 5 is binary 101. Its lowest bit goes into bit 7 of the second byte, 03 + 80 =
        // 83, and the other two, value 2, into the low bits of the third: 2 + (1F << 3) = FA.
        QTest::newRow("IN with the endpoint split over two bytes")
            << std::vector<Bytes>{} << tok(Pid::IN, 3, 5, 0x1F)
            << "rawInfo: Package#000000#f8f8ff=1; Timestamp#228b22=1.00 us\n"
               "rawParseInfo: Type#5f9ea0=Token\n"
               "rawValue: Token#daa520=IN; Raw#000000#caebd8=69 83 FA\n"
               "rawParseValue: IN#daa520=69; ADDR=3; POINT#a9a9a9=5; CRC5=1f\n"
               "packageInfo: Package#000000#f8f8ff=1; Dir#228b22=\u2193\n"
               "packageValue: IN#daa520=69; ADDR=3; POINT#a9a9a9=5; CRC5=1f\n"
               "transactionValue: IN#daa520=69; ADDR=3; POINT#a9a9a9=5";
        // The SOF before it takes number 1 and time 1.00 us, so this token has number 2 and 2.00
        // us.
        QTest::newRow("OUT with every field bit set")
            << std::vector<Bytes>{sof(0)} << Bytes{0xE1, 0xFF, 0xFF}
            << "rawInfo: Package#000000#f8f8ff=2; Timestamp#228b22=2.00 us\n"
               "rawParseInfo: Type#5f9ea0=Token\n"
               "rawValue: Token#daa520=OUT; Raw#000000#caebd8=E1 FF FF\n"
               "rawParseValue: OUT#daa520=e1; ADDR=127; POINT#a9a9a9=15; CRC5=1f\n"
               "packageInfo: Package#000000#f8f8ff=2; Dir#228b22=\u2193\n"
               "packageValue: OUT#daa520=e1; ADDR=127; POINT#a9a9a9=15; CRC5=1f\n"
               "transactionValue: OUT#daa520=e1; ADDR=127; POINT#a9a9a9=15";
        // The frame number has 11 bits: the second byte plus the low three bits of the third, FF +
        // (7 << 8) = 2047. A SOF fills the raw queues and none of the package or transaction ones.
        QTest::newRow("SOF frame 2047") << std::vector<Bytes>{} << Bytes{0xA5, 0xFF, 0x07}
                                        << "rawInfo: Package#000000#f8f8ff=1; Timestamp#228b22=1.00 us\n"
                                           "rawParseInfo: Type#5f9ea0=Token\n"
                                           "rawValue: Token#daa520=SOF; Raw#000000#caebd8=A5 FF 07\n"
                                           "rawParseValue: SOF#daa520=a5; FRAME=2047; CRC5=00";
        // FA holds two fields: its low three bits are 2, giving frame 234 hex = 564, and the upper
        // five are the CRC, 1f.
        QTest::newRow("SOF frame with CRC bits") << std::vector<Bytes>{} << Bytes{0xA5, 0x34, 0xFA}
                                                 << "rawInfo: Package#000000#f8f8ff=1; Timestamp#228b22=1.00 us\n"
                                                    "rawParseInfo: Type#5f9ea0=Token\n"
                                                    "rawValue: Token#daa520=SOF; Raw#000000#caebd8=A5 34 FA\n"
                                                    "rawParseValue: SOF#daa520=a5; FRAME=564; CRC5=1f";
        // Endpoint 2 has a lowest bit of 0, so the address byte stays 05; the third byte is 1 + (3
        // << 3) = 19. Like a SOF, a PING fills just the raw queues.
        QTest::newRow("PING") << std::vector<Bytes>{} << tok(Pid::PING, 5, 2, 3)
                              << "rawInfo: Package#000000#f8f8ff=1; Timestamp#228b22=1.00 us\n"
                                 "rawParseInfo: Type#5f9ea0=Token\n"
                                 "rawValue: Token#daa520=PING; Raw#000000#caebd8=B4 05 19\n"
                                 "rawParseValue: PING#daa520=b4; ADDR=5; POINT#a9a9a9=2; CRC5=03";
        // 83 is port 3 with S in bit 7. In AD, bit 0 is E, bits 1 and 2 are ET and the upper five
        // the CRC: 1 + (2 << 1) + (15 hex << 3) = AD.
        QTest::newRow("start split") << std::vector<Bytes>{} << split(true, 9, 3, 1, 1, 2, 0x15)
                                     << "rawInfo: Package#000000#f8f8ff=1; Timestamp#228b22=1.00 us\n"
                                        "rawParseInfo: Type#5f9ea0=Token\n"
                                        "rawValue: Token#daa520=SPLIT; Raw#000000#caebd8=78 09 83 AD\n"
                                        "rawParseValue: SSPLIT#daa520=78; hubAddr=9; port#a9a9a9=3; S#a9a9a9=1; "
                                        "E#a9a9a9=1; ET#a9a9a9=2; CRC5=15\n"
                                        "packageInfo: Package#000000#f8f8ff=1; Dir#228b22=\u2193\n"
                                        "packageValue: SSPLIT#daa520=78; hubAddr=9; port#a9a9a9=3; S#a9a9a9=1; "
                                        "E#a9a9a9=1; ET#a9a9a9=2; CRC5=15\n"
                                        "transactionValue: SSPLIT#daa520=78; hubAddr=9; port#a9a9a9=3";
        // Bit 7 of FF marks the complete split and leaves hub address 127. In this form the label
        // for bit 0 of the last byte is U where a start split has E.
        QTest::newRow("complete split, hub 127")
            << std::vector<Bytes>{} << split(false, 127, 127, 0, 0, 3, 0)
            << "rawInfo: Package#000000#f8f8ff=1; Timestamp#228b22=1.00 us\n"
               "rawParseInfo: Type#5f9ea0=Token\n"
               "rawValue: Token#daa520=SPLIT; Raw#000000#caebd8=78 FF 7F 06\n"
               "rawParseValue: CSPLIT#daa520=78; hubAddr=127; port#a9a9a9=127; S#a9a9a9=0; "
               "U#a9a9a9=0; ET#a9a9a9=3; CRC5=00\n"
               "packageInfo: Package#000000#f8f8ff=1; Dir#228b22=\u2193\n"
               "packageValue: CSPLIT#daa520=78; hubAddr=127; port#a9a9a9=127; S#a9a9a9=0; "
               "U#a9a9a9=0; ET#a9a9a9=3; CRC5=00\n"
               "transactionValue: CSPLIT#daa520=78; hubAddr=127; port#a9a9a9=127";
        // Four bytes go in, but the raw row shows the first three, and there are no parsed values
        // or package rows.
        QTest::newRow("PRE token") << std::vector<Bytes>{} << Bytes{0x3C, 0x12, 0x34, 0x56}
                                   << "rawInfo: Package#000000#f8f8ff=1; Timestamp#228b22=1.00 us\n"
                                      "rawParseInfo: Type#5f9ea0=Token\n"
                                      "rawValue: Token#daa520=PRE; Raw#000000#caebd8=3C 12 34";
        // The missing third byte counts as 0 in the fields and is also shown as 00 in the raw row.
        // From 85 come address 5 and, by bit 7, endpoint 1.
        QTest::newRow("2-byte IN reads a zero byte") << std::vector<Bytes>{} << Bytes{0x69, 0x85}
                                                     << "rawInfo: Package#000000#f8f8ff=1; Timestamp#228b22=1.00 us\n"
                                                        "rawParseInfo: Type#5f9ea0=Token\n"
                                                        "rawValue: Token#daa520=IN; Raw#000000#caebd8=69 85 00\n"
                                                        "rawParseValue: IN#daa520=69; ADDR=5; POINT#a9a9a9=1; CRC5=00\n"
                                                        "packageInfo: Package#000000#f8f8ff=1; Dir#228b22=\u2193\n"
                                                        "packageValue: IN#daa520=69; ADDR=5; POINT#a9a9a9=1; CRC5=00\n"
                                                        "transactionValue: IN#daa520=69; ADDR=5; POINT#a9a9a9=1";
        QTest::newRow("3-byte SPLIT reads a zero byte")
            << std::vector<Bytes>{} << Bytes{0x78, 0x03, 0x81}
            << "rawInfo: Package#000000#f8f8ff=1; Timestamp#228b22=1.00 us\n"
               "rawParseInfo: Type#5f9ea0=Token\n"
               "rawValue: Token#daa520=SPLIT; Raw#000000#caebd8=78 03 81 00\n"
               "rawParseValue: SSPLIT#daa520=78; hubAddr=3; port#a9a9a9=1; S#a9a9a9=1; "
               "E#a9a9a9=0; ET#a9a9a9=0; CRC5=00\n"
               "packageInfo: Package#000000#f8f8ff=1; Dir#228b22=\u2193\n"
               "packageValue: SSPLIT#daa520=78; hubAddr=3; port#a9a9a9=1; S#a9a9a9=1; "
               "E#a9a9a9=0; ET#a9a9a9=0; CRC5=00\n"
               "transactionValue: SSPLIT#daa520=78; hubAddr=3; port#a9a9a9=1";
        // Bytes as a capture device wrote them: bit 7 of the second byte is the
        // start/complete flag, bits 0..6 the hub address.
        QTest::newRow("start split to hub 12, captured")
            << std::vector<Bytes>{} << Bytes{0x78, 0x0C, 0x82, 0xC8}
            << "rawInfo: Package#000000#f8f8ff=1; Timestamp#228b22=1.00 us\n"
               "rawParseInfo: Type#5f9ea0=Token\n"
               "rawValue: Token#daa520=SPLIT; Raw#000000#caebd8=78 0C 82 C8\n"
               "rawParseValue: SSPLIT#daa520=78; hubAddr=12; port#a9a9a9=2; S#a9a9a9=1; "
               "E#a9a9a9=0; ET#a9a9a9=0; CRC5=19\n"
               "packageInfo: Package#000000#f8f8ff=1; Dir#228b22=\u2193\n"
               "packageValue: SSPLIT#daa520=78; hubAddr=12; port#a9a9a9=2; S#a9a9a9=1; "
               "E#a9a9a9=0; ET#a9a9a9=0; CRC5=19\n"
               "transactionValue: SSPLIT#daa520=78; hubAddr=12; port#a9a9a9=2";
        // Differs from the captured start split in bit 7 of the second byte, 8C instead of 0C; the
        // hub address must still come out as 12.
        QTest::newRow("complete split to hub 12, captured")
            << std::vector<Bytes>{} << Bytes{0x78, 0x8C, 0x82, 0x10}
            << "rawInfo: Package#000000#f8f8ff=1; Timestamp#228b22=1.00 us\n"
               "rawParseInfo: Type#5f9ea0=Token\n"
               "rawValue: Token#daa520=SPLIT; Raw#000000#caebd8=78 8C 82 10\n"
               "rawParseValue: CSPLIT#daa520=78; hubAddr=12; port#a9a9a9=2; S#a9a9a9=1; "
               "U#a9a9a9=0; ET#a9a9a9=0; CRC5=02\n"
               "packageInfo: Package#000000#f8f8ff=1; Dir#228b22=\u2193\n"
               "packageValue: CSPLIT#daa520=78; hubAddr=12; port#a9a9a9=2; S#a9a9a9=1; "
               "U#a9a9a9=0; ET#a9a9a9=0; CRC5=02\n"
               "transactionValue: CSPLIT#daa520=78; hubAddr=12; port#a9a9a9=2";

        // The last two bytes are the CRC, low byte first, so F4 E0 reads as e0f4. The payload is
        // the rest without the PID: 11 - 3 = 8 bytes.
        QTest::newRow("DATA0 after SETUP")
            << std::vector<Bytes>{tok(Pid::SETUP, 0, 0)}
            << dat(Pid::DATA0, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}, 0xF4, 0xE0)
            << "rawInfo: Package#000000#f8f8ff=2; Timestamp#228b22=2.00 us\n"
               "rawParseInfo: Type#5f9ea0=Data\n"
               "rawValue: Data#ba55d3=DATA0; Raw#000000#caebd8=C3 80 06 00 01 00 00 12 00 F4 E0\n"
               "rawParseValue: DATA0#000000#caebd8=c3; "
               "DATA (8 tytes)#ba55d3=80 06 00 01 00 00 12 00; CRC16=e0f4\n"
               "packageInfo: Package#000000#f8f8ff=2; Dir#228b22=\u2193\n"
               "packageValue: DATA0#000000#caebd8=c3; "
               "DATA (8 tytes)#ba55d3=80 06 00 01 00 00 12 00; CRC16=e0f4\n"
               "transactionValue: DATA0#000000#caebd8=c3; "
               "DATA (8 tytes)#ba55d3=80 06 00 01 00 00 12 00";
        // Data takes its direction from the token before it: after an IN the arrow points up, from
        // device to host. With no payload the DATA row is still present, with an empty value.
        QTest::newRow("zero-length DATA1 after IN")
            << std::vector<Bytes>{tok(Pid::IN, 1, 0)} << dat(Pid::DATA1, {})
            << "rawInfo: Package#000000#f8f8ff=2; Timestamp#228b22=2.00 us\n"
               "rawParseInfo: Type#5f9ea0=Data\n"
               "rawValue: Data#ba55d3=DATA1; Raw#000000#caebd8=4B 00 00\n"
               "rawParseValue: DATA1#5f9ea0=4b; DATA (0 tytes)#ba55d3=; CRC16=0000\n"
               "packageInfo: Package#000000#f8f8ff=2; Dir#228b22=\u2191\n"
               "packageValue: DATA1#5f9ea0=4b; DATA (0 tytes)#ba55d3=; CRC16=0000\n"
               "transactionValue: DATA1#5f9ea0=4b; DATA (0 tytes)#ba55d3=";
        // The payload length is the packet length less 3, here 2 - 3 = -1, and the CRC takes the
        // last two bytes, 4B and 12, as 124b.
        QTest::newRow("2-byte DATA1 after IN")
            << std::vector<Bytes>{tok(Pid::IN, 1, 0)} << Bytes{0x4B, 0x12}
            << "rawInfo: Package#000000#f8f8ff=2; Timestamp#228b22=2.00 us\n"
               "rawParseInfo: Type#5f9ea0=Data\n"
               "rawValue: Data#ba55d3=DATA1; Raw#000000#caebd8=4B 12\n"
               "rawParseValue: DATA1#5f9ea0=4b; DATA (-1 tytes)#ba55d3=; CRC16=124b\n"
               "packageInfo: Package#000000#f8f8ff=2; Dir#228b22=\u2191\n"
               "packageValue: DATA1#5f9ea0=4b; DATA (-1 tytes)#ba55d3=; CRC16=124b\n"
               "transactionValue: DATA1#5f9ea0=4b; DATA (-1 tytes)#ba55d3=";
        QTest::newRow("MDATA after OUT") << std::vector<Bytes>{tok(Pid::OUT, 1, 0)}
                                         << dat(Pid::MDATA, {0xAA}, 0x34, 0x12)
                                         << "rawInfo: Package#000000#f8f8ff=2; Timestamp#228b22=2.00 us\n"
                                            "rawParseInfo: Type#5f9ea0=Data\n"
                                            "rawValue: Data#ba55d3=MDATA; Raw#000000#caebd8=0F AA 34 12\n"
                                            "rawParseValue: MDATA#5f9ea0=0f; DATA (1 tytes)#ba55d3=AA; CRC16=1234\n"
                                            "packageInfo: Package#000000#f8f8ff=2; Dir#228b22=\u2193\n"
                                            "packageValue: MDATA#5f9ea0=0f; DATA (1 tytes)#ba55d3=AA; CRC16=1234\n"
                                            "transactionValue: MDATA#5f9ea0=0f; DATA (1 tytes)#ba55d3=AA";
        // A packet's rows are the same inside or outside a transaction; outside one the
        // transfers view shows its packet block on its own, without a transaction line.
        QTest::newRow("DATA2 after a SOF, no transaction yet")
            << std::vector<Bytes>{sof(3)} << dat(Pid::DATA2, {0x01, 0x02})
            << "rawParseInfo: Type#5f9ea0=Data\n"
               "rawValue: Data#ba55d3=DATA2; Raw#000000#caebd8=87 01 02 00 00\n"
               "rawParseValue: DATA2#caebd8=87; DATA (2 tytes)#ba55d3=01 02; CRC16=0000\n"
               "packageValue: DATA2#caebd8=87; DATA (2 tytes)#ba55d3=01 02; CRC16=0000\n"
               "transactionValue: DATA2#caebd8=87; DATA (2 tytes)#ba55d3=01 02";
        // The NAK has closed the IN transaction before the SOF, so this data packet belongs to
        // none. The rows have the same form as in the case above, without the two info queues.
        QTest::newRow("DATA2 after a SOF, once a transaction has started")
            << std::vector<Bytes>{tok(Pid::IN, 1, 0), hs(Pid::NAK), sof(3)} << dat(Pid::DATA2, {0x01})
            << "rawParseInfo: Type#5f9ea0=Data\n"
               "rawValue: Data#ba55d3=DATA2; Raw#000000#caebd8=87 01 00 00\n"
               "rawParseValue: DATA2#caebd8=87; DATA (1 tytes)#ba55d3=01; CRC16=0000\n"
               "packageValue: DATA2#caebd8=87; DATA (1 tytes)#ba55d3=01; CRC16=0000\n"
               "transactionValue: DATA2#caebd8=87; DATA (1 tytes)#ba55d3=01";

        // The arrow depends on whether this transaction already had data. The device sent the data
        // of an IN, so the ACK comes from the host and points down.
        QTest::newRow("ACK after IN and its data: the host answers")
            << std::vector<Bytes>{tok(Pid::IN, 1, 0), dat(Pid::DATA1, {1})} << hs(Pid::ACK)
            << "rawInfo: Package#000000#f8f8ff=3; Timestamp#228b22=3.00 us\n"
               "rawParseInfo: Type#5f9ea0=HandShake\n"
               "rawValue: HandShake#3cb371=ACK; Raw#000000#caebd8=d2\n"
               "rawParseValue: ACK#3cb371=d2\n"
               "packageInfo: Package#000000#f8f8ff=3; Dir#228b22=\u2193\n"
               "packageValue: ACK#3cb371=d2\n"
               "transactionValue: State#3cb371=Success";
        QTest::newRow("NAK after IN without data: the device answers")
            << std::vector<Bytes>{tok(Pid::IN, 1, 0)} << hs(Pid::NAK)
            << "rawInfo: Package#000000#f8f8ff=2; Timestamp#228b22=2.00 us\n"
               "rawParseInfo: Type#5f9ea0=HandShake\n"
               "rawValue: HandShake#3cb371=NAK; Raw#000000#caebd8=5a\n"
               "rawParseValue: NAK#800000=5a\n"
               "packageInfo: Package#000000#f8f8ff=2; Dir#228b22=\u2191\n"
               "packageValue: NAK#800000=5a\n"
               "transactionValue: State#800000=Failed";
        // The data belongs to the finished OUT transaction and must not count for the new IN. If
        // it did, the NAK would look like the host's answer and its arrow would point down.
        QTest::newRow("NAK after IN, data of an earlier transaction")
            << std::vector<Bytes>{tok(Pid::OUT, 1, 0), dat(Pid::DATA0, {1}), hs(Pid::ACK), tok(Pid::IN, 1, 0)}
            << hs(Pid::NAK)
            << "rawInfo: Package#000000#f8f8ff=5; Timestamp#228b22=5.00 us\n"
               "rawParseInfo: Type#5f9ea0=HandShake\n"
               "rawValue: HandShake#3cb371=NAK; Raw#000000#caebd8=5a\n"
               "rawParseValue: NAK#800000=5a\n"
               "packageInfo: Package#000000#f8f8ff=5; Dir#228b22=\u2191\n"
               "packageValue: NAK#800000=5a\n"
               "transactionValue: State#800000=Failed";
        QTest::newRow("ACK after OUT and its data: the device answers")
            << std::vector<Bytes>{tok(Pid::OUT, 1, 0), dat(Pid::DATA0, {1})} << hs(Pid::ACK)
            << "rawInfo: Package#000000#f8f8ff=3; Timestamp#228b22=3.00 us\n"
               "rawParseInfo: Type#5f9ea0=HandShake\n"
               "rawValue: HandShake#3cb371=ACK; Raw#000000#caebd8=d2\n"
               "rawParseValue: ACK#3cb371=d2\n"
               "packageInfo: Package#000000#f8f8ff=3; Dir#228b22=\u2191\n"
               "packageValue: ACK#3cb371=d2\n"
               "transactionValue: State#3cb371=Success";
        QTest::newRow("STALL after SETUP without data")
            << std::vector<Bytes>{tok(Pid::SETUP, 1, 0)} << hs(Pid::STALL)
            << "rawInfo: Package#000000#f8f8ff=2; Timestamp#228b22=2.00 us\n"
               "rawParseInfo: Type#5f9ea0=HandShake\n"
               "rawValue: HandShake#3cb371=STALL; Raw#000000#caebd8=1e\n"
               "rawParseValue: STALL#800000=1e\n"
               "packageInfo: Package#000000#f8f8ff=2; Dir#228b22=\u2193\n"
               "packageValue: STALL#800000=1e\n"
               "transactionValue: State#800000=Failed";
        // A PING doesn't lead to package or transaction rows, and neither does the handshake after
        // it.
        QTest::newRow("NYET after PING: raw rows only")
            << std::vector<Bytes>{tok(Pid::PING, 1, 1)} << hs(Pid::NYET)
            << "rawInfo: Package#000000#f8f8ff=2; Timestamp#228b22=2.00 us\n"
               "rawParseInfo: Type#5f9ea0=HandShake\n"
               "rawValue: HandShake#3cb371=NYET; Raw#000000#caebd8=96\n"
               "rawParseValue: NYET#800000=96";
        QTest::newRow("ACK after SPLIT: raw rows only")
            << std::vector<Bytes>{split(true, 1, 1, 0, 0, 0)} << hs(Pid::ACK)
            << "rawInfo: Package#000000#f8f8ff=2; Timestamp#228b22=2.00 us\n"
               "rawParseInfo: Type#5f9ea0=HandShake\n"
               "rawValue: HandShake#3cb371=ACK; Raw#000000#caebd8=d2\n"
               "rawParseValue: ACK#3cb371=d2";
        // A lone 3C byte is read as ERR. With no token to give a direction there is no packageInfo
        // row, but value and state are still reported.
        QTest::newRow("ERR after a SOF") << std::vector<Bytes>{sof(1)} << hs(Pid::PRE_ERR)
                                         << "rawInfo: Package#000000#f8f8ff=2; Timestamp#228b22=2.00 us\n"
                                            "rawParseInfo: Type#5f9ea0=HandShake\n"
                                            "rawValue: HandShake#3cb371=ERR; Raw#000000#caebd8=3c\n"
                                            "rawParseValue: ERR#800000=3c\n"
                                            "packageValue: ERR#800000=3c\n"
                                            "transactionValue: State#800000=Failed";
    }

    void packetRows()
    {
        QFETCH(std::vector<Bytes>, before);
        QFETCH(Bytes, packet);
        QFETCH(QString, rows);

        dataParse d;
        // Packets are 1000 ns apart, so packet number n has the time text "n.00 us" in the
        // expected rows.
        unsigned long ts = 1000;
        for (const Bytes& p : before) {
            decodeNow(d, p, ts);
            ts += 1000;
        }
        // Drops the rows of the preparing packets but leaves the decoder's count and transaction
        // state, which the packet under test depends on.
        rowsOf(d).clear();
        decodeNow(d, packet, ts);
        QCOMPARE(packetQueues(d), rows);
    }

    void packetNumbersAndIntervals()
    {
        dataParse d;
        decodeNow(d, sof(1), 5000);
        decodeNow(d, tok(Pid::IN, 1, 0), 5750);
        QCOMPARE(uint32_t(d.token.info.index), 2u);
        // The interval is the time since the packet before: 5750 - 5000 = 750.
        QCOMPARE(uint64_t(d.token.info.interval), 750ull);
        QCOMPARE(int(d.token.info.length), 0);
        decodeNow(d, dat(Pid::DATA1, {1, 2, 3}), 6000);
        QCOMPARE(uint32_t(d.data.info.index), 3u);
        // The data packet's length covers the PID, three payload bytes and two CRC bytes, 6 in
        // all.
        QCOMPARE(int(d.data.info.length), 6);
        QCOMPARE(uint64_t(d.data.info.interval), 250ull);
        // A time value that goes backwards wraps modulo 2^64.
        decodeNow(d, hs(Pid::ACK), 5999);
        // 5999 - 6000 is -1, which in unsigned 64-bit arithmetic is the greatest value, with all
        // bits set.
        QCOMPARE(uint64_t(d.handShake.info.interval), ~0ull);
        QCOMPARE(d.get_package_count(), 4u);
    }

    // ---- hex dumps ----

    void hexDump_data()
    {
        QTest::addColumn<Bytes>("bytes");
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("text");

        QTest::newRow("three bytes") << Bytes{0x2D, 0x05, 0xE8} << 3 << "2D 05 E8";
        QTest::newRow("one zero byte") << Bytes{0x00} << 1 << "00";
        QTest::newRow("every digit") << Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF} << 8
                                     << "01 23 45 67 89 AB CD EF";
        QTest::newRow("no bytes") << Bytes{} << 0 << "";
        // A negative length is treated like 0 and gives an empty string, even though a byte is
        // there.
        QTest::newRow("negative length") << Bytes{0x11} << -1 << "";
    }

    void hexDump()
    {
        QFETCH(Bytes, bytes);
        QFETCH(int, length);
        QFETCH(QString, text);
        char out[64];
        // Filling the buffer with 'x' leaves no terminator in it, so the text can end correctly
        // only if to_hex writes its own.
        std::memset(out, 'x', sizeof out);
        QCOMPARE(QString(to_hex(bytes.data(), length, out)), text);
    }

    void hexDumpIsCutToItsBuffer_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("shown");
        QTest::newRow("1364 bytes") << 1364 << 1364;
        // The longest dump that is shown whole: 1365 bytes need 1365 * 3 - 1 = 4094 characters and
        // a terminator, which fits in 4096. One byte more would need 4098.
        QTest::newRow("1365 bytes") << 1365 << 1365;
        QTest::newRow("1366 bytes") << 1366 << 1365;
        QTest::newRow("65535 bytes") << 65535 << 1365;
    }

    void hexDumpIsCutToItsBuffer()
    {
        QFETCH(int, length);
        QFETCH(int, shown);
        Bytes bytes(size_t(length), 0x5A);
        // The 16 characters beyond 4096 are guards; the loop at the end checks that none was
        // overwritten.
        std::vector<char> out(4096 + 16, '#');
        to_hex(bytes.data(), length, out.data());
        // Each byte takes two digits and a space, except the last, which has no space after it.
        QCOMPARE(int(std::strlen(out.data())), shown * 3 - 1);
        for (size_t i = 4096; i < out.size(); ++i)
            QCOMPARE(out[i], '#');
    }

    void longestPacketsKeepTheirDumpsBounded()
    {
        dataParse d;
        decodeNow(d, tok(Pid::IN, 1, 0), 1000);
        // Removes the token's rows, so that the row indexes used below refer to the data packet.
        rowsOf(d).clear();

        Bytes big(kMaxPacketBytes, 0x11);
        big[0] = Pid::DATA0;
        decodeNow(d, big, 2000);
        // Row 0 holds the PID and row 1 the payload. The title states the full length, 4096 - 3 =
        // 4093, while the dump itself is cut to 1365 bytes, or 4094 characters.
        const TextRow payload = rows(d, RowQueueId::PackageValue)[1];
        QCOMPARE(QString::fromStdString(payload.first), QString("DATA (4093 tytes)#ba55d3"));
        QCOMPARE(int(payload.second.size()), 4094);
        const TextRow raw = rows(d, RowQueueId::RawValue)[1];
        QCOMPARE(int(raw.second.size()), 4094);
        QVERIFY(raw.second.compare(0, 6, "C3 11 ") == 0);

        // An unknown packet of 4096 bytes: its debug line shows the first 1365.
        Bytes unknown(kMaxPacketBytes, 0xD2);
        QByteArray expected = "unknow data:";
        // Rebuilds the cut dump by hand, with a space before every byte but the first, because the
        // announced message has to match in full.
        for (int i = 0; i < kMaxHexDumpBytes; ++i)
            expected += i ? " D2" : "D2";
        QTest::ignoreMessage(QtDebugMsg, expected.constData());
        QCOMPARE(int(d.PackageParse(unknown.data(), int(unknown.size()), 3000)), 0);
    }

    // ---- detail blocks ----

    void detailBlocksAreCopiedAndClosed()
    {
        dataParse d;
        // Plain character arrays, so that their content can be changed after the push.
        char field[64] = "bLength", value[64] = "18", description[64] = "";
        d.imageParseParamPush("Field#FFFFFF#a9a9a9", "Value#FFFFFF#5f9ea0", "Description#FFFFFF#7868ee");
        d.imageParseParamPush(field, value, description);
        // Overwrites the buffers after they were pushed. The queue must still show "bLength" and
        // "18", so the push has to copy the text and not keep the pointers.
        std::strcpy(field, "changed");
        std::strcpy(value, "changed");
        // The title may be set after the rows; it belongs to the block that is open, not to a
        // position in it.
        d.imageParseInfoPush("Device Descriptor#000000#caebd8");
        // Closes the open block and queues it. The next push therefore starts from nothing, which
        // is why the second block has neither title nor rows.
        d.imageParsePush();
        d.imageParsePush();  // an empty block is still queued

        ParseQueue& q = d.getImageParseValue();
        QCOMPARE(int(q.size()), 2);
        QCOMPARE(QString::fromStdString(q[0].first), QString("Device Descriptor#000000#caebd8"));
        // The two rows are the column headings and the bLength field, in the order pushed, so the
        // field is at index 1.
        QCOMPARE(int(q[0].second.size()), 2);
        QCOMPARE(QString::fromStdString(q[0].second[1].field), QString("bLength"));
        QCOMPARE(QString::fromStdString(q[0].second[1].value), QString("18"));
        QVERIFY(q[1].first.empty());
        QVERIFY(q[1].second.empty());
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The .moc file is included
// after it because a class with Q_OBJECT that is defined in a source file needs its generated code
// in the same file.
QTEST_GUILESS_MAIN(TestDecoderRows)
#include "tst_decoder_rows.moc"
