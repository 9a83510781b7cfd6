// The status line under the worker's flood of "parsePackage: N" texts: a text after a quiet
// spell shows at once, a burst is shown thinned out, and the line always ends on the latest.
#include "mainwindow.h"

#include <QLabel>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>

class TestStatusLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void textAfterQuietSpellShowsAtOnce();
    void burstEndsOnLatestText_data();
    void burstEndsOnLatestText();

private:
    void send(const QString& text);
    MainWindow* window = nullptr;
    QLabel* label = nullptr;
    QTimer* throttle = nullptr;
};

void TestStatusLine::initTestCase()
{
    window = new MainWindow;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    label = window->statusBar()->findChild<QLabel*>();
    QVERIFY(label);
    for (QTimer* t : window->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly))
        if (t->isSingleShot())
            throttle = t;
    QVERIFY(throttle);
}

void TestStatusLine::cleanupTestCase()
{
    delete window;
}

void TestStatusLine::send(const QString& text)
{
    QMetaObject::invokeMethod(window, "on_msg_rcv", Qt::DirectConnection, Q_ARG(QString, text));
}

void TestStatusLine::textAfterQuietSpellShowsAtOnce()
{
    QTRY_VERIFY(!throttle->isActive());
    send(QStringLiteral("parsePackage: 1"));
    QCOMPARE(label->text(), QStringLiteral("parsePackage: 1"));

    // Once the quiet spell has passed, the next one again needs no event-loop pass.
    QTRY_VERIFY(!throttle->isActive());
    send(QStringLiteral("parsePackage: 2"));
    QCOMPARE(label->text(), QStringLiteral("parsePackage: 2"));
}

void TestStatusLine::burstEndsOnLatestText_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("two texts") << 2;
    QTest::newRow("a decoding flood") << 100000;
}

void TestStatusLine::burstEndsOnLatestText()
{
    QFETCH(int, count);
    QTRY_VERIFY(!throttle->isActive());
    for (int i = 1; i <= count; ++i)
        send(QStringLiteral("parsePackage: %1").arg(i));
    // Only the first of the burst was shown so far; the rest waits for the next tick.
    QCOMPARE(label->text(), QStringLiteral("parsePackage: 1"));
    QTRY_COMPARE(label->text(), QStringLiteral("parsePackage: %1").arg(count));
    // After the flood the line stays on that text.
    QTRY_VERIFY(!throttle->isActive());
    QCOMPARE(label->text(), QStringLiteral("parsePackage: %1").arg(count));
}

QTEST_MAIN(TestStatusLine)
#include "tst_statusline.moc"
