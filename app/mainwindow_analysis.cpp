// The Statistics menu: the Statistics window and the Problems dock over one background count.
#include "mainwindow.h"

#include "busanalysisrunner.h"
#include "capturesession.h"
#include "capturestore.h"
#include "problemsdock.h"
#include "statisticswindow.h"
#include "ui_mainwindow.h"

#include <QMenu>
#include <QMenuBar>

// Builds one analysis runner over the session's store and gives it to both the Problems dock and
// the Statistics window, so the two read the same results. The session, the menu bar's Help menu
// and the packet view must exist before this runs. A packet picked in the dock goes through
// selectPacket.
void MainWindow::setUpAnalysis()
{
    analysis_runner = new BusAnalysisRunner(session->store(), this);

    dock_problems = new ProblemsDock(analysis_runner, this);
    addDockWidget(Qt::BottomDockWidgetArea, dock_problems);
    // Opened from the menu: it counts the capture while it is shown.
    dock_problems->hide();
    connect(dock_problems, &ProblemsDock::packetSelected, this, [this](int position) { selectPacket(position); });

    menu_statistics = new QMenu(QStringLiteral("&Statistics"), this);
    menu_statistics->setObjectName(QStringLiteral("menu_statistics"));
    menu_statistics->setStyleSheet(
        QStringLiteral("QMenu {   color: #FFFFFF;}QMenu::item:selected {   background-color: #3498DB;}"));
    menuBar()->insertMenu(ui->menuHelp->menuAction(), menu_statistics);
    action_statistics = menu_statistics->addAction(QStringLiteral("Statistics"));
    action_statistics->setObjectName(QStringLiteral("action_statistics"));
    connect(action_statistics, &QAction::triggered, this, [this] {
        // Created at the first use and then kept: a later trigger only brings the same window
        // forward.
        if (!statistics_window)
            statistics_window = new StatisticsWindow(analysis_runner, this);
        statistics_window->show();
        statistics_window->raise();
        statistics_window->activateWindow();
    });
    // The dock's own toggle action keeps its check mark in step with the dock, however that is
    // closed.
    QAction* problems = dock_problems->toggleViewAction();
    problems->setObjectName(QStringLiteral("action_problems"));
    problems->setText(QStringLiteral("Problems"));
    menu_statistics->addAction(problems);
}
