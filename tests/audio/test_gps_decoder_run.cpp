#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <jack/jack.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MultiplexAnalysis.h"
#include "AudioTestSupport.h"
#include "BuiltStreams.h"
#include "DecoderProcess.h"
#include "GpsTestSupport.h"
#include "MachineWatch.h"
#include "SteadyGpsStation.h"
#include "WavFile.h"
#include "log/RepeatSummary.h"
#include "support/ChildEnvironment.h"
#include "support/DecoderWaits.h"
#include "support/FreePorts.h"

// The whole decoder with GPS synchronisation on: a JACK dummy card whose capture port carries the second
// pulses of a test-local GPS receiver, that receiver's NMEA sentences on a pseudo-terminal, and a stream
// whose packets mark which sample begins each GPS second. The test reads the lock state from the
// decoder's web interface and finds where the marked samples came out of the card. Once locked, the playout
// delay is made 10 ms longer and then shorter again through the JSON interface.
namespace {

using audiotest::jsonValue;
using audiotest::waitUntil;
using gpsrig::clickCentre;
using gpsrig::lockStateOf;
using gpsrig::nmeaBurst;
using gpsrig::pilotOffset;
using gpsrig::PseudoTerminal;

constexpr uint32_t kFirstMarkedSecond = 43200;  // the stream's first marked second of the day
using gpsrig::kPulseHeight;
using gpsrig::kPulseWidth;
// The run goes on after the lock for two delay changes.
constexpr int kDelayChangeSeconds = 30;
// The playout delay: as in the other runs of the whole decoder, 3 s ride out a sanitizer-built decoder's
// slow moments on a loaded machine. At 1 s a moment of a busy machine emptied the buffer, and the output
// then took longer to find its place again than the run gives it.
constexpr int kPlayoutDelaySeconds = 3;
// Each stall of the sound server is followed for this long.
constexpr int kStallSeconds = 15;
constexpr int64_t kNmeaDelay = 28800;  // 150 ms

// A test stream of two tones sent to the decoder for its seconds, carrying GPS marks from the first marked
// second on when asked; it is ended on every way out of the test.
class TonesBeside {
public:
    TonesBeside(audiotest::DecoderProcess& decoder, int seconds, bool gpsMarks, const std::string& outputName) {
        std::vector<std::string> args{SONMARIX_STREAMGEN_PATH, "--port", std::to_string(decoder.port), "--tones",
                                      "1000,3000", "--version", "3", "--quiet", "--seconds", std::to_string(seconds)};
        if (gpsMarks) {
            args.insert(args.end(), {"--gps-base", "0:" + std::to_string(kFirstMarkedSecond)});
        }
        pid = decoder.spawnBeside(args, outputName);
    }
    ~TonesBeside() { end(); }
    TonesBeside(const TonesBeside&) = delete;
    TonesBeside& operator=(const TonesBeside&) = delete;

    bool started() const { return pid != 0; }
    void end() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = 0;
        }
    }

private:
    pid_t pid = 0;
};

// The GPS receiver's pulse output and the card's recorder, on JACK frame time: pulse k rises at
// origin + k x 192,000 frames whichever cycles the clients get, and the recording is stored by frame.
// GPS time goes on while the sound server stands still, and JACK's frames do not: at a stall that the test
// announces, the time the card lost (on JACK's clock, told by the cycles after the stall; see pulseCycle)
// is added to the frames on which the pulses and the receiver's time run, from the second cycle after it
// on. A pulse whose edge fell into that time is not given, as a receiver's pulse while the card stood still
// never reaches it. Pulse positions are on that count (JACK frames before any stall). JACK's filtered cycle times do not serve: the dummy
// server's first cycle after a stall of 1 s has them on time, and the next one only 48 ms late.
class PulseRig {
public:
    PulseRig(const std::string& server, int64_t frames) : recording(frames) {
        pulser = open("sonmarix-gps-pulse", server);
        recorder = open("sonmarix-gps-rec", server);
        if (pulser == nullptr || recorder == nullptr) {
            return;
        }
        pulsePort = jack_port_register(pulser, "pps", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        recordPort = jack_port_register(recorder, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        pulseEchoPort = jack_port_register(recorder, "pps", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(pulser, &PulseRig::pulseCycle, this);
        jack_set_process_callback(recorder, &PulseRig::recordCycle, this);
        ok = jack_activate(pulser) == 0 && jack_activate(recorder) == 0;
    }
    ~PulseRig() {
        for (jack_client_t* c : {pulser, recorder}) {
            if (c != nullptr) {
                jack_deactivate(c);
                jack_client_close(c);
            }
        }
    }

    // Pulse 0 rises at the given JACK frame (in the future).
    void startPulses(int64_t firstPulse) { origin.store(firstPulse); }
    // No pulse rises from the given JACK frame on (the receiver lost its fix or its cable).
    void stopPulses(int64_t from) { end.store(from); }
    int64_t now() const { return static_cast<int64_t>(jack_frame_time(pulser)); }
    double pulseFrame(int64_t k) const { return static_cast<double>(origin.load() + k * 192000); }

    // The first output port of the decoder's client feeds the recorder; the pulse reaches its first input.
    bool connect() {
        const char** outs = jack_get_ports(recorder, "PortAudio:", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        const char** ins = jack_get_ports(pulser, "PortAudio:", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
        bool done = outs != nullptr && ins != nullptr && outs[0] != nullptr && ins[0] != nullptr &&
                    jack_connect(recorder, outs[0], jack_port_name(recordPort)) == 0 &&
                    jack_connect(pulser, jack_port_name(pulsePort), ins[0]) == 0 &&
                    jack_connect(pulser, jack_port_name(pulsePort), jack_port_name(pulseEchoPort)) == 0;
        jack_free(outs);
        jack_free(ins);
        if (done) {
            recording.arm();
        }
        return done;
    }

    // From the recording (by JACK frame): valid where the recorder ran.
    float at(int64_t frame) const { return recording.at(frame); }
    int64_t recordedUpTo() const { return recording.upTo(); }
    // Where the pulses reached the recorder: the half-height crossings of their rising edges, by frame.
    std::vector<double> recordedPulses() const { return recording.pulses(); }
    // The end of the last period the pulse client has written (jack_frame_time runs ahead of it while a
    // period is late).
    int64_t pulsedUpTo() const { return pulsedEnd.load(std::memory_order_acquire); }
    // The server stands still now: the next cycle that wakes more than 5 ms late is its return, and the
    // one after it tells the GPS time that JACK's frames lost.
    void expectStall() { stallExpected.store(true); }
    int stallsTaken() const { return stalls.load(); }
    // GPS frames minus JACK frames, and the JACK frame from which the latest stall's loss counts.
    int64_t gpsAhead() const { return shift.load(); }
    int64_t stallFrame() const { return lastStallFrame.load(); }

    gpsrig::CardRecording recording;
    bool ok = false;

private:
    static jack_client_t* open(const char* name, const std::string& server) {
        jack_status_t status{};
        return jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                                server.c_str());
    }

    // The server's first cycle after it stood still wakes late, and only the cycles after it tell what the
    // card lost: as late against the old pace, the driver started its count again and the card lost that
    // time; back on the old pace, it ran the cycles it missed at once and lost nothing. Taken from the late
    // cycle alone, the loss counted a period the driver then caught up: GPS time ran that far ahead of the
    // wall clock, and a pulse whose edge that period held was hidden from the decoder by time no card lost.
    // The least lateness of the cycles while the server settles (kSettleCycles) is the card's: a cycle whose
    // callback this process's busy threads held up comes later than the card's pace, never sooner. No pulse
    // edge is given until it is known.
    static constexpr int kSettleCycles = 6;
    static int pulseCycle(jack_nframes_t n, void* self) {
        auto* rig = static_cast<PulseRig*>(self);
        auto* out = static_cast<float*>(jack_port_get_buffer(rig->pulsePort, n));
        const int64_t jackFirst = static_cast<int64_t>(jack_last_frame_time(rig->pulser));
        const auto wokeUsecs = static_cast<double>(jack_get_time());
        bool inDoubt = false;
        if (rig->paceWokeUsecs > 0.0 && rig->stallExpected.load()) {
            const double expected =
                rig->paceWokeUsecs + static_cast<double>(jackFirst - rig->paceCycleFirst) * 1e6 / 192000.0;
            const double late = wokeUsecs - expected;
            if (rig->settlingCycles == 0) {
                if (late > 5000.0) {
                    rig->settlingCycles = 1;
                    rig->leastLateUsecs = std::numeric_limits<double>::infinity();
                    rig->shiftBeforeStall = rig->shift.load();
                    inDoubt = true;
                }
            } else {
                inDoubt = true;
                rig->leastLateUsecs = std::min(rig->leastLateUsecs, late);
                const int64_t lost = rig->leastLateUsecs > 5000.0 ? std::llround(rig->leastLateUsecs * 192000.0 / 1e6) : 0;
                rig->shift.store(rig->shiftBeforeStall + lost);
                if (rig->settlingCycles == 1) {
                    rig->lastStallFrame.store(jackFirst);
                }
                if (++rig->settlingCycles > kSettleCycles) {
                    rig->settlingCycles = 0;
                    rig->stallExpected.store(false);
                    rig->stalls.fetch_add(1);
                }
            }
        }
        if (rig->settlingCycles == 0) {
            rig->paceWokeUsecs = wokeUsecs;
            rig->paceCycleFirst = jackFirst;
        }
        const int64_t first = jackFirst + rig->shift.load();
        const int64_t o = rig->origin.load();
        for (jack_nframes_t i = 0; i < n; ++i) {
            const int64_t f = first + i;
            double v = 0.0;
            if (o > 0 && f >= o - 8 && f < rig->end.load()) {
                const int64_t k = (f - o + 96000) / 192000;  // the nearest pulse
                const int64_t edge = o + k * 192000;
                // A pulse whose edge was not given (it began in time the card lost, or in a cycle in doubt)
                // is not given at all.
                const bool beginsHere = gpstest::edge(static_cast<double>(first - 1 - edge)) == 0.0;
                if (k <= rig->givenPulse || (!inDoubt && beginsHere)) {
                    v = gpstest::pulse(static_cast<double>(f), static_cast<double>(edge), kPulseWidth, kPulseHeight);
                    if (v > 0.0) {
                        rig->givenPulse = std::max(rig->givenPulse, k);
                    }
                }
            }
            out[i] = static_cast<float>(v);
        }
        rig->pulsedEnd.store(first + n, std::memory_order_release);
        return 0;
    }

    static int recordCycle(jack_nframes_t n, void* self) {
        auto* rig = static_cast<PulseRig*>(self);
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
    std::atomic<int64_t> origin{0};
    std::atomic<int64_t> end{INT64_MAX};
    std::atomic<int64_t> pulsedEnd{0};
    std::atomic<bool> stallExpected{false};
    std::atomic<int64_t> shift{0};
    std::atomic<int64_t> lastStallFrame{0};
    std::atomic<int> stalls{0};
    // The last cycle at the server's pace (before a stall's late one), and the cycles since that late one
    // while the loss settles (0: none), the least lateness among them and the shift before the stall.
    double paceWokeUsecs = 0.0;
    int64_t paceCycleFirst = 0;
    int settlingCycles = 0;
    double leastLateUsecs = 0.0;
    int64_t shiftBeforeStall = 0;
    int64_t givenPulse = -1;  // the latest pulse whose edge was given
};

// The receiver names each second 150 ms after its pulse (pulse 0 is second firstSecond of the day), on the
// card's clock as the pulses are: the test's GPS time is the card's frame count.
class NmeaSender {
public:
    NmeaSender(PulseRig& rig, PseudoTerminal& line, uint32_t firstSecond)
        : rig(rig), line(line), firstSecond(firstSecond) {
        thread = std::thread([this] { run(); });
    }
    ~NmeaSender() {
        running.store(false);
        thread.join();
    }

private:
    void run() {
        int64_t sent = 0;
        while (running.load()) {
            line.drain();
            const int64_t due = static_cast<int64_t>(rig.pulseFrame(sent)) + kNmeaDelay;
            if (rig.pulseFrame(0) > 0.0 && rig.pulsedUpTo() >= due) {
                line.write(nmeaBurst(firstSecond + static_cast<uint32_t>(sent)));
                ++sent;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    PulseRig& rig;
    PseudoTerminal& line;
    uint32_t firstSecond;
    std::atomic<bool> running{true};
    std::thread thread;
};

// The longest stretch without RDS in the recorded multiplex over [from, to), in frames. The click track is
// silent between its clicks, but the RDS subcarrier runs through every sample the stream carries: where
// the output buffer plays bare pilot, it is gone. Energy around 57 kHz in Hann-windowed 0.5 ms windows every
// 0.25 ms, against the median window: any gap of 1 ms holds a whole window.
int64_t longestRdsGap(const PulseRig& rig, int64_t from, int64_t to) {
    constexpr int kWindow = 96;
    constexpr int kStep = 48;
    std::vector<double> energy;
    for (int64_t start = from; start + kWindow <= to; start += kStep) {
        double e = 0.0;
        for (const double hz : {55000.0, 56000.0, 57000.0, 58000.0, 59000.0}) {
            double re = 0.0;
            double im = 0.0;
            for (int i = 0; i < kWindow; ++i) {
                const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * (i + 0.5) / kWindow);
                const double a = 2.0 * M_PI * hz * static_cast<double>(start + i) / audiotest::kMpxRate;
                const double x = w * rig.at(start + i);
                re += x * std::cos(a);
                im += x * std::sin(a);
            }
            e += re * re + im * im;
        }
        energy.push_back(e);
    }
    if (energy.empty()) {
        return 0;
    }
    std::vector<double> sorted = energy;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double floor = 0.02 * sorted[sorted.size() / 2];
    int64_t longest = 0;
    int64_t run = 0;
    for (const double e : energy) {
        run = e < floor ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    // A run of n quiet windows spans (n - 1) steps plus a window.
    return longest == 0 ? 0 : (longest - 1) * kStep + kWindow;
}

// The notification of stream that the writer overwrote while the card stood still: the packets came on time.
const std::string kCardStoodStill = "stood still while the stream went on";

// The texts of the notifications that tell of packets that arrived too late. Each names the stream
// timestamps of its loss, so a later loss never repeats an earlier one's text.
std::set<std::string> tooLateNotices(int webPort) {
    const std::vector<std::string> texts = audiotest::notificationsWith(webPort, "too late");
    return {texts.begin(), texts.end()};
}

std::vector<std::string> newTooLateNotices(int webPort, const std::set<std::string>& before) {
    std::vector<std::string> fresh;
    for (const std::string& notice : tooLateNotices(webPort)) {
        if (before.count(notice) == 0) {
            fresh.push_back(notice);
        }
    }
    return fresh;
}

// The playout delay changed through the JSON interface while the output is locked, and followed until the
// marked samples play steadily again, with the lock shown.
struct DelayStep {
    bool accepted = false;  // the decoder took the new delay
    bool settled = false;   // three marks in a row at one place, with the lock shown
    double before = 0.0;    // the marked samples against the old target, in frames
    double shift = 0.0;     // of the marked samples against before the change, in frames
    int64_t longestGap = 0; // frames without RDS from the change until settled
    std::string tooLate;    // a notification posted after the change of packets that arrived too late
    std::string path;       // offsets against the new target, per pulse
};

DelayStep changeDelayWhileLocked(const PulseRig& rig, int webPort, double fromSeconds, double toSeconds) {
    DelayStep step;
    const double from = fromSeconds * audiotest::kMpxRate;
    const double to = toSeconds * audiotest::kMpxRate;
    // Where the marks come out against the old target once two in a row agree (the fine adjustment may
    // still be closing the last few frames).
    const auto offsetAt = [&](int64_t pulse, double delay) {
        return clickCentre(rig, rig.pulseFrame(pulse) + delay) - rig.pulseFrame(pulse) - delay;
    };
    const auto played = [&](int64_t pulse, double delay) {
        return rig.pulseFrame(pulse) + delay + 0.4 * audiotest::kMpxRate < static_cast<double>(rig.recordedUpTo());
    };
    int64_t k = 0;
    const auto steadyBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        while (played(k + 1, from)) {
            ++k;
        }
        step.before = offsetAt(k, from);
        if (std::fabs(step.before - offsetAt(k - 1, from)) <= 0.5 || std::chrono::steady_clock::now() > steadyBy) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const double before = step.before;
    // Notifications stay until dismissed: only one posted from here on tells of this change.
    const std::set<std::string> noticesBefore = tooLateNotices(webPort);
    const int64_t changedAt = rig.recordedUpTo();
    char value[16];
    std::snprintf(value, sizeof value, "%.2f", toSeconds);
    const std::string set = std::string("/json-1/{\"4648\":{\"new_value\":\"") + value + "\"}}";
    audiotest::httpGet(webPort, set);
    const std::string now = jsonValue(audiotest::httpGet(webPort, "/json-1/{\"4648\":{}}"), 4648);
    step.accepted = !now.empty() && std::fabs(std::atof(now.c_str()) - toSeconds) < 1e-4;
    // The first mark whose old and new targets both lie after the change.
    while (rig.pulseFrame(k) + std::min(from, to) < static_cast<double>(changedAt)) {
        ++k;
    }
    std::vector<double> offsets;
    const double cardLimit = static_cast<double>(changedAt) + 30.0 * audiotest::kMpxRate;
    const auto wallLimit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int lockState = -1;
    while (static_cast<double>(rig.recordedUpTo()) < cardLimit && std::chrono::steady_clock::now() < wallLimit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        lockState = lockStateOf(jsonValue(audiotest::httpGet(webPort, "/json-1/{\"13032\":{}}"), 13032));
        while (rig.pulseFrame(k) + to + 0.4 * audiotest::kMpxRate < static_cast<double>(rig.recordedUpTo())) {
            const double target = rig.pulseFrame(k) + to;
            offsets.push_back(clickCentre(rig, target) - target);
            char text[32];
            std::snprintf(text, sizeof text, "%.1f ", offsets.back());
            step.path += std::isnan(offsets.back()) ? "- " : text;
            ++k;
        }
        const size_t n = offsets.size();
        const auto steady = [&](size_t i) { return std::fabs(offsets[i] - offsets[n - 1]) <= 0.5; };
        if (lockState == 1 && n >= 3 && steady(n - 2) && steady(n - 3)) {
            step.settled = true;
            break;
        }
    }
    if (!offsets.empty()) {
        step.shift = offsets.back() + to - (before + from);
    }
    const int64_t scanFrom = changedAt - static_cast<int64_t>(0.2 * audiotest::kMpxRate);
    step.longestGap = longestRdsGap(rig, scanFrom, rig.recordedUpTo());
    const std::vector<std::string> fresh = newTooLateNotices(webPort, noticesBefore);
    step.tooLate = fresh.empty() ? std::string() : fresh.front();
    return step;
}

// What a run against the test receiver does: the playout delay it plays with, whether it changes the delay
// once locked, and the stalls of the sound server (SIGSTOP, then SIGCONT after the given seconds) that the
// locked output then rides out.
struct ReceiverTrial {
    double delay = kPlayoutDelaySeconds;
    bool delaySteps = true;
    std::vector<double> stalls;
};

// A stall of the sound server under the locked output, and what the output made of it.
struct StallOutcome {
    double seconds = 0.0;     // the server stood still (asked)
    bool seen = false;        // the pulse rig saw the server's cycles stop
    int64_t lostFrames = 0;   // GPS time the card's frames lost, in frames
    int measured = 0;         // marked samples measured from 3 s after the stall on
    int exact = 0;            // of them, played within a frame of their targets
    std::string path;         // their offsets against the targets (pilot phase), frames
    double worstPilotHz = 0.0;  // the largest half-second mean offset of the pilot from 19 kHz around the stall
    double skipsTold = 0.0;   // stream samples the decoder's log says the stall skipped
    int returnsTold = 0;      // returns of the GPS time line told of a gap as long as half the stall or longer
    int returnLines = 0;      // its "Sound card back" lines, those of a loaded machine's late cycles too
    double junction = 0.0;    // the JACK frame at which the server stood still
    std::string told;         // what the decoder logged of GPS, pulses, NMEA and its card meanwhile
    std::string tooLate;      // a notification posted after the stall of packets that arrived too late
    std::string cardStill;    // one of stream the card's stall let the writer overwrite
};

// The lines of the decoder's log file.
std::vector<std::string> logLines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The returns that a "Sound card back" line of the GPS time line tells of a gap of `least` seconds or more.
// A sound server kept from a CPU for a few ms is a gap of the card too, which the output takes up and tells;
// the log sums up repeats of the line within 10 s ("... repeated N times in the last 10 s: gaps of the card
// A to B s, S s in all"), where the text's own figure is the latest gap's only.
int stallReturnsIn(const std::string& text, double least) {
    const size_t tally = text.find("repeated ");
    if (tally != std::string::npos) {
        const int repeats = std::atoi(text.c_str() + tally + 9);
        const size_t range = text.find("gaps of the card ", tally);
        if (range == std::string::npos) {
            return repeats;  // no range told: every repeat counts
        }
        double shortest = 0.0;
        double longest = 0.0;
        if (std::sscanf(text.c_str() + range + 17, "%lf to %lf", &shortest, &longest) != 2) {
            return repeats;
        }
        return shortest >= least ? repeats : (longest >= least ? 1 : 0);
    }
    const size_t after = text.find("back after ");
    return after != std::string::npos && std::atof(text.c_str() + after + 11) >= least ? 1 : 0;
}

StallOutcome rideOutStall(PulseRig& rig, const audiotest::JackDummyServer& server, int webPort,
                          double stallSeconds, double delay, std::atomic<int64_t>& stalledSinceNs,
                          const std::filesystem::path& log) {
    constexpr double kProgrammeDelay = 7.5;
    const double rate = audiotest::kMpxRate;
    StallOutcome o;
    o.seconds = stallSeconds;
    const size_t linesBefore = logLines(log).size();
    // Notifications stay until dismissed: only one posted from here on tells of this stall.
    const std::set<std::string> noticesBefore = tooLateNotices(webPort);
    const std::vector<std::string> stillBefore = audiotest::notificationsWith(webPort, kCardStoodStill);
    const int stallsBefore = rig.stallsTaken();
    const int64_t aheadBefore = rig.gpsAhead();
    stalledSinceNs.store(std::chrono::steady_clock::now().time_since_epoch().count());
    const int64_t stoodAt = rig.recordedUpTo();
    o.seen = server.stall();
    // Only once the server stands still: a cycle that a busy machine woke late just before would be taken
    // for the stall's.
    if (o.seen) {
        rig.expectStall();
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(stallSeconds));
    server.resume();
    // From here the card's frames and the time the rig adds for the stall are the station's clock again.
    stalledSinceNs.store(0);
    if (!o.seen) {
        return o;
    }
    // The server's first cycles after the stall tell what the card lost.
    const bool late = waitUntil([&] { return rig.stallsTaken() > stallsBefore; }, 3000);
    o.lostFrames = rig.gpsAhead() - aheadBefore;
    const int64_t junction = late ? rig.stallFrame() : stoodAt;
    o.junction = static_cast<double>(junction);
    const auto until = junction + static_cast<int64_t>(9.0 * rate);
    waitUntil([&] { return rig.recordedUpTo() > until + static_cast<int64_t>(0.5 * rate); }, 30000);
    // The marked samples of the pulses after the stall whose targets lie 3 to 9 s after it.
    for (const double pulse : rig.recordedPulses()) {
        const double target = pulse + delay * rate;
        if (pulse < static_cast<double>(junction) || target < static_cast<double>(junction) + 3.0 * rate ||
            target > static_cast<double>(until)) {
            continue;
        }
        const double click = clickCentre(rig, target) - target;
        const double pilot = pilotOffset(rig, target);
        ++o.measured;
        o.exact += std::fabs(click - kProgrammeDelay - pilot) < 4.0 && std::fabs(pilot) <= 1.0 ? 1 : 0;
        char figure[48];
        std::snprintf(figure, sizeof figure, "%.2f (click %.1f) ", pilot, click);
        o.path += figure;
    }
    // The pilot in half-second means from 3 s before the stall to 9 s after it, without the 10 ms blocks at
    // the stall, where the programme steps.
    const auto from = junction - static_cast<int64_t>(3.0 * rate);
    std::vector<float> span(static_cast<size_t>(until - from));
    for (size_t i = 0; i < span.size(); ++i) {
        span[i] = rig.at(from + static_cast<int64_t>(i));
    }
    const audiotest::PilotTrack track =
        audiotest::trackPilot(span, 0, span.size() / audiotest::PilotTrack::kBlock);
    const auto junctionBlock = static_cast<size_t>((junction - from) / static_cast<int64_t>(audiotest::PilotTrack::kBlock));
    for (size_t w = 1; w + 50 <= track.offsetHz.size(); w += 50) {
        double sum = 0.0;
        int n = 0;
        for (size_t b = w; b < w + 50; ++b) {
            if (b + 1 < junctionBlock || b > junctionBlock + 2) {
                sum += track.offsetHz[b];
                ++n;
            }
        }
        if (n >= 25) {
            o.worstPilotHz = std::max(o.worstPilotHz, std::fabs(sum / n));
        }
    }
    // "Sound card back after ... on GPS time; ..." once, "... finds N frames lost: S samples (...) of the stream
    // were skipped" at the next pulse.
    const auto readTold = [&] {
        o.told.clear();
        o.returnLines = 0;
        o.returnsTold = 0;
        o.skipsTold = 0.0;
        const std::vector<std::string> lines = logLines(log);
        for (size_t i = linesBefore; i < lines.size(); ++i) {
            const std::string& text = lines[i];
            for (const char* part : {"GPS", "NMEA", "pulse", "Sound card", "Buffer", "overwritten", "Setting readpos"}) {
                if (text.find(part) != std::string::npos) {
                    o.told += text + "\n";
                    break;
                }
            }
            if (text.find("keeps its place on GPS time") != std::string::npos) {
                ++o.returnLines;
                o.returnsTold += stallReturnsIn(text, stallSeconds / 2.0);
            }
            if (text.find("after the sound card's gap finds") == std::string::npos) {
                continue;
            }
            const size_t end = text.find(" samples (");
            const size_t begin = text.rfind(' ', end - 1) + 1;
            o.skipsTold += std::atof(text.substr(begin, end - begin).c_str());
        }
    };
    // A return that came within 10 s of one before it (a loaded machine's late cycle) is counted by the log
    // and written in the summary at the end of that interval, which can lie beyond the span measured.
    constexpr int kSummaryMs =
        static_cast<int>(SonmarixLogger::RepeatSummary::kIntervalTicks / (platform::kTicksPerSecond / 1000)) + 1000;
    waitUntil([&] {
        readTold();
        return o.returnsTold > 0;
    }, kSummaryMs);
    const std::vector<std::string> fresh = newTooLateNotices(webPort, noticesBefore);
    o.tooLate = fresh.empty() ? std::string() : fresh.front();
    const std::vector<std::string> still = audiotest::notificationsWith(webPort, kCardStoodStill);
    for (const std::string& notice : still) {
        if (std::find(stillBefore.begin(), stillBefore.end(), notice) == stillBefore.end()) {
            o.cardStill = notice;
        }
    }
    return o;
}

void lockToTheTestReceiver(audiotest::MachineWatch& machine, const ReceiverTrial& trial) {
    // The dummy card in JACK's synchronous mode: the server waits for every client each period instead of
    // skipping one that is late, so the decoder loses no input frame between two pulses (a real card does
    // not either). On a loaded machine the card's clock then runs slow, which the pulses follow; with short
    // periods every client's wake-up each few milliseconds slowed it to a twentieth of its rate.
    audiotest::JackDummyServer server("gps", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    PseudoTerminal line;
    ASSERT_FALSE(line.path.empty());
    const double delay = trial.delay;
    // Seconds of the stream after the lock: the delay steps and the stalls.
    const int afterLock = (trial.delaySteps ? kDelayChangeSeconds : 0) + kStallSeconds * static_cast<int>(trial.stalls.size());
    PulseRig rig(server.name, static_cast<int64_t>((74.0 + delay + afterLock) * 192000));
    ASSERT_TRUE(rig.ok);

    testsupport::TempDir home;
    const int port = testsupport::freeUdpPort();
    const int webPort = testsupport::freeTcpPort();
    {
        std::ofstream ini(home.path() / "Sonmarix_Decoder.ini");
        ini << "[Web interface]\nPort=" << webPort << "\n"
            << "[Ardune Sonmarix Decoder]\nArdune Sonmarix Enabled=1\nArdune Sonmarix Port=" << port << "\n"
            << "Delay=" << delay << "\n"
            << "Enable GPS synchronization=1\nArdune Sonmarix GPS NMEA device=Other input\n"
            << "Ardune Sonmarix GPS NMEA device name=" << line.path << "\n";
    }
    const std::vector<std::string> env = testsupport::childEnvironment(
        {"HOME=" + home.str(), "TZ=UTC0", "PATH=/usr/bin:/bin", "JACK_DEFAULT_SERVER=" + server.name,
         "JACK_NO_START_SERVER=1"});

    const pid_t decoder = audiotest::spawnTiedProgram({SONMARIX_DECODER_PATH}, (home.path() / "decoder.out").string(), &env);
    ASSERT_NE(decoder, 0);
    machine.followDecoder(decoder);

    // Stream sample kMarkTimestamp (a whole codec value) begins second kFirstMarkedSecond, and every
    // 192,000 samples the next; each marked sample carries a click. The stream, coded when the tests were
    // built, is sent on the card's clock, so that the unaligned output plays each marked sample at a steady
    // frame; the trial needs kStreamSeconds of it.
    constexpr int64_t kMarkTimestamp = gpsrig::kMarkTimestamp;
    static_assert(kFirstMarkedSecond == gpsrig::kFirstMarkedSecond);
    const int kStreamSeconds = 65 + afterLock;
    audiotest::CardPacedRelay relay;
    audiotest::takeBuiltStream(audiotest::gpsClickStream(), kStreamSeconds, relay.datagrams);
    const bool connected = !relay.datagrams.empty() && waitUntil([&] { return rig.connect(); }, 30000);
    std::atomic<bool> relaying{true};
    // The station's clock: the card's frames, and GPS time while the sound server stands still.
    std::atomic<int64_t> stalledSinceNs{0};
    std::atomic<int64_t> stationFrames{0};
    const auto stationClock = [&] {
        int64_t frames = rig.recordedUpTo() + rig.gpsAhead();
        const int64_t since = stalledSinceNs.load();
        if (since != 0) {
            const auto standing = std::chrono::steady_clock::now().time_since_epoch().count() - since;
            frames += static_cast<int64_t>(static_cast<double>(standing) * 1e-9 * audiotest::kMpxRate);
        }
        // Never back: the rig adds the stall's time when the server's first cycle after it wakes.
        int64_t last = stationFrames.load();
        while (frames > last && !stationFrames.compare_exchange_weak(last, frames)) {
        }
        return std::max(frames, last);
    };
    int64_t streamStart = 0;
    std::thread relayThread;
    if (connected) {
        // Past the decoder's start-up, which slows the card.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        streamStart = rig.recordedUpTo();
        relayThread = std::thread([&] {
            relay.play(port, audiotest::gpsClickStream().seconds, audiotest::kMpxRate, stationClock, relaying);
        });
    }

    // Without pulses the output follows the stream clock. Where it plays the first marked sample it hears
    // places the GPS receiver: its pulses come kPulseOffset frames later than they would for the current
    // timing, so the alignment must delay the output by that much. The offset takes two coarse steps
    // (0.5 % of a second, about 955 frames each) and leaves the relaxed steps that follow (480, 240, ...
    // frames) a remainder of about 1,100 frames to close, so that the fine adjustment (about 20 frames a
    // second) has only a few seconds left to do.
    constexpr double kPulseOffset = 3000.0;
    const double firstGuess = static_cast<double>(streamStart + kMarkTimestamp) + (delay + 0.25) * audiotest::kMpxRate;
    // The place is taken once the output plays steadily: two marked samples in a row within kSteadyFrames
    // of one place (the card's clock against the stream's moves it a few frames a second). On a loaded
    // machine the stream's first packets can come too late, and the output then starts again later.
    constexpr double kSteadyFrames = 50.0;
    double firstClick = std::nan("");
    double previousClick = std::nan("");
    for (int64_t heard = 0; connected && heard < 8 && std::isnan(firstClick); ++heard) {
        const double guess = firstGuess + static_cast<double>(heard) * audiotest::kMpxRate;
        waitUntil([&] { return static_cast<double>(rig.recordedUpTo()) > guess + 0.4 * audiotest::kMpxRate; }, 15000);
        const double click = clickCentre(rig, guess) - static_cast<double>(heard) * audiotest::kMpxRate;
        if (!std::isnan(click) && !std::isnan(previousClick)) {
            if (std::fabs(click - previousClick) <= kSteadyFrames) {
                firstClick = click;
            } else {
                std::printf("before the pulses the output moved by %.1f frames between two marked samples\n",
                            click - previousClick);
            }
        }
        previousClick = click;
    }
    // Pulse 0 comes just after a marked sample plays (after a moment for the pulse rig to start), less the
    // part of a second of the delay, and names the second of the marked sample that is to play one delay
    // after it.
    const double wholeSeconds = std::ceil(delay);
    int64_t firstMark = 1;
    while (!std::isnan(firstClick) &&
           firstClick + static_cast<double>(firstMark - 1) * audiotest::kMpxRate < static_cast<double>(rig.now()) + 0.3 * audiotest::kMpxRate) {
        ++firstMark;
    }
    if (!std::isnan(firstClick)) {
        rig.startPulses(
            static_cast<int64_t>(std::llround(firstClick + static_cast<double>(firstMark - 1) * audiotest::kMpxRate +
                                              (wholeSeconds - delay) * audiotest::kMpxRate + kPulseOffset)));
    }
    NmeaSender nmea(rig, line, kFirstMarkedSecond + static_cast<uint32_t>(firstMark - 1 + static_cast<int64_t>(wholeSeconds)));

    // Polls the settings page's GPS status and, as the recording grows, finds where each marked sample
    // played against its pulse plus the playout delay: to a hundredth of a sample from the pilot's
    // phase, which tells the offset modulo one pilot period (10.1 frames), and from the click, whose centre
    // lies kProgrammeDelay behind the pilot (the codec path's own delay, the same in every locked second)
    // and picks the period. Ends once the lock has been shown and three marked samples in a row played
    // within kTolerance of their targets; then the pulses stop, and the lock must go.
    constexpr double kTolerance = 1.0;
    constexpr double kProgrammeDelay = 7.5;
    std::set<int> states;
    int state = -1;
    std::string lastStatus;
    bool nmeaShown = false;
    bool streamTimeShown = false;
    std::vector<double> errors;
    std::vector<double> pilotErrors;
    int64_t nextPulse = 0;
    bool measuring = true;
    auto poll = [&] {
        const std::string reply =
            audiotest::httpGet(webPort, "/json-1/{\"13032\":{},\"13024\":{},\"13025\":{},\"13030\":{},\"13033\":{}}");
        const std::string resample = jsonValue(reply, 13032);
        state = lockStateOf(resample);
        states.insert(state);
        nmeaShown = nmeaShown || (jsonValue(reply, 13024) == "1" && jsonValue(reply, 13025).rfind("12:0", 0) == 0);
        streamTimeShown = streamTimeShown || jsonValue(reply, 13030) == "1";
        lastStatus = resample + " | NMEA " + jsonValue(reply, 13025) + " | buffer " + jsonValue(reply, 13033);
        while (measuring && rig.pulseFrame(nextPulse) + (delay + 0.4) * audiotest::kMpxRate <
                               static_cast<double>(rig.recordedUpTo())) {
            const double target = rig.pulseFrame(nextPulse) + delay * audiotest::kMpxRate;
            errors.push_back(clickCentre(rig, target) - target);
            pilotErrors.push_back(pilotOffset(rig, target));
            ++nextPulse;
        }
    };
    auto alignedInARow = [&] {
        int run = 0;
        for (size_t k = 0; k < errors.size(); ++k) {
            const bool periodFound = std::fabs(errors[k] - kProgrammeDelay - pilotErrors[k]) < 4.0;
            run = periodFound && std::fabs(pilotErrors[k]) <= kTolerance ? run + 1 : 0;
        }
        return run >= 3;
    };
    // The receiver's time is the card's, and the lock follows the pulses: on a loaded machine the card runs
    // slow and the lock takes as many card seconds, but more wall seconds. The wait ends 12 s of the card
    // before the stream does, and within a bound on the wall clock that keeps the test inside CTest's limit.
    const double cardDeadline =
        static_cast<double>(rig.recordedUpTo()) + (kStreamSeconds - afterLock - 12) * audiotest::kMpxRate;
    const auto wallDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    const auto waitingForTheCard = [&](double frame, std::chrono::steady_clock::time_point wallLimit) {
        return static_cast<double>(rig.recordedUpTo()) < frame && std::chrono::steady_clock::now() < wallLimit;
    };
    bool locked = false;
    while (!std::isnan(firstClick) && waitingForTheCard(cardDeadline, wallDeadline)) {
        poll();
        locked = locked || state == 1;
        if (locked && nmeaShown && streamTimeShown && alignedInARow()) {
            break;
        }
        // A decoder that the machine kept from running for longer than it rides out before it locked is
        // judged on no failure of this attempt, which would be run again: on two busy cores waiting out the
        // bound for a lock that then never came took the better part of two minutes an attempt.
        if (!locked && machine.spoiled()) {
            std::printf("the machine kept the decoder from running before it locked (%s); this attempt ends here\n",
                        machine.describe().c_str());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const bool aligned = locked && alignedInARow();
    // The station runs on the card's frames, so a sound server that the machine held up before the lock cost
    // the station no time; a real card's gap is time lost all the same, and the stream-clocked output takes
    // it up as it should, in whole pilot cycles. The alignment then starts that far off the place it was
    // measured from and needs as long again to close it: on two busy cores a skip of 576 samples before
    // the lock left the fine adjustment 37 s, and the lock came as the stream ran out.
    for (const std::string& text : logLines(home.path() / "decoder.out")) {
        if (text.find("Sound card back after") != std::string::npos) {
            machine.keptFromRealTime("the sound server stood still before the lock and the output took up the "
                                     "time it lost: " + text);
            break;
        }
    }
    // The playout delay 10 ms longer and back again on the locked decoder: the programme plays on.
    struct NamedStep {
        const char* name;
        double shift;
        DelayStep step;
    };
    std::vector<NamedStep> delaySteps;
    if (aligned && trial.delaySteps) {
        delaySteps.push_back({"+10 ms", 1920.0, changeDelayWhileLocked(rig, webPort, delay, delay + 0.01)});
        if (delaySteps.back().step.settled) {
            delaySteps.push_back({"-10 ms", -1920.0, changeDelayWhileLocked(rig, webPort, delay + 0.01, delay)});
        }
        poll();  // past the pulses that played meanwhile
    }
    // The sound server stands still under the locked output; the pulses' frames run on GPS time after it.
    std::vector<StallOutcome> stalls;
    if (aligned) {
        measuring = false;
        for (const double seconds : trial.stalls) {
            stalls.push_back(rideOutStall(rig, server, webPort, seconds, delay, stalledSinceNs, home.path() / "decoder.out"));
        }
        nextPulse = 0;
        while (static_cast<double>(rig.pulseFrame(nextPulse)) < static_cast<double>(rig.recordedUpTo() + rig.gpsAhead())) {
            ++nextPulse;
        }
    }
    // Without pulses the output makes up a few, then has nothing to align to.
    int stateWithoutPulses = -1;
    measuring = false;
    if (aligned) {
        rig.stopPulses(static_cast<int64_t>(rig.pulseFrame(nextPulse + 2)) - 1000);
        const double until = rig.pulseFrame(nextPulse + 8);
        const auto wallLimit = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (waitingForTheCard(until, wallLimit) && stateWithoutPulses != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (static_cast<double>(rig.recordedUpTo()) > rig.pulseFrame(nextPulse + 3)) {
                poll();
                stateWithoutPulses = state;
            }
        }
    }
    relaying.store(false);
    if (relayThread.joinable()) {
        relayThread.join();
    }
    machine.noteRelay(relay.lateSeconds, port);
    kill(decoder, SIGTERM);
    if (testsupport::waitForProcessExit(decoder) == -1) {
        std::ifstream out(home.path() / "decoder.out");
        ADD_FAILURE() << "the decoder did not end within " << testsupport::kDecoderStartStopLimit.count()
                      << " s of SIGTERM; "
                      << testsupport::decoderProgress(
                             decoder, std::string((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>()));
        kill(decoder, SIGKILL);
        waitpid(decoder, nullptr, 0);
    }
    if (!aligned) {
        std::ifstream log(home.path() / "decoder.out");
        std::string text;
        int shown = 0;
        while (std::getline(log, text) && shown < 60) {
            if (text.find("ALSA lib") != std::string::npos || text.find(" JACK: ") != std::string::npos) {
                continue;  // the sound libraries looking for cards and servers that a test machine does not have
            }
            if (text.find("NMEA") != std::string::npos || text.find("GPS") != std::string::npos ||
                text.find("pulse") != std::string::npos || text.find("error:") != std::string::npos ||
                text.find("critical:") != std::string::npos) {
                std::printf("decoder: %s\n", text.c_str());
                ++shown;
            }
        }
    }
    ASSERT_FALSE(relay.datagrams.empty()) << "the stream could not be read";
    ASSERT_TRUE(connected) << "the decoder's PortAudio ports never appeared";
    ASSERT_FALSE(std::isnan(firstClick)) << "the stream's first marked sample was not heard";
    std::string path;
    for (const double e : errors) {
        char figure[32];
        std::snprintf(figure, sizeof figure, "%.2f ", e);
        path += std::isnan(e) ? "- " : figure;
    }
    std::string pilotPath;
    for (const double e : pilotErrors) {
        char figure[32];
        std::snprintf(figure, sizeof figure, "%.2f ", e);
        pilotPath += std::isnan(e) ? "- " : figure;
    }
    path = "click " + path + "| pilot " + pilotPath;
    std::printf("marked sample against pulse + delay, per pulse: %s\n", path.c_str());
    // The test's own reference: the recorder, in the same cycle as the decoder's card, gets each pulse's
    // edge exactly where the pulse client put it on the card's frame count.
    const std::vector<double> echoed = rig.recordedPulses();
    EXPECT_GE(echoed.size(), 8u) << "the recorder saw too few pulses";
    for (size_t k = 0; k < echoed.size() && (rig.stallsTaken() == 0 || echoed[k] < stalls.front().junction); ++k) {
        EXPECT_NEAR(echoed[k], rig.pulseFrame(static_cast<int64_t>(k)), 0.01) << "pulse " << k;
    }

    EXPECT_TRUE(nmeaShown) << "the NMEA lamp and time never showed; last status: " << lastStatus;
    EXPECT_TRUE(streamTimeShown) << "the stream's GPS time never showed";
    // Before the alignment starts (the pulses must prove steady first) each marked sample plays the offset
    // too early: the output follows the stream clock steadily.
    const auto firstFound = std::find_if(errors.begin(), errors.end(), [](double e) { return !std::isnan(e); });
    ASSERT_NE(firstFound, errors.end()) << "no marked sample was heard after the pulses started";
    EXPECT_NEAR(*firstFound, -kPulseOffset, 300.0) << path;
    EXPECT_TRUE(locked) << "the lock was never shown; last status: " << lastStatus << "; " << path;
    EXPECT_TRUE(aligned) << "the marked samples never played at their pulses: " << path;
    if (aligned) {
        EXPECT_EQ(stateWithoutPulses, 0) << "the lock outlived the pulses; last status: " << lastStatus;
        for (const auto& [name, shift, s] : delaySteps) {
            const DelayStep* step = &s;
            std::printf("delay %s: marked samples moved by %.2f frames (from %.2f), longest gap without RDS %.2f ms; "
                        "per pulse: %s\n",
                        name, step->shift, step->before, static_cast<double>(step->longestGap) / 192.0,
                        step->path.c_str());
            EXPECT_TRUE(step->accepted) << name << ": the decoder did not take the delay";
            EXPECT_TRUE(step->settled) << name << ": the marked samples never settled at the new delay: " << step->path;
            EXPECT_NEAR(step->shift, shift, 1.0) << name;
            EXPECT_LT(step->longestGap, 192) << name << ": the programme paused";
            EXPECT_EQ(step->tooLate, "") << name << ": audio reported lost as too late";
        }
        ASSERT_EQ(stalls.size(), trial.stalls.size());
        for (const StallOutcome& st : stalls) {
            std::printf("stall of %.1f s: %lld frames of GPS time lost, %.0f samples told skipped in %d return(s) "
                        "(%d lines of returns told in all); pilot within %.3f Hz of 19 kHz; marked samples from 3 s "
                        "after: %s; notified: %s\n",
                        st.seconds, static_cast<long long>(st.lostFrames), st.skipsTold, st.returnsTold,
                        st.returnLines, st.worstPilotHz, st.path.c_str(),
                        (st.cardStill + (st.tooLate.empty() ? "" : " / " + st.tooLate)).c_str());
            EXPECT_TRUE(st.seen) << "the sound server did not stand still";
            EXPECT_GE(st.measured, 4) << st.seconds << " s: too few marked samples measured";
            EXPECT_EQ(st.exact, st.measured) << st.seconds << " s: not sample-exact 3 s after the stall: " << st.path
                                             << "\nthe decoder's log meanwhile:\n" << st.told;
            EXPECT_LT(st.worstPilotHz, 2.05) << st.seconds << " s: the pilot left 19 kHz +-2 Hz";
            EXPECT_EQ(st.returnsTold, 1) << st.seconds << " s: the stall's return was not told once; the decoder's log "
                                         << "meanwhile:\n" << st.told;
            EXPECT_NEAR(st.skipsTold, static_cast<double>(st.lostFrames), 2.0)
                << st.seconds << " s: the log told another skip than the stall's; the decoder's log meanwhile:\n"
                << st.told;
            EXPECT_EQ(st.tooLate, "") << st.seconds << " s: the card's stall was told as packets that came too late";
            // The locked output keeps about a delay in its ring of two: a stall that lost more than that
            // (and the server's period) let the writer run past the reader.
            if (static_cast<double>(st.lostFrames) > (trial.delay + 0.2) * audiotest::kMpxRate) {
                EXPECT_NE(st.cardStill, "") << st.seconds << " s: no notification told of the stream the card's stall "
                                            << "let the writer overwrite";
            }
        }
    }
}

// A trial of the whole decoder against the test receiver, run again on a machine that kept it from running.
void tryTheTestReceiver(const ReceiverTrial& trial) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "real-time playout: a decoder built with ThreadSanitizer cannot keep up with the card";
#endif
    audiotest::judgeUnspoiled(trial.delay, [&](audiotest::MachineWatch& machine) { lockToTheTestReceiver(machine, trial); });
}

// The lock, then the delay 10 ms longer and back again, then the stalls, all on one locked decoder: the lock
// takes the better part of a minute, and each later step starts from a decoder locked as a decoder of its
// own would be (the delay back where it was, the marked samples at their pulses).
// The locked output's sound server stands still (SIGSTOP) for 0.1 s and, later, for 1.5 s, while GPS time
// and the station's stream go on, at a playout delay of 1 s. The output ring holds twice the delay, and the
// locked output keeps it filled about a delay, so the stall of 1.5 s lets the stream's writer run about half
// a second past the reader that waits for the card; the one of 0.1 s stays within the ring's room. The
// output takes up its place on GPS time at once: its marked samples play at their pulses from 3 s after
// each stall, the pilot stays within 19 kHz +-2 Hz throughout, and the log tells once what each stall
// skipped, as much as GPS time ran on meanwhile; where the writer ran past the reader, pilot stands in for
// the stream that was overwritten, sample for sample, what the ring still holds plays at its frames, and
// the notification names the card's stall, not packets that came too late (they came on time). Before the
// fixes the output played on where each stall left it and the coarse adjustment (0.5 %, 95 Hz of the
// pilot) took it back; and the reader played the lap just written, ran dry at the writer and was placed
// one delay behind it, a jump the time line never accounted for: the marked samples played up to 4 frames
// off 3 s after the stall, and the pilot went 5.5 Hz off 19 kHz. (The lock at other delays:
// GpsEndToEnd.LocksWithEveryDelayTheSettingsAllow, and below half a second.)
TEST(GpsDecoderRun, LocksToThePulsesAndNmeaTimeOfATestReceiverAndKeepsItsPlaceAcrossStalls) {
    tryTheTestReceiver(ReceiverTrial{.delay = 1.0, .delaySteps = true, .stalls = {0.1, 1.5}});
}

// With a playout delay of half a second each pulse has played before the next one comes. The output locks
// and plays the marked samples at their pulses all the same. Before the fix the pulse that the time line
// made up in the next one's place left the pulses marked unsteady: "Acquired GPS lock" never came.
TEST(GpsDecoderRun, LocksWithAPlayoutDelayOfHalfASecond) {
    tryTheTestReceiver(ReceiverTrial{.delay = 0.5, .delaySteps = false, .stalls = {}});
}

// GPS synchronisation on with nothing connected: no NMEA device, no pulses at the card's input, while the
// stream carries GPS marks. Each readout says what is missing or what the stream carries, and the no-lock
// notification says it in words and keeps the date it was first reported at while it does not change,
// also while the decoder's packet processing is held up as on a busy machine; once dismissed it stays
// dismissed. Then the card is lost (its JACK server killed) while the stream goes on: the stream's GPS
// readouts follow the stream still, and when a stream without marks takes its place the readouts and the
// notification say so together. When that stream ends, the outage is one notification, dated when it was
// first told, whose duration grows in place.
TEST(GpsDecoderRun, WithNothingConnectedTheReadoutsSayWhatIsMissing) {
    audiotest::JackDummyServer server("gpsnone", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    audiotest::DecoderProcess decoder(server.name, 1.0,
                                      "Enable GPS synchronization=1\n" + audiotest::kFmOutputOnJackCard, false,
                                      audiotest::preloading(SONMARIX_THREAD_FAULTS_PATH, {"SONMARIX_TEST_HOLD_SECONDS=3"}));
    ASSERT_TRUE(decoder.started());
    TonesBeside coder(decoder, 60, true, "streamgen.out");
    ASSERT_TRUE(coder.started());

    // 13027: the pulses readout, 13030 and 13031: the stream time's lamp and readout.
    std::string reply;
    const auto readouts = [&] {
        reply = audiotest::httpGet(decoder.webPort, "/json-1/{\"13027\":{},\"13030\":{},\"13031\":{}}");
        return jsonValue(reply, 13031).rfind("12:0", 0) == 0;
    };
    ASSERT_TRUE(waitUntil(readouts, audiotest::kDecoderStartStopMs)) << reply << "\n" << decoder.outputTail(3000, true);
    std::printf("GPS 1 PPS pulses: \"%s\", stream time: \"%s\"\n", jsonValue(reply, 13027).c_str(),
                jsonValue(reply, 13031).c_str());
    EXPECT_EQ(jsonValue(reply, 13027), "No pulses");
    EXPECT_EQ(jsonValue(reply, 13030), "1");
    EXPECT_NE(jsonValue(reply, 13031).find("(not yet matched to local GPS)"), std::string::npos) << reply;

    const auto lockNotice = [&] {
        const std::vector<std::string> texts = audiotest::notificationsWith(decoder.webPort, "No GPS lock");
        return texts.empty() ? std::string() : texts.front();
    };
    // The report follows the readouts at the sound-card supervisor's next pass, about a second later.
    std::string first;
    ASSERT_TRUE(waitUntil([&] { return (first = lockNotice()).find("the stream carries GPS time") != std::string::npos; },
                          10000))
        << first << "\n" << decoder.outputTail(3000, true);
    std::printf("the lock notification: %s\n", first.c_str());
    EXPECT_NE(first.find("no NMEA data"), std::string::npos) << first;
    EXPECT_NE(first.find("no pulses"), std::string::npos) << first;
    EXPECT_NE(first.find("the stream carries GPS time"), std::string::npos) << first;
    EXPECT_EQ(first.find("false"), std::string::npos) << first;
    // The decoder's packet processing is kept from running for 3 s, as a thread of its low priority is on a
    // machine whose every core is busy: the packets wait for it, and the stream carried GPS time all along.
    // The report is posted again about once a second: it stays the same message, date and all, and the
    // readouts say what the stream carries throughout.
    const pid_t packets = audiotest::threadNamed(decoder.pid, "packet process");
    ASSERT_NE(packets, 0);
    ASSERT_EQ(syscall(SYS_tgkill, decoder.pid, packets, SIGUSR2), 0);
    const auto heldAt = std::chrono::steady_clock::now();
    // Held once it sleeps in the preloaded library's handler (clock_nanosleep, system call 230).
    const std::string heldIn = "/proc/" + std::to_string(decoder.pid) + "/task/" + std::to_string(packets) + "/syscall";
    EXPECT_TRUE(waitUntil([&] {
        std::ifstream in(heldIn);
        std::string call;
        return static_cast<bool>(in >> call) && call == "230";
    }, 2000)) << "the packet processing was not held";
    while (std::chrono::steady_clock::now() - heldAt < std::chrono::milliseconds(3500)) {
        ASSERT_TRUE(readouts()) << "while the packet processing was held the readouts said " << reply;
        EXPECT_EQ(jsonValue(reply, 13030), "1") << reply;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(lockNotice(), first);
    EXPECT_EQ(audiotest::notificationsWith(decoder.webPort, "No GPS lock").size(), 1u);

    // Dismissed, the unchanged report is not listed again: watched over the time of two reposts and more.
    const int lockSlot = audiotest::notificationSlotWith(decoder.webPort, "No GPS lock");
    ASSERT_GE(lockSlot, 0);
    audiotest::dismissNotification(decoder.webPort, lockSlot);
    const auto dismissedAt = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - dismissedAt < std::chrono::milliseconds(2500)) {
        const std::vector<std::string> back = audiotest::notificationsWith(decoder.webPort, "No GPS lock");
        ASSERT_TRUE(back.empty()) << "the dismissed report is back: " << back.front();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // The card is lost while the stream goes on: its GPS second keeps moving in the readout.
    server.kill();
    std::string lost;
    ASSERT_TRUE(waitUntil([&] {
        lost = audiotest::httpGet(decoder.webPort, "/json-1/{\"11715\":{},\"13030\":{},\"13031\":{}}");
        return jsonValue(lost, 11715) == std::to_string(kPlayingNowCardLost);
    }, 10000)) << lost << "\n" << decoder.outputTail(3000, true);
    const std::string atLoss = jsonValue(lost, 13031);
    std::string moved;
    EXPECT_TRUE(waitUntil([&] {
        moved = audiotest::httpGet(decoder.webPort, "/json-1/{\"11715\":{},\"13030\":{},\"13031\":{}}");
        return jsonValue(moved, 13031) != atLoss && jsonValue(moved, 13031).rfind("12:0", 0) == 0;
    }, 5000)) << "with the card lost the stream's GPS data stands at " << atLoss << ": " << moved;
    EXPECT_EQ(jsonValue(moved, 11715), std::to_string(kPlayingNowCardLost)) << moved;
    EXPECT_EQ(jsonValue(moved, 13030), "1") << moved;

    // Still without a card, the stream gives way to one without GPS marks: the readouts say so, and the
    // no-lock report follows at the supervisor's next pass. Without a card each pass lists the devices
    // again, which on a busy machine can take longer than the pause between passes: the report is waited
    // for as the first one is.
    coder.end();
    TonesBeside plain(decoder, 60, false, "plain.out");
    ASSERT_TRUE(plain.started());
    std::string markless;
    ASSERT_TRUE(waitUntil([&] {
        markless = audiotest::httpGet(decoder.webPort, "/json-1/{\"13030\":{},\"13031\":{}}");
        return jsonValue(markless, 13031) == "No GPS time in the stream";
    }, 15000)) << "after the switch to a stream without marks the readouts say " << markless;
    EXPECT_EQ(jsonValue(markless, 13030), "0") << markless;
    std::string report;
    EXPECT_TRUE(waitUntil([&] { return (report = lockNotice()).find("no GPS time in the stream") != std::string::npos; },
                          10000))
        << "the readouts say the stream has no GPS time, the report: " << report;

    // The stream ends: the readouts say so without a card, and the outage is one message that keeps the
    // date it was first told at while its duration grows.
    plain.end();
    const std::string outage = "Receiving no Sonmarix packets since";
    std::vector<std::string> told;
    ASSERT_TRUE(waitUntil([&] { return !(told = audiotest::notificationsWith(decoder.webPort, outage)).empty(); },
                          15000))
        << decoder.outputTail(3000, true);
    const std::string firstTold = told.front();
    EXPECT_TRUE(waitUntil([&] {
        told = audiotest::notificationsWith(decoder.webPort, outage);
        return told.size() == 1 && told.front() != firstTold;
    }, 5000)) << "first " << firstTold << ", now " << (told.empty() ? "none" : told.back());
    ASSERT_EQ(told.size(), 1u);
    // "YYYY/MM/DD hh:mm:ss " and the message: the date stays, the duration grows.
    EXPECT_EQ(told.front().substr(0, 21), firstTold.substr(0, 21)) << firstTold << " became " << told.front();
}

// GPS synchronisation on, a card, and nothing at its pulse input, while the receiver's $GPRMC sentences
// come every second on a pseudo-terminal: NMEA data without pulses is NMEA data, in the readouts and in
// the no-lock report, which name the pulses as what is missing. The device is named only once the decoder
// runs: until then "No NMEA device to open" is listed, and it goes once the device is open. When the
// sentences stop, the readouts say so again.
TEST(GpsDecoderRun, NmeaSentencesWithoutPulsesAreToldAsNmeaData) {
    audiotest::JackDummyServer server("gpsnmea", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    PseudoTerminal line;
    ASSERT_FALSE(line.path.empty());
    audiotest::DecoderProcess decoder(server.name, 1.0,
                                      "Enable GPS synchronization=1\nArdune Sonmarix GPS NMEA device=Other input\n" +
                                          audiotest::kFmOutputOnJackCard);
    ASSERT_TRUE(decoder.started());
    const std::string noDevice = "No NMEA device to open";
    ASSERT_TRUE(waitUntil([&] { return !audiotest::notificationsWith(decoder.webPort, noDevice).empty(); },
                          audiotest::kDecoderStartStopMs))
        << decoder.outputTail(3000, true);

    // The receiver names second 10:00:00 + k at the k-th second of the sender, on the steady clock.
    constexpr uint32_t kFirstSecond = 36000;
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t k = 0; sending.load(); ++k) {
            const uint32_t t = kFirstSecond + k;
            char time[16];
            std::snprintf(time, sizeof time, "%02u%02u%02u.00", t / 3600, (t / 60) % 60, t % 60);
            line.write(audiotest::nmeaSentence(std::string("GPRMC,") + time +
                                               ",A,5230.1234,N,01323.5678,E,0.0,0.0,131226,,"));
            while (sending.load() && std::chrono::steady_clock::now() < start + std::chrono::seconds(k + 1)) {
                line.drain();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    });
    struct StopSending {
        std::atomic<bool>& sending;
        std::thread& sender;
        void now() {
            sending.store(false);
            if (sender.joinable()) {
                sender.join();
            }
        }
        ~StopSending() { now(); }
    } stopSending{sending, sender};

    // 6760: "Name" of the NMEA device, taken while the decoder runs.
    audiotest::httpGet(decoder.webPort, "/json-1/{\"6760\":{\"new_value\":\"" + line.path + "\"}}");
    EXPECT_TRUE(waitUntil([&] { return decoder.countLines("Successfully opened NMEA device " + line.path) > 0; }, 10000))
        << decoder.outputTail(3000, true);
    std::vector<std::string> stale;
    EXPECT_TRUE(waitUntil([&] { return (stale = audiotest::notificationsWith(decoder.webPort, noDevice)).empty(); }, 5000))
        << "listed after the device was opened: " << (stale.empty() ? "" : stale.front());

    // 13024 and 13025: the NMEA lamp and readout, 13034: "GPS lock: details".
    std::string reply;
    const auto nmeaShown = [&] {
        reply = audiotest::httpGet(decoder.webPort, "/json-1/{\"13024\":{},\"13025\":{},\"13034\":{}}");
        return jsonValue(reply, 13024) == "1" && jsonValue(reply, 13025).rfind("10:0", 0) == 0;
    };
    ASSERT_TRUE(waitUntil(nmeaShown, 15000)) << "with sentences arriving the readouts say " << reply << "\n"
                                             << decoder.outputTail(3000, true);
    std::printf("GPS NMEA data: \"%s\", GPS lock: \"%s\"\n", jsonValue(reply, 13025).c_str(),
                jsonValue(reply, 13034).c_str());
    EXPECT_NE(jsonValue(reply, 13025).find("(not matched to pulse)"), std::string::npos) << reply;
    EXPECT_EQ(jsonValue(reply, 13034), "No pulses, no GPS time in the stream") << reply;
    // The report follows at the sound-card supervisor's next pass.
    std::string report;
    EXPECT_TRUE(waitUntil([&] {
        const std::vector<std::string> texts = audiotest::notificationsWith(decoder.webPort, "No GPS lock");
        report = texts.empty() ? std::string() : texts.front();
        return report.find("no pulses") != std::string::npos && report.find("no NMEA data") == std::string::npos;
    }, 5000)) << "with sentences arriving the report says " << report;
    // The time goes on with the sentences.
    const std::string first = jsonValue(reply, 13025);
    EXPECT_TRUE(waitUntil([&] { return nmeaShown() && jsonValue(reply, 13025) != first; }, 5000))
        << "the NMEA time stands at " << first << ": " << reply;

    stopSending.now();
    EXPECT_TRUE(waitUntil([&] {
        reply = audiotest::httpGet(decoder.webPort, "/json-1/{\"13024\":{},\"13025\":{},\"13034\":{}}");
        return jsonValue(reply, 13024) == "0" && jsonValue(reply, 13025) == "No NMEA data";
    }, 10000)) << "after the sentences stopped the readouts say " << reply;
    EXPECT_EQ(jsonValue(reply, 13034), "No NMEA data, no pulses, no GPS time in the stream") << reply;
}

// GPS synchronisation on and the card the settings name not there since the start (its sound server never
// ran), so that no GPS output ever runs: the readouts still tell what the stream carries.
TEST(GpsDecoderRun, WithNoCardSinceTheStartTheReadoutsTellTheStreamsGpsTime) {
    audiotest::DecoderProcess decoder("gpsnever", 1.0, "Enable GPS synchronization=1\n" + audiotest::kFmOutputOnJackCard);
    ASSERT_TRUE(decoder.started());
    TonesBeside coder(decoder, 30, true, "streamgen.out");
    ASSERT_TRUE(coder.started());
    ASSERT_TRUE(waitUntil([&] { return !audiotest::httpGet(decoder.webPort, "/json-1/{\"13030\":{}}").empty(); },
                          audiotest::kDecoderStartStopMs))
        << decoder.outputTail(3000, true);
    // 13034: "GPS lock: details".
    std::string reply;
    EXPECT_TRUE(waitUntil([&] {
        reply = audiotest::httpGet(decoder.webPort, "/json-1/{\"13030\":{},\"13031\":{},\"13034\":{}}");
        return jsonValue(reply, 13030) == "1" && jsonValue(reply, 13031).rfind("12:0", 0) == 0;
    }, 15000)) << "with no card the readouts say " << reply << "\n" << decoder.outputTail(3000, true);
    EXPECT_NE(jsonValue(reply, 13031).find("(not yet matched to local GPS)"), std::string::npos) << reply;
    EXPECT_EQ(jsonValue(reply, 13034).find("GPS time in the stream"), std::string::npos) << reply;
}

}  // namespace
