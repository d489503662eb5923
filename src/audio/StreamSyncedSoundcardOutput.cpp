/*
 * Bridges the gap between the stream's clock and the card's by varying how many source samples go
 * into each chunk the card asks for. onAudio feeds the card's speed meter, lets the speed
 * controller choose a read count, fills the work buffer through readSamples, resamples it in place
 * and passes the chunk through the output stage. Whether one chunk's read was valid is carried in
 * lastReadValid to the controller's next update, also across callbacks.
 */
#include "audio/StreamSyncedSoundcardOutput.h"

#include <algorithm>
#include <cstring>

#include "log/SonmarixInstanceConfig.h"
#include "net/SonmarixReceiver.h"

StreamSyncedSoundcardOutput::StreamSyncedSoundcardOutput(AudioCallbackProvider* stream,
                                                         std::shared_ptr<MpxSampleSource> player,
                                                         SonmarixInstanceConfig* config)
    : MPXSoundcardOutput(stream, config),
      player(std::move(player)),
      speedController(stream->sampleRate, *config) {
    this->player->setFillControl(true);
}

// The qualified call names the stop that runs here, since a destructor dispatches no further down
// than its own class. After an earlier stop the running flag makes it do nothing.
StreamSyncedSoundcardOutput::~StreamSyncedSoundcardOutput() { StreamSyncedSoundcardOutput::stop(); }

void StreamSyncedSoundcardOutput::start() {
    running = true;
    MPXSoundcardOutput::start();
}

void StreamSyncedSoundcardOutput::stop() {
    if (running) {
        running = false;
        MPXSoundcardOutput::stop();
    }
}

void StreamSyncedSoundcardOutput::housekeeping() { speedController.notices.postPending(config->notifications); }

// One piece with a negative stamp makes the whole result -1, yet the remaining pieces are still
// requested, so the source is always asked for all n samples.
int64_t StreamSyncedSoundcardOutput::readSamples(int n) {
    int64_t first = -1;
    bool valid = true;
    int done = 0;
    while (done < n) {
        const int piece = std::min(n - done, MpxSampleSource::kMaxRequest);
        const int64_t stamp = player->getSamples(workBuffer + done, piece);
        if (done == 0) {
            first = stamp;
        }
        valid = valid && stamp >= 0;
        done += piece;
    }
    return valid ? first : -1;
}

int64_t StreamSyncedSoundcardOutput::onAudio(const float*, float* out, unsigned long frames) {
    AudioCallbackProvider& stream = *soundcardStream;
    followCardStart(*player, cardSpeedMeter, frames);
    const int64_t callbackNs = stream.lastCallbackNs.load(std::memory_order_relaxed);
    cardSpeedMeter.addBlock(static_cast<double>(frames) / static_cast<double>(stream.sampleRate), callbackNs, false);

    // Read once per callback, so that all its chunks are made in the same mode even if a setting
    // changes meanwhile.
    const bool speedControlled = config->settings.settingFlags[kFlagSpeedControl].load(std::memory_order_relaxed) &&
                                 !config->settings.settingFlags[kFlagTestTone].load(std::memory_order_relaxed);
    if (frames == 0) {
        return -1;
    }
    // The result is the stamp of the first chunk's read; later chunks leave it alone. A call for
    // 10,000 frames runs as chunks of 4,096, 4,096 and 1,808.
    int64_t result = -1;
    unsigned long done = 0;
    while (done < frames) {
        const int chunk = static_cast<int>(std::min<unsigned long>(frames - done, kChunkFrames));
        int n = chunk;
        if (speedControlled) {
            const double streamSpeed = player->getStreamSpeed();
            const double cardSpeed = cardSpeedMeter.currentSpeed();
            const uint32_t fill = player->getFill();
            // The fill is judged in the two delays' span the output buffer keeps it in, one delay at its
            // middle: the ring itself, unless it holds a card's block beyond one delay.
            const uint32_t capacity = outputBufferDelaySpan(
                config->settings.outputDelaySeconds.load(std::memory_order_relaxed), player->bufferSampleRate());
            speedController.hold(cardGapJudged());
            n = speedController.update(fill, capacity, chunk, streamSpeed, cardSpeed, lastReadValid);
            // Only a ratio near 2 could ask for more than the work buffer holds; nothing below 0 is read.
            n = std::clamp(n, 0, kWorkBufferSize);
        }
        // A count of 0 skips the read, and lastReadValid keeps what the last actual read set.
        if (n > 0) {
            const int64_t stamp = readSamples(n);
            if (done == 0) {
                result = stamp;
            }
            lastReadValid = stamp >= 0;
        }
        followReaderPlacements(*player, speedController);
        // The work buffer is the resampler's input and then its output, so the n samples must be
        // written in before the chunk is read back over them. Without speed control n equals chunk
        // and the buffer is copied as it was read.
        if (speedControlled) {
            Resample<2>& resampler = speedController.resampler;
            resampler.writeMono(workBuffer, n);
            // The controller's answer covers the chunk, so all of it is made.
            (void)resampler.readMono(workBuffer, chunk);
        }
        std::memcpy(out + done, workBuffer, sizeof(float) * static_cast<size_t>(chunk));
        applyOutputStage(out + done, static_cast<unsigned>(chunk));
        done += static_cast<unsigned long>(chunk);
    }
    return result;
}
