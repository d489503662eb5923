#pragma once

#include <chrono>
#include <cstdlib>

// One factor widens every time bound of a real-time test: the run sets it (scripts/test.sh prints what it
// chose for each stage: more for a ThreadSanitizer build than for an AddressSanitizer one, and more again
// where the run's cores give less processor time than their count), so that a test names the bound it
// judges once, as the decoder defines it, and never adds a margin of its own for a slow build or a busy
// machine. Unset, or not a number of at least 1, it is 1: a bound is never narrowed.
namespace testsupport {

inline constexpr const char* kTimeFactorVariable = "SONMARIX_TEST_TIME_FACTOR";

inline double timeFactor() {
    static const double factor = [] {
        const char* text = std::getenv(kTimeFactorVariable);
        const double value = text != nullptr ? std::strtod(text, nullptr) : 1.0;
        return value >= 1.0 ? value : 1.0;
    }();
    return factor;
}

// A bound of the decoder's (or a named bound of the test's), widened by the run's factor.
template <class Rep, class Period>
std::chrono::milliseconds widened(std::chrono::duration<Rep, Period> bound) {
    const double ms = std::chrono::duration<double, std::milli>(bound).count() * timeFactor();
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms + 0.5));
}

}  // namespace testsupport
