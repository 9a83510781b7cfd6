// The cells of the rows a record formats, appended to one line of a table.
#pragma once

#include "cells.h"
#include "packetcellcache.h"
#include "rowformat.h"

class LineSink : public rowformat::Sink
{
public:
    LineSink(PacketCellCache& cache, CellRow& out) : cells(cache), line(out) {}
    void row(RowQueueId, const char* label, const char* value) override { line.append(cells.cell(label, value)); }

private:
    PacketCellCache& cells;
    CellRow& line;
};
