#pragma once

#include <cstdint>

#include "audio/SoundcardStream.h"

// An exponentially weighted average; a reciprocal average takes the mean of 1/x and answers its inverse
// (the harmonic mean, the right mean of rates measured as counts over intervals).
class RunningAverage {
public:
    RunningAverage(bool reciprocal, double decay, double gain, int32_t skipCount)
        : reciprocal(reciprocal), decay(decay), gain(gain), skipCount(skipCount) {}

    void add(double x);
    double value() const;

    bool reciprocal;
    double decay;
    double gain;
    double weightSum = 0.0;
    double valueSum = 0.0;
    int32_t skipCount;
};

// A sound-card stream that also measures the device's real input and output sample rates from PortAudio's
// buffer time stamps, and smooths those stamps into corrected buffer times. Its measurements live on the
// callback thread only.
class JitterCorrectedSoundcardStream : public PortAudioSoundcardStream {
public:
    // Measured input rates further than this from the nominal rate (frames per second) are reported.
    static constexpr double kInputRateTolerance = 0.0001;

    JitterCorrectedSoundcardStream(SonmarixInstanceConfig* config, int32_t deviceIndex, int32_t channels,
                                   uint32_t sampleRate, StreamDirection direction);

    int onPortAudioCallback(const void* input, void* output, unsigned long frames,
                            const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags flags) override;

    // One direction's buffer clock: measured rate, jitter of the stamps and the smoothed buffer time.
    struct BufferClock {
        double correctedTime = 0.0;
        RunningAverage jitter{false, 0.99, 0.01, 8};
        RunningAverage rate{true, 0.995, 0.005, 0};
        double lastTime = 0.0;
        double start = 0.0;
    };

    // Read on the callback thread, or once the stream has stopped.
    double correctedOutputTime() const { return output.correctedTime; }
    double correctedInputTime() const { return input.correctedTime; }
    double outputRate() const { return output.rate.value(); }
    double inputRate() const { return input.rate.value(); }
    double outputJitter() const { return output.jitter.value(); }
    double inputJitter() const { return input.jitter.value(); }
    bool inputRateBad() const { return inputRateIsBad; }

private:
    // Takes the buffer time t of a callback of n frames; returns the measured rate.
    double measure(BufferClock& clock, double t, double n, bool firstCallback) const;

    BufferClock output;
    BufferClock input;
    bool inputRateIsBad = false;
};
