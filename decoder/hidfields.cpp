// HID report fields: the layout of a report descriptor and the values of one report through it.
#include "hidfields.h"

#include "hidreport.h"

#include <algorithm>

namespace hidfields {

namespace {

// Reads HID reports in two steps. layout() walks the items of a report descriptor once and turns
// each Input, Output and Feature item into a Field with its bit offset; report() then picks the
// fields of one report type and ID and writes their values into a DetailBlock. Global items stay
// in force from one field to the next, while local ones are dropped after each Main item. Reports
// keeps the finished layout for each address and interface, so describe() has to come before
// find().
constexpr unsigned kButtonPage = 0x09;
constexpr unsigned kKeyboardPage = 0x07;

struct Globals {
    uint32_t page = 0;
    int32_t logicalMin = 0, logicalMax = 0;
    uint32_t reportSize = 0, reportCount = 0;
    uint8_t reportId = 0;
};

const char* typeName(ReportType t)
{
    switch (t) {
    case ReportType::Input: return "Input";
    case ReportType::Output: return "Output";
    default: return "Feature";
    }
}

std::string usageText(uint32_t usage)
{
    const unsigned page = usage >> 16, id = usage & 0xFFFF;
    std::string name = hidreport::usageName(page, id);
    if (!name.empty())
        return name;
    char b[48];
    const char* pageName = hidreport::usagePageName(page);
    if (*pageName)
        snprintf(b, sizeof b, "%s 0x%02x", pageName, id);
    else
        snprintf(b, sizeof b, "Usage 0x%04x:0x%04x", page, id);
    return b;
}

// Bits [offset, offset + size) of data, least significant first; size at most 32.
uint32_t bitsAt(const uint8_t* data, uint32_t offset, uint32_t size)
{
    // The caller has to check that the last bit lies inside data. With the bytes 0x34 0x12, offset
    // 4 and size 8 give 0x23: the high half of the first byte is the low half of the value.
    uint64_t v = 0;
    for (uint32_t i = 0; i < size; ++i) {
        const uint32_t bit = offset + i;
        v |= uint64_t((data[bit / 8] >> (bit % 8)) & 1) << i;
    }
    return uint32_t(v);
}

// An 8-bit 0xFF is 255 - 256 = -1 when the logical minimum is negative, and 255 otherwise.
int64_t valueOf(const Field& f, uint32_t raw)
{
    // A field whose logical minimum is negative holds two's complement values.
    if (f.logicalMin < 0 && f.size > 0 && f.size < 32 && (raw >> (f.size - 1)) & 1)
        return int64_t(raw) - (int64_t(1) << f.size);
    if (f.logicalMin < 0 && f.size == 32)
        return int32_t(raw);
    return raw;
}

std::string joined(const std::vector<std::string>& names)
{
    if (names.empty())
        return "none";
    std::string s;
    for (const std::string& n : names)
        s += (s.empty() ? "" : ", ") + n;
    return s;
}

}  // namespace

// A list of usages wins over a range. Values beyond the end of either take its last usage: with
// two usages listed, i = 5 gives the second. 0 means that the descriptor named none.
uint32_t Field::usage(uint32_t i) const
{
    if (!usages.empty())
        return usages[std::min<size_t>(i, usages.size() - 1)];
    if (hasRange)
        return std::min(usageMin + i, usageMax);
    return 0;
}

Layout layout(const uint8_t* descriptor, size_t n)
{
    Layout out;
    const hidreport::Parsed parsed = hidreport::parse(descriptor, n);
    Globals g;
    std::vector<Globals> stack;
    std::vector<uint32_t> usages;
    uint32_t usageMin = 0, usageMax = 0;
    bool hasMin = false, hasMax = false;
    auto clearLocals = [&] {
        usages.clear();
        hasMin = hasMax = false;
        usageMin = usageMax = 0;
    };
    // A 1- or 2-byte usage takes the Usage Page in force; a 4-byte one names its own.
    auto fullUsage = [&g](const hidreport::Item& item) {
        // Usage 0x30 on page 0x01 becomes 0x00010030. The page is read when the usage item comes,
        // so a later Usage Page does not change it.
        return item.size == 4 ? item.data : (g.page << 16 | (item.data & 0xFFFF));
    };
    for (const hidreport::Item& item : parsed.items) {
        switch (item.type) {
        case hidreport::ItemType::Global:
            switch (item.tag) {
            case 0x0: g.page = item.data & 0xFFFF; break;
            case 0x1: g.logicalMin = hidreport::signedData(item); break;
            case 0x2:
                // A maximum read as signed below the minimum was meant unsigned.
                g.logicalMax = hidreport::signedData(item);
                // With a minimum of 0, the single byte 0xFF reads as -1 and becomes 255. The test
                // uses the minimum set so far, so the order of the two items counts.
                if (g.logicalMax < g.logicalMin && item.size < 4)
                    g.logicalMax = int32_t(item.data);
                break;
            case 0x7: g.reportSize = item.data; break;
            case 0x8:
                g.reportId = uint8_t(item.data);
                out.numbered = true;
                break;
            case 0x9: g.reportCount = item.data; break;
            case 0xA: stack.push_back(g); break;
            case 0xB:
                if (!stack.empty()) {
                    g = stack.back();
                    stack.pop_back();
                }
                break;
            default: break;
            }
            break;
        case hidreport::ItemType::Local:
            if (item.tag == 0x0)
                usages.push_back(fullUsage(item));
            else if (item.tag == 0x1)
                usageMin = fullUsage(item), hasMin = true;
            else if (item.tag == 0x2)
                usageMax = fullUsage(item), hasMax = true;
            break;
        case hidreport::ItemType::Main:
            if (item.tag == 0x8 || item.tag == 0x9 || item.tag == 0xB) {
                Field f;
                f.type = item.tag == 0x8   ? ReportType::Input
                         : item.tag == 0x9 ? ReportType::Output
                                           : ReportType::Feature;
                f.reportId = g.reportId;
                // Values wider than 32 bits, or absurd counts, are not read as numbers.
                f.size = g.reportSize <= 32 ? g.reportSize : 0;
                // This limits only how many values report() reads. The offset below grows by the
                // declared size and count, up to a limit of its own, so the fields after this one
                // keep their places.
                f.count = std::min<uint32_t>(g.reportCount, 4096);
                f.logicalMin = g.logicalMin;
                f.logicalMax = g.logicalMax;
                f.flags = item.data;
                f.usages = usages;
                f.hasRange = hasMin && hasMax;
                f.usageMin = usageMin;
                f.usageMax = usageMax;
                // The running length in bits of this type and ID, 0 for a new pair. Three 1-bit
                // buttons, 5 bits of padding and an 8-bit axis get the offsets 0, 3 and 8, and
                // leave it at 16.
                uint32_t& bits = out.bits[{f.type, f.reportId}];
                f.bitOffset = bits;
                bits += uint32_t(std::min<uint64_t>(uint64_t(g.reportSize) * g.reportCount, 1u << 20));
                out.fields.push_back(std::move(f));
            }
            // Main items of other kinds, such as collections, come here too, so a collection's
            // usage does not pass to the first field inside it.
            clearLocals();
            break;
        default: break;
        }
    }
    return out;
}

DetailBlock report(const Layout& layout, ReportType type, const uint8_t* data, size_t n)
{
    DetailBlock out;
    out.name = std::string("HID ") + typeName(type) + " Report";
    DetailWriter w(out);
    uint8_t id = 0;
    if (layout.numbered) {
        if (n == 0) {
            w.text("Report", "empty", "no report ID");
            return out;
        }
        // The ID byte is not part of the layout: bit offsets count from the byte after it.
        id = data[0];
        ++data;
        --n;
        w.dec("Report ID", id);
    }
    const auto length = layout.bits.find({type, id});
    if (length == layout.bits.end()) {
        w.text("Report", hexBytes(data, std::min<size_t>(n, 64)),
               layout.numbered ? "report ID " + std::to_string(id) + " is not in the report descriptor"
                               : std::string("the report descriptor has no such report"));
        return out;
    }
    const uint32_t bits = length->second;
    // Rounded up to whole bytes: 12 bits need 2. A shorter report is still decoded as far as its
    // bytes go.
    const size_t need = (bits + 7) / 8;
    if (n < need)
        w.text("Report", std::to_string(n) + " bytes",
               "does not fit the report descriptor, which gives it " + std::to_string(need) + " bytes");
    for (const Field& f : layout.fields) {
        if (f.type != type || f.reportId != id || f.constant() || f.size == 0)
            continue;
        const unsigned page = f.usage(0) >> 16;
        if (f.variable()) {
            std::vector<std::string> pressed;
            // One-bit keyboard fields are shown as modifiers; like buttons, they are gathered into
            // one line of what is pressed instead of a line each.
            const bool flags = page == kButtonPage || (page == kKeyboardPage && f.size == 1);
            for (uint32_t i = 0; i < f.count; ++i) {
                // Where value i ends, in 64 bits so that the sum does not wrap. A value is read
                // only when all its bits are there.
                const uint64_t end = uint64_t(f.bitOffset) + uint64_t(f.size) * (i + 1);
                if (end > uint64_t(n) * 8)
                    break;  // cut off: said above
                const int64_t v = valueOf(f, bitsAt(data, f.bitOffset + f.size * i, f.size));
                const uint32_t usage = f.usage(i);
                if (flags) {
                    if (v != 0)
                        pressed.push_back(page == kButtonPage ? std::to_string(usage & 0xFFFF) : usageText(usage));
                    continue;
                }
                std::string description;
                if (v < f.logicalMin || v > f.logicalMax)
                    description =
                        "out of range " + std::to_string(f.logicalMin) + " to " + std::to_string(f.logicalMax);
                else if (f.relative())
                    description = "relative";
                w.text(usageText(usage), std::to_string(v), description);
            }
            if (flags)
                w.text(page == kButtonPage ? "Buttons" : "Modifiers", joined(pressed), "pressed");
            continue;
        }
        // An array: each value picks a usage, from the logical minimum on; others press nothing.
        std::vector<std::string> pressed;
        for (uint32_t i = 0; i < f.count; ++i) {
            const uint64_t end = uint64_t(f.bitOffset) + uint64_t(f.size) * (i + 1);
            if (end > uint64_t(n) * 8)
                break;
            const int64_t v = valueOf(f, bitsAt(data, f.bitOffset + f.size * i, f.size));
            if (v < f.logicalMin || v > f.logicalMax)
                continue;
            // With a logical minimum of 0 and usages from 0x70000, the value 4 gives 0x70004. The
            // value 0 gives id 0 and is skipped below, which is how empty places in the array drop
            // out.
            const uint32_t usage = f.usage(uint32_t(v - f.logicalMin));
            if ((usage & 0xFFFF) == 0)
                continue;  // the "no event" usage
            pressed.push_back(usageText(usage));
        }
        const char* field = page == kKeyboardPage ? "Keys" : page == kButtonPage ? "Buttons" : "Usages";
        w.text(field, joined(pressed), "pressed");
    }
    if (n > need)
        w.text("Extra bytes", hexBytes(data + need, std::min<size_t>(n - need, 64)),
               "past the report descriptor's report");
    return out;
}

// A second descriptor for the same address and interface replaces the first layout. find() gives a
// bare pointer that does not keep its layout alive, so it should not be held across a call of
// this.
void Reports::describe(uint8_t address, uint8_t interface, const uint8_t* descriptor, size_t n)
{
    layouts[{address, interface}] = std::make_shared<const Layout>(layout(descriptor, n));
}

const Layout* Reports::find(uint8_t address, uint8_t interface) const
{
    const auto it = layouts.find({address, interface});
    return it == layouts.end() ? nullptr : it->second.get();
}

}  // namespace hidfields
