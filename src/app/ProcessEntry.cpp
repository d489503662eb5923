#include "app/ProcessEntry.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include <portaudio.h>

#include "BuildInfo.h"
#include "log/LogSetup.h"
#include "log/SettingsPaths.h"
#include "log/SonmarixInstanceConfig.h"
#include "platform/Cpu.h"
#include "platform/Event.h"
#include "platform/Signals.h"

namespace sonmarix {

namespace {

// How often the waiting entry looks up from the quit event; a quit wakes it at once.
constexpr int kQuitPollMs = 1000;

void printBanner() {
    std::printf("This is Sonmarix %s/build %s.\n", kVersionText, kBuildId);
    std::printf("%s\n\n", Pa_GetVersionText());
    std::fflush(stdout);
}

}  // namespace

int runProcess() {
    platform::enableFlushToZero();
    // Before any thread exists, so that every thread inherits the mask and only the waiter sees the signals.
    platform::SignalWaiter::blockStopSignals();

    platform::Event quitEvent(/*manualReset=*/true, /*initiallySignalled=*/false);
    std::atomic<SonmarixInstanceConfig*> liveConfig{nullptr};
    platform::SignalWaiter signals([&](int /*signal*/) {
        if (SonmarixInstanceConfig* config = liveConfig.load()) {
            config->logger().log(1, SonmarixLogger::kInfo, "Received interrupt signal, shutting down");
        }
        quitEvent.set();
    });
    printBanner();

    SettingsPaths paths;
    paths.init();
    auto config = std::make_shared<SonmarixInstanceConfig>();
    setUpLogSinks(*config, paths.logFolder);
    config->logger().log(1, SonmarixLogger::kInfo, "Starting Sonmarix {} / build {}", kVersionText, kBuildId);
    liveConfig.store(config.get());

    while (!quitEvent.wait(kQuitPollMs)) {
    }

    config->logger().log(1, SonmarixLogger::kInfo, "Sonmarix stopping.");
    liveConfig.store(nullptr);
    signals.stop();
    config->logger().stop();
    config.reset();
    return 0;
}

}  // namespace sonmarix
