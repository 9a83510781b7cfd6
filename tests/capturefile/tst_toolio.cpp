// The command-line tools' input and output: writes that fail (a full device, a file size
// limit), memory that runs out, and file names that are not UTF-8, through the real programs.
#include "processio.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <dirent.h>

namespace {

const QString kBin = QStringLiteral(BUSLENS_BIN_DIR);
const QString kCaptures = QStringLiteral(BUSLENS_TEST_DATA "/captures");

struct Run {
    int exitCode = -1;
    QByteArray err;
};

// Runs a program with its standard output sent to outFile (empty: kept).
Run run(const QString& program, const QStringList& args, const QString& outFile = QString())
{
    QProcess p;
    if (!outFile.isEmpty())
        p.setStandardOutputFile(outFile);
    p.start(program, args);
    Run r;
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.exitCode = p.exitCode();
    r.err = p.readAllStandardError();
    return r;
}

// The names in a folder as the system holds them, byte for byte.
QList<QByteArray> rawNames(const QString& folder)
{
    QList<QByteArray> names;
    DIR* d = opendir(QFile::encodeName(folder).constData());
    while (dirent* e = d ? readdir(d) : nullptr) {
        const QByteArray name(e->d_name);
        if (name != "." && name != "..")
            names << name;
    }
    if (d)
        closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

class TestToolIo : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // As the tools do: names go to the programs with their bytes.
        processio::keepFileNameBytes();
    }

    void fullOutput_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("args");
        const QString capture = kCaptures + "/hackrf-connect.pcap";
        QTest::newRow("dump, text") << "buslens-dump" << QStringList{capture};
        QTest::newRow("dump, JSON") << "buslens-dump" << QStringList{"--json", capture};
        QTest::newRow("dump, statistics") << "buslens-dump" << QStringList{"--stats", capture};
        QTest::newRow("dump, statistics tables") << "buslens-dump" << QStringList{"--stats-table", "--json", capture};
        QTest::newRow("dump, problems") << "buslens-dump" << QStringList{"--problems", capture};
        QTest::newRow("dump, help") << "buslens-dump" << QStringList{"--help"};
        QTest::newRow("convert, help") << "buslens-convert" << QStringList{"--help"};
        QTest::newRow("synth, help") << "buslens-synth" << QStringList{"--help"};
    }

    // Standard output on a full device: exit 2 with the system's reason, never 0.
    void fullOutput()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, args);
        const Run r = run(kBin + '/' + tool, args, QStringLiteral("/dev/full"));
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(QString::fromLocal8Bit(r.err),
                 tool + ": standard output: " + QString::fromLocal8Bit(strerror(ENOSPC)) + '\n');
    }

    // A file size limit stands in for a full disk: the written file fails with its reason and
    // no half file is left.
    void convertOutputBeyondTheFileSizeLimit_data()
    {
        QTest::addColumn<QString>("out");
        QTest::newRow(".zemta") << "out.zemta";
        QTest::newRow("pcap") << "out.pcap";
        QTest::newRow("pcapng") << "out.pcapng";
    }
    void convertOutputBeyondTheFileSizeLimit()
    {
        QFETCH(QString, out);
        QTemporaryDir dir;
        const QString path = dir.filePath(out);
        // 64 blocks of 512 bytes: far less than the capture takes.
        const Run r =
            run(QStringLiteral("/bin/sh"), {"-c", "ulimit -f 64; exec \"$0\" \"$1\" \"$2\"", kBin + "/buslens-convert",
                                            kCaptures + "/emf2022-badge.pcap", path});
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(QString::fromLocal8Bit(r.err),
                 "buslens-convert: " + path + " was not written: " + QString::fromLocal8Bit(strerror(EFBIG)) + '\n');
        QVERIFY(rawNames(dir.path()).isEmpty());
    }

    // A sparse 32 GB .zemta whose count says 2^31-1, read with too little address space for
    // its packets: the allocation failure is a refusal with its reason, not an abort.
    void allocationFailureIsARefusal()
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        QSKIP("a sanitizer's shadow memory needs more address space than the limit leaves");
#endif
        QTemporaryDir dir;
        const QString file = dir.filePath("huge.zemta");
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray::fromHex("7fffffff"));
            QVERIFY(f.resize(4 + qint64(0x7FFFFFFF) * 16));
        }
        const Run r = run(QStringLiteral("/bin/sh"),
                          {"-c", "ulimit -v 2000000; exec \"$0\" \"$1\"", kBin + "/buslens-dump", file});
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.startsWith("buslens-dump: " + QFile::encodeName(file) +
                                  " was not opened: there is not enough memory for its packets"),
                 r.err.constData());
    }

    // Names that are not UTF-8 reach the file system with their bytes and are shown with a
    // replacement character.
    void namesThatAreNotUtf8()
    {
        QTemporaryDir dir;
        const QByteArray in = "in\xff.pcap", out = "out\xfe\xc3.zemta";
        QVERIFY(QFile::copy(kCaptures + "/double-setup.pcap", dir.filePath(QFile::decodeName(in))));
        const QString inPath = dir.filePath(QFile::decodeName(in));
        const QString outPath = dir.filePath(QFile::decodeName(out));

        Run r = run(kBin + "/buslens-convert", {inPath, outPath});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(rawNames(dir.path()), (QList<QByteArray>{in, out}));

        r = run(kBin + "/buslens-dump", {outPath}, QStringLiteral("/dev/null"));
        QCOMPARE(r.exitCode, 0);
        QVERIFY(r.err.isEmpty());

        const QString missing = dir.filePath(QFile::decodeName("gone\xff.zemta"));
        r = run(kBin + "/buslens-dump", {missing});
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.err, "buslens-dump: " + QFile::encodeName(dir.path()) +
                            "/gone\xef\xbf\xbd.zemta: " + QByteArray(strerror(ENOENT)) + '\n');
        QCOMPARE(processio::displayName(QFile::decodeName(in)), QString::fromUtf8("in\xef\xbf\xbd.pcap"));
    }
};

QTEST_GUILESS_MAIN(TestToolIo)
#include "tst_toolio.moc"
