// The plain-text form of a view item: cells, tables, and an item with its descendants.
#include "itemtext.h"

#include "modelroles.h"

#include <QAbstractItemModel>
#include <QModelIndex>

namespace itemtext {

// Title and description bring their punctuation only when non-empty, while '=' is written
// regardless: title T, key k, value v and desc d give "T: k=v (d)", without title and desc "k=v".
QString cellText(const CellMap& cell)
{
    QString text;
    const QString title = cell.value(QStringLiteral("title"));
    if (!title.isEmpty())
        text += title + QLatin1String(": ");
    text += cell.value(QStringLiteral("key")) + QLatin1Char('=') + cell.value(QStringLiteral("value"));
    const QString desc = cell.value(QStringLiteral("desc"));
    if (!desc.isEmpty())
        text += QLatin1String(" (") + desc + QLatin1Char(')');
    return text;
}

// TextLines writes these same separators for the search, so a change here must be made there too.
// A row without cells still adds an empty string and keeps its " | ".
QString tableText(const CellTable& table)
{
    QStringList rows;
    for (const CellRow& row : table) {
        QStringList cells;
        for (const CellMap& cell : row)
            cells << cellText(cell);
        rows << cells.join(QStringLiteral(", "));
    }
    return rows.join(QStringLiteral(" | "));
}

QString itemLine(const QModelIndex& index)
{
    QString line = tableText(index.data(ModelRole::Table).value<CellTable>());
    const QString error = index.data(ModelRole::Error).toString();
    if (!error.isEmpty())
        line += QLatin1String(" !! ") + error;
    return line;
}

// Parent first, then each child's subtree, two spaces deeper per level. The index must be valid,
// since an invalid one has a null model.
void appendItemLines(const QModelIndex& index, int depth, QStringList& lines)
{
    lines << QString(2 * depth, QLatin1Char(' ')) + itemLine(index);
    const QAbstractItemModel* model = index.model();
    const int n = model->rowCount(index);
    for (int r = 0; r < n; ++r)
        appendItemLines(model->index(r, 0, index), depth + 1, lines);
}

}  // namespace itemtext
