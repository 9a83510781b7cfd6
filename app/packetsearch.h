// The find bar's search: over the packet view's texts of every stored packet, on a thread of
// its own, with progress and cancel.
#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <vector>

class PacketStore;

namespace packetsearch {

// Shared between the searching thread and the window: how far the search got, and a request
// to stop.
struct Progress {
    std::atomic<uint32_t> done{0};
    std::atomic<bool> cancel{false};
};

// Hex bytes as the "Raw" and data cells show them ("2D 00 10"): "2d0010", "2d 00 10" and
// "2d:00:10" all give "2D 00 10"; anything else gives an empty string.
QString hexForm(const QString& needle);

// The store positions below count whose packet-view texts (every cell's key and value, as the
// row formatter writes them) contain needle, or its hex form; case counts only with matchCase
// (never for the hex form). Stops early when progress.cancel is set. Reads the store without a
// lock, as any reader may.
std::vector<uint32_t> find(const PacketStore& store, uint32_t count, const QString& needle, Progress& progress,
                           bool matchCase = false);

// Whether one line of a view's text holds needle (case as above) or its hex form.
bool lineMatches(const QString& line, const QString& needle, const QString& hex, bool matchCase);

}  // namespace packetsearch
