// The capture worker: a thread that drains the packet queues, decodes and emits display rows.
#pragma once

#include "devicetable.h"
#include "packetcellcache.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "packetqueue.h"

class RowQueue;

class dataParse;
struct FilterSettings;

class interface : public QThread
{
    Q_OBJECT

public:
    explicit interface(QObject* parent = nullptr);
    ~interface() override;

    // ---- capture library binding ----
    static int trace_speed;  // 1 low, 2 full, 3 high speed
    static void set_trace_speed(int speed);
    // Null on success, otherwise the error text. Both call into the library and wait for it:
    // the window calls them through a LibraryCalls, off its own thread.
    QString startTrace();
    void stopTrace();
    // True while the library is open (or a failed open left its close function to call).
    static bool traceOpen();

    // ---- decoding, on the worker thread ----
    // Stores a live packet (saveDataFlag), decodes it as often as the decoder asks and emits
    // the rows of every pass. Returns 0.
    int data_handler(const unsigned char* bytes, uint64_t size, uint64_t timestamp);
    // Emits the rows and the status text of one decoding pass with result byte r.
    void result_handler(unsigned char r);

    // ---- row emission, on the worker thread ----
    void package_handler();
    void parse_handler();
    void transaction_handler(unsigned char flags);
    void transfer_handler(unsigned char flags);

    // ---- control, on the GUI thread ----
    // Asks the run loop to end once both queues are empty.
    void stopThread();
    // Stops a pending replay, drops the replay queue, keeps the live queue's packets in the
    // packet store, ends the run loop after the packet being decoded (waiting for it) and
    // replaces the decoder by a fresh one. The worker thread is then stopped until start().
    void data_proc_pause();
    // Writes the filter settings into the decoder; only while the worker thread is stopped
    // (after data_proc_pause), since the decoder belongs to it.
    void applyFilterSettings(const FilterSettings& settings);
    // Replays the packet store through the replay queue on a thread of its own.
    void save_package_proc();
    // Stops a pending or running replay and waits until it has let go of the queue.
    void save_package_stop();
    // The end of the worker when its window closes: takes no more live packets (a capture
    // library still delivering is never kept waiting again), then pauses as data_proc_pause
    // does, so that whatever the queues hold the worker ends after the packet being decoded
    // and the queued live packets are kept in the store. Not restarted.
    void shutdown();

    // True when no packet is queued or being decoded and no replay is pending or running.
    bool isIdle() const;
    // True from save_package_proc() until the replay has queued its last entry or was stopped.
    bool replayPending() const { return sThread.load() != nullptr; }

    // The worker's decoder, for tests and tools to read once the worker is idle or stopped.
    const dataParse& decoder() const { return *dataParser; }
    // The same for writing, while the worker thread is stopped (a test feeding the handlers).
    dataParse& stoppedDecoder();
    // Replaces the decoder by a fresh one under settings; while the worker thread is stopped.
    void resetDecoder(const FilterSettings& settings);
    // Handles what the queues hold on the calling thread, until they are empty; while the
    // worker thread is stopped (a fuzz run decodes on its own thread this way).
    void drainQueues();

    // QThread::wait() for the run loop, false on time-out. On success everything run() did is
    // also ordered before what the caller does next in a way ThreadSanitizer sees: QThread::wait()
    // synchronises through Qt's own futex-based mutex, which it cannot.
    bool waitForEnd(unsigned long ms = ULONG_MAX);

signals:
    void imageModelAppendRowPar(QString package_name, CellTable tableData);
    void imageModelAppendRowSub(QString package_name, CellTable tableData);
    void dataModelAppendRowPar(QString package_name, CellTable tableData);
    void dataModelAppendRowParInfo(CellRow infoData);
    void dataModelAppendRowParItem(CellRow itemData);
    void dataModelAppendRowSub(QString package_name, CellTable tableData);
    void dataModelAppendRowSubInfo(CellRow infoData);
    void dataModelAppendRowSubItem(CellRow itemData);
    void dataModelAppendRowSubSub(QString package_name, CellTable tableData);
    void parseModelAppendRowPar(QString package_name, CellTable tableData);
    void state_msg_snd(QString msg);
    // The device table after a pass that changed it; an empty one when the decoder is new.
    void devicesChanged(DeviceList devices);

protected:
    void run() override;

private:
    // Takes and handles queued packets, replayed ones first, until both queues are empty;
    // then, unless a stop is asked for, sleeps until something is queued or a stop is asked for.
    void d_consumer();
    // Runs on the replay thread: queues every stored packet between a begin and an end marker.
    void save_package_handler();
    void hierarchy_rows(unsigned char flags, bool transferMode, CellTable& tableData,
                        CellTable& tableDataPar);
    // Drains a decoder row queue into row as packet cells; false when the queue was empty.
    bool drain(RowQueue& queue, CellRow& row, bool emptyRow);
    CellMap cell(const std::string& label, const std::string& value);
    void release_held_back();

    std::unique_ptr<dataParse> dataParser;
    // Ends the run loop once d_consumer returns; set under mtx, so that a sleeping worker
    // cannot miss it.
    std::atomic<bool> stopFlag{false};
    // Asks a pending or running replay to stop.
    std::atomic<bool> saveStopFlag{false};
    // The replay thread while a replay is pending or running, else null; cleared under
    // replayMtx with replayEnded notified.
    std::atomic<QThread*> sThread{nullptr};
    std::condition_variable replayEnded;

    // Set while a pause waits for the worker to end: the worker then takes no live packet,
    // and the pause stores the queued ones without decoding, since the replay that follows
    // decodes the whole store.
    bool pausing = false;  // guarded by mtx
    // Packets taken off a queue and not yet handled.
    std::atomic<int> inFlight{0};
    // Counts the ends of run(); its release at the end of run() pairs with the acquire in
    // waitForEnd().
    std::atomic<unsigned> runsEnded{0};
    std::mutex replayMtx;  // serialises starting and releasing a replay
    // The thread every replay runs on; sThread points to it while a replay is pending or
    // running. It is kept from replay to replay, so no thread object is destroyed while its
    // thread may still be finishing.
    QThread* replayThread = nullptr;

    // The device table version last emitted (worker thread; reset by a pause).
    uint32_t devicesVersion = 0;
    // Recurring packet cells, built once and shared (worker thread only).
    PacketCellCache cellCache;
};

extern interface* interfaceApi;

// Connects the worker's ten row signals to the three tree models, queued and in signal order,
// so that every block reaches its model on the models' thread in emission order. The status
// signal state_msg_snd is the caller's to connect.
template <typename Model>
void connectWorkerRows(interface* worker, Model* imageModel, Model* dataModel, Model* parseModel)
{
    QObject::connect(worker, &interface::imageModelAppendRowPar, imageModel, &Model::appendRowPar, Qt::QueuedConnection);
    QObject::connect(worker, &interface::imageModelAppendRowSub, imageModel, &Model::appendRowSub, Qt::QueuedConnection);
    QObject::connect(worker, &interface::dataModelAppendRowPar, dataModel, &Model::appendRowPar, Qt::QueuedConnection);
    QObject::connect(worker, &interface::dataModelAppendRowParInfo, dataModel, &Model::appendRowParInfo, Qt::QueuedConnection);
    QObject::connect(worker, &interface::dataModelAppendRowParItem, dataModel, &Model::appendRowParItem, Qt::QueuedConnection);
    QObject::connect(worker, &interface::dataModelAppendRowSub, dataModel, &Model::appendRowSub, Qt::QueuedConnection);
    QObject::connect(worker, &interface::dataModelAppendRowSubInfo, dataModel, &Model::appendRowSubInfo, Qt::QueuedConnection);
    QObject::connect(worker, &interface::dataModelAppendRowSubItem, dataModel, &Model::appendRowSubItem, Qt::QueuedConnection);
    QObject::connect(worker, &interface::dataModelAppendRowSubSub, dataModel, &Model::appendRowSubSub, Qt::QueuedConnection);
    QObject::connect(worker, &interface::parseModelAppendRowPar, parseModel, &Model::appendRowPar, Qt::QueuedConnection);
}
