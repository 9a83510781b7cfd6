// The Export Specified Packets dialog.
#include "exportdialog.h"

#include "captureformats.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

// The three counts serve only the labels and the state of the "Selected" button; the dialog keeps
// none of them. The caller reads the choices through the accessors once the dialog is accepted.
ExportDialog::ExportDialog(uint32_t held, uint32_t shownCount, uint32_t selectedCount, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("exportDialog"));
    setWindowTitle(QStringLiteral("Export Specified Packets"));
    auto* group = new QGroupBox(QStringLiteral("Packet Range"), this);
    // The four buttons share the group box as parent, which makes them exclusive: checking one
    // unchecks the others.
    all = new QRadioButton(QStringLiteral("All packets (%1)").arg(held), group);
    all->setObjectName(QStringLiteral("rb_all"));
    shown = new QRadioButton(QStringLiteral("Shown packets (%1)").arg(shownCount), group);
    shown->setObjectName(QStringLiteral("rb_shown"));
    shown->setToolTip(QStringLiteral("The packets the filters leave in the packet view"));
    selected = new QRadioButton(QStringLiteral("Selected packets (%1)").arg(selectedCount), group);
    selected->setObjectName(QStringLiteral("rb_selected"));
    // With nothing selected the user cannot pick this choice.
    selected->setEnabled(selectedCount > 0);
    range = new QRadioButton(QStringLiteral("Range:"), group);
    range->setObjectName(QStringLiteral("rb_range"));
    rangeEdit = new QLineEdit(group);
    rangeEdit->setObjectName(QStringLiteral("le_range"));
    rangeEdit->setPlaceholderText(QStringLiteral("1-100, 250, 300-"));
    rangeEdit->setToolTip(QStringLiteral("Packet numbers and ranges, as the packet view counts them"));
    // textEdited comes only from the user's typing, not from setText(), so filling the field from
    // code leaves the chosen button alone.
    connect(rangeEdit, &QLineEdit::textEdited, range, [this] { range->setChecked(true); });
    // One button is checked from the start, so the dialog can be accepted without a choice being
    // made.
    all->setChecked(true);
    auto* rows = new QVBoxLayout(group);
    rows->addWidget(all);
    rows->addWidget(shown);
    rows->addWidget(selected);
    auto* rangeRow = new QHBoxLayout;
    rangeRow->addWidget(range);
    rangeRow->addWidget(rangeEdit, 1);
    rows->addLayout(rangeRow);

    formatBox = new QComboBox(this);
    formatBox->setObjectName(QStringLiteral("cb_format"));
    // Items are added in the order of fileFormats(), because format() and formatFilter() use the
    // item's index to look up the entry again.
    for (const capturefile::FileFormat& f : capturefile::fileFormats())
        formatBox->addItem(f.choiceLabel);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Format:"), formatBox);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Export..."));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Cancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

// The buttons exclude each other, so the order of the tests does not matter; "All packets" is what
// remains when none of the three is checked.
ExportDialog::Which ExportDialog::which() const
{
    if (shown->isChecked())
        return Which::Shown;
    if (selected->isChecked())
        return Which::Selected;
    if (range->isChecked())
        return Which::Range;
    return Which::All;
}

QString ExportDialog::rangeText() const
{
    // Handed over as typed, without parsing, and possibly empty; it matters only when which()
    // gives Range.
    return rangeEdit->text();
}

capturefile::Format ExportDialog::format() const
{
    // Relies on the list being non-empty, as the first item added then becomes current, and on its
    // order being the same as when the box was filled.
    return capturefile::fileFormats()[size_t(formatBox->currentIndex())].id;
}

QString ExportDialog::formatFilter() const
{
    // Uses the same index as format(), so the file dialog's filter and the format written belong
    // to one entry.
    return capturefile::saveFilter(capturefile::fileFormats()[size_t(formatBox->currentIndex())]);
}
