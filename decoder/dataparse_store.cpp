// Packet store, pre-package store, endpoint table, construction and reset of a decoder.
#include "dataparse.h"

dataParse::dataParse(QObject* parent) : QObject(parent) { DataParse = this; }
dataParse::~dataParse() = default;
int dataParse::PackageSave(const unsigned char*, int, unsigned long) { return 0; }
int dataParse::PackageGetSize() { return 0; }
int dataParse::PackageGetData(int, unsigned char*, int*, unsigned long*, int) { return 0; }
void dataParse::PackageClear() {}
void dataParse::PackageSwap(std::vector<UsbPacket>&) {}
std::vector<UsbPacket> dataParse::PackageSnapshot() { return {}; }
int dataParse::PrePackageSave(const unsigned char*, int, unsigned long) { return 0; }
int dataParse::PrePackageGetSize() const { return 0; }
int dataParse::PrePackageGetData(unsigned char*, int*, unsigned long*) { return 0; }
uint32_t dataParse::get_package_count() const { return 0; }
void dataParse::data_param_clear() {}
void dataParse::resetDecodingState() {}
int dataParse::savePointInfo(PointInfo*) { return 1; }
int dataParse::getPointInfo(int, int, PointInfo*) { return 0; }
