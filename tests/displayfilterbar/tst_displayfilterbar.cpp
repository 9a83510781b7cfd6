// The display filter bar on a real main window, through keys and mouse: Ctrl+/ reaches it,
// its field is green while the expression is valid and red with the mistake's column while it
// is not, Enter and the Apply button apply it, the drop-down keeps the applied ones, and the
// filter bar's boxes go on working under it.
#include "capturefile.h"
#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "displayfilterbar.h"
#include "interface.h"
#include "mainwindow.h"
#include "messages.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include "rowtreeview.h"
#include <QtTest>

#include <iostream>
#include <map>
#include <sstream>

namespace {

// The window under test, once made.
MainWindow* testWindow = nullptr;

const QString kBadge = QStringLiteral(BUSLENS_TEST_DATA "/captures/emf2022-badge.pcap");

// The colour most pixels inside the field have, away from its text and buttons.
QColor fieldColour(QLineEdit* edit)
{
    QWidget* field = edit->parentWidget();  // the combo box around it, as it is seen
    const QImage image = field->grab().toImage();
    std::map<QRgb, int> count;
    const int y = image.height() / 2;
    for (int x = 4; x < 12 && x < image.width(); ++x)
        for (int dy = -2; dy <= 2; ++dy)
            ++count[image.pixel(x, y + dy)];
    QRgb best = 0;
    int most = 0;
    for (const auto& c : count)
        if (c.second > most)
            best = c.first, most = c.second;
    return QColor(best);
}

}  // namespace

class TestDisplayFilterBar : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void ctrlSlashFocuses();
    void colours_data();
    void colours();
    void enterApplies();
    void historyInTheDropDown();
    void boxesWorkUnderIt();
    void filterRunsBesideTheWindow();

private:
    // Types text into the field as the user would (after Ctrl+/ selected what was there).
    void type(const QString& text);
    void apply(const QString& text);
    bool settle();
    int shown() const { return window->captureSession().packets().rowCount(); }

    QTemporaryDir settingsDir;
    MainWindow* window = nullptr;
    DisplayFilterBar* bar = nullptr;
    QLineEdit* edit = nullptr;
    int all = 0;
};

void TestDisplayFilterBar::initTestCase()
{
    testsupport::filterDebugLines(testsupport::DebugLines::GuiThreadOnly);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    window = new MainWindow;
    testWindow = window;
    window->resize(1200, 800);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowActive(window));
    bar = window->findChild<DisplayFilterBar*>(QStringLiteral("display_filter_bar"));
    QVERIFY(bar);
    edit = bar->edit();
    // Above the packet view, as wide as it.
    auto* view = window->findChild<RowTreeView*>(QStringLiteral("treeView_RawData"));
    QVERIFY(bar->isVisible());
    QVERIFY(bar->geometry().bottom() <= view->geometry().top());

    std::vector<UsbPacket> packets;
    QVERIFY(capturefile::readCapture(kBadge, packets).ok());
    window->captureSession().store().swap(packets);
    std::ostringstream report;  // string descriptors are reported on standard output
    std::streambuf* cout = std::cout.rdbuf(report.rdbuf());
    window->filterProc();
    const bool idle = settle();
    std::cout.rdbuf(cout);
    QVERIFY(idle);
    all = shown();
    QCOMPARE(all, 4406);
}

void TestDisplayFilterBar::cleanupTestCase()
{
    window->close();
    delete window;
}

bool TestDisplayFilterBar::settle()
{
    if (!QTest::qWaitFor([this] { return window->captureWorker()->isIdle(); }, 120000))
        return false;
    QCoreApplication::sendPostedEvents();
    RowFeed* feed = window->findChild<RowFeed*>();
    return QTest::qWaitFor([feed] { return !feed || feed->filterIdle(); }, 60000);
}

void TestDisplayFilterBar::type(const QString& text)
{
    QTest::keyClick(window, Qt::Key_Slash, Qt::ControlModifier);
    QTRY_VERIFY(edit->hasFocus());
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

void TestDisplayFilterBar::apply(const QString& text)
{
    type(text);
    QTest::keyClick(edit, Qt::Key_Return);
    QVERIFY(settle());
}

void TestDisplayFilterBar::ctrlSlashFocuses()
{
    auto* packets = window->findChild<RowTreeView*>(QStringLiteral("treeView_RawData"));
    packets->setFocus();
    QTRY_VERIFY(packets->hasFocus());
    QTest::keyClick(window, Qt::Key_Slash, Qt::ControlModifier);
    QTRY_VERIFY(edit->hasFocus());
}

void TestDisplayFilterBar::colours_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QString>("message");  // the status text while it is invalid

    QTest::newRow("valid") << "pid == STALL" << DisplayFilterBar::kValidColour << "";
    QTest::newRow("valid words") << "addr eq 1 and not kind == sof" << DisplayFilterBar::kValidColour << "";
    QTest::newRow("unknown field") << "pid == STALL && adr == 1" << DisplayFilterBar::kInvalidColour
                                   << "column 17: \"adr\" is not a field";
    QTest::newRow("unfinished") << "pid ==" << DisplayFilterBar::kInvalidColour << "column 7: a value is missing here";
    QTest::newRow("single equals") << "addr = 1" << DisplayFilterBar::kInvalidColour
                                   << "column 6: \"=\" is not an operator";
}

void TestDisplayFilterBar::colours()
{
    QFETCH(QString, text);
    QFETCH(QString, colour);
    QFETCH(QString, message);

    auto* status = bar->findChild<QLabel*>(QStringLiteral("label_display_filter"));
    const QColor before = fieldColour(edit);
    type(text);
    QCOMPARE(edit->text(), text);
    QCOMPARE(fieldColour(edit).name(), colour);
    if (message.isEmpty())
        QCOMPARE(status->text(), QString());
    else
        QVERIFY2(status->text().startsWith(message), qPrintable(status->text()));
    // Emptied, the field looks as it did before anything was typed.
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Delete);
    QCOMPARE(fieldColour(edit), before);
    QCOMPARE(status->text(), QString());
}

void TestDisplayFilterBar::enterApplies()
{
    auto* status = bar->findChild<QLabel*>(QStringLiteral("label_display_filter"));
    // Typing alone changes nothing.
    type(QStringLiteral("pid == STALL"));
    QTest::qWait(50);
    QCOMPARE(shown(), all);
    QTest::keyClick(edit, Qt::Key_Return);
    QVERIFY(settle());
    QCOMPARE(shown(), 6);
    QCOMPARE(status->text(), QStringLiteral("6 of 4406 packets"));
    QVERIFY(window->captureSession().transfers().rowCount() > 0);

    // A mistake and Enter: the views stay as they are, the field says what is wrong.
    type(QStringLiteral("pid == STALL ||"));
    QTest::keyClick(edit, Qt::Key_Return);
    QVERIFY(settle());
    QCOMPARE(shown(), 6);
    QCOMPARE(fieldColour(edit).name(), QString::fromLatin1(DisplayFilterBar::kInvalidColour));
    QVERIFY2(status->text().startsWith(QStringLiteral("column 16:")), qPrintable(status->text()));

    // The Apply button applies as Enter does; an empty field shows everything again.
    type(QStringLiteral("transaction.result == stall"));
    QTest::mouseClick(bar->findChild<QToolButton*>(QStringLiteral("tb_display_filter_apply")), Qt::LeftButton);
    QVERIFY(settle());
    QCOMPARE(shown(), 12);
    apply(QString());
    QCOMPARE(shown(), all);
}

void TestDisplayFilterBar::historyInTheDropDown()
{
    apply(QStringLiteral("pid == NAK"));
    const int naks = shown();
    apply(QStringLiteral("pid == STALL"));
    QCOMPARE(shown(), 6);
    const QStringList history = bar->history();
    QVERIFY2(history.size() >= 2 && history[0] == "pid == STALL" && history[1] == "pid == NAK",
             qPrintable(history.join(" | ")));
    QCOMPARE(history.count(QStringLiteral("pid == STALL")), 1);
    // Enter on an expression of the history applies it once.
    {
        QSignalSpy applied(bar, &DisplayFilterBar::filterApplied);
        apply(QStringLiteral("pid == STALL"));
        QCOMPARE(applied.count(), 1);
    }

    // Chosen from the drop-down with the mouse, an entry is applied.
    auto* combo = bar->findChild<QComboBox*>(QStringLiteral("cb_display_filter"));
    QTest::mouseClick(combo, Qt::LeftButton, {}, QPoint(combo->width() - 6, combo->height() / 2));
    QAbstractItemView* list = combo->view();
    QTRY_VERIFY(list->isVisible());
    // A release right after the popup opened is taken for the click that opened it.
    QTest::qWait(QApplication::doubleClickInterval() + 100);
    const QModelIndex nak = list->model()->index(1, 0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(nak).center());
    QTRY_COMPARE(edit->text(), QStringLiteral("pid == NAK"));
    QVERIFY(settle());
    QCOMPARE(shown(), naks);
    QCOMPARE(bar->history().first(), QStringLiteral("pid == NAK"));
    // Kept for the next start.
    QCOMPARE(QSettings().value(QStringLiteral("displayFilter/history")).toStringList().first(),
             QStringLiteral("pid == NAK"));
    apply(QString());
}

// The boxes still rebuild the views from the store, and the expression applies to what they
// leave.
void TestDisplayFilterBar::boxesWorkUnderIt()
{
    apply(QStringLiteral("kind == sof || pid == STALL"));
    const int withSof = shown();
    QVERIFY(withSof > 6);
    auto* sof = window->findChild<QCheckBox*>(QStringLiteral("cb_sof"));
    QTest::mouseClick(sof, Qt::LeftButton);
    QVERIFY(settle());
    QCOMPARE(shown(), 6);
    QTest::mouseClick(sof, Qt::LeftButton);
    QVERIFY(settle());
    QCOMPARE(shown(), withSof);
    apply(QString());
    QCOMPARE(shown(), all);
}

// Enter hands the expression over and returns before any record is filtered; while the filter
// runs, the event loop goes on turning between its steps, and the views end up as they would
// in one go. The steps are kept short so that a run takes many of them on any machine.
void TestDisplayFilterBar::filterRunsBesideTheWindow()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("mixed.zemta"));
    QCOMPARE(QProcess::execute(QStringLiteral(BUSLENS_BIN_DIR "/buslens-synth"), {QStringLiteral("60000"), file}), 0);
    std::vector<UsbPacket> packets;
    QVERIFY(capturefile::readCapture(file, packets).ok());
    window->captureSession().store().swap(packets);
    std::ostringstream report;
    std::streambuf* cout = std::cout.rdbuf(report.rdbuf());
    window->filterProc();
    const bool idle = settle();
    std::cout.rdbuf(cout);
    QVERIFY(idle);

    const QString text = QStringLiteral("transaction.result == stall || kind == split");
    RowFeed* feed = window->findChild<RowFeed*>();
    QVERIFY(feed);
    // In one step: the rows to expect.
    apply(text);
    const int expected = shown();
    QVERIFY(expected > 0);
    apply(QString());

    feed->setFilterSegment(2048);
    feed->setFilterStepBudget(1);
    int turns = 0;
    QTimer ticker;
    ticker.setInterval(0);
    connect(&ticker, &QTimer::timeout, [&] { ++turns; });
    ticker.start();
    bool done = false;
    connect(feed, &RowFeed::filterDone, &ticker, [&] { done = true; });
    type(text);
    QTest::keyClick(edit, Qt::Key_Return);
    // Returned at once: nothing filtered yet, the views wait for the steps.
    QVERIFY(!done);
    QCOMPARE(feed->filterMatches(), quint64(0));
    QCOMPARE(shown(), 0);
    const int before = turns;
    QVERIFY(QTest::qWaitFor([&] { return done; }, 120000));
    ticker.stop();
    QVERIFY2(turns - before >= 3, qPrintable(QStringLiteral("%1 turns while filtering").arg(turns - before)));
    QCOMPARE(shown(), expected);

    feed->setFilterStepBudget(15 * 1000 * 1000);
    feed->setFilterSegment(65536);
    apply(QString());
}

QTEST_MAIN(TestDisplayFilterBar)
#include "tst_displayfilterbar.moc"
