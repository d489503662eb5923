#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace audiotest {

// A JACK client of the test that records what another client's output port plays: one input port
// per recorded channel, connected to the named source ports; samples go into a buffer sized up front.
class JackRecorder {
public:
    JackRecorder(const std::string& serverName, size_t capacityFrames, int channels = 1)
        : channels(channels), buffer(capacityFrames * static_cast<size_t>(channels)) {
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
        if (jack_activate(client) != 0) {
            jack_client_close(client);
            client = nullptr;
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

    // Connects the first output ports whose names start with clientName to the recorder's inputs.
    bool connectFrom(const std::string& clientName) {
        const char** names = jack_get_ports(client, (clientName + ":").c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        if (names == nullptr) {
            return false;
        }
        bool connected = true;
        for (int c = 0; c < channels; ++c) {
            if (names[c] == nullptr || jack_connect(client, names[c], jack_port_name(ports[static_cast<size_t>(c)])) != 0) {
                connected = false;
            }
        }
        jack_free(names);
        return connected;
    }

    size_t framesRecorded() const { return frames.load(std::memory_order_acquire); }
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

    int channels;
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> ports;
    std::vector<float> buffer;
    std::atomic<size_t> frames{0};
};

}  // namespace audiotest
