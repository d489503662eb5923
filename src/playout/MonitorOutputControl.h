#pragma once

#include <cstdint>

class MonitoringPlayer;
class SonmarixInstanceConfig;

// What the playout feed needs of the monitor sound-card stream (the "Demodulated output sound card").
// The sound-card layer implements it; playout sits below that layer and sees only this.
class MonitorStream {
public:
    virtual ~MonitorStream() = default;
    virtual bool isEnabled() const = 0;
    // The device index the stream was last given.
    virtual int32_t deviceIndex() const = 0;
    // Opens the stream on the device it holds.
    virtual void start() = 0;
    // Returns once the device is closed.
    virtual void stop() = 0;
    // Stores the index and reopens the stream there.
    virtual void changeDevice(int32_t index) = 0;
};

// The monitor step of the playout feed, for a chunk of n > 0 multiplex samples: keeps the monitor stream in
// step with "Demodulate output" and its device setting, and while the output is on hands the chunk to the
// monitoring player (resync on the first chunk after a modulator reset). A negative device index never
// starts the stream nor moves it. stream may be null (no sound-card layer): the player is still fed.
void feedMonitorOutput(SonmarixInstanceConfig& config, MonitorStream* stream, MonitoringPlayer& player,
                       const float* mpx, uint32_t n, bool resync);
