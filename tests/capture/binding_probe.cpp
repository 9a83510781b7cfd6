// Drives the capture library binding from a program whose directory holds a fixture library.
// Arguments are steps: "speed=N", "start", "stop", "report" (the fixture's record of calls).
#include "capturelibrary.h"
#include "capturestore.h"
#include "dataparse.h"
#include "interface.h"

#include <QCoreApplication>
#include <QLibrary>
#include <QThread>

#include <cstdio>

namespace {
// The fixture that opens normally reports the end once per open, so one start makes this 1.
int captureEnds = 0;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Installed before any step runs, because the fixture reports the end from inside tapux_open,
    // before "start" returns.
    setCaptureEndHandler([] { ++captureEnds; });
    // Declared before the worker, so it is destroyed after it.
    CaptureStore capture;
    interface worker(capture);
    for (int i = 1; i < argc; ++i) {
        const QString step = QString::fromLocal8Bit(argv[i]);
        if (step.startsWith("speed=")) {
            // Text that is no number becomes 0, a code that never opens.
            capture.setTraceSpeed(step.mid(6).toInt());
        } else if (step == "start") {
            const QString r = worker.startTrace();
            // A null string means success; otherwise it holds the error text.
            std::printf("start: %s\n", r.isNull() ? "(null)" : qPrintable(r));
        } else if (step == "stop") {
            worker.stopTrace();
        } else if (step == "report") {
            QLibrary lib(captureLibraryPath());
            using Report = const char* (*)();
            // The library already loaded by "start" is not loaded afresh, so the report covers
            // this run's calls.
            const auto report = lib.load() ? reinterpret_cast<Report>(lib.resolve("fixture_report")) : nullptr;
            std::printf("report: %s ends=%d\n", report ? report() : "(none)", captureEnds);
        } else if (step == "stored") {
            // The worker stores what packet_handler queued.
            for (int n = 0; n < 500 && int(capture.size()) == 0; ++n)
                QThread::msleep(10);
            unsigned char bytes[16];
            int len = 0;
            unsigned long ts = 0;
            // The length check ensures bytes[0] to bytes[2] were filled. The fixture's time halves
            // 0x12 and 0x3456789A print as 0x123456789a.
            if (capture.copyPacket(0, bytes, &len, &ts, sizeof bytes) && len == 3)
                std::printf("stored: %d packet(s), first %02X %02X %02X at 0x%lx\n", int(capture.size()), bytes[0],
                            bytes[1], bytes[2], ts);
            else
                std::printf("stored: %d packet(s)\n", int(capture.size()));
        }
        std::fflush(stdout);
    }
    // Ask first, then wait: the thread must end before the worker and store go out of scope.
    worker.stopThread();
    worker.waitForEnd();
    return 0;
}
