// Capture library binding: loads the library, opens it at the chosen speed, takes its packets.
#include "capturelibrary.h"
#include "tracelog.h"

#include "backgroundtask.h"
#include "dataparse.h"
#include "interface.h"
#include "packetqueue.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLibrary>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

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

    const char* config = configurationFor(capture.traceSpeed());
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

LibraryCalls::LibraryCalls(const PacketQueue* packetQueue, QObject* parent)
    : QObject(parent), queue(packetQueue), task(new BackgroundTask(this, Qt::HighEventPriority))
{
    // The end goes ahead of the row batches waiting for the window's thread, so that a window
    // behind a fast capture still learns at once that Stop has closed it.
    connect(task, &BackgroundTask::finished, this, &LibraryCalls::report);
}

bool LibraryCalls::libraryHeldUp() const
{
    return queue && queue->producerWaiting();
}

LibraryCalls::~LibraryCalls()
{
    // A call still out is left to the library: its thread holds what it uses, its answer is dropped.
    task->leave();
}

bool LibraryCalls::call(std::function<QString()> fn)
{
    if (task->running())
        return false;
    auto answer = std::make_shared<QString>();
    result = answer;
    started.start();
    timedOut = false;
    task->run([answer, fn = std::move(fn)] { *answer = fn(); });
    const quint64 number = ++calls;
    QTimer::singleShot(kAnswerTimeoutMs, this, [this, number] { timeUp(number); });
    return true;
}

bool LibraryCalls::pending() const
{
    return task->running();
}

int LibraryCalls::answerTimeLeft() const
{
    if (!pending())
        return 0;
    return int(std::max<qint64>(0, kAnswerTimeoutMs - started.elapsed()));
}

bool LibraryCalls::waitForAnswer(int ms)
{
    if (!pending())
        return true;
    int wait = ms;
    while (!task->wait(wait)) {
        if (!libraryHeldUp())
            return false;
        wait = int(kRecheck.count());
    }
    report();
    return true;
}

void LibraryCalls::report()
{
    // Reported once: by waitForAnswer, the time-out or the end told, whichever comes first.
    if (!result)
        return;
    const QString answer = std::move(*result);
    result.reset();
    timedOut = false;
    emit answered(answer);
}

void LibraryCalls::timeUp(quint64 number)
{
    if (number != calls || !pending())
        return;
    // An answer that has come but waits behind this timer in the event queue is reported now.
    if (task->wait(0)) {
        report();
        return;
    }
    if (libraryHeldUp()) {
        QTimer::singleShot(kRecheck, this, [this, number] { timeUp(number); });
        return;
    }
    timedOut = true;
    qWarning("the capture library does not answer");
    emit notAnsweringInTime();
}
