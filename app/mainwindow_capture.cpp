// Capture controls: Start and Stop Trace, the status line, and closing the window.
#include "mainwindow.h"

#include <QCloseEvent>
#include <QLabel>

void MainWindow::on_action_start_triggered()
{
}

void MainWindow::on_action_stop_triggered()
{
}

void MainWindow::stop_trace()
{
}

void MainWindow::on_msg_rcv(QString msg)
{
    label_status->setText(msg);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    event->accept();
}
