#pragma once

#include <memory>

class MonitorSoundcard;
class SonmarixInstanceConfig;
class SonmarixPlayer;

// Gives the player its "Demodulated output sound card": builds the monitor stream over the player's
// monitoring player and hands it to the player, whose playout feed then starts, moves and stops it as the
// settings say. Build it after the player and before the playout thread starts; destroy it before the
// player and after the playout thread has stopped (it closes the device and takes the stream back).
class MonitorAttachment {
public:
    MonitorAttachment(SonmarixInstanceConfig& config, SonmarixPlayer& player);
    ~MonitorAttachment();
    MonitorAttachment(const MonitorAttachment&) = delete;
    MonitorAttachment& operator=(const MonitorAttachment&) = delete;

    // Null when the player was built without its monitor player.
    MonitorSoundcard* soundcard() { return monitor.get(); }

private:
    SonmarixPlayer& player;
    std::unique_ptr<MonitorSoundcard> monitor;
};
