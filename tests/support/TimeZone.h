#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/Clock.h"

namespace testsupport {

// Central European rules written out, so the tests do not depend on the machine's zone database.
inline constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        const char* old = std::getenv("TZ");
        hadOld_ = old != nullptr;
        if (hadOld_) {
            old_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (hadOld_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool hadOld_ = false;
    std::string old_;
};

// 100 ns ticks of a local date and time in the current zone.
inline int64_t localTicks(int year, int month, int day, int hour, int minute, int second, int millis = 0) {
    platform::LocalTime local{year, month, day, hour, minute, second};
    return platform::fromLocalTime(local) * platform::kTicksPerSecond + int64_t{millis} * platform::kTicksPerMillisecond;
}

}  // namespace testsupport
