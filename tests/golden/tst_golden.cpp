// Golden files: the three views of each listed capture, dumped by buslens-dump, compared whole.
// Set BUSLENS_UPDATE_GOLDEN=1 to write the expected files instead; a changed golden file is
// a decision to explain in its commit message.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

namespace {

// Turns each case of cases.txt into test rows, runs the dump program once per row and compares its
// standard output byte for byte with a stored file. QtTest calls dump_data() before dump(), and
// the three columns filled there are all that a run gets. A mismatch goes through
// firstDifference(), which reports just the first differing line.
const QString kData = QStringLiteral(BUSLENS_TEST_DATA);
const QString kGolden = kData + QStringLiteral("/golden");
const QString kDump = QStringLiteral(BUSLENS_BIN_DIR "/buslens-dump");

QString excerpt(const QByteArray& line)
{
    const QString s = QString::fromUtf8(line);
    return s.size() > 240 ? s.left(240) + QStringLiteral("...") : s;
}

// Empty when equal; otherwise the first differing line and both line counts.
QString firstDifference(const QByteArray& expected, const QByteArray& actual)
{
    if (expected == actual)
        return QString();
    const QList<QByteArray> e = expected.split('\n'), a = actual.split('\n');
    int i = 0;
    while (i < e.size() && i < a.size() && e[i] == a[i])
        ++i;
    return QStringLiteral("first difference at line %1 (expected %2 lines, got %3)\n"
                          "  expected: %4\n  actual:   %5")
        .arg(i + 1)
        .arg(e.size())
        .arg(a.size())
        .arg(i < e.size() ? excerpt(e[i]) : QStringLiteral("<end of file>"))
        .arg(i < a.size() ? excerpt(a[i]) : QStringLiteral("<end of file>"));
}

}  // namespace

class TestGolden : public QObject
{
    Q_OBJECT

private slots:
    void dump_data();
    void dump();
};

void TestGolden::dump_data()
{
    QTest::addColumn<QString>("capture");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("expectedFile");

    QFile list(kGolden + QStringLiteral("/cases.txt"));
    QVERIFY2(list.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(list.fileName()));
    int cases = 0;
    while (!list.atEnd()) {
        const QString line = QString::fromUtf8(list.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // The fields are name, capture, options and forms. Options are split at spaces without
        // quoting, so no single option can contain a space or a '|'.
        const QStringList f = line.split('|');
        QVERIFY2(f.size() == 4, qPrintable(QStringLiteral("bad line in cases.txt: ") + line));
        const QString name = f[0].trimmed();
        const QString capture = kData + '/' + f[1].trimmed();
        const QStringList options = f[2].split(' ', Qt::SkipEmptyParts);
        QStringList inputs{capture};
        // A .zemta file beside the .pcap gets rows of its own. The expected file's name leaves out
        // the input's suffix, so both must dump to the same bytes.
        if (capture.endsWith(QLatin1String(".pcap"))) {
            const QString twin = capture.chopped(5) + QStringLiteral(".zemta");
            if (QFile::exists(twin))
                inputs << twin;
        }
        for (const QString& form : f[3].split(' ', Qt::SkipEmptyParts)) {
            for (const QString& input : inputs) {
                // Only the form "json" adds an option; another form just names the row and the
                // expected file. Name "x" with form "json" reads x.expected.json.
                QTest::newRow(qPrintable(QStringLiteral("%1 %2 from %3").arg(name, form, QFileInfo(input).suffix())))
                    << input << (form == QLatin1String("json") ? options + QStringList{"--json"} : options)
                    << QStringLiteral("%1/%2.expected.%3").arg(kGolden, name, form);
            }
        }
        ++cases;
    }
    QVERIFY(cases > 0);
}

void TestGolden::dump()
{
    QFETCH(QString, capture);
    QFETCH(QStringList, options);
    QFETCH(QString, expectedFile);

    QProcess p;
    p.start(kDump, options + QStringList{capture});
    QVERIFY2(p.waitForFinished(120000), "buslens-dump did not finish");
    const QByteArray actual = p.readAllStandardOutput();
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, p.readAllStandardError().constData());

    // Reached only after a clean exit, so a failed dump never overwrites an expected file. Unset,
    // 0 or a non-number means compare.
    if (qEnvironmentVariableIntValue("BUSLENS_UPDATE_GOLDEN")) {
        QFile out(expectedFile);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(actual);
        QSKIP("expected file written");
    }
    QFile expected(expectedFile);
    QVERIFY2(expected.open(QIODevice::ReadOnly), qPrintable(expectedFile + " is missing"));
    const QString difference = firstDifference(expected.readAll(), actual);
    QVERIFY2(difference.isEmpty(), qPrintable(expectedFile + ": " + difference));
}

QTEST_GUILESS_MAIN(TestGolden)
#include "tst_golden.moc"
