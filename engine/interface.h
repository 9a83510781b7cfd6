// The capture worker: a thread that drains the packet queues, decodes and emits display rows.
#pragma once

#include "devicetable.h"
#include "packetcellcache.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "packetqueue.h"

class RowQueue;

class dataParse;

class interface : public QThread
{
    Q_OBJECT

public:
    explicit interface(QObject* parent = nullptr);
    ~interface() override;

    // ---- capture library binding ----
    static int trace_speed;  // 1 low, 2 full, 3 high speed
    static void set_trace_speed(int speed);
    // Null on success, otherwise the error text.
    QString startTrace();
    void stopTrace();

    // ---- decoding, on the worker thread ----
    // Stores a live packet (saveDataFlag), decodes it as often as the decoder asks and emits
    // the rows of every pass. Returns 0.
    int data_handler(const unsigned char* bytes, uint64_t size, uint64_t timestamp);
    // Emits the rows and the status text of one decoding pass with result byte r.
    void result_handler(unsigned char r);
    // Takes and handles queued packets, replayed ones first, until both queues are empty;
    // then sleeps briefly until something is queued or a stop is asked for.
    void d_consumer();

    // ---- row emission, on the worker thread ----
    void package_handler();
    void parse_handler();
    void transaction_handler(unsigned char flags);
    void transfer_handler(unsigned char flags);

    // ---- control, on the GUI thread ----
    // Asks the run loop to end once both queues are empty.
    void stopThread();
    // Stops a pending replay, drops the replay queue, keeps the live queue's packets in the
    // packet store, ends the run loop and replaces the decoder by a fresh one.
    void data_proc_pause();
    // Replays the packet store through the replay queue on a thread of its own.
    void save_package_proc();
    // Stops a pending or running replay and waits until it has let go of the queue.
    void save_package_stop();

    // True when no packet is queued or being decoded and no replay is pending or running.
    bool isIdle() const;

    // QThread::wait() for the run loop, false on time-out. On success everything run() did is
    // also ordered before what the caller does next in a way ThreadSanitizer sees: QThread::wait()
    // synchronises through Qt's own futex-based mutex, which it cannot.
    bool waitForEnd(unsigned long ms = ULONG_MAX);

    std::unique_ptr<dataParse> dataParser;
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> saveStopFlag{false};
    std::atomic<QThread*> sThread{nullptr};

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

public slots:
    // Runs on the replay thread: queues every stored packet between a begin and an end marker.
    void save_package_handler();

protected:
    void run() override;

private:
    void hierarchy_rows(unsigned char flags, bool transferMode, CellTable& tableData,
                        CellTable& tableDataPar);
    // Drains a decoder row queue into row as packet cells; false when the queue was empty.
    bool drain(RowQueue& queue, CellRow& row, bool emptyRow);
    CellMap cell(const std::string& label, const std::string& value);
    void release_held_back();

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
