// Process-wide decoder state: the packet store shared by all decoders and the last decoder.
#include "dataparse.h"

dataParse* DataParse = nullptr;

std::shared_ptr<PacketStore> dataParse::sStore;
std::mutex dataParse::sStoreMutex;
uint64_t dataParse::sStartTime = 0;
