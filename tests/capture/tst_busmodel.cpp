// The bus model: CRCs, frames, the enumeration a host makes, data toggles, determinism, and
// its stream decoded by the real worker into the three views.
#include "busmodel.h"
#include "capturefile.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "interface.h"
#include "packetqueue.h"

#include <QtTest>

#include <map>
#include <tuple>

using busmodel::Profile;
using busmodel::Speed;

Q_DECLARE_METATYPE(busmodel::Speed)
Q_DECLARE_METATYPE(busmodel::Profile)

namespace {

std::vector<busmodel::Packet> generate(Speed speed, Profile profile, int count, uint64_t seed = 7)
{
    busmodel::Options o;
    o.speed = speed;
    o.profile = profile;
    o.seed = seed;
    o.startTime = 1000000000;
    busmodel::BusModel model(o);
    std::vector<busmodel::Packet> out;
    for (int i = 0; i < count; ++i)
        out.push_back(model.next());
    return out;
}

// CRC checks as a receiver makes them: the bits in wire order (each byte least significant
// bit first), field and CRC together, through the generator; a good packet leaves the
// residue 0b01100 (CRC5) or 0x800D (CRC16).
bool crc5Ok(const std::vector<uint8_t>& p)
{
    const int fieldBits = p[0] == 0x78 ? 19 : 11;
    uint32_t bits = p[1] | (p[2] << 8) | (p.size() > 3 ? p[3] << 16 : 0);
    uint32_t reg = 0x1F;
    for (int i = 0; i < fieldBits + 5; ++i) {
        const uint32_t in = (bits >> i) & 1;
        const uint32_t top = (reg >> 4) & 1;
        reg = (reg << 1) & 0x1F;
        if (in ^ top)
            reg ^= 0x05;
    }
    return reg == 0x0C;
}

bool crc16Ok(const std::vector<uint8_t>& p)
{
    uint32_t reg = 0xFFFF;
    for (size_t i = 1; i < p.size(); ++i) {
        for (int b = 0; b < 8; ++b) {
            const uint32_t in = (p[i] >> b) & 1;
            const uint32_t top = (reg >> 15) & 1;
            reg = (reg << 1) & 0xFFFF;
            if (in ^ top)
                reg ^= 0x8005;
        }
    }
    return reg == 0x800D;
}

bool isToken(uint8_t pid)
{
    return pid == 0xE1 || pid == 0x69 || pid == 0xA5 || pid == 0x2D || pid == 0xB4 || pid == 0x78;
}
bool isData(uint8_t pid)
{
    return pid == 0xC3 || pid == 0x4B || pid == 0x87 || pid == 0x0F;
}

void speedRows()
{
    QTest::addColumn<Speed>("speed");
    QTest::newRow("low speed") << Speed::Low;
    QTest::newRow("full speed") << Speed::Full;
    QTest::newRow("high speed") << Speed::High;
}

QMutex logMutex;
QStringList unknownLog;
QtMessageHandler previousHandler = nullptr;

void recordUnknown(QtMsgType type, const QMessageLogContext& ctx, const QString& msg)
{
    if (msg.startsWith(QLatin1String("unknow data:"))) {
        QMutexLocker lock(&logMutex);
        unknownLog << msg;
    }
    previousHandler(type, ctx, msg);
}

}  // namespace

class BusModelTest : public QObject
{
    Q_OBJECT

private slots:
    void crcCheckerAcceptsRealCaptures();
    void everyCrcChecks_data();
    void everyCrcChecks();
    void frames_data() { speedRows(); }
    void frames();
    void enumeration_data() { speedRows(); }
    void enumeration();
    void dataToggles_data();
    void dataToggles();
    void splitAndPingAtHighSpeed();
    void sameSeedSameBus();
    void decodesIntoTheViews_data() { speedRows(); }
    void decodesIntoTheViews();
};

// The checkers themselves, against packets of real devices.
void BusModelTest::crcCheckerAcceptsRealCaptures()
{
    int checked = 0;
    for (const char* name : {"hackrf-connect.zemta", "split-enum.zemta", "emf2022-badge.zemta"}) {
        std::vector<UsbPacket> packets;
        QVERIFY(capturefile::readCapture(QStringLiteral(BUSLENS_TEST_DATA "/captures/") + name, packets).ok());
        for (const UsbPacket& u : packets) {
            if (u.bytes.empty())
                continue;
            const uint8_t pid = u.bytes[0];
            if (isToken(pid) && u.bytes.size() == (pid == 0x78 ? 4u : 3u)) {
                QVERIFY2(crc5Ok(u.bytes), name);
                ++checked;
            } else if (isData(pid) && u.bytes.size() >= 3) {
                QVERIFY2(crc16Ok(u.bytes), name);
                ++checked;
            }
        }
    }
    QVERIFY(checked > 1000);
    // And they refuse a damaged packet.
    QVERIFY(!crc5Ok({0x2D, 0x05, 0xE8}));
    QVERIFY(!crc16Ok({0xC3, 0x01, 0x00, 0x00}));
}

void BusModelTest::everyCrcChecks_data()
{
    QTest::addColumn<Speed>("speed");
    QTest::addColumn<Profile>("profile");
    for (Speed s : {Speed::Low, Speed::Full, Speed::High})
        for (Profile p : {Profile::Mixed, Profile::BulkHeavy, Profile::EnumInterrupt, Profile::NakStorm})
            QTest::addRow("%s %s", busmodel::speedName(s), busmodel::profileName(p)) << s << p;
}

void BusModelTest::everyCrcChecks()
{
    QFETCH(Speed, speed);
    QFETCH(Profile, profile);
    uint64_t last = 0;
    for (const busmodel::Packet& p : generate(speed, profile, 40000)) {
        QVERIFY(p.timestamp >= last);
        last = p.timestamp;
        const uint8_t pid = p.bytes[0];
        if (isToken(pid)) {
            QCOMPARE(p.bytes.size(), pid == 0x78 ? size_t(4) : size_t(3));
            QVERIFY2(crc5Ok(p.bytes), qPrintable(QByteArray((const char*)p.bytes.data(), int(p.bytes.size())).toHex()));
        } else if (isData(pid)) {
            QVERIFY(crc16Ok(p.bytes));
        } else {
            QCOMPARE(p.bytes.size(), size_t(1));
        }
    }
}

// SOFs at the speed's period with consecutive frame numbers (eight per frame at high speed),
// across a wrap at 2047; none at all at low speed.
void BusModelTest::frames()
{
    QFETCH(Speed, speed);
    std::vector<std::pair<uint64_t, int>> sofs;
    for (const busmodel::Packet& p : generate(speed, Profile::Mixed, 60000))
        if (p.bytes[0] == 0xA5)
            sofs.emplace_back(p.timestamp, (p.bytes[1] | (p.bytes[2] << 8)) & 0x7FF);
    if (speed == Speed::Low) {
        QVERIFY(sofs.empty());
        return;
    }
    const uint64_t period = speed == Speed::High ? 125000 : 1000000;
    bool wrapped = false;
    int resets = 0;
    for (size_t i = 1; i < sofs.size(); ++i) {
        const uint64_t gap = sofs[i].first - sofs[i - 1].first;
        QCOMPARE(gap % period, uint64_t(0));
        const uint64_t frames = gap / period;
        if (frames > 1)
            ++resets;  // the port is reset: no SOFs, the frame counter runs on
        if (speed == Speed::Full)
            QCOMPARE((sofs[i].second - sofs[i - 1].second + 2048) % 2048, int(frames));
        wrapped |= sofs[i].second < sofs[i - 1].second;
    }
    if (speed == Speed::High) {
        // Eight microframes per frame number, the number rising by one between them.
        QCOMPARE(resets, 0);  // behind the hub the host link keeps its SOFs
        std::vector<int> runs{1};
        for (size_t i = 1; i < sofs.size(); ++i) {
            const int step = (sofs[i].second - sofs[i - 1].second + 2048) % 2048;
            QVERIFY(step == 0 || step == 1);
            if (step)
                runs.push_back(1);
            else
                ++runs.back();
        }
        QVERIFY(runs.size() > 100);
        for (size_t r = 1; r + 1 < runs.size(); ++r)
            QCOMPARE(runs[r], 8);
    } else {
        QCOMPARE(resets, 2);  // the two port resets of the enumeration
    }
    QVERIFY(wrapped);
}

// The requests of an enumeration, in the order a host makes them.
void BusModelTest::enumeration()
{
    QFETCH(Speed, speed);
    const auto packets = generate(speed, Profile::Mixed, 8000);
    const int addr = busmodel::BusModel::enumeratedAddress(speed);
    using Request = std::tuple<int, int, int, int, int, int>;  // address, type, request, value, index, length
    QList<Request> requests;
    for (size_t i = 0; i + 1 < packets.size() && requests.size() < 11; ++i) {
        const auto& t = packets[i].bytes;
        if (t[0] != 0x2D)
            continue;
        const int device = t[1] & 0x7F;
        if (speed == Speed::High && device != 0 && device != addr)
            continue;
        const auto& s = packets[i + 1].bytes;
        QCOMPARE(s.size(), size_t(11));
        requests << Request{device, s[1], s[2], s[3] | (s[4] << 8), s[5] | (s[6] << 8), s[7] | (s[8] << 8)};
    }
    const int total = speed == Speed::Low ? 25 : 39;
    const QList<Request> expected = {
        {0, 0x80, 6, 0x0100, 0, 64},          {0, 0x00, 5, addr, 0, 0},
        {addr, 0x80, 6, 0x0100, 0, 18},       {addr, 0x80, 6, 0x0200, 0, 9},
        {addr, 0x80, 6, 0x0200, 0, total},    {addr, 0x80, 6, 0x0300, 0, 255},
        {addr, 0x80, 6, 0x0301, 0x0409, 255}, {addr, 0x80, 6, 0x0302, 0x0409, 255},
        {addr, 0x80, 6, 0x0303, 0x0409, 255}, {addr, 0x00, 9, 1, 0, 0},
    };
    QCOMPARE(requests.mid(0, 10), expected);
}

void BusModelTest::dataToggles_data()
{
    everyCrcChecks_data();
}

// On every pipe reached without a split, a data packet that was taken (ACK, or NYET at high
// speed) is followed by the other DATA PID; one that was refused is sent again with the same.
// A SETUP starts the control pipe over; a STALL, SET_CONFIGURATION or CLEAR_FEATURE resets.
void BusModelTest::dataToggles()
{
    QFETCH(Speed, speed);
    QFETCH(Profile, profile);
    const auto packets = generate(speed, profile, 40000);
    std::map<int, int> expected;  // pipe (address * 32 + endpoint * 2 + in) -> next DATA PID
    int checked = 0;
    for (size_t i = 0; i + 1 < packets.size(); ++i) {
        const auto& t = packets[i].bytes;
        const bool split = i > 0 && packets[i - 1].bytes[0] == 0x78;
        if (split || (t[0] != 0x69 && t[0] != 0xE1 && t[0] != 0x2D))
            continue;
        const int address = t[1] & 0x7F, endpoint = ((t[1] >> 7) | (t[2] << 1)) & 0x0F;
        const auto& d = packets[i + 1].bytes;
        if (!isData(d[0]))
            continue;
        const uint8_t answer = i + 2 < packets.size() ? packets[i + 2].bytes[0] : 0;
        if (t[0] == 0x2D) {
            QCOMPARE(d[0], uint8_t(0xC3));
            expected.erase(address * 32 + 0);
            expected.erase(address * 32 + 1);
            expected[address * 32 + 0] = expected[address * 32 + 1] = 0x4B;
            if (d[2] == 9 || d[2] == 1 || d[2] == 5)  // these reset the other pipes
                for (auto it = expected.begin(); it != expected.end();)
                    it = (it->first / 32 == address && (it->first / 2) % 16 != 0) ? expected.erase(it) : std::next(it);
            if (d[2] == 5)  // the device moves to its new address
                for (int k = 0; k < 32; ++k)
                    expected.erase(d[3] * 32 + k);
            continue;
        }
        const int pipe = address * 32 + endpoint * 2 + (t[0] == 0x69);
        if (expected.count(pipe)) {
            QCOMPARE(int(d[0]), expected[pipe]);
            ++checked;
        }
        const bool taken = answer == 0xD2 || answer == 0x96;
        if (endpoint == 0 && d.size() == 3 && taken)
            continue;  // a status stage ends the transfer
        if (taken || expected.count(pipe) == 0)
            expected[pipe] = taken ? (d[0] == 0xC3 ? 0x4B : 0xC3) : d[0];
    }
    QVERIFY(checked > 20);
}

// High speed has the hub's full-speed device reached by start and complete splits, and bulk
// OUT with NYET followed by PING.
void BusModelTest::splitAndPingAtHighSpeed()
{
    int ssplit = 0, csplit = 0, ping = 0, nyetThenPing = 0, stalls = 0;
    const auto packets = generate(Speed::High, Profile::Mixed, 200000);
    for (size_t i = 0; i + 3 < packets.size(); ++i) {
        const auto& p = packets[i].bytes;
        if (p[0] == 0x78) {
            ((p[1] & 0x80) ? csplit : ssplit)++;
            QCOMPARE(p[1] & 0x7F, 1);  // the hub's address
        }
        ping += p[0] == 0xB4;
        stalls += p[0] == 0x1E;
        if (p[0] == 0x96 && packets[i - 2].bytes[0] == 0xE1)
            for (size_t j = i + 1; j < packets.size() && j < i + 40; ++j)
                if (packets[j].bytes[0] == 0xB4 || packets[j].bytes[0] == 0xE1) {
                    nyetThenPing += packets[j].bytes[0] == 0xB4;
                    break;
                }
    }
    QVERIFY(ssplit > 100);
    QVERIFY(csplit > ssplit);
    QVERIFY(ping > 100);
    QVERIFY(nyetThenPing > 10);
    QVERIFY(stalls > 0);
}

void BusModelTest::sameSeedSameBus()
{
    const auto a = generate(Speed::High, Profile::Mixed, 20000, 42);
    const auto b = generate(Speed::High, Profile::Mixed, 20000, 42);
    const auto c = generate(Speed::High, Profile::Mixed, 20000, 43);
    bool same = true, differs = false;
    for (size_t i = 0; i < a.size(); ++i) {
        same &= a[i].timestamp == b[i].timestamp && a[i].bytes == b[i].bytes;
        differs |= a[i].timestamp != c[i].timestamp || a[i].bytes != c[i].bytes;
    }
    QVERIFY(same);
    QVERIFY(differs);
}

// The stream goes through the real worker into real models: nothing is unknown to the
// decoder, and the enumeration's descriptors and strings reach the parse view.
void BusModelTest::decodesIntoTheViews()
{
    QFETCH(Speed, speed);
    registerCellMetaTypes();
    CustomTreeModel image(nullptr), data(nullptr), parse(nullptr);
    // Installed before the worker thread starts: the worker logs at once, and the handler
    // must not see previousHandler before it is set.
    unknownLog.clear();
    previousHandler = qInstallMessageHandler(recordUnknown);
    CaptureStore capture;
    interface* worker = new interface(capture);
    connectWorkerRows(worker, &image, &data, &parse);

    const auto packets = generate(speed, Profile::Mixed, speed == Speed::High ? 30000 : 6000);
    for (const busmodel::Packet& p : packets)
        worker->queue().push(p.bytes.data(), p.bytes.size(), p.timestamp);
    QTRY_VERIFY_WITH_TIMEOUT(worker->isIdle(), 60000);
    QCoreApplication::sendPostedEvents();
    worker->stopThread();
    QVERIFY(worker->waitForEnd(10000));
    qInstallMessageHandler(previousHandler);
    delete worker;

    QCOMPARE(unknownLog, QStringList());
    QCOMPARE(int(capture.size()), int(packets.size()));
    QStringList blocks;
    for (int i = 0; i < parse.rowCount(); ++i) {
        QStringList texts;
        for (const CellRow& line : parse.index(i, 0).data(Qt::UserRole).value<CellTable>())
            for (const CellMap& c : line)
                texts += c.values();
        blocks << texts.join(' ');
    }
    const QString all = blocks.join('\n');
    for (const char* title :
         {"Device Descriptor", "Config Descriptor", "Interface Descriptor", "Endpoint Descriptor", "String Descriptor"})
        QVERIFY2(all.contains(title), title);
    QVERIFY(all.contains("Buslens Project"));
    QVERIFY(image.rowCount() > 1000);
    QVERIFY(data.rowCount() > 10);
}

QTEST_GUILESS_MAIN(BusModelTest)
#include "tst_busmodel.moc"
