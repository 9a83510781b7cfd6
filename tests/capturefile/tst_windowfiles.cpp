// Open and Save in the real window, through its real file dialogs and message boxes.
#include "capturefile.h"
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "interface.h"
#include "mainwindow.h"
#include "messages.h"
#include "processio.h"
#include "settle.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QThread>
#include <QProgressBar>
#include <QLabel>
#include <QStatusBar>
#include <QToolButton>
#include <QtTest>

#include <pcap/pcap.h>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The window under test, once made.
MainWindow* testWindow = nullptr;

QTemporaryDir settingsDir;

const QString kCaptures = QStringLiteral(BUSLENS_TEST_DATA "/captures");
const QString kZemtaFilter = QStringLiteral("usb data file (*.zemta)");
const QString kPcapFilter = QStringLiteral("pcap capture (*.pcap *.pcapng)");
const QString kPcapOnlyFilter = QStringLiteral("pcap capture (*.pcap)");
const QString kPcapngFilter = QStringLiteral("pcapng capture (*.pcapng)");

QStringList describe(const std::vector<UsbPacket>& packets)
{
    QStringList lines;
    for (const UsbPacket& p : packets)
        lines << QStringLiteral("%1 %2 %3")
                     .arg(p.timestamp)
                     .arg(p.length)
                     .arg(QString::fromLatin1(
                         QByteArray(reinterpret_cast<const char*>(p.bytes.data()), int(p.bytes.size())).toHex()));
    return lines;
}

QStringList store()
{
    return describe(testWindow->captureSession().store().snapshot());
}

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
    pcap_t* p = pcap_open_offline_with_tstamp_precision(QFile::encodeName(path).constData(), PCAP_TSTAMP_PRECISION_NANO,
                                                        errbuf);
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
    testsupport::settle(testWindow);
}

// Answers the dialogs that a slot opens: the file dialog with a path (or a cancel), every
// message box with OK, and remembers what they showed.
struct DialogAnswers : QObject {
    QString path;    // empty: cancel the file dialog
    QString filter;  // name filter to pick, empty: leave the default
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

// A FIFO whose writer sends a pcap's file header and then nothing until it is told to go: a
// read of it waits for more for as long as the writer is there.
class SilentWriter
{
public:
    explicit SilentWriter(const QString& fifo) : path(fifo)
    {
        QFile::remove(path);
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        thread = std::thread([this] {
            int fd = -1;
            while (!done && fd < 0) {  // until a reader has it open
                fd = ::open(QFile::encodeName(this->path).constData(), O_WRONLY | O_NONBLOCK);
                if (fd < 0)
                    QThread::msleep(5);
            }
            const QByteArray header = QByteArray::fromHex("d4c3b2a1020004000000000000000000ffff000020010000");
            if (fd >= 0 && ::write(fd, header.constData(), size_t(header.size())) == header.size()) {
                while (!done)
                    QThread::msleep(5);
            }
            if (fd >= 0)
                ::close(fd);
        });
    }
    ~SilentWriter()
    {
        done = true;
        thread.join();
        QFile::remove(path);
    }

private:
    const QString path;
    std::atomic<bool> done{false};
    std::thread thread;
};

}  // namespace

class TestWindowFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // QtTest's logger reads the current test's name unguarded, so a line from another thread
        // must not meet a change of test: the worker's debug lines are dropped, warnings kept.
        testsupport::filterDebugLines(testsupport::DebugLines::GuiThreadOnly);
        // Settings of their own: the same test may run at the same time from another build.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
        // As the program's main does: file names keep the bytes that are not UTF-8.
        processio::keepFileNameBytes();
        window = new MainWindow;
        testWindow = window;
        window->show();
    }
    void cleanupTestCase()
    {
        if (window->isVisible())
            window->close();
        delete window;
    }
    void init();

    void openShowsTheCapture();
    void badOpenChangesNothing_data();
    void badOpenChangesNothing();
    void openingAnEmptyCaptureClearsTheViews();
    void cutFileOpensWithAWarning();
    void fileCutWhileShownClosesTheCapture();
    void saveWritesTheChosenFormat_data();
    void saveWritesTheChosenFormat();
    void cancelledDialogs();
    void pcapRoundTripKeepsTheStart();
    void saveFailureKeepsEverything();
    void dialogsStartInTheFolderUsedLast();
    void droppedFile_data();
    void droppedFile();
    void droppedFileWithAByteName();
    void recentFilesReopen();
    void openKeepsTheWindowResponsive_data();
    void openKeepsTheWindowResponsive();
    // Last: the window is closed.
    void closingWhileAFileIsReadEndsTheRead();

private:
    MainWindow* window = nullptr;
    QTemporaryDir dir;
};

// The double-setup capture is shown before every test.
void TestWindowFiles::init()
{
    QSettings().clear();
    std::vector<UsbPacket> packets = read(kCaptures + "/double-setup.zemta");
    window->captureSession().store().swap(packets);
    window->filterProc();
    settle();
    QVERIFY(window->captureSession().packets().rowCount() > 0);
}

void TestWindowFiles::openShowsTheCapture()
{
    const QString file = kCaptures + "/bad-crcs.pcap";
    DialogAnswers answers;
    answers.path = file;
    window->on_action_open_triggered();
    settle();

    QCOMPARE(answers.caption, QStringLiteral("read usb data package"));
    QCOMPARE(answers.filters, (QStringList{QStringLiteral("All captures (*.zemta *.pcap *.pcapng)"), kZemtaFilter,
                                           kPcapFilter, QStringLiteral("All files (*)")}));
    QCOMPARE(answers.directory, QDir::homePath());
    QVERIFY(answers.messages.isEmpty());
    uint64_t startTime = 0;
    QCOMPARE(store(), describe(read(file, &startTime)));
    // Times count from the first packet; its wall-clock time is kept with the store.
    QCOMPARE(window->captureSession().store().snapshot().front().timestamp, uint64_t(0));
    QCOMPARE(window->captureSession().store().startTime(), startTime);
    QVERIFY(startTime > 0);
    QCOMPARE(window->captureSession().packets().rowCount(), 6);

    // The rebuild's progress bar names the file and is gone once the views are complete.
    auto* progress = window->findChild<QProgressBar*>(QStringLiteral("progress_replay"));
    QVERIFY(progress);
    QVERIFY(progress->isHidden());
    window->showReplayProgress(2, 6);
    QVERIFY(!progress->isHidden());
    QCOMPARE(progress->text(), QStringLiteral("bad-crcs.pcap: 2 of 6 packets"));
    window->showReplayProgress(6, 6);
    QVERIFY(progress->isHidden());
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
    QTest::addColumn<QString>("warning");  // after the path
    QTest::addColumn<QString>("message");  // start of the message box text, after the path

    QTest::newRow("ends early")
        << "short.zemta" << QByteArray::fromHex("0000000200")
        << " is not a complete capture file: it announces 2 packets, but its 5 bytes can hold at most 0"
        << " is not a complete capture file: ";
    QTest::newRow("not a pcap") << "text.pcap" << QByteArray("just text\n")
                                << " could not be read as pcap: it starts with neither a pcap nor a pcapng header"
                                << " could not be read as pcap: ";
    // 200 000 packets without bytes under a 3 MB limit: the pages of the store's tables and of
    // 196 352 index entries (16 bytes each) fit, the next entry's page would pass it.
    QByteArray many = QByteArray::fromHex("00030d40");
    for (int i = 0; i < 200000; ++i)
        many += QByteArray(12, 0) + QByteArray::fromHex("ffffffff");
    QTest::newRow("beyond the memory limit")
        << "many.zemta" << many
        << " was not opened: its packets need more memory than the capture memory limit of 3 MB "
           "(reached at packet 196353)"
        << " was not opened: ";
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
    const int rows = window->captureSession().packets().rowCount();

    DialogAnswers answers;
    answers.path = file;
    QTest::ignoreMessage(QtWarningMsg, qPrintable(file + warning));
    qputenv("BUSLENS_CAPTURE_LIMIT_MB", "3");
    window->on_action_open_triggered();
    settle();
    qunsetenv("BUSLENS_CAPTURE_LIMIT_MB");

    QCOMPARE(answers.messages.size(), 1);
    QVERIFY2(answers.messages[0].startsWith(file + message), qPrintable(answers.messages[0]));
    QCOMPARE(store(), before);
    QCOMPARE(window->captureSession().packets().rowCount(), rows);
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
    QCOMPARE(window->captureSession().packets().rowCount(), 0);
    QCOMPARE(window->captureSession().transfers().rowCount(), 0);
}

// A pcap killed while it was written: every complete packet is shown, the status line and a
// message (which leaves the window in use) say where the file ends.
void TestWindowFiles::cutFileOpensWithAWarning()
{
    QFile whole(kCaptures + "/bad-crcs.pcap");
    QVERIFY(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    const QString file = dir.filePath("killed.pcap");
    QFile cut(file);
    QVERIFY(cut.open(QIODevice::WriteOnly));
    cut.write(bytes.left(bytes.size() - 3));
    cut.close();

    QVERIFY(window->openFile(file));
    settle();
    QCOMPARE(window->captureSession().packets().rowCount(), 5);
    QCOMPARE(window->statusBar()->currentMessage(),
             QStringLiteral("killed.pcap: the file ends inside packet 6: 5 packets read"));
    QMessageBox* box = nullptr;
    QTRY_VERIFY((box = window->findChild<QMessageBox*>(QStringLiteral("readWarning"))));
    QCOMPARE(box->text(), file + ": the file ends inside packet 6: 5 packets read");
    QVERIFY(!box->isModal());
    box->close();
    QVERIFY(!window->hasUnsavedPackets());
}

// A file cut short while its packets are shown from its mapping: the packet selected past the
// cut shows without a crash, and the capture is closed with a message naming the file.
void TestWindowFiles::fileCutWhileShownClosesTheCapture()
{
    const QString file = dir.filePath("cut-while-shown.pcap");
    QFile::remove(file);
    QVERIFY(QFile::copy(kCaptures + "/mouse.pcap", file));
    QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));
    QVERIFY(window->openFile(file));
    settle();
    const int rows = window->captureSession().packets().rowCount();
    QVERIFY(rows > 0);

    DialogAnswers answers;
    QVERIFY(QFile::resize(file, 100));
    auto* view = window->findChild<QAbstractItemView*>(QStringLiteral("treeView_RawData"));
    QVERIFY(view);
    view->setCurrentIndex(window->captureSession().packets().index(rows - 1, 0));
    QCoreApplication::processEvents();
    QTRY_COMPARE_WITH_TIMEOUT(answers.messages.size(), 1, 20000);
    QVERIFY2(answers.messages[0].startsWith(file + " was cut "), qPrintable(answers.messages[0]));
    QVERIFY2(answers.messages[0].endsWith("The capture was closed: open the file again to read what it holds now."),
             qPrintable(answers.messages[0]));
    QCOMPARE(window->captureSession().packets().rowCount(), 0);
    QCOMPARE(int(window->captureSession().store().size()), 0);
}

void TestWindowFiles::saveWritesTheChosenFormat_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("written");  // the name of the file written
    QTest::addColumn<QByteArray>("magic");

    const QByteArray zemta = "", pcap = "4d3cb2a1", pcapng = "0a0d0d0a";
    QTest::newRow(".zemta by default") << "saved.zemta"
                                       << ""
                                       << "saved.zemta" << zemta;
    QTest::newRow("no extension, .zemta filter") << "plain" << kZemtaFilter << "plain.zemta" << zemta;
    QTest::newRow("no extension, pcap filter") << "saved-pcap" << kPcapOnlyFilter << "saved-pcap.pcap" << pcap;
    QTest::newRow("no extension, pcapng filter") << "saved-ng" << kPcapngFilter << "saved-ng.pcapng" << pcapng;
    QTest::newRow("an unknown extension gets one") << "saved.v2" << kPcapngFilter << "saved.v2.pcapng" << pcapng;
    QTest::newRow("name ending in .pcap") << "named.pcap" << kZemtaFilter << "named.pcap" << pcap;
    QTest::newRow("name ending in .pcapng") << "named.pcapng" << kZemtaFilter << "named.pcapng" << pcapng;
}

void TestWindowFiles::saveWritesTheChosenFormat()
{
    QFETCH(QString, name);
    QFETCH(QString, filter);
    QFETCH(QString, written);
    QFETCH(QByteArray, magic);

    DialogAnswers answers;
    answers.path = dir.filePath(name);
    answers.filter = filter;
    window->on_action_save_triggered();

    QCOMPARE(answers.caption, QStringLiteral("save usb data package"));
    QCOMPARE(answers.filters, (QStringList{kZemtaFilter, kPcapOnlyFilter, kPcapngFilter}));
    QVERIFY(answers.messages.isEmpty());
    QFile f(dir.filePath(written));
    QVERIFY(f.open(QIODevice::ReadOnly));
    // A .zemta file starts with its packet count.
    QCOMPARE(f.read(4).toHex(),
             magic.isEmpty() ? QByteArray::number(store().size(), 16).rightJustified(8, '0') : magic);
    // A pcap or pcapng holds wall-clock times (the store's start is 0 here, as for any .zemta).
    uint64_t startTime = 0;
    const std::vector<UsbPacket> back = read(f.fileName(), &startTime);
    QCOMPARE(describe(onTheWallClock(back, startTime)), store());
    QVERIFY2(window->windowTitle().startsWith(written + " - Buslens"), qPrintable(window->windowTitle()));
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

// A save that cannot be written says so and changes nothing: store, title, files.
void TestWindowFiles::saveFailureKeepsEverything()
{
    const QStringList before = store();
    const QString title = window->windowTitle();
    const QString file = dir.filePath("no/such/folder/x.zemta");
    DialogAnswers answers;
    answers.path = file;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^can not open file to write: .*x.zemta$"));
    window->on_action_save_triggered();
    QCOMPARE(answers.messages.size(), 1);
    QVERIFY2(answers.messages[0].startsWith("can not open file to write: "), qPrintable(answers.messages[0]));
    QVERIFY2(answers.messages[0].contains("x.zemta: "), qPrintable(answers.messages[0]));
    QCOMPARE(store(), before);
    QCOMPARE(window->windowTitle(), title);
    QVERIFY(!QFile::exists(file));
}

void TestWindowFiles::dialogsStartInTheFolderUsedLast()
{
    QTemporaryDir other;
    {
        DialogAnswers answers;
        answers.path = other.filePath("here.zemta");
        window->on_action_save_triggered();
        QCOMPARE(answers.directory, QDir::homePath());
    }
    for (bool save : {false, true}) {
        DialogAnswers answers;  // cancels
        QTest::ignoreMessage(QtWarningMsg, save ? "cancel save" : "cancle read");
        save ? window->on_action_save_triggered() : window->on_action_open_triggered();
        QCOMPARE(answers.directory, QDir(other.path()).absolutePath());
    }
}

void TestWindowFiles::droppedFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("message");
    QTest::newRow("a capture file") << kCaptures + "/bad-crcs.pcap" << true << "";
    QTest::newRow("a folder") << kCaptures << false << kCaptures + " is a folder, not a capture file.";
    QTest::newRow("a missing file") << kCaptures + "/missing.zemta" << false
                                    << "can not open file to read: " + kCaptures + "/missing.zemta: ";
    // Read off the window's thread, but still given up within a second.
    const QString fifo = dir.filePath("nobody-writes.pcap");
    QFile::remove(fifo);
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QTest::newRow("a FIFO without a writer")
        << fifo << false
        << "can not open file to read: " + fifo + ": it is a FIFO that no program wrote to within a second";
}

// Dropped on the window, through its drag-enter and drop events.
void TestWindowFiles::droppedFile()
{
    QFETCH(QString, path);
    QFETCH(bool, opens);
    QFETCH(QString, message);

    const QStringList before = store();
    const int rows = window->captureSession().packets().rowCount();
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(path)});
    const QPoint at = window->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    DialogAnswers answers;
    if (!opens)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^can not open file to read:"));
    QApplication::sendEvent(window, &drop);
    settle();

    if (opens) {
        QVERIFY(answers.messages.isEmpty());
        QCOMPARE(store(), describe(read(path)));
        QVERIFY(window->windowTitle().startsWith(QFileInfo(path).fileName() + " - Buslens"));
    } else {
        QCOMPARE(answers.messages.size(), 1);
        QVERIFY2(answers.messages[0].startsWith(message), qPrintable(answers.messages[0]));
        QCOMPARE(store(), before);
        QCOMPARE(window->captureSession().packets().rowCount(), rows);
    }
}

// File > Recent Files lists the files opened and saved, newest first, at most 8, and opens them.
void TestWindowFiles::recentFilesReopen()
{
    auto* recent = window->findChild<QMenu*>("menu_recent");
    QVERIFY(recent);
    const QStringList names = QDir(kCaptures).entryList({"*.zemta"}, QDir::Files, QDir::Name);
    QVERIFY(names.size() >= 2);
    for (const QString& name : names) {
        QVERIFY(window->openFile(kCaptures + '/' + name));
        settle();
    }
    QCOMPARE(recent->actions().size(), qMin(names.size(), 8));
    QVERIFY(recent->actions().first()->text().endsWith(names.last()));

    QAction* older = recent->actions().at(1);
    const QString path = older->toolTip();
    QCOMPARE(QFileInfo(path).fileName(), names.at(names.size() - 2));
    older->trigger();
    settle();
    QCOMPARE(store(), describe(read(path)));
    QVERIFY(recent->actions().first()->text().endsWith(QFileInfo(path).fileName()));
}

void TestWindowFiles::openKeepsTheWindowResponsive_data()
{
    QTest::addColumn<QString>("end");  // what ends the read that waits
    QTest::newRow("Cancel in the status bar") << "cancel";
    QTest::newRow("another Open") << "open";
    QTest::newRow("Clear") << "clear";
}

// While a file is read the window goes on handling events and shows the capture it held;
// the progress bar names the file, with Cancel beside it. Cancel, another Open and Clear end
// the read: the held capture stays (or goes as Clear takes it), and only the status line
// tells of the cancelled read.
void TestWindowFiles::openKeepsTheWindowResponsive()
{
    QFETCH(QString, end);

    const QStringList before = store();
    const int rows = window->captureSession().packets().rowCount();
    const QString title = window->windowTitle();
    const QString fifo = dir.filePath("stream.pcap");
    SilentWriter writer(fifo);
    QSignalSpy opened(window, &MainWindow::fileOpened);
    QVERIFY(window->openFile(fifo));
    QVERIFY(window->isOpening());

    // Events are handled while the read waits.
    bool handled = false;
    QTimer::singleShot(0, window, [&handled] { handled = true; });
    QTRY_VERIFY(handled);
    auto* progress = window->findChild<QProgressBar*>(QStringLiteral("progress_replay"));
    auto* cancel = window->findChild<QToolButton*>(QStringLiteral("cancel_open"));
    QVERIFY(progress && cancel);
    QVERIFY(progress->isVisible());
    QVERIFY(cancel->isVisible());
    QCOMPARE(progress->text(), QStringLiteral("stream.pcap: 0 packets read"));
    QTest::qWait(150);  // the progress timer runs meanwhile
    QVERIFY(window->isOpening());
    QCOMPARE(store(), before);
    QCOMPARE(window->captureSession().packets().rowCount(), rows);
    QCOMPARE(window->windowTitle(), title);

    DialogAnswers answers;
    if (end == "cancel") {
        QTest::mouseClick(cancel, Qt::LeftButton);
    } else if (end == "open") {
        QVERIFY(window->openFile(kCaptures + "/bad-crcs.pcap"));
    } else {
        window->findChild<QAction*>(QStringLiteral("action_clear"))->trigger();
    }
    QVERIFY(!opened.isEmpty());
    QCOMPARE(opened.first().first().toBool(), false);
    settle();
    QVERIFY(answers.messages.isEmpty());
    QVERIFY(!window->isOpening());
    QVERIFY(!cancel->isVisible());
    if (end == "open") {
        QCOMPARE(opened.size(), 2);
        QCOMPARE(opened.last().first().toBool(), true);
        QCOMPARE(store(), describe(read(kCaptures + "/bad-crcs.pcap")));
        QVERIFY(window->windowTitle().startsWith("bad-crcs.pcap - Buslens"));
        return;
    }
    QCOMPARE(opened.size(), 1);
    QCOMPARE(window->statusBar()->findChild<QLabel*>()->text(), QStringLiteral("Opening stream.pcap was cancelled"));
    if (end == "clear") {
        QVERIFY(store().isEmpty());
        QCOMPARE(window->captureSession().packets().rowCount(), 0);
    } else {
        QCOMPARE(store(), before);
        QCOMPARE(window->captureSession().packets().rowCount(), rows);
        QCOMPARE(window->windowTitle(), title);
    }
}

// Closing the window while a read waits for its writer ends the read and its thread.
void TestWindowFiles::closingWhileAFileIsReadEndsTheRead()
{
    SilentWriter writer(dir.filePath("closing.pcap"));
    QVERIFY(window->openFile(dir.filePath("closing.pcap")));
    QTest::qWait(50);
    QVERIFY(window->isOpening());
    QVERIFY(window->close());
    QVERIFY(!window->isOpening());
}

QTEST_MAIN(TestWindowFiles)
// A file manager sends a name that is not UTF-8 percent-encoded byte for byte: the file itself
// opens, and the title shows the odd byte as a replacement character.
void TestWindowFiles::droppedFileWithAByteName()
{
    QTemporaryDir byteNameDir;
    const QByteArray name = QFile::encodeName(byteNameDir.path()) + "/bad\xff.pcap";
    QVERIFY(QFile::copy(kCaptures + "/bad-crcs.pcap", QFile::decodeName(name)));
    QMimeData mime;
    mime.setUrls({QUrl::fromEncoded("file://" + name.toPercentEncoding("/"))});
    const QPoint at = window->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    DialogAnswers answers;
    QApplication::sendEvent(window, &drop);
    settle();
    QVERIFY(answers.messages.isEmpty());
    QCOMPARE(store(), describe(read(kCaptures + "/bad-crcs.pcap")));
    QVERIFY2(window->windowTitle().startsWith(QStringLiteral("bad\uFFFD.pcap - Buslens")),
             qPrintable(window->windowTitle()));
}

#include "tst_windowfiles.moc"
