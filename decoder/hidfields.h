// HID reports read through their report descriptor: the fields of each report and their values.
#pragma once

#include "detailblock.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace hidfields {

enum class ReportType : uint8_t { Input, Output, Feature };

// One Input, Output or Feature item: where its values lie in its report and what they mean.
struct Field {
    ReportType type = ReportType::Input;
    uint8_t reportId = 0;
    uint32_t bitOffset = 0;  // from the start of the report's data, after its ID byte
    uint32_t size = 0;       // bits of one value
    uint32_t count = 0;      // values
    int32_t logicalMin = 0, logicalMax = 0;
    uint32_t flags = 0;  // the main item's data: bit 0 constant, 1 variable, 2 relative
    // Usages, the page in the upper 16 bits; an array's or a variable's run from usageMin
    // to usageMax when no single usages were given.
    std::vector<uint32_t> usages;
    uint32_t usageMin = 0, usageMax = 0;
    bool hasRange = false;

    bool constant() const { return flags & 1; }
    bool variable() const { return flags & 2; }
    bool relative() const { return flags & 4; }
    // The usage of value i of a variable field, or of array index i.
    uint32_t usage(uint32_t i) const;
};

// Every field of a report descriptor, in descriptor order, and the length of each report.
struct Layout {
    std::vector<Field> fields;
    bool numbered = false;  // reports start with a report ID byte
    // Bits of each report's data, by type and report ID.
    std::map<std::pair<ReportType, uint8_t>, uint32_t> bits;
};

// The layout of a report descriptor (the global items' Push and Pop included). Parsing stops
// at a malformed item: the fields before it stay.
Layout layout(const uint8_t* descriptor, size_t n);

// One report as a detail block ("HID Input Report", "HID Output Report"): its report ID, each
// usage with its value, the buttons pressed, the keys pressed by name. A report shorter than
// the descriptor says, or with a report ID it does not have, says so and shows what it can.
DetailBlock report(const Layout& layout, ReportType type, const uint8_t* data, size_t n);

// The layouts of the report descriptors decoded so far, by device address and interface.
class Reports
{
public:
    void describe(uint8_t address, uint8_t interface, const uint8_t* descriptor, size_t n);
    const Layout* find(uint8_t address, uint8_t interface) const;

private:
    std::map<std::pair<uint8_t, uint8_t>, std::shared_ptr<const Layout>> layouts;
};

}  // namespace hidfields
