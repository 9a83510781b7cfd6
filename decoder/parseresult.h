// What the decoder tells its caller after each pass, and the tracking state behind it: the bits
// of PackageParse's result byte, the bits of trackFlags and the stages of a transfer.
#pragma once

#include <cstdint>

// Bits of the result byte of dataParse::PackageParse and dataParse::PrePackageRelease.
namespace ParseResult {

enum Bits : unsigned char {
    None = 0x00,
    TransactionOpened = 0x01,  // a transaction start row was queued
    TransactionClosed = 0x02,  // a transaction end row was queued
    TransferOpened = 0x04,     // a transfer start row was queued
    TransferClosed = 0x08,     // a transfer end row was queued
    // Set (both bits) when no transfer is open after the pass: its rows belong to the
    // transaction hierarchy; clear, to the transfer hierarchy.
    TransactionHierarchy = 0x60,
    PassAgain = 0x80,  // pass the same packet in again
    // The bits the row handlers read: all but PassAgain.
    RowFlags = 0x7F,
};

// True when r has any of the bits of b.
constexpr bool has(unsigned r, Bits b)
{
    return (r & b) != 0;
}

// The hierarchy a pass with result r feeds. A pass that closed a transfer feeds the transfer
// hierarchy even when no transfer is open after it, so that the transfer gets its end rows.
constexpr bool feedsTransactionHierarchy(unsigned r)
{
    return has(r, TransactionHierarchy) && !has(r, TransferClosed);
}

}  // namespace ParseResult

// Bits of dataParse::trackFlags: what the decoder has open.
namespace TrackFlag {

enum Bits : uint8_t {
    None = 0x00,
    TransactionOpen = 0x01,
    TransferOpen = 0x04,
};

constexpr bool has(unsigned flags, Bits b)
{
    return (flags & b) != 0;
}

}  // namespace TrackFlag

// Values of TransferHead::stage and TransfersData::stage.
namespace TransferStage {

enum Value : uint8_t {
    Idle = 0,      // no transfer is tracked
    Running = 4,   // a transfer has started and collects its data
    Complete = 8,  // the transfer is complete; its closing handshake ends it
};

}  // namespace TransferStage

// How a transfer ended, as its end row says (TransferEnd records keep it).
namespace TransferResult {

enum Value : uint8_t {
    ByStage = 0,     // "Success" when complete, else "Failed"
    Failed = 1,      // a STALL or an error handshake of its own
    Incomplete = 2,  // still open at the end of the capture
};

}  // namespace TransferResult

static_assert(ParseResult::feedsTransactionHierarchy(0x60), "no transfer open: transaction rows");
static_assert(!ParseResult::feedsTransactionHierarchy(0x68), "a closed transfer gets its end rows");
static_assert(!ParseResult::feedsTransactionHierarchy(0x03), "an open transfer: transfer rows");
