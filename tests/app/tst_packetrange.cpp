// Export's packet ranges: what a typed range selects among the held packets, and what it refuses.
#include "packetrange.h"

#include <QtTest>

using Positions = std::vector<uint32_t>;
// QTest carries data columns as QVariant, so the vector type has to be declared as a metatype
// before addColumn and QFETCH can use it.
Q_DECLARE_METATYPE(Positions)

class TestPacketRange : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
};

void TestPacketRange::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Positions>("positions");  // empty: refused
    QTest::newRow("one number") << "3" << Positions{2};
    // Typed numbers count from 1 and positions from 0, so "2-4" selects 1, 2 and 3.
    QTest::newRow("a range") << "2-4" << Positions{1, 2, 3};
    QTest::newRow("open end") << "8-" << Positions{7, 8, 9};
    QTest::newRow("open start") << "-2" << Positions{0, 1};
    QTest::newRow("overlapping, unordered, blanks") << "5-6, 1 ,2-5" << Positions{0, 1, 2, 3, 4, 5};
    QTest::newRow("past the end is cut") << "9-400" << Positions{8, 9};
    QTest::newRow("only past the end") << "11-20" << Positions{};
    QTest::newRow("zero") << "0" << Positions{};
    QTest::newRow("backwards") << "5-3" << Positions{};
    QTest::newRow("words") << "first" << Positions{};
    QTest::newRow("empty") << " " << Positions{};
    QTest::newRow("a lone dash") << "-" << Positions{};
}

void TestPacketRange::parse()
{
    QFETCH(QString, text);
    QFETCH(Positions, positions);
    Positions got;
    QString error;
    // The 10 is how many packets are held; it makes "8-" end at position 9 and cuts "9-400" to 8
    // and 9.
    const bool ok = packetrange::parse(text, 10, got, error);
    // An empty list in the row stands for refusal: parse() must then return false, leave got empty
    // and set an error text.
    QCOMPARE(ok, !positions.empty());
    QCOMPARE(got, positions);
    QCOMPARE(error.isEmpty(), ok);
}

QTEST_GUILESS_MAIN(TestPacketRange)
#include "tst_packetrange.moc"
