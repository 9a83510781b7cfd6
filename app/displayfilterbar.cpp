// The display filter bar above the packet view: an expression checked as it is typed, applied
// on Enter, with the expressions applied before in its drop-down.
#include "displayfilterbar.h"

#include "displayfilter.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTimer>
#include <QToolButton>

namespace {

const QString kHistoryKey = QStringLiteral("displayFilter/history");
// Caps the history when it is loaded and when it is saved, and sets how many rows the drop-down
// shows without scrolling.
constexpr int kHistorySize = 20;

}  // namespace

DisplayFilterBar::DisplayFilterBar(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("display_filter_bar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);

    combo = new QComboBox(this);
    combo->setObjectName(QStringLiteral("cb_display_filter"));
    combo->setEditable(true);
    // The bar keeps its history itself: only applied expressions, the latest first.
    combo->setInsertPolicy(QComboBox::NoInsert);
    combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    combo->setMaxVisibleItems(kHistorySize);
    // A default QSettings finds its store by the application's organization and name, so these
    // must be set before the bar is built. The stored list is cut as well, in case it is longer
    // than the cap.
    combo->addItems(QSettings().value(kHistoryKey).toStringList().mid(0, kHistorySize));
    // Adding items makes the first one current and puts it in the field; -1 empties the field
    // again, so the bar starts without an expression.
    combo->setCurrentIndex(-1);
    combo->lineEdit()->setObjectName(QStringLiteral("le_display_filter"));
    combo->lineEdit()->setPlaceholderText(QStringLiteral("Apply a display filter ... <Ctrl-/>"));
    combo->setToolTip(QStringLiteral("Display filter, such as \"pid == STALL\" or \"addr == 5 && dir == in && "
                                     "kind == data\"; Enter applies it"));
    layout->addWidget(combo, 1);

    applyButton = new QToolButton(this);
    applyButton->setObjectName(QStringLiteral("tb_display_filter_apply"));
    applyButton->setText(QStringLiteral("Apply"));
    applyButton->setToolTip(QStringLiteral("Apply the display filter (Enter)"));
    layout->addWidget(applyButton);

    status = new QLabel(this);
    status->setObjectName(QStringLiteral("label_display_filter"));
    // Keeps a "<" in an error message from being taken for markup.
    status->setTextFormat(Qt::PlainText);
    layout->addWidget(status);

    connect(combo->lineEdit(), &QLineEdit::textChanged, this, &DisplayFilterBar::check);
    connect(combo->lineEdit(), &QLineEdit::returnPressed, this, &DisplayFilterBar::apply);
    connect(applyButton, &QToolButton::clicked, this, &DisplayFilterBar::apply);
    // A history entry chosen from the drop-down is applied as Enter would. Enter on a text
    // that is in the history also activates it: one press applies once.
    connect(combo, QOverload<int>::of(&QComboBox::activated), this, &DisplayFilterBar::apply);
    check();
}

QLineEdit* DisplayFilterBar::edit() const
{
    return combo->lineEdit();
}

void DisplayFilterBar::focusEdit()
{
    combo->lineEdit()->setFocus(Qt::ShortcutFocusReason);
    combo->lineEdit()->selectAll();
}

QStringList DisplayFilterBar::history() const
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

// Runs at each change of the text. The compiled program is thrown away: only the validity, the
// colour and the message are updated, and the filter in force stays until apply().
void DisplayFilterBar::check()
{
    const QString text = combo->lineEdit()->text();
    displayfilter::Error error;
    displayfilter::Program::compile(text, &error);
    valid = !error.isError();
    if (text.trimmed().isEmpty()) {
        combo->setStyleSheet(QString());
        status->clear();
        status->setToolTip(QString());
        return;
    }
    // The text colour is fixed along with the background, so that it stays readable on the pale
    // colours under a dark theme.
    combo->setStyleSheet(QStringLiteral("QComboBox, QComboBox QLineEdit { background-color: %1; color: #000000; }")
                             .arg(QLatin1String(valid ? kValidColour : kInvalidColour)));
    if (valid) {
        status->clear();
        status->setToolTip(QString());
    } else {
        // The position counts from 0 and the message from 1: an error at position 4 is shown as
        // "column 5".
        status->setText(QStringLiteral("column %1: %2").arg(error.position + 1).arg(error.message));
        status->setToolTip(status->text());
    }
}

void DisplayFilterBar::apply()
{
    const QString text = combo->lineEdit()->text();
    // Only a repeat of the same text within one turn of the event loop is dropped; a different
    // text is still applied.
    if (applying && text == applyingText)
        return;
    applying = true;
    applyingText = text;
    // A zero timer fires once control is back in the event loop, after the signals of the same key
    // press have been delivered.
    QTimer::singleShot(0, this, [this] { applying = false; });
    displayfilter::Error error;
    auto program = displayfilter::Program::compile(text, &error);
    if (error.isError()) {
        check();
        return;  // the field says what is wrong; the filter shown stays
    }
    // An empty field compiles without an error to a null program, which removes the filter and is
    // not put in the history.
    applied = std::move(program);
    if (applied)
        remember(text.trimmed());
    // Must follow remember(), whose changes to the field run check() and clear the status. It must
    // also precede the signal, so that a count set by a receiver during it is not overwritten.
    status->setText(applied ? QStringLiteral("Filtering ...") : QString());
    emit filterApplied();
}

// Moves the text to the front without duplicating it: with a, b, c in the list, remembering b
// gives b, a, c. Beyond the cap the oldest entry drops out.
void DisplayFilterBar::remember(const QString& text)
{
    QStringList list = history();
    list.removeAll(text);
    list.prepend(text);
    list = list.mid(0, kHistorySize);
    // Silences the combo box but not its line edit, so check() still runs below and ends on the
    // restored text.
    const QSignalBlocker quiet(combo);
    // clear() and setCurrentIndex() both overwrite the field, so the text is kept here as typed,
    // outer spaces included, and put back afterwards.
    const QString shown = combo->lineEdit()->text();
    combo->clear();
    combo->addItems(list);
    combo->setCurrentIndex(0);
    combo->lineEdit()->setText(shown);
    QSettings().setValue(kHistoryKey, list);
}

void DisplayFilterBar::showCount(quint64 shown, quint64 total)
{
    // Without a filter there is nothing to count, and while the field holds an invalid text its
    // error message must not be replaced by a count.
    if (!applied || !valid)
        return;
    status->setText(QStringLiteral("%1 of %2 packets").arg(shown).arg(total));
}
