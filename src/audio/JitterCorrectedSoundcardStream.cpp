/*
 * Measures a card's real rate for each direction from PortAudio's buffer time stamps and derives
 * smoothed buffer times. The base class handles the block first; measure then feeds that
 * direction's rate average, predicts the buffer's time from it and averages how far the stamps
 * stray. A bad input rate is logged only when the state changes.
 */
#include "audio/JitterCorrectedSoundcardStream.h"

#include <algorithm>
#include <cmath>

#include "log/SonmarixInstanceConfig.h"

void RunningAverage::add(double x) {
    if (skipCount > 0) {
        --skipCount;
        return;
    }
    if (reciprocal) {
        if (x == 0.0) {
            return;
        }
        x = 1.0 / x;
    }
    // The weights decay along with the values, so the mean is right from the first sample: one
    // rate of 48000 at gain 0.005 gives 0.005 / (0.005 / 48000) = 48000.
    weightSum = gain + weightSum * decay;
    valueSum = valueSum * decay + x * gain;
}

double RunningAverage::value() const {
    if (!(weightSum > 0.0)) {
        return 0.0;
    }
    if (reciprocal) {
        return valueSum != 0.0 ? weightSum / valueSum : 0.0;
    }
    return valueSum / weightSum;
}

JitterCorrectedSoundcardStream::JitterCorrectedSoundcardStream(SonmarixInstanceConfig* config, int32_t deviceIndex,
                                                               int32_t channels, uint32_t sampleRate,
                                                               StreamDirection direction)
    : PortAudioSoundcardStream(config, deviceIndex, channels, sampleRate, direction) {}

double JitterCorrectedSoundcardStream::measure(BufferClock& clock, double t, double n, bool firstCallback) const {
    const double nominal = static_cast<double>(sampleRate);
    double sample = nominal;
    if (firstCallback) {
        // Set back by one nominal block, so that the very first prediction meets the stamp: 480
        // frames at 48000 Hz stamped 10.00 start at 9.99.
        clock.start = t - n / nominal;
    } else {
        // Stamps that repeat or run backwards count as 1 microsecond apart, which keeps the rate
        // finite and positive.
        sample = n / std::max(t - clock.lastTime, 0.000001);
    }
    // An empty block leaves lastTime alone, so the next interval runs from the last block that had
    // frames.
    if (n > 0.0) {
        clock.rate.add(sample);
        clock.lastTime = t;
    }
    const double r = clock.rate.value();
    if (r > 1.0) {
        const double predicted = n / r + clock.start;
        clock.correctedTime = predicted + clock.jitter.value();
        clock.jitter.add(t - predicted);
        // The prediction is carried on without the jitter term: stamps move later predictions only
        // through the rate.
        clock.start = predicted;
    }
    return r;
}

int JitterCorrectedSoundcardStream::onPortAudioCallback(const void* inputSamples, void* outputSamples,
                                                        unsigned long frames, const PaStreamCallbackTimeInfo* timeInfo,
                                                        PaStreamCallbackFlags flags) {
    const bool firstCallback = isFirstCallback.load(std::memory_order_relaxed);
    const int result = PortAudioSoundcardStream::onPortAudioCallback(inputSamples, outputSamples, frames, timeInfo, flags);
    if (timeInfo == nullptr) {
        // Nothing to measure: a host that gives no buffer times leaves the estimates as they were.
        return result;
    }
    const double n = static_cast<double>(frames);
    if (outputSamples != nullptr) {
        (void)measure(output, timeInfo->outputBufferDacTime, n, firstCallback);
    }
    if (inputSamples != nullptr) {
        const double r = measure(input, timeInfo->inputBufferAdcTime, n, firstCallback);
        if (std::fabs(r - static_cast<double>(sampleRate)) > kInputRateTolerance) {
            if (!inputRateIsBad) {
                config->logger().log(1, SonmarixLogger::kCritical,
                                     "Input sample rate deviates too much, measured rate is {}Hz instead of {}Hz", r,
                                     sampleRate);
            }
            inputRateIsBad = true;
        } else {
            if (inputRateIsBad) {
                config->logger().log(1, SonmarixLogger::kInfo, "Measured sample rate is now {}Hz, this is OK", r);
            }
            inputRateIsBad = false;
        }
    }
    return result;
}
