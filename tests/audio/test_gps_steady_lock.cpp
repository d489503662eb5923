#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "MachineWatch.h"
#include "SteadyGpsStation.h"
#include "support/TimeFactor.h"

// The whole decoder with GPS synchronisation on and delays below a second, with the pulses, the NMEA time
// and the stream on the steady clock as a GPS receiver and a live encoder keep them: each second's mark
// comes with the stream 20 ms after its pulse, less than the delay before it is due.
namespace {

constexpr int kSteadyJudgedSeconds = 30;
// The bound for the lock; the stations' stream is long enough for it and the seconds judged after it.
constexpr int kSteadyLockSeconds = 150;
static_assert(gpsrig::kSteadyStreamSeconds >= kSteadyLockSeconds + kSteadyJudgedSeconds + 10);

void lockSteadilyOnTheSteadyClock(audiotest::MachineWatch& machine, double delay) {
    gpsrig::SteadyGpsStation station("gps-steady", delay);
    const gpsrig::StationAccount account(machine, station);
    ASSERT_TRUE(station.start()) << station.failure;
    machine.followDecoder(station.decoder->decoderPid());
    // The wait widens its bound by the run's factor.
    ASSERT_TRUE(station.waitForLock(kSteadyLockSeconds * 1000))
        << "no lock within " << testsupport::widened(std::chrono::seconds(kSteadyLockSeconds)).count()
        << " ms; marked samples: " << station.lockPath << "\nthe log:\n" << gpsrig::gpsLines(station.logLines());
    // From the next pulse on, for kSteadyJudgedSeconds: the lock shown at every poll, every pulse's marked sample
    // within a sample of its target, the pilot within 2 Hz in every second (a mean over longer hides a speed
    // that swings from second to second).
    const int64_t first = station.rig->passed();
    const int64_t last = first + kSteadyJudgedSeconds;
    std::vector<std::string> faults;
    int polls = 0;
    gpsrig::MarkVerdict v;
    const auto pollUntil = std::chrono::steady_clock::now() + testsupport::widened(std::chrono::seconds(kSteadyJudgedSeconds + 20));
    while (!station.judged(last, v) && std::chrono::steady_clock::now() < pollUntil) {
        const int state = station.lockState();
        ++polls;
        if (state != 1) {
            faults.push_back("the lock shown as state " + std::to_string(state) + " after pulse " +
                             std::to_string(station.rig->passed() - 1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::string path;
    for (int64_t k = first; k < last; ++k) {
        // A pulse the station did not give (the card lost the frames it lay in) has no mark to judge.
        if (std::isnan(station.rig->pulseFrame(k)) && k < station.rig->passed()) {
            path += "- ";
            continue;
        }
        if (!station.judged(k, v)) {
            faults.push_back("pulse " + std::to_string(k) + ": its marked sample was not recorded");
            continue;
        }
        path += v.text();
        if (!v.exact()) {
            faults.push_back("pulse " + std::to_string(k) + ": the marked sample off its target: " + v.text());
        }
    }
    const double from = station.rig->pulseFrame(first) + delay * gpsrig::kRate;
    const double to = station.rig->pulseFrame(last) + delay * gpsrig::kRate;
    std::string pilots;
    if (!std::isnan(from) && !std::isnan(to)) {
        const auto begin = static_cast<int64_t>(from);
        const int64_t end = static_cast<int64_t>(to) + 1;
        const std::vector<double> hz = gpsrig::pilotPerSecond(station.rig->recording, begin, end);
        for (size_t s = 0; s < hz.size(); ++s) {
            char figure[32];
            std::snprintf(figure, sizeof figure, "%.3f ", hz[s]);
            pilots += figure;
            if (std::fabs(hz[s]) > 2.0) {
                faults.push_back("second " + std::to_string(s) + " after pulse " + std::to_string(first) +
                                 ": the pilot " + figure + "Hz off 19 kHz");
            }
        }
        // Every second of the span recorded: a card a few frames off the steady clock's pace holds a few
        // frames more or less than kSteadyJudgedSeconds whole seconds between the pulses.
        const auto second = static_cast<int64_t>(gpsrig::kRate);
        EXPECT_EQ(hz.size(), static_cast<size_t>((end - begin + second - 1) / second)) << "the seconds of the pilot judged";
    }
    std::printf("delay %.2f: locked after %s\n  then marked samples %s\n  pilot per second (Hz off 19 kHz): %s\n"
                "  the card's losses on the rig's clock: %s\n",
                delay, station.lockPath.c_str(), path.c_str(), pilots.c_str(), station.rig->anchorText().c_str());
    EXPECT_GE(polls, kSteadyJudgedSeconds) << "the lock was polled too seldom";
    std::string told;
    for (const std::string& fault : faults) {
        told += "\n  " + fault;
    }
    EXPECT_TRUE(faults.empty()) << "in the " << kSteadyJudgedSeconds << " s after the lock:" << told << "\nthe log:\n"
                                << gpsrig::gpsLines(station.logLines());
}

// The judge of a marked sample tells how far after its target it played from the pilot's phase there, to a
// hundredth of a sample, also where the target lies between two frames (a pulse between frames): read from the
// whole frame before it, every mark looked that fraction late.
TEST(GpsSteadyJudges, ThePilotsPhaseTellsWhereAMarkPlayedAgainstATargetBetweenFrames) {
    struct Pilot {
        double mark;  // the frame at which the pilot makes a whole turn
        float at(int64_t frame) const {
            return static_cast<float>(
                0.1 * std::sin(2.0 * M_PI * audiotest::kPilotHz / gpsrig::kRate * (static_cast<double>(frame) - mark)));
        }
    };
    for (const double target : {500000.0, 500000.37, 500000.91, 500000.9999}) {
        for (const double late : {0.0, 0.5, -0.8}) {
            const Pilot rig{target + late};
            EXPECT_NEAR(gpsrig::pilotOffset(rig, target), late, 0.01) << "target " << target << ", played " << late
                                                                     << " frames after it";
        }
    }
}

// The rig's model of the dummy card's frames on the steady clock, fed cycles of 8,192 frames whose callbacks
// come 50 us after their frames' instants while the first anchor settles and 20 us after from then on (a
// pace the model keeps: within what it lets a callback come early without moving). Two callbacks held up
// 2.5 ms (the rig's own thread kept from a CPU) take a new anchor, which settles on the 20 us, or on 0.3 ms
// where every callback after them comes that late (a busy machine): the pulses keep the pace before it.
// (Before the fix every pulse after it came 5.8 frames later than its second, or 52 frames earlier, steps no
// card makes.) A card that loses 3 ms moves them by its loss, less the 30 us its settled pace finds.
// Where the card lost nothing, only the cycle that took the anchor is in doubt (the rig gives no pulse in it):
// the next callback on the old pace tells the step false. (Left in doubt for the whole settling, a quarter
// of a second, the rig withheld the pulse of any second whose edge lay in it, on a busy machine once in two
// seconds in a row, and the decoder rightly dropped its lock for two pulses missing.)
TEST(GpsSteadyJudges, TheRigsModelOfTheCardStepsOnlyWhereTheCardLostTime) {
    constexpr int64_t kPeriod = 8192;
    constexpr double kPeriodNs = 8192.0 / gpsrig::kRate * 1e9;
    struct Case {
        const char* name;
        double heldUpNs;   // cycles 40 and 41 come this much later
        double lateNs;     // the cycles from 42 on come this much later
        double lostNs;     // the card's frames from cycle 40 on lie this much later
        double moved;      // frames the model moves the instant after them by
        bool takenBack;    // the pace before the step taken back
        int inDoubt;       // the cycles in which the step is in doubt
    };
    const Case cases[] = {{"two callbacks held up 2.5 ms", 2.5e6, 0.0, 0.0, 0.0, true, 1},
                          {"two callbacks held up 2.5 ms, the ones after 0.3 ms late", 2.5e6, 0.3e6, 0.0, 0.0, true, 1},
                          // Cycles 41 to 45: the settling's quarter of a second from cycle 40 on.
                          {"the card losing 3 ms", 0.0, 0.0, 3e6, -(3e6 - 30e3) * gpsrig::kRate * 1e-9, false, 5}};
    for (const Case& c : cases) {
        gpsrig::CardClockModel model;
        const double startNs = 1e12;
        // An instant after the cycles, 10 ms after where cycle 100 lay on the pace before them.
        const auto probeNs = static_cast<int64_t>(startNs + 100 * kPeriodNs + 1e7);
        double before = 0.0;
        int inDoubt = 0;
        for (int64_t i = 0; i < 100; ++i) {
            const double lateness = i < 20               ? 50e3
                                    : i == 40 || i == 41 ? 20e3 + c.heldUpNs
                                    : i >= 42            ? 20e3 + c.lateNs
                                                         : 20e3;
            const double ns = startNs + static_cast<double>(i) * kPeriodNs + (i >= 40 ? c.lostNs : 0.0) + lateness;
            model.follow(i * kPeriod, static_cast<int64_t>(ns), kPeriod);
            inDoubt += model.stepInDoubt() ? 1 : 0;
            if (i == 30) {
                before = model.frameOf(probeNs);
            }
        }
        EXPECT_EQ(model.reanchors(), 1) << c.name;
        EXPECT_NEAR(model.frameOf(probeNs) - before, c.moved, 0.05) << c.name << ": " << model.anchorText();
        EXPECT_NEAR(static_cast<double>(model.lostFrames()), -c.moved, 1.0) << c.name;
        EXPECT_EQ(model.anchorText().find("taken back") != std::string::npos, c.takenBack) << c.name;
        EXPECT_EQ(inDoubt, c.inDoubt) << c.name;
    }
}

// With a delay below a second the speed chosen for a mark that came after its pulse played on past the
// mark for the rest of the second, and each next second had to undo more than the last: the pilot swung to
// 19,002 and 18,998 Hz in turn and the lock came and went (0.5 s), or never came (0.3 s). Then, locked, the
// marks sat up to two samples off for a minute, and the pilot half a hertz off every second: an interval in
// which the card had gained or lost a few frames had gone into the card's frames per GPS second.
// A cycle of the dummy card that came late (its server kept from a CPU) loses no frames, and its pulse is
// given; only where the card really lost time can a pulse be missed, and one missed pulse leaves the lock as
// it was (the made-up one stands in). The station once gave no pulse for a quarter of a second after every
// late cycle, and the decoder took each missed pulse for the pulses lost: the lock went for eight pulses.
// The rig gives no pulse while its anchor after a loss of the card settles: a pulse placed before it moved
// put a mark 6.5 frames early.
TEST(GpsSteadyLock, LocksSteadilyWithADelayBelowASecond) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "real-time playout: a decoder built with ThreadSanitizer cannot keep up with the card";
#endif
    // Two attempts at each delay: an attempt takes 70 s on two quiet cores and 140 s on two busy ones, where
    // at 0.3 s the machine spoiled two of three; with three at each the test took 706 s there, and six would
    // reach CTest's time-out of the suite's sound-card tests.
    constexpr int kAttempts = 2;
    for (const double delay : {0.5, 0.3}) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        audiotest::judgeUnspoiled(
            delay, [&](audiotest::MachineWatch& machine) { lockSteadilyOnTheSteadyClock(machine, delay); }, kAttempts);
    }
}

}  // namespace
