#pragma once

#include <jack/jack.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace audiotest {

// What the machine did to the card while a recorder ran: the frames the card played, the wall-clock time
// they took (a loaded machine slows JACK's dummy card), the server's xruns, and the cycles that came more
// than twice a period late.
struct CardRun {
    double cardSeconds = 0.0;
    double wallSeconds = 0.0;
    int xruns = 0;
    int lateCycles = 0;
    // How far the card's frames stood behind the wall clock when its latest cycles began (the least of
    // them). The difference of two runs is the time the card lost between them: wall and card time taken
    // at any other moment differ by as much of a cycle (43 ms at 8,192 frames) as had passed since it began.
    double lagSeconds = 0.0;

    std::string describe() const {
        char text[200];
        std::snprintf(text, sizeof text,
                      "the card played %.2f s in %.2f s of wall time (%.0f %% of real time), %d xruns, %d cycles "
                      "late by more than a period",
                      cardSeconds, wallSeconds, wallSeconds > 0.0 ? 100.0 * cardSeconds / wallSeconds : 0.0, xruns,
                      lateCycles);
        return text;
    }
    // Why the card did not keep real time, empty where it did: it played more or less than the wall-clock time
    // by more than two cycles of `cycleSeconds` (the frames count the cycle in progress whole, from its
    // start), or the server lost or came late to a cycle.
    std::string notRealTime(double cycleSeconds) const {
        if (std::fabs(cardSeconds - wallSeconds) > 2.0 * cycleSeconds || xruns > 0 || lateCycles > 0) {
            return describe();
        }
        return {};
    }
};

// A JACK client of the test that records what another client's output port plays: one input port
// per recorded channel, connected to the named source ports; samples go into a buffer sized up front.
class JackRecorder {
public:
    // A watched client name makes the recorder note when a client of that name first came to the server.
    JackRecorder(const std::string& serverName, size_t capacityFrames, int channels = 1,
                 const std::string& watchedClient = {})
        : channels(channels), watchedClient(watchedClient), buffer(capacityFrames * static_cast<size_t>(channels)) {
        jack_status_t status{};
        client = jack_client_open("sonmarix-recorder", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                  &status, serverName.c_str());
        if (client == nullptr) {
            return;
        }
        for (int c = 0; c < channels; ++c) {
            ports.push_back(jack_port_register(client, ("in_" + std::to_string(c)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                               JackPortIsInput, 0));
        }
        jack_set_process_callback(client, &JackRecorder::process, this);
        jack_set_xrun_callback(client, &JackRecorder::xrun, this);
        if (!watchedClient.empty()) {
            jack_set_client_registration_callback(client, &JackRecorder::clientRegistered, this);
        }
        if (jack_activate(client) != 0) {
            jack_client_close(client);
            client = nullptr;
            return;
        }
        // One that came before the recorder did is seen no later than now.
        if (!watchedClient.empty()) {
            char* uuid = jack_get_uuid_for_client_name(client, watchedClient.c_str());
            if (uuid != nullptr) {
                jack_free(uuid);
                int64_t none = 0;
                watchedSinceNs.compare_exchange_strong(none, nowNs());
            }
        }
    }
    ~JackRecorder() {
        if (client != nullptr) {
            jack_deactivate(client);
            jack_client_close(client);
        }
    }

    bool ok() const { return client != nullptr; }
    double sampleRate() const { return client != nullptr ? jack_get_sample_rate(client) : 0.0; }

    // Connects the first output ports of the named client to the recorder's inputs. The client is found under
    // the name the server gave it: one whose name was taken gets a "-NN" suffix. A connection that is there
    // already counts: on a loaded machine libjack can give up on a request that the server carried out.
    bool connectFrom(const std::string& clientName) {
        const std::string pattern = "^" + clientName + "(-[0-9]+)?:";
        const char** names = jack_get_ports(client, pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        if (names == nullptr) {
            return false;
        }
        bool connected = true;
        for (int c = 0; c < channels; ++c) {
            jack_port_t* own = ports[static_cast<size_t>(c)];
            if (names[c] == nullptr) {
                connected = false;
            } else if (jack_connect(client, names[c], jack_port_name(own)) != 0 &&
                       jack_port_connected_to(own, names[c]) == 0) {
                connected = false;
            }
        }
        jack_free(names);
        return connected;
    }

    // The steady clock's time at which the watched client (or one of its name with a "-NN" suffix) first came
    // to the server, or nullopt while none has.
    std::optional<std::chrono::steady_clock::time_point> watchedClientSince() const {
        const int64_t at = watchedSinceNs.load();
        if (at == 0) {
            return std::nullopt;
        }
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(at)));
    }

    size_t framesRecorded() const { return frames.load(std::memory_order_acquire); }
    // The first frame recorded with a source connected: a connection made takes effect at a later cycle,
    // on a loaded machine several cycles later. kNotConnected until then.
    static constexpr size_t kNotConnected = ~size_t{0};
    size_t firstConnectedFrame() const { return connectedFrom.load(); }
    // The server's xruns whose report came while the recording stood between two frames (of the first 256).
    int xrunsBetween(size_t from, size_t to) const {
        int n = 0;
        for (const size_t at : xrunPositions()) {
            n += at >= from && at <= to ? 1 : 0;
        }
        return n;
    }
    // The frames at which those reports came.
    std::vector<size_t> xrunPositions() const { return positions(xruns, xrunFrames); }
    // The cycles that came more than twice a period after the one before, while the recording stood between
    // two frames (of the first 256).
    int lateCyclesBetween(size_t from, size_t to) const {
        int n = 0;
        for (const size_t at : positions(lateCycles, lateFrames)) {
            n += at >= from && at <= to ? 1 : 0;
        }
        return n;
    }
    // The least lag of the latest cycles, half a second of them at 8,192 frames: this client's callback
    // comes after those of the clients it records, which take their time (a sanitized decoder's varies by
    // milliseconds), and a wake-up is never early.
    double lagSeconds() const {
        const uint64_t cycles = lagCycles.load(std::memory_order_acquire);
        int64_t least = 0;
        for (uint64_t i = 0; i < std::min<uint64_t>(cycles, 12); ++i) {
            const int64_t lag = lagsNs[(cycles - 1 - i) % kLagsKept].load(std::memory_order_relaxed);
            least = i == 0 ? lag : std::min(least, lag);
        }
        return static_cast<double>(least) * 1e-9;
    }
    // The card's run from the recorder's first cycle until now.
    CardRun run() const {
        CardRun out;
        const double rate = sampleRate();
        out.cardSeconds = rate > 0.0 ? static_cast<double>(cycleFrames.load()) / rate : 0.0;
        const int64_t first = firstCycleNs.load();
        out.wallSeconds = first != 0 ? static_cast<double>(nowNs() - first) * 1e-9 : 0.0;
        out.xruns = xruns.load();
        out.lateCycles = lateCycles.load();
        out.lagSeconds = lagSeconds();
        return out;
    }
    // Valid up to framesRecorded().
    const std::vector<float>& samples() const { return buffer; }

private:
    // JACK runs its clients' process callbacks one after another and hands the port buffers between them
    // through futexes in the server's shared memory, which ThreadSanitizer cannot see: reading a buffer that
    // PortAudio's callback wrote is ordered by the server, not racy. Left out of ThreadSanitizer's view
    // rather than suppressed: a suppressed report still runs the sanitizer's report path on this thread,
    // and JACK ends its process threads by asynchronous cancellation, which ends the test process when it
    // lands inside the sanitizer's runtime.
    __attribute__((no_sanitize("thread"))) static int process(jack_nframes_t n, void* self) {
        auto* recorder = static_cast<JackRecorder*>(self);
        const int64_t now = nowNs();
        const int64_t last = recorder->lastCycleNs.load(std::memory_order_relaxed);
        if (last == 0) {
            recorder->firstCycleNs.store(now);
        } else {
            const double cardNs = 1e9 * static_cast<double>(recorder->cycleFrames.load(std::memory_order_relaxed)) /
                                  jack_get_sample_rate(recorder->client);
            const uint64_t cycle = recorder->lagCycles.load(std::memory_order_relaxed);
            recorder->lagsNs[cycle % kLagsKept].store(
                now - recorder->firstCycleNs.load(std::memory_order_relaxed) - static_cast<int64_t>(cardNs),
                std::memory_order_relaxed);
            recorder->lagCycles.store(cycle + 1, std::memory_order_release);
        }
        if (last != 0 && static_cast<double>(now - last) > 2e9 * n / jack_get_sample_rate(recorder->client)) {
            const int late = recorder->lateCycles.fetch_add(1, std::memory_order_relaxed);
            if (late < kXrunsKept) {
                recorder->lateFrames[static_cast<size_t>(late)].store(recorder->frames.load(std::memory_order_relaxed));
            }
        }
        recorder->lastCycleNs.store(now, std::memory_order_relaxed);
        recorder->cycleFrames.fetch_add(n, std::memory_order_relaxed);
        if (recorder->connectedFrom.load(std::memory_order_relaxed) == kNotConnected &&
            jack_port_connected(recorder->ports[0]) > 0) {
            recorder->connectedFrom.store(recorder->frames.load(std::memory_order_relaxed));
        }
        const size_t at = recorder->frames.load(std::memory_order_relaxed);
        const size_t room = recorder->buffer.size() / static_cast<size_t>(recorder->channels) - at;
        const size_t take = std::min<size_t>(n, room);
        for (int c = 0; c < recorder->channels; ++c) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(recorder->ports[static_cast<size_t>(c)], n));
            for (size_t i = 0; i < take; ++i) {
                recorder->buffer[(at + i) * static_cast<size_t>(recorder->channels) + static_cast<size_t>(c)] = in[i];
            }
        }
        recorder->frames.store(at + take, std::memory_order_release);
        return 0;
    }

    template <class Frames>
    static std::vector<size_t> positions(const std::atomic<int>& count, const Frames& frames) {
        std::vector<size_t> at;
        for (int i = 0; i < std::min(count.load(), kXrunsKept); ++i) {
            at.push_back(frames[static_cast<size_t>(i)].load());
        }
        return at;
    }

    static int xrun(void* self) {
        auto* recorder = static_cast<JackRecorder*>(self);
        const int n = recorder->xruns.fetch_add(1, std::memory_order_relaxed);
        if (n < kXrunsKept) {
            recorder->xrunFrames[static_cast<size_t>(n)].store(recorder->frames.load(std::memory_order_acquire));
        }
        return 0;
    }
    static void clientRegistered(const char* name, int registered, void* self) {
        auto* recorder = static_cast<JackRecorder*>(self);
        const std::string& watched = recorder->watchedClient;
        if (registered != 0 && std::strncmp(name, watched.c_str(), watched.size()) == 0 &&
            (name[watched.size()] == '\0' || name[watched.size()] == '-')) {
            int64_t none = 0;
            recorder->watchedSinceNs.compare_exchange_strong(none, nowNs());
        }
    }
    static int64_t nowNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    int channels;
    std::string watchedClient;
    std::atomic<int64_t> watchedSinceNs{0};
    jack_client_t* client = nullptr;
    std::atomic<int64_t> firstCycleNs{0};
    std::atomic<int64_t> lastCycleNs{0};
    // Each cycle's lag (CardRun::lagSeconds), the latest kLagsKept of them.
    static constexpr uint64_t kLagsKept = 16;
    std::array<std::atomic<int64_t>, kLagsKept> lagsNs{};
    std::atomic<uint64_t> lagCycles{0};
    std::atomic<uint64_t> cycleFrames{0};
    std::atomic<size_t> connectedFrom{kNotConnected};
    std::atomic<int> xruns{0};
    static constexpr int kXrunsKept = 256;
    std::array<std::atomic<size_t>, kXrunsKept> xrunFrames{};
    std::atomic<int> lateCycles{0};
    std::array<std::atomic<size_t>, kXrunsKept> lateFrames{};
    std::vector<jack_port_t*> ports;
    std::vector<float> buffer;
    std::atomic<size_t> frames{0};
};

}  // namespace audiotest
