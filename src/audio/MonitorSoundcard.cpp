/*
 * Ties the monitor's output stream to the callback that feeds it, and keeps a refused start from
 * being tried or logged at every call.
 */
#include "audio/MonitorSoundcard.h"

#include <system_error>

#include "log/SonmarixInstanceConfig.h"
#include "playout/MonitoringPlayer.h"

// The client takes a reference to the stream, so the stream member must stay declared before it.
MonitorSoundcard::MonitorSoundcard(SonmarixInstanceConfig& config, MonitoringPlayer& player)
    : config(config),
      stream(std::make_unique<PortAudioSoundcardStream>(
          &config, config.settings.monitorDevice.load(std::memory_order_relaxed), 2, player.streamRate(),
          StreamDirection::Output)),
      client(std::make_unique<MonitorCallback>(player, *stream, config)) {
    stream->lossNotifyId = kNotifyIdMonitorCardLost;
    stream->backNotifyId = kNotifyIdMonitorCardBack;
    stream->outputName = "Monitor output";
    client->install();
}

MonitorSoundcard::~MonitorSoundcard() {
    // The callback refers to the client: the device closes before either goes.
    stream->stop();
    // Reset by hand, because members are destroyed in reverse order and the client would otherwise
    // go before the stream.
    stream.reset();
}

void MonitorSoundcard::start() {
    const auto now = std::chrono::steady_clock::now();
    if (startRefused && now < nextStartTry) {
        return;
    }
    try {
        stream->start();
    } catch (const std::system_error& e) {
        // Each refusal moves the next try on: after one at 10 s, calls before 12 s return at once.
        nextStartTry = now + kStartRetry;
        if (!startRefused) {
            startRefused = true;
            config.logger().log(1, SonmarixLogger::kError, "The monitor output could not start ({}): it tries again every {} s",
                                e.what(), kStartRetry.count());
        }
        return;
    }
    if (startRefused) {
        startRefused = false;
        config.logger().log(1, SonmarixLogger::kInfo, "The monitor output started");
    }
}

void MonitorSoundcard::changeDevice(int32_t index) {
    // Stored before the restart, so that the new index is in place when the stream starts again.
    stream->deviceIndex.store(index, std::memory_order_relaxed);
    stream->restart();
}
