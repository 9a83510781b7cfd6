// Creation of the capture worker and its connections to the models and the status line.
#include "mainwindow.h"

#include "capturesession.h"
#include "capturestore.h"
#include "cells.h"
#include "customtreemodel.h"
#include "interface.h"

#include <QFileInfo>
#include <QProgressBar>

void MainWindow::connectWorker()
{
    worker = &session->worker();
    row_feed = &session->feed();
    connect(worker, &interface::state_msg_snd, this, &MainWindow::on_msg_rcv, Qt::QueuedConnection);
    connect(row_feed, &RowFeed::progress, this, &MainWindow::showReplayProgress);
}

void MainWindow::showReplayProgress(quint32 done, quint32 total)
{
    if (done >= total) {
        progress_replay->hide();
        return;
    }
    const QString& file = files->currentFile();
    const QString name = file.isEmpty() ? QStringLiteral("capture") : QFileInfo(file).fileName();
    // A progress bar whose text shows the value repaints at once on every new value, and such
    // a repaint paints every widget of the window waiting for it: the views then lay out all
    // their rows once per batch. With updates held the bar is painted with the rest of the
    // window on the next pass of the event loop.
    progress_replay->setUpdatesEnabled(false);
    progress_replay->setRange(0, int(total));
    progress_replay->setValue(int(done));
    progress_replay->setFormat(QStringLiteral("%1: %v of %m packets").arg(name));
    fitProgressText();
    progress_replay->setUpdatesEnabled(true);
    progress_replay->show();
}
