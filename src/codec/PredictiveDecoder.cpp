/*
 * Rebuilds each sample as a prediction from the signal's own past output plus a dequantized
 * residual times an adaptive step. A packet goes through process, which checks the residuals, runs
 * decodeChannel for both channels, at the same time if there is a worker, and then derives the
 * quadrature signal from both channels' recorded steps. The begin call of a sample adapts the
 * predictor and fixes prediction and step; the finish call writes the result into the history that
 * the next begin call reads. A stream needs resetState and configure before its packets are
 * decoded.
 */
#include "codec/PredictiveDecoder.h"

#include <algorithm>
#include <cmath>

#include "codec/FloatRules.h"
#include "codec/GainControl.h"
#include "log/LogRecord.h"
#include "log/SonmarixInstanceConfig.h"

using namespace SonmarixLogger;

namespace codec {

namespace {

// Negation happens in unsigned arithmetic, so INT32_MIN gives 2147483648 instead of a signed
// overflow.
inline uint32_t predictiveMagnitudeOf(int32_t u) { return u < 0 ? 0u - static_cast<uint32_t>(u) : static_cast<uint32_t>(u); }

// Version 3 only: a prediction beyond +-3 is replaced by the continued slope of the last two clamped
// predictions (0 where that reverses the sign, the last prediction where it grows past it).
inline float limitSlope(PredictorHistory<float>& h, float p) {
    const float l1 = h.lastPrediction;
    const float l2 = h.previousPrediction;
    // Last prediction 2.0 after 2.5 continues to 1.5, which is kept; 2.5 after 2.0 gives 3.0,
    // which is larger than 2.5, so 2.5 is used; 0.5 after 2.0 gives -1.0, a change of sign, so 0
    // is used. A NaN fails the comparison and passes on to the clamp.
    if (absolute(p) > 3.0f) {
        float e = (l1 - l2) + l1;
        if (l1 * e < 0.0f) {
            e = 0.0f;
        } else if (absolute(e) > absolute(l1)) {
            e = l1;
        }
        p = e;
    }
    h.previousPrediction = l1;
    return p;
}

// The prediction from the taps over the ring of Ring samples, summed from the newest sample back; in
// version 3 slope-limited; then clamped to +-limit (a NaN prediction gives -limit).
template <typename T, int Order, uint32_t Ring>
inline T predictFrom(const T* taps, PredictorHistory<T>& h, T limit) {
    const uint32_t w = h.writePos;
    T p = T(0);
    for (uint32_t j = 1; j <= static_cast<uint32_t>(Order); ++j) {
        // Tap 1 belongs to the newest sample, at writePos - 1. Adding Ring first keeps the
        // unsigned index from wrapping below zero: in a ring of 320, w = 0 and j = 1 give 319.
        p = p + taps[j] * h.ring[(w + Ring - j) % Ring];
    }
    if constexpr (sizeof(T) == 4) {
        p = limitSlope(h, p);
    }
    p = formatMax(formatMin(limit, p), -limit);
    if constexpr (sizeof(T) == 4) {
        h.lastPrediction = p;
    }
    return p;
}

// The count never wraps: after 2^32 samples without a reset the adaptations would otherwise treat the
// history as short again.
inline void countSample(uint32_t& count) {
    if (count != UINT32_MAX) {
        ++count;
    }
}

}  // namespace

template <typename T>
PredictiveDecoder<T>::PredictiveDecoder(SonmarixInstanceConfig* config, bool withWorker)
    : config(config), quadratureQuantizer(config) {
    channelQuantizers[0] = std::make_unique<Quantizer<T, 1>>(config);
    channelQuantizers[1] = std::make_unique<Quantizer<T, 1>>(config);
    if (withWorker) {
        worker = DecoderWorker::startOrLog(config, &PredictiveDecoder::workerJob, this);
    }
}

template <typename T>
PredictiveDecoder<T>::~PredictiveDecoder() {
    worker.reset();
}

template <typename T>
CodecContext<T>& PredictiveDecoder<T>::codecOf(StreamCodecState& state) {
    if constexpr (kSingle) {
        return state.floatCodec;
    } else {
        return state.doubleCodec;
    }
}

template <typename T>
const CodecContext<T>& PredictiveDecoder<T>::codecOf(const StreamCodecState& state) {
    if constexpr (kSingle) {
        return state.floatCodec;
    } else {
        return state.doubleCodec;
    }
}

template <typename T>
void PredictiveDecoder<T>::resetState(const uint8_t* resetBlock, StreamCodecState& state) {
    if (config != nullptr) {
        config->logger().log(1, kTrace, "Decoder state reset");
    }
    CodecContext<T>& codec = codecOf(state);
    for (int c = 0; c < 2; ++c) {
        // One record is 18 bytes: the sample seeds, then energy at 16 and gain at 17. The second
        // starts at 23 and ends at byte 40, the last of the block.
        const uint8_t* group = resetBlock + 5 + 18 * c;
        PredictorHistory<T>& h = codec.histories[c];
        ChannelStepState<T>& s = codec.steps[c];
        ChannelPredictor& p = channelPredictors[c];
        std::fill(h.ring, h.ring + kChannelRing, T(0));
        p.reset();
        if constexpr (kSingle) {
            h.writePos = h.sampleCount = 12;
            for (int k = 0; k < 12; ++k) {
                h.ring[k] = static_cast<float>(static_cast<int32_t>(group[k]) - p.seedScale) /
                            static_cast<float>(p.seedScale);
            }
            std::fill(std::begin(h.middleSums), std::end(h.middleSums), 0.0);
            // No prediction has been made yet, so the two newest seeds stand in for the pair that
            // limitSlope continues.
            h.lastPrediction = h.ring[11];
            h.previousPrediction = h.ring[10];
            // adapt raises this itself while the history is shorter than the ring, so the sums are
            // rebuilt once it is full.
            h.refreshAll = false;
            // The bytes carry square roots: 51 gives x = 0.2 and energy 0.04, and a gain byte of
            // 255 gives 2, so the first step is 0.2 x 2 = 0.4 unless the floor is higher.
            const float x = static_cast<float>(group[16]) / 255.0f;
            s.energy = x * x;
            const float y = static_cast<float>(group[17]) / 255.0f;
            s.gain = 2.0f * (y * y);
        } else {
            h.writePos = h.sampleCount = 16;
            for (int k = 0; k < 16; ++k) {
                h.ring[k] = static_cast<double>(static_cast<int32_t>(group[k]) - p.seedScale) /
                            static_cast<double>(p.seedScale);
            }
            std::fill(std::begin(h.middleSums), std::end(h.middleSums), 0.0);
            const double x = static_cast<double>(group[16]) / 255.0;
            s.energy = x * x;
            const double y = static_cast<double>(group[17]) / 255.0;
            s.gain = 2.0 * (y * y);
        }
    }
    PredictorHistory<T>& q = codec.histories[kQuadrature];
    std::fill(q.ring, q.ring + kQuadratureRing, T(0));
    quadraturePredictor.reset();
    // The zeros count as order + 1 samples. In double precision that is 6, the smallest history
    // from which the quadrature adapt can subtract 6 without wrapping.
    q.writePos = q.sampleCount = static_cast<uint32_t>(kQuadratureOrder + 1);
    state.bitReservoir = 0;
}

template <typename T>
uint32_t PredictiveDecoder<T>::configure(uint32_t bitrate, bool flagsBit6, bool rateExtension, int32_t stepCode,
                                         uint32_t extensionBitrate, bool singleChannel, StreamCodecState& state) {
    if constexpr (kSingle) {
        return configureFloatCodec(bitrate, flagsBit6, rateExtension, stepCode, extensionBitrate, singleChannel, state,
                                   *channelQuantizers[0], *channelQuantizers[1]);
    } else {
        return configureDoubleCodec(bitrate, singleChannel, state, *channelQuantizers[0], *channelQuantizers[1]);
    }
}

template <typename T>
void PredictiveDecoder<T>::updateGains(uint64_t durationUs, uint32_t packetBytes, uint32_t n, float sumOfSquares,
                                       uint32_t sampleCount, StreamCodecState& state) {
    if constexpr (kSingle) {
        updateFloatGains(durationUs, packetBytes, n, sumOfSquares, sampleCount, state, *channelQuantizers[0],
                         *channelQuantizers[1]);
    } else {
        updateDoubleGains(durationUs, packetBytes, n, sumOfSquares, sampleCount, state, *channelQuantizers[0],
                          *channelQuantizers[1]);
    }
}

template <typename T>
bool PredictiveDecoder<T>::levelOf(int signal, const StreamCodecState& state, int32_t u, T& level) const {
    const uint32_t a = predictiveMagnitudeOf(u);
    const int32_t band = codecOf(state).steps[signal].band;
    T t = 0;
    if (!quantizer(signal).lookUpLevel(static_cast<uint32_t>(band), a, t)) {
        level = 0;
        return false;
    }
    const uint32_t turnover = quantizer(signal).bands[static_cast<uint32_t>(band)].turnover;
    // Up to the turnover the residual is its own level; above it the table decides. With a
    // turnover of 4, u = -3 gives -3 and u = -6 gives minus entry 6 of the table.
    level = a > turnover ? (u < 0 ? -t : t) : static_cast<T>(u);
    return true;
}

template <typename T>
bool PredictiveDecoder<T>::residualsFit(const ResidualBlock& residuals, uint32_t count,
                                        const StreamCodecState& state) const {
    const CodecContext<T>& codec = codecOf(state);
    const int32_t* arrays[3] = {residuals.channel1, residuals.channel2, residuals.quadrature};
    for (int signal = 0; signal < 3; ++signal) {
        const uint32_t band = static_cast<uint32_t>(codec.steps[signal].band);
        if (band >= kQuantizerBandCount) {
            return false;
        }
        const uint32_t levels = quantizer(signal).bands[band].levelCount;
        for (uint32_t i = 0; i < count; ++i) {
            if (predictiveMagnitudeOf(arrays[signal][i]) >= levels) {
                return false;
            }
        }
    }
    return true;
}

template <typename T>
SamplePlan<T> PredictiveDecoder<T>::beginChannelSample(int channel, StreamCodecState& state) {
    CodecContext<T>& codec = codecOf(state);
    PredictorHistory<T>& h = codec.histories[channel];
    ChannelPredictor& predictor = channelPredictors[channel];
    // Call this once per sample and before the prediction: in single precision adapt also slides
    // the stored middle sums on by one sample, so a second call without a finish between would
    // leave them out of step with the ring.
    predictor.adapt(h);
    const T p = predictFrom<T, kChannelOrder, kChannelRing>(predictor.coefficients[kChannelOrder], h,
                                                            predictor.predictionLimit);
    const ChannelStepState<T>& s = codec.steps[channel];
    // The floor keeps the step from dying away in silence, when energy shrinks with each sample.
    const T step = formatMax(std::sqrt(s.energy) * s.gain, channelQuantizers[channel]->minStep);
    return {p, step};
}

template <typename T>
T PredictiveDecoder<T>::finishChannelSample(int channel, StreamCodecState& state, const SamplePlan<T>& plan,
                                            int32_t u, T& stepEntry) {
    CodecContext<T>& codec = codecOf(state);
    PredictorHistory<T>& h = codec.histories[channel];
    ChannelStepState<T>& s = codec.steps[channel];
    const QuantizerBand<T>& band = channelQuantizers[channel]->bands[static_cast<uint32_t>(s.band) & 7u];
    const uint32_t a = predictiveMagnitudeOf(u);
    const T step = plan.step;
    stepEntry = step;
    T q;
    if (a > band.turnover && a < band.levelCount) {
        const T t = band.levels[a];
        q = u < 0 ? -t : t;
        T lower = band.levels[a - 1];
        if constexpr (!kSingle) {
            // The round trip through single precision changes the low bits of the interval, and
            // the quadrature step is built on them, so it has to stay.
            lower = static_cast<double>(static_cast<float>(lower));
        }
        // Levels 6 and 4.5 with a step of 0.1 record 1.5 x 0.1 = 0.15.
        stepEntry = (t - lower) * step;
    } else if (a > band.turnover) {
        q = 0;  // no level: residualsFit keeps such a residual from ever getting here
    } else {
        q = static_cast<T>(u);
    }
    const T b = q * step;
    const T v = plan.prediction + b;
    if constexpr (kSingle) {
        // A leaky average of the squared residual part, without the prediction. From energy 0.04,
        // b = 0.4 gives 0.0048 + 0.0388 = 0.0436, and b = 0 gives 0.0388. The grouping of the
        // products fixes the rounding.
        s.energy = (0.03f * b) * b + s.energy * 0.97f;
    } else {
        s.energy = (0.1 * b) * b + s.energy * 0.9;
    }
    const uint32_t w = h.writePos;
    h.ring[w] = v;
    h.writePos = w + 1 == kChannelRing ? 0 : w + 1;
    countSample(h.sampleCount);
    return v;
}

template <typename T>
SamplePlan<T> PredictiveDecoder<T>::beginQuadratureSample(StreamCodecState& state, T step1, T step2) {
    CodecContext<T>& codec = codecOf(state);
    PredictorHistory<T>& h = codec.histories[kQuadrature];
    quadraturePredictor.adapt(h);
    const T p = predictFrom<T, kQuadratureOrder, kQuadratureRing>(quadraturePredictor.coefficients[kQuadratureOrder], h,
                                                                  quadraturePredictor.predictionLimit);
    T step;
    if constexpr (kSingle) {
        step = formatMax(formatMax(step1, step2) / 1.4142f, 0.02f);
    } else {
        // The larger step divided by about the square root of 2: 0.4 and 0.15 give about 0.283.
        // The constant keeps its single-precision rounding when widened; a plain double 1.4142
        // would give other bits.
        step = formatMax(formatMax(step1, step2) / static_cast<double>(1.4142f), 0.02);
    }
    return {p, step};
}

template <typename T>
T PredictiveDecoder<T>::finishQuadratureSample(StreamCodecState& state, const SamplePlan<T>& plan, int32_t u) {
    CodecContext<T>& codec = codecOf(state);
    PredictorHistory<T>& h = codec.histories[kQuadrature];
    T level = 0;
    // The result can be ignored, since a missing level leaves 0 and the sample becomes the bare
    // prediction.
    levelOf(kQuadrature, state, u, level);
    const T v = plan.prediction + level * plan.step;
    const uint32_t w = h.writePos;
    h.ring[w] = v;
    h.writePos = (w + 1) & (kQuadratureRing - 1);
    countSample(h.sampleCount);
    return v;
}

template <typename T>
float PredictiveDecoder<T>::decodeChannel(int channel, const int32_t* residuals, uint32_t count, float* plane,
                                          T* steps, StreamCodecState& state) {
    float sum = 0.0f;
    for (uint32_t i = 0; i < count; ++i) {
        // Samples must be decoded in order, as each prediction reads the ones before. Just this
        // channel's predictor, quantizer, history and step state are touched, which lets the other
        // channel run at the same time.
        const SamplePlan<T> plan = beginChannelSample(channel, state);
        T stepEntry;
        const T v = finishChannelSample(channel, state, plan, residuals[i], stepEntry);
        steps[i] = stepEntry;
        plane[i] = static_cast<float>(v);
        if constexpr (kSingle) {
            sum = sum + v * v;
        } else {
            sum = static_cast<float>(static_cast<double>(sum) + v * v);
        }
    }
    return sum;
}

template <typename T>
bool PredictiveDecoder<T>::process(const ResidualBlock& residuals, PlaneOutput& out, uint32_t count,
                                   float& sumOfSquares, uint32_t& sampleCount, StreamCodecState& state) {
    // The count is tested first because residualsFit reads that many entries. Both tests come
    // before any state is changed or any job is posted.
    if (count > kMaxValuesPerChannel || !residualsFit(residuals, count, state)) {
        return false;
    }
    const bool parallel = worker != nullptr;
    if (parallel) {
        // The worker borrows these pointers, so they are set before post and must stay valid until
        // waitDone returns.
        jobState = &state;
        jobResiduals = residuals.channel2;
        jobOutput = out.planes[1];
        jobCount = count;
        worker->post();
    }
    const float sum1 = decodeChannel(kChannel1, residuals.channel1, count, out.planes[0], stepSizes[0], state);
    // Boosts the output plane in place; the history keeps the unboosted samples, so later
    // predictions are not affected.
    boosts[0].process(out.planes[0], count);
    float sum2;
    if (parallel) {
        if (!worker->waitDone()) {
            return false;
        }
        sum2 = jobSumOfSquares;
    } else {
        sum2 = decodeChannel(kChannel2, residuals.channel2, count, out.planes[1], stepSizes[1], state);
        boosts[1].process(out.planes[1], count);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const T s1 = stepSizes[0][i];
        const T s2 = stepSizes[1][i];
        out.planes[3][i] = static_cast<float>(s1);
        out.planes[4][i] = static_cast<float>(s2);
        const SamplePlan<T> plan = beginQuadratureSample(state, s1, s2);
        out.planes[2][i] = static_cast<float>(finishQuadratureSample(state, plan, residuals.quadrature[i]));
    }
    sumOfSquares = sum1 + sum2;
    // Both channels count and the quadrature signal does not, matching the sum: 2048 values each
    // give 4096.
    sampleCount = 2 * count;
    return true;
}

template <typename T>
void PredictiveDecoder<T>::workerJob(void* owner) {
    PredictiveDecoder& self = *static_cast<PredictiveDecoder*>(owner);
    if (self.config != nullptr) {
        self.config->logger().log(1, kTrace, "Running decoder worker: {} samples to decode", self.jobCount);
    }
    // Runs on the worker's thread and keeps to the channel 2 members, while the caller works on
    // channel 1.
    self.jobSumOfSquares =
        self.decodeChannel(kChannel2, self.jobResiduals, self.jobCount, self.jobOutput, self.stepSizes[1], *self.jobState);
    self.boosts[1].process(self.jobOutput, self.jobCount);
}

template class PredictiveDecoder<float>;
template class PredictiveDecoder<double>;

}  // namespace codec
