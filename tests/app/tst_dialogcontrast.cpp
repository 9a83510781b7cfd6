// The window's dialogs, tool tips and the About box's link under its style sheets: every text
// stands out clearly from what is behind it (a contrast ratio of at least 4.5, read from the
// rendered pixels).
#include "dialog.h"
#include "exportdialog.h"
#include "mainwindow.h"
#include "messages.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QAction>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QToolTip>
#include <QThread>
#include <QtTest>

#include <cmath>
#include <functional>
#include <map>

using MakeDialog = std::function<QDialog*(QWidget*)>;
Q_DECLARE_METATYPE(MakeDialog)

namespace {

double luminance(QRgb c)
{
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The commonest colour of the area is its background; the text is the pixel that differs most.
double textContrast(const QImage& image)
{
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000u];
    QRgb background = 0;
    int most = -1;
    for (const auto& c : counts)
        if (c.second > most) {
            most = c.second;
            background = c.first;
        }
    double best = 1;
    for (const auto& c : counts)
        best = std::max(best, contrast(c.first, background));
    return best;
}

// The contrast of the only blue text (a link; white text and the grey are of no hue) against
// the commonest colour; 0 without such text.
double linkContrast(const QImage& shot)
{
    std::map<QRgb, int> counts;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            ++counts[shot.pixel(x, y) | 0xFF000000u];
    QRgb background = 0;
    int most = -1;
    for (const auto& c : counts)
        if (c.second > most) {
            most = c.second;
            background = c.first;
        }
    double best = 0;
    for (const auto& c : counts)
        if (qBlue(c.first) > qRed(c.first) + 24)
            best = std::max(best, contrast(c.first, background));
    return best;
}

}  // namespace

class TestDialogContrast : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { delete window; }
    void labelsStandOut_data();
    void labelsStandOut();
    void toolTipsStandOut();
    void aboutLinkStandsOut();

private:
    MainWindow* window = nullptr;
};

void TestDialogContrast::initTestCase()
{
    // QtTest's logger reads the current test's name unguarded, so a line from another thread
    // must not meet a change of test: the worker's debug lines are dropped, warnings kept.
    testsupport::filterDebugLines(testsupport::DebugLines::GuiThreadOnly);
    window = new MainWindow;
    window->show();
    qApp->setStyleSheet(applicationStyleSheet());
}

void TestDialogContrast::labelsStandOut_data()
{
    using Make = MakeDialog;
    QTest::addColumn<Make>("make");
    QTest::newRow("file dialog") << Make([](QWidget*) {
        auto* d = new QFileDialog(nullptr, QStringLiteral("read usb data package"), QDir::homePath(),
                                  QStringLiteral("usb data file (*.zemta)"));
        d->setOption(QFileDialog::DontUseNativeDialog);
        return d;
    });
    QTest::newRow("message box") << Make([](QWidget* parent) {
        return new QMessageBox(QMessageBox::Warning, QStringLiteral("read usb data package"),
                               QStringLiteral("can not open file to read: /x: No such file"), QMessageBox::Ok, parent);
    });
    QTest::newRow("message box without parent") << Make([](QWidget*) {
        return new QMessageBox(QMessageBox::Question, QStringLiteral("Clear"),
                               QStringLiteral("The captured packets have not been saved."),
                               QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
    });
    QTest::newRow("Trace Config") << Make([](QWidget*) { return new Dialog(); });
    QTest::newRow("Export Specified Packets")
        << Make([](QWidget* parent) { return new ExportDialog(1000, 400, 3, parent); });
    QTest::newRow("Go to Packet") << Make([](QWidget* parent) {
        auto* d = new QInputDialog(parent);
        d->setLabelText(QStringLiteral("Packet number (1 to 10):"));
        d->setInputMode(QInputDialog::IntInput);
        return d;
    });
}

void TestDialogContrast::labelsStandOut()
{
    QFETCH(MakeDialog, make);
    QDialog* dialog = make(window);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    const QImage shot = dialog->grab().toImage();
    int checked = 0;
    const auto widgets = dialog->findChildren<QWidget*>();
    for (QWidget* w : widgets) {
        const auto* label = qobject_cast<QLabel*>(w);
        const auto* button = qobject_cast<QAbstractButton*>(w);
        if (!w->isVisible() || (!label && !button))
            continue;
        if (label && (label->text().isEmpty() || !label->pixmap(Qt::ReturnByValue).isNull()))
            continue;
        const QRect r(w->mapTo(dialog, QPoint(0, 0)), w->size());
        const double ratio = textContrast(shot.copy(r));
        QVERIFY2(
            ratio >= 4.5,
            qPrintable(QStringLiteral("\"%1\": contrast %2").arg(label ? label->text() : button->text()).arg(ratio)));
        ++checked;
    }
    QVERIFY(checked > 0);
    delete dialog;
}

// A tip shown over the window: its text on its own background.
void TestDialogContrast::toolTipsStandOut()
{
    QToolTip::showText(window->mapToGlobal(QPoint(40, 40)),
                       QStringLiteral("Open a capture file (.zemta, pcap, pcapng)"), window);
    QWidget* tip = nullptr;
    QTRY_VERIFY((tip = [] {
                    for (QWidget* w : QApplication::topLevelWidgets())
                        if (w->inherits("QTipLabel") && w->isVisible())
                            return w;
                    return static_cast<QWidget*>(nullptr);
                }()) != nullptr);
    const double ratio = textContrast(tip->grab().toImage());
    QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("tool tip: contrast %1").arg(ratio)));
    QToolTip::hideText();
}

// The About box's link: its own coloured pixels against the box's background.
void TestDialogContrast::aboutLinkStandsOut()
{
    // The box runs its own loop: it is read and closed from inside it.
    double best = -1;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [this, &poll, &best] {
        auto* about = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!about || !about->isVisible())
            return;
        poll.stop();
        best = linkContrast(about->grab().toImage());
        about->close();
    });
    poll.start(10);
    window->findChild<QAction*>("action_about")->trigger();
    QVERIFY2(best >= 4.5, qPrintable(QStringLiteral("About link: contrast %1").arg(best)));
}

QTEST_MAIN(TestDialogContrast)
#include "tst_dialogcontrast.moc"
