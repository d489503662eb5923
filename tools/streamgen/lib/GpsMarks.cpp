/*
 * Finds out whether a whole GPS second falls inside a packet and, if so, writes that second of the
 * day and its sample offset into the header fields. A time base ties one timestamp to one second
 * of the day, and everything is measured from there.
 */
#include "GpsMarks.h"

#include <charconv>
#include <cmath>

namespace streamgen {

namespace {

constexpr uint32_t kSecondsPerDay = 86400;
constexpr double kCodeMax = 1048575.0;
constexpr double kOffsetRange = 65536.0;

template <typename T>
bool parseNumber(std::string_view text, T& out) {
    // from_chars stops at the first character it cannot use, so the end check is what rejects text
    // such as "12x".
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() && !text.empty();
}

}  // namespace

std::optional<GpsTimeBase> parseGpsTimeBase(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    GpsTimeBase base;
    if (!parseNumber(text.substr(0, colon), base.timestamp) || !parseNumber(text.substr(colon + 1), base.secondOfDay) ||
        base.secondOfDay >= kSecondsPerDay) {
        return std::nullopt;
    }
    return base;
}

uint32_t gpsOffsetCode(double offsetSamples) {
    // The full range of 65,536 samples maps to 1,048,575; 32,768 gives 524,287.5, rounded to
    // 524,288.
    const double code = std::round(offsetSamples / kOffsetRange * kCodeMax);
    // Written as a negation so that NaN also gives 0 instead of reaching the cast.
    if (!(code > 0.0)) {
        return 0;
    }
    return code >= kCodeMax ? static_cast<uint32_t>(kCodeMax) : static_cast<uint32_t>(code);
}

bool applyGpsMark(NormalHeaderFields& fields, const GpsTimeBase& base) {
    // Cleared first so that fields reused from an earlier packet carry no old mark.
    fields.extended = false;
    fields.extCount = 0;
    fields.extFractionCode = 0;
    if (fields.version < 1 || fields.version > 3 || base.samplesPerSecond == 0) {
        return false;
    }
    // Samples from the base to the packet, the nearer way round the 32-bit timestamp circle.
    const int64_t sinceBase = static_cast<int32_t>(fields.timestamp - base.timestamp);
    const int64_t perSecond = base.samplesPerSecond;
    // The second modulo handles packets before the base: -50 at 192,000 per second gives 191,950,
    // so the next second is 50 samples away.
    const int64_t intoSecond = ((sinceBase % perSecond) + perSecond) % perSecond;
    const int64_t toNextSecond = intoSecond == 0 ? 0 : perSecond - intoSecond;
    // A second exactly at the packet's end belongs to the following packet, so consecutive packets
    // do not both mark it.
    if (toNextSecond >= fields.duration || toNextSecond > static_cast<int64_t>(kOffsetRange)) {
        return false;
    }
    const int64_t secondsSinceBase = (sinceBase + toNextSecond) / perSecond;
    const int64_t day = kSecondsPerDay;
    fields.extended = true;
    // Wraps in both directions: one second after 86,399 is 0, and one second before 0 is 86,399.
    fields.extCount = static_cast<uint32_t>(((base.secondOfDay + secondsSinceBase) % day + day) % day);
    fields.extFractionCode = gpsOffsetCode(static_cast<double>(toNextSecond));
    return true;
}

}  // namespace streamgen
