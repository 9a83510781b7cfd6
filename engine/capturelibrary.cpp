// Capture library binding: placeholder until the library is bound; no capture can start.
#include "interface.h"

int interface::trace_speed = 2;

void interface::set_trace_speed(int speed)
{
    trace_speed = speed;
}

QString interface::startTrace()
{
    return QStringLiteral("Load failed:capture library not available");
}

void interface::stopTrace()
{
}
