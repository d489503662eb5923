/*
 * Owns the monitor stream and lends the player a raw pointer to it.
 */
#include "app/MonitorAttachment.h"

#include "audio/MonitorSoundcard.h"
#include "playout/SonmarixPlayer.h"

MonitorAttachment::MonitorAttachment(SonmarixInstanceConfig& config, SonmarixPlayer& owner) : player(owner) {
    if (MonitoringPlayer* monitoring = player.monitoringPlayer()) {
        monitor = std::make_unique<MonitorSoundcard>(config, *monitoring);
        player.setMonitorStream(monitor.get());
    }
}

MonitorAttachment::~MonitorAttachment() {
    if (monitor) {
        // Withdrawn before the unique_ptr frees the stream, so the player is not left with a
        // dangling pointer.
        player.setMonitorStream(nullptr);
        monitor->stop();
    }
}
