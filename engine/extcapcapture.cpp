// A live capture through an extcap program and the FIFO it writes to.
#include "extcapcapture.h"

#include "streamcapture.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

// Runs an external program that writes packets into a FIFO while a StreamCapture reads them into
// the queue. A capture has two ends that may come in either order, the process's and the stream's;
// each sets its own flag, and finishIfDone() emits ended() once both are set. When one side ends
// first, a delayed call ends the other, so neither waits on its partner for good. The reader and
// the kill timer serve every capture of the object, while the process, the folder and the FIFO are
// made anew by each start().
ExtcapCapture::ExtcapCapture(std::shared_ptr<PacketQueue> queue, CaptureStore* store, QObject* parent) : QObject(parent)
{
    reader = new StreamCapture(std::move(queue), store, this);
    connect(reader, &StreamCapture::ended, this, &ExtcapCapture::streamEnded);
    kill_timer = new QTimer(this);
    kill_timer->setSingleShot(true);
    kill_timer->setInterval(kTerminateMs);
    connect(kill_timer, &QTimer::timeout, this, [this] {
        if (process && process->state() != QProcess::NotRunning)
            process->kill();
    });
}

ExtcapCapture::~ExtcapCapture()
{
    if (process && process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(kTerminateMs)) {
            process->kill();
            process->waitForFinished(1000);
        }
    }
    reader->stop();
    // Deleted by hand rather than left to the QObject parent, so that reading is over before the
    // FIFO is removed.
    delete reader;  // waits for its thread
    reader = nullptr;
    if (!fifo.isEmpty())
        QFile::remove(fifo);
}

bool ExtcapCapture::start(const QString& program, const QStringList& arguments, QString* why)
{
    if (active)
        return false;
    // A folder only this user can enter, so nobody else can open or replace the FIFO.
    folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/buslens-extcap-XXXXXX"));
    if (!folder->isValid()) {
        *why = QStringLiteral("no temporary folder could be made: %1").arg(folder->errorString());
        return false;
    }
    fifo = folder->filePath(QStringLiteral("capture.fifo"));
    if (mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0) {
        *why =
            QStringLiteral("the FIFO %1 could not be made: %2").arg(fifo, QString::fromLocal8Bit(std::strerror(errno)));
        // An empty path means there is no FIFO to remove, which the destructor and finishIfDone()
        // test for.
        fifo.clear();
        folder.reset();
        return false;
    }
    program_name = QFileInfo(program).fileName();
    errors.clear();
    stream_result = capturefile::Result();
    exit_status = QProcess::NormalExit;
    exit_code = 0;
    stopping = false;
    ended_by_us = false;
    process_done = stream_done = false;
    start_error.clear();
    ++run;

    // Only an argument that is exactly "{fifo}" is replaced; "--fifo={fifo}" would be passed on
    // unchanged.
    QStringList args;
    for (const QString& a : arguments)
        args << (a == QLatin1String("{fifo}") ? fifo : a);
    // The previous capture's process is kept until here, after its end.
    delete process;
    process = new QProcess(this);
    process->setProgram(program);
    process->setArguments(args);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    connect(process, &QProcess::readyReadStandardError, this, &ExtcapCapture::readErrors);
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &ExtcapCapture::processFinished);
    // QProcess emits no finished() for a program that could not start, so its end is reported from
    // here, with -1 as the exit code. Other errors are left to finished().
    connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            start_error = process->errorString();
            processFinished(-1, QProcess::NormalExit);
        }
    });
    // The reader goes first, so that the FIFO is already being waited on when the program opens
    // it.
    reader->start(fifo);
    active = true;
    process->start();
    return true;
}

void ExtcapCapture::stop()
{
    if (!active || stopping)
        return;
    stopping = true;
    if (process && process->state() != QProcess::NotRunning) {
        process->terminate();
        kill_timer->start();
    } else {
        // With the process gone, only the stream is left to end.
        reader->stop();
    }
}

uint64_t ExtcapCapture::packets() const
{
    return reader->packets();
}

void ExtcapCapture::readErrors()
{
    errors += process->readAllStandardError();
    // Trimming at twice the kept size avoids a copy on every read: 16385 bytes become the last
    // 8192, and the first line left may be a partial one.
    if (errors.size() > 16384)
        errors = errors.right(8192);
}

QString ExtcapCapture::lastErrorLines() const
{
    QList<QByteArray> lines = errors.trimmed().split('\n');
    // Blank lines count towards the limit here and are dropped only afterwards, so five lines with
    // one blank among them give four.
    while (lines.size() > kErrorLines)
        lines.removeFirst();
    QStringList out;
    for (const QByteArray& l : lines)
        if (!l.trimmed().isEmpty())
            out << QString::fromUtf8(l).trimmed();
    return out.join(QLatin1Char('\n'));
}

QString ExtcapCapture::endMessage() const
{
    if (stopping || ended_by_us)
        return QString();
    QString text;
    // Tested before the exit code, since a failed start also sets that to -1.
    if (!start_error.isEmpty())
        text = QStringLiteral("The extcap program %1 could not be started: %2").arg(program_name, start_error);
    else if (exit_status == QProcess::CrashExit)
        text = QStringLiteral("The extcap program %1 crashed.").arg(program_name);
    else if (exit_code != 0)
        text = QStringLiteral("The extcap program %1 ended with exit status %2.").arg(program_name).arg(exit_code);
    else
        return QString();  // it ended well by itself: the status line says so
    const QString lines = lastErrorLines();
    if (!lines.isEmpty())
        text += QStringLiteral("\n\n") + lines;
    return text;
}

void ExtcapCapture::processFinished(int code, QProcess::ExitStatus status)
{
    if (process_done)
        return;
    // This timer carries no run number, so it must not stay armed into the next capture, whose
    // process it would kill.
    kill_timer->stop();
    if (process)
        readErrors();
    exit_code = code;
    exit_status = status;
    process_done = true;
    // The writer is gone: what it wrote is read to its end. A program that never opened the
    // FIFO leaves the reader waiting for a writer, which ends it.
    if (!stream_done)
        QTimer::singleShot(200, this, [this, mine = run] {
            // The 200 ms may outlast this capture; a newer run must keep its reader.
            if (mine == run && !stream_done)
                reader->stop();
        });
    finishIfDone();
}

void ExtcapCapture::streamEnded()
{
    stream_done = true;
    stream_result = reader->result();
    // The stream ended first (the program closed it, or it was damaged): a program that does
    // not end by itself soon is ended, and its end is then no news of its own.
    if (!process_done && process && process->state() != QProcess::NotRunning) {
        // The program gets 1000 ms to end by itself, then SIGTERM, then SIGKILL 2000 ms later:
        // about 3 seconds in all.
        QTimer::singleShot(kTerminateMs / 2, this, [this, mine = run] {
            if (mine != run || process_done || !process || process->state() == QProcess::NotRunning)
                return;
            ended_by_us = true;
            process->terminate();
            kill_timer->start();
        });
    }
    finishIfDone();
}

void ExtcapCapture::finishIfDone()
{
    if (!process_done || !stream_done)
        return;
    if (!fifo.isEmpty())
        QFile::remove(fifo);
    fifo.clear();
    folder.reset();
    // Cleared before the signal, so a slot connected to ended() sees running() as false and can
    // call start() again.
    active = false;
    emit ended();
}
