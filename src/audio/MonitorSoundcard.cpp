#include "audio/MonitorSoundcard.h"

#include "log/SonmarixInstanceConfig.h"
#include "playout/MonitoringPlayer.h"

MonitorSoundcard::MonitorSoundcard(SonmarixInstanceConfig& config, MonitoringPlayer& player)
    : stream(std::make_unique<PortAudioSoundcardStream>(
          &config, config.settings.monitorDevice.load(std::memory_order_relaxed), 2, player.streamRate(),
          StreamDirection::Output)),
      client(std::make_unique<MonitorCallback>(player, *stream, config)) {
    stream->lossNotifyId = kNotifyIdMonitorCardLost;
    stream->backNotifyId = kNotifyIdMonitorCardBack;
    client->install();
}

MonitorSoundcard::~MonitorSoundcard() {
    // The callback refers to the client: the device closes before either goes.
    stream->stop();
    stream.reset();
}

void MonitorSoundcard::changeDevice(int32_t index) {
    stream->deviceIndex.store(index, std::memory_order_relaxed);
    stream->restart();
}
