// The shared packet cells of the row emission.
#include "packetcellcache.h"

namespace {

// A label is a small vocabulary; the bound keeps a decoder that puts numbers into labels from
// growing the cache without end.
constexpr size_t kLabelLimit = 4096;
// Distinct values a label may have and still be cached by value, and the longest such value.
constexpr size_t kValuesPerLabel = 64;
constexpr size_t kShortValue = 32;

}  // namespace

CellMap PacketCellCache::cell(std::string_view label, std::string_view value)
{
    auto it = labels.find(label);
    if (it == labels.end()) {
        if (labels.size() >= kLabelLimit) {
            labels.clear();
            labelTexts.clear();
        }
        Label l;
        l.prototype = packetLabelCell(label);
        labelTexts.emplace_back(label);
        it = labels.emplace(std::string_view(labelTexts.back()), std::move(l)).first;
    }
    Label& l = it->second;
    if (!l.varying) {
        const auto v = l.byValue.find(value);
        if (v != l.byValue.end())
            return v->second;
    }
    if (l.hasLast && l.lastValue == value)
        return l.lastCell;

    CellMap c = l.prototype;
    c.insert(cellkey::kValue, QString::fromUtf8(value.data(), int(value.size())));
    if (!l.varying) {
        if (value.size() <= kShortValue && l.byValue.size() < kValuesPerLabel) {
            l.values.emplace_back(value);
            l.byValue.emplace(std::string_view(l.values.back()), c);
        } else {
            l.varying = true;
            l.byValue.clear();
            l.values.clear();
        }
    }
    l.lastValue.assign(value.data(), value.size());
    l.lastCell = c;
    l.hasLast = true;
    return c;
}
