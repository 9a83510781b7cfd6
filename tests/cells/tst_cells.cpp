// The colour split of a StyledText, the packet and parse cell builders, and the meta-type names.
#include "cells.h"
#include "dataparse.h"

#include <QtTest>

// Checks the path from a styled string to a finished cell: first the split into label and colours,
// then the maps that packetCell and parseCells build. Expected maps are compared whole, so a
// colour key that is present but empty fails just as a missing one does.
class TestCells : public QObject
{
    Q_OBJECT

private slots:
    void split_data();
    void split();
    void packetCell_data();
    void packetCell();
    void parseCellsKeepTitleOnFirstLine();
    void parseCellsOfEmptyListIsEmpty();
    void metaTypeNames();
};

void TestCells::split_data()
{
    QTest::addColumn<QByteArray>("styled");
    QTest::addColumn<QString>("label");
    // The null and empty strings differ in these two columns: split() turns isNull() into the
    // expected flag, so "" would mean that a colour is present.
    QTest::addColumn<QString>("text");        // null: no text colour
    QTest::addColumn<QString>("background");  // null: no background

    QTest::newRow("label only") << QByteArray("Token") << "Token" << QString() << QString();
    QTest::newRow("one code is the background") << QByteArray("Type#5f9ea0") << "Type" << QString() << "#5f9ea0";
    QTest::newRow("two codes: text, then background") << QByteArray("Package#000000#f8f8ff") << "Package"
                                                      << "#000000"
                                                      << "#f8f8ff";
    // Splitting works from the right. "A#B#C#D" gives background "#D", then text colour "#C", and
    // the remaining "A#B" stays the label with its own # intact.
    QTest::newRow("only the last two # are codes") << QByteArray("A#B#C#D") << "A#B"
                                                   << "#C"
                                                   << "#D";
    // The code keeps its leading #, so a label ending in # has the background "#" and
    // hasBackground is true, although no digits follow.
    QTest::newRow("trailing # is an unvalidated code") << QByteArray("Label#") << "Label" << QString() << "#";
    QTest::newRow("upper-case code kept as written") << QByteArray("Field#FFFFFF#a9a9a9") << "Field"
                                                     << "#FFFFFF"
                                                     << "#a9a9a9";
    QTest::newRow("empty string") << QByteArray("") << "" << QString() << QString();
    QTest::newRow("code without label") << QByteArray("#000000#caebd8") << ""
                                        << "#000000"
                                        << "#caebd8";
    // The three escaped bytes are one UTF-8 character; reading them as Latin-1 would put three
    // characters in the label.
    QTest::newRow("UTF-8 label") << QByteArray("Dir \xe2\x86\x93#228b22") << QString::fromUtf8("Dir \xe2\x86\x93")
                                 << QString() << "#228b22";
    QTest::newRow("printf-style label") << QByteArray("DATA (8 tytes)#ba55d3") << "DATA (8 tytes)" << QString()
                                        << "#ba55d3";
}

void TestCells::split()
{
    QFETCH(QByteArray, styled);
    QFETCH(QString, label);
    QFETCH(QString, text);
    QFETCH(QString, background);

    // The size is passed explicitly so that the string's length comes from the byte array and not
    // from a search for a terminating zero.
    const StyledSplit s = splitStyledText(std::string(styled.constData(), size_t(styled.size())));
    QCOMPARE(s.label, label);
    // The flags are compared in every row, but the colour strings only where a colour is expected,
    // so their content without a colour is left open.
    QCOMPARE(s.hasText, !text.isNull());
    QCOMPARE(s.hasBackground, !background.isNull());
    if (!text.isNull())
        QCOMPARE(s.textColor, text);
    if (!background.isNull())
        QCOMPARE(s.background, background);
}

void TestCells::packetCell_data()
{
    QTest::addColumn<QByteArray>("label");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<CellMap>("expected");

    QTest::newRow("no colours") << QByteArray("ADDR") << QByteArray("5") << CellMap{{"key", "ADDR"}, {"value", "5"}};
    // A single code goes to kcolor, the background, and mcolor is left out of the map. With two
    // codes, as in the next row, the first becomes mcolor and the second kcolor.
    QTest::newRow("background only") << QByteArray("POINT#a9a9a9") << QByteArray("0")
                                     << CellMap{{"key", "POINT"}, {"kcolor", "#a9a9a9"}, {"value", "0"}};
    QTest::newRow("text and background") << QByteArray("Raw#000000#caebd8") << QByteArray("2D 05 E8")
                                         << CellMap{{"key", "Raw"},
                                                    {"mcolor", "#000000"},
                                                    {"kcolor", "#caebd8"},
                                                    {"value", "2D 05 E8"}};
    // Only the label is split. If the value were too, "a#b#c" would shrink to "a" and lose the
    // rest to colours.
    QTest::newRow("value with # is not split") << QByteArray("Token#daa520") << QByteArray("a#b#c")
                                               << CellMap{{"key", "Token"}, {"kcolor", "#daa520"}, {"value", "a#b#c"}};
    QTest::newRow("empty label still gives a cell")
        << QByteArray("") << QByteArray("") << CellMap{{"key", ""}, {"value", ""}};
}

void TestCells::packetCell()
{
    QFETCH(QByteArray, label);
    QFETCH(QByteArray, value);
    QFETCH(CellMap, expected);

    // The leading :: is required, because inside this class the plain name finds the test slot,
    // which takes no arguments.
    const CellMap cell = ::packetCell(label.toStdString(), value.toStdString());
    QCOMPARE(cell, expected);
    // A value has no colour of its own in a packet cell, whereas parseCells does write vcolor.
    QVERIFY(!cell.contains("vcolor"));
}

void TestCells::parseCellsKeepTitleOnFirstLine()
{
    // Each entry holds key, value and description, all styled strings. Together they cover two
    // codes, none and one code, as well as an empty description and leading spaces, which must
    // survive in the key.
    const std::vector<ParseParam> params = {
        {"Field#FFFFFF#a9a9a9", "Value#FFFFFF#5f9ea0", "Description#FFFFFF#7868ee"},
        {"bmRequest", "0x80", ""},
        {"     Direction", "0x01#3cb371", "Device To Host#800000"},
    };
    // The title is split like the other fields, but its title, tmcolor and tcolor entries go only
    // into the first row's cell.
    const CellTable table = parseCells("Standard Requst#000000#caebd8", params);

    // Three parameters give three rows, so the title takes no row of its own. These size checks
    // leave the function on failure, which keeps the [0] accesses below in range.
    QCOMPARE(table.size(), 3);
    for (const CellRow& row : table)
        QCOMPARE(row.size(), 1);
    // clang-format off
    QCOMPARE(table[0][0], (CellMap{{"title", "Standard Requst"}, {"tmcolor", "#000000"}, {"tcolor", "#caebd8"},
                                   {"key", "Field"}, {"kmcolor", "#FFFFFF"}, {"kcolor", "#a9a9a9"},
                                   {"value", "Value"}, {"vmcolor", "#FFFFFF"}, {"vcolor", "#5f9ea0"},
                                   {"desc", "Description"}, {"dmcolor", "#FFFFFF"}, {"dcolor", "#7868ee"}}));
    // clang-format on
    QCOMPARE(table[1][0], (CellMap{{"key", "bmRequest"}, {"value", "0x80"}, {"desc", ""}}));
    // clang-format off
    QCOMPARE(table[2][0], (CellMap{{"key", "     Direction"}, {"value", "0x01"}, {"vcolor", "#3cb371"},
                                   {"desc", "Device To Host"}, {"dcolor", "#800000"}}));
    // clang-format on
}

void TestCells::parseCellsOfEmptyListIsEmpty()
{
    // The title is carried by the first parameter's cell, so without parameters it has nowhere to
    // go and the table stays empty.
    QVERIFY(parseCells("Standard Requst#000000#caebd8", {}).isEmpty());
}

// Queued connections between the worker and the models look the types up by these names.
void TestCells::metaTypeNames()
{
    // The second call checks that registering again leaves the names resolving to the same ids.
    registerCellMetaTypes();
    registerCellMetaTypes();
    // The strings spell out the full template types, not the CellMap, CellRow and CellTable
    // aliases. An unregistered name yields an id that matches no real type, so the comparison
    // fails.
    QCOMPARE(QMetaType::type("QMap<QString,QString>"), qMetaTypeId<CellMap>());
    QCOMPARE(QMetaType::type("QVector<QMap<QString,QString> >"), qMetaTypeId<CellRow>());
    QCOMPARE(QMetaType::type("QVector<QVector<QMap<QString,QString> > >"), qMetaTypeId<CellTable>());
}

// The guiless main creates a QCoreApplication, so these tests run without a display.
QTEST_GUILESS_MAIN(TestCells)
#include "tst_cells.moc"
