#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "ShellTestSupport.h"
#include "app/ChainStandIns.h"
#include "app/DecoderFront.h"
#include "audio/AudioTestSupport.h"
#include "audio/PortaudioWrapper.h"
#include "audio/SoundcardLister.h"
#include "model/DecoderSettings.h"

namespace {

using audiotest::FakeSampleSource;
using audiotest::JackDummyServer;
using audiotest::RecordingList;
using testsupport::TempDir;

constexpr const char* kJackDevice = "system (JACK Audio Connection Kit)";
// The start of the one notification of a loss of that card, whatever its cause.
constexpr const char* kCardLost = "Sound card \"system (JACK Audio Connection Kit)\" lost: ";

// Runs work on a thread of its own and waits for it at most limit. A call that does not come back is the
// fault under test: the process cannot be torn down around it, so the run ends here with the reason.
bool finishesWithin(std::chrono::milliseconds limit, const char* what, std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done, work = std::move(work)] {
        work();
        done->set_value();
    }).detach();
    if (finished.wait_for(limit) == std::future_status::ready) {
        return true;
    }
    std::fprintf(stderr, "%s did not return within %lld ms: ending the test process\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
}

int64_t takenNow(const std::shared_ptr<FakeSampleSource>& source) { return source->taken.load(); }

// The whole decoder front, controller and supervisor on a JACK server that is killed (as a crashed server
// goes) while the FM output plays, then started again.
class LostCardTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("JACK_NO_START_SERVER", "1", 1);
        unsetenv("ALSA_CONFIG_PATH");
        shelltest::pathsIn(home)(paths);
        config = std::make_unique<SonmarixInstanceConfig>(shelltest::pathsIn(home));
        config->notifications.attach(&list);
        config->runtime.streamRetrySeconds.store(0.1f);
        config->runtime.callbackWatchdogSeconds.store(1.0f);
    }
    void TearDown() override {
        if (front) {
            // A check that failed on the way leaves the front to go here: that too within a bound.
            finishesWithin(std::chrono::seconds(5), "tearing the decoder front down", [&] { front.reset(); });
        }
        PortaudioWrapper::instance().attachConfig(nullptr);
        config.reset();
    }

    // The front with the real PortAudio stream, pulling a sine, as its sound-card sink.
    void build() {
        DecoderFrontParts parts = shelltest::recordingParts(events);
        parts.makeSoundcardChain = [this](int32_t device, bool gps, SonmarixInstanceConfig& cfg) {
            SoundcardChain chain;
            auto stream = audiotest::sineStream(&cfg, device, source);
            // As the FM output's stream: what the GUIs show of the card follows it.
            stream->cardState = &cfg.fmCardState;
            chain.sink = std::make_unique<PortAudioSoundcardSink>(std::move(stream), cfg);
            chain.output = std::make_unique<shelltest::RecordingOutput>(events, std::string("output ") +
                                                                                    (gps ? "gps" : "clock"));
            return chain;
        };
        front = std::make_unique<DecoderFront>(settings.get(), &paths, config.get(), std::move(parts));
    }


    // The "playing now" status the GUIs show, while packets keep arriving (the receiver sets 1 for each).
    int32_t shownStatus() {
        config->arrivalStats.arrivalRecorded.store(1);
        return playingNowStatus(*config, false, false);
    }

    bool playing(int timeoutMs = 15000) {
        const int64_t before = takenNow(source);
        return audiotest::waitUntil([&] { return takenNow(source) > before + 3 * 8192; }, timeoutMs);
    }

    TempDir home;
    SettingsPaths paths;
    RecordingList list;
    std::unique_ptr<SonmarixInstanceConfig> config;
    std::unique_ptr<DecoderSettings> settings = std::make_unique<DecoderSettings>();
    shelltest::EventLog events;
    std::shared_ptr<FakeSampleSource> source = std::make_shared<FakeSampleSource>();
    std::unique_ptr<DecoderFront> front;
};

TEST_F(LostCardTest, AKilledSoundServerNeverStallsTheFrontAndTheCardPlaysAgainWhenItIsBack) {
    JackDummyServer server("lost", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    build();
    ASSERT_TRUE(front->isReady());
    const audiotest::ListedCard card = audiotest::waitForListedCard(config.get(), kJackDevice);
    const int device = card.device;
    ASSERT_GE(device, 0) << card.describe() << "\n" << server.logTail();
    EXPECT_EQ(shownStatus(), 0) << "a card not yet opened is shown as playing";
    front->setSoundcard(device);
    front->requestEnable(true);
    ASSERT_TRUE(playing()) << "the card never played";
    EXPECT_TRUE(audiotest::waitUntil([&] { return shownStatus() == 1; }, 5000)) << shownStatus();

    server.kill();
    ASSERT_TRUE(audiotest::waitUntil([&] { return list.contains("lost"); }, 15000)) << "no notification of the lost card";
    // From the notification on, the card is shown lost, however many packets arrive meanwhile.
    EXPECT_EQ(shownStatus(), kPlayingNowCardLost);
    // One notification names the card and why it was lost, and the reopen lists the devices afresh. The
    // opens fail with the reason checked at the end, or, on a loaded machine, in a library call cut by its
    // bound: that says nothing here.
    const uint64_t initialisations = PortaudioWrapper::instance().initialisationCount();
    ASSERT_TRUE(audiotest::waitUntil([&] { return list.contains(kCardLost); }, 15000))
        << "no notification named the lost card";
    ASSERT_TRUE(audiotest::waitUntil(
        [&] { return PortaudioWrapper::instance().initialisationCount() > initialisations; }, 15000))
        << "the devices were not listed again";

    // Switching the decoder off and on, and choosing the card again, as the settings page does: none of it
    // may wait on the library for long.
    finishesWithin(std::chrono::seconds(8), "switching the decoder off and choosing the card", [&] {
        front->requestEnable(false);
        front->setSoundcard(device);
    });
    const uint64_t passes = front->controller->passCount();
    ASSERT_TRUE(audiotest::waitUntil([&] { return front->controller->passCount() > passes; }, 8000) ||
                front->controller->passCount() >= 1);
    front->requestEnable(true);

    ASSERT_TRUE(server.start()) << "jackd did not come back: " << server.logTail();
    EXPECT_TRUE(audiotest::waitUntil([&] { return list.contains("is back: playing again"); }, 30000))
        << "the card was not reopened on its own";
    EXPECT_TRUE(playing()) << "the card does not play after the server came back";
    EXPECT_EQ(shownStatus(), 1) << "the card plays again, and is not shown so";

    // Lost again, and the process ends meanwhile: the whole front goes within 5 s.
    auto losses = [&] {
        int n = 0;
        for (const auto& entry : list.taken()) {
            n += entry.first.find(kCardLost) != std::string::npos ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(losses(), 1);
    server.kill();
    ASSERT_TRUE(audiotest::waitUntil([&] { return losses() == 2; }, 15000));
    EXPECT_EQ(shownStatus(), kPlayingNowCardLost);
    finishesWithin(std::chrono::seconds(5), "tearing the decoder front down", [&] { front.reset(); });

    // Every open that failed on the missing server said why in words of its own: PortAudio's JACK host
    // calls it a shortage of memory.
    for (const auto& entry : list.taken()) {
        EXPECT_EQ(entry.first.find("Insufficient memory"), std::string::npos) << entry.first;
        if (entry.first.find("Failed to open soundcard stream") != std::string::npos) {
            EXPECT_NE(entry.first.find("Failed to open soundcard stream: the sound server of this device is not there"),
                      std::string::npos)
                << entry.first;
        }
    }
}

}  // namespace
