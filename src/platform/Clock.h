#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// Wall-clock time as 100 ns ticks since 1970-01-01 00:00 UTC (the unit of every log and notification stamp).
int64_t systemTime100ns();

// Monotonic time for measuring intervals; never jumps with the wall clock.
int64_t monotonicNanos();

inline constexpr int64_t kTicksPerSecond = 10'000'000;
inline constexpr int64_t kTicksPerMillisecond = 10'000;

// Broken-down local time (time zone and daylight saving applied), month 1..12.
struct LocalTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Local time of whole seconds since 1970; false when the C library cannot represent it.
bool toLocalTime(int64_t secondsSince1970, LocalTime& out);

// Seconds since 1970 of a local date and time, daylight saving decided by the rules of that date.
int64_t fromLocalTime(const LocalTime& local);

}  // namespace platform
