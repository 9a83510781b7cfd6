// Rows of the packet view by store position, found by halving.
#include "packetrows.h"

#include "packetdetails.h"

#include <QAbstractItemModel>

namespace packetrows {

// Halving needs positions that never decrease from row to row. For rows at 0, 3, 5 and position 4,
// row 1 is too early and row 2 is not, giving 2.
int firstRowAtOrAfter(const QAbstractItemModel& packets, int position)
{
    int low = 0, high = packets.rowCount();
    while (low < high) {
        const int mid = low + (high - low) / 2;
        if (firstPacketOf(packets.index(mid, 0)) < position)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

int rowOfPacket(const QAbstractItemModel& packets, int position)
{
    const int row = firstRowAtOrAfter(packets, position);
    // The row may be one past the end, so it is checked before its packet is read.
    return row < packets.rowCount() && firstPacketOf(packets.index(row, 0)) == position ? row : -1;
}

}  // namespace packetrows
