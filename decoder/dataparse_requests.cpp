// Standard request decoding: the detail block of a SETUP data stage.
#include "dataparse.h"

void dataParse::SetupDataPackageProc(SetupDataPackage*) {}
