// The decoder's console report of string descriptors under a live capture, with standard
// output a pipe nobody reads or a pipe nobody holds open: the worker neither waits on it nor
// dies of it, and every packet the stand-in delivers is decoded.
#include "capturelibrary.h"
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "interface.h"
#include "mainwindow.h"
#include "processio.h"

#include <QtTest>
#include <QLoggingCategory>
#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// While standard output is stuck, no log line may go there: QtTest's logger writes to it too.
std::atomic<bool> outputStuck{false};

// Standard output's descriptor pointed at another one while it lives.
class StdoutTo
{
public:
    explicit StdoutTo(int fd)
    {
        outputStuck = true;
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
    }
    ~StdoutTo()
    {
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        ::close(saved);
        outputStuck = false;
    }

private:
    int saved = -1;
};

}  // namespace

class ConsoleTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void reportNeverStallsOrKills_data();
    void reportNeverStallsOrKills();
    void cleanupTestCase();

private:
    MainWindow* window = nullptr;
};

void ConsoleTest::initTestCase()
{
    // As the program's main does, with --verbose: the report is on.
    processio::ignoreBrokenPipe();
    QLoggingCategory::setFilterRules(QStringLiteral("buslens.trace.debug=true"));
    static QtMessageHandler testLogger;
    testLogger = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
        if (type != QtDebugMsg && !outputStuck)
            testLogger(type, ctx, msg);
    });
    window = new MainWindow;
    window->show();
    QVERIFY(QFile::exists(captureLibraryPath()));
}

// Closes the window as a user does (discarding the capture), which ends the worker before the
// process ends: its queues are static.
void ConsoleTest::cleanupTestCase()
{
    QTimer answers;
    connect(&answers, &QTimer::timeout, this, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            if (QAbstractButton* discard = box->button(QMessageBox::Discard))
                discard->click();
    });
    answers.start(10);
    QVERIFY(window->close());
    delete window;
}

void ConsoleTest::reportNeverStallsOrKills_data()
{
    QTest::addColumn<bool>("readerGone");
    QTest::newRow("pipe full, nobody reads") << false;
    QTest::newRow("pipe closed by its reader") << true;
}

void ConsoleTest::reportNeverStallsOrKills()
{
    QFETCH(bool, readerGone);

    int fds[2];
    QCOMPARE(pipe(fds), 0);
    if (readerGone) {
        ::close(fds[0]);
        fds[0] = -1;
    } else {
        // Fill the pipe, then leave its writing end blocking, as a shell's pipe is.
        const int flags = fcntl(fds[1], F_GETFL);
        fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
        const QByteArray chunk(4096, 'x');
        while (::write(fds[1], chunk.constData(), size_t(chunk.size())) > 0) {}
        QCOMPARE(errno, EAGAIN);
        fcntl(fds[1], F_SETFL, flags);
    }

    // The packets of the row before are discarded when asked; the Trace Config dialog is
    // answered with full speed.
    QTimer answers;
    answers.setInterval(10);
    connect(&answers, &QTimer::timeout, this, [] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            if (QAbstractButton* discard = box->button(QMessageBox::Discard))
                discard->click();
        } else if (modal && modal->findChild<QComboBox*>("cb_speed")) {
            modal->findChild<QComboBox*>("cb_speed")->setCurrentIndex(1);
            modal->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
        }
    });
    answers.start();
    window->on_action_clear_triggered();
    qputenv("VIDADEZOVA_PACKETS", "3000");
    qputenv("VIDADEZOVA_SPEEDUP", "max");
    {
        StdoutTo out(fds[1]);
        window->findChild<QAction*>("action_start")->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(window->findChild<QAction*>("action_start")->isEnabled(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(window->captureWorker()->isIdle(), 30000);
        QCoreApplication::sendPostedEvents();
    }
    ::close(fds[1]);
    if (fds[0] >= 0)
        ::close(fds[0]);

    QCOMPARE(int(window->captureSession().store().size()), 3000);
    // The capture held string descriptors, so the report was due while the output was stuck.
    bool strings = false;
    for (int i = 0; i < window->captureSession().parse().rowCount() && !strings; ++i) {
        const CellTable t = window->captureSession().parse().index(i, 0).data(Qt::UserRole).value<CellTable>();
        for (const CellRow& line : t)
            for (const CellMap& c : line)
                strings = strings || c.values().contains(QStringLiteral("String Descriptor"));
    }
    QVERIFY(strings);
}

QTEST_MAIN(ConsoleTest)
#include "tst_console.moc"
