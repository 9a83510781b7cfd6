// The filter bar: packet-kind boxes and the address and endpoint fields.
#include "filterbar.h"

#include <QCheckBox>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QToolBar>
#include <QWidgetAction>

namespace {

// Puts six check boxes and two number fields on a tool bar and turns their state into one
// FilterSettings. The widgets are the only state: every change that takes effect ends in
// emitSettings, which reads all of them afresh through settings() and sends the whole result.
// showDevice and showEndpoint fill the fields from code with the fields' signals blocked, then
// send the settings once themselves.
QCheckBox* addFilterBox(QWidget* owner, QToolBar* bar, const QString& text, const char* name)
{
    auto* box = new QCheckBox(text, owner);
    box->setObjectName(QLatin1String(name));
    auto* action = new QWidgetAction(owner);
    action->setDefaultWidget(box);
    bar->addAction(action);
    return box;
}

// Takes the numbers from 0 to its top and refuses, as it is typed, a digit that would go past
// the top, so a field never shows a number that is not in force.
class FieldRange : public QIntValidator
{
public:
    FieldRange(int top, QObject* parent) : QIntValidator(0, top, parent) {}

    State validate(QString& input, int& pos) const override
    {
        // The base class may call a number past the top Intermediate, which a line edit would let
        // stand. With a top of 127, typing 8 after "12" would make 128 and is refused, so the
        // field keeps "12". Empty text stays Intermediate, or the field could not be cleared.
        const State state = QIntValidator::validate(input, pos);
        if (state == Intermediate && !input.isEmpty() && input.toInt() > top())
            return Invalid;
        return state;
    }
};

QLineEdit* filterField(QWidget* owner, const QString& placeholder, const char* name, QIntValidator* validator)
{
    auto* edit = new QLineEdit(owner);
    edit->setObjectName(QLatin1String(name));
    edit->setFixedWidth(100);
    edit->setPlaceholderText(placeholder);
    edit->setValidator(validator);
    QPalette palette = edit->palette();
    // Each palette group has its own place-holder colour, so all three are set to keep it the same
    // when the window loses focus or the field is disabled.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::PlaceholderText, Qt::white);
    edit->setPalette(palette);
    return edit;
}

// An empty field means any (255); otherwise the low 8 bits of its decimal number.
uint8_t fieldValue(const QLineEdit* field)
{
    const QString text = field->text();
    if (text.isEmpty())
        return 255;
    // The fields' tops, 127 and 15, lie below 255, so a typed number cannot be taken for "any".
    return uint8_t(text.toInt(nullptr, 10) & 0xFF);
}

}  // namespace

FilterBar::FilterBar(QToolBar* bar, QWidget* owner) : QObject(owner)
{
    setObjectName(QStringLiteral("filterBar"));
    bar->addSeparator();
    bar->addWidget(new QLabel(QStringLiteral("Token Filter:"), owner));
    // The index of each box is its place in kFilterBoxBits, which settings() walks in step with
    // boxes; changing the order here alone would make a box set another one's bit.
    boxes[0] = addFilterBox(owner, bar, QStringLiteral("SOF"), "cb_sof");
    boxes[1] = addFilterBox(owner, bar, QStringLiteral("PING"), "cb_ping");
    boxes[2] = addFilterBox(owner, bar, QStringLiteral("SPLIT"), "cb_split");
    bar->addSeparator();
    bar->addWidget(new QLabel(QStringLiteral("HandShake Filter:"), owner));
    boxes[3] = addFilterBox(owner, bar, QStringLiteral("NAK"), "cb_nak");
    boxes[4] = addFilterBox(owner, bar, QStringLiteral("STALL"), "cb_stall");
    boxes[5] = addFilterBox(owner, bar, QStringLiteral("ERR"), "cb_err");
    bar->addSeparator();
    bar->addWidget(new QLabel(QStringLiteral("Address Filter:"), owner));
    // A USB device address runs to 127, an endpoint number to 15.
    address = filterField(owner, QStringLiteral("Input Addr"), "le_addr", new FieldRange(127, owner));
    endpoint = filterField(owner, QStringLiteral("Input Ep"), "le_ep", new FieldRange(15, owner));
    bar->addWidget(address);
    bar->addWidget(endpoint);
    // The table copies the widget pointers, so it has to come after all the boxes and fields are
    // made.
    const struct {
        QWidget* widget;
        const char* tip;
    } filterTips[] = {
        {boxes[0], "Checked: hide SOF tokens"},
        {boxes[1], "Checked: hide PING tokens, each with the packets after it up to the next token"},
        {boxes[2], "Checked: hide SPLIT tokens, each with the packets after it up to the next token"},
        {boxes[3], "Checked: hide NAK handshakes, each with the token and data of its transaction"},
        {boxes[4], "Checked: hide STALL handshakes, each with the token and data of its transaction"},
        {boxes[5], "Checked: hide ERR handshakes, each with the token and data of its transaction"},
        {address, "Keep only the traffic of this device address (0 to 127), from Return on; "
                  "empty: every device"},
        {endpoint, "Keep only the traffic of this endpoint number (0 to 15), from Return on; "
                   "empty: every endpoint"},
    };
    for (const auto& t : filterTips)
        t.widget->setToolTip(QString::fromUtf8(t.tip));
    for (QCheckBox* box : boxes)
        connect(box, &QCheckBox::stateChanged, this, &FilterBar::emitSettings);
    // A typed number takes effect on Return; clearing a field takes effect at once.
    for (QLineEdit* field : {address, endpoint}) {
        // With a validator set, a line edit emits returnPressed only for acceptable text. An empty
        // field is not acceptable, so clearing needs the textChanged handler below.
        connect(field, &QLineEdit::returnPressed, this, &FilterBar::emitSettings);
        connect(field, &QLineEdit::textChanged, this, [this](const QString& text) {
            if (text.isEmpty())
                emitSettings();
        });
    }
}

FilterSettings FilterBar::settings() const
{
    FilterSettings settings;
    // sizeof counts bytes, which equals the number of entries only while each entry of
    // kFilterBoxBits is one byte wide.
    for (size_t i = 0; i < sizeof kFilterBoxBits; ++i) {
        if (boxes[i]->isChecked())
            settings.mask |= kFilterBoxBits[i];
    }
    settings.address = fieldValue(address);
    settings.endpoint = fieldValue(endpoint);
    return settings;
}

bool FilterBar::narrowed() const
{
    // Only the two fields count, not the boxes, and it goes by their text, so a number typed but
    // not yet confirmed with Return counts already.
    return !address->text().isEmpty() || !endpoint->text().isEmpty();
}

// The endpoint field is left alone, so a number in it goes on narrowing the device's traffic.
void FilterBar::showDevice(int device)
{
    {
        const QSignalBlocker blockAddress(address);
        address->setText(QString::number(device));
    }
    // Setting the text from code does not raise returnPressed, so the new address takes effect
    // only through this call.
    emitSettings();
}

void FilterBar::showEndpoint(int device, int number)
{
    {
        // Clearing the endpoint would otherwise emit through textChanged and listeners would
        // refilter twice. The inner scope gives the fields their signals back before the one
        // emission below.
        const QSignalBlocker blockAddress(address);
        const QSignalBlocker blockEndpoint(endpoint);
        address->setText(QString::number(device));
        // A negative number means every endpoint: device 5 with -1 leaves the field empty, which
        // settings() reports as address 5 and endpoint 255.
        endpoint->setText(number < 0 ? QString() : QString::number(number));
    }
    emitSettings();
}

void FilterBar::emitSettings()
{
    emit settingsChanged(settings());
}
