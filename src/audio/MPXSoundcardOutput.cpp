#include "audio/MPXSoundcardOutput.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "audio/MpxSampleSource.h"
#include "audio/PlaybackSpeedController.h"
#include "log/SonmarixInstanceConfig.h"

namespace {

constexpr double kStateLimit = 4e27;
constexpr float kSampleLimit = 4e9f;

// a = R/(1/rate + R) with R = 2|r| at full strength; b negated for a negative RC. Off from |r| > 4.5.
void stageCoefficients(float r, float strength, float sampleRate, double& gain, double& feedback) {
    if (std::fabs(r) > Tilt::kOffRc) {
        gain = 0.0;
        feedback = 0.0;
        return;
    }
    const double magnitude = std::fabs(static_cast<double>(r));
    const double rr = strength > 0.99f ? 2.0 * magnitude : magnitude;
    const double k = rr / (1.0 / static_cast<double>(sampleRate) + rr);
    gain = 1.0 - static_cast<double>(strength) * (1.0 - k);
    feedback = r < 0.0f ? -(1.0 - k) : (1.0 - k);
}

// One section: t = a * state; state = b * x + t; y = x + t in single precision.
inline float section(float x, double& state, double gain, double feedback) {
    const double t = gain * state;
    state = feedback * static_cast<double>(x) + t;
    return x + static_cast<float>(t);
}

}  // namespace

void Tilt::init() {
    rc = 5.0f;
    combinedRc = 5.0f;
    secondRc = 5.0f;
    strength = 1.0f;
    stage1Gain = 1.0;
    stage1Feedback = 0.0;
    std::fill(std::begin(state), std::end(state), 0.0);
    secondRcFollowsFirst = true;
}

void Tilt::computeCombinedRc() {
    const float r1 = rc;
    const float r2 = secondRcFollowsFirst ? rc : secondRc;
    const float i1 = std::fabs(r1) < kOffRc ? 1.0f / r1 : 0.0f;
    const float i2 = std::fabs(r2) < kOffRc ? 1.0f / r2 : 0.0f;
    const float c = i1 > i2 ? 1.0f / std::max(0.00001f, i1 - i2) : -1.0f / std::max(0.00001f, i2 - i1);
    combinedRc = std::min(5.0f, c);
}

void Tilt::updateCoefficients() {
    for (double& s : state) {
        if (std::isnan(s) || std::fabs(s) >= kStateLimit) {
            s = 0.0;
        } else if (s < -3.9e27) {
            s = -3.9e27;
        }
    }
    computeCombinedRc();
    stageCoefficients(combinedRc, strength, sampleRate, stage1Gain, stage1Feedback);
    stageCoefficients(secondRcFollowsFirst ? rc : secondRc, strength, sampleRate, stage2Gain, stage2Feedback);
}

void Tilt::apply(float* samples, unsigned frames, int channels) {
    const bool full = strength > 0.99f;
    for (unsigned f = 0; f < frames; ++f) {
        for (int c = 0; c < channels && c < 2; ++c) {
            float& sample = samples[static_cast<size_t>(f) * static_cast<size_t>(channels) + static_cast<size_t>(c)];
            float x = sample;
            if (std::isnan(x) || x < -kSampleLimit || x > kSampleLimit) {
                sample = 0.0f;
                continue;
            }
            x = section(x, state[c], stage1Gain, stage1Feedback);
            if (full) {
                x = section(x, state[2 + c], stage1Gain, stage1Feedback);
            }
            x = section(x, state[4 + c], stage2Gain, stage2Feedback);
            if (full) {
                x = section(x, state[6 + c], stage2Gain, stage2Feedback);
            }
            sample = x;
        }
    }
}

MPXSoundcardOutput::MPXSoundcardOutput(AudioCallbackProvider* soundcardStream, SonmarixInstanceConfig* config)
    : soundcardStream(soundcardStream), config(config) {
    tilt.rc = config->settings.tiltRc.load(std::memory_order_relaxed);
    tilt.sampleRate = static_cast<float>(soundcardStream->sampleRate);
    tilt.updateCoefficients();
    soundcardStream->setCallback(
        [this](const float* input, float* output, unsigned long frames) { return onAudio(input, output, frames); });
}

MPXSoundcardOutput::~MPXSoundcardOutput() { MPXSoundcardOutput::stop(); }

void MPXSoundcardOutput::applyOutputStage(float* output, unsigned frames) {
    const int channels = soundcardStream->outputChannels;
    if (config->settings.settingFlags[kFlagTiltCorrection].load(std::memory_order_relaxed)) {
        const float rc = config->settings.tiltRc.load(std::memory_order_relaxed);
        if (rc != tilt.rc) {  // also true when either is NaN
            tilt.rc = rc;
            tilt.updateCoefficients();
        }
        tilt.apply(output, frames, channels);
    }
    float volume = config->settings.outputVolume.load(std::memory_order_relaxed);
    volume = std::isnan(volume) ? 0.0f : std::max(std::min(volume, 1.0f), 0.0f);
    const size_t count = static_cast<size_t>(frames) * static_cast<size_t>(std::max(channels, 0));
    for (size_t i = 0; i < count; ++i) {
        output[i] *= volume;
    }
}

void MPXSoundcardOutput::followCardStart(MpxSampleSource& player, SoundcardSpeedMeter& cardSpeedMeter,
                                         unsigned long frames, CardGaps gaps) {
    const bool firstCallback = soundcardStream->isFirstCallback.load(std::memory_order_relaxed);
    const bool hickup = soundcardStream->hasHadHickup.load(std::memory_order_relaxed);
    const int64_t callbackNs = soundcardStream->lastCallbackNs.load(std::memory_order_relaxed);
    const double blockSeconds = soundcardStream->sampleRate > 0
                                    ? static_cast<double>(frames) / static_cast<double>(soundcardStream->sampleRate)
                                    : 0.0;
    const float delay = config->settings.outputDelaySeconds.load(std::memory_order_relaxed);
    const CardGapWatch::Verdict gap =
        cardGaps.onCallback(callbackNs, blockSeconds, firstCallback, static_cast<double>(delay));
    if (firstCallback || hickup) {
        config->logger().log(1, SonmarixLogger::kDebug,
                             "Resetting soundcard speed counter (isFirstCallback: {}, hasHadHickup: {})", firstCallback,
                             hickup);
        cardSpeedMeter.reset();
    }
    // The reader plays one delay behind the writer, half the buffer. Every gap of the card's time stays in
    // the fill unless it is taken out: the speed control may move the pilot by 2 Hz at most, which takes
    // back a tenth of a second in a quarter of an hour, and gaps that come again pile up until the writer
    // meets the reader. A gap is no measure of the card's pace either: the meter leaves it out.
    if (firstCallback) {
        player.placeReaderBehindWriter();
    } else if (gap.uncovered) {
        // Longer than half a delay: the writer may lap the reader before it is judged. The block that
        // carries the gap is measured from its end, as if it had come on time.
        cardSpeedMeter.lastClockNs += static_cast<int64_t>(gap.gapSeconds * 1e9);
        if (gaps == CardGaps::kSkipLostTime) {
            player.placeReaderBehindWriter(gap.gapSeconds);
        }
    } else if (gap.lost) {
        cardSpeedMeter.leaveOut(gap.lostSeconds);
        if (gaps == CardGaps::kSkipLostTime) {
            // Whole cycles of the pilot (19 of them in 192 samples at 192 kHz), so that the pilot and the
            // subcarriers it carries in phase go on without a jump a receiver's stereo decoder would hear.
            const int32_t rate = std::max(player.bufferSampleRate(), 1);
            const double cycle = static_cast<double>(rate / std::gcd(rate, int32_t{19000}));
            const double samples = std::round(gap.lostSeconds * static_cast<double>(rate) / cycle) * cycle;
            if (samples > 0.0) {
                player.skipLostCardTime(static_cast<uint32_t>(std::min(samples, 4.0e9)), gap.lostSeconds);
            }
        }
    }
}

void MPXSoundcardOutput::followReaderPlacements(const MpxSampleSource& player, PlaybackSpeedController& speedController) {
    const uint32_t placements = player.readerPlacements();
    if (placements != readerPlacementsSeen) {
        readerPlacementsSeen = placements;
        speedController.sourceRepositioned();
    }
}
