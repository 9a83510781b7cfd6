// Rows of the packet view by store position: its top-level items stand in store order.
#pragma once

class QAbstractItemModel;

namespace packetrows {

// The first top-level row whose packet is at or after a store position (rowCount when none).
int firstRowAtOrAfter(const QAbstractItemModel& packets, int position);
// The top-level row of a store position; -1 when the view does not show it.
int rowOfPacket(const QAbstractItemModel& packets, int position);

}  // namespace packetrows
