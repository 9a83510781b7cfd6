// The capture session: the store, the worker, the feed and the three models, made together.
#include "capturesession.h"

#include "capturestore.h"
#include "cells.h"
#include "customtreemodel.h"
#include "dataparse.h"
#include "interface.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

CaptureSession::CaptureSession(QObject* parent)
    : QObject(parent), owned(std::make_unique<CaptureStore>()), capture(owned.get())
{
    make();
}

CaptureSession::CaptureSession(CaptureStore& store, QObject* parent) : QObject(parent), capture(&store)
{
    make();
}

void CaptureSession::make()
{
    // The cell types and the batches cross from the worker thread to this one.
    registerCellMetaTypes();
    registerRowBatchMetaType();
    for (int v = 0; v < 3; ++v) {
        models[v] = new CustomTreeModel(this);
        models[v]->setHorizontalHeaderLabels({viewTitle(v)});
    }
    rows = new RowFeed(models[0], models[1], models[2], this);
    decoder = new interface(*capture);
    connect(decoder, &interface::rowsReady, rows, &RowFeed::apply, Qt::QueuedConnection);
}

CaptureSession::~CaptureSession()
{
    finish();
}

void CaptureSession::finish()
{
    // Ends the replay thread and the run loop; nothing the worker sent reaches the feed.
    delete decoder;
    decoder = nullptr;
    QCoreApplication::removePostedEvents(rows, QEvent::MetaCall);
}

QString CaptureSession::viewTitle(int view)
{
    switch (view) {
    case 0: return QStringLiteral("Package View");
    case 1: return QStringLiteral("Transfers View");
    default: return QStringLiteral("Parse View");
    }
}

void CaptureSession::clearViews()
{
    // Rows still on their way belong to what is cleared.
    QCoreApplication::removePostedEvents(rows, QEvent::MetaCall);
    rows->clear();
    for (int v = 0; v < 3; ++v) {
        models[v]->clearAll();
        models[v]->setHorizontalHeaderLabels({viewTitle(v)});
    }
}

void CaptureSession::clear()
{
    clearViews();
    // A capture running meanwhile appends to the new store.
    capture->clear();
}

bool CaptureSession::rebuild(const FilterSettings& settings)
{
    return filterReplay(decoder, settings, [this] { clearViews(); });
}

bool CaptureSession::isIdle() const
{
    return !decoder || decoder->isIdle();
}

bool CaptureSession::waitUntilShown(int ms)
{
    QDeadlineTimer deadline(QDeadlineTimer::Forever);
    if (ms >= 0)
        deadline.setRemainingTime(ms);
    if (!isIdle()) {
        QEventLoop loop;
        QTimer poll;
        poll.setInterval(1);
        connect(&poll, &QTimer::timeout, &loop, [this, &loop, &deadline] {
            if (isIdle() || deadline.hasExpired())
                loop.quit();
        });
        poll.start();
        loop.exec();
    }
    QCoreApplication::sendPostedEvents();
    return isIdle();
}
