// The trace logging category, with debug lines off by default.
#include "tracelog.h"

Q_LOGGING_CATEGORY(lcTrace, "buslens.trace", QtInfoMsg)
