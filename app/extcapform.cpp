// The options form of an extcap interface.
#include "extcapform.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSettings>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Turns the option list of an extcap interface into a form and the form back into strings. For
// each option setInterface settles one initial text, from the remembered settings or the defaults,
// and makeField builds a widget from it together with a closure that reads the widget's present
// value. choices() and remember() go through these closures, so neither has to know what kind of
// widget an option got. The closures hold bare widget pointers, so they are good only as long as
// the form's rows exist.
QString objectNameOf(const QString& call)
{
    QString name = call;
    // All leading dashes go, so "--channel" and "-channel" both give "extcap_channel". settingsKey
    // counts on the prefix being seven characters long.
    while (name.startsWith(QLatin1Char('-')))
        name.remove(0, 1);
    return QStringLiteral("extcap_") + name;
}

// What a number field accepts, for its place-holder text.
QString rangeText(const extcap::Arg& a)
{
    if (a.rangeMin.isEmpty() && a.rangeMax.isEmpty())
        return QString();
    return QStringLiteral("%1 to %2").arg(a.rangeMin, a.rangeMax);
}

// One radio button a value; the value of the one checked.
QWidget* radioField(QWidget* parent, const extcap::Arg& a, const QString& initial, std::function<QString()>* value)
{
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    // The group is a child of the box, so the closure's pointer to it lives exactly as long as the
    // field does.
    auto* group = new QButtonGroup(box);
    for (const extcap::Value& v : a.values) {
        auto* button = new QRadioButton(v.display, box);
        button->setProperty("extcapValue", v.value);
        button->setEnabled(v.enabled);
        group->addButton(button);
        layout->addWidget(button);
        if (v.value == initial)
            button->setChecked(true);
    }
    // When the initial text matches no value, such as a remembered one that is no longer offered,
    // the first button is checked so that the option still has a value.
    if (!group->checkedButton() && !group->buttons().isEmpty())
        group->buttons().first()->setChecked(true);
    *value = [group] {
        return group->checkedButton() ? group->checkedButton()->property("extcapValue").toString() : QString();
    };
    return box;
}

// A list of check boxes, one a value; the checked values joined by commas.
QWidget* multiCheckField(QWidget* parent, const extcap::Arg& a, const QString& initial, std::function<QString()>* value)
{
    auto* list = new QListWidget(parent);
    // Skipping empty parts makes an empty initial text an empty list, so no box is ticked.
    const QStringList chosen = initial.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const extcap::Value& v : a.values) {
        auto* item = new QListWidgetItem(v.parent.isEmpty() ? v.display : QStringLiteral("  ") + v.display, list);
        item->setData(Qt::UserRole, v.value);
        // These flags replace the item's default ones: a row can be ticked but not selected or
        // edited, and without ItemIsEnabled it is greyed and cannot be toggled.
        item->setFlags(v.enabled ? (Qt::ItemIsEnabled | Qt::ItemIsUserCheckable) : Qt::ItemIsUserCheckable);
        item->setCheckState(chosen.contains(v.value) ? Qt::Checked : Qt::Unchecked);
    }
    // About 22 pixels a row plus 6, up to 120: three values give 72, while six would give 138 and
    // are cut to 120, with the list scrolling. An empty list keeps the height of one row.
    list->setMaximumHeight(std::min(120, 22 * std::max(1, list->count()) + 6));
    *value = [list] {
        // Values come out in list order, not in the order they were ticked, in the comma form that
        // the initial text is split from.
        QStringList on;
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->checkState() == Qt::Checked)
                on << list->item(i)->data(Qt::UserRole).toString();
        return on.join(QLatin1Char(','));
    };
    return list;
}

// A path with a Browse... button: an open dialog for a file that must exist, else a save dialog.
QWidget* fileField(QWidget* parent, const extcap::Arg& a, const QString& initial, std::function<QString()>* value)
{
    auto* box = new QWidget(parent);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* edit = new QLineEdit(initial, box);
    edit->setObjectName(QStringLiteral("path"));
    auto* browse = new QToolButton(box);
    browse->setText(QStringLiteral("Browse..."));
    layout->addWidget(edit, 1);
    layout->addWidget(browse);
    // Copied out because the click handler runs long after the reference to the option may have
    // gone.
    const bool mustExist = a.mustExist;
    const QString title = a.display;
    QObject::connect(browse, &QToolButton::clicked, edit, [edit, mustExist, title] {
        const QString chosen = mustExist ? QFileDialog::getOpenFileName(edit, title, edit->text())
                                         : QFileDialog::getSaveFileName(edit, title, edit->text());
        // A cancelled dialog returns an empty string, which must not wipe the path already
        // entered.
        if (!chosen.isEmpty())
            edit->setText(chosen);
    });
    *value = [edit] { return edit->text(); };
    return box;
}

}  // namespace

ExtcapOptionsForm::ExtcapOptionsForm(QWidget* parent) : QWidget(parent)
{
    form = new QFormLayout(this);
    form->setContentsMargins(0, 0, 0, 0);
}

QString ExtcapOptionsForm::settingsKey(const QString& program, const QString& itf, const QString& call)
{
    // Only the program's file name counts, so moving it to another folder keeps its values. mid(7)
    // drops "extcap_": program "/opt/x/dump", interface "if0" and call "--channel" give
    // "extcap/dump/if0/channel".
    return QStringLiteral("extcap/%1/%2/%3").arg(QFileInfo(program).fileName(), itf, objectNameOf(call).mid(7));
}

void ExtcapOptionsForm::setInterface(const QString& program, const extcap::Interface& itf)
{
    // removeRow deletes the label and the field widget, which leaves the old closures with
    // dangling pointers; fields must be cleared before anything calls them.
    while (form->rowCount() > 0)
        form->removeRow(0);
    fields.clear();
    // remember() builds its keys from these two names, so it stores the values of the interface
    // set last; call it before switching to another.
    program_path = program;
    interface_name = itf.value;
    current_args = itf.args;
    QSettings settings;
    for (const extcap::Arg& a : itf.args) {
        QString initial = a.defaultValue;
        if (a.type == extcap::ArgType::Selector || a.type == extcap::ArgType::Radio ||
            a.type == extcap::ArgType::MultiCheck) {
            // An option's own default wins over the values flagged as default. The flagged ones
            // are joined by commas so that a multi-check field can start with several ticked, for
            // example "a,c".
            QStringList defaults;
            for (const extcap::Value& v : a.values)
                if (v.isDefault)
                    defaults << v.value;
            if (initial.isEmpty())
                initial = defaults.join(QLatin1Char(','));
        }
        const QString key = settingsKey(program, itf.value, a.call);
        // Testing for the key rather than for a non-empty value lets a field that was deliberately
        // left empty stay empty instead of falling back to its default.
        if (a.type != extcap::ArgType::Password && settings.contains(key))
            initial = settings.value(key).toString();
        Field f;
        f.arg = a;
        f.widget = makeField(a, initial, &f.value);
        f.widget->setObjectName(objectNameOf(a.call));
        f.widget->setToolTip(a.tooltip);
        QString label = a.display + (a.required ? QStringLiteral(" *") : QString()) + QStringLiteral(":");
        auto* l = new QLabel(label, this);
        l->setToolTip(a.tooltip);
        form->addRow(l, f.widget);
        fields.push_back(f);
    }
}

QWidget* ExtcapOptionsForm::makeField(const extcap::Arg& a, const QString& initial, std::function<QString()>* value)
{
    using extcap::ArgType;
    switch (a.type) {
    case ArgType::Boolean:
    case ArgType::BoolFlag: {
        auto* box = new QCheckBox(this);
        // Only "true", in any letter case, ticks the box. The closure writes "true" or "false", so
        // a remembered value reads back the same.
        box->setChecked(initial.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0);
        *value = [box] { return box->isChecked() ? QStringLiteral("true") : QStringLiteral("false"); };
        return box;
    }
    case ArgType::Selector: {
        auto* combo = new QComboBox(this);
        for (const extcap::Value& v : a.values) {
            combo->addItem(v.display, v.value);
            // Qt's standard item model keeps an item's flags under the role just below UserRole;
            // setting them to 0 makes the entry visible but not selectable.
            if (!v.enabled)
                combo->setItemData(combo->count() - 1, 0, Qt::UserRole - 1);
        }
        // The lookup goes by value, not by display text. With no match the combo stays on its
        // current entry.
        const int at = combo->findData(initial);
        if (at >= 0)
            combo->setCurrentIndex(at);
        *value = [combo] { return combo->currentData().toString(); };
        return combo;
    }
    case ArgType::Radio: return radioField(this, a, initial, value);
    case ArgType::MultiCheck: return multiCheckField(this, a, initial, value);
    case ArgType::FileSelect: return fileField(this, a, initial, value);
    case ArgType::Timestamp: {
        auto* edit = new QDateTimeEdit(this);
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // The value is a count of seconds since the epoch, both ways. Text that is not a number,
        // the empty string included, starts the field at the present time, whereas "0" is a valid
        // moment.
        bool ok = false;
        const qint64 seconds = initial.toLongLong(&ok);
        edit->setDateTime(ok ? QDateTime::fromSecsSinceEpoch(seconds) : QDateTime::currentDateTime());
        *value = [edit] { return QString::number(edit->dateTime().toSecsSinceEpoch()); };
        return edit;
    }
    case ArgType::String:
    case ArgType::Password:
    case ArgType::Integer:
    case ArgType::Unsigned:
    case ArgType::Long:
    case ArgType::Double: break;
    }
    // A password field starts empty even when the option has a default.
    auto* edit = new QLineEdit(a.type == ArgType::Password ? QString() : initial, this);
    if (a.type == ArgType::Password)
        edit->setEchoMode(QLineEdit::Password);
    edit->setPlaceholderText(rangeText(a));
    *value = [edit] { return edit->text(); };
    return edit;
}

extcap::Choices ExtcapOptionsForm::choices() const
{
    extcap::Choices out;
    // Every field is included, passwords too; only remember() leaves those out.
    for (const Field& f : fields)
        out.insert(f.arg.call, f.value());
    return out;
}

void ExtcapOptionsForm::remember() const
{
    QSettings settings;
    for (const Field& f : fields) {
        // Passwords must not reach the settings on disk; setInterface likewise does not look for
        // them there.
        if (f.arg.type == extcap::ArgType::Password)
            continue;
        settings.setValue(settingsKey(program_path, interface_name, f.arg.call), f.value());
    }
}
