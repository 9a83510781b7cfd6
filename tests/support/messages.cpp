#include "messages.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>

namespace testsupport {
namespace {

QtMessageHandler previousHandler = nullptr;
std::atomic<bool> guiThreadDebug{false};

void filteredMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtDebugMsg && (!guiThreadDebug || !qApp || QThread::currentThread() != qApp->thread()))
        return;
    previousHandler(type, context, message);
}

}  // namespace

void filterDebugLines(DebugLines lines)
{
    guiThreadDebug = lines == DebugLines::GuiThreadOnly;
    const QtMessageHandler previous = qInstallMessageHandler(filteredMessage);
    // Installed twice: the handler in front of ours stays the one it found the first time.
    if (previous != filteredMessage)
        previousHandler = previous;
}

}  // namespace testsupport
