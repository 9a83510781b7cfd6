// Records every signal of the capture worker as one line of text, in arrival order.
#pragma once

#include "interface.h"

#include <QObject>
#include <QStringList>

// A block is written as its lines joined by '|', each line as its cells' "key" texts joined by
// blanks: "dataModelAppendRowSub(ki1 ki2|kv1)". The status text is written as it is.
class SignalRecorder : public QObject
{
public:
    SignalRecorder(interface* worker, Qt::ConnectionType type)
    {
        auto table = [this](const char* name) {
            return [this, name](QString, CellTable t) { log << QString::fromLatin1(name) + '(' + tableText(t) + ')'; };
        };
        auto row = [this](const char* name) {
            return [this, name](CellRow r) { log << QString::fromLatin1(name) + '(' + rowText(r) + ')'; };
        };
        connect(worker, &interface::imageModelAppendRowPar, this, table("imageModelAppendRowPar"), type);
        connect(worker, &interface::imageModelAppendRowSub, this, table("imageModelAppendRowSub"), type);
        connect(worker, &interface::dataModelAppendRowPar, this, table("dataModelAppendRowPar"), type);
        connect(worker, &interface::dataModelAppendRowParInfo, this, row("dataModelAppendRowParInfo"), type);
        connect(worker, &interface::dataModelAppendRowParItem, this, row("dataModelAppendRowParItem"), type);
        connect(worker, &interface::dataModelAppendRowSub, this, table("dataModelAppendRowSub"), type);
        connect(worker, &interface::dataModelAppendRowSubInfo, this, row("dataModelAppendRowSubInfo"), type);
        connect(worker, &interface::dataModelAppendRowSubItem, this, row("dataModelAppendRowSubItem"), type);
        connect(worker, &interface::dataModelAppendRowSubSub, this, table("dataModelAppendRowSubSub"), type);
        connect(worker, &interface::parseModelAppendRowPar, this, table("parseModelAppendRowPar"), type);
        connect(worker, &interface::state_msg_snd, this, [this](QString msg) { log << msg; }, type);
    }

    static QString rowText(const CellRow& r)
    {
        QStringList cells;
        for (const CellMap& c : r)
            cells << c.value(QStringLiteral("key"));
        return cells.join(' ');
    }
    static QString tableText(const CellTable& t)
    {
        QStringList lines;
        for (const CellRow& r : t)
            lines << rowText(r);
        return lines.join('|');
    }

    QStringList take()
    {
        QStringList out;
        out.swap(log);
        return out;
    }

    QStringList log;
};
