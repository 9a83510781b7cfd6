// The hand-written time and number texts must print exactly what the printf formats print,
// rounding included: the golden dumps and every stored expectation depend on it.
#include "dataparse.h"
#include "textformat.h"

#include <QtTest>

#include <cstdio>
#include <limits>
#include <random>

namespace {

// What the time texts are defined as: "%.2f" of the value in double precision.
std::string reference(uint64_t ns, bool header)
{
    char buf[64];
    const char* unit = ns < 1000 ? "ns" : ns < 1000000 ? "us" : "ms";
    const double v = ns < 1000 ? double(ns) : ns < 1000000 ? double(ns) / 1000.0 : double(ns) / 1000000.0;
    std::snprintf(buf, sizeof buf, header ? " %.2f %s   " : "%.2f %s", v, unit);
    return buf;
}

}  // namespace

class TestTextFormat : public QObject
{
    Q_OBJECT

private slots:
    void timeTextMatchesPrintf_data();
    void timeTextMatchesPrintf();
    void timeTextMatchesPrintfOverManyValues();
    void numbersMatchPrintf();
};

void TestTextFormat::timeTextMatchesPrintf_data()
{
    QTest::addColumn<quint64>("ns");
    // Halves of the last printed digit are where hand-made rounding goes wrong: 1.005 is just
    // below its half in binary, 1.125 and 1.375 are exact halves (rounded to even).
    QTest::newRow("zero") << quint64(0);
    QTest::newRow("last ns") << quint64(999);
    QTest::newRow("first us") << quint64(1000);
    QTest::newRow("1.005 us, below its half") << quint64(1005);
    QTest::newRow("1.015 us") << quint64(1015);
    QTest::newRow("1.125 us, exact half to even") << quint64(1125);
    QTest::newRow("1.375 us, exact half to even") << quint64(1375);
    QTest::newRow("last us rounds up") << quint64(999999);
    QTest::newRow("first ms") << quint64(1000000);
    QTest::newRow("ms half") << quint64(1005000);
    QTest::newRow("ms exact half") << quint64(1125000);
    QTest::newRow("one hour") << quint64(3600000000000ull);
    QTest::newRow("since the epoch") << quint64(1734725000123456789ull);
    QTest::newRow("2^53 ms boundary") << quint64(9007199254740992ull);
    QTest::newRow("largest value") << std::numeric_limits<quint64>::max();
}

void TestTextFormat::timeTextMatchesPrintf()
{
    QFETCH(quint64, ns);
    QCOMPARE(timeText(ns), reference(ns, false));
    QCOMPARE(timeHeaderText(ns), reference(ns, true));
}

// Values spread over every magnitude, with the half-way endings made frequent.
void TestTextFormat::timeTextMatchesPrintfOverManyValues()
{
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200000; ++i) {
        uint64_t ns = rng() >> (rng() % 64);
        if (i % 3 == 0)
            ns = ns / 10000 * 10000 + 5000;  // a half of the ms digits
        else if (i % 3 == 1)
            ns = ns / 10 * 10 + 5;  // a half of the us digits
        const std::string got = timeText(ns);
        if (got != reference(ns, false))
            QFAIL(qPrintable(QStringLiteral("%1 ns: got \"%2\", printf gives \"%3\"")
                                 .arg(ns)
                                 .arg(QString::fromStdString(got), QString::fromStdString(reference(ns, false)))));
    }
}

void TestTextFormat::numbersMatchPrintf()
{
    char got[32], want[32];
    for (uint64_t v : {0ull, 7ull, 10ull, 2047ull, 4294967295ull, 18446744073709551615ull}) {
        textformat::decimalText(v, got);
        std::snprintf(want, sizeof want, "%llu", static_cast<unsigned long long>(v));
        QCOMPARE(got, want);
    }
    for (int v : {-1, 0, 1, 127, -2147483647 - 1, 2147483647}) {
        textformat::signedText(v, got);
        std::snprintf(want, sizeof want, "%d", v);
        QCOMPARE(got, want);
    }
    for (unsigned v : {0u, 0x1du, 0xa5u, 0xffu}) {
        textformat::hexText(v, 2, got);
        std::snprintf(want, sizeof want, "%02x", v);
        QCOMPARE(got, want);
    }
    for (unsigned v : {0u, 0x1u, 0xbeefu, 0xffffu}) {
        textformat::hexText(v, 4, got);
        std::snprintf(want, sizeof want, "%04x", v);
        QCOMPARE(got, want);
    }
}

QTEST_GUILESS_MAIN(TestTextFormat)
#include "tst_textformat.moc"
