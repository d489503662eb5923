#pragma once

#include <cstdint>

#include "audio/PlaybackSpeedController.h"
#include "mpx/AlignedArray.h"

class AudioCallbackProvider;
class MonitoringPlayer;
class SonmarixInstanceConfig;

// The monitor sound card's client callback: takes demodulated stereo frames out of the monitoring
// player's ring at the pace its speed controller asks for, resamples them to the card's clock and scales
// them by the monitor volume. Runs on the card's callback thread only; no lock, no allocation.
class MonitorCallback {
public:
    static constexpr uint32_t kChunkFrames = 4096;
    static constexpr uint32_t kScratchFrames = 8192;

    // The controller is built here (its tables off the callback) with the stream's rate and fast response.
    MonitorCallback(MonitoringPlayer& player, AudioCallbackProvider& stream, SonmarixInstanceConfig& config);

    // Installs the bound callback on the stream; only while the stream does not run.
    void install();

    // output: frameCount frames of the stream's channels, interleaved (left, right). Always −1: the
    // monitor has no time stamp to report.
    int64_t audioCallback(const float* input, float* output, unsigned long frameCount);

    PlaybackSpeedController speedController;

private:
    MonitoringPlayer& player;
    AudioCallbackProvider& stream;
    SonmarixInstanceConfig& config;
    mpx::AlignedArray<float> scratch;
};
