#pragma once

#include <cstdint>
#include <memory>

#include "audio/MPXSoundcardOutput.h"
#include "audio/MpxSampleSource.h"
#include "audio/PlaybackSpeedController.h"
#include "playout/SpeedMeter.h"

// The FM output that follows the stream's own clock, on a one-channel output stream: per chunk of at most
// 4,096 frames the speed controller says how many multiplex samples to read so that the output buffer
// stays half full, and the resampler turns them into the chunk. With the test tone on (or speed control
// off) the samples are read one for one.
class StreamSyncedSoundcardOutput final : public MPXSoundcardOutput {
public:
    static constexpr int kChunkFrames = 4096;
    static constexpr int kWorkBufferSize = 8192;

    // Switches the source's fill control on.
    StreamSyncedSoundcardOutput(AudioCallbackProvider* stream, std::shared_ptr<MpxSampleSource> player,
                                SonmarixInstanceConfig* config);
    ~StreamSyncedSoundcardOutput() override;

    void start() override;
    void stop() override;
    int64_t onAudio(const float* input, float* output, unsigned long frames) override;
    void housekeeping() override;

    std::shared_ptr<MpxSampleSource> player;
    bool running = false;
    PlaybackSpeedController speedController;
    bool lastReadValid = false;
    SoundcardSpeedMeter cardSpeedMeter;
    // Cleared once, so that a chunk never carries stale memory.
    float workBuffer[kWorkBufferSize] = {};

private:
    // Reads n samples into the work buffer in requests the player accepts; the first one's stamp.
    int64_t readSamples(int n);
};
