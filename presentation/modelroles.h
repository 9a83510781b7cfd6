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
}  // namespace ModelRole
