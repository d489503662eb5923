#include "platform/Clock.h"

namespace platform {

int64_t systemTime100ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

int64_t monotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool toLocalTime(int64_t secondsSince1970, LocalTime& out) {
    const time_t t = static_cast<time_t>(secondsSince1970);
    tm broken{};
    if (localtime_r(&t, &broken) == nullptr) {
        return false;
    }
    out.year = broken.tm_year + 1900;
    out.month = broken.tm_mon + 1;
    out.day = broken.tm_mday;
    out.hour = broken.tm_hour;
    out.minute = broken.tm_min;
    out.second = broken.tm_sec;
    return true;
}

int64_t fromLocalTime(const LocalTime& local) {
    tm broken{};
    broken.tm_year = local.year - 1900;
    broken.tm_mon = local.month - 1;
    broken.tm_mday = local.day;
    broken.tm_hour = local.hour;
    broken.tm_min = local.minute;
    broken.tm_sec = local.second;
    broken.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&broken));
}

}  // namespace platform
