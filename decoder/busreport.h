// The statistics and problems of a capture as tables: their cells, and their text, CSV and JSON forms.
#pragma once

#include "busanalysis.h"

#include <string>
#include <vector>

namespace busreport {

struct Cell {
    std::string text;
    double value = 0;  // what a numeric cell sorts by
    bool numeric = false;
};

struct Table {
    std::string name;  // "Endpoints", "Devices", "Requests", "Bus"
    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> rows;
};

// "27.0" for a control endpoint, "27.1 IN", "27.2 OUT" otherwise.
std::string endpointLabel(uint8_t address, uint8_t endpoint, busanalysis::Direction d);
// Seconds from the capture's start with nine decimals.
std::string timeText(uint64_t ns);
// The name of a request with its descriptor type ("GET_DESCRIPTOR (CONFIGURATION)").
std::string requestLabel(const busanalysis::RequestStats& r);

// The four tables of the statistics, in that order.
std::vector<Table> statisticsTables(const busanalysis::Report& report);

// Columns aligned with blanks (numbers to the right), each table under its name.
std::string text(const std::vector<Table>& tables);
// One table as CSV (RFC 4180: a field with a comma, quote or line break quoted).
std::string csv(const Table& table);
// Tab-separated, a header line first: what Copy puts on the clipboard as text.
std::string tabSeparated(const Table& table, const std::vector<int>& rows);
// {"endpoints": [{COLUMN: VALUE...}...], "devices": [...], "requests": [...], "bus": [...]};
// numbers as numbers.
std::string json(const std::vector<Table>& tables);

// The problems grouped by kind, in kind order, a count after each kind's name, then one line
// per problem: "  packet N  ENDPOINT  TEXT".
std::string problemsText(const busanalysis::Report& report);
std::string problemsJson(const busanalysis::Report& report);

}  // namespace busreport
