// PackageParse: filtering, holding back, release, classification and transaction tracking.
#include "dataparse.h"

unsigned char dataParse::PackageParse(const unsigned char*, int, unsigned long) { return 0; }
unsigned char dataParse::PrePackageRelease() { return 0; }
unsigned char dataParse::assertTrans() { return 0; }
int dataParse::isTransactionStart(PackageToken*) { return 0; }
void dataParse::transactionStartProc(PackageToken*) {}
void dataParse::startTransactionToTable(TransactionData) {}
void dataParse::endTransactionToTable(TransactionData) {}
