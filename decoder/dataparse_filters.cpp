// Display filters by packet kind, device address and endpoint.
#include "dataparse.h"

void dataParse::PackageSetMask(unsigned char) {}
void dataParse::PackageClearMask(unsigned char) {}
void dataParse::PackageSetAddr(unsigned char, unsigned char) {}
bool dataParse::FilterAddrPackage(const unsigned char*, int, unsigned long) { return true; }
bool dataParse::FilterTokenPackage(const unsigned char*, int, unsigned long) { return true; }
bool dataParse::FilterHandShakePackage(const unsigned char*, int, unsigned long) { return true; }
bool dataParse::FilterPackage(const unsigned char*, int, unsigned long) { return true; }
