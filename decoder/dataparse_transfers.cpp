// Transfer tracking: start, completion and end of transfers, control data, descriptor walk.
#include "dataparse.h"

bool dataParse::isTransferStart(PackageToken*) { return false; }
void dataParse::transferStartProc(PackageToken*) {}
bool dataParse::isTransferEnd(PackageInfo*) { return false; }
void dataParse::transferEndProc(PackageInfo*) {}
void dataParse::startTransferToTable(TransfersData) {}
void dataParse::endTransferToTable(TransfersData) {}
void dataParse::transferDataProc(const PackageData&) {}
