#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AudioTestSupport.h"
#include "DecoderProcess.h"
#include "JackRecorder.h"
#include "MultiplexAnalysis.h"
#include "StationClockRelay.h"

// A tool rather than a test (disabled, so never part of the test command): a campaign of sound-server
// restarts against the real decoder, for the figures of the pilot after each. The JACK dummy server is
// killed (SIGKILL) and started again after each outage of SONMARIX_CAMPAIGN_OUTAGES (seconds, comma-
// separated; default 10), SONMARIX_CAMPAIGN_REPEATS times each (default 1), while the stream plays at a
// delay of 1 s, paced by the card's frames (SONMARIX_CAMPAIGN_SELFPACED=1: by sonmarix-streamgen's own
// clock, which a loaded machine's dummy card does not keep). Per restart it prints the pilot's offset per
// 10 s block of the recording, the worst block, the time from the server's start until the pilot stays
// within 0.5 Hz of 19 kHz (1 s blocks), and the machine's load. SONMARIX_CAMPAIGN_LOG names a file for the
// decoder's output. Run (in the build folder's tests/):
//   SONMARIX_CAMPAIGN_OUTAGES=1,3,5,10 SONMARIX_CAMPAIGN_REPEATS=10 ./test_audio
//     --gtest_also_run_disabled_tests --gtest_filter='RestartCampaign.*'
namespace restartcampaign {

using audiotest::JackDummyServer;
using audiotest::JackRecorder;
using audiotest::PilotTrack;
using audiotest::StationClockRelay;
using audiotest::waitUntil;

double envNumber(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::atof(v) : fallback;
}

// The mean pilot offset from 19 kHz over x[from, from + seconds), from the pilot's phase at both ends.
double meanOffset(const std::vector<float>& x, size_t from, double seconds) {
    const size_t blocks = static_cast<size_t>(seconds * audiotest::kMpxRate) / PilotTrack::kBlock;
    const PilotTrack track = audiotest::trackPilot(x, from, blocks);
    return (track.phase.back() - track.phase.front()) / (2.0 * audiotest::kAnalysisPi) /
           (static_cast<double>((blocks - 1) * PilotTrack::kBlock) / audiotest::kMpxRate);
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = 0.0;
    in >> load;
    return load;
}

// The recorder's frame count as the card's next cycle leaves it, and when that was seen (within 0.2 ms).
std::pair<size_t, std::chrono::steady_clock::time_point> nextCycle(const JackRecorder& recorder) {
    const size_t before = recorder.framesRecorded();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (recorder.framesRecorded() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return {recorder.framesRecorded(), std::chrono::steady_clock::now()};
}

constexpr double kToleranceHz = 0.5;
constexpr double kSettleWithinSeconds = 60.0;

struct Campaign {
    std::vector<double> outages;
    int repeats = 1;
    double before = 20.0;
    double after = 70.0;
    bool selfPaced = false;

    double streamSeconds() const {
        double total = before + 30.0;
        for (double outage : outages) {
            total += repeats * (outage + after + 20.0);
        }
        return total;
    }
};

Campaign campaignFromEnvironment() {
    Campaign c;
    const char* list = std::getenv("SONMARIX_CAMPAIGN_OUTAGES");
    std::stringstream items(list != nullptr ? list : "10");
    std::string item;
    while (std::getline(items, item, ',')) {
        c.outages.push_back(std::atof(item.c_str()));
    }
    c.repeats = static_cast<int>(envNumber("SONMARIX_CAMPAIGN_REPEATS", 1));
    c.before = envNumber("SONMARIX_CAMPAIGN_BEFORE", c.before);
    c.after = envNumber("SONMARIX_CAMPAIGN_AFTER", c.after);
    c.selfPaced = envNumber("SONMARIX_CAMPAIGN_SELFPACED", 0) > 0;
    return c;
}

TEST(RestartCampaign, DISABLED_Run) {
    const Campaign campaign = campaignFromEnvironment();
    JackDummyServer server("campaign", 8192, true);
    ASSERT_TRUE(server.start()) << server.logTail();
    audiotest::DecoderProcess decoder(server.name, 1.0, audiotest::kFmOutputOnJackCard);
    ASSERT_TRUE(decoder.started());
    const std::string total = std::to_string(campaign.streamSeconds());
    audiotest::CardPacedRelay stream;
    pid_t live = 0;
    if (campaign.selfPaced) {
        live = decoder.spawnBeside({SONMARIX_STREAMGEN_PATH, "--port", std::to_string(decoder.port), "--tones",
                                    "1000,3000", "--version", "3", "--quiet", "--k", "10", "--m", "3", "--seconds",
                                    total},
                                   "streamgen.out");
        ASSERT_NE(live, 0);
    } else {
        ASSERT_TRUE(decoder.collectStream(stream, {"--tones", "1000,3000", "--version", "3", "--no-pacing", "--quiet",
                                                   "--k", "10", "--m", "3", "--seconds", total}));
    }
    const auto frames = [](double seconds) { return static_cast<size_t>(seconds * audiotest::kMpxRate); };
    auto recorder = std::make_unique<JackRecorder>(server.name, frames(campaign.before + 30.0));
    ASSERT_TRUE(waitUntil([&] { return recorder->connectFrom("PortAudio"); }, audiotest::kDecoderStartStopMs)) << decoder.outputTail();

    // The relay's clock: the recorder's frames, continued by the one that records after each restart.
    audiotest::CardClock clock(recorder.get());
    const auto cardFrames = [&] { return clock.frames(); };
    std::atomic<bool> keepGoing{true};
    std::thread sender([&] {
        if (!campaign.selfPaced) {
            StationClockRelay relay;
            relay.play(stream, decoder.port, campaign.streamSeconds(), {}, cardFrames, keepGoing);
        }
    });

    // One restart: false when the server or the card did not come back (the campaign ends there).
    int late = 0;
    const auto restart = [&](double outage, int number) {
        clock.leave();
        recorder.reset();  // the test's own client goes first: one left on a killed server blocks the next
        const auto killed = std::chrono::steady_clock::now();
        server.kill();
        std::this_thread::sleep_until(killed + std::chrono::duration<double>(outage));
        if (!server.start()) {
            ADD_FAILURE() << "the sound server did not start again: " << server.logTail();
            return false;
        }
        const auto restarted = std::chrono::steady_clock::now();
        recorder = std::make_unique<JackRecorder>(server.name, frames(campaign.after + 30.0));
        if (!recorder->ok() || !waitUntil([&] { return recorder->connectFrom("PortAudio"); }, 120000)) {
            ADD_FAILURE() << decoder.failureReport("the decoder did not open the card again", server);
            return false;
        }
        const double back = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
        const size_t start = recorder->framesRecorded();
        clock.follow(*recorder, start);
        const double loadBefore = loadAverage();
        const auto [firstFrames, firstSeen] = nextCycle(*recorder);
        if (!waitUntil([&] { return recorder->framesRecorded() > start + campaign.after * audiotest::kMpxRate; },
                       static_cast<int>(campaign.after * 1000) + 60000)) {
            ADD_FAILURE() << decoder.failureReport("the card stopped after the restart", server);
            return false;
        }
        // The dummy card's rate on the wall clock (a loaded machine slows it; the self-paced stream keeps
        // the wall clock, and the pilot in the card's frames then follows the ratio).
        const auto [lastFrames, lastSeen] = nextCycle(*recorder);
        const double cardRate = static_cast<double>(lastFrames - firstFrames) /
                                std::chrono::duration<double>(lastSeen - firstSeen).count();
        const std::vector<float>& x = recorder->samples();
        std::string blocks;
        double worst = 0.0;
        for (double at = 0.0; at + 10.0 <= campaign.after; at += 10.0) {
            const double o = meanOffset(x, start + frames(at), 10.0);
            char text[16];
            std::snprintf(text, sizeof text, " %+.3f", o);
            blocks += text;
            worst = std::max(worst, std::fabs(o));
        }
        // From the server's start to the end of the last 1 s block beyond the tolerance.
        double settled = back;
        for (double at = 0.0; at + 1.0 <= campaign.after; at += 1.0) {
            if (std::fabs(meanOffset(x, start + frames(at), 1.0)) > kToleranceHz) {
                settled = back + at + 1.0;
            }
        }
        const bool ok = settled <= kSettleWithinSeconds;
        late += ok ? 0 : 1;
        std::printf("outage %4.1f s #%d: card back %.1f s after the server's start; pilot per 10 s:%s Hz; "
                    "worst %.3f Hz; within %.1f Hz from %.1f s%s; card %.1f frames/s (a stream on the wall clock "
                    "in its frames: %+.3f Hz); load %.2f .. %.2f\n",
                    outage, number, back, blocks.c_str(), worst, kToleranceHz, settled, ok ? "" : " (LATE)", cardRate,
                    audiotest::kPilotHz * (audiotest::kMpxRate / cardRate - 1.0), loadBefore, loadAverage());
        std::fflush(stdout);
        return true;
    };

    std::this_thread::sleep_for(std::chrono::duration<double>(campaign.before));
    bool going = true;
    for (size_t o = 0; o < campaign.outages.size() && going; ++o) {
        for (int k = 0; k < campaign.repeats && going; ++k) {
            going = restart(campaign.outages[o], k + 1);
        }
    }
    if (live != 0) {
        kill(live, SIGTERM);
    }
    keepGoing = false;
    sender.join();
    decoder.stop();
    if (const char* log = std::getenv("SONMARIX_CAMPAIGN_LOG")) {
        std::error_code error;
        std::filesystem::copy_file(decoder.outputPath(), log, std::filesystem::copy_options::overwrite_existing, error);
    }
    EXPECT_EQ(late, 0) << "restarts after which the pilot took longer than " << kSettleWithinSeconds << " s";
}

}  // namespace restartcampaign
