// The box drawing shared by both cell painters.
#include "cellbox.h"

#include <QColor>
#include <QFontMetrics>
#include <QHash>
#include <QPainter>
#include <QRect>
#include <QStyledItemDelegate>
#include <QTextLayout>

#include <cmath>
#include <memory>

namespace cellbox {

namespace {

// Colour names parsed once: a view repaints the same few names over and over. Painting runs
// on the GUI thread only.
const QColor& namedColor(const QString& name)
{
    static QHash<QString, QColor> colors;
    auto it = colors.constFind(name);
    if (it == colors.constEnd()) {
        if (colors.size() > 4096)
            colors.clear();
        QColor color;
        color.setNamedColor(name);
        it = colors.insert(name, color);
    }
    return *it;
}

// Single lines of text laid out once and drawn again as the painter draws a centred text in a
// rectangle: a view repaints the same keys and values over and over, and the layout (shaping)
// is most of a text's cost. Kept in two generations: a line not drawn for a generation's fill
// is dropped with it.
class LineCache
{
public:
    const QTextLine* find(const QString& text, const QFont& font, QPaintDevice* device)
    {
        // A font is laid out for its device's resolution, as the painter's own text is.
        const QPoint dpi(device->logicalDpiX(), device->logicalDpiY());
        if (!(font == cachedFont) || dpi != cachedDpi) {
            fresh.clear();
            old.clear();
            cachedFont = font;
            cachedDpi = dpi;
        }
        auto it = fresh.constFind(text);
        if (it == fresh.constEnd()) {
            std::shared_ptr<Laid> laid;
            auto before = old.find(text);
            if (before != old.end()) {
                laid = std::move(*before);
                old.erase(before);
            } else {
                laid = std::make_shared<Laid>(text, font, device);
            }
            if (fresh.size() >= kGeneration) {
                old = std::move(fresh);
                fresh = QHash<QString, std::shared_ptr<Laid>>();
            }
            it = fresh.insert(text, laid);
        }
        return &(*it)->line;
    }

private:
    static constexpr int kGeneration = 2048;
    struct Laid {
        Laid(const QString& text, const QFont& font, QPaintDevice* device) : layout(text, font, device)
        {
            layout.setCacheEnabled(true);
            layout.beginLayout();
            line = layout.createLine();
            // As wide as the painter's own single-line layout.
            line.setLineWidth(0x01000000);
            layout.endLayout();
        }
        QTextLayout layout;
        QTextLine line;
    };
    QFont cachedFont;
    QPoint cachedDpi;
    QHash<QString, std::shared_ptr<Laid>> fresh, old;
};

// Texts the cached line draws exactly as QPainter::drawText(rect, AlignCenter, text) would:
// one line of plain characters, none of them right to left, in a font without lines of its own.
bool plainLine(const QPainter* painter, const QString& text)
{
    // Without right-to-left characters, a direction taken from the text is left to right too.
    if (painter->layoutDirection() == Qt::RightToLeft || !painter->device())
        return false;
    const QFont& font = painter->font();
    if (font.underline() || font.overline() || font.strikeOut())
        return false;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029 || c.isHighSurrogate() ||
            c.direction() == QChar::DirR || c.direction() == QChar::DirAL)
            return false;
    }
    return true;
}

// The white outline QPainter::drawRect(rect) draws with a one-pixel white pen and no brush, as four
// fills: the same pixels on a painter that moves by whole pixels without antialiasing, for a
// fraction of the cost.
void drawOutline(QPainter* painter, const QRect& rect)
{
    const QTransform& t = painter->transform();
    const bool plain = t.type() <= QTransform::TxTranslate && t.dx() == std::floor(t.dx()) &&
                       t.dy() == std::floor(t.dy()) && !(painter->renderHints() & QPainter::Antialiasing) &&
                       painter->compositionMode() == QPainter::CompositionMode_SourceOver &&
                       painter->brush().style() == Qt::NoBrush && rect.width() > 0 && rect.height() > 0;
    if (!plain) {
        painter->drawRect(rect);
        return;
    }
    const QColor white(Qt::white);
    const int x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height();
    painter->fillRect(QRect(x, y, w + 1, 1), white);
    painter->fillRect(QRect(x, y + h, w + 1, 1), white);
    painter->fillRect(QRect(x, y + 1, 1, h - 1), white);
    painter->fillRect(QRect(x + w, y + 1, 1, h - 1), white);
}

void drawCentred(QPainter* painter, const QRect& rect, const QString& text)
{
    if (text.isEmpty())
        return;
    if (!plainLine(painter, text)) {
        painter->drawText(rect, Qt::AlignCenter, text);
        return;
    }
    static LineCache cache;
    const QTextLine* line = cache.find(text, painter->font(), painter->device());
    // The painter's placement: centred on the line's advance and height, clipped to the
    // rectangle when the text's natural extent overflows it.
    const QRectF r(rect);
    const qreal height = line->height();
    const qreal y = r.y() + (r.height() - height) / 2;
    const QRectF bounds(r.x() + (r.width() - line->naturalTextWidth()) / 2, y, line->naturalTextWidth(), height);
    const bool clip = !r.contains(bounds);
    if (clip) {
        painter->save();
        painter->setClipRect(r, Qt::IntersectClip);
    }
    line->draw(painter, QPointF(r.x() + (r.width() - line->horizontalAdvance()) / 2, y));
    if (clip)
        painter->restore();
}

}  // namespace

void drawBox(QPainter* painter, const QRect& rect, const CellMap& cell, const QString& fillKey,
             const QString* textColorKey, const QString& text, int alignment)
{
    painter->setPen(Qt::white);
    const auto fill = cell.constFind(fillKey);
    if (fill != cell.constEnd())
        painter->fillRect(rect, namedColor(*fill));
    drawOutline(painter, rect);
    if (textColorKey) {
        const auto pen = cell.constFind(*textColorKey);
        if (pen != cell.constEnd())
            painter->setPen(namedColor(*pen));
    }
    if (alignment == Qt::AlignCenter)
        drawCentred(painter, rect, text);
    else
        painter->drawText(rect, alignment, text);
}

QString fitted(const QFontMetrics& metrics, const QString& text, int width)
{
    // Most values are a few characters: only a long one is measured.
    if (text.size() * metrics.averageCharWidth() < width / 2 || metrics.horizontalAdvance(text) <= width)
        return text;
    return metrics.elidedText(text, Qt::ElideRight, width);
}

bool beginPaint(const QStyledItemDelegate* delegate, QPainter* painter, const QStyleOptionViewItem& option,
                const QModelIndex& index, CellTable& table)
{
    if (!index.isValid())
        return false;
    const QVariant stored = index.data(Qt::UserRole);
    if (!stored.isValid())
        return false;
    table = stored.value<CellTable>();
    if (table.isEmpty())
        return false;

    painter->save();
    delegate->QStyledItemDelegate::paint(painter, option, index);
    painter->setPen(Qt::white);
    return true;
}

}  // namespace cellbox
