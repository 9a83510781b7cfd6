// The filter bar on its own tool bar: the settings it emits for clicks on its boxes, for
// typing, Return and emptying in its fields, and for the device and endpoint it is told to show.
#include "filterbar.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QToolBar>
#include <QtTest>

#include <vector>

class TestFilterBarSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void boxesSetTheirBits_data();
    void boxesSetTheirBits();
    void fieldsTakeEffectOnReturnAndWhenEmptied();
    void fieldsRefuseNumbersPastTheirTop_data();
    void fieldsRefuseNumbersPastTheirTop();
    void toldWhatToShow();

private:
    template <typename T>
    T* find(const char* name)
    {
        T* w = window->findChild<T*>(QLatin1String(name));
        // QVERIFY cannot be used here, because it returns without a value on failure. A wrong name
        // ends the whole run rather than handing a null pointer to the caller.
        if (!w)
            qFatal("no %s", name);
        return w;
    }

    QMainWindow* window = nullptr;
    FilterBar* bar = nullptr;
    std::vector<FilterSettings> emitted;
};

void TestFilterBarSettings::init()
{
    window = new QMainWindow;
    auto* tools = window->addToolBar(QStringLiteral("tools"));
    bar = new FilterBar(tools, window);
    connect(bar, &FilterBar::settingsChanged, this, [this](const FilterSettings& s) { emitted.push_back(s); });
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // Drops whatever was emitted while the bar was set up and shown, so that the tests count from
    // zero.
    emitted.clear();
}

void TestFilterBarSettings::cleanup()
{
    delete window;
    window = nullptr;
}

void TestFilterBarSettings::boxesSetTheirBits_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("bit");

    QTest::newRow("SOF") << "cb_sof" << 0x01;
    QTest::newRow("PING") << "cb_ping" << 0x02;
    QTest::newRow("SPLIT") << "cb_split" << 0x04;
    QTest::newRow("NAK") << "cb_nak" << 0x20;
    QTest::newRow("STALL") << "cb_stall" << 0x40;
    QTest::newRow("ERR") << "cb_err" << 0x80;
}

void TestFilterBarSettings::boxesSetTheirBits()
{
    QFETCH(QString, box);
    QFETCH(int, bit);

    // Another box checked first: each click emits the whole mask, not its own bit alone.
    QCheckBox* other = find<QCheckBox>(box == "cb_sof" ? "cb_err" : "cb_sof");
    // In the NAK row, for example, the other box is SOF: the three clicks emit 0x01, then 0x21,
    // then 0x01 again.
    const int otherBit = box == "cb_sof" ? 0x80 : 0x01;
    QTest::mouseClick(other, Qt::LeftButton);
    QTest::mouseClick(find<QCheckBox>(qPrintable(box)), Qt::LeftButton);
    QCOMPARE(emitted.size(), size_t(2));
    QCOMPARE(int(emitted[1].mask), bit | otherBit);
    // 255 stands for an empty field. It lies above the highest address, 127, and the highest
    // endpoint, 15, so it cannot be mistaken for a typed number.
    QCOMPARE(int(emitted[1].address), 255);
    QCOMPARE(int(emitted[1].endpoint), 255);
    QCOMPARE(int(bar->settings().mask), bit | otherBit);

    // The second click takes back this box's bit alone; the other box stays in the mask.
    QTest::mouseClick(find<QCheckBox>(qPrintable(box)), Qt::LeftButton);
    QCOMPARE(emitted.size(), size_t(3));
    QCOMPARE(int(emitted[2].mask), otherBit);
}

void TestFilterBarSettings::fieldsTakeEffectOnReturnAndWhenEmptied()
{
    QLineEdit* addr = find<QLineEdit>("le_addr");
    QLineEdit* ep = find<QLineEdit>("le_ep");
    QVERIFY(!bar->narrowed());

    QTest::keyClicks(addr, "42");
    QVERIFY(emitted.empty());  // typing alone changes nothing in force
    // narrowed() already answers for the text in the field, although no settings with that text
    // have been emitted.
    QVERIFY(bar->narrowed());
    QTest::keyClick(addr, Qt::Key_Return);
    QCOMPARE(emitted.size(), size_t(1));
    QCOMPARE(int(emitted[0].address), 42);
    QCOMPARE(int(emitted[0].endpoint), 255);

    QTest::keyClicks(ep, "3");
    // The keypad's Enter is a key code of its own and has to work like Return.
    QTest::keyClick(ep, Qt::Key_Enter);
    QCOMPARE(emitted.size(), size_t(2));
    // Each emission carries the complete settings, so the address entered earlier comes along with
    // the endpoint.
    QCOMPARE(int(emitted[1].address), 42);
    QCOMPARE(int(emitted[1].endpoint), 3);

    // Return on unchanged settings emits them again: the views are rebuilt on every Return.
    QTest::keyClick(ep, Qt::Key_Return);
    QCOMPARE(emitted.size(), size_t(3));

    // Deleting a digit that leaves a number waits for Return; emptying takes effect at once.
    QTest::keyClick(addr, Qt::Key_Backspace);
    // "42" has become "4", and no emission means that 42 stays in force until Return or until the
    // field is empty.
    QCOMPARE(emitted.size(), size_t(3));
    QTest::keyClick(addr, Qt::Key_Backspace);
    QCOMPARE(emitted.size(), size_t(4));
    QCOMPARE(int(emitted[3].address), 255);
    QCOMPARE(int(emitted[3].endpoint), 3);
}

void TestFilterBarSettings::fieldsRefuseNumbersPastTheirTop_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");

    QTest::newRow("address 127") << "le_addr"
                                 << "127"
                                 << "127";
    // The keys are judged one at a time: "1" and "12" are accepted, then the 8 would make 128 and
    // is refused, which leaves "12".
    QTest::newRow("address 128") << "le_addr"
                                 << "128"
                                 << "12";
    QTest::newRow("address letters") << "le_addr"
                                     << "1x2"
                                     << "12";
    QTest::newRow("endpoint 15") << "le_ep"
                                 << "15"
                                 << "15";
    // The 6 is refused because 16 is past the top, and the 1 typed before it stays.
    QTest::newRow("endpoint 16") << "le_ep"
                                 << "16"
                                 << "1";
    // Only the minus sign is dropped; the digit after it is still taken.
    QTest::newRow("endpoint minus") << "le_ep"
                                    << "-3"
                                    << "3";
}

void TestFilterBarSettings::fieldsRefuseNumbersPastTheirTop()
{
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, shown);

    QLineEdit* edit = find<QLineEdit>(qPrintable(field));
    QTest::keyClicks(edit, typed);
    QCOMPARE(edit->text(), shown);
    QTest::keyClick(edit, Qt::Key_Return);
    // Exactly one: neither accepted nor refused keys emit anything, only the Return does.
    QCOMPARE(emitted.size(), size_t(1));
    const FilterSettings s = emitted[0];
    // What is emitted must agree with what the field shows, so typing 128 filters on address 12.
    QCOMPARE(int(field == "le_addr" ? s.address : s.endpoint), shown.toInt());
}

void TestFilterBarSettings::toldWhatToShow()
{
    QLineEdit* addr = find<QLineEdit>("le_addr");
    QLineEdit* ep = find<QLineEdit>("le_ep");
    // No Return follows, so this endpoint has not been emitted when the device is set.
    QTest::keyClicks(ep, "2");

    // A device: the endpoint typed stays, one emission for the change.
    bar->showDevice(9);
    QCOMPARE(emitted.size(), size_t(1));
    QCOMPARE(addr->text(), QStringLiteral("9"));
    QCOMPARE(int(emitted[0].address), 9);
    // The emission for the device picks up the typed endpoint as well, though Return was never
    // pressed in that field.
    QCOMPARE(int(emitted[0].endpoint), 2);

    bar->showEndpoint(11, 4);
    // Address and endpoint both change here, yet the views are told once and never see the new
    // address with the old endpoint.
    QCOMPARE(emitted.size(), size_t(2));
    QCOMPARE(int(emitted[1].address), 11);
    QCOMPARE(int(emitted[1].endpoint), 4);

    // Every endpoint of a device: the endpoint field is emptied, still one emission.
    bar->showEndpoint(11, -1);
    QCOMPARE(emitted.size(), size_t(3));
    QVERIFY(ep->text().isEmpty());
    QCOMPARE(int(emitted[2].endpoint), 255);
    // The address 11 alone still narrows the views after the endpoint field has been emptied.
    QVERIFY(bar->narrowed());
}

QTEST_MAIN(TestFilterBarSettings)
#include "tst_filterbarsettings.moc"
