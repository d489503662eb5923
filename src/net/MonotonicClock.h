#pragma once

#include <cstdint>
#include <functional>

#include "platform/Clock.h"

// Steady-clock nanoseconds as the reception code reads them; tests hand in a clock of their own so that
// windows of seconds can be crossed without sleeping. The receive thread stamps datagrams with the same
// clock.
using MonotonicClock = std::function<int64_t()>;

inline MonotonicClock defaultMonotonicClock() { return &platform::monotonicNanos; }

inline constexpr int64_t kNanosPerSecond = 1'000'000'000;
