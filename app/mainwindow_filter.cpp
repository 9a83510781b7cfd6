// The filter bar: packet-kind boxes and the address and endpoint fields.
#include "mainwindow.h"

#include "customtreemodel.h"
#include "filterreplay.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLineEdit>

namespace {

// An empty field means any (255); otherwise the low 8 bits of its decimal number.
uint8_t fieldValue(const QLineEdit *field)
{
    const QString text = field->text();
    if (text.isEmpty())
        return 255;
    return uint8_t(text.toInt(nullptr, 10) & 0xFF);
}

} // namespace

void MainWindow::on_cb_sof_stateChanged(int) { filterProc(); }
void MainWindow::on_cb_ping_stateChanged(int) { filterProc(); }
void MainWindow::on_cb_split_stateChanged(int) { filterProc(); }
void MainWindow::on_cb_nak_stateChanged(int) { filterProc(); }
void MainWindow::on_cb_stall_stateChanged(int) { filterProc(); }
void MainWindow::on_cb_err_stateChanged(int) { filterProc(); }

// A typed number takes effect on Return; clearing a field takes effect at once.
void MainWindow::on_le_addr_returnPressed() { filterProc(); }
void MainWindow::on_le_ep_returnPressed() { filterProc(); }

void MainWindow::on_le_addr_textChanged(const QString &arg1)
{
    if (arg1.isEmpty())
        filterProc();
}

void MainWindow::on_le_ep_textChanged(const QString &arg1)
{
    if (arg1.isEmpty())
        filterProc();
}

void MainWindow::filterProc()
{
    filterChanging();
    FilterSettings settings;
    const QCheckBox *boxes[] = {cb_sof, cb_ping, cb_split, cb_nak, cb_stall, cb_err};
    static_assert(sizeof boxes / sizeof boxes[0] == sizeof kFilterBoxBits, "one box per bit");
    for (size_t i = 0; i < sizeof kFilterBoxBits; ++i) {
        if (boxes[i]->isChecked())
            settings.mask |= kFilterBoxBits[i];
    }
    settings.address = fieldValue(le_addr);
    settings.endpoint = fieldValue(le_ep);

    filterReplay(worker, settings, [this] {
        // Rows the worker emitted before the pause may still wait in the event queue; they
        // belong to the old views and must not land in the rebuilt ones.
        QCoreApplication::removePostedEvents(row_feed, QEvent::MetaCall);
        clearModels();
        package_parsemodel->setHorizontalHeaderLabels({QStringLiteral("Parse View")});
    });
}
