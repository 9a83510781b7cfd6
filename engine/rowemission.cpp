// The row handlers: the decoder's row records become blocks and lines of the three views,
// handed to them in batches.
#include "interface.h"

#include "dataparse.h"
#include "packetqueue.h"
#include "parseresult.h"

void interface::emitParts(ViewId view, ViewOp op, const Parts& parts, bool newRow)
{
    if (!batch)
        flushBatch();
    ViewOpEntry e;
    e.view = view;
    e.op = op;
    e.partBegin = uint32_t(batch->parts.size());
    e.partCount = uint32_t(parts.size());
    batch->parts.insert(batch->parts.end(), parts.begin(), parts.end());
    // A table keeps its own line marks; a line added to a block starts a line of it, a line
    // that widens the last one does not.
    if (op == ViewOp::ParInfo || op == ViewOp::SubInfo || op == ViewOp::ParItem || op == ViewOp::SubItem) {
        for (uint32_t i = e.partBegin; i < e.partBegin + e.partCount; ++i)
            batch->parts[i].newRow = 0;
        if (newRow && e.partCount > 0)
            batch->parts[e.partBegin].newRow = 1;
    }
    batch->ops.push_back(e);
    markRowsPending();
}

void interface::package_handler()
{
    // The packet view's rows follow from the packet records themselves.
    parse_handler();
}

void interface::parse_handler()
{
    ParseQueue& queue = dataParser->getImageParseValue();
    while (!queue.empty()) {
        const ParseEntry entry = std::move(queue.front());
        queue.pop_front();
        if (!batch)
            flushBatch();
        const CellTable table = parseCells(entry.first, entry.second);
        Parts parts;
        for (const CellRow& line : table) {
            RowPart part;
            part.record = uint32_t(batch->eagerRows.size());
            part.queue = RowPart::Eager;
            part.newRow = 1;
            parts.push_back(part);
            batch->eagerRows.push_back(line);
            batch->eagerFirstPacket.push_back(entry.firstPacket);
        }
        emitParts(ViewId::Parse, ViewOp::AppendPar, parts, true);
    }
}

void interface::transfers_handler()
{
    TreeOps& tree = dataParser->treeOps();
    if (tree.ops.empty())
        return;
    if (!batch)
        flushBatch();
    if (!batch->ops.empty() || !batch->parts.empty()) {
        // The batch's own operations (the parse view's, few) stay first, their parts go after
        // the decoder's (many): only the few move, and the many go over by the swap below.
        const uint32_t base = uint32_t(tree.parts.size());
        tree.parts.insert(tree.parts.end(), batch->parts.begin(), batch->parts.end());
        for (ViewOpEntry& e : batch->ops)
            e.partBegin += base;
        tree.ops.insert(tree.ops.begin(), batch->ops.begin(), batch->ops.end());
        batch->ops.clear();
        batch->parts.clear();
    }
    // The batch takes the decoder's vectors as they are, and the decoder goes on in vectors as
    // large, so that neither regrows.
    batch->ops.swap(tree.ops);
    batch->parts.swap(tree.parts);
    tree.ops.reserve(batch->ops.size());
    tree.parts.reserve(batch->parts.size());
    markRowsPending();
}

void interface::useStore(const std::shared_ptr<const PacketStore>& store)
{
    if (store == batchStore)
        return;
    // Positions of one batch all point into one store.
    if (batch && (!batch->ops.empty() || !dataParser->treeOps().ops.empty() || !dataParser->pendingRecords().empty()))
        flushBatch(true);
    batchStore = store;
}

bool interface::mayHandOver() const
{
    return batchGate->hasRoom();
}

void interface::setBatchesOnTheirWay(int batches)
{
    batchGate->setLimit(batches);
}

void interface::flushBatch(bool always)
{
    const bool hasRows =
        batch && (!batch->ops.empty() || !dataParser->treeOps().ops.empty() || batch->packets > 0 ||
                  !dataParser->pendingRecords().empty() || (replayTotal > 0 && replayDone == replayTotal));
    // The views are behind: the open batch stays open and takes the next packets too, and goes
    // out once they have taken one (rowsPending stays set until then).
    if (hasRows && !always && !batchGate->hasRoom())
        return;
    if (hasRows) {
        // The transfers view's operations of the batch's passes go with it.
        transfers_handler();
        batch->ticket = BatchTicket(batchGate);
        batch->feed = dataParser->feedId();
        batch->firstRecord = dataParser->recordBase();
        dataParser->takeRecords(batch->records);
        batch->store = batchStore;
        batch->replayDone = replayDone;
        batch->replayTotal = replayTotal;
        batch->side = dataParser->sideStore();
        if (statusPending)
            batch->status = QStringLiteral("parsePackage: ") + QString::number(statusCount);
        statusPending = false;
        const QString status = batch->status;
        batch->handedOver.store(true, std::memory_order_release);
        emit rowsReady(RowBatchPtr(std::move(batch)));
        // Once per batch, ending on the latest count.
        if (!status.isEmpty())
            emit state_msg_snd(status);
    }
    rowsPending.store(false);
    batch = std::make_shared<RowBatch>();
    // The vectors of a batch the views are done with, already faulted in: the records and the
    // transfers view's operations are swapped into them as the batch goes out.
    BatchVectors spare;
    if (batchGate->takeSpare(spare)) {
        batch->records = std::move(spare.records);
        batch->ops = std::move(spare.ops);
        batch->parts = std::move(spare.parts);
    }
    if (!batchClock.isValid())
        batchClock.start();
    batchStarted = batchClock.elapsed();
}
