// The Trace Config dialog: texts, the default speed and memory limit, and what it stores.
#include "dialog.h"
#include "capturelimit.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>

// Builds a fresh dialog in each test, reaches its widgets by object name, and checks their
// starting state and what OK or Cancel leaves behind. The speed code is read back from the dialog
// object itself, while the memory limit outlives the dialog in capturelimit and an environment
// variable. The test on that limit therefore resets both before it starts and after it ends, so
// that the result does not depend on the order of the tests.
class TestDialog : public QObject
{
    Q_OBJECT

private slots:
    void opensWithHighSpeed();
    void closes_data();
    void closes();
    void memoryLimit();
};

void TestDialog::opensWithHighSpeed()
{
    Dialog dialog;
    QCOMPARE(dialog.windowTitle(), QString("Trace Config"));
    QCOMPARE(dialog.size(), QSize(296, 150));
    QCOMPARE(dialog.findChild<QLabel*>("label")->text(), QString("Select Speed:"));
    auto* speed = dialog.findChild<QComboBox*>("cb_speed");
    QVERIFY(speed);
    QCOMPARE(speed->count(), 3);
    QCOMPARE(speed->itemText(0), QString("LowSpeed"));
    QCOMPARE(speed->itemText(1), QString("FullSpeed"));
    QCOMPARE(speed->itemText(2), QString("HighSpeed"));
    QCOMPARE(speed->currentIndex(), 2);
    auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
    QCOMPARE(buttons->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QCOMPARE(dialog.findChild<QLabel*>("label_limit")->text(), QString("Memory Limit (MB):"));
}

// The limit starts at BUSLENS_CAPTURE_LIMIT_MB, or half the physical memory without it; OK
// stores what the field holds, Cancel nothing.
void TestDialog::memoryLimit()
{
    // With 0 stored, the environment variable or the default decides the limit.
    capturelimit::setLimit(0);
    qunsetenv("BUSLENS_CAPTURE_LIMIT_MB");
    {
        Dialog dialog;
        // Bytes are halved, then cut down to whole megabytes: 8589934592 bytes (8 GB) give 4096.
        QCOMPARE(uint64_t(dialog.findChild<QSpinBox*>("sb_limit")->value()),
                 capturelimit::physicalMemory() / 2 / (1024 * 1024));
    }
    qputenv("BUSLENS_CAPTURE_LIMIT_MB", "300");
    Dialog dialog;
    auto* limit = dialog.findChild<QSpinBox*>("sb_limit");
    QCOMPARE(limit->value(), 300);
    limit->setValue(123);
    dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Cancel)->click();
    // The 123 typed before Cancel is gone; the variable still decides.
    QCOMPARE(capturelimit::limitMegabytes(), uint64_t(300));
    Dialog again;
    again.findChild<QSpinBox*>("sb_limit")->setValue(123);
    again.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    // The variable still says 300, so this also shows that a stored limit goes before it.
    QCOMPARE(capturelimit::limitMegabytes(), uint64_t(123));
    capturelimit::setLimit(0);
    qunsetenv("BUSLENS_CAPTURE_LIMIT_MB");
}

void TestDialog::closes_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("speed");  // code stored, starting from 2

    QTest::newRow("OK with LowSpeed stores 1") << 0 << int(QDialogButtonBox::Ok) << int(QDialog::Accepted) << 1;
    QTest::newRow("OK with FullSpeed stores 2") << 1 << int(QDialogButtonBox::Ok) << int(QDialog::Accepted) << 2;
    QTest::newRow("OK with HighSpeed stores 3") << 2 << int(QDialogButtonBox::Ok) << int(QDialog::Accepted) << 3;
    // Index 0 gives 1 with OK in the first row, so the 0 expected here depends on the button
    // alone.
    QTest::newRow("Cancel stores nothing") << 0 << int(QDialogButtonBox::Cancel) << int(QDialog::Rejected) << 0;
}

void TestDialog::closes()
{
    QFETCH(int, index);
    QFETCH(int, button);
    QFETCH(int, result);
    QFETCH(int, speed);

    Dialog dialog;
    dialog.findChild<QComboBox*>("cb_speed")->setCurrentIndex(index);
    dialog.show();
    // The window must be on screen first: the click needs a laid-out button, and the later check
    // for a hidden dialog would otherwise prove nothing.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
    QTest::mouseClick(buttons->button(QDialogButtonBox::StandardButton(button)), Qt::LeftButton);
    QCOMPARE(dialog.result(), result);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.speedCode(), speed);
}

QTEST_MAIN(TestDialog)
#include "tst_dialog.moc"
