// What the decoder holds stays bounded whatever the stream: packets held back for a handshake
// that never comes, and the collected data of a transfer that never ends; both are counted in
// the bytes decoders hold.
#include "dataparse.h"

#include <QtTest>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes tok(uint8_t pid, int addr, int ep)
{
    return {pid, uint8_t((addr & 0x7F) | (ep & 1) << 7), uint8_t((ep >> 1) & 7)};
}
Bytes dat(uint8_t pid, const Bytes& payload)
{
    Bytes b(payload.size() + 3, 0);
    b[0] = pid;
    std::copy(payload.begin(), payload.end(), b.begin() + 1);
    return b;
}

Bytes sof(int frame)
{
    return {Pid::SOF, uint8_t(frame & 0xFF), uint8_t((frame >> 8) & 7)};
}

// A decoder fed as the worker does with store positions; the row records and operations are
// taken after every pass, as the row emission takes them.
struct Feeder {
    void feed(const Bytes& p)
    {
        unsigned char r;
        do {
            r = d.PackageParse(p.data(), int(p.size()), time, position);
            std::vector<RowRecord> records;
            d.takeRecords(records);
            for (const RowRecord& rec : records)
                packets += rec.kind == RecordKind::Packet ? 1 : 0;
            d.clearRowQueues();
            maxHeld = std::max(maxHeld, d.PrePackageGetSize());
        } while (ParseResult::has(r, ParseResult::PassAgain));
        time += 1000;
        ++position;
    }
    dataParse d;
    uint64_t time = 1000;
    uint32_t position = 0;
    int packets = 0;  // packet records made
    int maxHeld = 0;
};

}  // namespace

Q_DECLARE_METATYPE(std::vector<Bytes>)

class DecoderBoundsTest : public QObject
{
    Q_OBJECT

private slots:
    void heldBackPackets_data();
    void heldBackPackets();
    void completionData();
};

void DecoderBoundsTest::heldBackPackets_data()
{
    QTest::addColumn<std::vector<Bytes>>("unit");  // repeated 5000 times
    QTest::addColumn<int>("timeStep");             // ns between packets

    // Isochronous traffic whose SOFs were not captured: no packet ever releases the others.
    QTest::newRow("isochronous IN and data, no SOF")
        << std::vector<Bytes>{tok(Pid::IN, 2, 1), dat(Pid::DATA0, {1, 2, 3})} << 1000;
    QTest::newRow("data packets alone") << std::vector<Bytes>{dat(Pid::DATA1, {9})} << 10;
    QTest::newRow("tokens alone, far apart in bus time") << std::vector<Bytes>{tok(Pid::OUT, 3, 0)} << 2000000;
}

// Held-back packets are released by the next token, at a count or at a bus time; every packet
// gets its rows, and what the decoder holds stays small.
void DecoderBoundsTest::heldBackPackets()
{
    QFETCH(std::vector<Bytes>, unit);
    QFETCH(int, timeStep);

    Feeder f;
    const uint64_t before = f.d.bytesHeld();
    int fed = 0;
    uint64_t maxBytes = 0;
    for (int i = 0; i < 5000; ++i) {
        for (const Bytes& p : unit) {
            f.feed(p);
            f.time += uint64_t(timeStep);
            ++fed;
        }
        maxBytes = std::max(maxBytes, f.d.bytesHeld());
    }
    QVERIFY2(f.maxHeld <= int(dataParse::kMaxHeldPackets), qPrintable(QString::number(f.maxHeld)));
    QVERIFY2(maxBytes - before < 4096, qPrintable(QString::number(maxBytes - before)));
    QVERIFY(f.packets >= fed - f.d.PrePackageGetSize());
    // The end of the capture decodes the rest.
    while (f.d.PrePackageGetSize() > 0)
        f.d.PrePackageRelease();
    std::vector<RowRecord> records;
    f.d.takeRecords(records);
    for (const RowRecord& rec : records)
        f.packets += rec.kind == RecordKind::Packet ? 1 : 0;
    QCOMPARE(f.packets, fed);
}

// A control transfer whose status stage has no handshake, then a million... here 50 000 data
// packets, each with a SOF: they belong to no transaction, so no transfer collects them and no
// completion copy is made for them.
void DecoderBoundsTest::completionData()
{
    Feeder f;
    const Bytes device = {0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
    for (const Bytes& p : {tok(Pid::SETUP, 0, 0), dat(Pid::DATA0, {0x80, 0x06, 0x00, 0x01, 0, 0, 0x40, 0}),
                           Bytes{Pid::ACK}, tok(Pid::IN, 0, 0), dat(Pid::DATA1, device), Bytes{Pid::ACK},
                           tok(Pid::OUT, 0, 0), dat(Pid::DATA1, {}), sof(0)})
        f.feed(p);
    // The transfer's one completion copy (18 bytes collected from one packet of its own).
    QCOMPARE(f.d.sideStore()->size(), 1u);
    QVERIFY(f.d.openTransfers().empty());
    const uint64_t held = f.d.bytesHeld();
    QVERIFY(held >= f.d.sideStore()->bytesHeld());
    for (int i = 1; i <= 50000; ++i) {
        f.feed(dat(Pid::DATA0, {}));
        f.feed(sof(i));
    }
    QCOMPARE(f.d.sideStore()->size(), 1u);
    QVERIFY(f.d.openTransfers().empty());
    QCOMPARE(f.d.bytesHeld(), held);
}

QTEST_GUILESS_MAIN(DecoderBoundsTest)
#include "tst_decoderbounds.moc"
