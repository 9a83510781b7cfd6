// Records every operation of the capture worker's row batches as one line of text, in order.
#pragma once

#include "interface.h"

#include <QObject>
#include <QStringList>

#include <map>

// A block is written as its lines joined by '|', each line as its parts' names joined by
// blanks: "dataModelAppendRowSub(ki1 ki2|kv1)". A part is named by `names` (record number to
// name) when it has an entry there; otherwise each of its cells by its "key" text, as the
// record's rows format. An eager line is written by its cells' "key" texts. The status text
// of a batch follows its operations.
class SignalRecorder : public QObject
{
public:
    SignalRecorder(interface* recorded, Qt::ConnectionType type) : worker(recorded)
    {
        connect(
            worker, &interface::rowsReady, this, [this](RowBatchPtr b) { record(*b); }, type);
        connect(
            worker, &interface::state_msg_snd, this, [this](QString msg) { log << msg; }, type);
    }

    static QString opName(ViewId view, ViewOp op)
    {
        if (view == ViewId::Package)
            return op == ViewOp::AppendPar ? "imageModelAppendRowPar" : "imageModelAppendRowSub";
        if (view == ViewId::Parse)
            return "parseModelAppendRowPar";
        switch (op) {
        case ViewOp::AppendPar: return "dataModelAppendRowPar";
        case ViewOp::AppendSub: return "dataModelAppendRowSub";
        case ViewOp::AppendSubSub: return "dataModelAppendRowSubSub";
        case ViewOp::ParInfo: return "dataModelAppendRowParInfo";
        case ViewOp::ParItem: return "dataModelAppendRowParItem";
        case ViewOp::SubInfo: return "dataModelAppendRowSubInfo";
        case ViewOp::SubItem: return "dataModelAppendRowSubItem";
        case ViewOp::Open: return "dataModelOpen";
        case ViewOp::Line: return "dataModelLine";
        case ViewOp::Widen: return "dataModelWiden";
        case ViewOp::Close: return "dataModelClose";
        }
        return QString();
    }

    // A keyed operation's block and parent: "[K]", "[K in P]", "[in P]" (a block never named
    // again); a key is written by its name in `names` or as its record number.
    QString keys(const ViewOpEntry& e) const
    {
        if (e.op < ViewOp::Open)
            return QString();
        auto name = [this](uint32_t k) {
            const auto it = names.find(k);
            return it != names.end() ? it->second : QString::number(k);
        };
        QStringList words;
        if (e.key != kNoKey)
            words << name(e.key);
        if (e.parent != kNoKey)
            words << "in " + name(e.parent);
        if (e.close)
            words << "closed";
        return '[' + words.join(' ') + ']';
    }

    void record(const RowBatch& b)
    {
        records.insert(records.end(), b.records.begin(), b.records.end());
        if (b.records.size() && b.store)
            store = b.store;
        side = b.side;
        for (const ViewOpEntry& e : b.ops) {
            QStringList lines;
            QStringList line;
            for (uint32_t i = e.partBegin; i < e.partBegin + e.partCount; ++i) {
                const RowPart& p = b.parts[i];
                if (p.newRow && i != e.partBegin) {
                    lines << line.join(' ');
                    line.clear();
                }
                line << partText(b, p);
            }
            if (e.partCount)
                lines << line.join(' ');
            const QString text = opName(e.view, e.op) + keys(e) + '(' + lines.join('|') + ')';
            log << text;
            if (e.view == ViewId::Parse)
                parseTables << tableOf(b, e);
        }
    }

    // The cells of an eager block (parse view).
    static CellTable tableOf(const RowBatch& b, const ViewOpEntry& e)
    {
        CellTable t;
        for (uint32_t i = e.partBegin; i < e.partBegin + e.partCount; ++i)
            t.append(b.eagerRows[b.parts[i].record]);
        return t;
    }

    QStringList take()
    {
        worker->flushBatch();
        QStringList out;
        out.swap(log);
        return out;
    }

    std::map<uint32_t, QString> names;
    QStringList log;
    QList<CellTable> parseTables;

private:
    class KeySink : public rowformat::Sink
    {
    public:
        QStringList keys;
        void row(RowQueueId, const char* label, const char* value) override
        {
            keys << packetCell(label, value).value(QStringLiteral("key"));
        }
    };

    QString partText(const RowBatch& b, const RowPart& p)
    {
        if (p.queue == RowPart::Eager) {
            QStringList keys;
            for (const CellMap& c : b.eagerRows[p.record])
                keys << c.value(QStringLiteral("key"));
            return keys.join(' ');
        }
        const auto named = names.find(p.record);
        if (named != names.end())
            return named->second;
        if (p.record >= records.size())
            return QStringLiteral("?");
        KeySink sink;
        rowformat::format(records[p.record], rowformat::Source{store.get(), side.get()}, p.queue, sink);
        return sink.keys.join(' ');
    }

    interface* worker;
    std::vector<RowRecord> records;
    std::shared_ptr<const PacketStore> store, side;
};
