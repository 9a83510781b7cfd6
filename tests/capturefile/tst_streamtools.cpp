// The tools on streams: standard input read as a file is, cut streams and cut files, and
// buslens-dump --follow printing packets while the stream is still open.
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kBin = QStringLiteral(BUSLENS_BIN_DIR);
const QString kCaptures = QStringLiteral(BUSLENS_TEST_DATA "/captures");

struct Run {
    int status = -1;
    QByteArray out, err;
};

// Runs a tool with input on its standard input (closed after it).
Run run(const QString& tool, const QStringList& args, const QByteArray& input = QByteArray(), bool feed = false)
{
    QProcess p;
    p.start(kBin + '/' + tool, args);
    if (!p.waitForStarted(30000))
        return {};
    if (feed)
        p.write(input);
    p.closeWriteChannel();
    Run r;
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.status = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The Package View lines of the first n packets of a dump (each packet: its line and its
// detail line).
QByteArray firstPackets(const QByteArray& dump, int n)
{
    const QList<QByteArray> lines = dump.split('\n');
    QByteArray out;
    for (int i = 1; i <= 2 * n && i < lines.size(); ++i)
        out += lines[i] + '\n';
    return out;
}

// The file header and the first n records of a little-endian pcap.
QByteArray pcapPrefix(const QByteArray& pcap, int n)
{
    int at = 24;
    for (int i = 0; i < n && at + 16 <= pcap.size(); ++i)
        at += 16 + int(qFromLittleEndian<quint32>(pcap.constData() + at + 8));
    return pcap.left(at);
}

// Reads p's standard output into out until it holds text (false after a minute without).
bool readUntil(QProcess& p, QByteArray& out, const QByteArray& text)
{
    QElapsedTimer clock;
    clock.start();
    while (!out.contains(text) && clock.elapsed() < 60000) {
        p.waitForReadyRead(1000);
        out += p.readAllStandardOutput();
    }
    return out.contains(text);
}

}  // namespace

class TestStreamTools : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }

    // `cat X | buslens-dump -` prints what `buslens-dump X` prints; buslens-convert - the same.
    void standardInputReadsAsTheFile_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("pcap, microseconds") << kCaptures + "/mouse.pcap";
        QTest::newRow("pcap, a control transfer") << kCaptures + "/split-enum.pcap";
        QTest::newRow("pcapng") << "pcapng";
    }
    void standardInputReadsAsTheFile()
    {
        QFETCH(QString, file);
        if (file == "pcapng") {
            file = dir.filePath("mouse.pcapng");
            QCOMPARE(run("buslens-convert", {kCaptures + "/mouse.pcap", file}).status, 0);
        }
        const Run whole = run("buslens-dump", {file});
        QCOMPARE(whole.status, 0);
        const QByteArray bytes = readAll(file);
        const Run piped = run("buslens-dump", {"-"}, bytes, true);
        QCOMPARE(piped.err, QByteArray());
        QCOMPARE(piped.status, 0);
        QCOMPARE(piped.out, whole.out);

        const QString a = dir.filePath("a.pcap"), b = dir.filePath("b.pcap");
        QCOMPARE(run("buslens-convert", {file, a}).status, 0);
        QCOMPARE(run("buslens-convert", {"-", b}, bytes, true).status, 0);
        QCOMPARE(readAll(b), readAll(a));
    }

    // A file cut inside its last packet is decoded with a warning and exit 0; the same bytes
    // as a stream are damaged: the packets before are printed, then the reason, exit 2.
    void cutFileAndCutStream()
    {
        const QByteArray bytes = readAll(kCaptures + "/bad-crcs.pcap");
        const QByteArray cut = bytes.left(bytes.size() - 3);
        const QString file = dir.filePath("cut.pcap");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(cut);
        f.close();
        const Run whole = run("buslens-dump", {kCaptures + "/bad-crcs.pcap"});
        QCOMPARE(whole.status, 0);

        const Run fromFile = run("buslens-dump", {file});
        QCOMPARE(fromFile.status, 0);
        QCOMPARE(QString::fromLocal8Bit(fromFile.err),
                 "buslens-dump: " + file + ": the file ends inside packet 6: 5 packets read\n");
        QVERIFY(fromFile.out.startsWith("Package View\n" + firstPackets(whole.out, 5) + "Transfers View\n"));

        const Run fromStream = run("buslens-dump", {"-"}, cut, true);
        QCOMPARE(fromStream.status, 2);
        QCOMPARE(fromStream.err, QByteArray("buslens-dump: standard input: the stream ends inside "
                                            "packet 6: 5 packets read\n"));
        QCOMPARE(fromStream.out, fromFile.out);

        const Run converted = run("buslens-convert", {"-", dir.filePath("kept.pcap")}, cut, true);
        QCOMPARE(converted.status, 2);
        const Run kept = run("buslens-dump", {dir.filePath("kept.pcap")});
        QCOMPARE(kept.out, fromFile.out);
    }

    // --follow prints a packet while its stream is still open, and ends with the whole dump
    // once the stream ends.
    void followPrintsWhileTheStreamRuns()
    {
        const QString file = kCaptures + "/mouse.pcap";
        const QByteArray bytes = readAll(file);
        const Run whole = run("buslens-dump", {file});
        QCOMPARE(whole.status, 0);

        QProcess p;
        p.start(kBin + "/buslens-dump", {"--follow", "-"});
        QVERIFY(p.waitForStarted(30000));
        // The header and the first 40 packets (a record: 16 bytes and the packet's).
        const QByteArray part = pcapPrefix(bytes, 40);
        p.write(part);
        QByteArray out;
        QVERIFY(readUntil(p, out, firstPackets(whole.out, 1)));
        QCOMPARE(p.state(), QProcess::Running);
        p.write(bytes.mid(part.size()));
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(120000));
        out += p.readAllStandardOutput();
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(out, whole.out);
    }

    // Ctrl+C ends a followed FIFO cleanly: the rest is printed, exit status 0.
    void followEndsOnInterrupt()
    {
        const QString fifo = dir.filePath("follow.fifo");
        QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QProcess p;
        p.start(kBin + "/buslens-dump", {"--follow", fifo});
        QVERIFY(p.waitForStarted(30000));
        const int w = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
        QVERIFY(w >= 0);
        const QByteArray bytes = readAll(kCaptures + "/mouse.pcap");
        const QByteArray part = pcapPrefix(bytes, 10);
        QCOMPARE(::write(w, part.constData(), size_t(part.size())), ssize_t(part.size()));
        QByteArray out;
        QVERIFY2(readUntil(p, out, "Package=2,"), out.constData());
        ::kill(pid_t(p.processId()), SIGINT);
        QVERIFY(p.waitForFinished(60000));
        ::close(w);
        out += p.readAllStandardOutput();
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY2(out.contains("Package=8,"), out.constData());
        QVERIFY(out.contains("\nTransfers View\n"));
        QVERIFY(out.endsWith("Parse View\n") || out.contains("\nParse View\n"));
    }

private:
    QTemporaryDir dir;
};

QTEST_GUILESS_MAIN(TestStreamTools)
#include "tst_streamtools.moc"
