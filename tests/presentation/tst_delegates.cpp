// The two cell painters, checked by rendering items into an image and reading pixels.
#include "cellbox.h"
#include "customtreemodel.h"
#include "modelroles.h"
#include "parsetabledelegate.h"
#include "styletabledelegate.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>
#include <QtTest>

namespace {

const QColor kBackground(30, 30, 30);

CellMap packet(const QString& key, const QString& value, const QString& kcolor = QString())
{
    CellMap cell{{"key", key}, {"value", value}};
    if (!kcolor.isEmpty())
        cell.insert("kcolor", kcolor);
    return cell;
}

bool isWhite(QRgb p)
{
    return qRed(p) == 255 && qGreen(p) == 255 && qBlue(p) == 255;
}

// Paints one item of a one-item model into a fresh image and returns the image.
template <typename Delegate>
QImage render(const QVariant& data, const QRect& rect, QSize imageSize, bool selected = false, bool withData = true)
{
    CustomTreeModel model(nullptr);
    model.appendRowPar("", CellTable());
    const QModelIndex index = model.index(0, 0);
    model.setData(index, withData ? data : QVariant(), Qt::UserRole);

    QImage image(imageSize, QImage::Format_ARGB32);
    image.fill(kBackground);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = rect;
    option.palette = QApplication::palette();
    option.state = QStyle::State_Enabled | QStyle::State_Active;
    if (selected) {
        // As a tree view selecting whole rows paints its selected items.
        option.state |= QStyle::State_Selected;
        option.showDecorationSelected = true;
    }
    Delegate delegate;
    delegate.paint(&painter, option, index);
    painter.end();
    return image;
}

// Paints a packet-view item that carries an error text beside its table.
QImage renderFlagged(const CellTable& table, const QString& error, const QRect& rect, bool selected = false)
{
    QStandardItemModel model;
    auto* item = new QStandardItem;
    item->setData(QVariant::fromValue(table), ModelRole::Table);
    item->setData(error, ModelRole::Error);
    model.appendRow(item);

    QImage image(rect.right() + 200, rect.bottom() + 10, QImage::Format_ARGB32);
    image.fill(kBackground);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = rect;
    option.palette = QApplication::palette();
    option.state = QStyle::State_Enabled | QStyle::State_Active;
    if (selected) {
        option.state |= QStyle::State_Selected;
        option.showDecorationSelected = true;
    }
    StyleTableDelegate().paint(&painter, option, model.index(0, 0));
    painter.end();
    return image;
}

QImage renderPackets(const CellTable& table, const QRect& rect, bool selected = false)
{
    return render<StyleTableDelegate>(QVariant::fromValue(table), rect, QSize(rect.right() + 200, rect.bottom() + 10),
                                      selected);
}

// The width a packet cell is measured at, in the font an image painter starts with.
int measured(const CellMap& cell)
{
    QImage probe(1, 1, QImage::Format_ARGB32);
    QPainter p(&probe);
    const QFontMetrics fm = p.fontMetrics();
    return qMax(fm.horizontalAdvance(cell.value("key")), fm.horizontalAdvance(cell.value("value"))) + 10;
}

int sampleWidth()
{
    QImage probe(1, 1, QImage::Format_ARGB32);
    QPainter p(&probe);
    return p.fontMetrics().horizontalAdvance("0123456789012345678901");
}

// A key or value text of about the given advance.
QString textOfWidth(int pixels)
{
    QString s;
    while (measured(packet(s + "m", "")) - 10 <= pixels)
        s += "m";
    return s;
}

// Bounding columns of the pixels in the row range [y0, y1] and column range [x0, x1] that
// differ from the colour at (x0, y0).
QPair<int, int> inkColumns(const QImage& img, int x0, int x1, int y0, int y1)
{
    const QRgb base = img.pixel(x0, y0);
    int first = -1, last = -1;
    for (int x = x0; x <= x1; ++x)
        for (int y = y0; y <= y1; ++y)
            if (img.pixel(x, y) != base) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
    return {first, last};
}

}  // namespace

class TestDelegates : public QObject
{
    Q_OBJECT

private slots:
    void nothingPaintedWithoutTable_data();
    void nothingPaintedWithoutTable();
    void boxesAndGroups();
    void widestCell_data();
    void widestCell();
    void unfilledBoxShowsSelection();
    void valueElidedKeyCut();
    void valueTextAlwaysWhite();
    void rowsWithoutCells();
    void widthsFollowTheFont();
    void crcMarker_data();
    void crcMarker();
    void sizeHints_data();
    void sizeHints();
    void parseLayout_data();
    void parseLayout();
    void parseKeyAlignment();
    void parseLongValueElided();
    void centredTextAsThePainterDrawsIt_data();
    void centredTextAsThePainterDrawsIt();
};

void TestDelegates::nothingPaintedWithoutTable_data()
{
    QTest::addColumn<bool>("parse");
    QTest::addColumn<bool>("withData");
    QTest::addColumn<QVariant>("data");
    const QVariant empty = QVariant::fromValue(CellTable());
    const QVariant text(QString("Token"));
    QTest::newRow("packet painter, no data") << false << false << empty;
    QTest::newRow("packet painter, empty table") << false << true << empty;
    QTest::newRow("packet painter, not a table") << false << true << text;
    QTest::newRow("parse painter, no data") << true << false << empty;
    QTest::newRow("parse painter, empty table") << true << true << empty;
    QTest::newRow("parse painter, not a table") << true << true << text;
}

// Not even the selection highlight is drawn for an item without cells.
void TestDelegates::nothingPaintedWithoutTable()
{
    QFETCH(bool, parse);
    QFETCH(bool, withData);
    QFETCH(QVariant, data);
    const QRect rect(0, 0, 300, 145);
    const QImage img = parse ? render<parseTableDelegate>(data, rect, QSize(320, 160), true, withData)
                             : render<StyleTableDelegate>(data, rect, QSize(320, 160), true, withData);
    QImage blank(img.size(), img.format());
    blank.fill(kBackground);
    QCOMPARE(img, blank);
}

// Two rows of cells: boxes side by side, the second row 10 pixels after the first; upper box
// y 5..24 and lower box y 25..44 of a 50-pixel item.
void TestDelegates::boxesAndGroups()
{
    const CellMap a = packet("Package", "12", "#ff0000");
    const CellMap b = packet("Timestamp", "2.40 us", "#00ff00");
    const CellMap c = packet("Token", "IN", "#0000ff");
    const int wa = measured(a), wb = measured(b), wc = measured(c);
    const QRect item(30, 20, wa + wb + wc + 100, 50);
    const QImage img = renderPackets({{a, b}, {c}}, item);

    const int top = item.top();
    const int starts[] = {item.left(), item.left() + wa, item.left() + wa + wb + 10};
    const int widths[] = {wa, wb, wc};
    const QColor fills[] = {QColor("#ff0000"), QColor("#00ff00"), QColor("#0000ff")};
    for (int i = 0; i < 3; ++i) {
        const int x = starts[i];
        QVERIFY2(isWhite(img.pixel(x, top + 15)), qPrintable(QString("left outline of box %1").arg(i)));
        QVERIFY(isWhite(img.pixel(x, top + 35)));
        QVERIFY(isWhite(img.pixel(x + widths[i], top + 15)));
        QVERIFY(isWhite(img.pixel(x + 2, top + 5)));
        QVERIFY(isWhite(img.pixel(x + 2, top + 25)));
        QVERIFY(isWhite(img.pixel(x + 2, top + 45)));
        QCOMPARE(QColor(img.pixel(x + 2, top + 7)), fills[i]);
        QCOMPARE(QColor(img.pixel(x + widths[i] - 2, top + 23)), fills[i]);
        // No "vcolor": the lower box shows the item's background.
        QCOMPARE(QColor(img.pixel(x + 2, top + 27)), kBackground);
    }
    // Outside the boxes: the margins above and below, the gap between the groups, the end.
    QCOMPARE(QColor(img.pixel(item.left() + 2, top + 3)), kBackground);
    QCOMPARE(QColor(img.pixel(item.left() + 2, top + 47)), kBackground);
    for (int x = item.left() + wa + wb + 1; x < starts[2]; ++x)
        QCOMPARE(QColor(img.pixel(x, top + 15)), kBackground);
    QCOMPARE(QColor(img.pixel(starts[2] + wc + 2, top + 15)), kBackground);
}

void TestDelegates::widestCell_data()
{
    QTest::addColumn<int>("itemWidth");
    QTest::addColumn<int>("wideText");
    QTest::addColumn<QString>("expect");  // "fit", "edge" or "sample"
    QTest::addColumn<bool>("flagged");    // with a CRC marker, the cells start 8 pixels later

    const int sample = sampleWidth();
    QTest::newRow("strip fits: widest cell wider than the sample keeps its width")
        << 3 * sample + 300 << 2 * sample << "fit" << false;
    QTest::newRow("narrowed to end at the item's right edge") << 2 * sample << 3 * sample << "edge" << false;
    QTest::newRow("narrowed to the right edge beside a CRC marker") << 2 * sample << 3 * sample << "edge" << true;
    QTest::newRow("never narrower than the sample, strip overruns") << sample / 2 << 2 * sample << "sample" << false;
}

// Only the widest cell is narrowed; it ends at max(largest - overflow, min(largest, sample)).
void TestDelegates::widestCell()
{
    QFETCH(int, itemWidth);
    QFETCH(int, wideText);
    QFETCH(QString, expect);
    QFETCH(bool, flagged);

    const CellMap small = packet("ADDR", "5", "#ff0000");
    const CellMap wide = packet("DATA (64 tytes)", textOfWidth(wideText), "#00ff00");
    const int ws = measured(small), ww = measured(wide);
    const QRect item(10, 0, itemWidth, 50);
    const QImage img = flagged ? renderFlagged({{small, wide}}, "bad CRC16 (expected 0x0000, found 0xffff)", item)
                               : renderPackets({{small, wide}}, item);

    const int left = item.left() + (flagged ? 8 : 0);
    int expectedWide = ww;
    if (expect == "edge")
        expectedWide = item.right() + 1 - left - ws;
    else if (expect == "sample")
        expectedWide = sampleWidth();
    const int end = left + ws + expectedWide;

    QVERIFY(isWhite(img.pixel(left + ws, 7)));  // the small cell keeps its width
    QCOMPARE(QColor(img.pixel(left + ws - 2, 7)), QColor("#ff0000"));
    QVERIFY2(isWhite(img.pixel(end, 7)), qPrintable(QString("right edge expected at %1").arg(end)));
    QCOMPARE(QColor(img.pixel(end - 2, 7)), QColor("#00ff00"));
    QCOMPARE(QColor(img.pixel(end + 2, 7)), kBackground);
    if (expect == "edge")
        QCOMPARE(end, item.right() + 1);
    if (expect == "sample")
        QVERIFY(end > item.right() + 1);
}

void TestDelegates::crcMarker_data()
{
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("selected");
    QTest::newRow("sound packet") << QString() << false;
    QTest::newRow("bad CRC5") << QString("bad CRC5 (expected 0x19, found 0x1b)") << false;
    QTest::newRow("bad CRC16, selected") << QString("bad CRC16 (expected 0x0000, found 0xffff)") << true;
}

// An item with an error gets a red bar at its left, over the height of its cells, and its
// cells start 8 pixels further right; an item without one is painted as before.
void TestDelegates::crcMarker()
{
    QFETCH(QString, error);
    QFETCH(bool, selected);

    const CellMap a = packet("Package", "4", "#00ff00");
    const CellMap b = packet("Token", "IN", "#0000ff");
    const QRect item(20, 10, measured(a) + measured(b) + 100, 50);
    const QImage img = renderFlagged({{a, b}}, error, item, selected);

    const QColor red(255, 0, 0);
    int redPixels = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            redPixels += QColor(img.pixel(x, y)) == red;

    const int top = item.top();
    const int cells = error.isEmpty() ? item.left() : item.left() + 8;
    if (error.isEmpty()) {
        QCOMPARE(redPixels, 0);
    } else {
        // The bar: 5 pixels wide, from the cells' top line to their bottom line.
        QCOMPARE(redPixels, 5 * 41);
        for (int x = item.left(); x < item.left() + 5; ++x) {
            QCOMPARE(QColor(img.pixel(x, top + 5)), red);
            QCOMPARE(QColor(img.pixel(x, top + 45)), red);
            QVERIFY(QColor(img.pixel(x, top + 4)) != red);
            QVERIFY(QColor(img.pixel(x, top + 46)) != red);
        }
        QVERIFY(QColor(img.pixel(item.left() + 6, top + 15)) != red);
    }
    QVERIFY2(isWhite(img.pixel(cells, top + 15)), "left outline of the first cell");
    QCOMPARE(QColor(img.pixel(cells + 2, top + 7)), QColor("#00ff00"));
    QVERIFY(isWhite(img.pixel(cells + measured(a), top + 15)));
    QCOMPARE(QColor(img.pixel(cells + measured(a) + 2, top + 7)), QColor("#0000ff"));
}

void TestDelegates::unfilledBoxShowsSelection()
{
    const CellMap cell = packet("Dir", "");
    const QImage img = renderPackets({{cell}}, QRect(0, 0, 300, 50), true);
    const QColor highlight = QApplication::palette().color(QPalette::Active, QPalette::Highlight);
    QCOMPARE(QColor(img.pixel(2, 7)), highlight);
    QCOMPARE(QColor(img.pixel(2, 40)), highlight);
    QVERIFY(isWhite(img.pixel(0, 15)));
}

// A narrowed cell: its value ends in an ellipsis inside the box, its key is simply cut.
void TestDelegates::valueElidedKeyCut()
{
    const QString longText = textOfWidth(4 * sampleWidth());
    const CellMap cell{{"key", longText}, {"value", longText}};
    const int box = sampleWidth();
    const QRect item(0, 0, box / 2, 50);
    const QImage img = renderPackets({{cell}}, item);

    auto reference = [&](bool elide, int y) {
        QImage ref(img.size(), img.format());
        ref.fill(kBackground);
        QPainter p(&ref);
        p.setPen(Qt::white);
        const QRect r(0, y, box, 20);
        p.drawRect(r);
        p.drawText(r, Qt::AlignCenter, elide ? p.fontMetrics().elidedText(longText, Qt::ElideRight, box) : longText);
        p.end();
        return ref.copy(1, y + 1, box - 1, 19);
    };
    const QImage upper = img.copy(1, 6, box - 1, 19);
    const QImage lower = img.copy(1, 26, box - 1, 19);
    QVERIFY(reference(true, 5) != reference(false, 5));
    QCOMPARE(upper, reference(false, 5));
    QCOMPARE(lower, reference(true, 25));
}

// "mcolor" colours only the key; the value text is always white.
void TestDelegates::valueTextAlwaysWhite()
{
    CellMap cell{{"key", "HHHH"}, {"value", "HHHH"}, {"mcolor", "#ff0000"}, {"vmcolor", "#ff0000"}};
    const QImage img = renderPackets({{cell}}, QRect(0, 0, 300, 50));
    const int w = measured(cell);
    bool redKey = false, redValue = false;
    for (int x = 1; x < w; ++x) {
        for (int y = 6; y < 25; ++y) {
            const QRgb p = img.pixel(x, y);
            redKey |= qRed(p) > 150 && qGreen(p) < 80;
            const QRgb q = img.pixel(x, y + 20);
            redValue |= qRed(q) > qGreen(q) + 20;
        }
    }
    QVERIFY(redKey);
    QVERIFY(!redValue);
}

// Rows with no cell in them give no boxes, and the painter must not read past its widths.
void TestDelegates::rowsWithoutCells()
{
    const QImage img = renderPackets({CellRow(), CellRow()}, QRect(0, 0, 300, 50));
    for (int x = 0; x < 300; x += 7)
        QVERIFY(!isWhite(img.pixel(x, 5)));
}

void TestDelegates::sizeHints_data()
{
    QTest::addColumn<bool>("parse");
    QTest::addColumn<bool>("validIndex");
    QTest::addColumn<QVariant>("data");
    QTest::addColumn<QSize>("expected");

    const CellTable three = {{packet("a", "")}, {packet("b", "")}, {packet("c", "")}};
    QTest::newRow("packet, invalid index") << false << false << QVariant() << QSize(0, 0);
    QTest::newRow("packet, any item") << false << true << QVariant() << QSize(400, 50);
    QTest::newRow("parse, invalid index") << true << false << QVariant() << QSize(0, 0);
    QTest::newRow("parse, no data") << true << true << QVariant() << QSize(400, 50);
    QTest::newRow("parse, not a table") << true << true << QVariant(QString("x")) << QSize(400, 55);
    QTest::newRow("parse, empty table") << true << true << QVariant::fromValue(CellTable()) << QSize(400, 55);
    QTest::newRow("parse, three rows") << true << true << QVariant::fromValue(three) << QSize(400, 145);
}

void TestDelegates::sizeHints()
{
    QFETCH(bool, parse);
    QFETCH(bool, validIndex);
    QFETCH(QVariant, data);
    QFETCH(QSize, expected);

    CustomTreeModel model(nullptr);
    model.appendRowPar("", CellTable());
    model.setData(model.index(0, 0), data, Qt::UserRole);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 400, 10);
    const QModelIndex index = validIndex ? model.index(0, 0) : QModelIndex();
    const QSize hint =
        parse ? parseTableDelegate().sizeHint(option, index) : StyleTableDelegate().sizeHint(option, index);
    QCOMPARE(hint, expected);
}

void TestDelegates::parseLayout_data()
{
    QTest::addColumn<bool>("title");
    QTest::newRow("with title: lines at +50, +80, +110") << true;
    QTest::newRow("without title: lines from +5") << false;
}

// Three lines in a 145-pixel item: title bar 45 high, lines of 30, three columns of
// (width - 9) / 3 with the rest of the width left unpainted.
void TestDelegates::parseLayout()
{
    QFETCH(bool, title);

    CellTable table;
    for (int i = 0; i < 3; ++i) {
        CellMap cell{{"key", ""},           {"kcolor", "#ff0000"}, {"value", ""},
                     {"vcolor", "#00ff00"}, {"desc", ""},          {"dcolor", "#0000ff"}};
        if (title && i == 0) {
            cell.insert("title", "");
            cell.insert("tcolor", "#caebd8");
        }
        table.append(CellRow{cell});
    }
    const QRect item(20, 10, 319, 145);  // column width (338 - 20 - 9) / 3 = 103
    const int c = 103;
    const QImage img = render<parseTableDelegate>(QVariant::fromValue(table), item, QSize(360, 170));

    const int top = item.top();
    const int first = title ? top + 50 : top + 5;
    if (title) {
        QVERIFY(isWhite(img.pixel(item.left() + 5, top + 5)));
        QCOMPARE(QColor(img.pixel(item.left() + 5, top + 7)), QColor("#caebd8"));
        QCOMPARE(QColor(img.pixel(item.left() + 3 * c - 2, top + 48)), QColor("#caebd8"));
        QVERIFY(isWhite(img.pixel(item.left() + 3 * c, top + 20)));
    }
    const QColor fills[] = {QColor("#ff0000"), QColor("#00ff00"), QColor("#0000ff")};
    for (int line = 0; line < 3; ++line) {
        const int y = first + 30 * line;
        for (int col = 0; col < 3; ++col) {
            const int x = item.left() + col * c;
            QVERIFY2(isWhite(img.pixel(x + 5, y)), qPrintable(QString("line %1 column %2").arg(line).arg(col)));
            QVERIFY(isWhite(img.pixel(x, y + 15)));
            QCOMPARE(QColor(img.pixel(x + 2, y + 2)), fills[col]);
            QCOMPARE(QColor(img.pixel(x + c - 2, y + 28)), fills[col]);
        }
    }
    QVERIFY(isWhite(img.pixel(item.left() + 5, first + 90)));
    QCOMPARE(QColor(img.pixel(item.left() + 3 * c + 3, first + 15)), kBackground);
    QCOMPARE(QColor(img.pixel(item.left() + 5, top + 2)), kBackground);
    QCOMPARE(QColor(img.pixel(item.left() + 5, first + 93)), kBackground);
}

// The first line's key is centred, later keys start at the left edge; kmcolor colours the key.
void TestDelegates::parseKeyAlignment()
{
    CellTable table;
    for (int i = 0; i < 3; ++i)
        table.append(CellRow{CellMap{{"key", "bRequest"}, {"kmcolor", "#ff0000"}, {"value", ""}, {"desc", ""}}});
    table[0][0].insert("title", "Standard Requst");
    const QRect item(0, 0, 310, 145);  // column width (309 - 9) / 3 = 100
    const QImage img = render<parseTableDelegate>(QVariant::fromValue(table), item, QSize(320, 150));

    for (int line = 0; line < 3; ++line) {
        const int y = 50 + 30 * line;
        const QPair<int, int> ink = inkColumns(img, 1, 99, y + 1, y + 29);
        QVERIFY(ink.first > 0);
        const int left = ink.first - 1, right = 99 - ink.second;
        if (line == 0)
            QVERIFY2(qAbs(left - right) <= 2, qPrintable(QString("margins %1 and %2").arg(left).arg(right)));
        else
            QVERIFY2(left <= 2 && right > 20, qPrintable(QString("margins %1 and %2").arg(left).arg(right)));
        bool red = false;
        for (int x = ink.first; x <= ink.second; ++x)
            for (int yy = y + 1; yy < y + 30; ++yy)
                red |= qRed(img.pixel(x, yy)) > 150 && qGreen(img.pixel(x, yy)) < 80;
        QVERIFY(red);
    }
}

// A delegate keeps the widths it measured per table and font: the same table painted in
// another font is measured again, so it looks as a fresh delegate paints it.
void TestDelegates::widthsFollowTheFont()
{
    const CellTable table{CellRow{packet("Package", "123456", "#f8f8ff"), packet("Timestamp", "14814.20 ms")}};
    CustomTreeModel model(nullptr);
    model.appendRowPar("", table);
    const QModelIndex index = model.index(0, 0);
    auto paint = [&](StyleTableDelegate& delegate, int pointSize) {
        QImage image(500, 60, QImage::Format_ARGB32);
        image.fill(kBackground);
        QPainter painter(&image);
        QFont font = painter.font();
        font.setPointSize(pointSize);
        painter.setFont(font);
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 480, 50);
        option.palette = QApplication::palette();
        option.state = QStyle::State_Enabled | QStyle::State_Active;
        delegate.paint(&painter, option, index);
        painter.end();
        return image;
    };
    StyleTableDelegate kept;
    const QImage small = paint(kept, 8);
    QCOMPARE(paint(kept, 8), small);
    const QImage large = paint(kept, 16);
    StyleTableDelegate fresh;
    QCOMPARE(large, paint(fresh, 16));
    QVERIFY(large != small);
}

// A parse value wider than its box (a long item's hex dump) ends in an ellipsis inside the
// box; a short one is drawn as it is.
void TestDelegates::parseLongValueElided()
{
    const QString longValue = QString("AA ").repeated(254) + "AA";
    const CellTable table{CellRow{CellMap{{"key", "Long Item"}, {"value", longValue}, {"desc", "short"}}}};
    const QRect item(20, 10, 319, 145);  // columns of 103 pixels, one line of 90
    const int c = 103;
    const QImage img = render<parseTableDelegate>(QVariant::fromValue(table), item, QSize(360, 170));

    auto reference = [&](const QString& text, int x) {
        QImage ref(img.size(), img.format());
        ref.fill(kBackground);
        QPainter p(&ref);
        p.setPen(Qt::white);
        const QRect r(x, item.top() + 5, c, 90);
        p.drawRect(r);
        p.drawText(r, Qt::AlignCenter, text);
        p.end();
        return ref.copy(x + 1, item.top() + 6, c - 1, 89);
    };
    QImage probe(1, 1, QImage::Format_ARGB32);
    QPainter measure(&probe);
    const QString elided = measure.fontMetrics().elidedText(longValue, Qt::ElideRight, c);
    QVERIFY(elided.endsWith(QChar(0x2026)));
    QCOMPARE(img.copy(item.left() + c + 1, item.top() + 6, c - 1, 89), reference(elided, item.left() + c));
    QCOMPARE(img.copy(item.left() + 2 * c + 1, item.top() + 6, c - 1, 89), reference("short", item.left() + 2 * c));
}

void TestDelegates::centredTextAsThePainterDrawsIt_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("box");
    QTest::newRow("short") << QString("DATA0") << QRect(7, 5, 80, 20);
    QTest::newRow("odd sizes") << QString("102.48146 s") << QRect(4, 6, 101, 19);
    // Wider and taller than its box: cut at the box's edges.
    QTest::newRow("overflowing") << QString("C3 80 06 00 01 00 00 40 00 DD 94") << QRect(10, 5, 57, 9);
    QTest::newRow("empty") << QString() << QRect(3, 5, 40, 20);
    // Not one plain line: left to the painter.
    QTest::newRow("tab") << QString("a\tb") << QRect(3, 5, 90, 20);
    QTest::newRow("two lines") << QString("one\ntwo") << QRect(3, 2, 90, 36);
    QTest::newRow("right to left") << QString::fromUtf8("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d 12") << QRect(3, 5, 90, 20);
}

// The boxes' centred texts (drawn again from what an earlier box laid out) are the pixels the
// painter's own centred text gives.
void TestDelegates::centredTextAsThePainterDrawsIt()
{
    QFETCH(QString, text);
    QFETCH(QRect, box);
    const CellMap cell{{"key", text}};
    QImage reference(200, 40, QImage::Format_ARGB32);
    reference.fill(kBackground);
    {
        QPainter p(&reference);
        p.setPen(Qt::white);
        p.drawRect(box);
        p.drawText(box, Qt::AlignCenter, text);
    }
    for (int pass = 0; pass < 2; ++pass) {
        QImage img(reference.size(), reference.format());
        img.fill(kBackground);
        QPainter p(&img);
        cellbox::drawBox(&p, box, cell, "kcolor", nullptr, text, Qt::AlignCenter);
        p.end();
        QCOMPARE(img, reference);
    }
}

QTEST_MAIN(TestDelegates)
#include "tst_delegates.moc"
