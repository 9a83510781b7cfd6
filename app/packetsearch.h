// The find bar's search: over the packet view's texts of every stored packet and the lines of
// the transfers and parse views, on threads of its own, with progress and cancel.
#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class PacketStore;
class QAbstractItemModel;
struct RowFeedData;

namespace packetsearch {

// Shared between the searching threads and the window: how far the search got (of total), and
// a request to stop.
struct Progress {
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0};
    std::atomic<bool> cancel{false};
};

// What one search looks through.
struct Scope {
    // The packets of store below count (the caller keeps the store alive).
    const PacketStore* store = nullptr;
    uint32_t count = 0;
    // The records the packet view's rows show, read under their gate: a packet is matched
    // by its record's texts. Null, or a packet without a record of store: by the texts
    // formatted from its bytes alone.
    std::shared_ptr<const RowFeedData> feed;
    // Models whose items' lines are searched (the transfers and parse views); a model of
    // records is read under its feed's gate, a slice at a time. Each must outlive the search.
    std::vector<const QAbstractItemModel*> views;
};

// Hex bytes as the "Raw" and data cells show them ("2D 00 10"): "2d0010", "2d 00 10" and
// "2d:00:10" all give "2D 00 10"; anything else gives an empty string.
QString hexForm(const QString& needle);

// The store positions below count whose packet-view texts (every cell's key and value, as the
// row formatter writes them) contain needle, or its hex form, and the first packets of the
// views' items (or of the nearest item above that has one) whose line holds it; ascending,
// each once. Case counts only with matchCase (never for the hex form). Runs in segments on
// up to `threads` threads of its own besides the calling one; stops early when
// progress.cancel is set.
std::vector<uint32_t> find(const Scope& scope, const QString& needle, Progress& progress, bool matchCase,
                           unsigned threads);

// The packets alone, from their bytes, on the calling thread.
std::vector<uint32_t> find(const PacketStore& store, uint32_t count, const QString& needle, Progress& progress,
                           bool matchCase = false);

// Whether one line of a view's text holds needle (case as above) or its hex form.
bool lineMatches(const QString& line, const QString& needle, const QString& hex, bool matchCase);

}  // namespace packetsearch
