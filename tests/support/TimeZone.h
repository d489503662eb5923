#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "support/ScopedEnv.h"

namespace testsupport {

// Central European rules written out, so the tests do not depend on the machine's zone database.
inline constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        tz_.emplace("TZ", zone);
        tzset();
    }
    ~ScopedTimeZone() {
        // The zone is given back before the C library reads it again.
        tz_.reset();
        tzset();
    }

private:
    std::optional<ScopedEnv> tz_;
};

// 100 ns ticks of a local date and time in the current zone.
inline int64_t localTicks(int year, int month, int day, int hour, int minute, int second, int millis = 0) {
    platform::LocalTime local{year, month, day, hour, minute, second};
    return platform::fromLocalTime(local) * platform::kTicksPerSecond + int64_t{millis} * platform::kTicksPerMillisecond;
}

}  // namespace testsupport
