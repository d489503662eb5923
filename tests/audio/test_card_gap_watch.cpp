#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/CardGapWatch.h"

// (A namespace of its own: the unity build compiles this file with others whose anonymous namespaces hold
// the same names.)

namespace cardgapwatch {

constexpr double kBlock = 8192.0 / 192000.0;  // 42.7 ms
constexpr double kDelay = 0.5;

struct Said {
    int uncovered = 0;
    int lost = 0;
    double gapSeconds = 0.0;
    double lostSeconds = 0.0;
    // The callback (counted from 0) at which the last verdict came.
    int at = -1;
};

// Callbacks of 8,192 frames for `seconds`; lateness(k) is how late callback k comes against a card that
// keeps the steady clock's pace exactly.
Said run(double seconds, const std::function<double(int)>& lateness) {
    CardGapWatch watch;
    Said said;
    const int callbacks = static_cast<int>(seconds / kBlock);
    for (int k = 0; k < callbacks; ++k) {
        const double t = k * kBlock + lateness(k);
        const CardGapWatch::Verdict v =
            watch.onCallback(static_cast<int64_t>(std::llround(t * 1e9)) + 1'000'000'000, kBlock, k == 0, kDelay);
        if (v.uncovered) {
            ++said.uncovered;
            said.gapSeconds += v.gapSeconds;
            said.at = k;
        }
        if (v.lost) {
            ++said.lost;
            said.lostSeconds += v.lostSeconds;
            said.at = k;
        }
    }
    return said;
}

// A callback that comes late and the card that catches up is no loss; a card that goes on from where a
// stall left it lost the stall, said once, a stretch after it came back; a card slower than the steady
// clock (a dummy card on a loaded machine) loses nothing at once; a gap longer than the buffer covers is
// said at the callback that ends it.
TEST(CardGapWatch, TellsLostTimeFromLateCallbacksAndFromTheCardsPace) {
    const auto jitter = [](int k) { return (k * 7919 % 13) * 0.0008; };  // 0 to 9.6 ms late, at random
    const struct {
        std::string what;
        std::function<double(int)> lateness;
        int uncovered;
        int lost;
        double seconds;  // what the verdicts said in all
    } rows[] = {
        {"callbacks late by up to 9.6 ms, the card keeping its pace", jitter, 0, 0, 0.0},
        {"one callback 30 ms late", [](int k) { return k == 100 ? 0.030 : 0.0; }, 0, 0, 0.0},
        {"a card 1 % slow", [](int k) { return k * kBlock * 0.01; }, 0, 0, 0.0},
        {"a stall of 0.15 s at callback 100", [](int k) { return k >= 100 ? 0.15 : 0.0; }, 0, 1, 0.15},
        {"a stall of 0.15 s among late callbacks", [&](int k) { return (k >= 100 ? 0.15 : 0.0) + jitter(k); }, 0, 1,
         0.15},
        {"stalls of 0.1 and 0.08 s 1 s apart", [](int k) { return (k >= 100 ? 0.1 : 0.0) + (k >= 124 ? 0.08 : 0.0); },
         0, 2, 0.18},
        // Said in two: the late callback's part, which the stall came before the card could catch up.
        {"a stall right after a late callback", [](int k) { return k == 99 ? 0.03 : k >= 100 ? 0.15 : 0.0; }, 0, 2,
         0.15},
        {"a step of 30 ms", [](int k) { return k >= 100 ? 0.03 : 0.0; }, 0, 1, 0.03},
        {"a step of 15 ms, left to the speed control", [](int k) { return k >= 100 ? 0.015 : 0.0; }, 0, 0, 0.0},
        {"a step of 7 ms, left to the speed control", [](int k) { return k >= 100 ? 0.007 : 0.0; }, 0, 0, 0.0},
        {"steps of 7 ms every second, left to the speed control", [](int k) { return (k / 23) * 0.007; }, 0, 0, 0.0},
        {"a callback 30 ms late, caught up after 0.4 s", [](int k) { return k >= 100 && k < 110 ? 0.03 : 0.0; }, 0, 0,
         0.0},
        {"a stall of 0.3 s, more than half the delay", [](int k) { return k >= 100 ? 0.3 : 0.0; }, 1, 0, 0.3},
    };
    for (const auto& row : rows) {
        const Said said = run(20.0, row.lateness);
        EXPECT_EQ(said.uncovered, row.uncovered) << row.what;
        EXPECT_EQ(said.lost, row.lost) << row.what;
        // To the lateness of the callbacks around a step.
        EXPECT_NEAR(said.gapSeconds + said.lostSeconds, row.seconds, 0.01) << row.what;
    }
}

TEST(CardGapWatch, SaysALossAStretchAfterTheCardCameBackAndAnUncoveredGapAtOnce) {
    const Said lost = run(10.0, [](int k) { return k >= 100 ? 0.15 : 0.0; });
    ASSERT_EQ(lost.lost, 1);
    // A stretch is half a second and three callbacks at least: twelve blocks of 42.7 ms.
    EXPECT_EQ(lost.at, 100 + static_cast<int>(std::ceil(CardGapWatch::kStretchSeconds / kBlock)));
    const Said uncovered = run(10.0, [](int k) { return k >= 100 ? 0.3 : 0.0; });
    EXPECT_EQ(uncovered.at, 100);
    // A restart of the card begins its schedule afresh: what came before it is no gap.
    CardGapWatch watch;
    EXPECT_FALSE(watch.onCallback(1'000'000'000, kBlock, true, kDelay).lost);
    const CardGapWatch::Verdict afterRestart = watch.onCallback(9'000'000'000, kBlock, true, kDelay);
    EXPECT_FALSE(afterRestart.uncovered || afterRestart.lost);
}

}  // namespace cardgapwatch
