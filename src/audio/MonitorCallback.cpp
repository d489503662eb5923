/*
 * Fills the monitor card's buffer in chunks: for each one the speed controller turns the ring's
 * fill into a number of frames to take, and the resampler makes the card's frames of them.
 * Whatever cannot be filled becomes silence, and the volume is applied to the whole block at the
 * end.
 */
#include "audio/MonitorCallback.h"

#include <algorithm>
#include <cstring>

#include "audio/SoundcardStream.h"
#include "log/SonmarixInstanceConfig.h"
#include "playout/MonitoringPlayer.h"

// The scratch holds kScratchFrames stereo frames, hence two floats for each.
MonitorCallback::MonitorCallback(MonitoringPlayer& monitoringPlayer, AudioCallbackProvider& monitorStream,
                                 SonmarixInstanceConfig& cfg)
    : speedController(monitorStream.sampleRate, cfg), player(monitoringPlayer), stream(monitorStream), config(cfg),
      scratch(2 * kScratchFrames) {
    speedController.fastResponse = true;
}

// The stream keeps a lambda bound to this object, which must therefore outlive the last callback.
void MonitorCallback::install() {
    stream.setCallback(
        [this](const float* input, float* output, unsigned long frames) { return audioCallback(input, output, frames); });
}

int64_t MonitorCallback::audioCallback(const float* /*input*/, float* output, unsigned long frameCount) {
    if (frameCount == 0) {
        return -1;
    }
    const float delay = config.settings.outputDelaySeconds.load(std::memory_order_relaxed);
    const uint32_t capacity = MonitoringPlayer::ringCapacity(delay, stream.sampleRate);
    const uint32_t channels = static_cast<uint32_t>(std::max(stream.outputChannels, 1));
    float* work = scratch.data();
    Resample<2>& resampler = speedController.resampler;

    unsigned long done = 0;
    while (done < frameCount) {
        // A block of 10000 frames runs as 4096, 4096 and 1808, so that one chunk's output fits the
        // scratch.
        const uint32_t n = static_cast<uint32_t>(std::min<unsigned long>(frameCount - done, kChunkFrames));
        float* chunk = output + done * channels;
        done += n;
        const uint32_t fill = player.fill();
        // Both speeds are given as 1, so the fill alone steers the resampler and no speed warning
        // arises here. With no backlog and a step of 1, 4096 frames ask for 4097.
        const int32_t wanted = speedController.update(fill, capacity, static_cast<int32_t>(n), 1.0, 1.0, true);
        // A negative answer reads as a very large one: too little in the ring, play silence, take nothing.
        const uint32_t take = static_cast<uint32_t>(wanted);
        if (take > fill) {
            std::fill(chunk, chunk + static_cast<size_t>(n) * channels, 0.0f);
            continue;
        }
        // The controller asks for about n frames; never more than the scratch holds.
        const uint32_t taken = std::min(take, kScratchFrames);
        player.take(work, taken, capacity);
        resampler.write(work, static_cast<int>(taken));
        // The scratch is used again for the output: the taken frames must have gone into the
        // resampler before this read overwrites them.
        const uint32_t made = static_cast<uint32_t>(std::max(resampler.read(work, static_cast<int>(n)), 0));
        for (uint32_t i = 0; i < made; ++i) {
            float* frame = chunk + static_cast<size_t>(i) * channels;
            frame[0] = work[2 * i];
            // A card with one channel plays the left channel only; channels past the second are
            // silent.
            if (channels > 1) {
                frame[1] = work[2 * i + 1];
                std::fill(frame + 2, frame + channels, 0.0f);
            }
        }
        // When the resampler made fewer than n frames, the rest of the chunk is cleared, as the
        // volume loop below scales every sample of the block.
        std::fill(chunk + static_cast<size_t>(made) * channels, chunk + static_cast<size_t>(n) * channels, 0.0f);
    }

    const float setting = config.settings.monitorVolume.load(std::memory_order_relaxed);
    // Not a number, or below 0, is silence; above 1 is full scale. Nothing clips the result.
    const float volume = setting > 0.0f ? std::min(setting, 1.0f) : 0.0f;
    const size_t samples = static_cast<size_t>(frameCount) * channels;
    for (size_t i = 0; i < samples; ++i) {
        output[i] *= volume;
    }
    return -1;
}
