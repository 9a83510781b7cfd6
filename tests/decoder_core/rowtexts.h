// The decoder's rows as text, queue by queue: each record it made, formatted by the row
// formatter into the queues the record has rows for, in the order the records were made.
#pragma once

#include "dataparse.h"
#include "rowformat.h"

#include <QPointer>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The store the decoder tests keep their packets in, at the positions they decode them under.
inline CaptureStore& rowStore()
{
    static CaptureStore store;
    return store;
}

struct TextRow {
    std::string first;   // label (a StyledText)
    std::string second;  // value
};

// The rows of one queue since it was last cleared.
class TextQueue
{
public:
    using value_type = TextRow;
    bool empty() const { return rows.empty(); }
    size_t size() const { return rows.size(); }
    void clear() { rows.clear(); }
    std::vector<TextRow>::const_iterator begin() const { return rows.begin(); }
    std::vector<TextRow>::const_iterator end() const { return rows.end(); }
    const TextRow& front() const { return rows.front(); }
    const TextRow& operator[](size_t i) const { return rows[i]; }

    std::vector<TextRow> rows;
};

// Reads a decoder's records as they come; one per decoder, living no longer than it.
class RowTexts
{
public:
    explicit RowTexts(dataParse& decoder) : d(decoder) {}

    // The rows of queue q made so far and not cleared.
    TextQueue& operator()(RowQueueId q)
    {
        collect();
        return queues[int(q)];
    }
    // Empties every queue, the decoder's record queues and detail blocks with them.
    void clear()
    {
        collect();
        for (TextQueue& q : queues)
            q.clear();
        d.clearRowQueues();
    }

private:
    class Into : public rowformat::Sink
    {
    public:
        explicit Into(TextQueue* into) : queues(into) {}
        void row(RowQueueId q, const char* label, const char* value) override
        {
            queues[int(q)].rows.push_back(TextRow{label, value});
        }

    private:
        TextQueue* queues;
    };

    void collect()
    {
        std::vector<RowRecord> fresh;
        d.takeRecords(fresh);
        const rowformat::Source src{rowStore().current().get(), d.sideStore().get()};
        Into sink(queues);
        for (const RowRecord& r : fresh) {
            const uint32_t q = rowformat::queuesOf(r);
            for (int i = 0; i < kRowQueueCount; ++i)
                if (q >> i & 1)
                    rowformat::format(r, src, i, sink);
        }
        // The transfers view's operations place these rows; read here through the records.
        d.treeOps().clear();
    }

    dataParse& d;
    TextQueue queues[kRowQueueCount];
};

// The row texts of decoder d, read by one RowTexts for as long as d lives and its feed lasts
// (a decoder made where a destroyed one was is another decoder, whatever its feed number).
inline RowTexts& rowsOf(dataParse& d)
{
    struct Entry {
        QPointer<dataParse> decoder;
        uint64_t feed = 0;
        std::unique_ptr<RowTexts> texts;
    };
    static std::unordered_map<const dataParse*, Entry> all;
    Entry& entry = all[&d];
    if (!entry.texts || !entry.decoder || entry.feed != d.feedId()) {
        entry.decoder = &d;
        entry.feed = d.feedId();
        entry.texts.reset(new RowTexts(d));
    }
    return *entry.texts;
}

inline TextQueue& rows(dataParse& d, RowQueueId q)
{
    return rowsOf(d)(q);
}
