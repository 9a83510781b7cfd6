// The time display formats of View > Time Display Format, as texts of a packet's time.
#pragma once

#include <QString>

#include <cstdint>

namespace timeformat {

enum class Format {
    Automatic,           // as formatted by the rows: ms, us or ns with two decimals
    SinceStart,          // seconds since the capture start, 9 decimals
    SincePrevious,       // seconds since the previous packet
    SincePreviousShown,  // seconds since the previous item the view shows
    TimeOfDay,           // wall-clock time, from the capture's start time
};

// The menu's names, in the order above.
QString name(Format format);
constexpr int kFormats = 5;

// Seconds with 9 decimals, "-" before a negative difference: "0.000003200 s".
QString seconds(int64_t ns);
// "HH:MM:SS.nnnnnnnnn" in local time of wall nanoseconds since 1970.
QString timeOfDay(uint64_t wallNs);

// A packet's time in format: ns since the capture start, the time of the packet before it and
// of the item shown before it (each -1 when there is none), and the capture's wall-clock start
// (0: unknown; time of day then reads as seconds since the start).
QString timeText(Format format, uint64_t ns, int64_t previous, int64_t previousShown, uint64_t startWall);
// A duration: as the rows write it (Automatic), else in seconds.
QString durationText(Format format, uint64_t ns);

}  // namespace timeformat
