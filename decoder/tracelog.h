// The logging category of the decoder's, worker's and window's trace lines.
#pragma once

#include <QLoggingCategory>

// "buslens.trace": its debug lines are off unless turned on (buslens --verbose, or
// QT_LOGGING_RULES="buslens.trace.debug=true"); its warnings always show.
Q_DECLARE_LOGGING_CATEGORY(lcTrace)
