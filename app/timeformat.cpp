// Time display formats: texts of a packet's time and of durations.
#include "timeformat.h"

#include "dataparse.h"

#include <QDateTime>

namespace timeformat {

// Turns nanosecond counts into the texts the views show. timeText picks the reference point for
// the chosen format and leaves the digits to seconds, timeOfDay or the global timeText, and
// durationText does the same for lengths of time. Values outside the enum give an empty string.
QString name(Format format)
{
    switch (format) {
    case Format::Automatic: return QStringLiteral("Automatic (ms, us, ns)");
    case Format::SinceStart: return QStringLiteral("Seconds Since the Capture Start");
    case Format::SincePrevious: return QStringLiteral("Seconds Since the Previous Packet");
    case Format::SincePreviousShown: return QStringLiteral("Seconds Since the Previous Packet Shown");
    case Format::TimeOfDay: return QStringLiteral("Time of Day");
    }
    return QString();
}

QString seconds(int64_t ns)
{
    // Adding 1 before negating keeps the smallest int64_t from overflowing: -3200 becomes 3199 + 1
    // = 3200 and reads "-0.000003200 s".
    const uint64_t magnitude = ns < 0 ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
    return QStringLiteral("%1%2.%3 s")
        .arg(ns < 0 ? QStringLiteral("-") : QString())
        .arg(magnitude / 1000000000u)
        .arg(magnitude % 1000000000u, 9, 10, QLatin1Char('0'));
}

QString timeOfDay(uint64_t wallNs)
{
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(qint64(wallNs / 1000000u));
    // The fraction comes from wallNs itself, since QDateTime holds just milliseconds and would
    // lose the last six digits.
    return at.toString(QStringLiteral("HH:mm:ss")) +
           QStringLiteral(".%1").arg(wallNs % 1000000000u, 9, 10, QLatin1Char('0'));
}

QString timeText(Format format, uint64_t ns, int64_t previous, int64_t previousShown, uint64_t startWall)
{
    switch (format) {
    case Format::Automatic: return QString::fromStdString(::timeText(ns));
    case Format::SinceStart: return seconds(int64_t(ns));
    // Without a packet before it (-1), the packet shows a difference of zero.
    case Format::SincePrevious: return seconds(previous < 0 ? 0 : int64_t(ns) - previous);
    case Format::SincePreviousShown: return seconds(previousShown < 0 ? 0 : int64_t(ns) - previousShown);
    case Format::TimeOfDay: return startWall ? timeOfDay(startWall + ns) : seconds(int64_t(ns));
    }
    return QString();
}

QString durationText(Format format, uint64_t ns)
{
    return format == Format::Automatic ? QString::fromStdString(::timeText(ns)) : seconds(int64_t(ns));
}

}  // namespace timeformat
