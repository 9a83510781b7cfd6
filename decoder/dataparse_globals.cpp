// Process-wide decoder state: the packet store shared by all decoders and the last decoder.
#include "dataparse.h"

dataParse* DataParse = nullptr;
