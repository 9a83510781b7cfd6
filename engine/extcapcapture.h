// A live capture through an extcap program: the program writes pcap into a FIFO in a private
// temporary folder, which a StreamCapture reads into the live queue.
#pragma once

#include "capturefile.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

class QTemporaryDir;
class QTimer;
class CaptureStore;
class PacketQueue;
class StreamCapture;

class ExtcapCapture : public QObject
{
    Q_OBJECT

public:
    // After SIGTERM, a program still running after this long gets SIGKILL.
    static constexpr int kTerminateMs = 2000;
    // The lines of the program's standard error kept for the message at its end.
    static constexpr int kErrorLines = 5;

    // The packets go into queue; store (may be null) takes the stream's start time.
    ExtcapCapture(std::shared_ptr<PacketQueue> queue, CaptureStore* store, QObject* parent = nullptr);
    // Ends a capture still running: SIGTERM, SIGKILL after kTerminateMs, the FIFO removed.
    ~ExtcapCapture() override;

    // Makes the FIFO, starts reading it and starts program with arguments followed by
    // --fifo PATH's place filled in: arguments holds "{fifo}" where the FIFO's path goes.
    // False with *why when the folder, the FIFO or the program could not be made or started.
    bool start(const QString& program, const QStringList& arguments, QString* why);
    // Stop: SIGTERM, then SIGKILL after kTerminateMs; ended() follows once the program has
    // ended and its stream is read.
    void stop();
    bool running() const { return active; }
    // The FIFO's path while the capture runs (empty before and after).
    QString fifoPath() const { return fifo; }
    uint64_t packets() const;

    // How it ended, valid once ended() was emitted: the stream's result, whether stop() ended
    // it, the program's exit (exitCode, crashed) and the last lines of its standard error.
    capturefile::Result streamResult() const { return stream_result; }
    bool stoppedByUser() const { return stopping; }
    bool crashed() const { return exit_status == QProcess::CrashExit; }
    int exitCode() const { return exit_code; }
    QString lastErrorLines() const;
    // The sentence for a message when the program ended by itself with a failure: its exit
    // status or crash and the last lines of its standard error (empty otherwise).
    QString endMessage() const;

signals:
    void ended();

private:
    void processFinished(int code, QProcess::ExitStatus status);
    void streamEnded();
    void finishIfDone();
    void readErrors();

    QProcess* process = nullptr;
    StreamCapture* reader = nullptr;
    std::unique_ptr<QTemporaryDir> folder;
    QTimer* kill_timer = nullptr;
    QString fifo;
    QString program_name;
    QByteArray errors;  // the tail of the program's standard error
    capturefile::Result stream_result;
    QProcess::ExitStatus exit_status = QProcess::NormalExit;
    int exit_code = 0;
    bool active = false;
    bool stopping = false;
    bool ended_by_us = false;  // terminated after its stream had ended
    bool process_done = false;
    bool stream_done = false;
    // Counts the captures started: a timer set for one capture does nothing in the next.
    quint64 run = 0;
    QString start_error;  // the program failed to start after the reader had
};
