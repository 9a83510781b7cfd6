// The display filter bar above the packet view: an expression checked as it is typed, applied
// on Enter, with the expressions applied before in its drop-down.
#pragma once

#include <QWidget>

#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;
namespace displayfilter {
class Program;
}

class DisplayFilterBar : public QWidget
{
    Q_OBJECT

public:
    explicit DisplayFilterBar(QWidget* parent = nullptr);

    // The expression applied last; null when none is (every packet shown).
    const std::shared_ptr<const displayfilter::Program>& program() const { return applied; }
    QLineEdit* edit() const;
    // Gives the expression field the keyboard focus with its text selected.
    void focusEdit();
    // After the filter has run: how many packets it shows of how many.
    void showCount(quint64 shown, quint64 total);
    // The expressions in the drop-down, the one applied last first.
    QStringList history() const;

    // Background of the field while its text is a valid expression, and while it is not.
    static constexpr const char* kValidColour = "#afffaf";
    static constexpr const char* kInvalidColour = "#ffafaf";

signals:
    // An expression (or an empty field: no filter) was applied.
    void filterApplied();

private:
    void check();
    void apply();
    void remember(const QString& text);

    QComboBox* combo;
    QToolButton* applyButton;
    QLabel* status;
    std::shared_ptr<const displayfilter::Program> applied;
    bool valid = true;
    // Set while the events of one key press or click are handled.
    bool applying = false;
    QString applyingText;
};
