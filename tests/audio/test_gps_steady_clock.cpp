#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DecoderProcess.h"
#include "MachineWatch.h"
#include "SteadyGpsStation.h"

// The whole decoder locked to a GPS receiver on the steady clock (SteadyGpsStation.h): while the card's sound
// server stands still, GPS time and the stream go on, as they do at a station.
namespace {

constexpr double kRate = gpsrig::kRate;
// The stations' delay: a stall of 2 s and more outlasts the ring's room beyond it.
constexpr double kDelay = 1.0;
// The dummy card's period: a stall ends a cycle after the frame it stopped at.
constexpr int64_t kCardPeriod = 8192;
// The marks are judged from this long after a stall: a stall of 1 s at a delay of 1 s leaves the output
// due to play stream that arrives some ms before it plays, and the speed control closes what the reader
// then ran short of at the band's edge (2 Hz of the pilot, 20 frames a second); at 3 s one mark in a run
// was still 6 frames off.
constexpr double kJudgedFromSeconds = 4.0;

// What the decoder's log says a stall skipped: the largest of the "N samples (...) of the stream were skipped"
// given since just before it. (The others tell of small gaps, a few ms a loaded machine's server lost before
// the stall or after its pulse, which the pulses either side of the stall do not hold: the first of them,
// 12 frames before a 2 s stall, was once read as the stall's skip.)
double skipsTold(const std::vector<std::string>& lines) {
    double told = 0.0;
    for (const std::string& text : lines) {
        const size_t end = text.find(" samples (");
        if (end == std::string::npos || text.find("of the stream were skipped") == std::string::npos) {
            continue;
        }
        const size_t begin = text.rfind(' ', end - 1) + 1;
        const double skipped = std::atof(text.substr(begin, end - begin).c_str());
        if (std::fabs(skipped) > std::fabs(told)) {
            told = skipped;
        }
    }
    return told;
}

// The card frames the stall cost on GPS time, from the pulses either side of it: each is placed at the card
// frame of its own instant, so the frames between them fall short of their seconds by what the card lost.
double lostByThePulses(const gpsrig::SteadyPulseRig& rig, int64_t junction) {
    int64_t before = -1;
    int64_t after = -1;
    for (int64_t k = 0; k < rig.passed(); ++k) {
        const double f = rig.pulseFrame(k);
        if (std::isnan(f)) {
            continue;
        }
        if (f < static_cast<double>(junction)) {
            before = k;
        } else if (after < 0) {
            after = k;
        }
    }
    if (before < 0 || after < 0) {
        return std::nan("");
    }
    return static_cast<double>(after - before) * kRate - (rig.pulseFrame(after) - rig.pulseFrame(before));
}

// The marks a gap's window must hold, and how far past its end it may run to find them.
constexpr size_t kMarksJudged = 5;
constexpr double kLongestWindowMoreSeconds = 6.0;

// What a gap left: where the marked samples played from `judgedFrom` frames after its junction (the card frame
// at which it ended) to `until`, the pilot in each second from just after the junction, and what the log told
// from just before it.
struct GapVerdict {
    std::vector<gpsrig::MarkVerdict> marks;
    int exact = 0;
    std::string path;
    double worstPilot = 0.0;
    std::string pilotPath;
    std::vector<std::string> told;
};

// How long after a gap's junction its window of marks ends, unless it must run on to hold them.
constexpr double kGapWindowSeconds = 10.0;

GapVerdict judgeGap(const gpsrig::SteadyGpsStation& station, int64_t junction, double judgedFromSeconds,
                    size_t logFrom, double untilSeconds = kGapWindowSeconds) {
    GapVerdict v;
    const int64_t judgedFrom = junction + static_cast<int64_t>(judgedFromSeconds * kRate);
    // A busy machine's server loses time of its own now and then, and the rig gives no pulse while its anchor
    // settles after each loss: the window runs on a second at a time, up to kLongestWindowMoreSeconds, until
    // it holds the marks judged, rather than the attempt being run again for marks the rig withheld.
    int64_t until = 0;
    for (double more = 0.0;; more += 1.0) {
        until = junction + static_cast<int64_t>((untilSeconds + more) * kRate);
        if (!station.playedTo(until + static_cast<int64_t>(0.5 * kRate), 30000)) {
            ADD_FAILURE() << "the card stopped playing";
            break;
        }
        v.marks = station.marks(judgedFrom, until);
        if (v.marks.size() >= kMarksJudged || more >= kLongestWindowMoreSeconds) {
            break;
        }
    }
    v.told = station.logLines(logFrom);
    for (const gpsrig::MarkVerdict& m : v.marks) {
        v.path += m.text();
        v.exact += m.exact() ? 1 : 0;
    }
    // The pilot in each second from just after the junction (a skip's step lies in its 10 ms).
    for (const double hz :
         gpsrig::pilotPerSecond(station.rig->recording, junction + static_cast<int64_t>(0.02 * kRate), until)) {
        v.worstPilot = std::max(v.worstPilot, std::fabs(hz));
        char t[16];
        std::snprintf(t, sizeof t, "%+.2f ", hz);
        v.pilotPath += t;
    }
    return v;
}

// The GPS page's "No GPS lock" readout, read every 100 ms from a stall's end until the card has played
// `seconds` past the stall's junction: each text it showed in place of the lock, at its second after the
// junction. Empty where the lock was shown throughout.
std::string lockGoneAfter(const gpsrig::SteadyGpsStation& station, int64_t junction, double seconds) {
    constexpr auto kReadEvery = std::chrono::milliseconds(100);
    const int64_t until = junction + static_cast<int64_t>(seconds * kRate);
    std::string gone;
    auto next = std::chrono::steady_clock::now();
    const bool played = audiotest::waitUntil(
        [&] {
            if (std::chrono::steady_clock::now() < next) {
                return false;
            }
            next += kReadEvery;
            const int64_t at = station.rig->recordedUpTo();
            const std::string text = station.noLockText();
            if (!text.empty()) {
                char when[32];
                std::snprintf(when, sizeof when, "%+.1f s: ", static_cast<double>(at - junction) / kRate);
                gone += when + text + "\n";
            }
            return at >= until;
        },
        30000);
    if (!played) {
        ADD_FAILURE() << "the card stopped playing";
    }
    return gone;
}

// Judges a gap's verdict: every marked sample at its pulse plus the delay, the right second's, and the pilot
// within 2 Hz of 19 kHz in every second.
void expectBackOnGpsTime(const GapVerdict& v, const std::string& gap, const gpsrig::SteadyGpsStation& station) {
    EXPECT_GE(v.marks.size(), kMarksJudged) << gap << ": too few marked samples measured";
    EXPECT_EQ(v.exact, static_cast<int>(v.marks.size()))
        << gap << ": not back at pulse + delay: " << v.path << "\nthe log:\n"
        << gpsrig::gpsLines(v.told) << "the card's losses on the rig's clock: " << station.rig->anchorText();
    EXPECT_LT(v.worstPilot, 2.05) << gap << ": the pilot left 19 kHz +-2 Hz: " << v.pilotPath << "\nthe log:\n"
                                  << gpsrig::gpsLines(v.told);
}

// The encoder's link pauses for `seconds`, and the stream goes on at its time after it (the pause's marks never
// come): from `judgedFromSeconds` after the stream came back every marked sample plays within a sample of its
// pulse plus the delay, the right second's, and the pilot stays within 2 Hz of 19 kHz in every second from the
// pause on. The card reaches the pause one delay after it began, and plays the programme again one delay after
// the stream came back. The GPS page's "No GPS lock" readout until the marks' window ends is told beside them.
void judgeStreamPause(gpsrig::SteadyGpsStation& station, const std::string& pause, double seconds,
                      double judgedFromSeconds) {
    const size_t logFrom = station.logLength();
    const int64_t pausedAt = station.rig->recordedUpTo();
    station.stream->pause(seconds);
    // The pause's own length is the fault made, not a wait for a state.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const int64_t junction = pausedAt + static_cast<int64_t>(seconds * kRate);
    const std::string lockGone = lockGoneAfter(station, junction, kGapWindowSeconds);
    GapVerdict v = judgeGap(station, junction, judgedFromSeconds, logFrom);
    // The pilot from the pause on, not only from its end.
    for (const double hz : gpsrig::pilotPerSecond(station.rig->recording, pausedAt, junction)) {
        v.worstPilot = std::max(v.worstPilot, std::fabs(hz));
    }
    std::printf("%s of %.1f s: pilot per second %s; marked samples from %.1f s after the stream came back: %s\n"
                "the GPS page after the stream came back: %s",
                pause.c_str(), seconds, v.pilotPath.c_str(), judgedFromSeconds, v.path.c_str(),
                lockGone.empty() ? "locked throughout\n" : ("\n" + lockGone).c_str());
    expectBackOnGpsTime(v, pause, station);
}

// Runs `judge` on a station of the decoder started on the steady clock at `delay`, attempt by attempt: an
// attempt the machine spoiled is run again (judgeUnspoiled).
void onStartedStation(const char* name, double delay, const std::function<void(gpsrig::SteadyGpsStation&)>& judge) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "real-time playout: a decoder built with ThreadSanitizer cannot keep up with the card";
#endif
    audiotest::judgeUnspoiled(delay, [&](audiotest::MachineWatch& machine) {
        gpsrig::SteadyGpsStation station(name, delay);
        const gpsrig::StationAccount account(machine, station);
        ASSERT_TRUE(station.start()) << station.failure;
        machine.followDecoder(station.decoder->pid);
        judge(station);
    });
}

// The same once the station's output has locked.
void onLockedStation(const char* name, double delay, const std::function<void(gpsrig::SteadyGpsStation&)>& judge) {
    onStartedStation(name, delay, [&](gpsrig::SteadyGpsStation& station) {
        ASSERT_TRUE(station.waitForLock(90000))
            << "no lock on the steady clock; marked samples: " << station.lockPath << "\n"
            << gpsrig::gpsLines(station.logLines());
        std::printf("locked; marked samples until then: %s\n", station.lockPath.c_str());
        judge(station);
    });
}

// The locked output's sound server stands still (SIGSTOP, then SIGCONT) for 0.6, 1.0, four times 2.0 and once
// 3.0 s at a delay of 1 s, and then the encoder's link pauses twice for 2 s, while the receiver's pulses, its
// NMEA and the stream go on on the steady clock (the stream at its time after each pause). The
// card's gap on the steady clock gives the seconds it lost, the first pulse after it the frame: from 4 s after
// each stall every marked sample plays within a sample of its pulse plus the delay, the right second's, the
// pilot stays within 2 Hz of 19 kHz in every second from the stall on, and the log tells as skipped what the
// card lost. Where the stream ran past the card's reader (2 s) and pilot played for some of it, the
// notification of the audio lost names the card, not packets that came too late (before the fix it said
// "Packets arrived too late").
// Before the fix the frames lost were taken modulo one pulse interval: after 0.6 s the marks played a
// neighbouring second's sample 0.45 s off and the pilot went 95 Hz high; after 1 and 2 s the output "found
// frames played twice", overwrote the stream and came back at 0.5 % with the pilot up to 95 Hz off. A
// buffer that placed its reader anew before the first pulse after the gap (now and then after 2 s) left the
// marks 9,000 frames off, with 1.9 s of pilot told as packets too late. Until the output jumped to its place
// on GPS time at the next mark, half of the stalls longer than the delay ended with the buffer's own way
// back from a reader that ran dry placing it one delay behind the writer, 40 ms after the first pulse after
// the stall: the marks 900 to 3,300 samples late, pulled in at 0.5 %, the pilot up to 47 Hz off.
// A stall of 3 s lets the stream lap the card's waiting reader and come round to it again: where the writer
// ended just short of the reader (about half the time), the reader played the lap just written, 2 s ahead,
// and the next mark's jump back lay beyond the ring: 2 s of pilot, told as packets too late.
// Last, stalls of 6, 9 and 10 s cost the card, which the decoder opens again: from 10 s after each every mark
// plays within a sample of its pulse plus the delay, and the pilot stays within 2 Hz in every second from the
// card's return. Before the fix the card opened again started the output afresh: it took the next pulse's
// interval for the pulses' own, found them not steady for eight pulses, and played off GPS time for 35 to
// 48 s. After 9 s the output's reader of the stream's marks walked back over the lap the stream had written
// while the card was away: the marks stood 38 samples early for the 16 s judged, the pilot 1.8 Hz off; and
// a card lost again in those seconds was started afresh, the marks 10,434 samples late.
// After a stream pause of 2 s, every mark from 5 s after it plays within a sample of its pulse plus the delay
// and the pilot stays within 2 Hz in every second from the pause on: before the fix the buffer's own way
// back from a reader that ran dry placed it one delay behind the writer, which the stream reaches some ms
// after its time, the marks 6,700 samples late, pulled in at 0.5 % with the pilot 47 Hz high.
// A pulse missed in the seconds before a stall (the card lost the frames it lay in) leaves the output
// playing aligned into the stall: taken for the pulses lost ("No GPS lock: no pulses detected" during the
// stall), the card came back the stream-clocked way, one delay behind the stream, its marks 3,700 to 8,200
// frames off.
// The GPS page shows the lock throughout each of the stalls up to 3 s and the seconds after it, and the log
// tells of none gone: the output keeps its place on GPS time. Before the fix a mark that came before the
// first pulse after a stall longer than the delay had told the card's loss was judged from where the buffer
// had put its reader: "No GPS lock", "2 seconds remaining (estimated)" and 99.5025 % "(course adjustment)"
// for one to three seconds after one stall in five (every stall of 3 s in two runs), though the next mark,
// placed, stood 20 frames from its target.
// At a delay of whole seconds a mark plays at the frame of the pulse that many seconds after its own, which
// holds whatever the card lost since (the rig's model of the card steps by a few frames after a loss, 0.7 to
// 21 frames seen: SteadyGpsStation::judged). The rig gives no pulse while its anchor after a loss settles:
// placed on an anchor that moved by up to 7 ms a few cycles later, a pulse put the marks up to 1,013 frames
// off, with the pulses taken as not yet steady.
void judgeStallsAndPauses(gpsrig::SteadyGpsStation& station) {
    constexpr double kPauseSeconds = 2.0;
    constexpr double kPauseJudgedFromSeconds = 5.0;
    // Longer than the callbacks' watchdog (5 s) gives a card that takes no samples; at 9 s and more the
    // stream laps the ring of its GPS marks while the card is away.
    constexpr double kCardLosingStallSeconds[] = {6.0, 9.0, 10.0};
    constexpr double kReopenJudgedFromSeconds = 10.0;
    // The stalls of 2 s and more outlast the ring's room beyond the delay: the stream runs past the card's
    // reader, and now and then by more than the buffer holds before the first pulse after it, when the
    // buffer places its reader anew.
    for (const double seconds : {0.6, 2.0, 1.0, 2.0, 3.0, 2.0, 2.0}) {
        const size_t logFrom = station.logLength();
        const gpsrig::StallSeen stall = station.stall(seconds);
        ASSERT_TRUE(stall.stopped) << "the sound server did not stand still";
        ASSERT_TRUE(stall.seen) << seconds << " s: the card lost no time";
        const std::string lockGone = lockGoneAfter(station, stall.junction, kJudgedFromSeconds);
        const GapVerdict v = judgeGap(station, stall.junction, kJudgedFromSeconds, logFrom);
        const double lost = lostByThePulses(*station.rig, stall.junction);
        const double skipped = skipsTold(v.told);
        std::printf("stall of %.1f s: the card lost %.0f frames (pulses), %lld (cycle times); %.0f samples told "
                    "skipped; pilot per second %s; marked samples from 4 s after: %s\n",
                    seconds, lost, static_cast<long long>(stall.lostFrames), skipped, v.pilotPath.c_str(),
                    v.path.c_str());
        const std::string gap = "a stall of " + std::to_string(seconds) + " s";
        const std::vector<std::string> lossesNow = audiotest::notificationsWith(station.decoder->webPort, "Audio loss");
        std::printf("the audio losses told so far: %s\n", lossesNow.empty() ? "none" : lossesNow.front().c_str());
        for (const std::string& line : v.told) {
            if (line.find("silence") != std::string::npos || line.find("Silence") != std::string::npos ||
                line.find("readpos") != std::string::npos || line.find("ran past") != std::string::npos ||
                line.find("was due to play") != std::string::npos) {
                std::printf("  %s\n", line.c_str());
            }
        }
        expectBackOnGpsTime(v, gap, station);
        // The output kept its place on GPS time: the lock stays shown, and the log tells of no lock gone.
        const bool lockToldGone = std::any_of(v.told.begin(), v.told.end(), [](const std::string& line) {
            return line.find("No GPS lock") != std::string::npos;
        });
        EXPECT_TRUE(lockGone.empty() && !lockToldGone)
            << gap << ": the GPS page did not show the lock the output kept:\n" << lockGone << "the log:\n"
            << gpsrig::gpsLines(v.told);
        EXPECT_NEAR(skipped, lost, 2.0) << gap << ": the log told another skip than the card's loss:\n"
                                        << gpsrig::gpsLines(v.told);
        // The writer that ran past the card standing still is the stall's event, told as the stall's: no
        // overflow of the buffer besides.
        EXPECT_TRUE(std::none_of(v.told.begin(), v.told.end(), [](const std::string& line) {
            return line.find("MPX Output buffer full") != std::string::npos;
        })) << gap << " was told as an overflow of the buffer too:\n" << gpsrig::gpsLines(v.told);
    }
    // The 2 s stall outlasted what the ring holds beyond the delay: the stream ran past the card's reader.
    // Where pilot stood in for some of what it overwrote, the loss is told, and the packets came on time:
    // the card is named. (Where the skip after the stall passed over all of it, nothing was lost and
    // nothing is told.)
    const std::vector<std::string> losses = audiotest::notificationsWith(station.decoder->webPort, "Audio loss");
    for (const std::string& loss : losses) {
        EXPECT_NE(loss.find("The sound card stood still"), std::string::npos) << "the stall's loss was told as: " << loss;
    }
    std::printf("the losses told: %s\n", losses.empty() ? "none" : losses.front().c_str());
    // The encoder's link pauses, and the stream goes on at its time after it: on time again, its marks
    // play at their places from the first pulses after it.
    for (int pause = 1; pause <= 2; ++pause) {
        judgeStreamPause(station, "stream pause " + std::to_string(pause), kPauseSeconds, kPauseJudgedFromSeconds);
    }
    // Stalls that outlast the callbacks' watchdog cost the card: the decoder opens it again once its server
    // runs, with a client of its own, whose ports the station connects as at the start.
    for (const double seconds : kCardLosingStallSeconds) {
        const std::string gap = "the card opened again after a stall of " + std::to_string(seconds) + " s";
        const size_t logFrom = station.logLength();
        const gpsrig::StallSeen stall = station.stall(seconds);
        ASSERT_TRUE(stall.stopped) << "the sound server did not stand still";
        ASSERT_TRUE(stall.seen) << "the card lost no time in " << seconds << " s";
        // The GPS page's "No GPS lock" readout meanwhile.
        std::vector<std::string> readouts;
        ASSERT_TRUE(audiotest::waitUntil(
            [&] {
                readouts.push_back(station.noLockText());
                const std::vector<std::string> told = station.logLines(logFrom);
                return std::any_of(told.begin(), told.end(), [](const std::string& line) {
                    return line.find("Successfully opened sound card") != std::string::npos;
                });
            },
            audiotest::kDecoderStartStopMs))
            << gap << ": the card was not opened again:\n" << gpsrig::gpsLines(station.logLines(logFrom));
        ASSERT_TRUE(audiotest::waitUntil([&] { return station.rig->connect(); }, audiotest::kDecoderStartStopMs))
            << gap << ": the card opened again has no ports";
        const int64_t reopened = station.rig->recordedUpTo();
        const GapVerdict v =
            judgeGap(station, reopened, kReopenJudgedFromSeconds, logFrom, kReopenJudgedFromSeconds + 6.0);
        std::printf("a stall of %.1f s that cost the card: pilot per second %s; marked samples from %.0f s after it "
                    "was opened again: %s\n",
                    seconds, v.pilotPath.c_str(), kReopenJudgedFromSeconds, v.path.c_str());
        expectBackOnGpsTime(v, gap, station);
        readouts.push_back(station.noLockText());
        // The estimate is a figure of the lock's own rule, or none: never the value that stood for none
        // ("-2147483648 seconds remaining (estimated)").
        for (const std::string& text : readouts) {
            EXPECT_EQ(text.find('-'), std::string::npos) << gap << ": the GPS page's no-lock readout: " << text;
        }
        // One absence, one skip: told by the first pulse after the card's return, which takes the buffer's
        // placement at the card's start back, and not by that placement too.
        const std::vector<std::string> told = station.logLines(logFrom);
        EXPECT_EQ(std::count_if(told.begin(), told.end(),
                                [](const std::string& line) {
                                    return line.find("Sound card started") != std::string::npos &&
                                           line.find("were skipped") != std::string::npos;
                                }),
                  0)
            << gap << ":\n" << gpsrig::gpsLines(told);
    }
}

// Sixty stalls of 50 to 75 ms, 1 to 3 s apart (a loaded machine's sound server kept from its CPU again and
// again), most of which cost the card a few frames to a period or so, at a delay of 1 s: the pilot stays
// within 2 Hz of 19 kHz in every second of them, each mark that plays once the first pulse after the stall
// before it has told its loss plays within a sample of its pulse plus the delay, as does every mark from 5 s
// after the last, and no pulse finds frames played twice where the card only lost time. Before the fixes
// marks played up to 11,025 samples off while they ran, the pilot went 41 Hz high for 14 s and "played
// twice" was told where the card only lost time; where a second stall hid the pulse after the one a first
// stall hid, the output had no pulse to play by, left GPS time for 13 s ("pulses not yet steady") and came
// back by a jump of 7,000 samples; and where the server's first cycle after a stall, late on its old pace,
// held a pulse, the 4 ms the card lost after it came at the next pulse with no gap: the lock went for eight
// pulses and the marks stood 717 samples off (on two busy cores, one run in four). The pulse input is silent
// in the server's first cycle after each stall (the rig's card), and a pulse whose edge fell into it or into
// the stall is high in the cycles after: each mark from 1.2 s after a stall plays at its place, and no pulse
// finds more than 100 frames played twice. Before the fix the rise at the start of the cycle after the silent
// one, the pulse already high, was taken for its edge where no callback had yet come at the card's pace:
// "played twice" for a card that only lost time.
void judgeSixtySmallStalls(gpsrig::SteadyGpsStation& station) {
    constexpr int kSmallStalls = 60;
    constexpr double kJudgedAfterLastSeconds = 5.0;
    constexpr double kToldAfterStallSeconds = 1.2;
    const size_t logFrom = station.logLength();
    uint32_t lcg = 2027;
    const auto uniform = [&](double from, double to) {
        lcg = lcg * 1664525u + 1013904223u;
        return from + (to - from) * static_cast<double>(lcg >> 8) / 16777216.0;
    };
    std::vector<int64_t> stalledAt;
    auto next = std::chrono::steady_clock::now();
    for (int k = 0; k < kSmallStalls; ++k) {
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(uniform(1.0, 3.0)));
        // The series' own pace is the fault made, not a wait for a state.
        std::this_thread::sleep_until(next);
        stalledAt.push_back(station.rig->recordedUpTo());
        ASSERT_TRUE(station.server.stall()) << "the sound server did not stand still";
        std::this_thread::sleep_for(std::chrono::duration<double>(uniform(0.05, 0.075)));
        station.server.resume();
    }
    // The card's frames stand still with it: a stall ends a cycle after the frame it began at.
    const int64_t junction = stalledAt.back() + kCardPeriod;
    GapVerdict v = judgeGap(station, junction, kJudgedAfterLastSeconds, logFrom);
    // A mark between the stalls is judged from 1.2 s after the stall before it: its pulse came 0.2 s or
    // more after the stall, the first pulse after it or a later one, which told the card's loss.
    std::string between;
    size_t betweenExact = 0;
    size_t betweenMarks = 0;
    for (const gpsrig::MarkVerdict& m : station.marks(stalledAt.front(), stalledAt.back())) {
        const auto after = std::upper_bound(stalledAt.begin(), stalledAt.end(), static_cast<int64_t>(m.target));
        const int64_t told = after[-1] + kCardPeriod + static_cast<int64_t>(kToldAfterStallSeconds * kRate);
        if (m.target >= static_cast<double>(told)) {
            between += m.text();
            betweenExact += m.exact() ? 1 : 0;
            ++betweenMarks;
        }
    }
    for (const double hz : gpsrig::pilotPerSecond(station.rig->recording, stalledAt.front(), junction)) {
        v.worstPilot = std::max(v.worstPilot, std::fabs(hz));
    }
    // A pulse that finds frames played twice beyond its own error (a hundred frames) where the card only
    // lost time took a rise after its edge for the edge.
    const size_t twice = static_cast<size_t>(std::count_if(v.told.begin(), v.told.end(), [](const std::string& line) {
        const size_t end = line.find(" frames played twice");
        const size_t begin = end == std::string::npos ? std::string::npos : line.rfind(' ', end - 1);
        return begin != std::string::npos && std::atof(line.substr(begin + 1, end - begin - 1).c_str()) > 100.0;
    }));
    std::printf("%d stalls of 50 to 75 ms: %s; marked samples between them: %s; from %.0f s after the last: %s; "
                "pilot per second after it %s\n",
                kSmallStalls, station.cardAccount().c_str(), between.c_str(), kJudgedAfterLastSeconds,
                v.path.c_str(), v.pilotPath.c_str());
    // The series' pace leaves some 45 marks that play that long after a stall and before the next.
    EXPECT_GE(betweenMarks, 12u) << "too few marks between the stalls judged";
    EXPECT_EQ(betweenExact, betweenMarks) << "the marks between the small stalls: " << between << "\nthe log:\n"
                                          << gpsrig::gpsLines(v.told);
    EXPECT_EQ(twice, 0u) << "more than 100 frames played twice told where the card only lost time:\n"
                         << gpsrig::gpsLines(v.told);
    expectBackOnGpsTime(v, "the small stalls", station);
}


// Runs `series` with its failures held, hands them on as they were, and says whether there were none. The
// attempt's own failures are held as well (heldAttempt), so the test's record cannot tell how a series went.
bool seriesPassed(const std::function<void()>& series) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter hold(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS,
                                                         &results);
        series();
    }
    bool passed = true;
    for (int k = 0; k < results.size(); ++k) {
        const ::testing::TestPartResult& r = results.GetTestPartResult(k);
        if (r.type() == ::testing::TestPartResult::kSuccess) {
            continue;
        }
        passed = passed && !r.failed();
        ::testing::internal::AssertHelper(r.type(), r.file_name() ? r.file_name() : "?", r.line_number(), r.message()) =
            ::testing::Message();
    }
    return passed;
}

// Both series on one station at a delay of 1 s, the sixty small stalls first: the station's start and its
// lock on the steady clock take a minute and more of real time, which the second series, started afresh,
// paid again. What each series judges is its own: the marks and the pilot from just before its first stall,
// and the log from there. A failed first series ends the attempt. An attempt that the machine spoiled after
// the first series had passed runs only the second again, not the first's two minutes of stalls as well.
TEST(GpsSteadyClock, SixtySmallStallsThenStallsAndStreamPausesOfAnyLengthLeaveTheLockedOutputOnGpsTime) {
    bool smallStallsPassed = false;
    onLockedStation("gpssteady", kDelay, [&](gpsrig::SteadyGpsStation& station) {
        if (!smallStallsPassed) {
            smallStallsPassed = seriesPassed([&] { judgeSixtySmallStalls(station); });
            if (!smallStallsPassed) {
                return;
            }
        }
        judgeStallsAndPauses(station);
    });
}

// The lowest Delay the settings take, 0.022 s, is shorter than the 8,192 frames the dummy card takes at a
// time. The output cannot lock there, and the GPS page and the log name the same lowest Delay that locks;
// the stream plays on, the card's reader a delay behind the writer, and the writer never laps it. Before the
// fix the ring held two delays, 8,448 samples, while a writer going on at the card's pace is a delay and a
// period ahead of the reader just before the card's next callback: "MPX Output buffer full" some eight times
// in every 10 s, from 5 s after the start, each a jump in the programme, and the reader it overwrote ran dry
// and was placed again as often ("Setting readpos"). A reader 22 ms behind its stream may still run dry where
// a busy machine holds up the stream or the decoder's playout for some ms, which the log rightly tells (on
// four busy cores, also with the fix): the overwrites alone are the fault.
TEST(GpsSteadyClock, AtTheShortestDelayTheWriterNeverLapsTheCardsReaderAndThePageNamesTheLowestDelayThatLocks) {
    constexpr double kShortestDelay = 0.022;
    // The card plays this much of the stream: the overwrites came several times in every 10 s.
    constexpr double kPlayedSeconds = 20.0;
    onStartedStation("gpsshortest", kShortestDelay, [&](gpsrig::SteadyGpsStation& station) {
        const auto played = static_cast<int64_t>(kPlayedSeconds * kRate);
        ASSERT_TRUE(station.playedTo(played, static_cast<int>(kPlayedSeconds * 1000) + audiotest::kDecoderStartStopMs))
            << "the card never played " << kPlayedSeconds << " s";
        // The log's last figure is the one the page shows while the Delay stays below it.
        std::string told;
        std::string page;
        ASSERT_TRUE(audiotest::waitUntil([&] {
            const std::string named = "the lowest that locks with the stream and the card as they are is ";
            for (const std::string& line : station.logLines()) {
                const size_t at = line.find(named);
                if (at != std::string::npos) {
                    const size_t from = at + named.size();
                    told = line.substr(from, line.find(' ', from) - from);
                }
            }
            page = station.noLockText();
            return !told.empty() && page.find("Delay below the lowest that locks: " + told + " s") != std::string::npos;
        }, 5000)) << "the page shows \"" << page << "\", the log named " << (told.empty() ? "none" : told) << " s\n"
                  << gpsrig::gpsLines(station.logLines());
        std::string faults;
        for (const std::string& line : station.logLines()) {
            if (line.find("MPX Output buffer full") != std::string::npos) {
                faults += line + "\n";
            }
        }
        EXPECT_TRUE(faults.empty()) << "the writer lapped the card's reader at the shortest delay:\n"
                                    << faults << "the output buffer's log:\n" << gpsrig::gpsLines(station.logLines());
    });
}

}  // namespace
