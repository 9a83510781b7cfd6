// The Export Specified Packets dialog: which packets (all, shown, selected, a range) and the
// file format.
#pragma once

#include "capturefile.h"

#include <QDialog>

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;

class ExportDialog : public QDialog
{
    Q_OBJECT

public:
    enum class Which { All, Shown, Selected, Range };

    // The counts of the packets held, shown by the filters and selected in the packet view.
    ExportDialog(uint32_t held, uint32_t shown, uint32_t selected, QWidget* parent = nullptr);

    Which which() const;
    QString rangeText() const;
    capturefile::Format format() const;
    // The file dialog's filter of the chosen format.
    QString formatFilter() const;

private:
    QRadioButton *all, *shown, *selected, *range;
    QLineEdit* rangeEdit;
    QComboBox* formatBox;
};
