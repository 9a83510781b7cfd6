// Creation of the capture worker and its connections to the models and the status line.
#include "mainwindow.h"

#include "capturelibrary.h"
#include "cells.h"
#include "customtreemodel.h"
#include "interface.h"

void MainWindow::connectWorker()
{
    // The cell types cross from the worker thread to this one.
    registerCellMetaTypes();

    worker = new interface();
    // The capture library's open and close run off this thread; their answers come back here.
    libraryCalls = new LibraryCalls(this);
    connect(libraryCalls, &LibraryCalls::answered, this, &MainWindow::libraryAnswered, Qt::DirectConnection);
    connect(libraryCalls, &LibraryCalls::notAnsweringInTime, this, &MainWindow::libraryNotAnswering,
            Qt::DirectConnection);

    connect(worker, &interface::state_msg_snd, this, &MainWindow::on_msg_rcv, Qt::QueuedConnection);
    row_feed = new RowFeed(package_imagemodel, package_datamodel, package_parsemodel, this);
    connect(worker, &interface::rowsReady, row_feed, &RowFeed::apply, Qt::QueuedConnection);
}
