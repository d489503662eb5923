#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "BuiltStreams.h"
#include "DecoderProcess.h"
#include "MachineWatch.h"
#include "SteadyGpsRig.h"

// A station on the steady clock around the whole decoder with GPS synchronisation on (SteadyGpsRig.h): a
// JACK dummy card (`jackd --sync -d dummy -r 192000 -p 8192`), the decoder, a GPS receiver whose pulse k
// rises at t0 + k s and names second kFirstMarkedSecond + k, and a stream of clicks on its marked samples,
// each followed by a tone naming its second, sent 20 ms after the GPS time of its samples. The marked
// sample of pulse k's second is due at the card frame of that pulse plus the playout delay; the judges
// below say where each one played, and the pilot in each second.
namespace gpsrig {

// The click's centre lies this much behind the pilot's phase at the marked sample: the codec path's own
// delay, the same in every second.
constexpr double kProgrammeDelay = 7.5;
constexpr int64_t kStreamLateNs = 20000000;

// The lock state the resample text shows: 0 to 4, -1 when unknown.
inline int lockStateOf(const std::string& resampleText) {
    if (resampleText.rfind("Nothing to sync to", 0) == 0) {
        return 0;
    }
    if (resampleText.find("(course adjustment, nearly there)") != std::string::npos) {
        return 3;
    }
    if (resampleText.find("(course adjustment)") != std::string::npos) {
        return 2;
    }
    if (resampleText.find("(fine adjustment") != std::string::npos) {
        return 4;
    }
    if (resampleText.find('%') != std::string::npos) {
        return 1;
    }
    return -1;
}

// Where one pulse's marked sample played.
struct MarkVerdict {
    int64_t pulse = 0;
    double target = 0.0;  // the pulse's frame plus the delay
    double click = std::nan("");  // the click's centre against the target, frames
    double pilot = std::nan("");  // the pilot's phase against the target, frames (modulo a pilot period)
    int named = -1;               // the second the tone after it names (modulo kNamedSeconds)
    // Within a sample of its target, and the right second's.
    bool exact() const {
        return std::fabs(click - kProgrammeDelay - pilot) < 4.0 && std::fabs(pilot) <= 1.0 &&
               named == static_cast<int>(pulse % kNamedSeconds);
    }
    std::string text() const {
        char t[64];
        std::snprintf(t, sizeof t, "#%lld %.2f (click %.1f, s%d) ", static_cast<long long>(pulse), pilot, click, named);
        return t;
    }
};

// A stall of the card's sound server as the rig saw it.
struct StallSeen {
    bool stopped = false;      // the server took SIGSTOP
    bool seen = false;         // the card lost time (the rig's frames took a new anchor)
    int64_t junction = 0;      // the card frame of the first cycle after it
    int64_t lostFrames = 0;    // the card's frames lost against the steady clock
};

class SteadyGpsStation {
public:
    SteadyGpsStation(const std::string& tag, double delaySeconds, std::string moreSettings = {})
        : server(tag, 8192, true), delay(delaySeconds), moreSettings(std::move(moreSettings)) {}
    ~SteadyGpsStation() {
        nmea.reset();
        if (stream != nullptr) {
            stream->stop();
        }
        server.resume();
        stream.reset();
        decoder.reset();
        rig.reset();
    }
    SteadyGpsStation(const SteadyGpsStation&) = delete;
    SteadyGpsStation& operator=(const SteadyGpsStation&) = delete;

    // The server, the decoder, the stream coded ahead, the rig connected, and then pulses, NMEA and stream
    // from half a second on. False, with the reason in failure, where one of them did not come.
    bool start() {
        if (!server.start()) {
            return fail("jackd did not come up: " + server.logTail());
        }
        if (line.path.empty()) {
            return fail("no pseudo-terminal");
        }
        rig = std::make_unique<SteadyPulseRig>(server.name, static_cast<int64_t>((streamSeconds + 15) * kRate));
        if (!rig->ok) {
            return fail(rig->error);
        }
        decoder = std::make_unique<audiotest::DecoderProcess>(
            server.name, delay,
            "Enable GPS synchronization=1\nArdune Sonmarix GPS NMEA device=Other input\n"
            "Ardune Sonmarix GPS NMEA device name=" + line.path + "\n" + moreSettings + audiotest::kFmOutputOnJackCard);
        if (!decoder->started()) {
            return fail("the decoder did not start");
        }
        if (coded.datagrams.empty()) {
            return fail(coded.failure);
        }
        if (!audiotest::waitUntil([&] { return rig->connect(); }, audiotest::kDecoderStartStopMs)) {
            return fail("the decoder's PortAudio ports never appeared\n" + decoder->outputTail(3000, true));
        }
        // The stream's sample s has GPS time startNs + s / 192,000 s: pulse k begins the second of its
        // marked sample kMarkTimestamp + k x 192,000.
        streamStartNs = steadyNs() + 500000000LL;
        rig->startPulses(streamStartNs + static_cast<int64_t>(static_cast<double>(kMarkTimestamp) / kRate * 1e9));
        nmea = std::make_unique<SteadyNmeaSender>(*rig, line, kFirstMarkedSecond);
        stream = std::make_unique<SteadyStreamSender>(coded.datagrams, sendingSocket.socketFd, decoder->port, streamSeconds,
                                                      streamStartNs, kStreamLateNs);
        if (!nmea->started || !stream->started) {
            return fail("a sender's thread was refused");
        }
        return true;
    }

    // The GPS page's "No GPS lock" readout (empty while locked).
    std::string noLockText() const {
        return audiotest::jsonValue(audiotest::httpGet(decoder->webPort, "/json-1/{\"13034\":{}}"), 13034);
    }

    // The lock state of the decoder's readout, -1 when unknown.
    int lockState() const {
        return lockStateOf(audiotest::jsonValue(audiotest::httpGet(decoder->webPort, "/json-1/{\"13032\":{}}"), 13032));
    }

    // The verdict on pulse k's marked sample once it has played (and 0.4 s after it); none before.
    // Its target is the card frame of its GPS time, pulse k's plus the delay: with a delay of whole seconds,
    // the frame of a later pulse, which holds whatever the card lost since pulse k (counted from pulse k, a
    // mark after a loss of 21 frames was judged 21 frames off). The output learns of a loss only from the
    // next pulse, which at such a delay comes at the very frame of the mark before it: that mark may also play
    // as pulse k had it, and is exact if it is so by either. (The rig's model of the card steps by some
    // frames after a loss, 0.7 to 21 frames seen.) Where that later pulse was not given, from pulse k.
    bool judged(int64_t k, MarkVerdict& v) const {
        const double frame = rig->pulseFrame(k);
        if (std::isnan(frame)) {
            return false;
        }
        const auto whole = static_cast<int64_t>(std::floor(delay + 1e-9));
        if (whole > 0 && rig->passed() <= k + whole) {
            return false;
        }
        const double later = whole > 0 ? rig->pulseFrame(k + whole) : std::nan("");
        const double fromPulse = frame + delay * kRate;
        const double fromLater = std::isnan(later) ? fromPulse : later + (delay - static_cast<double>(whole)) * kRate;
        if (static_cast<double>(rig->recordedUpTo()) < std::max(fromPulse, fromLater) + 0.4 * kRate) {
            return false;
        }
        v = verdictAt(k, fromLater);
        if (!v.exact() && std::fabs(fromLater - fromPulse) > 0.5) {
            const MarkVerdict asBefore = verdictAt(k, fromPulse);
            if (asBefore.exact()) {
                v = asBefore;
            }
        }
        return true;
    }

    // The pulses whose seconds the stream carries.
    int64_t streamPulses() const {
        return static_cast<int64_t>((static_cast<double>(streamSeconds) * kRate - static_cast<double>(kMarkTimestamp)) / kRate);
    }

    // The marked samples whose targets lie in [from, to) (card frames), of the pulses that came within the
    // stream.
    std::vector<MarkVerdict> marks(int64_t from, int64_t to) const {
        std::vector<MarkVerdict> out;
        for (int64_t k = 0; k < std::min(rig->passed(), streamPulses()); ++k) {
            MarkVerdict v;
            if (judged(k, v) && v.target >= static_cast<double>(from) && v.target < static_cast<double>(to)) {
                out.push_back(v);
            }
        }
        return out;
    }

    // Waits (within wallMs, widened by the run's factor) for the lock shown and `inARow` marked samples in a
    // row exact.
    bool waitForLock(int wallMs, int inARow = 3) {
        int64_t k = 0;
        int run = 0;
        return audiotest::waitUntil([&] {
            MarkVerdict v;
            while (k < rig->passed()) {
                if (!std::isnan(rig->pulseFrame(k)) && !judged(k, v)) {
                    break;
                }
                run = !std::isnan(rig->pulseFrame(k)) && v.exact() ? run + 1 : 0;
                lockPath += std::isnan(rig->pulseFrame(k)) ? std::string("- ") : v.text();
                ++k;
            }
            return run >= inARow && lockState() == 1;
        }, wallMs);
    }

    // SIGSTOP to the card's sound server for `seconds`, then SIGCONT; waits for the card's first cycle after.
    StallSeen stall(double seconds) {
        StallSeen s;
        const int anchors = rig->reanchors();
        const int64_t lost = rig->lostFrames();
        s.stopped = server.stall();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        server.resume();
        if (!s.stopped) {
            return s;
        }
        s.seen = audiotest::waitUntil([&] { return rig->reanchors() > anchors; }, 3000);
        s.junction = rig->lastAnchorFrame();
        s.lostFrames = rig->lostFrames() - lost;
        return s;
    }

    // What the card lost against the steady clock so far, for the machine's account.
    std::string cardAccount() const {
        char text[160];
        std::snprintf(text, sizeof text, "the card lost %.1f ms against the steady clock in %d gaps, %lld pulses not given",
                      static_cast<double>(rig->lostFrames()) / kRate * 1e3, rig->reanchors(),
                      static_cast<long long>(rig->pulsesNotGiven()));
        return text;
    }

    // Waits until the card has played up to `frame`.
    bool playedTo(int64_t frame, int wallMs) const {
        return audiotest::waitUntil([&] { return rig->recordedUpTo() >= frame; }, wallMs);
    }

    // The decoder's log lines holding part, from line `from` on.
    std::vector<std::string> logLines(size_t from = 0) const {
        std::ifstream in(decoder->outputPath());
        std::vector<std::string> lines;
        size_t n = 0;
        for (std::string line; std::getline(in, line); ++n) {
            if (n >= from) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    size_t logLength() const { return logLines().size(); }

    audiotest::JackDummyServer server;
    PseudoTerminal line;
    std::unique_ptr<SteadyPulseRig> rig;
    std::unique_ptr<audiotest::DecoderProcess> decoder;
    const double delay;
    // How long the stream runs (and the card is recorded) from the start.
    const int streamSeconds = kSteadyStreamSeconds;
    int64_t streamStartNs = 0;
    std::string failure;
    // The marked samples seen while waiting for the lock.
    std::string lockPath;
    std::unique_ptr<SteadyStreamSender> stream;

private:
    // Where pulse k's marked sample played against the target frame.
    MarkVerdict verdictAt(int64_t k, double target) const {
        MarkVerdict v;
        v.pulse = k;
        v.target = target;
        v.click = clickCentre(*rig, target) - target;
        v.pilot = pilotOffset(*rig, target);
        v.named = std::isnan(v.click) ? -1 : namedSecond(*rig, target + v.click - kProgrammeDelay);
        return v;
    }

    bool fail(const std::string& why) {
        failure = why;
        return false;
    }

    const audiotest::BuiltStream& coded = audiotest::BuiltStream::of(audiotest::gpsClickStream());
    std::string moreSettings;
    // The station's own socket on the loopback, that its stream is sent from.
    audiotest::CardPacedRelay sendingSocket;
    std::unique_ptr<SteadyNmeaSender> nmea;
};

// Gives an attempt's machine account what the station saw, on every way out of the attempt: how late the
// stream went out, datagrams dropped at the decoder's socket, and the card's losses.
class StationAccount {
public:
    StationAccount(audiotest::MachineWatch& machine, const SteadyGpsStation& station) : machine(machine), station(station) {}
    ~StationAccount() {
        if (station.stream != nullptr && station.decoder != nullptr) {
            machine.noteRelay(station.stream->worstLateSeconds.load(), station.decoder->port);
        }
        if (station.rig != nullptr) {
            machine.noteCard(station.cardAccount());
        }
    }
    StationAccount(const StationAccount&) = delete;
    StationAccount& operator=(const StationAccount&) = delete;

private:
    audiotest::MachineWatch& machine;
    const SteadyGpsStation& station;
};

// The lines of a decoder's log that tell of GPS time, the card and the output buffer: what a failed
// judgement of the GPS output is read against.
inline std::string gpsLines(const std::vector<std::string>& lines) {
    std::string told;
    for (const std::string& text : lines) {
        for (const char* part : {"GPS", "NMEA", "pulse", "Sound card", "sound card", "Buffer", "overwritten", "skipped",
                                 "ran past", "read position", "Audio loss"}) {
            if (text.find(part) != std::string::npos) {
                told += text + "\n";
                break;
            }
        }
    }
    return told;
}

}  // namespace gpsrig
