#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AudioTestSupport.h"
#include "ClickTrack.h"
#include "GpsTestSupport.h"
#include "MultiplexAnalysis.h"
#include "PilotMeans.h"
#include "WavFile.h"

// A GPS receiver and a live encoder as a station has them, for runs of the whole decoder on a JACK dummy
// card: second pulses into the card's input whose rising edges lie at the card frame of steady-clock instant
// t0 + k s, NMEA (GGA and RMC) on a pseudo-terminal 150 ms after each pulse on the steady clock, and the
// stream sent on the steady clock a little after the GPS time of its samples, none of it waiting for the card.
// While the sound server stands still (SIGSTOP), GPS time and the stream go on: the pulses that fall into the
// stall are never seen, as on a real card. The card's output is recorded at every frame by its frame number,
// so that every marked sample can be judged against its own pulse.
//
// The dummy driver's frames run at exactly the nominal rate on the raw monotonic clock from the cycle after
// which it last lost time (a cycle that woke too late starts its count again). The rig maps frames to that
// clock on that model: an anchor (a cycle's frame and the earliest time a callback of the card came at for
// it), the nominal rate from there, and a new anchor where two cycles in a row come later than the last
// cycles on the pace by more than kLostThresholdNs (time the card lost). One late cycle alone is a late wake-up of the server,
// which loses no frames: its pulses and those after it keep their frames; only in a cycle a period or more
// late (a server that stood still, whose frames' instants the rig cannot tell) is no pulse given, nor while
// the anchor taken after a loss settles: the model of the first cycles after a stall moved on by up to 7 ms
// a few cycles later, once the server was back on its pace, and a pulse placed before that lay that far off
// the pulses after it (a step of the pulses that no card makes, which took them out of their band).
// JACK's own cycle times do not serve: they are filtered, and after a stall they took seconds to come back
// to the clock, moving the pulses by thousands of frames.
namespace gpsrig {

constexpr double kRate = 192000.0;
constexpr double kPulseWidth = 0.1 * kRate;
constexpr double kPulseHeight = 0.8;

// The rig's time: the clock JACK's times are on (the raw monotonic clock, which NTP does not slew; the steady
// clock runs within some ppm of it).
inline int64_t steadyNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// GGA and RMC naming the given second of the day.
inline std::string nmeaBurst(uint32_t timeOfDay) {
    char t[16];
    std::snprintf(t, sizeof t, "%02u%02u%02u.00", timeOfDay / 3600, (timeOfDay / 60) % 60, timeOfDay % 60);
    return audiotest::nmeaSentence(std::string("GPGGA,") + t + ",5230.1234,N,01323.5678,E,1,08,0.9,45.0,M,44.0,M,,") +
           audiotest::nmeaSentence(std::string("GPRMC,") + t + ",A,5230.1234,N,01323.5678,E,0.0,0.0,131226,,");
}

// The receiver's serial line: a pseudo-terminal whose far end the decoder opens by name.
class PseudoTerminal {
public:
    PseudoTerminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            const char* name = ptsname(master);
            path = name != nullptr ? name : "";
        }
    }
    ~PseudoTerminal() {
        if (master >= 0) {
            close(master);
        }
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    // A full buffer (nobody reading yet) drops the text, as a serial line would.
    void write(const std::string& text) {
        if (::write(master, text.data(), text.size()) < 0) {
            return;
        }
    }
    // Whatever the decoder's side echoed or sent; the test has no use for it.
    void drain() {
        char buffer[256];
        while (::read(master, buffer, sizeof buffer) > 0) {
        }
    }

    int master = -1;
    std::string path;
};

// The card's output by frame number, and where the pulses reached it (the pulse output is also connected to
// the recorder, in the same cycle as the decoder's card): filled on the recorder's JACK callback.
class CardRecording {
public:
    explicit CardRecording(int64_t frames) : frames(frames), samples(static_cast<size_t>(frames), 0.0f) {}

    // The recording starts at the next cycle: a decoder slow to start on a loaded machine does not use it up.
    void arm() { armed.store(true); }
    // One cycle of the recorder: `first` is its first JACK frame.
    void take(int64_t first, const float* in, const float* pps, jack_nframes_t n) {
        // The pulse's edge is odd about the half-height point, so the straight line between the samples
        // either side crosses within a thousandth of a frame.
        constexpr float kHalf = static_cast<float>(0.5 * kPulseHeight);
        for (jack_nframes_t i = 0; pps != nullptr && i < n; ++i) {
            const int count = crossingCount.load(std::memory_order_relaxed);
            if (lastPulseSample < kHalf && pps[i] >= kHalf && count < kMaxCrossings) {
                const double a = lastPulseSample;
                const double b = pps[i];
                crossings[static_cast<size_t>(count)] = static_cast<double>(first + i) - 1.0 + (kHalf - a) / (b - a);
                crossingCount.store(count + 1, std::memory_order_release);
            }
            lastPulseSample = pps[i];
        }
        if (origin.load() < 0 && armed.load()) {
            origin.store(first);
        }
        const int64_t base = origin.load() < 0 ? -frames : first - origin.load();
        for (jack_nframes_t i = 0; i < n; ++i) {
            const int64_t at = base + i;
            if (at >= 0 && at < frames) {
                samples[static_cast<size_t>(at)] = in[i];
            }
        }
        end.store(first + n, std::memory_order_release);
    }

    // Valid where the recorder ran; 0 elsewhere.
    float at(int64_t frame) const {
        const int64_t i = frame - origin.load();
        return i >= 0 && i < frames ? samples[static_cast<size_t>(i)] : 0.0f;
    }
    int64_t upTo() const { return end.load(std::memory_order_acquire); }
    int64_t startFrame() const { return origin.load(); }
    const std::vector<float>& all() const { return samples; }
    // The half-height crossings of the pulses' rising edges, by frame.
    std::vector<double> pulses() const {
        return {crossings.begin(), crossings.begin() + std::min(crossingCount.load(), kMaxCrossings)};
    }

    const int64_t frames;

private:
    static constexpr int kMaxCrossings = 512;
    std::vector<float> samples;
    std::array<double, kMaxCrossings> crossings{};
    std::atomic<int> crossingCount{0};
    float lastPulseSample = 0.0f;
    std::atomic<bool> armed{false};
    std::atomic<int64_t> origin{-1};
    std::atomic<int64_t> end{0};
};

// The centre of the 4 kHz burst nearest the given frame (within +-0.3 s): the peak of its demodulated
// envelope, NaN when no burst stands out there. Rig: anything with at(frame).
template <class Rig>
double clickCentre(const Rig& rig, double near) {
    const auto from = static_cast<int64_t>(near - 0.3 * kRate);
    const auto to = static_cast<int64_t>(near + 0.3 * kRate);
    constexpr int kWindow = 480;
    std::vector<double> c(static_cast<size_t>(to - from + kWindow));
    std::vector<double> s(c.size());
    for (size_t i = 0; i < c.size(); ++i) {
        const double x = rig.at(from - kWindow / 2 + static_cast<int64_t>(i));
        const double a = 2.0 * M_PI * kClickFrequency * static_cast<double>(i) / kRate;
        c[i] = x * std::cos(a);
        s[i] = x * std::sin(a);
    }
    // Sliding quadrature sums over one burst length.
    double re = 0.0;
    double im = 0.0;
    for (int i = 0; i < kWindow; ++i) {
        re += c[static_cast<size_t>(i)];
        im += s[static_cast<size_t>(i)];
    }
    std::vector<double> envelope;
    envelope.reserve(static_cast<size_t>(to - from));
    for (int64_t f = from; f < to; ++f) {
        const auto i = static_cast<size_t>(f - from);
        envelope.push_back(re * re + im * im);
        re += c[i + kWindow] - c[i];
        im += s[i + kWindow] - s[i];
    }
    const auto peak = std::max_element(envelope.begin(), envelope.end());
    const auto p = static_cast<size_t>(peak - envelope.begin());
    double sum = 0.0;
    for (const double e : envelope) {
        sum += e;
    }
    if (p == 0 || p + 1 >= envelope.size() || *peak < 20.0 * sum / static_cast<double>(envelope.size())) {
        return std::nan("");
    }
    const double a = envelope[p - 1];
    const double b = envelope[p];
    const double d = envelope[p + 1];
    const double shift = 0.5 * (a - d) / (a - 2.0 * b + d);
    // The window sums frames [f - W/2, f + W/2): its centre is half a frame early.
    return static_cast<double>(from) + static_cast<double>(p) + shift - 0.5;
}

// How many frames after `target` the stream sample of a GPS mark played, from the regenerated pilot's
// phase there. The stream's pilot is sin(2 pi x 19,000 t / 192,000) at stream sample t, whole turns at every
// marked sample (96,000 + k x 192,000), so the phase in the 10 ms around the target tells the offset to a
// hundredth of a sample, but only modulo one pilot period (10.1 frames): the answer lies within half a period.
template <class Rig>
double pilotOffset(const Rig& rig, double target) {
    static const std::vector<std::complex<double>> carrier = audiotest::carrierTable(19, 192);
    constexpr int kHalfSpan = 960;  // 95 whole pilot cycles either side
    const auto centre = static_cast<int64_t>(target);
    std::complex<double> sum = 0.0;
    for (int m = 0; m < 2 * kHalfSpan; ++m) {
        sum += static_cast<double>(rig.at(centre - kHalfSpan + m)) * carrier[static_cast<size_t>(m % 192)];
    }
    if (std::abs(sum) < 1e-3 * kHalfSpan) {
        return std::nan("");
    }
    const double period = kRate / audiotest::kPilotHz;
    // sin(2 pi p (mark - e + n)) correlates to an angle of -2 pi p e - pi / 2: e counts from the whole frame
    // the sums start from, so the target's own fraction comes off. (Left on, every mark read that fraction
    // late: on a card that keeps the steady clock's pace every pulse lies at the same fraction of a frame, and
    // all the marks of a run looked a steady part of a sample late.)
    const double turns = -(std::arg(sum) + 0.5 * M_PI) / (2.0 * M_PI);
    return std::remainder(turns * period - (target - static_cast<double>(centre)), period);
}

// Which second (modulo kNamedSeconds) the mark played at `markFrame` names, from the tone after it; -1 when
// no tone stands out.
template <class Rig>
int namedSecond(const Rig& rig, double markFrame) {
    const auto from = static_cast<int64_t>(markFrame + (kNameStart + 0.02) * kRate);
    const auto length = static_cast<int64_t>((kNameLength - 0.04) * kRate);
    std::array<double, kNamedSeconds> power{};
    for (int n = 0; n < kNamedSeconds; ++n) {
        std::complex<double> sum = 0.0;
        const double w = 2.0 * M_PI * nameFrequency(n) / kRate;
        for (int64_t i = 0; i < length; i += 2) {
            sum += static_cast<double>(rig.at(from + i)) * std::polar(1.0, -w * static_cast<double>(i));
        }
        power[static_cast<size_t>(n)] = std::norm(sum);
    }
    const auto best = std::max_element(power.begin(), power.end());
    double rest = 0.0;
    for (const double p : power) {
        rest += p == *best ? 0.0 : p;
    }
    return *best > 10.0 * rest / (kNamedSeconds - 1) && *best > 0.0 ? static_cast<int>(best - power.begin()) : -1;
}

// The pilot's mean offset from 19 kHz in each second of the recording over [from, to), by frame: whole
// seconds from `from` on, and, where they leave part of a second over, one more that ends at the span's end,
// so that no frame of the span goes unjudged. (Thirty GPS seconds of a dummy card that ran a few frames
// slow against the steady clock held 29 whole seconds of its frames.)
inline std::vector<double> pilotPerSecond(const CardRecording& rec, int64_t from, int64_t to) {
    std::vector<double> out;
    const auto second = static_cast<int64_t>(kRate);
    const int64_t begin = std::max(from, rec.startFrame());
    const int64_t end = std::min({to, rec.upTo(), rec.startFrame() + rec.frames});
    const auto at = [&](int64_t s) {
        out.push_back(audiotest::meanPilot(rec.all(), static_cast<size_t>(s - rec.startFrame()), 1.0).offsetHz);
    };
    int64_t s = begin;
    for (; s + second <= end; s += second) {
        at(s);
    }
    if (s < end && end - second >= begin) {
        at(end - second);
    }
    return out;
}

// The rig's model of the dummy card's frames on the steady clock (above): where each cycle's frames lie in
// time, from the times the card's callbacks come at. Fed by the pulse callback alone; what it lost so far and
// its anchors are read from other threads.
class CardClockModel {
public:
    // A cycle this far off the anchor's model lost card time (or, the other way, the model was wrong).
    static constexpr double kLostThresholdNs = 2e6;
    static constexpr double kEarlyNs = 2e5;
    static constexpr double kSettleSeconds = 0.25;
    static constexpr int kMaxAnchors = 64;

    // The card's rate, before the first cycle.
    void useRate(double framesPerSecond) { rate = framesPerSecond; }

    // The card frame of a steady-clock instant.
    double frameOf(int64_t ns) const {
        return static_cast<double>(anchorFrame) + (static_cast<double>(ns) - anchorNs) * rate * 1e-9;
    }

    // For kSettleSeconds after an anchor (where a sound server that stood still may also run a cycle or two
    // back to back) the earliest callback is taken for the card's pace.
    bool settlingAt(int64_t cycleFirst) const { return cycleFirst < settledFrom; }
    // While a step's anchor settles, which instants the card's frames after it stand for is in doubt.
    bool stepInDoubt() const { return stepPending; }

    // A cycle's callback comes some time after its frames' instant, never before: the earliest of them
    // while an anchor settles is the card's pace (later, only one more than kEarlyNs early moves it: the
    // pulses do not step with the wake-ups' jitter). A callback later than the pace by more than
    // kLostThresholdNs is either a late wake-up of the server, which loses no frames (the dummy driver's
    // next cycle comes on its old pace, as a real card's input goes on filling), or the card losing that time
    // (the driver starts its count again: every cycle after it as late). Only the next cycle tells: still as
    // late, a new anchor is taken from it; back on the pace, nothing was lost. A late cycle's own frames keep
    // the old pace: the time a server that woke late lost lies between it and the next cycle. True for a
    // cycle that came a period or more late (a server that stood still): which of its frames' instants the
    // card kept is in doubt, so no pulse is given in it.
    // Late means later than the least of the last cycles on the pace, not than the anchor: the anchor lies at
    // the earliest callback, and the rig's callbacks may come a ms or two after it for seconds on a busy
    // machine. Measured against the anchor, two of those a few tenths of a ms later still read as a loss of
    // 2 ms: the pulses after them moved by 400 frames, while the card's own callbacks showed no step at all.
    // An anchor whose settled pace lies less than kLostThresholdNs after the one before it (or before it: a
    // card gains no time) was two of the rig's own callbacks held up, not a loss of the card: the pace before
    // it is taken back. Kept, the pulses after it stepped by the difference, a step no card makes: 6 and 11
    // frames later than their seconds where the settled pace found the one before it that late, and the mark
    // of the second after it played up to 3 frames off, where the lock's band could not close it before its
    // target; 40 frames earlier where a busy machine's callbacks all came 0.2 ms late while it settled.
    bool follow(int64_t cycleFirst, int64_t cycleNs, uint32_t frames) {
        if (!anchored) {
            anchorFrame = cycleFirst;
            anchoredAt.store(cycleFirst);
            settledFrom = cycleFirst + settleFrames();
            anchorNs = static_cast<double>(cycleNs);
            anchored = true;
            paceCount = 0;
            return false;
        }
        if (stepPending && !settlingAt(cycleFirst)) {
            stepPending = false;
        }
        const auto deviationOf = [&](int64_t first, int64_t ns) {
            return static_cast<double>(ns) - (anchorNs + static_cast<double>(first - anchorFrame) * 1e9 / rate);
        };
        const double deviation = deviationOf(cycleFirst, cycleNs);
        double pace = paceCount > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        for (int k = 0; k < std::min(paceCount, kPaceCycles); ++k) {
            pace = std::min(pace, deviationOf(paceCycles[static_cast<size_t>(k)].first,
                                              paceCycles[static_cast<size_t>(k)].second));
        }
        const double step = deviation - std::max(pace, 0.0);
        const bool late = step > kLostThresholdNs;
        if (late && lateCycle < 0) {
            lateCycle = cycleFirst;
            return step >= static_cast<double>(frames) * 1e9 / rate;
        }
        if (late) {
            const int a = anchors.load();
            if (a < kMaxAnchors) {
                anchorLog[static_cast<size_t>(a)] = {lateCycle, step};
                undone[static_cast<size_t>(a)].store(false);
            }
            if (!stepPending) {
                anchorNsBeforeStep = anchorNs;
            }
            stepPending = true;
            anchors.fetch_add(1);
            anchoredAt.store(lateCycle);
            settledFrom = lateCycle + settleFrames();
            // The cycles before the loss are on the pace it left.
            paceCount = 0;
        }
        lateCycle = -1;
        if (late || deviation < (settlingAt(cycleFirst) ? 0.0 : -kEarlyNs)) {
            const double moved = late ? step : deviation;
            anchorNs += moved;
            lostNs += moved;
            lost.store(std::llround(lostNs * rate * 1e-9));
        }
        if (!late) {
            paceCycles[static_cast<size_t>(paceCount % kPaceCycles)] = {cycleFirst, cycleNs};
            ++paceCount;
        }
        // A callback no later than the pace before the step, give or take the threshold, tells at once what
        // the settled pace would: the card's frames lie no later, since no callback comes before them. Left
        // in doubt for the whole settling, the rig withheld the pulse of any second whose edge lay in it, a
        // pulse a real receiver gives: on a busy machine two such seconds in a row, and the decoder rightly
        // took two missing pulses for pulses not to be trusted and dropped its lock.
        if (stepPending && anchorNs - anchorNsBeforeStep < kLostThresholdNs) {
            takeBackStep();
        }
        return false;
    }

    // The card's frames lost against the steady clock so far (sum of the anchors' steps), and the number of
    // anchors taken after the first.
    int64_t lostFrames() const { return lost.load(); }
    int reanchors() const { return anchors.load(); }
    // The card frame of the cycle that took the latest anchor.
    int64_t lastAnchorFrame() const { return anchoredAt.load(); }
    // The anchors taken after the first: their cycles' frames, and how far off the model before each they lay.
    std::string anchorText() const {
        std::string text;
        for (int a = 0; a < std::min(anchors.load(), kMaxAnchors); ++a) {
            const Anchor& at = anchorLog[static_cast<size_t>(a)];
            char t[80];
            std::snprintf(t, sizeof t, "%lld: %+.3f ms%s; ", static_cast<long long>(at.frame), at.stepNs * 1e-6,
                          undone[static_cast<size_t>(a)].load() ? " (the pace before taken back)" : "");
            text += t;
        }
        return text;
    }

private:
    struct Anchor {
        int64_t frame;
        double stepNs;
    };
    int64_t settleFrames() const { return static_cast<int64_t>(kSettleSeconds * rate); }
    void takeBackStep() {
        stepPending = false;
        const double settled = anchorNs - anchorNsBeforeStep;
        anchorNs = anchorNsBeforeStep;
        lostNs -= settled;
        lost.store(std::llround(lostNs * rate * 1e-9));
        const int a = anchors.load() - 1;
        if (a < kMaxAnchors) {
            undone[static_cast<size_t>(a)].store(true);
        }
        paceCount = 0;
        // The pace before the step was settled long since: a callback a little early no longer moves it.
        settledFrom = 0;
    }
    double rate = kRate;
    std::atomic<int64_t> lost{0};
    std::atomic<int> anchors{0};
    std::atomic<int64_t> anchoredAt{0};
    std::array<Anchor, kMaxAnchors> anchorLog{};
    // Set by the pulse callback once an anchor's step is taken back, after others may have read its entry.
    std::array<std::atomic<bool>, kMaxAnchors> undone{};
    bool anchored = false;
    int64_t anchorFrame = 0;
    double anchorNs = 0.0;
    double lostNs = 0.0;
    int64_t lateCycle = -1;  // the first frame of a cycle in doubt, -1 when none
    int64_t settledFrom = 0;  // the first frame after the latest anchor's settling
    // The anchor before the latest step, until that step's pace has settled.
    bool stepPending = false;
    double anchorNsBeforeStep = 0.0;
    // The last cycles on the card's pace: their first frames and the times their callbacks came.
    static constexpr int kPaceCycles = 16;
    std::array<std::pair<int64_t, int64_t>, kPaceCycles> paceCycles{};
    int paceCount = 0;
};

// The pulse output and the recorder on the card's JACK server, pulses on the steady clock (above).
class SteadyPulseRig {
public:
    static constexpr int kMaxPulses = 1024;

    SteadyPulseRig(const std::string& server, int64_t frames) : recording(frames) {
        for (auto& p : placed) {
            p.store(std::numeric_limits<double>::quiet_NaN());
        }
        pulser = open("sonmarix-gps-pulse", server);
        recorder = open("sonmarix-gps-rec", server);
        if (pulser == nullptr || recorder == nullptr) {
            error = "no JACK client";
            return;
        }
        const double jackNs = static_cast<double>(jack_get_time()) * 1e3;
        if (std::fabs(jackNs - static_cast<double>(steadyNs())) > 5e6) {
            error = "JACK's time is not the raw monotonic clock";
            return;
        }
        rate = static_cast<double>(jack_get_sample_rate(pulser));
        clock.useRate(rate);
        pulsePort = jack_port_register(pulser, "pps", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        recordPort = jack_port_register(recorder, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        pulseEchoPort = jack_port_register(recorder, "pps", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(pulser, &SteadyPulseRig::pulseCycle, this);
        jack_set_process_callback(recorder, &SteadyPulseRig::recordCycle, this);
        ok = pulsePort != nullptr && recordPort != nullptr && pulseEchoPort != nullptr && jack_activate(pulser) == 0 &&
             jack_activate(recorder) == 0;
        if (!ok) {
            error = "the rig's JACK clients did not start";
        }
    }
    ~SteadyPulseRig() {
        for (jack_client_t* c : {pulser, recorder}) {
            if (c != nullptr) {
                jack_deactivate(c);
                jack_client_close(c);
            }
        }
    }
    SteadyPulseRig(const SteadyPulseRig&) = delete;
    SteadyPulseRig& operator=(const SteadyPulseRig&) = delete;

    // Pulse 0 rises at the given steady-clock instant (in the future), pulse k k seconds later.
    void startPulses(int64_t firstPulseNs) { origin.store(firstPulseNs); }
    // No pulse from the k-th on rises (the receiver lost its fix or its cable).
    void stopPulses(int64_t fromPulse) { end.store(fromPulse); }
    int64_t pulseNs(int64_t k) const { return origin.load() + k * 1000000000LL; }
    // The frame at which pulse k's edge crosses half height; NaN while it has not come, or where it fell
    // into a time the card lost (passed() then says so).
    double pulseFrame(int64_t k) const {
        return k >= 0 && k < kMaxPulses ? placed[static_cast<size_t>(k)].load() : std::nan("");
    }
    // The pulses whose time came so far (placed or lost).
    int64_t passed() const { return next.load(); }
    // What the rig's model of the card says of its losses (CardClockModel).
    int64_t lostFrames() const { return clock.lostFrames(); }
    int reanchors() const { return clock.reanchors(); }
    std::string anchorText() const { return clock.anchorText(); }
    // The pulses whose time came so far that the card did not get: fallen into time it lost, or into a
    // cycle in doubt (also one while an anchor after a loss settles).
    int64_t pulsesNotGiven() const {
        int64_t n = 0;
        for (int64_t k = 0; k < std::min<int64_t>(next.load(), kMaxPulses); ++k) {
            n += std::isnan(placed[static_cast<size_t>(k)].load()) ? 1 : 0;
        }
        return n;
    }
    int64_t lastAnchorFrame() const { return clock.lastAnchorFrame(); }

    // The first output port of the decoder's client feeds the recorder; the pulse reaches its first input.
    // Also for a decoder that opened its card again (a client of its own, whose ports are connected anew).
    bool connect() {
        const char** outs = jack_get_ports(recorder, "PortAudio:", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        const char** ins = jack_get_ports(pulser, "PortAudio:", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
        const auto made = [](int result) { return result == 0 || result == EEXIST; };
        const bool done = outs != nullptr && ins != nullptr && outs[0] != nullptr && ins[0] != nullptr &&
                          made(jack_connect(recorder, outs[0], jack_port_name(recordPort))) &&
                          made(jack_connect(pulser, jack_port_name(pulsePort), ins[0])) &&
                          made(jack_connect(pulser, jack_port_name(pulsePort), jack_port_name(pulseEchoPort)));
        jack_free(outs);
        jack_free(ins);
        if (done) {
            recording.arm();
        }
        return done;
    }

    float at(int64_t frame) const { return recording.at(frame); }
    int64_t recordedUpTo() const { return recording.upTo(); }

    CardRecording recording;
    bool ok = false;
    std::string error;

private:
    static jack_client_t* open(const char* name, const std::string& server) {
        jack_status_t status{};
        return jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                                server.c_str());
    }

    static int pulseCycle(jack_nframes_t n, void* self) {
        auto* rig = static_cast<SteadyPulseRig*>(self);
        auto* out = static_cast<float*>(jack_port_get_buffer(rig->pulsePort, n));
        const int64_t wokeNs = steadyNs();
        const auto first = static_cast<int64_t>(jack_last_frame_time(rig->pulser));
        // The server's first cycle after a stall (a period or more late) gives the card's input as silence,
        // as a card whose capture after a gap gives zeros for a period does.
        const bool silent = rig->clock.follow(first, wokeNs, n);
        const bool inDoubt = silent || rig->clock.stepInDoubt();
        const int64_t o = rig->origin.load();
        // The pulses whose edges begin before this cycle ends: placed, or lost where they lay before it. A
        // receiver's pulse keeps its time whatever the card does: one whose edge the card did not take (in
        // that silent cycle, or in time it lost) is still high in the cycles after, up to its width, though
        // no edge of it is judged.
        for (int64_t k = rig->next.load(); o > 0 && k < kMaxPulses && k < rig->end.load(); k = rig->next.load()) {
            const double f = rig->clock.frameOf(o + k * 1000000000LL);
            if (f >= static_cast<double>(first + n) + 4.0) {
                break;
            }
            if (f >= static_cast<double>(first) && !inDoubt) {
                rig->previousStart = rig->currentStart;
                rig->currentStart = f;
                rig->placed[static_cast<size_t>(k)].store(f);
            } else if (f + kPulseWidth > static_cast<double>(first) && (silent || f < static_cast<double>(first))) {
                rig->previousStart = rig->currentStart;
                rig->currentStart = f;
            }
            rig->next.store(k + 1);
        }
        for (jack_nframes_t i = 0; i < n; ++i) {
            const auto f = static_cast<double>(first + i);
            const double v = std::max(gpstest::pulse(f, rig->previousStart, kPulseWidth, kPulseHeight),
                                      gpstest::pulse(f, rig->currentStart, kPulseWidth, kPulseHeight));
            out[i] = silent ? 0.0f : static_cast<float>(v);
        }
        return 0;
    }

    static int recordCycle(jack_nframes_t n, void* self) {
        auto* rig = static_cast<SteadyPulseRig*>(self);
        rig->recording.take(static_cast<int64_t>(jack_last_frame_time(rig->recorder)),
                            static_cast<const float*>(jack_port_get_buffer(rig->recordPort, n)),
                            static_cast<const float*>(jack_port_get_buffer(rig->pulseEchoPort, n)), n);
        return 0;
    }

    jack_client_t* pulser = nullptr;
    jack_client_t* recorder = nullptr;
    jack_port_t* pulsePort = nullptr;
    jack_port_t* recordPort = nullptr;
    jack_port_t* pulseEchoPort = nullptr;
    double rate = kRate;
    std::array<std::atomic<double>, kMaxPulses> placed;
    std::atomic<int64_t> origin{0};
    std::atomic<int64_t> end{INT64_MAX};
    std::atomic<int64_t> next{0};
    // The pulse callback's own: the card's frames on the steady clock, and the pulses it is playing.
    CardClockModel clock;
    double previousStart = -1e12;
    double currentStart = -1e12;
};

// The receiver names each second 150 ms after its pulse, on the steady clock (pulse 0 names firstSecond).
class SteadyNmeaSender {
public:
    SteadyNmeaSender(const SteadyPulseRig& rig, PseudoTerminal& line, uint32_t firstSecond)
        : rig(rig), line(line), firstSecond(firstSecond) {
        try {
            thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            started = false;
        }
    }
    ~SteadyNmeaSender() {
        running.store(false);
        if (thread.joinable()) {
            thread.join();
        }
    }
    SteadyNmeaSender(const SteadyNmeaSender&) = delete;
    SteadyNmeaSender& operator=(const SteadyNmeaSender&) = delete;

    bool started = true;

private:
    void run() {
        for (int64_t k = 0; running.load();) {
            line.drain();
            if (rig.pulseNs(0) > 0 && steadyNs() >= rig.pulseNs(k) + 150000000LL) {
                // A sentence long overdue (the test started the pulses in the past) is not sent.
                if (steadyNs() < rig.pulseNs(k) + 500000000LL) {
                    line.write(nmeaBurst((firstSecond + static_cast<uint32_t>(k)) % 86400));
                }
                ++k;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    const SteadyPulseRig& rig;
    PseudoTerminal& line;
    uint32_t firstSecond;
    std::atomic<bool> running{true};
    std::thread thread;
};

// Sends collected datagrams of `seconds` of stream on the steady clock: the stream's sample s has the GPS
// time startNs + s / 192,000 s, and each datagram goes out `lateNs` after the GPS time of its last sample,
// as a live encoder's would, whatever the card does.
class SteadyStreamSender {
public:
    SteadyStreamSender(const std::vector<std::vector<uint8_t>>& datagrams, int socketFd, int port, double seconds,
                       int64_t startNs, int64_t lateNs)
        : datagrams(datagrams), socketFd(socketFd), port(port), seconds(seconds), startNs(startNs), lateNs(lateNs) {
        try {
            thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            started = false;
        }
    }
    ~SteadyStreamSender() { stop(); }
    SteadyStreamSender(const SteadyStreamSender&) = delete;
    SteadyStreamSender& operator=(const SteadyStreamSender&) = delete;

    void stop() {
        running.store(false);
        if (thread.joinable()) {
            thread.join();
        }
    }
    // The datagrams due in the next `seconds` are not sent: the encoder's link paused, and the stream goes on
    // at its time after it.
    void pause(double seconds) {
        const int64_t now = steadyNs();
        pausedFromNs.store(now);
        pausedUntilNs.store(now + static_cast<int64_t>(seconds * 1e9));
    }
    // The datagrams sent so far, and how far behind its moment the latest was sent (a starved test).
    std::atomic<size_t> sent{0};
    std::atomic<double> worstLateSeconds{0.0};
    bool started = true;

private:
    void run() {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(static_cast<uint16_t>(port));
        const double perDatagramNs = seconds * 1e9 / static_cast<double>(std::max<size_t>(datagrams.size(), 1));
        for (size_t i = 0; i < datagrams.size() && running.load(); ++i) {
            const auto due = startNs + lateNs + static_cast<int64_t>(perDatagramNs * static_cast<double>(i + 1));
            while (running.load() && steadyNs() < due) {
                std::this_thread::sleep_for(std::chrono::microseconds(std::clamp<int64_t>((due - steadyNs()) / 1000, 100, 2000)));
            }
            const double late = static_cast<double>(steadyNs() - due) * 1e-9;
            if (late > worstLateSeconds.load()) {
                worstLateSeconds.store(late);
            }
            if (due >= pausedFromNs.load() && due < pausedUntilNs.load()) {
                continue;
            }
            sendto(socketFd, datagrams[i].data(), datagrams[i].size(), 0, reinterpret_cast<const sockaddr*>(&target),
                   sizeof(target));
            sent.store(i + 1);
        }
    }

    const std::vector<std::vector<uint8_t>>& datagrams;
    int socketFd;
    int port;
    double seconds;
    int64_t startNs;
    int64_t lateNs;
    std::atomic<int64_t> pausedFromNs{0};
    std::atomic<int64_t> pausedUntilNs{0};
    std::atomic<bool> running{true};
    std::thread thread;
};

}  // namespace gpsrig
