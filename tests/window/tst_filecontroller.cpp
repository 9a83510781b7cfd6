// The file controller over a stand-in window: a file read and handed over, Recent Files and
// its entries, a bad file that changes nothing, the title, and the question before unsaved
// packets go (Save, Discard, Cancel).
#include "filecontroller.h"

#include "capturefile.h"
#include "packetstore.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

const QString kApp = QStringLiteral("App");
const QString kCapture = QStringLiteral(BUSLENS_TEST_DATA "/golden/bulk-in-512.zemta");

// What the window would do, written down.
struct Host : FileHost {
    // The controller reaches this through a lambda that reads the member at each call, so a store
    // put here by showCapture() is the one it sees next.
    std::shared_ptr<PacketStore> store = std::make_shared<PacketStore>();
    int shown = 0;
    QStringList written;
    QStringList statuses;
    bool running = false;

    bool settleRunningCapture(const QString&) override { return !running; }
    bool captureRunning() const override { return running; }
    bool writingFile() const override { return false; }
    capturefile::Result writeStore(const QString& path, const std::shared_ptr<PacketStore>& s,
                                   capturefile::Format) override
    {
        // Only the path is noted and nothing reaches the disk, so a "saved" file does not exist
        // afterwards.
        written << path;
        // Saving succeeds only for the very store on show; handing over another object, even with
        // equal packets, gives Invalid.
        return s == store ? capturefile::Result() : capturefile::Result(capturefile::Status::Invalid, "not shown");
    }
    void showCapture(std::shared_ptr<PacketStore> s, uint64_t) override
    {
        store = std::move(s);
        ++shown;
    }
    void showStatus(const QString& text) override { statuses << text; }
    void fitProgressText() override {}
    void updateTitle() override {}
};

// Answers the modal dialogs as they come: the file dialog with path, a message box with the
// button whose text is button (OK when empty), noting each box's text.
struct Answers : QObject {
    QString path;
    QString button;
    QStringList boxes;

    Answers()
    {
        // A modal dialog runs its own event loop inside the call under test, and this timer keeps
        // firing there. That is how the answer arrives while the test function itself is blocked.
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this] {
            // With no modal dialog open this is null, both casts give null and the tick does
            // nothing.
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* d = qobject_cast<QFileDialog*>(modal)) {
                d->selectFile(path);
                // accept() is protected in QFileDialog, so it is invoked by name; queued, it runs
                // after this slot has returned.
                QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                boxes << box->objectName() + QLatin1Char(':') + box->text();
                // The button text is compared exactly. If no button fits, the box stays open and
                // is noted again on the next tick, which would show up in the count of boxes.
                for (QAbstractButton* b : box->buttons())
                    if (button.isEmpty() ? box->buttonRole(b) == QMessageBox::AcceptRole : b->text() == button) {
                        QTest::mouseClick(b, Qt::LeftButton);
                        return;
                    }
            }
        });
        poll->start(5);
    }
};

}  // namespace

class TestFileController : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void opensIntoTheHostAndRemembers();
    void recentFiles();
    void badFileChangesNothing();
    void unsavedQuestion_data();
    void unsavedQuestion();

private:
    bool openAndWait(const QString& path);
    QStringList recentTexts() const
    {
        QStringList out;
        for (QAction* a : recent->actions())
            out << a->text();
        return out;
    }

    QTemporaryDir settingsDir;
    // Shared by the test functions for the whole run, so each must use file names of its own.
    QTemporaryDir files;
    QMainWindow* window = nullptr;
    QMenu* recent = nullptr;
    Host* host = nullptr;
    FileController* controller = nullptr;
};

void TestFileController::initTestCase()
{
    QVERIFY(settingsDir.isValid());
    // Has to come before the first QSettings object, since setPath() does not affect existing
    // ones.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    // init() clears the settings stored under these names, so they must belong to this test alone.
    QCoreApplication::setOrganizationName(QStringLiteral("buslens-test"));
    QCoreApplication::setApplicationName(QStringLiteral("tst_filecontroller"));
}

void TestFileController::init()
{
    // Cleared before the controller is built, so that no test starts with the recent files of the
    // one before.
    QSettings().clear();
    window = new QMainWindow;
    recent = new QMenu(window);
    auto* progress = new QProgressBar(window);
    window->statusBar()->addPermanentWidget(progress);
    host = new Host;
    controller =
        new FileController(*host, window, window->statusBar(), progress, recent, [this] { return host->store; });
    window->show();
}

void TestFileController::cleanup()
{
    delete window;
    delete host;
}

bool TestFileController::openAndWait(const QString& path)
{
    // The spy is set up before openFile() so that a signal sent during that call is not lost.
    QSignalSpy opened(controller, &FileController::fileOpened);
    if (!controller->openFile(path))
        return false;
    // wait() reports only a signal that arrives while it waits; the second check accepts one that
    // came earlier.
    if (!opened.wait(20000) && opened.isEmpty())
        return false;
    // The first argument of the signal tells whether the file was read, so a bad file gives false
    // here although the signal came.
    return opened.first().first().toBool();
}

void TestFileController::opensIntoTheHostAndRemembers()
{
    QVERIFY(recentTexts().isEmpty());
    QVERIFY(!recent->isEnabled());
    QCOMPARE(controller->title(kApp), kApp);

    QVERIFY(openAndWait(kCapture));
    QCOMPARE(host->shown, 1);
    QVERIFY(host->store->size() > 0);
    QVERIFY(!controller->isOpening());
    QCOMPARE(controller->currentFile(), kCapture);
    QVERIFY(!controller->hasUnsavedPackets());
    QCOMPARE(controller->title(kApp), QStringLiteral("bulk-in-512.zemta - App"));
    // The digit after the ampersand is the entry's menu shortcut; the entry has the bare name, and
    // the tool tip the whole path.
    QCOMPARE(recentTexts(), QStringList{"&1 bulk-in-512.zemta"});
    QVERIFY(recent->isEnabled());
    QCOMPARE(recent->actions().first()->toolTip(), kCapture);
}

void TestFileController::recentFiles()
{
    // Nine files, two of them of the same name in different folders, one with an ampersand.
    QStringList names{"a.zemta", "b.zemta",   "c.zemta",        "d.zemta",       "e.zemta",
                      "f.zemta", "R&D.zemta", "one/same.zemta", "two/same.zemta"};
    QStringList paths;
    for (const QString& name : names) {
        const QString path = files.filePath(name);
        // Needed for one/ and two/, as copy() does not create folders; for the other names the
        // folder already exists.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QVERIFY(QFile::copy(kCapture, path));
        paths << path;
        QVERIFY2(openAndWait(path), qPrintable(path));
    }
    QCOMPARE(host->shown, 9);
    // Newest first, eight kept; the shared name shows the whole path.
    const QStringList texts = recentTexts();
    QCOMPARE(texts.size(), 8);
    // Entry i stands for paths[8 - i]: entry 0 is two/same.zemta and entry 7 is b.zemta, while
    // paths[0], a.zemta, has dropped off the end.
    QCOMPARE(texts[0], QStringLiteral("&1 ") + paths[8]);
    QCOMPARE(texts[1], QStringLiteral("&2 ") + paths[7]);
    // A menu shows a doubled ampersand as one; a single one would be taken as a shortcut mark.
    QCOMPARE(texts[2], QStringLiteral("&3 R&&D.zemta"));
    QCOMPARE(texts[7], QStringLiteral("&8 b.zemta"));

    // An entry opens its file, which goes to the top.
    QSignalSpy opened(controller, &FileController::fileOpened);
    recent->actions()[7]->trigger();
    QVERIFY(opened.wait(20000));
    QCOMPARE(controller->currentFile(), paths[1]);
    QCOMPARE(recentTexts().first(), QStringLiteral("&1 b.zemta"));
    // Still eight: the reopened file moved up instead of being listed twice.
    QCOMPARE(recentTexts().size(), 8);
}

void TestFileController::badFileChangesNothing()
{
    QVERIFY(openAndWait(kCapture));
    const std::shared_ptr<PacketStore> before = host->store;
    const QString bad = files.filePath(QStringLiteral("bad.zemta"));
    QFile out(bad);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write("this is no capture at all, only some words of text");
    out.close();

    // Must exist before the file is opened, as the message box waits for a click. With button left
    // empty, the accepting button is pressed.
    Answers answers;
    // Set before the warning is due; QtTest also fails the test if the warning never comes.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(".*bad\\.zemta.*")));
    QVERIFY(!openAndWait(bad));
    QCOMPARE(answers.boxes.size(), 1);
    QCOMPARE(host->shown, 1);
    // Compares the pointers: the host keeps the same store object, not merely equal contents.
    QCOMPARE(host->store, before);
    QCOMPARE(controller->currentFile(), kCapture);
    QCOMPARE(recentTexts(), QStringList{"&1 bulk-in-512.zemta"});
}

void TestFileController::unsavedQuestion_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("goesOn");
    QTest::addColumn<bool>("saved");

    QTest::newRow("Save") << "Save" << true << true;
    QTest::newRow("Discard") << "Discard" << true << false;
    QTest::newRow("Cancel") << "Cancel" << false << false;
}

void TestFileController::unsavedQuestion()
{
    QFETCH(QString, button);
    QFETCH(bool, goesOn);
    QFETCH(bool, saved);

    // Nothing unsaved: no question.
    QVERIFY(controller->settleUnsaved(QStringLiteral("Clear")));
    // One packet of three bytes, so that there is something to lose besides the flag set below.
    const uint8_t sof[] = {0xA5, 0x01, 0x10};
    host->store->append(sof, 3, 1000);
    controller->setUnsaved(true);
    QVERIFY(controller->hasUnsavedPackets());
    QCOMPARE(controller->title(kApp), QStringLiteral("*New capture - App"));

    Answers answers;
    answers.button = button;
    // Given without a suffix on purpose: the path written is expected to end in "kept.zemta".
    answers.path = files.filePath(QStringLiteral("kept"));
    QCOMPARE(controller->settleUnsaved(QStringLiteral("Clear")), goesOn);
    // One question in each row; the file dialog that Save opens is not noted in boxes.
    QCOMPARE(answers.boxes, QStringList{"unsavedQuestion:The captured packets have not been saved."});
    QCOMPARE(host->written, saved ? QStringList{answers.path + ".zemta"} : QStringList());
    // After Discard the caller may go on, yet the packets still count as unsaved: settleUnsaved()
    // does not reset that state itself.
    QCOMPARE(controller->hasUnsavedPackets(), !saved);
    QCOMPARE(controller->title(kApp),
             saved ? QStringLiteral("kept.zemta - App") : QStringLiteral("*New capture - App"));
}

QTEST_MAIN(TestFileController)
#include "tst_filecontroller.moc"
