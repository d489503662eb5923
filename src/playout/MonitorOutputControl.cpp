#include "playout/MonitorOutputControl.h"

#include "log/SonmarixInstanceConfig.h"
#include "playout/MonitoringPlayer.h"

void feedMonitorOutput(SonmarixInstanceConfig& config, MonitorStream* stream, MonitoringPlayer& player,
                       const float* mpx, uint32_t n, bool resync) {
    const bool on = config.settings.settingFlags[kFlagMonitorOutput].load(std::memory_order_relaxed);
    if (!on) {
        if (stream != nullptr && stream->isEnabled()) {
            stream->stop();
        }
        return;
    }
    if (stream != nullptr) {
        const int32_t device = config.settings.monitorDevice.load(std::memory_order_relaxed);
        if (device >= 0) {
            // The device first: a stream started on the one it held before (none, while the settings were
            // not loaded yet when it was built) would say that no card is chosen, then open this one.
            if (device != stream->deviceIndex()) {
                config.logger().log(1, SonmarixLogger::kInfo, "Changing soundcard to index {}", device);
                stream->changeDevice(device);
            }
            if (!stream->isEnabled()) {
                stream->start();
            }
        }
    }
    player.write(mpx, n, resync);
}
