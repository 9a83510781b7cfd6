// View > Time Display Format: the packet and transfers views' times (and the details' durations)
// in the chosen format, remembered in the settings.
#include "mainwindow.h"

#include "capturesession.h"
#include "capturestore.h"
#include "cells.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "modelroles.h"
#include "packetdetails.h"
#include "packetstore.h"
#include "timeformat.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include "rowtreeview.h"

namespace {

// Read by setupTimeFormat() and written by setTimeFormat(); under another name, a choice saved
// earlier would no longer be found.
const QString kTimeFormatKey = QStringLiteral("view/timeFormat");

}  // namespace

// Ends by applying the saved format, so the details, both table models and their views must exist
// before this is called.
void MainWindow::setupTimeFormat()
{
    menu_view = new QMenu(QStringLiteral("&View"), this);
    menu_view->setObjectName(QStringLiteral("menu_view"));
    menu_view->setStyleSheet(ui->menu_T->styleSheet());
    ui->menubar->insertMenu(ui->menuHelp->menuAction(), menu_view);
    QMenu* formats = menu_view->addMenu(QStringLiteral("Time Display Format"));
    formats->setObjectName(QStringLiteral("menu_time_format"));
    formats->setStyleSheet(ui->menu_T->styleSheet());
    auto* group = new QActionGroup(this);
    const int saved = QSettings().value(kTimeFormatKey, 0).toInt();
    // The enum's values serve as menu positions, object names and the saved number, so they must
    // run from 0 without gaps, and reordering them changes what a saved number selects.
    for (int i = 0; i < timeformat::kFormats; ++i) {
        const auto format = timeformat::Format(i);
        QAction* a = formats->addAction(timeformat::name(format));
        a->setObjectName(QStringLiteral("action_time_format_%1").arg(i));
        a->setCheckable(true);
        a->setChecked(i == saved);
        group->addAction(a);
        connect(a, &QAction::triggered, this, [this, format] { setTimeFormat(format); });
    }
    // setChecked() does not emit triggered, so the format is applied explicitly. A saved number
    // outside the range becomes Automatic, which setTimeFormat() then writes back.
    setTimeFormat(saved >= 0 && saved < timeformat::kFormats ? timeformat::Format(saved)
                                                             : timeformat::Format::Automatic);
}

void MainWindow::setTimeFormat(timeformat::Format format)
{
    time_format = format;
    QSettings().setValue(kTimeFormatKey, int(format));
    details->setTimeFormat(format);
    // The rows' own texts stand as they are formatted; another format rewrites each time cell
    // of a table as it is formatted (and cached).
    CustomTreeModel::TableFilter filter;
    if (format != timeformat::Format::Automatic) {
        // Holds the address of the capture store and asks for the current packets at each call, so
        // the same filter keeps working after Open or Clear replaces them.
        filter = [format, capture = &session->store()](const QModelIndex& index, CellTable& table) {
            const int first = index.data(ModelRole::FirstPacket).toInt();
            const std::shared_ptr<PacketStore> store = capture->current();
            if (first < 0 || uint32_t(first) >= store->size())
                return;
            const uint64_t ns = store->timestampAt(uint32_t(first));
            // Two reference times are passed on: the packet just before in the capture, and the
            // row just above in the view. With packet 7 shown below packet 3, previous is the time
            // of packet 6 and previousShown that of packet 3. -1 means there is none.
            const int64_t previous = first > 0 ? int64_t(store->timestampAt(uint32_t(first - 1))) : -1;
            int64_t previousShown = -1;
            if (index.row() > 0) {
                const int p = index.sibling(index.row() - 1, 0).data(ModelRole::FirstPacket).toInt();
                if (p >= 0 && uint32_t(p) < store->size())
                    previousShown = int64_t(store->timestampAt(uint32_t(p)));
            }
            const QString text = timeformat::timeText(format, ns, previous, previousShown, capture->startTime());
            for (CellRow& row : table)
                for (CellMap& cell : row) {
                    // The leading space in the suffixes matters: a key such as "IN Transaction"
                    // matches, a bare "Transaction" does not. Other cells keep their text.
                    const QString key = cell.value(cellkey::kKey);
                    if (key == QLatin1String("Timestamp"))
                        cell[cellkey::kValue] = text;
                    else if (key.endsWith(QLatin1String(" Transaction")) || key.endsWith(QLatin1String(" Transfer")))
                        cell[cellkey::kValue] = QLatin1Char(' ') + text + QStringLiteral("   ");
                }
        };
    }
    // Tables formatted earlier still carry the old times, so they are dropped once the new filter
    // is set. Under Automatic the filter is empty and the rows' own texts return.
    for (CustomTreeModel* model : {package_imagemodel, package_datamodel}) {
        model->setTableFilter(filter);
        model->dropFormattedTables();
    }
    // Dropping the tables is followed by a repaint, which has the visible rows formatted again.
    for (RowTreeView* view : {ui->treeView_RawData, treeView_transfer})
        view->viewport()->update();
}
