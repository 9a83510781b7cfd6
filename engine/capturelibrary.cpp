// Capture library binding: loads the library, opens it at the chosen speed, takes its packets.
#include "capturelibrary.h"
#include "tracelog.h"

#include "dataparse.h"
#include "interface.h"
#include "packetqueue.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileInfo>
#include <QLibrary>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using VersionFn = const char* (*)();
using PacketCallback = int64_t (*)(void*, uint64_t, uint64_t, const uint8_t*, uint64_t, int64_t);
using OpenFn = void* (*)(const char*, void*, PacketCallback);
using CloseFn = void (*)();

// The library's record: the device speed is the signed 32-bit integer at this offset.
constexpr int kRecordSpeedOffset = 32;
// ... and its start's wall-clock time the unsigned 64-bit integer at this one.
constexpr int kRecordStartedOffset = 40;

// One library and one capture per process, as there is one worker.
QLibrary& library()
{
    static QLibrary lib;
    return lib;
}

std::atomic<CloseFn> closeFunction{nullptr};
// The queue the open library delivers into, kept alive until its close has returned: a library
// that never answers may go on calling packet_handler with it.
std::mutex libraryQueueLock;
std::shared_ptr<PacketQueue> libraryQueue;  // guarded by libraryQueueLock
std::mutex endHandlerLock;
std::function<void()> captureEndHandler;  // guarded by endHandlerLock
thread_local int callbackDepth = 0;

const char* configurationFor(int speed)
{
    switch (speed) {
    case 3: return "<speed,HS";
    case 2: return "<speed,FS";
    case 1: return "<speed,LS";
    default: return nullptr;
    }
}

}  // namespace

int interface::trace_speed = 2;

void interface::set_trace_speed(int speed)
{
    trace_speed = speed;
}

QString captureLibraryPath()
{
    // The build tree keeps the library in the program's folder; an installed program finds it
    // in its prefix's library folder. When neither is there, the build-tree path is reported.
    const QString dir = QCoreApplication::applicationDirPath();
    const QString beside = dir + QStringLiteral("/lib/libvidadezova.so");
    const QString installed = QDir::cleanPath(dir + QStringLiteral("/" BUSLENS_INSTALLED_CAPTURE_LIBRARY));
    return !QFileInfo::exists(beside) && QFileInfo::exists(installed) ? installed : beside;
}

void setCaptureEndHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(endHandlerLock);
    captureEndHandler = std::move(handler);
}

bool inCaptureCallback()
{
    return callbackDepth > 0;
}

QString interface::startTrace()
{
    packets->openIntake();
    {
        std::lock_guard<std::mutex> lock(libraryQueueLock);
        libraryQueue = packets;
    }
    QLibrary& lib = library();
    lib.setFileName(captureLibraryPath());
    if (!lib.load()) {
        const QString error = lib.errorString();
        qCritical().noquote() << "Load failed:" << error;
        return QStringLiteral("Load failed:") + error;
    }

    const auto version = reinterpret_cast<VersionFn>(lib.resolve("zt_version"));
    if (!version) {
        qCritical("Resolve function failed");
        lib.unload();
        return QStringLiteral("Resolve function failed");
    }
    qCDebug(lcTrace).noquote() << "Function returned:" << QString::fromUtf8(version());

    const auto open = reinterpret_cast<OpenFn>(lib.resolve("tapux_open"));
    if (!open) {
        qCritical("Resolve function tapux_open failed");
        lib.unload();
        return QStringLiteral("Resolve function tapux_open failed");
    }

    const auto close = reinterpret_cast<CloseFn>(lib.resolve("tapux_close"));
    closeFunction.store(close);
    if (!close) {
        qCritical("Resolve function tapux_close failed");
        lib.unload();
        return QStringLiteral("Resolve function tapux_close failed");
    }

    const char* config = configurationFor(trace_speed);
    const void* record = config ? open(config, packets.get(), &packet_handler) : nullptr;
    if (!record) {
        // The library stays loaded and its close function remembered: Stop still calls it.
        qCDebug(lcTrace, "tapux_open failed");
        return QStringLiteral("tapux_open failed");
    }
    int32_t speed;
    std::memcpy(&speed, static_cast<const char*>(record) + kRecordSpeedOffset, sizeof speed);
    // The packets' times count from the capture's start; the store keeps its wall-clock time.
    uint64_t started;
    std::memcpy(&started, static_cast<const char*>(record) + kRecordStartedOffset, sizeof started);
    capture.setStartTime(started);
    qCDebug(lcTrace).nospace() << "speed: " << speed;
    qCDebug(lcTrace, "tapux_open ok");
    return QString();
}

bool interface::traceOpen()
{
    return closeFunction.load() != nullptr;
}

void interface::stopTrace()
{
    // Nothing the library delivers from here on is stored, however long its close takes.
    packets->closeIntake();
    // Taken and cleared in one step, so that a second Stop finds nothing to close.
    if (const CloseFn close = closeFunction.exchange(nullptr)) {
        close();
        // The library delivers nothing more: what the capture's decoding holds is settled.
        packets->pushCaptureEnd();
        std::lock_guard<std::mutex> lock(libraryQueueLock);
        libraryQueue.reset();
    }
}

int64_t packet_handler(void* context, uint64_t high, uint64_t low, const uint8_t* bytes, uint64_t length,
                       int64_t status)
{
    if (status < 0) {
        qCDebug(lcTrace, ">>>quit capture");
        // Run under the lock, so that whoever replaces it knows it has returned.
        std::lock_guard<std::mutex> lock(endHandlerLock);
        if (captureEndHandler) {
            ++callbackDepth;
            captureEndHandler();
            --callbackDepth;
        }
        return 0;
    }
    static_cast<PacketQueue*>(context)->push(bytes, bytes ? length : 0, (high << 32) | low);
    return 0;
}

// ---- calls off the caller's thread ----

// How often a call whose library waits for room in the live queue is looked at again.
static constexpr std::chrono::milliseconds kRecheck{100};

// What the calling thread and the call's own thread share; the call's thread keeps it alive
// for as long as it runs, so an abandoned call touches nothing that is gone.
struct LibraryCalls::Call {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    QString result;
    LibraryCalls* receiver = nullptr;  // null once the receiver is gone; guarded by m
    QElapsedTimer started;
    // The event that tells the receiver the answer is there. It is made on the calling thread
    // before the call's thread starts, so the receiver reads only memory its own thread wrote
    // or that the thread's start handed over; posting it passes it to Qt. Guarded by m.
    QEvent* answerEvent = nullptr;
    ~Call() { delete answerEvent; }
};

namespace {

QEvent::Type answerEventType()
{
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

}  // namespace

LibraryCalls::LibraryCalls(const PacketQueue* packetQueue, QObject* parent) : QObject(parent), queue(packetQueue) {}

bool LibraryCalls::libraryHeldUp() const
{
    return queue && queue->producerWaiting();
}

LibraryCalls::~LibraryCalls()
{
    if (out) {
        std::lock_guard<std::mutex> lock(out->m);
        out->receiver = nullptr;
    }
}

bool LibraryCalls::call(std::function<QString()> fn)
{
    if (out)
        return false;
    auto c = std::make_shared<Call>();
    c->receiver = this;
    c->answerEvent = new QEvent(answerEventType());
    c->started.start();
    out = c;
    timedOut = false;
    std::thread([c, fn = std::move(fn)] {
        const QString result = fn();
        std::lock_guard<std::mutex> lock(c->m);
        c->done = true;
        c->result = result;
        c->cv.notify_all();
        // Posted under the lock, so the receiver's destructor either comes first and is seen
        // here, or comes after and takes the posted event with it. The event carries no data:
        // the answer is picked up under the lock, the edge ThreadSanitizer sees. It goes ahead
        // of the row batches waiting for the window's thread, so that a window behind a fast
        // capture still learns at once that Stop has closed it.
        if (LibraryCalls* r = c->receiver) {
            QCoreApplication::postEvent(r, c->answerEvent, Qt::HighEventPriority);
            c->answerEvent = nullptr;
        }
    }).detach();
    QTimer::singleShot(kAnswerTimeoutMs, this, [this, c] { timeUp(c); });
    return true;
}

bool LibraryCalls::pending() const
{
    return out != nullptr;
}

int LibraryCalls::answerTimeLeft() const
{
    if (!out)
        return 0;
    return int(std::max<qint64>(0, kAnswerTimeoutMs - out->started.elapsed()));
}

bool LibraryCalls::waitForAnswer(int ms)
{
    const std::shared_ptr<Call> c = out;
    if (!c)
        return true;
    {
        std::unique_lock<std::mutex> lock(c->m);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!c->cv.wait_until(lock, until, [&] { return c->done; })) {
            if (!libraryHeldUp())
                return false;
            until = std::chrono::steady_clock::now() + kRecheck;
        }
    }
    report(c);
    return true;
}

bool LibraryCalls::event(QEvent* e)
{
    if (e->type() == answerEventType()) {
        collectAnswer();
        return true;
    }
    return QObject::event(e);
}

void LibraryCalls::collectAnswer()
{
    const std::shared_ptr<Call> c = out;
    if (!c)
        return;
    bool done;
    {
        std::lock_guard<std::mutex> lock(c->m);
        done = c->done;
    }
    if (done)
        report(c);
}

void LibraryCalls::report(const std::shared_ptr<Call>& c)
{
    // Reported once: by waitForAnswer or by the posted call, whichever comes first.
    if (out != c)
        return;
    QString result;
    {
        std::lock_guard<std::mutex> lock(c->m);
        result = c->result;
    }
    out.reset();
    timedOut = false;
    emit answered(result);
}

void LibraryCalls::timeUp(const std::shared_ptr<Call>& c)
{
    if (out != c)
        return;
    bool done;
    {
        std::lock_guard<std::mutex> lock(c->m);
        done = c->done;
    }
    // An answer that has come but waits behind this timer in the event queue is reported now.
    if (done) {
        report(c);
        return;
    }
    if (libraryHeldUp()) {
        QTimer::singleShot(kRecheck, this, [this, c] { timeUp(c); });
        return;
    }
    timedOut = true;
    qWarning("the capture library does not answer");
    emit notAnsweringInTime();
}
