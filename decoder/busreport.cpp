// The statistics tables and the problems list of a capture, and their text, CSV and JSON forms.
#include "busreport.h"

#include "dataparse.h"

#include <algorithm>
#include <cstdio>

namespace busreport {

using namespace busanalysis;

namespace {

// The text is exact; the double beside it loses whole units above 2^53.
Cell number(uint64_t v)
{
    return Cell{std::to_string(v), double(v), true};
}

// The text is rounded to the given decimals, while the cell's value keeps full precision. A suffix
// such as " %" goes into the text only.
Cell decimal(double v, int decimals, const char* suffix = "")
{
    char b[64];
    std::snprintf(b, sizeof b, "%.*f%s", decimals, v, suffix);
    return Cell{b, v, true};
}

// The value is a mere filler here; numeric being false makes the column align left and JSON quote
// the text, even when it looks like a number.
Cell textCell(std::string s)
{
    return Cell{std::move(s), 0, false};
}

// Shows seconds but keeps nanoseconds as the value.
Cell timeCell(uint64_t ns)
{
    return Cell{timeText(ns), double(ns), true};
}

// Bytes a second over the time from first to last; empty when that is no time at all.
Cell meanRate(uint64_t bytes, uint64_t first, uint64_t last)
{
    // An endpoint with a single packet has no time span to divide by. The cell is empty yet still
    // numeric, so it becomes null in JSON.
    if (last <= first)
        return Cell{"", 0, true};
    // The bytes become a double before the multiplication; as 64-bit integers the product would
    // overflow from about 18.4 GB. 1500 bytes over half a second give 3000.
    return decimal(double(bytes) * 1e9 / double(last - first), 0);
}

// NAKs as a share of all transactions, whatever their result: 30 of 40 give "75.0 %".
Cell nakRate(const std::array<uint64_t, kTxResults>& tx)
{
    uint64_t all = 0;
    for (uint64_t n : tx)
        all += n;
    // Without transactions there is no rate to state, and the division would be by zero.
    if (all == 0)
        return Cell{"", 0, true};
    return decimal(100.0 * double(tx[size_t(TxResult::Nak)]) / double(all), 1, " %");
}

// These are the two-bit transfer type codes of USB endpoint descriptors. 0xFF, for an endpoint no
// descriptor described, gives an empty text.
const char* typeName(uint8_t type)
{
    switch (type) {
    case 0: return "control";
    case 1: return "isochronous";
    case 2: return "bulk";
    case 3: return "interrupt";
    default: return "";
    }
}

// Returns null for a type without a name here, and requestLabel then shows the number instead.
const char* descriptorTypeName(uint8_t t)
{
    switch (t) {
    case 1: return "DEVICE";
    case 2: return "CONFIGURATION";
    case 3: return "STRING";
    case 6: return "DEVICE_QUALIFIER";
    case 7: return "OTHER_SPEED_CONFIGURATION";
    case 0x0F: return "BOS";
    case 0x21: return "HID";
    case 0x22: return "REPORT";
    case 0x29: return "HUB";
    default: return nullptr;
    }
}

// One column for each result in enum order, the same order as the transactions arrays, so cells
// can be added by a plain loop.
void addTxColumns(std::vector<std::string>& columns)
{
    for (int r = 0; r < kTxResults; ++r)
        columns.push_back(resultName(TxResult(r)));
}

std::string jsonString(const std::string& s)
{
    std::string j = "\"";
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and be
    // taken for a control character.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            j += '\\';
            j += char(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            j += b;
        } else {
            j += char(c);
        }
    }
    return j + '"';
}

std::string lower(std::string s)
{
    // std::tolower is undefined for negative values other than EOF, hence the cast.
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string problemEndpoint(const Problem& p)
{
    // 0xFF marks a problem that belongs to no endpoint.
    if (p.address == 0xFF)
        return "-";
    return std::to_string(p.address) + "." + std::to_string(p.endpoint);
}

}  // namespace

// A control endpoint serves both directions and gets no suffix: "5.0", but "5.1 IN" and "5.1 OUT".
std::string endpointLabel(uint8_t address, uint8_t endpoint, Direction d)
{
    std::string s = std::to_string(address) + "." + std::to_string(endpoint);
    if (d == Direction::In)
        s += " IN";
    else if (d == Direction::Out)
        s += " OUT";
    return s;
}

std::string timeText(uint64_t ns)
{
    char b[32];
    // The fraction is padded to nine digits, without which 1500000 ns would read as 0.1500000
    // instead of 0.001500000.
    std::snprintf(b, sizeof b, "%llu.%09llu", static_cast<unsigned long long>(ns / 1000000000u),
                  static_cast<unsigned long long>(ns % 1000000000u));
    return b;
}

// Names a request, with its number where no name is known, such as "request 0x42". A standard
// GET_DESCRIPTOR also gets its descriptor type in brackets, so reads of different descriptors can
// be told apart.
std::string requestLabel(const RequestStats& r)
{
    std::string name = dataParse::requestName(r.bmRequestType, r.bRequest, r.cls);
    if (name.empty()) {
        char b[32];
        std::snprintf(b, sizeof b, "request 0x%02X", r.bRequest);
        name = b;
    }
    // 0 means that no descriptor type was recorded for the request.
    if (r.descriptorType) {
        const char* d = descriptorTypeName(r.descriptorType);
        char b[16];
        std::snprintf(b, sizeof b, "0x%02X", r.descriptorType);
        name += std::string(" (") + (d ? d : b) + ")";
    }
    return name;
}

namespace {

// The columns an endpoint's and a device's rows share after the first three.
void addTrafficColumns(std::vector<std::string>& columns)
{
    // The order here must match addTrafficCells, since cells find their heading by index alone.
    addTxColumns(columns);
    for (const char* c : {"Completed", "Failed", "Incomplete", "Payload bytes", "Mean B/s", "Peak B/s (1 ms)",
                          "NAK rate", "First", "Last"})
        columns.push_back(c);
}

// The cells of those columns, of one endpoint or a device's endpoints summed.
void addTrafficCells(std::vector<Cell>& row, const EndpointStats& e, uint64_t peakBytesPerMs)
{
    // One cell for each result, then the others in the order addTrafficColumns names them. A
    // column added in one of the two functions must be added in the other.
    for (uint64_t n : e.transactions)
        row.push_back(number(n));
    row.push_back(number(e.completed));
    row.push_back(number(e.failed));
    row.push_back(number(e.incomplete));
    row.push_back(number(e.payloadBytes));
    row.push_back(meanRate(e.payloadBytes, e.firstTime, e.lastTime));
    // Scales the busiest millisecond to a second: 8192 bytes in it show as 8192000 B/s. It is
    // passed in apart from the stats because a device's peak comes from another place than an
    // endpoint's.
    row.push_back(number(peakBytesPerMs * 1000));
    row.push_back(nakRate(e.transactions));
    row.push_back(timeCell(e.firstTime));
    row.push_back(timeCell(e.lastTime));
}

// One row per endpoint, in the report's order.
Table endpointTable(const Report& report)
{
    Table ep;
    ep.name = "Endpoints";
    ep.columns = {"Endpoint", "Type", "Packets"};
    addTrafficColumns(ep.columns);
    for (const EndpointStats& e : report.endpoints) {
        std::vector<Cell> row = {textCell(endpointLabel(e.address, e.endpoint, e.direction)),
                                 textCell(typeName(e.type)), number(e.packets)};
        addTrafficCells(row, e, e.peakBytesPerMs);
        ep.rows.push_back(std::move(row));
    }
    return ep;
}

// One row per address, made by summing its endpoints into a temporary EndpointStats, so the cells
// come from the same code as the endpoint rows.
Table deviceTable(const Report& report)
{
    Table dev;
    dev.name = "Devices";
    dev.columns = {"Device", "Endpoints", "Packets"};
    addTrafficColumns(dev.columns);
    // Points into the report, which outlives this table's making. The map also puts the rows in
    // address order.
    std::map<uint8_t, std::vector<const EndpointStats*>> byDevice;
    for (const EndpointStats& e : report.endpoints)
        byDevice[e.address].push_back(&e);
    for (const auto& d : byDevice) {
        EndpointStats sum;
        bool first = true;
        for (const EndpointStats* e : d.second) {
            sum.packets += e->packets;
            for (int r = 0; r < kTxResults; ++r)
                sum.transactions[size_t(r)] += e->transactions[size_t(r)];
            sum.completed += e->completed;
            sum.failed += e->failed;
            sum.incomplete += e->incomplete;
            sum.payloadBytes += e->payloadBytes;
            // The sum starts with a firstTime of 0, which would win each minimum, so the first
            // endpoint's time is taken as it is.
            sum.firstTime = first ? e->firstTime : std::min(sum.firstTime, e->firstTime);
            sum.lastTime = std::max(sum.lastTime, e->lastTime);
            first = false;
        }
        // The peak can't be summed: endpoints with 1000 bytes in one millisecond and 800 in
        // another give the device 1000, not 1800. The report holds it per device, with no entry
        // where no payload moved.
        const auto peak = report.devicePeakBytesPerMs.find(d.first);
        // The endpoint count is one of rows, so the IN and OUT sides of one number count as two.
        std::vector<Cell> row = {number(d.first), number(d.second.size()), number(sum.packets)};
        addTrafficCells(row, sum, peak == report.devicePeakBytesPerMs.end() ? 0 : peak->second);
        dev.rows.push_back(std::move(row));
    }
    return dev;
}

Table requestTable(const Report& report)
{
    Table req;
    req.name = "Requests";
    req.columns = {"Request", "bmRequestType", "Count", "Failures"};
    for (const RequestStats& r : report.requests) {
        char type[8];
        std::snprintf(type, sizeof type, "0x%02X", r.bmRequestType);
        // The text is hexadecimal but the value is the number, so the cell counts as numeric for
        // alignment and is still quoted in JSON.
        req.rows.push_back({textCell(requestLabel(r)), Cell{type, double(r.bmRequestType), true}, number(r.count),
                            number(r.failures)});
    }
    return req;
}

// The whole bus as pairs of item and value. Unlike the device table, it takes the totals the
// analyzer kept itself and does not add up endpoints.
Table busTable(const Report& report)
{
    Table bus;
    bus.name = "Bus";
    bus.columns = {"Item", "Value"};
    const BusTotals& b = report.bus;
    // Item names are text and values are mostly numeric, so the first column aligns left and the
    // second right.
    auto line = [&bus](const std::string& item, Cell value) { bus.rows.push_back({textCell(item), std::move(value)}); };
    line("Packets", number(b.packets));
    line("SOF", number(b.sof));
    line("Tokens", number(b.tokens));
    line("SPLIT", number(b.splits));
    line("Data packets", number(b.data));
    line("Handshakes", number(b.handshakes));
    line("Invalid packets", number(b.invalid));
    line("Outside any transaction", number(b.unassigned));
    // One line for each result, under the names the other tables use as headings.
    for (int r = 0; r < kTxResults; ++r)
        line(std::string("Transactions ") + resultName(TxResult(r)), number(b.transactions[size_t(r)]));
    line("Transfers completed", number(b.completed));
    line("Transfers failed", number(b.failed));
    line("Transfers incomplete", number(b.incomplete));
    line("Payload bytes", number(b.payloadBytes));
    line("Mean B/s", meanRate(b.payloadBytes, b.firstTime, b.lastTime));
    line("Frames", number(b.frames));
    line("Frames with errors", number(b.framesWithErrors));
    line("First", timeCell(b.firstTime));
    line("Last", timeCell(b.lastTime));
    return bus;
}

}  // namespace

// The order in which the tables appear wherever the whole list is printed.
std::vector<Table> statisticsTables(const Report& report)
{
    return {endpointTable(report), deviceTable(report), requestTable(report), busTable(report)};
}

// Lays out each table with columns as wide as their longest text, two spaces between them and an
// empty line between tables. Widths are counted in bytes.
std::string text(const std::vector<Table>& tables)
{
    std::string out;
    for (const Table& t : tables) {
        if (!out.empty())
            out += '\n';
        out += t.name + '\n';
        std::vector<size_t> width(t.columns.size());
        for (size_t c = 0; c < t.columns.size(); ++c)
            width[c] = t.columns[c].size();
        for (const auto& row : t.rows)
            for (size_t c = 0; c < row.size() && c < width.size(); ++c)
                width[c] = std::max(width[c], row[c].text.size());
        // Pads one cell to its column's width. The last column gets no padding when it aligns
        // left, so lines don't end in blanks.
        auto put = [&](size_t c, const std::string& s, bool right) {
            if (c > 0)
                out += "  ";
            // The inner minimum keeps the unsigned subtraction from wrapping if a text were wider
            // than its column.
            const std::string pad(width[c] - std::min(width[c], s.size()), ' ');
            if (right)
                out += pad + s;
            else
                out += s + (c + 1 < width.size() ? pad : std::string());
        };
        std::vector<bool> right(t.columns.size(), false);
        // One numeric cell is enough to align the whole column right, heading included, so that
        // digits line up.
        for (const auto& row : t.rows)
            for (size_t c = 0; c < row.size() && c < right.size(); ++c)
                right[c] = right[c] || row[c].numeric;
        for (size_t c = 0; c < t.columns.size(); ++c)
            put(c, t.columns[c], right[c]);
        out += '\n';
        for (const auto& row : t.rows) {
            for (size_t c = 0; c < row.size() && c < width.size(); ++c)
                put(c, row[c].text, right[c]);
            out += '\n';
        }
    }
    return out;
}

// Writes the heading and then the rows, each ended by CR LF as is usual for CSV. It takes the
// cells' text, so units such as " %" are kept.
std::string csv(const Table& table)
{
    auto field = [](const std::string& s) {
        // Only a field with a comma, a quote or a line break needs quoting. Inside it quotes are
        // doubled: a"b becomes "a""b".
        if (s.find_first_of(",\"\r\n") == std::string::npos)
            return s;
        std::string q = "\"";
        for (char c : s) {
            if (c == '"')
                q += '"';
            q += c;
        }
        return q + '"';
    };
    std::string out;
    for (size_t c = 0; c < table.columns.size(); ++c)
        out += (c ? "," : "") + field(table.columns[c]);
    out += "\r\n";
    for (const auto& row : table.rows) {
        for (size_t c = 0; c < row.size(); ++c)
            out += (c ? "," : "") + field(row[c].text);
        out += "\r\n";
    }
    return out;
}

// Writes the heading and the chosen rows in the order given; an index listed twice is written
// twice. Texts go out as they are, without quoting.
std::string tabSeparated(const Table& table, const std::vector<int>& rows)
{
    std::string out;
    for (size_t c = 0; c < table.columns.size(); ++c)
        out += (c ? "\t" : "") + table.columns[c];
    out += '\n';
    for (int r : rows) {
        // Indexes outside the table are passed over. The sign is tested first, as a negative
        // number turned into size_t would be huge.
        if (r < 0 || size_t(r) >= table.rows.size())
            continue;
        const auto& row = table.rows[size_t(r)];
        for (size_t c = 0; c < row.size(); ++c)
            out += (c ? "\t" : "") + row[c].text;
        out += '\n';
    }
    return out;
}

// One object keyed by the tables' names in lower case. Each table is an array of rows, and each
// row an object keyed by the column headings.
std::string json(const std::vector<Table>& tables)
{
    std::string out = "{\n";
    for (size_t t = 0; t < tables.size(); ++t) {
        const Table& table = tables[t];
        out += "  " + jsonString(lower(table.name)) + ": [";
        for (size_t r = 0; r < table.rows.size(); ++r) {
            out += r ? ",\n    {" : "\n    {";
            const auto& row = table.rows[r];
            for (size_t c = 0; c < row.size() && c < table.columns.size(); ++c) {
                out += (c ? ", " : "") + jsonString(table.columns[c]) + ": ";
                const Cell& cell = row[c];
                // A number is written as one only when its text is one.
                const bool plain = cell.numeric && !cell.text.empty() &&
                                   cell.text.find_first_not_of("0123456789.") == std::string::npos &&
                                   cell.text.rfind("0x", 0) != 0;
                // So "1.500000000" is written bare, "75.0 %" and "0x80" are quoted, and an empty
                // numeric cell becomes null. An endpoint label like "5.0" is quoted too, because
                // its cell is not numeric.
                out += plain ? cell.text : (cell.numeric && cell.text.empty() ? "null" : jsonString(cell.text));
            }
            out += '}';
        }
        // An empty table closes on the same line as "[]", others on a line of their own.
        out += table.rows.empty() ? "]" : "\n  ]";
        out += t + 1 < tables.size() ? ",\n" : "\n";
    }
    return out + "}\n";
}

namespace {

// Sorts the problems into one list per kind, indexed by the enum, keeping the report's order
// within each. The lists hold pointers into the report, so they must not outlive it.
std::vector<std::vector<const Problem*>> byKind(const Report& report)
{
    std::vector<std::vector<const Problem*>> kinds(kProblemKinds);
    for (const Problem& p : report.problems)
        kinds[size_t(p.kind)].push_back(&p);
    return kinds;
}

}  // namespace

// Prints a heading with the count for each kind that occurred, in enum order, and its problems
// below it.
std::string problemsText(const Report& report)
{
    std::string out;
    const auto kinds = byKind(report);
    for (int k = 0; k < kProblemKinds; ++k) {
        if (kinds[size_t(k)].empty())
            continue;
        out += std::string(problemKindName(ProblemKind(k))) + " (" + std::to_string(kinds[size_t(k)].size()) + ")\n";
        // Positions start at 0 and packet numbers at 1. The sum is made in 64 bits, so the highest
        // 32-bit position doesn't wrap to packet 0.
        for (const Problem* p : kinds[size_t(k)])
            out += "  packet " + std::to_string(uint64_t(p->position) + 1) + "  " + problemEndpoint(*p) + "  " +
                   p->text + '\n';
    }
    // Empty output means that no kind had any entries, and the reader is told so.
    if (out.empty())
        out = "No problems\n";
    return out;
}

// The same grouping as problemsText in JSON form. Each kind carries its name, its count and its
// items, and kinds without problems are left out.
std::string problemsJson(const Report& report)
{
    std::string out = "{\"problems\": [";
    const auto kinds = byKind(report);
    bool firstKind = true;
    for (int k = 0; k < kProblemKinds; ++k) {
        if (kinds[size_t(k)].empty())
            continue;
        // The separator goes before each element but the first. It can't depend on k, because
        // earlier kinds may have been skipped.
        out += firstKind ? "\n  " : ",\n  ";
        firstKind = false;
        out += "{\"kind\": " + jsonString(problemKindName(ProblemKind(k))) +
               ", \"count\": " + std::to_string(kinds[size_t(k)].size()) + ", \"items\": [";
        bool first = true;
        for (const Problem* p : kinds[size_t(k)]) {
            out += first ? "\n    " : ",\n    ";
            first = false;
            out += "{\"packet\": " + std::to_string(uint64_t(p->position) + 1) +
                   ", \"endpoint\": " + jsonString(problemEndpoint(*p)) + ", \"text\": " + jsonString(p->text) + "}";
        }
        out += "\n  ]}";
    }
    // firstKind is still true when nothing was written, which gives {"problems": []} on one line.
    out += firstKind ? "]}\n" : "\n]}\n";
    return out;
}

}  // namespace busreport
