// HID report descriptors: the item parser and the "HID Report Descriptor" block.
#pragma once

#include "detailblock.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hidreport {

enum class ItemType : uint8_t { Main = 0, Global = 1, Local = 2, Reserved = 3, Long = 4 };

struct Item {
    size_t offset = 0;  // of its prefix byte
    ItemType type = ItemType::Main;
    uint8_t tag = 0;    // bTag; bLongItemTag for a long item
    uint8_t size = 0;   // data bytes
    uint32_t data = 0;  // little-endian; the first four bytes of a long item's data
};

struct Parsed {
    std::vector<Item> items;
    // Empty when every byte was parsed; otherwise why parsing stopped at errorOffset.
    std::string error;
    size_t errorOffset = 0;
};

// Splits a report descriptor into its items; stops at the first item whose data runs past
// the end.
Parsed parse(const uint8_t* p, size_t n);

// "Usage Page", "Input", ...; "Long Item"; "Reserved" for a tag with no defined meaning.
const char* itemName(const Item& item);
// The item's data as a signed number (Logical Minimum and the like).
int32_t signedData(const Item& item);

const char* usagePageName(unsigned page);
// Name of a usage of a page; "" when not in this decoder's tables.
std::string usageName(unsigned page, unsigned usage);

// One line per item: name, data in hex, description (usage page and usage names, collection
// kinds, main item flags); a malformed item ends the block with a "Malformed Item" line.
DetailBlock block(const uint8_t* p, size_t n);

}  // namespace hidreport
