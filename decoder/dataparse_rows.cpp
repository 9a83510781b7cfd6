// Packet classification and the rows of tokens, data packets and handshakes.
#include "dataparse.h"

std::string timeText(uint64_t) { return {}; }
std::string timeHeaderText(uint64_t) { return {}; }
unsigned char dataParse::isToken(const unsigned char*, int) { return 0; }
unsigned char dataParse::isData(const unsigned char*, int) { return 0; }
unsigned char dataParse::isHandshake(const unsigned char*, int) { return 0; }
void dataParse::tokenToTable(PackageToken) {}
void dataParse::dataToTable(PackageData) {}
void dataParse::handShakeToTable(PackageHandShake) {}
#define PUSH(fn, q) void dataParse::fn(const char* l, const char* v) { q.emplace_back(l, v); }
PUSH(imagePackageRawInfoPush, qPackageRawInfo)
PUSH(imagePackageRawParseInfoPush, qPackageRawParseInfo)
PUSH(imagePackageRawPush, qPackageRawValue)
PUSH(imagePackageRawParsePush, qPackageRawParseValue)
PUSH(imagePackageInfoPush, qPackageInfo)
PUSH(imagePackagePush, qPackageValue)
PUSH(imageTransactionPush, qTransactionValue)
PUSH(imageTransactionInfoPush, qTransactionInfo)
PUSH(imageTransactionEndInfoPush, qTransactionEndInfo)
PUSH(imageTransferInfoPush, qTransferInfo)
PUSH(imageTransferPush, qTransferValue)
PUSH(imageTransferEndInfoPush, qTransferEndInfo)
PUSH(imageTransferEndPush, qTransferEndValue)
PUSH(imageTransactionEndPush, qTransactionEndValue)
