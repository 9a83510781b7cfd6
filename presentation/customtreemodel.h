// The item model behind the three tree views: blocks of row records grown into a tree of three
// levels, formatted into cell tables only when a view asks for them.
#pragma once

#include "cells.h"
#include "chunkedvector.h"
#include "displayfiltermatch.h"
#include "feedgate.h"
#include "rowformat.h"
#include "rowrecords.h"

#include <QAbstractItemModel>
#include <QElapsedTimer>
#include <QHash>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class PacketCellCache;
class QTimer;

// The records of one feed (a decoder's life) and where their bytes are, shared by the three
// models that show them. Changed on the GUI thread only, under the gate, which another thread
// holds for reading while it reads them or the models.
struct RowFeedData {
    mutable FeedGate gate;
    uint64_t feed = 0;
    uint32_t offset = 0;  // added to the decoder's record numbers of this feed
    uint32_t base = 0;    // number of records[0]
    ChunkedVector<RowRecord> records;
    // Stores by the first record whose positions point into them, oldest first.
    std::vector<std::pair<uint32_t, std::shared_ptr<const PacketStore>>> stores;
    std::shared_ptr<const PacketStore> side;

    const RowRecord* record(uint32_t id) const
    {
        return id >= base && id - base < records.size() ? &records[id - base] : nullptr;
    }
    const PacketStore* storeOf(uint32_t id) const;
    // Forgets every record (the views showing them were cleared).
    void reset();
};

// Every item carries one CellTable under ModelRole::Table; the delegates paint it. New rows
// attach to the most recently appended parent, or to the open block their operation names,
// in the order the worker produced them.
class CustomTreeModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    explicit CustomTreeModel(QObject* parent);
    ~CustomTreeModel() override;

    // Removes every row and the header labels, and forgets the last parents.
    void clearAll();
    void setHorizontalHeaderLabels(const QStringList& labels);

    // The records the model's parts refer to; shared with the other views of the same feed.
    void setFeed(std::shared_ptr<RowFeedData> feed);
    const std::shared_ptr<RowFeedData>& feed() const { return feedData; }
    // Makes this the packet view: every packet record of the batches is a top-level row (its
    // number and time, its name and raw bytes) with one child (its kind and fields). The rows
    // follow from the record numbers: the model keeps only the record number of every
    // kPacketStride-th row, and a batch carries no operations for the packet view. Rows given
    // by the table slots (tests, pictures) keep the model a plain tree until it is cleared;
    // once packet rows are shown the slots do nothing.
    void setPacketRows();
    bool packetRows() const { return packetMode; }

    // Applies the operations of batch b for view `view`, announcing one insertion per parent.
    void applyBatch(const RowBatch& b, ViewId view);
    // The same for the operations numbered in ops (all of them for view).
    void applyBatch(const RowBatch& b, ViewId view, const std::vector<uint32_t>& ops);

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Sets an item's ModelRole::Table to any value (tests, painting checks); a later Info or
    // Item extension of it needs a CellTable there.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    // What the item is and what it names, from its records (the Kind, Address, Endpoint,
    // Result and PidKind roles).
    QVariant factOf(const QModelIndex& index, int role) const;
    // The formatted table of an item (what ModelRole::Table holds).
    CellTable tableOf(const QModelIndex& index) const;

    // The texts of the records a reader formatted last, by queue, so that a packet's rows in
    // the transfers view (its block's two lines, its transaction's value line) are formatted
    // once. Good while the reader holds the feed's gate: clear() it each time it takes it.
    struct LineCache {
        struct Entry {
            uint32_t id = 0xFFFFFFFFu;
            std::string text[kRowQueueCount];  // the queue's cells as the line shows them
            uint16_t cells[kRowQueueCount] = {};
        };
        Entry entries[16];
        unsigned next = 0;
        void clear()
        {
            for (Entry& e : entries)
                e.id = 0xFFFFFFFFu;
        }
    };
    // Appends the UTF-8 text of the item's line, as itemtext::itemLine gives it, to out. For a
    // thread other than the model's, holding the feed's gate for reading: it keeps no table.
    void appendLineText(const QModelIndex& index, std::string& out, LineCache& recent) const;

    // Forgets the formatted tables it keeps; the next request formats again.
    void dropFormattedTables();
    // Rewrites each table as it is formatted, before it is cached (the window's time display
    // format); empty: the tables as the rows format them.
    using TableFilter = std::function<void(const QModelIndex&, CellTable&)>;
    void setTableFilter(TableFilter filter)
    {
        const FeedGate::Write hold(feedData->gate);
        tableFilter = std::move(filter);
    }

    // Bytes the model holds for its items (not the formatted tables it keeps for a while).
    size_t bytesHeld() const;

    // Shows only the top-level items that hold a packet record the matcher matches (null:
    // every item); the rows are then added as showFiltered() decides them.
    void setRowFilter(const FilterMatcher* matcher);
    // Decides at most budget more top-level items and shows those that match (with hold, keeps
    // them for showHeld(): a view lays out all its rows at each insertion, so a long run shows
    // its rows at once at its end); true when every item the matcher has decided so far is done.
    bool showFiltered(uint32_t budget, bool hold = false);
    void showHeld();

public slots:
    // Blocks given as cells at once (the name is not kept: the delegates paint the cells).
    void appendRowPar(const QString& package_name, const CellTable& tableData);
    void appendRowSub(const QString& package_name, const CellTable& tableData);
    void appendRowSubSub(const QString& package_name, const CellTable& tableData);
    void appendRowParInfo(const CellRow& tableData);
    void appendRowParItem(const CellRow& tableData);
    void appendRowSubInfo(const CellRow& itemData);
    void appendRowSubItem(const CellRow& itemData);

private:
    // A node's children: a run of nodes of the level below, or, once a child came after other
    // nodes of its level (a transfer's transaction after other transfers' rows), the list
    // first & ~kList of their numbers, in order (see ListHead).
    struct Children {
        uint32_t first = 0;
        uint32_t count = 0;
    };
    static constexpr uint32_t kList = 0x80000000u;
    // A RowPart and the distance to the next part of its node: 0 at the end of the chain,
    // kFar when the next part is further than 16 bits reach (then in farNext). A node's parts
    // are mostly added together, so the next one is nearly always the following part.
    struct Part {
        uint32_t record = 0;
        uint8_t queue = 0;
        uint8_t newRow = 0;
        uint16_t next = 0;
    };
    static_assert(sizeof(Part) == 8, "a part is 8 bytes");
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    static constexpr uint16_t kFar = 0xFFFF;
    uint32_t nextPart(uint32_t p) const;

    // Levels 0 (top), 1 and 2; a node is its place in its level's arrays. Each node has its
    // first part, nodes of levels 1 and 2 their parent, nodes of levels 0 and 1 their children.
    // A node's parts are a chain through `parts`; only nodes that still grow keep where their
    // chain ends: the last top-level and second-level node (rootLast, subLast) and the open
    // keyed blocks. An index's internal id holds (level << 32 | node).
    static quintptr idOf(int level, uint32_t node) { return quintptr(level) << 32 | node; }
    static int levelOf(const QModelIndex& i) { return int(i.internalId() >> 32); }
    static uint32_t nodeOf(const QModelIndex& i) { return uint32_t(i.internalId() & 0xFFFFFFFFu); }
    QModelIndex indexOf(int level, uint32_t node) const;
    // The row-th child of a node of the given level, and the row of a node among its siblings.
    uint32_t childAt(int level, uint32_t node, uint32_t row) const;
    uint32_t rowOf(int level, uint32_t node) const;
    // Makes child (the newest node of level + 1) the last child of node.
    void appendChild(int level, uint32_t node, uint32_t child);

    // A keyed block that still takes rows.
    struct OpenNode {
        uint32_t key;
        int level;
        uint32_t node;
        uint32_t last;
    };
    OpenNode* findOpen(uint32_t key);
    void applyKeyed(const ViewOpEntry& e, const RowPart* parts, uint32_t n);

    void beginChange();
    void endChange();
    // One operation; parts[0..n) with their line marks.
    void apply(ViewOp op, const RowPart* parts, uint32_t n);
    // Appends parts to the chain that starts at first and ends at last (both kNone when it is
    // empty); both are updated.
    void addParts(uint32_t& first, uint32_t& last, const RowPart* parts, uint32_t n);
    void changed(int level, uint32_t node);
    bool extensible(int level, uint32_t node, uint32_t& last);
    uint32_t eagerLine(const CellRow& row, int firstPacket);
    // Whether rows handed in as cells are shown: not while the model shows packets from records.
    bool takesEagerRows();
    void applyEager(ViewOp op, const RowPart* given, uint32_t n);
    // An item's lines, one out.row() each, their cells through out.format() and out.cells().
    template <typename Lines>
    void buildLines(int level, uint32_t node, Lines& out) const;
    // The table of an item as formatted from its records (no override, no table filter).
    CellTable formatTable(const QModelIndex& index, PacketCellCache& cellCache) const;
    // The first part of an item, kNone when it has none.
    uint32_t firstPartOf(const QModelIndex& index) const;
    // A packet's block in the transfers view (its number and direction line, its fields line)
    // is kept as kLeaf | its record number in place of its first part: it has no parts.
    static constexpr uint32_t kLeaf = 0x80000000u;
    static bool isLeaf(uint32_t first) { return first != kNone && (first & kLeaf); }
    // The record of parts p[0..n) when they are exactly such a block, else kNone.
    uint32_t packetBlockOf(const RowPart* p, uint32_t n) const;
    // The record a first part names: the leaf's, or the part's (kNone for an eager line).
    uint32_t recordOfFirst(uint32_t first) const;
    // A part that stands for the transaction value rows of the node's packet blocks, in order:
    // a closed transaction's value line repeats its packets' records.
    static constexpr uint8_t kChildValues = 0xFE;
    // Whether parts p[0..n) are exactly the value rows of the packet blocks under the node.
    bool valuesOfChildren(int level, uint32_t node, const RowPart* p, uint32_t n) const;
    // The records of the packet blocks under a node that have transaction value rows.
    template <typename F>
    void forChildValues(int level, uint32_t node, F&& f) const;
    // The lines record id puts into queues a and b, each a line when the record has rows there.
    void recordLines(uint32_t id, RowQueueId a, RowQueueId b, CellTable& table) const;
    uint32_t nodeCount(int level) const
    {
        return level == 0 && packetMode ? packetCount : uint32_t(firstParts[level].size());
    }

    // ---- the packet view (setPacketRows) ----
    static constexpr uint32_t kPacketStrideBits = 5;
    static constexpr uint32_t kPacketStride = 1u << kPacketStrideBits;
    // Whether record id is a packet record that made a row (not one of a dropped batch).
    bool isPacketRow(uint32_t id) const;
    // The record of packet row `row`, kNone when its record is gone.
    uint32_t packetRecord(uint32_t row) const;
    void addPacketRows(const RowBatch& b);
    CellTable packetTable(int level, uint32_t row) const;
    bool packetView = false;  // setPacketRows
    bool packetMode = false;  // the rows are packet rows (else a plain tree)
    uint32_t packetCount = 0;
    ChunkedVector<uint32_t, 12> packetMarks;  // record of rows 0, kPacketStride, 2 kPacketStride...
    // The last row looked up: views and searches mostly walk rows in order.
    mutable uint32_t cursorRow = kNone, cursorRecord = 0;

    ChunkedVector<uint32_t> firstParts[3];
    ChunkedVector<uint32_t> parents[3];   // levels 1 and 2
    ChunkedVector<Children> children[3];  // levels 0 and 1
    ChunkedVector<Part> parts;
    std::unordered_map<uint32_t, uint32_t> farNext;  // the next part of a kFar link
    // The child lists, all in one pool: list i holds its numbers in a block of 2^bits entries
    // from listPool[listHeads[i].start]. A full list moves to a block twice as large; the block
    // it leaves goes to the next list that grows to that size.
    struct ListHead {
        uint32_t start;
        uint32_t bits;
    };
    uint32_t allocBlock(uint32_t bits);
    void listAppend(uint32_t list, uint32_t count, uint32_t child);
    uint32_t listAt(uint32_t list, uint32_t i) const { return listPool[size_t(listHeads[list].start) + i]; }
    ChunkedVector<uint32_t> listPool;
    ChunkedVector<ListHead, 12> listHeads;
    std::vector<uint32_t> freeBlocks[33];  // block starts by their bits
    std::vector<OpenNode> openNodes;       // newest last
    std::vector<CellRow> eagerRows;
    std::vector<int> eagerFirstPacket;
    std::shared_ptr<RowFeedData> feedData;
    QStringList headers;

    // The last top-level node and the last second-level node (kNone before the first).
    uint32_t rootNode = kNone;
    uint32_t subNode = kNone;
    uint32_t rootLast = kNone, subLast = kNone;  // the last part of each

    // While a batch is applied the views still see the old counts: the top-level count, and
    // the child counts of the old nodes that got children (by idOf), until each insertion is
    // announced.
    uint32_t visibleTop = 0;
    std::unordered_map<quint64, uint32_t> gated;
    std::vector<quint64> gatedOrder;
    uint32_t oldCount[3] = {0, 0, 0};
    std::vector<std::pair<int, uint32_t>> touched;  // old nodes whose table changed

    // The display filter: the shown top-level nodes, in order, and the first node not decided.
    enum class Shown : uint8_t { Yes, No, Undecided };
    Shown decideRow(uint32_t node) const;
    int shownRowOf(uint32_t node) const;
    // Decides up to budget nodes from filterNext on (on threads when they are many); true
    // when it stopped at a node not decided yet or at the end.
    bool decideRows(uint32_t budget);
    // Packet rows: whether the matcher's rows are this view's, and then their decisions.
    bool rowsFollowFilter() const;
    void showMatchedRows();
    const FilterMatcher* rowFilter = nullptr;
    ChunkedVector<uint32_t> shownTop;
    std::vector<uint32_t> heldTop;  // decided to be shown, not yet announced
    uint32_t filterNext = 0;
    size_t matchedNext = 0;  // into the matcher's matched rows

    QHash<quint64, QVariant> overrides;  // tables set by setData
    // Formatted tables of recently shown items, bounded.
    mutable QHash<quint64, CellTable> cache;
    TableFilter tableFilter;
    mutable std::deque<quint64> cacheOrder;
    mutable std::unique_ptr<PacketCellCache> cells;
};

template <typename F>
inline void CustomTreeModel::forChildValues(int level, uint32_t node, F&& f) const
{
    if (level >= 2)
        return;
    const uint32_t n = children[level][node].count;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t first = firstParts[level + 1][childAt(level, node, i)];
        if (!isLeaf(first))
            continue;
        const uint32_t id = first & ~kLeaf;
        const RowRecord* r = feedData->record(id);
        if (r && (rowformat::queuesOf(*r) >> int(RowQueueId::TransactionValue) & 1))
            f(id, *r);
    }
}

// Takes the worker's batches on the GUI thread and hands each view its part, with one record
// table for the three views.
class RowFeed : public QObject
{
    Q_OBJECT

public:
    RowFeed(CustomTreeModel* package, CustomTreeModel* transfers, CustomTreeModel* parse, QObject* parent = nullptr);

    // Forgets the records; the views were cleared. A batch of the same feed still on its way
    // is shown as far as its records are there.
    void clear();
    size_t recordsHeld() const { return data->records.size(); }
    size_t recordBytes() const { return data->records.capacity() * sizeof(RowRecord); }

    // ---- display filter ----
    // Shows in the packet and transfers views only the items holding a packet that program
    // matches (null: every item). Returns at once: the filter runs in steps from the event
    // loop, over the records held and those still to come.
    void setDisplayFilter(std::shared_ptr<const displayfilter::Program> program);
    const std::shared_ptr<const displayfilter::Program>& displayFilter() const { return program; }
    // Gives packets outside control transfers the class of their endpoint's interface.
    void setEndpointClasses(FilterMatcher::ClassOf classOf);
    // One step: filters for about budgetNs nanoseconds; true when it has caught up.
    bool filterStep(qint64 budgetNs);
    // The capture is complete: the packets that wait for their transaction's end are decided
    // with what is known.
    void settleFilter();
    // Whether the filter has decided everything received so far.
    bool filterIdle() const;
    // Whether it was settled and nothing arrived since.
    bool filterSettled() const { return !matcher || matcher->finished(); }
    // Packets the filter matched so far.
    quint64 filterMatches() const { return matcher ? matcher->matched() : 0; }
    // Records a segment of a run split across threads holds (tests make it small).
    void setFilterSegment(uint32_t records) { filterSegment = std::max<uint32_t>(records, 16); }
    // The time a step of the filter takes from the event loop (tests make it short, so that a
    // run takes many steps).
    void setFilterStepBudget(qint64 ns) { filterBudget = ns; }

public slots:
    void apply(const RowBatchPtr& batch);

signals:
    // The filter has caught up with what was received.
    void filterDone();
    // A replay of the store (Open, a filter change) decoded done of its total packets; done
    // equals total once the views are complete.
    void progress(quint32 done, quint32 total);

private:
    void restartFilter();
    void scheduleFilter();
    // Hands the matcher the records from its next one to `to`, a run of one chunk and one
    // store at a time.
    // With follow, the matcher is a scout that follows the transfer records alone.
    void feedMatcher(FilterMatcher& m, uint32_t to, bool follow = false) const;
    // Walks the records with the matcher (in segments on threads when they are many); false
    // when the step's time ran out first.
    bool walkFilter(const QElapsedTimer& clock, qint64 budgetNs);
    // One round of up to `wanted` segments; false when there was none to make.
    bool walkSegments(uint32_t end, unsigned threads, size_t wanted);

    CustomTreeModel* views[3];
    std::shared_ptr<RowFeedData> data;
    std::shared_ptr<const displayfilter::Program> program;
    std::unique_ptr<FilterMatcher> matcher;
    FilterMatcher::ClassOf endpointClasses;
    QTimer* filterTimer = nullptr;
    bool settlePending = false;
    uint32_t filterSegment = 65536;
    qint64 filterBudget = 15 * 1000 * 1000;
    double roundNsPerRecord = 0;  // of the last round of segments, to size the next to a step
};

// Threads besides the window's that the display filter's steps use.
unsigned filterThreads();

// Registers RowBatchPtr for queued connections; safe to call more than once.
void registerRowBatchMetaType();

// Connects a capture worker's row batches to the three models through a new feed (a child of
// the package model), queued: the batches reach the models on their thread in order.
template <typename Worker>
RowFeed* connectWorkerRows(Worker* worker, CustomTreeModel* package, CustomTreeModel* transfers, CustomTreeModel* parse)
{
    auto* feed = new RowFeed(package, transfers, parse, package);
    QObject::connect(worker, &Worker::rowsReady, feed, &RowFeed::apply, Qt::QueuedConnection);
    return feed;
}
