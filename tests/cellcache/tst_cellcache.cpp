// A cell from the cache must equal the cell built fresh from the same pair, whatever came
// before it; recurring cells must be one shared map.
#include "packetcellcache.h"

#include <QtTest>

// Checks content and identity separately. The data-driven slot replays each row's sequence of
// pairs through one cache and compares every result with packetCell; the other slot asks whether
// two results are the same map in memory, which an equality test cannot tell.
class TestCellCache : public QObject
{
    Q_OBJECT

private slots:
    void equalsFreshCell_data();
    void equalsFreshCell();
    void recurringCellIsShared();
};

using Pairs = QVector<QPair<QString, QString>>;
// QFETCH and addColumn pass values through the meta-type system, so the type has to be declared
// there. The alias is needed because the comma inside QPair would split the macro argument.
Q_DECLARE_METATYPE(Pairs)

void TestCellCache::equalsFreshCell_data()
{
    QTest::addColumn<Pairs>("pairs");
    const QString dump(1536, QLatin1Char('A'));
    QTest::newRow("recurring label and value")
        << Pairs{{"Type#5f9ea0", "Token"}, {"Type#5f9ea0", "Token"}, {"Type#5f9ea0", "Data"}};
    // All four pairs show the same label text and value and differ only in colour codes, so a key
    // made from the split label would return the wrong colours. The last pair returns to the plain
    // label after the coloured ones.
    QTest::newRow("same label, other colours are other labels")
        << Pairs{{"ADDR", "3"}, {"ADDR#ff0000", "3"}, {"ADDR#000000#ff0000", "3"}, {"ADDR", "3"}};
    QTest::newRow("a value with # is not split")
        << Pairs{{"Raw#000000#caebd8", "a#b#c"}, {"Raw#000000#caebd8", "a#b#c"}};
    // The last value equals the dump plus one character, 1537 instead of 1536, so a match on a
    // prefix alone would return the wrong cell.
    QTest::newRow("the same dump from three queues, then another") << Pairs{{"DATA (512 tytes)#ba55d3", dump},
                                                                            {"DATA (512 tytes)#ba55d3", dump},
                                                                            {"DATA (512 tytes)#ba55d3", dump},
                                                                            {"DATA (512 tytes)#ba55d3", dump + "B"}};
    QTest::newRow("empty label and value") << Pairs{{"", ""}, {"", ""}, {"#", ""}};

    // A label whose values keep changing, then old values again after it stopped caching.
    Pairs numbers;
    // Each number is asked for twice in a row, giving 400 pairs in which both the first request
    // and its repeat are compared.
    for (int i = 1; i <= 200; ++i) {
        numbers << qMakePair(QStringLiteral("Package#000000#f8f8ff"), QString::number(i));
        numbers << qMakePair(QStringLiteral("Package#000000#f8f8ff"), QString::number(i));
    }
    numbers << qMakePair(QStringLiteral("Package#000000#f8f8ff"), QStringLiteral("1"))
            << qMakePair(QStringLiteral("Package#000000#f8f8ff"), QStringLiteral("200"));
    QTest::newRow("packet numbers") << numbers;
}

void TestCellCache::equalsFreshCell()
{
    QFETCH(Pairs, pairs);
    // The cache must outlive the loop body: a new one for each pair would never meet state left by
    // earlier pairs.
    PacketCellCache cache;
    for (const auto& p : pairs) {
        const std::string label = p.first.toStdString(), value = p.second.toStdString();
        QCOMPARE(cache.cell(label, value), packetCell(label, value));
    }
}

void TestCellCache::recurringCellIsShared()
{
    PacketCellCache cache;
    const CellMap a = cache.cell("Type#5f9ea0", "Token");
    const CellMap b = cache.cell("Type#5f9ea0", "Token");
    // Equal content is not enough here, since a rebuilt map would also compare equal; isSharedWith
    // is true only when both maps use the same data.
    QVERIFY(a.isSharedWith(b));
    // The packet number in the packet view and in the transfers view.
    const CellMap n1 = cache.cell("Package#000000#f8f8ff", "123456");
    const CellMap n2 = cache.cell("Package#000000#f8f8ff", "123456");
    QVERIFY(n1.isSharedWith(n2));
    QVERIFY(!cache.cell("Package#000000#f8f8ff", "123457").isSharedWith(n1));
}

QTEST_GUILESS_MAIN(TestCellCache)
#include "tst_cellcache.moc"
