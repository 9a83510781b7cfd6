// Stress under live capture: the stand-in library delivers as fast as the program takes its
// packets, through the real window, while the test toggles a filter every 200 ms (each toggle
// pauses the worker and replays the store), saves, clears and opens files. Throughout, every
// packet delivered since the last Clear or Open must be in the packet store, in order and
// unchanged (at the end, less those delivered after the Stop, which the intake turns away); a watchdog ends the run if the GUI thread or the capture stops making progress.
//
// BUSLENS_STRESS_SECONDS sets the length of the run (default 60; ctest runs it for 10).
#include "capturefile.h"
#include "capturelibrary.h"
#include "capturesession.h"
#include "capturestore.h"
#include "countingshim.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "interface.h"
#include "mainwindow.h"
#include "packetqueue.h"

#include <QtTest>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QFileDialog>
#include <QLibrary>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// The window under test, once made.
MainWindow* testWindow = nullptr;

using Clock = std::chrono::steady_clock;

// The GUI thread or the capture may stand still this long before the watchdog ends the run.
constexpr int kStallSeconds = 20;
constexpr int kTickMs = 200;

// Deliveries not yet in the store at any moment: a full live queue, the packet the worker is
// handling and the one the library is pushing.
constexpr uint64_t kMaxUnstored = kQueueCapacity + 2;

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// VmRSS or VmHWM of this process, in MiB.
double memoryMiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

uint64_t power(uint64_t base, uint64_t exponent)
{
    uint64_t result = 1;
    for (; exponent; exponent >>= 1, base *= base) {
        if (exponent & 1)
            result *= base;
    }
    return result;
}

// Stored packet i, read the way the replay reads it: one short lock per packet, so that the
// checks do not hold the store away from the worker the way a copy of all of it would.
struct StoredPacket {
    uint64_t timestamp = 0;
    int length = 0;
    unsigned char bytes[kPacketBufferBytes];

    void read(int index)
    {
        unsigned long t = 0;
        testWindow->captureSession().store().copyPacket(index, bytes, &length, &t, int(sizeof bytes));
        timestamp = t;
    }
    uint64_t hash() const { return shim_packet_hash(timestamp, bytes, size_t(length)); }
    bool operator==(const UsbPacket& p) const
    {
        return timestamp == p.timestamp && size_t(length) == p.bytes.size() &&
               std::equal(p.bytes.begin(), p.bytes.end(), bytes);
    }
};

// Index of the first of packets that differs from the store's packet at the same index;
// packets.size() when the store begins with all of them.
size_t firstDifference(const std::vector<UsbPacket>& packets)
{
    StoredPacket stored;
    for (size_t i = 0; i < packets.size(); ++i) {
        stored.read(int(i));
        if (!(stored == packets[i]))
            return i;
    }
    return packets.size();
}

// The shim's entry points, from the library the window loaded.
struct Shim {
    decltype(&shim_delivered) delivered = nullptr;
    decltype(&shim_mark) mark = nullptr;
    decltype(&shim_current_epoch) epoch = nullptr;
    decltype(&shim_prefix) prefix = nullptr;

    bool resolve(QLibrary& lib)
    {
        delivered = reinterpret_cast<decltype(delivered)>(lib.resolve("shim_delivered"));
        mark = reinterpret_cast<decltype(mark)>(lib.resolve("shim_mark"));
        epoch = reinterpret_cast<decltype(epoch)>(lib.resolve("shim_current_epoch"));
        prefix = reinterpret_cast<decltype(prefix)>(lib.resolve("shim_prefix"));
        return delivered && mark && epoch && prefix;
    }
};

// Ends the process with a message when the GUI thread's heartbeat or, while a capture runs,
// the delivery count stands still for kStallSeconds, or when one step of the test (a filter
// change, a save, an answered dialog...) has not ended after kStallSeconds.
class Watchdog
{
public:
    Watchdog(uint64_t (*deliveredCount)()) : delivered(deliveredCount)
    {
        beat();
        thread = std::thread([this] { watch(); });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        wake.notify_all();
        thread.join();
    }

    void beat() { heartbeat.store(nowNs()); }
    void setStep(const char* s)
    {
        step.store(s);
        stepBegan.store(nowNs());
    }
    void setCapturing(bool on) { capturing.store(on); }

private:
    void watch()
    {
        uint64_t lastCount = delivered();
        int64_t lastCountChange = nowNs();
        std::unique_lock<std::mutex> lock(mutex);
        while (!wake.wait_for(lock, std::chrono::milliseconds(250), [this] { return done; })) {
            const int64_t now = nowNs();
            const uint64_t count = delivered();
            if (count != lastCount || !capturing.load()) {
                lastCount = count;
                lastCountChange = now;
            }
            const char* what = nullptr;
            if (now - heartbeat.load() > kStallSeconds * 1000000000ll)
                what = "the GUI thread has made no progress";
            else if (now - stepBegan.load() > kStallSeconds * 1000000000ll)
                what = "a step has not ended";
            else if (now - lastCountChange > kStallSeconds * 1000000000ll)
                what = "the capture library has delivered no packet";
            if (what) {
                std::fprintf(stderr, "FAIL! watchdog: %s for %d s (during: %s; delivered %llu)\n", what, kStallSeconds,
                             step.load(), (unsigned long long)count);
                std::fflush(stderr);
                std::_Exit(EXIT_FAILURE);
            }
        }
    }

    uint64_t (*const delivered)();
    std::atomic<int64_t> heartbeat{0};
    std::atomic<const char*> step{"start"};
    std::atomic<int64_t> stepBegan{nowNs()};
    std::atomic<bool> capturing{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::thread thread;
};

// Answers the dialogs a slot opens: the file dialog with a path and a name filter, the window's
// questions with "Stop Trace" (a running capture) and "Discard" (unsaved packets), every other
// message box with OK (remembering its text).
struct DialogAnswers : QObject {
    QString path;
    QString filter;
    QStringList messages;

    DialogAnswers(const QString& savePath, const QString& nameFilter) : path(savePath), filter(nameFilter)
    {
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* d = qobject_cast<QFileDialog*>(modal)) {
                if (d->property("answered").toBool())
                    return;
                d->setProperty("answered", true);
                d->selectNameFilter(this->filter);
                d->selectFile(this->path);
                QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                if (box->objectName() == QLatin1String("runningQuestion")) {
                    box->button(QMessageBox::Ok)->click();
                } else if (box->objectName() == QLatin1String("unsavedQuestion")) {
                    box->button(QMessageBox::Discard)->click();
                } else {
                    messages << box->text();
                    box->accept();
                }
            }
        });
        poll->start(5);
    }
};

// Warnings and critical messages are collected (every one fails the run); the debug chatter
// of thousands of pauses is dropped.
QtMessageHandler previousHandler = nullptr;
std::mutex messagesMutex;
QStringList unexpectedMessages;

void collectMessages(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    if (type == QtDebugMsg)
        return;
    // The offscreen platform's remark on every dialog it shows.
    if (msg == QLatin1String("This plugin does not support propagateSizeHints()"))
        return;
    if (type == QtWarningMsg || type == QtCriticalMsg) {
        std::lock_guard<std::mutex> lock(messagesMutex);
        unexpectedMessages << msg;
    }
    previousHandler(type, context, msg);
}

}  // namespace

class StressTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void liveCaptureUnderUserActions();

private:
    template <typename T>
    T* child(const char* name)
    {
        return window->findChild<T*>(name);
    }
    void start();
    void toggleFilter(int tick);
    void save(int tick);
    void clear();
    void open(int tick);
    void settle();
    // The packets delivered since the last Clear or Open are the store's packets from
    // epochBase on, after at most a queue of earlier ones; with final, all of them are there.
    void verifyEpoch(bool final);
    void beginEpoch(size_t base);
    void progress(double elapsed);
    // Rows of the three views once the recorded capture is shown; empty when the store does
    // not hold exactly its packets.
    QVector<int> openRecordedCapture();

    MainWindow* window = nullptr;
    QLibrary shimLibrary;
    Shim shim;
    std::unique_ptr<Watchdog> watchdog;
    QTemporaryDir dir;
    QString lastSaved;
    size_t epochBase = 0;

    struct Figures {
        int toggles = 0, saves = 0, clears = 0, opens = 0, checks = 0;
        uint64_t verified = 0;  // deliveries found in the store by the checks
        size_t largestStore = 0;
        double peakSampledRss = 0;
    } figures;
};

void StressTest::initTestCase()
{
    // The library reads its settings when a capture is opened.
    qputenv("VIDADEZOVA_SPEEDUP", "max");
    qunsetenv("VIDADEZOVA_PACKETS");
    qunsetenv("VIDADEZOVA_REPLAY");
    QVERIFY(dir.isValid());

    previousHandler = qInstallMessageHandler(collectMessages);
    window = new MainWindow;
    testWindow = window;
    window->show();

    shimLibrary.setFileName(captureLibraryPath());
    QVERIFY2(shimLibrary.load(), qPrintable(shimLibrary.errorString()));
    QVERIFY2(shim.resolve(shimLibrary), "the counting shim is not where the window loads its library");
    watchdog = std::make_unique<Watchdog>(shim.delivered);
    auto* heartbeat = new QTimer(this);
    connect(heartbeat, &QTimer::timeout, this, [this] { watchdog->beat(); });
    heartbeat->start(50);
}

void StressTest::cleanupTestCase()
{
    watchdog->setStep("closing the window");
    {
        DialogAnswers answers{QString(), QString()};
        window->close();
    }
    delete window;
    watchdog.reset();
    qInstallMessageHandler(previousHandler);
}

void StressTest::start()
{
    watchdog->setStep("Start Trace");
    auto* answer = new QTimer(this);
    connect(answer, &QTimer::timeout, this, [answer] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal->windowTitle() != QStringLiteral("Trace Config"))
            return;
        answer->stop();
        answer->deleteLater();
        modal->findChild<QComboBox*>("cb_speed")->setCurrentIndex(2);  // high speed
        modal->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    });
    answer->start(10);
    child<QAction>("action_start")->trigger();
    QVERIFY(child<QAction>("action_stop")->isEnabled());
    watchdog->setCapturing(true);
}

void StressTest::settle()
{
    // The worker may have a long replay to finish: wait as long as it makes progress.
    QLabel* status = window->statusBar()->findChild<QLabel*>();
    QString last;
    while (window->isOpening() || !window->captureWorker()->isIdle()) {
        QTest::qWait(20);
        const QString now = status ? status->text() : QString();
        if (now != last) {
            watchdog->setStep("waiting for the worker to finish");
            last = now;
        }
    }
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// A cycle of ten filter changes: each box goes on and, ten ticks later, off again; the
// address and endpoint fields take a value with Return and are emptied again.
void StressTest::toggleFilter(int tick)
{
    watchdog->setStep("a filter change");
    static const char* const kBoxes[] = {"cb_sof",   "cb_nak", nullptr,    "cb_ping", nullptr,
                                         "cb_split", nullptr,  "cb_stall", nullptr,   "cb_err"};
    const int step = tick % 10;
    if (const char* box = kBoxes[step]) {
        child<QCheckBox>(box)->click();
    } else {
        QLineEdit* field = child<QLineEdit>(step == 2 || step == 6 ? "le_addr" : "le_ep");
        if (field->text().isEmpty()) {
            QTest::keyClicks(field, step == 2 ? "3" : "1");
            QTest::keyClick(field, Qt::Key_Return);
        } else {
            field->clear();
        }
    }
    ++figures.toggles;
}

// Saves the store, alternately as .zemta and pcap; the file must hold the store as it was,
// which is the beginning of the store now.
void StressTest::save(int tick)
{
    watchdog->setStep("Save");
    const bool pcap = (tick / 10) % 2;
    const QString path = dir.filePath(QStringLiteral("stress-%1.%2").arg(tick).arg(pcap ? "pcap" : "zemta"));
    const size_t before = size_t(window->captureSession().store().size());
    {
        DialogAnswers answers(path, pcap ? QStringLiteral("pcap capture (*.pcap *.pcapng)")
                                         : QStringLiteral("usb data file (*.zemta)"));
        window->on_action_save_triggered();
        QVERIFY2(answers.messages.isEmpty(), qPrintable(answers.messages.join('\n')));
    }
    watchdog->setStep("checking a saved file");
    std::vector<UsbPacket> saved;
    const capturefile::Result read = capturefile::readCapture(path, saved);
    QVERIFY2(read.ok(), qPrintable(read.message));
    // A pcap holds wall-clock times and counts them from its first packet when read: put them
    // back on the store's count. A .zemta holds the store's times as they are.
    if (pcap)
        for (UsbPacket& p : saved)
            p.timestamp = p.timestamp + read.startTime - window->captureSession().store().startTime();
    const size_t held = size_t(window->captureSession().store().size());
    QVERIFY2(saved.size() >= before && saved.size() <= held,
             qPrintable(QStringLiteral("saved %1 packets of a store that held %2, now %3")
                            .arg(saved.size())
                            .arg(before)
                            .arg(held)));
    const size_t differs = firstDifference(saved);
    QVERIFY2(differs == saved.size(), qPrintable(QStringLiteral("saved packet %1 differs").arg(differs)));
    // Keep the file saved last for Open, and no more.
    if (!lastSaved.isEmpty())
        QFile::remove(lastSaved);
    lastSaved = path;
    ++figures.saves;
}

void StressTest::clear()
{
    verifyEpoch(false);
    if (QTest::currentTestFailed())
        return;
    watchdog->setStep("Clear");
    {
        DialogAnswers answers{QString(), QString()};
        child<QAction>("action_clear")->trigger();
    }
    beginEpoch(0);
    ++figures.clears;
}

// Opens the file saved last, or now and then a recorded capture. Open stops the capture first
// (one capture at a time), so the store then holds the file's packets and nothing else; the
// capture is started again afterwards, which clears the store.
void StressTest::open(int tick)
{
    verifyEpoch(false);
    if (QTest::currentTestFailed())
        return;
    watchdog->setStep("Open");
    const QString path = (tick / 25) % 3 == 2 || lastSaved.isEmpty()
                             ? QStringLiteral(BUSLENS_TEST_DATA "/captures/mouse.zemta")
                             : lastSaved;
    std::vector<UsbPacket> file;
    QVERIFY(capturefile::readCapture(path, file).ok());
    {
        DialogAnswers answers(path, path.endsWith(".pcap") ? QStringLiteral("pcap capture (*.pcap *.pcapng)")
                                                           : QStringLiteral("usb data file (*.zemta)"));
        window->on_action_open_triggered();
        QTRY_VERIFY_WITH_TIMEOUT(!window->isOpening(), 30000);
        QVERIFY2(answers.messages.isEmpty(), qPrintable(answers.messages.join('\n')));
    }
    watchdog->setCapturing(false);
    QVERIFY(child<QAction>("action_start")->isEnabled());
    watchdog->setStep("checking an opened file");
    settle();
    QCOMPARE(size_t(window->captureSession().store().size()), file.size());
    const size_t differs = firstDifference(file);
    QVERIFY2(differs == file.size(), qPrintable(QStringLiteral("opened packet %1 differs").arg(differs)));
    ++figures.opens;
    beginEpoch(0);
    start();
}

void StressTest::beginEpoch(size_t base)
{
    shim.mark();
    epochBase = base;
}

void StressTest::verifyEpoch(bool final)
{
    watchdog->setStep("checking the store");
    // Read the count first: of the deliveries counted by then, at most kMaxUnstored can be
    // missing from the store read after it. Only this thread clears or replaces the store,
    // so its first size packets stay as they are while they are read.
    const uint64_t delivered = shim.delivered();
    const size_t size = size_t(window->captureSession().store().size());
    shim_epoch epoch;
    shim.epoch(&epoch);
    figures.largestStore = std::max(figures.largestStore, size);
    ++figures.checks;

    // Where the epoch's first delivery sits in the store; before it may come packets that
    // were delivered before the epoch began and were still queued. From there on, fold the
    // packets into the hash of the deliveries they must be.
    StoredPacket p;
    size_t first = size;
    uint64_t found = 0;
    for (size_t i = epochBase; i < size; ++i) {
        p.read(int(i));
        const uint64_t h = p.hash();
        if (first == size) {
            if (!epoch.has_first || p.timestamp != epoch.first_timestamp || h != epoch.first_hash)
                continue;
            first = i;
        }
        found = found * SHIM_PRIME + h;
    }
    const uint64_t held = size - first;
    const uint64_t since = delivered - epoch.index;
    const QString counts =
        QStringLiteral("%1 packets delivered since the last Clear or Open, %2 of them in the store (%3 held)")
            .arg(since)
            .arg(held)
            .arg(size);
    if (final) {
        // After the Stop the intake takes nothing: what the library delivered until its close
        // returned was turned away, and counted.
        const uint64_t turnedAway = window->captureWorker()->queue().dropped();
        QVERIFY2(held + turnedAway == since,
                 qPrintable(counts + QStringLiteral(", %1 turned away after the Stop").arg(turnedAway)));
        QCOMPARE(uint64_t(window->captureSession().store().size()) - first, since - turnedAway);
    } else {
        QVERIFY2(since <= held + kMaxUnstored, qPrintable(counts));
    }

    // The held packets are the deliveries epoch.index .. epoch.index + held - 1, unchanged.
    uint64_t expected = 0;
    QVERIFY2(shim.prefix(epoch.index + held, &expected),
             qPrintable(QStringLiteral("the store holds deliveries the shim does not know of, or too old to check: ") +
                        counts));
    expected -= epoch.prefix * power(SHIM_PRIME, held);
    QVERIFY2(
        found == expected,
        qPrintable(
            QStringLiteral("the %1 packets stored since the last Clear or Open are not the ones delivered").arg(held)));
    figures.verified += held;
}

QVector<int> StressTest::openRecordedCapture()
{
    watchdog->setStep("opening a recorded capture with no filter set");
    {
        DialogAnswers answers{QString(), QString()};
        child<QAction>("action_clear")->trigger();
    }
    for (const char* box : {"cb_sof", "cb_ping", "cb_split", "cb_nak", "cb_stall", "cb_err"})
        child<QCheckBox>(box)->setChecked(false);
    child<QLineEdit>("le_addr")->clear();
    child<QLineEdit>("le_ep")->clear();
    const QString path = QStringLiteral(BUSLENS_TEST_DATA "/captures/mouse.zemta");
    {
        DialogAnswers answers(path, QStringLiteral("usb data file (*.zemta)"));
        window->on_action_open_triggered();
        while (window->isOpening())
            QTest::qWait(10);
    }
    settle();
    std::vector<UsbPacket> file;
    capturefile::readCapture(path, file);
    if (size_t(window->captureSession().store().size()) != file.size())
        return {};
    return {window->captureSession().packets().rowCount(), window->captureSession().transfers().rowCount(),
            window->captureSession().parse().rowCount()};
}

void StressTest::progress(double elapsed)
{
    const double rss = memoryMiB("VmRSS:");
    figures.peakSampledRss = std::max(figures.peakSampledRss, rss);
    std::printf("stress: %5.1f s  delivered %llu  held %d  rows %d  rss %.0f MiB\n", elapsed,
                (unsigned long long)shim.delivered(), int(window->captureSession().store().size()),
                window->captureSession().packets().rowCount(), rss);
    std::fflush(stdout);
}

void StressTest::liveCaptureUnderUserActions()
{
    const QByteArray setting = qgetenv("BUSLENS_STRESS_SECONDS");
    bool ok = true;
    const double seconds = setting.isEmpty() ? 60.0 : setting.toDouble(&ok);
    QVERIFY2(ok && seconds > 0,
             qPrintable(QStringLiteral("BUSLENS_STRESS_SECONDS must be a positive number of seconds, not \"%1\"")
                            .arg(QString::fromLocal8Bit(setting))));

    const QVector<int> calmViews = openRecordedCapture();
    QVERIFY(calmViews[0] > 0);
    child<QAction>("action_clear")->trigger();
    beginEpoch(0);
    start();
    QTRY_VERIFY_WITH_TIMEOUT(shim.delivered() > 0, 10000);

    const Clock::time_point begin = Clock::now();
    int nextReport = 5;
    for (int tick = 0;; ++tick) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        if (elapsed >= seconds)
            break;
        if (elapsed >= nextReport) {
            progress(elapsed);
            nextReport += 5;
        }
        toggleFilter(tick);
        if (tick % 10 == 5)
            save(tick);
        if (tick % 25 == 12)
            clear();
        if (tick % 25 == 24)
            open(tick);
        if (QTest::currentTestFailed())
            return;
        watchdog->setStep("waiting for the next tick");
        const auto due = begin + std::chrono::milliseconds(kTickMs * (tick + 1));
        QTest::qWait(int(
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count())));
    }
    progress(std::chrono::duration<double>(Clock::now() - begin).count());

    watchdog->setStep("Stop Trace");
    child<QAction>("action_stop")->trigger();
    watchdog->setCapturing(false);
    watchdog->setStep("waiting for the worker to finish");
    settle();
    verifyEpoch(true);
    if (QTest::currentTestFailed())
        return;

    std::printf("stress: %.0f s: %llu packets delivered, %d held at the end, largest store %zu; "
                "%d filter changes, %d saves, %d clears, %d opens; %d store checks covering %llu "
                "deliveries; peak RSS %.0f MiB (highest sample %.0f MiB)\n",
                seconds, (unsigned long long)shim.delivered(), int(window->captureSession().store().size()),
                figures.largestStore, figures.toggles, figures.saves, figures.clears, figures.opens, figures.checks,
                (unsigned long long)figures.verified, memoryMiB("VmHWM:"), figures.peakSampledRss);
    std::fflush(stdout);

    // Afterwards the window is as usable as before: a recorded capture opened with no filter
    // set shows the same views as it did before the run, and nothing of the run.
    QCOMPARE(openRecordedCapture(), calmViews);

    std::lock_guard<std::mutex> lock(messagesMutex);
    QVERIFY2(unexpectedMessages.isEmpty(), qPrintable(unexpectedMessages.join('\n')));
}

QTEST_MAIN(StressTest)
#include "tst_stress.moc"
