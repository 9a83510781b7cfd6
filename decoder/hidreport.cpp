// HID report descriptor items, their names, usage tables and the report descriptor block.
#include "hidreport.h"

#include <algorithm>
#include <cstdio>

namespace hidreport {

namespace {

// Splits a HID report descriptor into items and renders them as a detail block with one line per
// item. The parser walks the bytes once and records each item's offset, size and little-endian
// data. The block builder then goes through the items in order, carrying the Usage Page in force,
// because most usages can only be named together with it. Items hold offsets and not copies of
// their bytes, so rendering needs the same buffer that was parsed. Malformed input is not thrown:
// the items before it stay, and the reason comes back as text that closes the block.
constexpr uint8_t kLongItemPrefix = 0xFE;

struct Name {
    unsigned code;
    const char* name;
};

// Indexed by the four-bit tag, so this table and the two after it need exactly 16 entries in tag
// order. A nullptr entry marks a tag that itemName reports as "Reserved".
constexpr const char* kMainNames[16] = {
    nullptr, nullptr,  nullptr,      nullptr,   nullptr,          nullptr, nullptr, nullptr,
    "Input", "Output", "Collection", "Feature", "End Collection", nullptr, nullptr, nullptr,
};
// clang-format off
constexpr const char* kGlobalNames[16] = {
    "Usage Page", "Logical Minimum", "Logical Maximum", "Physical Minimum", "Physical Maximum",
    "Unit Exponent", "Unit", "Report Size", "Report ID", "Report Count", "Push", "Pop",
    nullptr, nullptr, nullptr, nullptr,
};
constexpr const char* kLocalNames[16] = {
    "Usage", "Usage Minimum", "Usage Maximum", "Designator Index", "Designator Minimum",
    "Designator Maximum", nullptr, "String Index", "String Minimum", "String Maximum",
    "Delimiter", nullptr, nullptr, nullptr, nullptr, nullptr,
};

constexpr Name kPages[] = {
    {0x01, "Generic Desktop Controls"}, {0x02, "Simulation Controls"}, {0x03, "VR Controls"},
    {0x04, "Sport Controls"}, {0x05, "Game Controls"}, {0x06, "Generic Device Controls"},
    {0x07, "Keyboard/Keypad"}, {0x08, "LED"}, {0x09, "Button"}, {0x0A, "Ordinal"},
    {0x0B, "Telephony"}, {0x0C, "Consumer"}, {0x0D, "Digitizer"}, {0x0F, "PID Page"},
    {0x10, "Unicode"}, {0x14, "Alphanumeric Display"}, {0x40, "Medical Instruments"},
};

constexpr Name kGenericDesktop[] = {
    {0x01, "Pointer"}, {0x02, "Mouse"}, {0x04, "Joystick"}, {0x05, "Game Pad"},
    {0x06, "Keyboard"}, {0x07, "Keypad"}, {0x08, "Multi-axis Controller"},
    {0x09, "Tablet PC System Controls"}, {0x30, "X"}, {0x31, "Y"}, {0x32, "Z"}, {0x33, "Rx"},
    {0x34, "Ry"}, {0x35, "Rz"}, {0x36, "Slider"}, {0x37, "Dial"}, {0x38, "Wheel"},
    {0x39, "Hat switch"}, {0x3A, "Counted Buffer"}, {0x3B, "Byte Count"},
    {0x3C, "Motion Wakeup"}, {0x3D, "Start"}, {0x3E, "Select"}, {0x40, "Vx"}, {0x41, "Vy"},
    {0x42, "Vz"}, {0x43, "Vbrx"}, {0x44, "Vbry"}, {0x45, "Vbrz"}, {0x46, "Vno"},
    {0x80, "System Control"}, {0x81, "System Power Down"}, {0x82, "System Sleep"},
    {0x83, "System Wake Up"}, {0x84, "System Context Menu"}, {0x85, "System Main Menu"},
    {0x86, "System App Menu"}, {0x90, "D-pad Up"}, {0x91, "D-pad Down"},
    {0x92, "D-pad Right"}, {0x93, "D-pad Left"},
};

// Holds only the usages that follow no pattern. Letters, digits, F1 to F24 and keypad 1 to 9 are
// computed in usageName before this table is searched, so an entry for one of those would never be
// reached.
constexpr Name kKeyboard[] = {
    {0x00, "No event indicated"}, {0x01, "Keyboard ErrorRollOver"}, {0x02, "Keyboard POSTFail"},
    {0x03, "Keyboard ErrorUndefined"}, {0x28, "Keyboard Return (ENTER)"},
    {0x29, "Keyboard ESCAPE"}, {0x2A, "Keyboard DELETE (Backspace)"}, {0x2B, "Keyboard Tab"},
    {0x2C, "Keyboard Spacebar"}, {0x2D, "Keyboard - and (underscore)"},
    {0x2E, "Keyboard = and +"}, {0x2F, "Keyboard [ and {"}, {0x30, "Keyboard ] and }"},
    {0x31, "Keyboard \\ and |"}, {0x32, "Keyboard Non-US # and ~"}, {0x33, "Keyboard ; and :"},
    {0x34, "Keyboard ' and \""}, {0x35, "Keyboard Grave Accent and Tilde"},
    {0x36, "Keyboard , and <"}, {0x37, "Keyboard . and >"}, {0x38, "Keyboard / and ?"},
    {0x39, "Keyboard Caps Lock"}, {0x46, "Keyboard PrintScreen"}, {0x47, "Keyboard Scroll Lock"},
    {0x48, "Keyboard Pause"}, {0x49, "Keyboard Insert"}, {0x4A, "Keyboard Home"},
    {0x4B, "Keyboard PageUp"}, {0x4C, "Keyboard Delete Forward"}, {0x4D, "Keyboard End"},
    {0x4E, "Keyboard PageDown"}, {0x4F, "Keyboard RightArrow"}, {0x50, "Keyboard LeftArrow"},
    {0x51, "Keyboard DownArrow"}, {0x52, "Keyboard UpArrow"}, {0x53, "Keypad Num Lock and Clear"},
    {0x54, "Keypad /"}, {0x55, "Keypad *"}, {0x56, "Keypad -"}, {0x57, "Keypad +"},
    {0x58, "Keypad ENTER"}, {0x62, "Keypad 0 and Insert"}, {0x63, "Keypad . and Delete"},
    {0x64, "Keyboard Non-US \\ and |"}, {0x65, "Keyboard Application"}, {0x66, "Keyboard Power"},
    {0x67, "Keypad ="}, {0xE0, "Keyboard LeftControl"}, {0xE1, "Keyboard LeftShift"},
    {0xE2, "Keyboard LeftAlt"}, {0xE3, "Keyboard Left GUI"}, {0xE4, "Keyboard RightControl"},
    {0xE5, "Keyboard RightShift"}, {0xE6, "Keyboard RightAlt"}, {0xE7, "Keyboard Right GUI"},
};
// clang-format on

constexpr Name kLeds[] = {
    {0x01, "Num Lock"}, {0x02, "Caps Lock"}, {0x03, "Scroll Lock"},    {0x04, "Compose"}, {0x05, "Kana"},
    {0x06, "Power"},    {0x07, "Shift"},     {0x08, "Do Not Disturb"}, {0x09, "Mute"},
};

// clang-format off
constexpr Name kConsumer[] = {
    {0x01, "Consumer Control"}, {0x02, "Numeric Key Pad"}, {0x03, "Programmable Buttons"},
    {0x04, "Microphone"}, {0x05, "Headphone"}, {0x06, "Graphic Equalizer"}, {0x30, "Power"},
    {0x40, "Menu"}, {0xB0, "Play"}, {0xB1, "Pause"}, {0xB2, "Record"}, {0xB3, "Fast Forward"},
    {0xB4, "Rewind"}, {0xB5, "Scan Next Track"}, {0xB6, "Scan Previous Track"}, {0xB7, "Stop"},
    {0xB8, "Eject"}, {0xCD, "Play/Pause"}, {0xE0, "Volume"}, {0xE2, "Mute"},
    {0xE9, "Volume Increment"}, {0xEA, "Volume Decrement"},
    {0x183, "AL Consumer Control Configuration"}, {0x18A, "AL Email Reader"},
    {0x192, "AL Calculator"}, {0x194, "AL Local Machine Browser"}, {0x221, "AC Search"},
    {0x223, "AC Home"}, {0x224, "AC Back"}, {0x225, "AC Forward"}, {0x226, "AC Stop"},
    {0x227, "AC Refresh"}, {0x22A, "AC Bookmarks"}, {0x238, "AC Pan"},
};
// clang-format on

constexpr const char* kCollections[] = {
    "Physical", "Application", "Logical", "Report", "Named Array", "Usage Switch", "Usage Modifier",
};

// Linear search in which the first match wins. The array size is deduced, so a table can grow
// without a count to update. The nullptr for a missing code must be handled before a std::string
// is made from the result.
template <size_t N>
const char* find(const Name (&table)[N], unsigned code)
{
    for (const Name& n : table)
        if (n.code == code)
            return n.name;
    return nullptr;
}

// Data, Array/Variable, Absolute/Relative always; the other bits only when set.
std::string mainFlags(const Item& item)
{
    // Data 0x02 gives "Data, Variable, Absolute" and 0x01 gives "Constant, Array, Absolute". An
    // item without data bytes has data 0 and reads "Data, Array, Absolute".
    const uint32_t f = item.data;
    std::string s = (f & 0x01) ? "Constant" : "Data";
    s += (f & 0x02) ? ", Variable" : ", Array";
    s += (f & 0x04) ? ", Relative" : ", Absolute";
    if (f & 0x08)
        s += ", Wrap";
    if (f & 0x10)
        s += ", Non Linear";
    if (f & 0x20)
        s += ", No Preferred";
    if (f & 0x40)
        s += ", Null State";
    if ((f & 0x80) && item.tag != 0x8)  // bit 7 is reserved for Input
        s += ", Volatile";
    // Bit 8 lies in the second data byte, so only an item with two or four data bytes can set it.
    if (f & 0x100)
        s += ", Buffered Bytes";
    return s;
}

// The pointer must be the start of the buffer given to parse, since the item's offset counts from
// there.
std::string dataText(const Item& item, const uint8_t* p)
{
    // The data of a long item follows its prefix, size and tag bytes. It is read from the buffer
    // because the item keeps only the first four bytes.
    if (item.type == ItemType::Long)
        return hexBytes(p + item.offset + 3, item.size);
    if (item.size == 0)
        return std::string();
    char s[16];
    // Two digits per data byte keep the item's size visible: the value 5 is "0x05" in one byte and
    // "0x0005" in two. The longest result, "0x" and eight digits, fits the buffer with its
    // terminator.
    snprintf(s, sizeof s, "0x%0*x", 2 * item.size, unsigned(item.data));
    return s;
}

}  // namespace

// Each pass either returns or moves at least one byte forward, so the loop ends for any input.
// Empty input gives no items and no error.
Parsed parse(const uint8_t* p, size_t n)
{
    Parsed out;
    size_t i = 0;
    while (i < n) {
        Item item;
        item.offset = i;
        const uint8_t prefix = p[i];
        // Must be tested before the short form: 0xFE would also split into tag 15, type 3 and size
        // code 2, and be taken for a reserved item with two data bytes.
        if (prefix == kLongItemPrefix) {
            // The size and tag bytes are read next, so all three header bytes have to be inside
            // the buffer first.
            if (i + 3 > n) {
                out.error = "long item at byte " + std::to_string(i) + " cut by the end";
                out.errorOffset = i;
                return out;
            }
            item.type = ItemType::Long;
            item.size = p[i + 1];
            item.tag = p[i + 2];
            // The header is known to fit here, so the count of bytes left in the message cannot
            // wrap below zero.
            if (i + 3 + item.size > n) {
                out.error = "long item at byte " + std::to_string(i) + " needs " + std::to_string(item.size) +
                            " data bytes, " + std::to_string(n - i - 3) + " left";
                out.errorOffset = i;
                return out;
            }
            // Stops at four bytes because data has 32 bits and a larger shift would be undefined.
            for (size_t k = 0; k < item.size && k < 4; ++k)
                item.data |= uint32_t(p[i + 3 + k]) << (8 * k);
            i += 3 + item.size;
        } else {
            // Size code 3 means four bytes, not three. For example, prefix 0x26 has size code 2,
            // type 1 and tag 2, a two-byte Logical Maximum; the bytes FF 00 after it give 255.
            static const uint8_t kSizes[] = {0, 1, 2, 4};
            item.size = kSizes[prefix & 3];
            item.type = ItemType((prefix >> 2) & 3);
            item.tag = prefix >> 4;
            if (i + 1 + item.size > n) {
                out.error = "item at byte " + std::to_string(i) + " needs " + std::to_string(item.size) +
                            " data bytes, " + std::to_string(n - i - 1) + " left";
                out.errorOffset = i;
                return out;
            }
            // The cast comes before the shift so that a high top byte does not overflow a signed
            // int.
            for (size_t k = 0; k < item.size; ++k)
                item.data |= uint32_t(p[i + 1 + k]) << (8 * k);
            i += 1 + item.size;
        }
        // Reached only by complete items, so whatever is in the list can have its data read from
        // the buffer.
        out.items.push_back(item);
    }
    return out;
}

const char* itemName(const Item& item)
{
    const char* name = nullptr;
    switch (item.type) {
    case ItemType::Main: name = kMainNames[item.tag & 15]; break;
    case ItemType::Global: name = kGlobalNames[item.tag & 15]; break;
    case ItemType::Local: name = kLocalNames[item.tag & 15]; break;
    case ItemType::Long: return "Long Item";
    case ItemType::Reserved: break;
    }
    return name ? name : "Reserved";
}

int32_t signedData(const Item& item)
{
    // The sign bit is that of the item's own width: 0x81 in one byte is -127, while 0x0081 in two
    // bytes is 129. An item without data gives 0.
    switch (item.size) {
    case 1: return int8_t(item.data);
    case 2: return int16_t(item.data);
    default: return int32_t(item.data);
    }
}

const char* usagePageName(unsigned page)
{
    if (const char* n = find(kPages, page))
        return n;
    return page >= 0xFF00 ? "Vendor-defined" : "";
}

std::string usageName(unsigned page, unsigned usage)
{
    const char* n = nullptr;
    switch (page) {
    case 0x01: n = find(kGenericDesktop, usage); break;
    case 0x07:
        if (usage >= 0x04 && usage <= 0x1D)
            return std::string("Keyboard ") + char('a' + usage - 0x04) + " and " + char('A' + usage - 0x04);
        // The digit keys run from 1 to 9 and then 0, hence the remainder: 0x1E gives "1 and !",
        // and 0x27 gives 10 % 10, "0 and )".
        if (usage >= 0x1E && usage <= 0x27)
            return "Keyboard " + std::to_string((usage - 0x1D) % 10) + " and " + "!@#$%^&*()"[usage - 0x1E];
        if (usage >= 0x3A && usage <= 0x45)
            return "Keyboard F" + std::to_string(usage - 0x39);
        // F13 to F24 sit apart from F1 to F12: 0x68 gives 13 and 0x73 gives 24.
        if (usage >= 0x68 && usage <= 0x73)
            return "Keyboard F" + std::to_string(usage - 0x68 + 13);
        if (usage >= 0x59 && usage <= 0x61)
            return "Keypad " + std::to_string(usage - 0x58);
        n = find(kKeyboard, usage);
        break;
    case 0x08: n = find(kLeds, usage); break;
    case 0x09: return usage == 0 ? "No button pressed" : "Button " + std::to_string(usage);
    case 0x0C: n = find(kConsumer, usage); break;
    default: break;
    }
    // A std::string must not be built from nullptr, so an unknown page or usage becomes empty
    // text.
    return n ? n : "";
}

DetailBlock block(const uint8_t* p, size_t n)
{
    DetailBlock out;
    out.name = "HID Report Descriptor";
    DetailWriter w(out);
    const Parsed parsed = parse(p, n);
    unsigned page = 0;  // the Usage Page in force
    // Push saves the global items and Pop restores them; of them only the Usage Page names
    // anything here.
    std::vector<unsigned> pushed;
    for (const Item& item : parsed.items) {
        std::string description;
        if (item.type == ItemType::Global) {
            switch (item.tag) {
            // Push saves a copy and leaves the current page in force.
            case 0xA: pushed.push_back(page); break;
            case 0xB:
                // A Pop without a matching Push keeps the current page; taking from an empty
                // vector would be undefined.
                if (!pushed.empty()) {
                    page = pushed.back();
                    pushed.pop_back();
                }
                break;
            case 0x0:
                page = item.data & 0xFFFF;
                description = usagePageName(page);
                break;
            // These four limits are signed, so a maximum of 255 needs two data bytes; a single
            // 0xFF shows as -1.
            case 0x1:
            case 0x2:
            case 0x3:
            case 0x4: description = std::to_string(signedData(item)); break;
            case 0x5:
                // The low four bits are a two's complement number from -8 to 7: 0x0E becomes 14 -
                // 16 = -2.
                description = std::to_string(item.data & 8 ? int(item.data & 15) - 16 : int(item.data & 15));
                break;
            case 0x7:
            case 0x8:
            case 0x9: description = std::to_string(item.data); break;
            default: break;
            }
        } else if (item.type == ItemType::Local && item.tag <= 0x2) {
            // A 4-byte usage names its page in its upper half.
            const unsigned usagePage = item.size == 4 ? item.data >> 16 : page;
            // With data 0x00090001 in four bytes this looks up page 0x09, usage 1, "Button 1". The
            // page in force is not changed by it.
            description = usageName(usagePage, item.data & 0xFFFF);
        } else if (item.type == ItemType::Main) {
            // Only Input, Output and Feature carry these flags. A Collection's data is its kind,
            // so 1 is "Application", and the bound of 7 must match the length of kCollections. End
            // Collection gets no description.
            if (item.tag == 0x8 || item.tag == 0x9 || item.tag == 0xB)
                description = mainFlags(item);
            else if (item.tag == 0xA)
                description = item.data < 7                            ? kCollections[item.data]
                              : item.data >= 0x80 && item.data <= 0xFF ? "Vendor-defined"
                                                                       : "Reserved";
        } else if (item.type == ItemType::Long) {
            char tag[32];
            snprintf(tag, sizeof tag, "bLongItemTag 0x%02x", item.tag);
            description = tag;
        }
        w.text(itemName(item), dataText(item, p), description);
    }
    // Written after the complete items, with up to eight bytes from where parsing stopped. The
    // offset is below n whenever an error is set, so the subtraction cannot wrap.
    if (!parsed.error.empty())
        w.text("Malformed Item", hexBytes(p + parsed.errorOffset, std::min<size_t>(n - parsed.errorOffset, 8)),
               parsed.error);
    return out;
}

}  // namespace hidreport
