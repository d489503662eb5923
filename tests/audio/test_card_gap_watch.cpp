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
        {"a step of 15 ms", [](int k) { return k >= 100 ? 0.015 : 0.0; }, 0, 1, 0.015},
        {"a step of 7 ms", [](int k) { return k >= 100 ? 0.007 : 0.0; }, 0, 1, 0.007},
        {"steps of 7 ms every second", [](int k) { return (k / 23) * 0.007; }, 0, 19, 0.133},
        {"a step of 1 ms, left to the speed control", [](int k) { return k >= 100 ? 0.001 : 0.0; }, 0, 0, 0.0},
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

// A sound library that hands each period of the card over in several blocks, one right after the other
// (PortAudio on JACK: eight blocks of 1,024 frames for a period of 8,192, 20 us apart): lateness(k) is how
// late period k comes against a card that keeps the steady clock's pace, and blockGap(k, b) how long after
// block b - 1 block b of period k comes (20 us, or longer where the callback before it ran long).
Said runBursts(double seconds, const std::function<double(int)>& lateness,
               const std::function<double(int, int)>& blockGap = [](int, int) { return 20e-6; }) {
    constexpr double kPeriod = 8192.0 / 192000.0;
    constexpr double kBlockOfPeriod = 1024.0 / 192000.0;
    CardGapWatch watch;
    Said said;
    const int periods = static_cast<int>(seconds / kPeriod);
    for (int k = 0; k < periods; ++k) {
        double t = k * kPeriod + lateness(k);
        for (int b = 0; b < 8; ++b) {
            t += b > 0 ? blockGap(k, b) : 0.0;
            const CardGapWatch::Verdict v = watch.onCallback(static_cast<int64_t>(std::llround(t * 1e9)) + 1'000'000'000,
                                                             kBlockOfPeriod, k == 0 && b == 0, kDelay);
            if (v.lost) {
                ++said.lost;
                said.lostSeconds += v.lostSeconds;
                said.at = k;
            }
            if (v.uncovered) {
                ++said.uncovered;
                said.gapSeconds += v.gapSeconds;
                said.at = k;
            }
        }
    }
    return said;
}

// The blocks of a period are no gap, also where the callbacks before them took their time; a loss of a few
// ms, which every stall of a sound server leaves, is said with what it lost, so that it does not stay in the
// fill as playout delay; a late wake-up taken back, or a card a little slow, is no loss. Before the fix every
// period's first block looked 37 ms late against the one before, and a loss under 20 ms was never said.
TEST(CardGapWatch, TellsTheLossesOfACardWhosePeriodsComeInBlocks) {
    constexpr double kPeriod = 8192.0 / 192000.0;
    const auto wakeUps = [](int k) { return (k * 7919 % 13) * 0.0008; };  // 0 to 9.6 ms late, taken back
    // Thirty losses of 2 to 19.5 ms a second apart (23 periods), 11 ms each on average.
    const auto lossesOf = [](int k) {
        double late = 0.0;
        for (int i = 0; i < 30 && 50 + 23 * i <= k; ++i) {
            late += 0.002 + 0.0175 * ((i * 7) % 30) / 29.0;
        }
        return late;
    };
    const struct {
        std::string what;
        std::function<double(int)> lateness;
        int uncovered;
        int lost;
        double seconds;
        std::function<double(int, int)> blockGap = [](int, int) { return 20e-6; };
    } rows[] = {
        {"periods on time", [](int) { return 0.0; }, 0, 0, 0.0},
        {"wake-ups up to 9.6 ms late", wakeUps, 0, 0, 0.0},
        {"a card 1 % slow", [](int k) { return k * kPeriod * 0.01; }, 0, 0, 0.0},
        {"a loss of 2 ms", [](int k) { return k >= 100 ? 0.002 : 0.0; }, 0, 1, 0.002},
        {"a loss of 5 ms among late wake-ups", [&](int k) { return (k >= 100 ? 0.005 : 0.0) + wakeUps(k) / 4; }, 0, 1,
         0.005},
        {"a loss of 19 ms", [](int k) { return k >= 100 ? 0.019 : 0.0; }, 0, 1, 0.019},
        {"thirty losses of 2 to 19.5 ms", lossesOf, 0, 30, lossesOf(10000)},
        {"thirty losses of 2 to 19.5 ms, the blocks 3 ms apart", lossesOf, 0, 30, lossesOf(10000),
         [](int, int) { return 0.003; }},
        {"blocks 3 ms apart, one of every tenth period 15 ms after the one before", [](int) { return 0.0; }, 0, 0, 0.0,
         [](int k, int b) { return k % 10 == 0 && b == 4 ? 0.015 : 0.003; }},
        {"a stall of 0.15 s", [](int k) { return k >= 100 ? 0.15 : 0.0; }, 0, 1, 0.15},
        {"a stall of 0.3 s, more than half the delay", [](int k) { return k >= 100 ? 0.3 : 0.0; }, 1, 0, 0.3},
        // Stalls less than a stretch apart: the later loss is judged with the step before it, and said with
        // it. Before the fix the stretch was judged on its callbacks before the later loss, which then went
        // for the card's pace and stayed in the fill.
        {"a loss of 5 ms 0.3 s after one of 10 ms", [](int k) { return (k >= 100 ? 0.010 : 0.0) + (k >= 107 ? 0.005 : 0.0); },
         0, 1, 0.015},
        {"a loss of 4 ms 0.45 s after a stall of 0.1 s, among late wake-ups",
         [&](int k) { return (k >= 100 ? 0.1 : 0.0) + (k >= 110 ? 0.004 : 0.0) + wakeUps(k) / 4; }, 0, 1, 0.104},
    };
    for (const auto& row : rows) {
        const Said said = runBursts(40.0, row.lateness, row.blockGap);
        EXPECT_EQ(said.uncovered, row.uncovered) << row.what;
        EXPECT_EQ(said.lost, row.lost) << row.what;
        EXPECT_NEAR(said.gapSeconds + said.lostSeconds, row.seconds, 0.0005 * (row.lost + 1) + 0.0001) << row.what;
    }
}

}  // namespace cardgapwatch
