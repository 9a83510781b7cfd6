// What the decoder has open: the transaction on the bus, the transactions a NYET left waiting
// for their next complete split, and one transfer per device endpoint; and the transfers view's
// operations that place their rows.
#pragma once

#include "rowrecords.h"
#include "usbrecords.h"

#include <cstdint>
#include <string>
#include <vector>

// A transaction: its packets from its token (or the SPLIT before it) to its handshake, or to the
// next token when it has none.
struct OpenTransaction {
    bool open = false;
    uint32_t key = kNoKey;          // its block in the transfers view; kNoKey: it has no rows
    uint32_t transferKey = kNoKey;  // the transfer it belongs to
    uint8_t tokenPid = 0;           // SETUP, IN, OUT or PING; 0 while a SPLIT waits for its token
    uint8_t address = 0;
    uint8_t endpoint = 0;
    // A split transaction: the SPLIT's hub and port go with it; start or complete split.
    bool split = false;
    bool completeSplit = false;
    uint8_t handshake = 0;  // PID of its handshake, 0 before one
    bool retry = false;     // a complete split tried again: its token cells are there
    uint64_t timestamp = 0;
    uint64_t interval = 0;
    uint32_t startIndex = 0;
    uint32_t endIndex = 0;
    uint32_t startPosition = kNoPosition;
    // The rows of its value line (its packets' transaction cells), and its packets decoded
    // before its block could be placed (a SPLIT before its token).
    std::vector<RowPart> value;
    std::vector<uint32_t> waiting;
};

// A transfer of one device endpoint: (address, endpoint) for control, (address, endpoint,
// direction) otherwise. While another transfer's data is being worked on, its state is kept
// here; the active one's lives in the decoder's transferHead, controlData and neighbours.
struct OpenTransfer {
    uint32_t key = kNoKey;  // its block in the transfers view
    TransferHead head{};
    const char* requestName = nullptr;
    uint32_t lastIndex = 0;      // number of its last packet so far
    std::vector<RowPart> value;  // request and completion rows of its value line
    // Kept while it is not the active one.
    SetupDataPackage setup{};
    uint16_t expected = 0;
    uint16_t length = 0;
    std::vector<uint8_t> data;
    // Bytes its data packets carried beyond what was kept (the collection is capped).
    uint32_t dropped = 0;
    bool completed = false;  // its completion rows are made
};

// The transfers view's operations of the passes since the row emission last took them.
struct TreeOps {
    std::vector<ViewOpEntry> ops;
    std::vector<RowPart> parts;

    void add(ViewOp op, uint32_t key, uint32_t parent, const RowPart* p, uint32_t n, bool close = false)
    {
        ViewOpEntry e;
        e.view = ViewId::Transfers;
        e.op = op;
        e.partBegin = uint32_t(parts.size());
        e.partCount = n;
        e.key = key;
        e.parent = parent;
        e.close = close ? 1 : 0;
        // One to three parts as a rule: appended one by one, without a range insert's set-up.
        for (uint32_t i = 0; i < n; ++i)
            parts.push_back(p[i]);
        ops.push_back(e);
    }
    void clear()
    {
        ops.clear();
        parts.clear();
    }
};
