// The demodulated monitor output on a real PortAudio device: a JACK server with the dummy driver, the
// monitor stream opened on it by the playout feed's monitor step, and a JACK client of the test that
// records both channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "JackRecorder.h"
#include "audio/MonitorSoundcard.h"
#include "audio/PortaudioWrapper.h"
#include "audio/SoundcardLister.h"
#include "fft/Fft.h"
#include "playout/MonitorOutputControl.h"
#include "playout/MonitoringPlayer.h"

namespace {

using audiotest::CapturedConfig;
using audiotest::JackDummyServer;
using audiotest::JackRecorder;
using audiotest::waitUntil;

constexpr double kTwoPi = 6.283185307179586;

// Left 1 kHz, right 3 kHz, as a textbook stereo multiplex with pilot.
float stereoMultiplex(uint64_t n) {
    const double t = static_cast<double>(n) / 192000.0;
    const double psi = kTwoPi * 19000.0 * t;
    const double l = 0.4 * std::sin(kTwoPi * 1000.0 * t);
    const double r = 0.2 * std::sin(kTwoPi * 3000.0 * t);
    return static_cast<float>((l + r) / 2.0 + 0.09 * std::sin(psi) + (l - r) / 2.0 * std::sin(2.0 * psi));
}

// Amplitude of one frequency, averaged over windows of 50 cycles of 1 kHz: the card's clock is steered by
// a few hundred ppm at most, which a short window does not notice. A window with a dropout of the JACK
// graph in it (a loaded machine makes the dummy driver skip periods: exact zeros) is left out.
struct Amplitude {
    double value = 0.0;
    size_t windows = 0;
};
// The median over the windows, so that a window with a jump in it (a period the graph dropped) does not
// count.
Amplitude amplitudeAt(const std::vector<float>& interleaved, int channel, double hz, size_t start, size_t end) {
    constexpr size_t kWindow = 9600;
    std::vector<double> values;
    for (size_t w = start; w + kWindow <= end; w += kWindow) {
        double s = 0.0;
        double c = 0.0;
        bool dropout = false;
        for (size_t n = w; n < w + kWindow; ++n) {
            const double phase = kTwoPi * hz * static_cast<double>(n) / 192000.0;
            const double x = interleaved[2 * n + static_cast<size_t>(channel)];
            dropout = dropout || (interleaved[2 * n] == 0.0f && interleaved[2 * n + 1] == 0.0f);
            s += x * std::sin(phase);
            c += x * std::cos(phase);
        }
        if (!dropout) {
            values.push_back(2.0 * std::sqrt(s * s + c * c) / static_cast<double>(kWindow));
        }
    }
    Amplitude a;
    a.windows = values.size();
    if (!values.empty()) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
        a.value = values[values.size() / 2];
    }
    return a;
}

TEST(MonitorSoundcard, DemodulatedProgrammePlaysOnASecondJackDevice) {
    setenv("JACK_NO_START_SERVER", "1", 1);
    unsetenv("ALSA_CONFIG_PATH");
    JackDummyServer server("monitor", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    ASSERT_TRUE(fftInitAllOrders());
    CapturedConfig config;
    config->runtime.streamRetrySeconds.store(0.05f);
    const audiotest::AttachedConfig attached(config.get());
    const audiotest::ListedCard card = audiotest::waitForListedCard(config.get(), "system (JACK Audio Connection Kit)");
    const int device = card.device;
    ASSERT_GE(device, 0) << card.describe() << "\n" << config.dump() << server.logTail();

    // A short delay keeps the test short: the monitor plays 0.1 s behind the writer.
    config->settings.outputDelaySeconds = 0.1f;
    config->settings.settingFlags[kFlagMonitorOutput] = true;
    config->settings.monitorDevice = device;
    auto player = std::make_unique<MonitoringPlayer>(config.get(), 192000);
    auto monitor = std::make_unique<MonitorSoundcard>(*config, *player);
    JackRecorder recorder(server.name, 192000 * 30, 2);
    ASSERT_TRUE(recorder.ok());

    // The playout side: chunks of 4,096 at about the pace the card takes them; the first is a resync. It
    // runs until enough of the recording is clean: a loaded machine makes the dummy driver drop periods.
    uint64_t written = 0;
    std::vector<float> chunk(4096);
    bool connected = false;
    size_t connectedAt = 0;
    size_t target = 192000 * 30;  // the recorder runs (on silence) before it is connected
    const std::vector<float>& s = recorder.samples();
    Amplitude left1k;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (std::chrono::steady_clock::now() < deadline) {
        if (written == 0 || player->fill() < 19200) {  // half the ring, where the controller steers
            for (uint32_t i = 0; i < chunk.size(); ++i) {
                chunk[i] = stereoMultiplex(written + i);
            }
            feedMonitorOutput(*config, monitor.get(), *player, chunk.data(), 4096, written == 0);
            written += chunk.size();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Only once the stream is open, so that both of its ports exist: a connection attempt that finds
        // one port connects it and then fails on every retry (already connected).
        if (!connected && config.count("Successfully opened sound card") > 0) {
            connected = recorder.connectFrom("PortAudio");
            if (connected) {
                connectedAt = recorder.framesRecorded();
                target = connectedAt + 150000;
                EXPECT_TRUE(monitor->isEnabled());
                EXPECT_EQ(monitor->deviceIndex(), device);
            }
        }
        if (connected && recorder.framesRecorded() >= target) {
            left1k = amplitudeAt(s, 0, 1000.0, connectedAt + 54000, recorder.framesRecorded());
            if (left1k.windows >= 5 || target + 96000 > 192000 * 30) {
                break;
            }
            target += 96000;
        }
    }
    ASSERT_TRUE(connected) << [&] {
        std::string all;
        for (const auto& line : config.lines()) {
            all += line;
        }
        jack_status_t status{};
        jack_client_t* probe = jack_client_open("sonmarix-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, server.name.c_str());
        if (probe != nullptr) {
            const char** names = jack_get_ports(probe, nullptr, nullptr, 0);
            for (int i = 0; names != nullptr && names[i] != nullptr; ++i) {
                all += std::string(" port ") + names[i];
            }
            jack_free(names);
            jack_client_close(probe);
        }
        return all;
    }();
    // Switched off: the feed closes the device and demodulates nothing more.
    config->settings.settingFlags[kFlagMonitorOutput] = false;
    const uint32_t waiting = player->demodulator().inputBuffer.available();
    feedMonitorOutput(*config, monitor.get(), *player, chunk.data(), 4096, false);
    EXPECT_FALSE(monitor->isEnabled());
    EXPECT_EQ(player->demodulator().inputBuffer.available(), waiting);

    // Each tone on its own side.
    const size_t start = connectedAt + 54000;
    const size_t end = recorder.framesRecorded();
    const Amplitude right1k = amplitudeAt(s, 1, 1000.0, start, end);
    const Amplitude right3k = amplitudeAt(s, 1, 3000.0, start, end);
    const Amplitude left3k = amplitudeAt(s, 0, 3000.0, start, end);
    ASSERT_GE(left1k.windows, 5u) << "too many dropouts of the JACK graph to measure";
    EXPECT_NEAR(left1k.value, 0.4, 0.004);
    EXPECT_NEAR(right3k.value, 0.2, 0.002);
    EXPECT_LT(right1k.value, 0.004);
    EXPECT_LT(left3k.value, 0.002);
    monitor.reset();
    player.reset();
}

}  // namespace
