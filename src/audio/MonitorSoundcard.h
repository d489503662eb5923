#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "audio/MonitorCallback.h"
#include "audio/SoundcardStream.h"
#include "playout/MonitorOutputControl.h"

class MonitoringPlayer;
class SonmarixInstanceConfig;

// The "Demodulated output sound card": a two-channel output stream at the multiplex rate on the device of
// the monitor setting, whose callback plays the monitoring player's ring. Built stopped; the playout feed
// starts, moves and stops it through the MonitorStream interface.
class MonitorSoundcard : public MonitorStream {
public:
    MonitorSoundcard(SonmarixInstanceConfig& config, MonitoringPlayer& player);
    ~MonitorSoundcard() override;

    bool isEnabled() const override { return stream->enabled; }
    int32_t deviceIndex() const override { return stream->deviceIndex.load(std::memory_order_relaxed); }
    // A supervisor the system refuses a thread is started again at a later block, at most every few seconds.
    void start() override;
    void stop() override { stream->stop(); }
    void changeDevice(int32_t index) override;

    PortAudioSoundcardStream& soundcardStream() { return *stream; }
    MonitorCallback& callback() { return *client; }

private:
    static constexpr std::chrono::seconds kStartRetry{2};

    SonmarixInstanceConfig& config;
    std::unique_ptr<PortAudioSoundcardStream> stream;
    // The playout thread's only: when a refused start may be tried again, and whether one was refused.
    std::chrono::steady_clock::time_point nextStartTry{};
    bool startRefused = false;
    std::unique_ptr<MonitorCallback> client;
};
