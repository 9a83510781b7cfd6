// The row handlers: the decoder's row queues become cells, lines and blocks for the three views.
#include "interface.h"

#include "dataparse.h"
#include "parseresult.h"

namespace {

const QString kNoName = QStringLiteral("");

// Emptying a table or row by assignment only drops a reference when a queued signal still
// shares it; clear() would first copy the shared data.
template <typename V>
void reset(V& v)
{
    v = V();
}

}  // namespace

CellMap interface::cell(const std::string& label, const std::string& value)
{
    return cellCache.cell(label, value);
}

bool interface::drain(RowQueue& queue, CellRow& row, bool emptyRow)
{
    if (queue.empty())
        return false;
    if (emptyRow)
        reset(row);
    row.reserve(row.size() + int(queue.size()));
    for (const RowPair& entry : queue)
        row.append(cellCache.cell(entry.first.view(), entry.second.view()));
    queue.clear();
    return true;
}

void interface::package_handler()
{
    static CellTable tableData;
    dataParse& d = *dataParser;
    CellRow row;

    if (drain(d.getImagePackageRawInfo(), row, true))
        tableData.append(row);
    if (drain(d.getImagePackageRawValue(), row, true)) {
        tableData.append(row);
        emit imageModelAppendRowPar(kNoName, tableData);
        reset(tableData);
    }
    if (drain(d.getImagePackageRawParseInfo(), row, true))
        tableData.append(row);
    if (drain(d.getImagePackageRawParseValue(), row, true)) {
        tableData.append(row);
        emit imageModelAppendRowSub(kNoName, tableData);
        reset(tableData);
    }
    parse_handler();
}

void interface::parse_handler()
{
    static CellTable tableData;
    ParseQueue& queue = dataParser->getImageParseValue();
    while (!queue.empty()) {
        const ParseEntry entry = std::move(queue.front());
        queue.pop_front();
        reset(tableData);
        tableData = parseCells(entry.first, entry.second);
        emit parseModelAppendRowPar(kNoName, tableData);
        reset(tableData);
    }
}

void interface::transaction_handler(unsigned char flags)
{
    static CellTable tableData;
    static CellTable tableDataPar;
    hierarchy_rows(flags, false, tableData, tableDataPar);
}

void interface::transfer_handler(unsigned char flags)
{
    static CellTable tableData;
    static CellTable tableDataPar;
    hierarchy_rows(flags, true, tableData, tableDataPar);
}

// Both hierarchies run the same steps. In transaction mode the transfer queues are drained
// and dropped, transactions are top-level blocks and their packets second-level ones; in
// transfer mode the transfer is the top-level block, one level above both.
void interface::hierarchy_rows(unsigned char flags, bool transferMode, CellTable& tableData,
                               CellTable& tableDataPar)
{
    dataParse& d = *dataParser;
    CellRow transferRow;
    CellRow row;

    if (ParseResult::has(flags, ParseResult::TransferClosed)) {
        // Transfer end: the end info widens the transfer block's last line, the values add a line.
        if (drain(d.getImageTransferEndInfo(), transferRow, true) && transferMode)
            emit dataModelAppendRowParInfo(transferRow);
        reset(transferRow);
        drain(d.getImageTransferValue(), transferRow, false);
        drain(d.getImageTransferEndValue(), transferRow, false);
        if (transferMode && !transferRow.isEmpty())
            emit dataModelAppendRowParItem(transferRow);
    }
    if (ParseResult::has(flags, ParseResult::TransferOpened)) {
        if (drain(d.getImageTransferInfo(), transferRow, true) && transferMode)
            tableDataPar.append(transferRow);
        if (transferMode && !tableDataPar.isEmpty()) {
            emit dataModelAppendRowPar(kNoName, tableDataPar);
            reset(tableDataPar);
        }
    }
    if (ParseResult::has(flags, ParseResult::TransactionClosed)) {
        if (drain(d.getImageTransactionEndInfo(), row, true)) {
            if (transferMode)
                emit dataModelAppendRowSubInfo(row);
            else
                emit dataModelAppendRowParInfo(row);
        }
        reset(row);
        drain(d.getImageTransactionValue(), row, false);
        drain(d.getImageTransactionEndValue(), row, false);
        if (!row.isEmpty()) {
            if (transferMode)
                emit dataModelAppendRowSubItem(row);
            else
                emit dataModelAppendRowParItem(row);
        }
    }
    if (ParseResult::has(flags, ParseResult::TransactionOpened)) {
        if (drain(d.getImageTransactionInfo(), row, true))
            tableData.append(row);
        if (!tableData.isEmpty()) {
            if (transferMode)
                emit dataModelAppendRowSub(kNoName, tableData);
            else
                emit dataModelAppendRowPar(kNoName, tableData);
            reset(tableData);
        }
    }
    if (drain(d.getImagePackageInfo(), row, true))
        tableData.append(row);
    if (drain(d.getImagePackageValue(), row, true)) {
        tableData.append(row);
        if (transferMode)
            emit dataModelAppendRowSubSub(kNoName, tableData);
        else
            emit dataModelAppendRowSub(kNoName, tableData);
        reset(tableData);
    }
}
