// Transfer tracking through PackageParse: control, bulk, interrupt and isochronous transfers.
#include "dataparse.h"

#include <QtTest>

class TestTransfers : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TestTransfers)
#include "tst_transfers.moc"
