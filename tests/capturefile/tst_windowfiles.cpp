// Open and Save in the real window, through its real file dialogs and message boxes.
#include "capturefile.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "interface.h"
#include "mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <pcap/pcap.h>

namespace {

const QString kCaptures = QStringLiteral(BUSLENS_TEST_DATA "/captures");
const QString kZemtaFilter = QStringLiteral("usb data file (*.zemta)");
const QString kPcapFilter = QStringLiteral("pcap capture (*.pcap *.pcapng)");

QStringList describe(const std::vector<UsbPacket>& packets)
{
    QStringList lines;
    for (const UsbPacket& p : packets)
        lines << QStringLiteral("%1 %2 %3").arg(p.timestamp).arg(p.length).arg(
            QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(p.bytes.data()),
                                           int(p.bytes.size())).toHex()));
    return lines;
}

QStringList store() { return describe(dataParse::PackageSnapshot()); }

std::vector<UsbPacket> read(const QString& path, uint64_t* startTime = nullptr)
{
    std::vector<UsbPacket> packets;
    const capturefile::Result r = capturefile::readCapture(path, packets);
    if (startTime)
        *startTime = r.startTime;
    return packets;
}

// Packets with their wall-clock times: each time plus the capture's start.
std::vector<UsbPacket> onTheWallClock(std::vector<UsbPacket> packets, uint64_t startTime)
{
    for (UsbPacket& p : packets)
        p.timestamp += startTime;
    return packets;
}

// The raw time fields of a pcap's records, as libpcap reads them.
QStringList pcapTimes(const QString& path)
{
    QStringList times;
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline_with_tstamp_precision(QFile::encodeName(path).constData(),
                                                        PCAP_TSTAMP_PRECISION_NANO, errbuf);
    if (!p)
        return {QString::fromLocal8Bit(errbuf)};
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(p, &h, &data) == 1)
        times << QStringLiteral("%1.%2").arg(quint32(h->ts.tv_sec)).arg(h->ts.tv_usec, 9, 10, QLatin1Char('0'));
    pcap_close(p);
    return times;
}

void settle()
{
    QTRY_VERIFY(interfaceApi->isIdle());
    QCoreApplication::sendPostedEvents();
}

// Answers the dialogs that a slot opens: the file dialog with a path (or a cancel), every
// message box with OK, and remembers what they showed.
struct DialogAnswers : QObject {
    QString path;            // empty: cancel the file dialog
    QString filter;          // name filter to pick, empty: leave the default
    QString caption;
    QStringList filters;
    QString directory;
    QStringList messages;

    DialogAnswers()
    {
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* d = qobject_cast<QFileDialog*>(modal)) {
                caption = d->windowTitle();
                filters = d->nameFilters();
                directory = d->directory().absolutePath();
                if (path.isEmpty()) {
                    QMetaObject::invokeMethod(d, "reject", Qt::QueuedConnection);
                    return;
                }
                if (!filter.isEmpty())
                    d->selectNameFilter(filter);
                d->selectFile(path);
                QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                messages << box->text();
                box->accept();
            }
        });
        poll->start(5);
    }
};

}  // namespace

class TestWindowFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        window = new MainWindow;
        window->show();
    }
    void cleanupTestCase()
    {
        window->close();
        delete window;
    }
    void init();

    void openShowsTheCapture();
    void badOpenChangesNothing_data();
    void badOpenChangesNothing();
    void openingAnEmptyCaptureClearsTheViews();
    void saveWritesTheChosenFormat_data();
    void saveWritesTheChosenFormat();
    void cancelledDialogs();
    void pcapRoundTripKeepsTheStart();

private:
    MainWindow* window = nullptr;
    QTemporaryDir dir;
};

// The double-setup capture is shown before every test.
void TestWindowFiles::init()
{
    std::vector<UsbPacket> packets = read(kCaptures + "/double-setup.zemta");
    dataParse::PackageSwap(packets);
    window->filterProc();
    settle();
    QVERIFY(package_imagemodel->rowCount() > 0);
}

void TestWindowFiles::openShowsTheCapture()
{
    const QString file = kCaptures + "/bad-crcs.pcap";
    DialogAnswers answers;
    answers.path = file;
    window->on_action_open_triggered();
    settle();

    QCOMPARE(answers.caption, QStringLiteral("read usb data package"));
    QCOMPARE(answers.filters, (QStringList{kZemtaFilter, kPcapFilter}));
    QCOMPARE(answers.directory, QDir::homePath());
    QVERIFY(answers.messages.isEmpty());
    uint64_t startTime = 0;
    QCOMPARE(store(), describe(read(file, &startTime)));
    // Times count from the first packet; its wall-clock time is kept with the store.
    QCOMPARE(dataParse::PackageSnapshot().front().timestamp, uint64_t(0));
    QCOMPARE(dataParse::PackageStartTime(), startTime);
    QVERIFY(startTime > 0);
    QCOMPARE(package_imagemodel->rowCount(), 6);
}

// Open a pcap, save it as pcap: every time field comes back to the nanosecond.
void TestWindowFiles::pcapRoundTripKeepsTheStart()
{
    const QString original = kCaptures + "/mouse.pcap", saved = dir.filePath("again.pcap");
    DialogAnswers answers;
    answers.path = original;
    window->on_action_open_triggered();
    settle();
    answers.path = saved;
    window->on_action_save_triggered();
    QVERIFY(answers.messages.isEmpty());
    const QStringList before = pcapTimes(original);
    QCOMPARE(before.size(), 2182);
    QCOMPARE(pcapTimes(saved), before);
}

void TestWindowFiles::badOpenChangesNothing_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("warning");     // after the path
    QTest::addColumn<QString>("message");     // start of the message box text, after the path

    QTest::newRow("ends early")
        << "short.zemta" << QByteArray::fromHex("0000000200")
        << " is not a complete capture file: it announces 2 packets, but its 5 bytes can hold at most 0"
        << " is not a complete capture file: ";
    QTest::newRow("not a pcap") << "text.pcap" << QByteArray("just text\n")
                                << " could not be read as pcap: it starts with neither a pcap nor a pcapng header"
                                << " could not be read as pcap: ";
}

void TestWindowFiles::badOpenChangesNothing()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, warning);
    QFETCH(QString, message);

    const QString file = dir.filePath(name);
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    const QStringList before = store();
    const int rows = package_imagemodel->rowCount();

    DialogAnswers answers;
    answers.path = file;
    QTest::ignoreMessage(QtWarningMsg, qPrintable(file + warning));
    window->on_action_open_triggered();
    settle();

    QCOMPARE(answers.messages.size(), 1);
    QVERIFY2(answers.messages[0].startsWith(file + message), qPrintable(answers.messages[0]));
    QCOMPARE(store(), before);
    QCOMPARE(package_imagemodel->rowCount(), rows);
}

void TestWindowFiles::openingAnEmptyCaptureClearsTheViews()
{
    const QString file = dir.filePath("empty.zemta");
    QVERIFY(capturefile::writeZemta(file, {}).ok());
    DialogAnswers answers;
    answers.path = file;
    QTest::ignoreMessage(QtDebugMsg, "***************sData is empty!!!");
    window->on_action_open_triggered();
    settle();

    QVERIFY(answers.messages.isEmpty());
    QVERIFY(store().isEmpty());
    QCOMPARE(package_imagemodel->rowCount(), 0);
    QCOMPARE(package_datamodel->rowCount(), 0);
}

void TestWindowFiles::saveWritesTheChosenFormat_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<bool>("pcap");

    QTest::newRow(".zemta by default") << "saved.zemta" << "" << false;
    QTest::newRow("pcap filter, name without extension") << "saved-pcap" << kPcapFilter << true;
    QTest::newRow("name ending in .pcap") << "saved.pcap" << kZemtaFilter << true;
}

void TestWindowFiles::saveWritesTheChosenFormat()
{
    QFETCH(QString, name);
    QFETCH(QString, filter);
    QFETCH(bool, pcap);

    const QString file = dir.filePath(name);
    DialogAnswers answers;
    answers.path = file;
    answers.filter = filter;
    window->on_action_save_triggered();

    QCOMPARE(answers.caption, QStringLiteral("save usb data package"));
    QCOMPARE(answers.filters, (QStringList{kZemtaFilter, kPcapFilter}));
    QVERIFY(answers.messages.isEmpty());
    QFile f(file);  // the name is used unchanged
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.read(4).toHex() == "4d3cb2a1", pcap);
    // A pcap holds wall-clock times (the store's start is 0 here, as for any .zemta).
    uint64_t startTime = 0;
    const std::vector<UsbPacket> back = read(file, &startTime);
    QCOMPARE(describe(onTheWallClock(back, startTime)), store());
}

void TestWindowFiles::cancelledDialogs()
{
    const QStringList before = store();
    DialogAnswers answers;  // no path: cancel
    QTest::ignoreMessage(QtWarningMsg, "cancle read");
    window->on_action_open_triggered();
    QTest::ignoreMessage(QtWarningMsg, "cancel save");
    window->on_action_save_triggered();
    QCOMPARE(store(), before);
}

QTEST_MAIN(TestWindowFiles)
#include "tst_windowfiles.moc"
