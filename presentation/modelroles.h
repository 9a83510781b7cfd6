// Item data roles of the three views' model, besides the item's CellTable.
#pragma once

#include <Qt>

namespace ModelRole {
// QVariant<CellTable>: the block the delegates paint.
constexpr int Table = Qt::UserRole;
// int: 0-based position in the packet store of the item's first packet (a packet item: its own
// packet; a transaction or transfer: its first packet; a parse block: the SETUP of its
// request); -1 when the item has none.
constexpr int FirstPacket = Qt::UserRole + 1;
// QString: why the item's packet is damaged ("bad CRC5 (expected 0x.., found 0x..)"), empty
// when it is sound. Set on packet-view items only.
constexpr int Error = Qt::UserRole + 2;
// int, an ItemKind: what the item stands for.
constexpr int Kind = Qt::UserRole + 3;
// int: the address and the endpoint of the item's token: a packet's (itself for a SETUP, IN,
// OUT or PING, else the last of those decoded before it), a transaction's or transfer's; -1
// when it has none (a SOF, a SPLIT, a block of the parse view).
constexpr int Address = Qt::UserRole + 4;
constexpr int Endpoint = Qt::UserRole + 5;
// QString: a transaction's or transfer's result as its "State" cell shows it ("Success",
// "Failed", "Incomplete"); empty when it has none yet or is no such item.
constexpr int Result = Qt::UserRole + 6;
// int, a PacketKind: a packet item's (and its field line's) token, data or handshake; 0 for
// other items.
constexpr int PidKind = Qt::UserRole + 7;
}  // namespace ModelRole

enum class ItemKind : int {
    Other = 0,         // a block of the parse view, rows given as cells
    Packet = 1,        // a packet: the packet view's rows, the transfers view's packet blocks
    PacketFields = 2,  // the packet view's field line under its packet
    Transaction = 3,
    Transfer = 4,
};
