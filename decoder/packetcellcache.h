// Packet cells of recurring labels and values, built once and then shared by the row emission.
#pragma once

#include "cells.h"

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

// A cell such as ("Type", "Token") recurs in every packet and becomes one implicitly shared map,
// and a value that several queues carry for the same packet (its number, its payload dump) is
// one cell in all of them. Not thread-safe: one cache per worker thread.
class PacketCellCache
{
public:
    // Equal to packetCell(label, value).
    CellMap cell(std::string_view label, std::string_view value);

private:
    struct Label {
        CellMap prototype;  // the label's keys and colours, without "value"
        // Cells by value while the label has few distinct short values (addresses,
        // endpoints, PID texts, names); a label whose values keep changing (packet numbers,
        // times, dumps) stops being cached by value.
        std::unordered_map<std::string_view, CellMap> byValue;  // keys in values
        std::deque<std::string> values;
        bool varying = false;
        // The cell built last, for the same value arriving from the next queue.
        std::string lastValue;
        CellMap lastCell;
        bool hasLast = false;
    };
    // Looked up by the text of the queue entry, without building a string for it.
    std::unordered_map<std::string_view, Label> labels;  // keys in labelTexts
    std::deque<std::string> labelTexts;
};
