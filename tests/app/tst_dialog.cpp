// The Trace Config dialog: texts, the default speed, and how it closes.
#include "dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

class TestDialog : public QObject
{
    Q_OBJECT

private slots:
    void opensWithHighSpeed();
    void closes_data();
    void closes();
};

void TestDialog::opensWithHighSpeed()
{
    Dialog dialog;
    QCOMPARE(dialog.windowTitle(), QString("Trace Config"));
    QCOMPARE(dialog.size(), QSize(296, 120));
    QCOMPARE(dialog.findChild<QLabel *>("label")->text(), QString("Select Speed:"));
    auto *speed = dialog.findChild<QComboBox *>("cb_speed");
    QVERIFY(speed);
    QCOMPARE(speed->count(), 3);
    QCOMPARE(speed->itemText(0), QString("LowSpeed"));
    QCOMPARE(speed->itemText(1), QString("FullSpeed"));
    QCOMPARE(speed->itemText(2), QString("HighSpeed"));
    QCOMPARE(speed->currentIndex(), 2);
    auto *buttons = dialog.findChild<QDialogButtonBox *>("buttonBox");
    QCOMPARE(buttons->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
}

void TestDialog::closes_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("result");
    QTest::newRow("OK accepts") << int(QDialogButtonBox::Ok) << int(QDialog::Accepted);
    QTest::newRow("Cancel rejects") << int(QDialogButtonBox::Cancel) << int(QDialog::Rejected);
}

void TestDialog::closes()
{
    QFETCH(int, button);
    QFETCH(int, result);

    Dialog dialog;
    dialog.findChild<QComboBox *>("cb_speed")->setCurrentIndex(0);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *buttons = dialog.findChild<QDialogButtonBox *>("buttonBox");
    QTest::mouseClick(buttons->button(QDialogButtonBox::StandardButton(button)), Qt::LeftButton);
    QCOMPARE(dialog.result(), result);
    QVERIFY(!dialog.isVisible());
}

QTEST_MAIN(TestDialog)
#include "tst_dialog.moc"
