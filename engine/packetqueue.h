// The two bounded packet queues (live and replay), their lock and condition variables.
#pragma once

#include "packetstore.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

// One queued packet; the queue owns the copy of its bytes.
struct DataPacket {
    // Entries that are not packets: the worker resets the decoder's detail state when it takes
    // ReplayBegin and releases the packets the decoder still holds back at ReplayEnd; a live
    // capture's CaptureEnd, queued after its last packet, ends what its decoding left open.
    enum Kind : uint8_t { Packet, ReplayBegin, ReplayEnd, CaptureEnd };

    // Bytes the queue holds for this entry: packets up to kInlineBytes long sit in the entry
    // itself, so that the capture library's thread and the worker do not allocate and free a
    // block per packet (each on its own thread, meeting at the allocator's lock).
    static constexpr uint64_t kInlineBytes = 72;
    const unsigned char* bytes() const { return data ? data.get() : inlineBytes; }
    bool holdsBytes() const { return copied; }

    std::unique_ptr<unsigned char[]> data;
    unsigned char inlineBytes[kInlineBytes];
    bool copied = false;  // the bytes are held here (a replayed store position otherwise)
    uint64_t size = 0;
    uint64_t timestamp = 0;
    Kind kind = Packet;
    // A replayed packet's 0-based place in the store being replayed (kNoPacketPosition for a
    // live one); ReplayBegin carries that store.
    uint32_t position = 0xFFFFFFFFu;
    std::shared_ptr<const PacketStore> store;
};

// Bytes the worker and the replay hand to the decoder per packet; longer packets are cut.
constexpr uint64_t kPacketBufferBytes = 4096;
// A queue is full at this many packets; its producer then waits for the worker.
constexpr size_t kQueueCapacity = 102400;

extern std::deque<DataPacket> buffer;    // live packets
extern std::deque<DataPacket> s_buffer;  // replayed packets
extern std::mutex mtx;                   // guards both queues
extern std::condition_variable cv_producer;
extern std::condition_variable s_cv_producer;
// Woken by every push and by stop requests, so that an idle worker sleeps instead of polling.
extern std::condition_variable cv_consumer;
// Set by the worker for the packet it is decoding: true when it came from the live queue.
extern bool saveDataFlag;

// Copies a captured packet into the live queue; blocks while the queue is full or the live
// allowance is used up. Once the live intake is closed, drops the packet instead, and counts
// it (a producer waiting for room gives up).
void producer(const unsigned char* bytes, uint64_t size, uint64_t timestamp);
// Called for a packet taken off the live queue, for liveQueueBytes().
void liveTaken(const DataPacket& p);
// Closes and reopens the live intake. A capture library whose close is not answered may go on
// delivering while its window ends; closed, the intake keeps its thread from ever waiting.
void closeLiveIntake();
void openLiveIntake();
// True while a producer waits for room in the full live queue: the capture library's thread is
// then held up by the worker, not by the library.
bool liveProducerWaiting();
bool liveIntakeClosed();
// Lets the live intake take this many more packets; after them a producer waits (as for room
// in a full queue) until the allowance is renewed or the intake closed: the window turns what
// is left of the capture's memory limit into packets, and looks again. Opening the intake lifts
// the allowance.
void setLiveAllowance(int64_t packets);
// Packets the closed intake turned away since it was last opened.
uint64_t liveDropped();
// Memory the live queue holds: its entries and the bytes of long packets.
uint64_t liveQueueBytes();
// Copies a replayed packet into the replay queue; blocks while the queue is full. When cancel
// is given and becomes true, gives up the wait and returns false without queueing.
bool s_producer(const unsigned char* bytes, uint64_t size, uint64_t timestamp,
                const std::atomic<bool>* cancel = nullptr, uint32_t position = 0xFFFFFFFFu);
// Queues a packet of the store being replayed by its position, without a copy of its bytes:
// the worker reads them from that store (named by ReplayBegin).
bool s_producer_stored(uint32_t position, uint64_t timestamp, const std::atomic<bool>* cancel);
// Queues a replay marker (ReplayBegin or ReplayEnd) on the replay queue, like s_producer;
// ReplayBegin names the store whose packets follow.
bool s_producer_marker(DataPacket::Kind kind, const std::atomic<bool>* cancel = nullptr,
                       std::shared_ptr<const PacketStore> store = nullptr);

// The warning about a packet cut to kPacketBufferBytes is given once until this is called.
void rearmLongPacketWarning();

// Queues CaptureEnd on the live queue, after the packets the capture library delivered; once
// the library is closed.
void producer_capture_end();
