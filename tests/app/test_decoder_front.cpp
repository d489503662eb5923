#include "app/DecoderFront.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "AppTestSupport.h"
#include "ShellTestSupport.h"
#include "app/ChainStandIns.h"
#include "model/DecoderSettings.h"
#include "net/ReceiverStatus.h"

namespace {

using apptest::waitUntil;
using shelltest::EventLog;
using shelltest::Events;
using testsupport::TempDir;

class DecoderFrontTest : public ::testing::Test {
protected:
    void SetUp() override {
        shelltest::pathsIn(home)(paths);
        config = std::make_unique<SonmarixInstanceConfig>(shelltest::pathsIn(home));
    }
    void TearDown() override {
        front.reset();
        config.reset();
    }

    void build(DecoderFrontParts parts) {
        front = std::make_unique<DecoderFront>(settings.get(), &paths, config.get(), std::move(parts));
    }
    void buildRecording() { build(shelltest::recordingParts(events)); }

    // Applies the settings and waits until the controller thread has acted on the request it made, if any.
    Events apply() {
        const bool wasRunning = front->applier.cache().decoderRunning;
        const uint64_t before = front->controller->passCount();
        front->applier.applyNetworkSettings();
        const uint64_t requests = front->applier.cache().decoderRunning != wasRunning ? 1 : 0;
        EXPECT_TRUE(waitUntil([&] { return front->controller->passCount() >= before + requests; }));
        return events.take();
    }

    std::string logText() { return shelltest::readLogs(paths.logFolder); }

    TempDir home;
    SettingsPaths paths;
    std::unique_ptr<SonmarixInstanceConfig> config;
    std::unique_ptr<DecoderSettings> settings = std::make_unique<DecoderSettings>();
    EventLog events;
    std::unique_ptr<DecoderFront> front;
};

TEST_F(DecoderFrontTest, FirstApplicationBuildsTheSoundcardChainListensAndEnables) {
    buildRecording();
    ASSERT_TRUE(front->isReady());
    // Building the front starts nothing of the chain: the controller waits for the first request.
    EXPECT_EQ(events.take(), Events{});

    EXPECT_EQ(apply(), (Events{"build 0 clock", "listen 7 8854", "sink 0 clock start", "output 0 clock start",
                               "receiver start"}));
    // Nothing changed: nothing is pushed, and the controller is not woken.
    EXPECT_EQ(apply(), Events{});
}

// The cache starts so that the first application pushes what differs from it: the dropout values, the
// tilt time constant, the monitor volume and the rewind time start at their defaults and are left alone.
TEST_F(DecoderFrontTest, FirstApplicationPushesOnlyWhatDiffersFromTheInitialCache) {
    buildRecording();
    InstanceSettings& out = config->settings;
    constexpr float kMark = -123.0f;
    std::atomic<float>* untouched[] = {&out.dropoutWindowSeconds, &out.forceOnLevel, &out.allowOffLevel,
                                       &out.secondsPerDropout,    &out.minimumDropouts, &out.tiltRc,
                                       &out.monitorVolume};
    std::atomic<float>* pushed[] = {&out.outputVolume, &out.outputDelaySeconds, &out.gpsDelaySeconds,
                                    &out.highTiltRc};
    for (auto* field : untouched) {
        field->store(kMark);
    }
    for (auto* field : pushed) {
        field->store(kMark);
    }
    out.backupRewindSeconds.store(-5);
    apply();
    for (auto* field : untouched) {
        EXPECT_EQ(field->load(), kMark);
    }
    for (auto* field : pushed) {
        EXPECT_NE(field->load(), kMark);
    }
    EXPECT_EQ(out.backupRewindSeconds.load(), -5);
    EXPECT_EQ(out.outputVolume.load(), 1.0f);
    EXPECT_EQ(out.outputDelaySeconds.load(), 1.0f);
}

TEST_F(DecoderFrontTest, UnusablePortDisablesAndSwitchingOnAgainPushesEverythingAgain) {
    buildRecording();
    apply();

    settings->streamPort = 70000;
    EXPECT_EQ(apply(), (Events{"sink 0 clock stop", "output 0 clock stop", "receiver stop"}));
    EXPECT_EQ(front->applier.cache().streamPort, -1) << "switching off puts the cache back";

    settings->streamPort = 8854;
    // The device is pushed again (the stream stays and moves to it), then the port, then the enable.
    EXPECT_EQ(apply(), (Events{"sink 0 clock device 0", "listen 7 8854", "sink 0 clock start",
                               "output 0 clock start", "receiver start"}));

    front.reset();
    EXPECT_NE(logText().find("Changing soundcard to index 0"), std::string::npos);
}

TEST_F(DecoderFrontTest, GpsSwitchRebuildsTheRunningPairForTheOtherClock) {
    buildRecording();
    apply();

    settings->gpsSync = true;
    EXPECT_EQ(apply(), (Events{"build 0 gps", "sink 0 clock stop", "output 0 clock stop", "sink 0 clock deleted",
                               "output 0 clock deleted", "sink 0 gps start", "output 0 gps start"}));
    EXPECT_TRUE(front->controller->gpsOutputActive.load());

    // Off and on with GPS on: the GPS step comes first with no device chosen yet; the pair keeps its device
    // until the device step moves it.
    settings->decoderEnabled = false;
    EXPECT_EQ(apply(), (Events{"sink 0 gps stop", "output 0 gps stop", "receiver stop"}));
    settings->decoderEnabled = true;
    EXPECT_EQ(apply(), (Events{"sink 0 gps device 0", "listen 7 8854", "sink 0 gps start", "output 0 gps start",
                               "receiver start"}));
}

TEST_F(DecoderFrontTest, GpsOnFromTheStartBuildsForTheUnchosenDeviceThenMovesIt) {
    settings->gpsSync = true;
    settings->fmDevice = 3;
    buildRecording();
    EXPECT_EQ(apply(), (Events{"build -2 gps", "sink -2 gps device 3", "listen 7 8854", "sink -2 gps start",
                               "output -2 gps start", "receiver start"}));
}

TEST_F(DecoderFrontTest, MulticastGroupGoesToTheDefaultSource) {
    buildRecording();
    apply();
    std::snprintf(settings->multicastAddress, sizeof settings->multicastAddress, "239.1.2.3");
    std::snprintf(settings->multicastNicText, sizeof settings->multicastNicText, "10.0.0.5");
    EXPECT_EQ(apply(), (Events{"subscribe 7 '239.1.2.3' '10.0.0.5'"}));
}

// A receiver whose stop writes a line, as the real one's threads do when they end.
class StopSayingReceiver : public shelltest::RecordingReceiver {
public:
    StopSayingReceiver(EventLog& log, SonmarixInstanceConfig& config) : RecordingReceiver(log), config(config) {}
    void stop() override {
        RecordingReceiver::stop();
        config.logger().log(1, SonmarixLogger::kInfo, "The receiver stopped");
    }

private:
    SonmarixInstanceConfig& config;
};

TEST_F(DecoderFrontTest, ShutdownLinesOfTheControllerReachTheLogFile) {
    DecoderFrontParts parts = shelltest::recordingParts(events);
    parts.makeReceiver = [this](std::shared_ptr<PlayerControl>, SonmarixInstanceConfig& cfg) {
        return std::make_unique<StopSayingReceiver>(events, cfg);
    };
    build(std::move(parts));
    apply();
    front.reset();
    // The chain's stop is written because the logger stops after the controller is gone.
    const std::string log = logText();
    EXPECT_NE(log.find("info: Starting Sonmarix"), std::string::npos) << log;
    EXPECT_NE(log.find("info: The receiver stopped"), std::string::npos) << log;
}

// No card was ever chosen: nothing of the chain ran, so its end refuses nothing and calls nothing a fault.
TEST_F(DecoderFrontTest, AFrontWhoseCardWasNeverChosenEndsWithoutAFalseLine) {
    buildRecording();
    front.reset();
    const std::string log = logText();
    EXPECT_NE(log.find("info: Starting Sonmarix"), std::string::npos) << log;
    EXPECT_EQ(log.find("critical: "), std::string::npos) << log;
}

TEST_F(DecoderFrontTest, HistoriesAreHookedIntoTheConfigurationWhichKeepsThem) {
    buildRecording();
    auto* outputHook = dynamic_cast<HistorySampleHook*>(config->sampleHooks[kOutputSampleHookSlot].get());
    auto* detiltedHook = dynamic_cast<HistorySampleHook*>(config->sampleHooks[kDetiltedSampleHookSlot].get());
    ASSERT_NE(outputHook, nullptr);
    ASSERT_NE(detiltedHook, nullptr);
    EXPECT_EQ(outputHook->history, front->outputHistory);
    EXPECT_EQ(detiltedHook->history, front->detiltedHistory);
    EXPECT_NE(front->outputHistory, front->detiltedHistory);
    EXPECT_EQ(front->outputHistory->rate.load(), 192000.0f);
    EXPECT_EQ(front->detiltedHistory->rate.load(), 192000.0f);

    std::weak_ptr<OldSamples> output = front->outputHistory;
    front.reset();
    EXPECT_FALSE(output.expired()) << "the hook still holds the history";
    config->sampleHooks[kOutputSampleHookSlot].reset();
    EXPECT_TRUE(output.expired());
}

TEST_F(DecoderFrontTest, NotReadyWhenThePlayerCannotBeMade) {
    DecoderFrontParts parts = shelltest::recordingParts(events);
    parts.controller.makePlayer = [](SonmarixInstanceConfig&) { return std::shared_ptr<PlayerControl>(); };
    build(std::move(parts));
    EXPECT_FALSE(front->isReady());
    front.reset();
    EXPECT_NE(logText().find("Failed to allocate the player"), std::string::npos);
}

// The network receiver with the stand-in sound-card pair: the settings make it listen and the chain runs,
// so datagrams are read.
TEST_F(DecoderFrontTest, NetworkReceiverRunsBehindTheStandInSoundcard) {
    config->status = std::make_shared<StandaloneSonmarixStatus>(*config);
    NetworkStreamReceiver* network = nullptr;
    DecoderFrontParts parts;
    parts.makeReceiver = [&network](std::shared_ptr<PlayerControl>, SonmarixInstanceConfig& cfg) {
        auto receiver = std::make_unique<NetworkStreamReceiver>(cfg);
        network = receiver.get();
        return receiver;
    };
    build(std::move(parts));
    ASSERT_NE(network, nullptr);

    // A port that was free a moment ago.
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    settings->streamPort = ntohs(address.sin_port);

    front->applier.applyNetworkSettings();
    ASSERT_TRUE(waitUntil([&] { return network->network().isRunning(); }));

    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    const char datagram[16] = {};
    ASSERT_TRUE(waitUntil([&] {
        sendto(sender, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return network->network().udp().datagramsWritten() > 0;
    }));
    close(sender);

    front.reset();
    EXPECT_NE(logText().find("Now listening on port " + std::to_string(settings->streamPort)), std::string::npos);
}

}  // namespace
