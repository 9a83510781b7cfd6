// The filter operation: rebuilds every view by replaying the packet store under new settings.
#pragma once

#include <cstdint>
#include <functional>

class interface;

// What the filter bar asks the decoder for.
struct FilterSettings {
    uint8_t mask = 0;        // the kinds to hide, bits of kFilterBoxBits
    uint8_t address = 255;   // device address to show, 255 = any
    uint8_t endpoint = 255;  // endpoint number to show, 255 = any
};

// The mask bits of the six filter boxes, in the order they are written to the decoder:
// SOF, PING, SPLIT, NAK, STALL, ERR. 0x08 and 0x10 have no box and are always cleared.
constexpr uint8_t kFilterBoxBits[6] = {0x01, 0x02, 0x04, 0x20, 0x40, 0x80};

// Stops the worker, clears the views (clearViews), writes settings into the worker's fresh
// decoder, restarts the worker thread and replays the whole packet store, so that every view
// is rebuilt under the new settings. Runs on the thread the worker object lives in.
//
// With an empty store the views are left as they are and nothing is replayed; the settings
// still reach the decoder (the worker is paused around the write, since the decoder belongs
// to the worker thread), so a capture started afterwards is decoded under them.
// Returns true when a replay was started.
bool filterReplay(interface* worker, const FilterSettings& settings, const std::function<void()>& clearViews);
