// The stand-in capture library through its C interface: configurations, the record, times from
// the capture's start, the packet-count and replay settings, malformed settings, and closing.
#include "capturefile.h"
#include "tapux.h"

#include <QtTest>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace {

// Owns a copy of the bytes, so a test can compare them long after the callback has returned.
struct Delivered {
    uint64_t timestamp;
    std::vector<uint8_t> bytes;
};

// Guards seen, which record() fills while the test's thread may be polling seenCount().
std::mutex seenMutex;
std::vector<Delivered> seen;
std::atomic<int> endReports{0};
// Calls of record() that came after a test set closed.
std::atomic<int> afterClose{0};
// Set by the test once closeFn() has returned, so calls made while the close is still under way
// are not counted.
std::atomic<bool> closed{false};
std::atomic<bool> closeOnEnd{false};
// A global rather than a member of the test class, because record() is a plain function and calls
// it when closeOnEnd is set.
void (*closeFn)() = nullptr;

// The callback given to each open(). A negative status is taken as the end report and leaves the
// bytes untouched; otherwise the packet is stored under the lock.
int64_t record(void* context, uint64_t high, uint64_t low, const uint8_t* bytes, uint64_t length, int64_t status)
{
    Q_UNUSED(context);
    if (closed)
        ++afterClose;
    if (status < 0) {
        // Counted after the close, so that a test that sees the report may open again.
        if (closeOnEnd)
            closeFn();
        ++endReports;
        return 0;
    }
    std::lock_guard<std::mutex> lock(seenMutex);
    // The time arrives as two 32-bit halves: high 1 and low 5 give 4294967301.
    seen.push_back({(high << 32) | low, std::vector<uint8_t>(bytes, bytes + length)});
    return 0;
}

size_t seenCount()
{
    std::lock_guard<std::mutex> lock(seenMutex);
    return seen.size();
}

// Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
uint64_t monotonicNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Unlike the monotonic clock this one can be set, so it serves only to check the recorded start,
// not to measure durations.
uint64_t wallNow()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Collects what the library writes to standard error while fn runs.
QString stderrOf(const std::function<void()>& fn)
{
    // Text buffered before the redirection would otherwise land in the file and be taken for
    // output of fn.
    std::fflush(stderr);
    QTemporaryFile file;
    file.open();
    // The duplicate keeps the real standard error reachable, so that it can be put back on
    // descriptor 2 afterwards.
    const int saved = dup(2);
    dup2(file.handle(), 2);
    fn();
    // Has to come before descriptor 2 is restored, or text still in the buffer would go to the
    // real standard error.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // The duplicated descriptor shares its position with the file, so after the writing it stands
    // at the end and a read would return nothing.
    file.seek(0);
    return QString::fromLocal8Bit(file.readAll());
}

// init() unsets these before each test; a variable that a test sets but that is not listed here
// would leak into the tests after it.
const char* const kSettings[] = {"VIDADEZOVA_REPLAY", "VIDADEZOVA_SPEEDUP", "VIDADEZOVA_PACKETS", "VIDADEZOVA_PROFILE",
                                 "VIDADEZOVA_SEED"};

}  // namespace

// Drives the library through functions resolved at run time. Each test opens a capture with
// record() as the callback, waits on the counters above and compares what was seen; init() resets
// that shared state and cleanup() closes whatever is still open.
class StandInTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void configurations_data();
    void configurations();
    void packetCountEndsTheCapture();
    void pacedFromTheCaptureStart();
    void closeWaitsForTheThread();
    void closeFromInsideTheCallback();
    void replay_data();
    void replay();
    void malformedSettings_data();
    void malformedSettings();

private:
    QLibrary lib{QStringLiteral(BUSLENS_BIN_DIR "/lib/libvidadezova.so")};
    // decltype takes the signatures from the header without calling or linking the functions, so a
    // changed declaration shows up here at compile time.
    decltype(&zt_version) version = nullptr;
    decltype(&tapux_open) open = nullptr;
};

// When a check fails here, Qt Test runs none of the test functions, so they can use the three
// pointers without testing them.
void StandInTest::initTestCase()
{
    QVERIFY2(lib.load(), qPrintable(lib.errorString()));
    version = reinterpret_cast<decltype(version)>(lib.resolve("zt_version"));
    open = reinterpret_cast<decltype(open)>(lib.resolve("tapux_open"));
    closeFn = reinterpret_cast<void (*)()>(lib.resolve("tapux_close"));
    QVERIFY(version && open && closeFn);
    QVERIFY(QByteArray(version()).startsWith("vidadezova "));
}

void StandInTest::init()
{
    for (const char* name : kSettings)
        qunsetenv(name);
    seen.clear();
    endReports = 0;
    afterClose = 0;
    closed = false;
    closeOnEnd = false;
}

// Runs after a failed test too. As only one capture can be open at a time, one left behind would
// make the next test's open fail.
void StandInTest::cleanup()
{
    closeFn();
}

void StandInTest::configurations_data()
{
    // The speed column is also the number the opened device must hold: 3 for HS, 2 for FS, 1 for
    // LS.
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<int>("speed");  // 0: the open fails
    QTest::newRow("high speed") << QByteArray("<speed,HS") << 3;
    QTest::newRow("full speed") << QByteArray("<speed,FS") << 2;
    QTest::newRow("low speed") << QByteArray("<speed,LS") << 1;
    QTest::newRow("lower case") << QByteArray("<speed,hs") << 0;
    QTest::newRow("trailing text") << QByteArray("<speed,HS,") << 0;
    QTest::newRow("empty") << QByteArray("") << 0;
}

void StandInTest::configurations()
{
    QFETCH(QByteArray, config);
    QFETCH(int, speed);
    const QString log = stderrOf([&] {
        const tapux_device* d = open(config.constData(), nullptr, record);
        if (!speed) {
            QVERIFY(!d);
            // Leaves only the lambda; the check of the log below still runs for refused
            // configurations.
            return;
        }
        QVERIFY(d);
        int32_t atOffset32;
        // Reads the field by its byte offset and not by a name, so the test pins the binary layout
        // that callers rely on.
        std::memcpy(&atOffset32, reinterpret_cast<const char*>(d) + 32, 4);
        QCOMPARE(atOffset32, speed);
        // One capture at a time.
        QVERIFY(!open(config.constData(), nullptr, record));
    });
    // Refused or accepted, each row must have written something; for an accepted one the text may
    // also come from the refused second open.
    QCOMPARE(log.isEmpty(), false);
}

void StandInTest::packetCountEndsTheCapture()
{
    qputenv("VIDADEZOVA_PACKETS", "500");
    qputenv("VIDADEZOVA_SPEEDUP", "max");
    QVERIFY(open("<speed,FS", nullptr, record));
    QTRY_COMPARE_WITH_TIMEOUT(endReports.load(), 1, 20000);
    QCOMPARE(seenCount(), size_t(500));
    // Closing after the end must add neither packets nor a second end report.
    closeFn();
    QCOMPARE(seenCount(), size_t(500));
    QCOMPARE(endReports.load(), 1);
}

// Times are nanoseconds since the capture started, paced on the monotonic clock: packets come
// no earlier than their time; the record holds the start's wall-clock time.
void StandInTest::pacedFromTheCaptureStart()
{
    qputenv("VIDADEZOVA_PACKETS", "200");
    // Taken before the open, so that after - before spans at least the whole capture and bounds
    // the last packet's time from above.
    const uint64_t before = monotonicNow();
    const uint64_t wallBefore = wallNow();
    const tapux_device* device = open("<speed,HS", nullptr, record);
    QVERIFY(device);
    const uint64_t started = device->started;
    QTRY_COMPARE_WITH_TIMEOUT(endReports.load(), 1, 20000);
    const uint64_t after = monotonicNow();
    // The end has been reported by now, so seen is read without the lock.
    QCOMPARE(seen.size(), size_t(200));
    QVERIFY2(started >= wallBefore && started <= wallNow(), "the start is not the wall-clock time");
    // The first packet comes within the first frame, the last no later than it came.
    QVERIFY2(seen.front().timestamp < 125000, qPrintable(QString::number(seen.front().timestamp)));
    QVERIFY(seen.back().timestamp <= after - before);
    // 200 packets of a high-speed bus cover at least 24 SOF periods of 125 us.
    QVERIFY(seen.back().timestamp - seen.front().timestamp >= 24 * 125000);
}

void StandInTest::closeWaitsForTheThread()
{
    // No packet count is set, so the test itself has to end this capture.
    QVERIFY(open("<speed,HS", nullptr, record));
    QTRY_VERIFY_WITH_TIMEOUT(seenCount() > 50, 20000);
    closeFn();
    closed = true;
    // Gives a thread that outlived the close time to make a call that would be counted.
    QTest::qWait(50);
    QCOMPARE(afterClose.load(), 0);
    QCOMPARE(endReports.load(), 0);  // a closed capture reports no end
    closeFn();                       // nothing to close
    QVERIFY(open("<speed,LS", nullptr, record));
}

// What the binding does not do, but a library must survive: close from the callback itself.
void StandInTest::closeFromInsideTheCallback()
{
    qputenv("VIDADEZOVA_PACKETS", "10");
    qputenv("VIDADEZOVA_SPEEDUP", "max");
    closeOnEnd = true;
    QVERIFY(open("<speed,FS", nullptr, record));
    QTRY_COMPARE_WITH_TIMEOUT(endReports.load(), 1, 20000);
    // The callback closes before it counts the end, so the first capture is already closed when
    // the wait above succeeds and the next open can work.
    closeOnEnd = false;
    QVERIFY(open("<speed,FS", nullptr, record));
    QTRY_COMPARE_WITH_TIMEOUT(endReports.load(), 2, 20000);
    // seen is not cleared between the two captures: 10 + 10 packets.
    QCOMPARE(seenCount(), size_t(20));
}

void StandInTest::replay_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow(".zemta") << QStringLiteral(BUSLENS_TEST_DATA "/captures/mouse.zemta");
    QTest::newRow("pcap") << QStringLiteral(BUSLENS_TEST_DATA "/captures/split-enum.pcap");
    QTest::newRow("zero-length packet") << QStringLiteral(BUSLENS_TEST_DATA "/captures/double-setup.zemta");
}

// The recorded packets, unchanged and in order, their times counted from the first packet,
// then the end of the capture.
void StandInTest::replay()
{
    QFETCH(QString, file);
    std::vector<UsbPacket> expected;
    QVERIFY(capturefile::readCapture(file, expected).ok());
    qputenv("VIDADEZOVA_REPLAY", file.toLocal8Bit());
    qputenv("VIDADEZOVA_SPEEDUP", "max");
    QVERIFY(open("<speed,HS", nullptr, record));
    QTRY_COMPARE_WITH_TIMEOUT(endReports.load(), 1, 20000);
    QCOMPARE(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        // A file whose first packets stand at 700 and 950 must be delivered at 0 and 250.
        QCOMPARE(seen[i].timestamp, expected[i].timestamp - expected[0].timestamp);
        QVERIFY(seen[i].bytes == expected[i].bytes);
    }
}

void StandInTest::malformedSettings_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("message");
    QTest::newRow("speed-up not a number")
        << QByteArray("VIDADEZOVA_SPEEDUP") << QByteArray("fast") << "ignoring VIDADEZOVA_SPEEDUP=\"fast\"";
    QTest::newRow("speed-up zero") << QByteArray("VIDADEZOVA_SPEEDUP") << QByteArray("0")
                                   << "ignoring VIDADEZOVA_SPEEDUP=\"0\"";
    QTest::newRow("speed-up negative") << QByteArray("VIDADEZOVA_SPEEDUP") << QByteArray("-2")
                                       << "ignoring VIDADEZOVA_SPEEDUP=\"-2\"";
    QTest::newRow("count not a number") << QByteArray("VIDADEZOVA_PACKETS") << QByteArray("ten")
                                        << "ignoring VIDADEZOVA_PACKETS=\"ten\"";
    QTest::newRow("count zero") << QByteArray("VIDADEZOVA_PACKETS") << QByteArray("0")
                                << "ignoring VIDADEZOVA_PACKETS=\"0\"";
    QTest::newRow("count negative") << QByteArray("VIDADEZOVA_PACKETS") << QByteArray("-5")
                                    << "ignoring VIDADEZOVA_PACKETS=\"-5\"";
    QTest::newRow("count with a unit") << QByteArray("VIDADEZOVA_PACKETS") << QByteArray("12k")
                                       << "ignoring VIDADEZOVA_PACKETS=\"12k\"";
    QTest::newRow("unknown profile") << QByteArray("VIDADEZOVA_PROFILE") << QByteArray("storm")
                                     << "ignoring VIDADEZOVA_PROFILE=\"storm\"";
    QTest::newRow("seed not a number") << QByteArray("VIDADEZOVA_SEED") << QByteArray("x1")
                                       << "ignoring VIDADEZOVA_SEED=\"x1\"";
    QTest::newRow("replay of a missing file") << QByteArray("VIDADEZOVA_REPLAY") << QByteArray("/nonexistent/a.zemta")
                                              << "cannot replay \"/nonexistent/a.zemta\"";
    QTest::newRow("replay of a broken file")
        << QByteArray("VIDADEZOVA_REPLAY") << QByteArray(BUSLENS_TEST_DATA "/captures/README.md") << "cannot replay";
}

// A malformed setting is reported and its default used: the bus is simulated all the same.
void StandInTest::malformedSettings()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    QFETCH(QString, message);
    qputenv(name.constData(), value);
    // The open has to succeed in spite of the bad value.
    const QString log = stderrOf([&] { QVERIFY(open("<speed,FS", nullptr, record)); });
    QVERIFY2(log.startsWith("vidadezova: " + message), qPrintable(log));
    // Exactly one line: the setting is reported once and nothing else is written.
    QCOMPARE(log.count('\n'), 1);
    QTRY_VERIFY_WITH_TIMEOUT(seenCount() > 5, 20000);
    QCOMPARE(seen.front().bytes.front(), uint8_t(0xA5));  // the model's bus, not a file
}

QTEST_GUILESS_MAIN(StandInTest)
#include "tst_standin.moc"
