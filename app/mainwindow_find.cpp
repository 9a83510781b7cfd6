// The find bar in the window: below the tool bar, Ctrl+F in the Tools menu.
#include "mainwindow.h"

#include "capturesession.h"
#include "capturestore.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "findbar.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QMenu>

void MainWindow::setupFind()
{
    find_bar = new FindBar(
        ui->treeView_RawData, package_datamodel, package_parsemodel, [this] { return session->store().current(); },
        this);
    addToolBarBreak(Qt::TopToolBarArea);
    addToolBar(Qt::TopToolBarArea, find_bar);
    find_bar->hide();
    ui->menu_T->addAction(find_bar->findAction());
    addAction(find_bar->findAction());
}
