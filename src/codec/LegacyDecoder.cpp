/*
 * Turns the integer residuals of a packet into samples, each a prediction from recent output plus
 * a reconstruction level times an adaptive step. resetState seeds histories, energies and gains,
 * configure builds the level table and records the bitrate, and process needs both done. It
 * decodes the two channels independently, channel 2 on the worker if there is one, and keeps their
 * steps in stepSizes. The quadrature follows last, because its step at each sample derives from
 * both channel steps.
 */
#include "codec/LegacyDecoder.h"

#include <algorithm>
#include <cmath>

#include "codec/FloatRules.h"
#include "codec/LegacyEntropyDecoder.h"
#include "log/LogRecord.h"
#include "log/SonmarixInstanceConfig.h"

using namespace SonmarixLogger;

namespace codec {

namespace {

// The windows as the single-precision cosine makes them (not symmetric in their last digits).
constexpr double kWindow16[16] = {
    0.08695652173913043, 0.12642491252525995, 0.2380056122074956,  0.40240529503511346,
    0.5911977976236654,  0.7717391576455986,  0.9128121370854585,  0.9900239161823106,
    0.9900238889714945,  0.9128120826638263,  0.7717390896185584,  0.5911977193925692,
    0.40240522700807324, 0.23800553057504736, 0.12642485810362775, 0.08695652173913043};
constexpr double kWindow6[6] = {0.08695652173913043, 0.40240529503511346, 0.9128121370854585,
                                0.9128120826638263,  0.40240522700807324, 0.08695652173913043};

// Smallest normal double. With an all-zero history k becomes 0 / 2^-1022 = 0 instead of 0 / 0,
// while energies of ordinary size absorb it in rounding.
constexpr double kDivisorGuard = 0x1p-1022;
constexpr uint32_t kChannelRing = 16;
constexpr uint32_t kQuadratureRing = 6;

// Negates in unsigned arithmetic, so INT32_MIN gives 2147483648 without signed overflow and then
// fails the comparison with the level count.
inline uint32_t magnitudeOf(int32_t u) { return u < 0 ? 0u - static_cast<uint32_t>(u) : static_cast<uint32_t>(u); }

}  // namespace

template <int N>
HammingWindowFilter<N>::HammingWindowFilter() {
    for (int n = 0; n < N; ++n) {
        window[n] = N == 16 ? kWindow16[n] : kWindow6[n];
    }
}

// Levinson-Durbin recursion over the windowed history. The work arrays are members, so one
// predictor must not serve two threads at once; each channel has its own.
template <int N>
double LegacyPredictor<N>::predict(const PredictorHistory<double>& history) {
    const uint32_t p = history.writePos % N;
    const double* h = history.ring;
    for (int i = 0; i < N; ++i) {
        windowed[i] = h[(p + i) % N];
    }
    windowFilter.apply(windowed);
    // Every lag sums its terms in increasing j from +0; taking j outermost only lets the lags' chains
    // overlap, each lag's own order stays.
    double sums[N] = {};
    for (int j = 0; j < N; ++j) {
        for (int lag = 0; j + lag < N; ++lag) {
            sums[lag] = sums[lag] + windowed[j] * windowed[j + lag];
        }
    }
    for (int lag = 0; lag < N; ++lag) {
        autocorrelation[lag] = sums[lag] * autocorrelationScale;
    }
    const double* r = autocorrelation;
    errorEnergy[0] = r[0];
    // Order m is built from row m - 1. For r[0] = 1, r[1] = 0.5, r[2] = 0.25, order 1 gets k = 0.5
    // and energy 0.75; order 2 has a = 0.25, so k = 0 and the energy stays 0.75. All rows are kept
    // because a lower order may win.
    for (int m = 1; m < N; ++m) {
        double a = 0.0;
        for (int j = 1; j <= m - 1; ++j) {
            a = a + coefficients[m - 1][j] * r[m - j];
        }
        const double k = (r[m] - a) / (errorEnergy[m - 1] + kDivisorGuard);
        for (int j = 1; j <= m - 1; ++j) {
            coefficients[m][j] = coefficients[m - 1][j] - k * coefficients[m - 1][m - j];
        }
        coefficients[m][m] = k;
        errorEnergy[m] = (1.0 - k * k) * errorEnergy[m - 1];
    }
    int best = 0;
    double least = errorEnergy[0];
    for (int m = 1; m < N; ++m) {
        // The strict comparison keeps the lowest order on a tie, order 1 in the example above. A
        // silent history stays at order 0 and predicts 0.
        if (least > errorEnergy[m]) {
            least = errorEnergy[m];
            best = m;
        }
    }
    double s = 0.0;
    if constexpr (N == 16) {
        // The channel form includes the zero entry 0 of the row times the oldest sample.
        for (int j = 0; j <= best; ++j) {
            // Coefficient j belongs to the sample j steps back, so j = 1 reads the newest. Adding
            // N first keeps the unsigned subtraction from wrapping.
            s = s + coefficients[best][j] * h[(p + N - static_cast<uint32_t>(j)) % N];
        }
        return formatMax(formatMin(1.5, s), -1.5);
    } else {
        for (int j = 1; j <= best; ++j) {
            s = s + coefficients[best][j] * h[(p + N - static_cast<uint32_t>(j)) % N];
        }
        return formatMax(formatMin(s, 1.5), -1.5);
    }
}

template struct LegacyPredictor<16>;
template struct LegacyPredictor<6>;
template struct HammingWindowFilter<16>;
template struct HammingWindowFilter<6>;

// Levels rise by 1 up to n = 2^k and by the factor 1 + 1/n from there. Bitrate 128 has k = trunc(1
// + 0.5) = 1 and n = 2, giving 0, 1, 2, 3, 4.5, 6.75 and so on. Bitrate 64 has n = 1, giving 0, 1,
// 2, 4 up to 65536: 18 levels, escape width 5.
void buildLegacyLevels(uint32_t bitrate, LegacyLevels& out) {
    const uint32_t b = std::clamp<uint32_t>(bitrate, 64u, 576u);
    const int32_t k = static_cast<int32_t>(static_cast<float>(b - 64u) * 0.015625f + 0.5f);
    out.turnoverPoint = 1 << k;
    const double n = std::exp2(std::trunc(static_cast<double>(static_cast<float>(b - 64u)) * 0.015625 + 0.5));
    const double a = (n * n) * 0.9;
    double x = 0.0;
    uint32_t i = 0;
    do {
        out.levels[i++] = x;
        double s = std::sqrt(a + (x * x) * 0.1);
        if (!(s > x)) {
            s = x;
        }
        if (n > x) {
            s = n;
        }
        x = x + s / n;
    } while (x <= 65536.0 && i < 4096);
    out.count = i;
    uint32_t bits = 0;
    while ((uint64_t{1} << bits) < i) {
        ++bits;
    }
    out.escapeWidth = bits;
}

// Building for 64 gives the table valid levels before the first configure. Without a worker,
// process decodes channel 2 on the calling thread.
LegacyDecoder::LegacyDecoder(SonmarixInstanceConfig* config, bool withWorker) : config(config) {
    buildLegacyLevels(64, table);
    if (withWorker) {
        worker = DecoderWorker::startOrLog(config, &LegacyDecoder::workerJob, this);
    }
}

LegacyDecoder::~LegacyDecoder() { worker.reset(); }

// After 5 leading bytes each channel has 18: 16 history samples, oldest first, then energy (0 to
// 0.05) and gain (squared, 0 to 64). Channel 2 starts at byte 23. The bitrate in state is left to
// configure.
void LegacyDecoder::resetState(const uint8_t* resetBlock, StreamCodecState& state) {
    if (config != nullptr) {
        config->logger().log(1, kTrace, "Decoder state reset");
    }
    constexpr double d = 1.0 / 255.0;
    for (int c = 0; c < 2; ++c) {
        const uint8_t* group = resetBlock + 5 + 18 * c;
        PredictorHistory<double>& h = state.doubleCodec.histories[c];
        ChannelStepState<double>& s = state.doubleCodec.steps[c];
        for (int k = 0; k < 16; ++k) {
            // Byte 0 becomes -1, 128 becomes 0 and 255 becomes 0.9921875.
            h.ring[k] = static_cast<double>(static_cast<int32_t>(group[k]) - 128) * 0.0078125;
        }
        h.writePos = 0;
        if (config != nullptr) {
            config->logger().log(1, kTrace, "1 rR {}, qS {}", s.energy, s.gain);
        }
        s.energy = (static_cast<double>(group[16]) * d) * 0.05;
        const double t = (static_cast<double>(group[17]) * 8.0) * d;
        s.gain = t * t;
        if (config != nullptr) {
            config->logger().log(1, kTrace, "2 rR {}, qS {}", s.energy, s.gain);
        }
    }
    PredictorHistory<double>& q = state.doubleCodec.histories[kQuadrature];
    std::fill(q.ring, q.ring + kQuadratureRing, 0.0);
    q.writePos = 0;
    state.bitReservoir = 0;
}

const LegacyLevels& LegacyDecoder::configure(uint32_t bitrate, StreamCodecState& state,
                                             LegacyEntropyDecoder* entropy) {
    buildLegacyLevels(bitrate, table);
    for (int c = 0; c < 3; ++c) {
        state.doubleCodec.steps[c].levelCount = static_cast<int32_t>(table.count);
    }
    // Stored clamped, so the shift in beginChannelSample yields the same 2^k as the table.
    state.bitrate = std::clamp<uint32_t>(bitrate, 64u, 576u);
    if (entropy != nullptr) {
        entropy->configure(table.turnoverPoint, table.escapeWidth);
    }
    return table;
}

bool LegacyDecoder::levelOf(int32_t u, double& level) const {
    const uint32_t a = magnitudeOf(u);
    if (a >= table.count) {
        level = 0;
        return false;
    }
    level = u < 0 ? -table.levels[a] : table.levels[a];
    return true;
}

// Checks all three signals up front, because the two finish methods ignore a failed lookup and
// carry on with level 0.
bool LegacyDecoder::residualsFit(const ResidualBlock& residuals, uint32_t count) const {
    const int32_t* arrays[3] = {residuals.channel1, residuals.channel2, residuals.quadrature};
    for (const int32_t* values : arrays) {
        for (uint32_t i = 0; i < count; ++i) {
            if (magnitudeOf(values[i]) >= table.count) {
                return false;
            }
        }
    }
    return true;
}

// Leaves the stream state as it is, so a caller can try several u through reconstruct before
// committing one with finishChannelSample.
LegacyDecoder::Plan LegacyDecoder::beginChannelSample(int channel, StreamCodecState& state) {
    const PredictorHistory<double>& h = state.doubleCodec.histories[channel];
    const ChannelStepState<double>& s = state.doubleCodec.steps[channel];
    Plan plan;
    plan.prediction = channelPredictors[channel].predict(h);
    const uint32_t bitrate = state.bitrate;
    const uint32_t shift = bitrate >= 64 ? (bitrate - 64u + 32u) / 64u : 0u;
    const double scale = static_cast<double>(uint64_t{1} << std::min(shift, 62u));
    const double raw = std::sqrt(s.energy) * s.gain / scale;
    plan.step = kMinimumStep > raw ? kMinimumStep : raw;
    return plan;
}

bool LegacyDecoder::reconstruct(const Plan& plan, int32_t u, double& value) const {
    double level;
    if (!levelOf(u, level)) {
        return false;
    }
    value = plan.prediction + level * plan.step;
    return true;
}

// Call once per begin: the energy sets the next step and the value enters the next prediction.
// With energy 0.04 and e = 0.1 the new energy is 0.1 * 0.01 + 0.9 * 0.04 = 0.037.
double LegacyDecoder::finishChannelSample(int channel, StreamCodecState& state, const Plan& plan, int32_t u) {
    PredictorHistory<double>& h = state.doubleCodec.histories[channel];
    ChannelStepState<double>& s = state.doubleCodec.steps[channel];
    double level = 0;
    levelOf(u, level);
    const double e = level * plan.step;
    const double v = plan.prediction + e;
    s.energy = (kEnergyWeight * e) * e + kEnergyDecay * s.energy;
    h.ring[h.writePos % kChannelRing] = v;
    h.writePos = (h.writePos + 1) % kChannelRing;
    return v;
}

// Steps of 0.1 and 0.05 give 0.1 / 1.4142, about 0.0707. The divisor is a float widened to double,
// which a double literal would not reproduce.
LegacyDecoder::Plan LegacyDecoder::beginQuadratureSample(StreamCodecState& state, double step1, double step2) {
    Plan plan;
    plan.prediction = quadraturePredictor.predict(state.doubleCodec.histories[kQuadrature]);
    plan.step = formatMax(formatMax(step1, step2) / static_cast<double>(1.4142f), 0.02);
    return plan;
}

double LegacyDecoder::finishQuadratureSample(StreamCodecState& state, const Plan& plan, int32_t u) {
    PredictorHistory<double>& h = state.doubleCodec.histories[kQuadrature];
    double level = 0;
    levelOf(u, level);
    const double v = plan.prediction + level * plan.step;
    h.ring[h.writePos % kQuadratureRing] = v;
    h.writePos = (h.writePos + 1) % kQuadratureRing;
    return v;
}

// Changes just the history, step state and predictor of its own channel and only reads the shared
// bitrate, which lets both channels run at the same time.
float LegacyDecoder::decodeChannel(int channel, const int32_t* residuals, uint32_t count, float* plane, double* steps,
                                   StreamCodecState& state) {
    float sum = 0.0f;
    for (uint32_t i = 0; i < count; ++i) {
        const Plan plan = beginChannelSample(channel, state);
        const double v = finishChannelSample(channel, state, plan, residuals[i]);
        steps[i] = plan.step;
        plane[i] = static_cast<float>(v);
        // Rounds to float at every sample; a sum kept in double throughout could end on a
        // different total.
        sum = static_cast<float>(static_cast<double>(sum) + v * v);
    }
    return sum;
}

void LegacyDecoder::workerJob(void* owner) {
    LegacyDecoder& self = *static_cast<LegacyDecoder*>(owner);
    if (self.config != nullptr) {
        self.config->logger().log(1, kTrace, "Running decoder worker: {} samples to decode", self.jobCount);
    }
    self.jobSumOfSquares =
        self.decodeChannel(kChannel2, self.jobResiduals, self.jobCount, self.jobOutput, self.stepSizes[1], *self.jobState);
}

bool LegacyDecoder::process(const ResidualBlock& residuals, PlaneOutput& out, uint32_t count, float& sumOfSquares,
                            uint32_t& sampleCount, StreamCodecState& state) {
    // Rejection comes before any state moves, so a refused packet leaves histories and energies as
    // they were.
    if (count > kMaxValuesPerChannel || !residualsFit(residuals, count)) {
        return false;
    }
    const bool parallel = worker != nullptr;
    if (parallel) {
        // The job fields must be complete before post, as workerJob reads them on the other
        // thread.
        jobState = &state;
        jobResiduals = residuals.channel2;
        jobOutput = out.planes[1];
        jobCount = count;
        worker->post();
    }
    const float sum1 = decodeChannel(kChannel1, residuals.channel1, count, out.planes[0], stepSizes[0], state);
    float sum2;
    if (parallel) {
        // The quadrature loop reads channel 2's steps, so the worker has to be finished by here.
        if (!worker->waitDone()) {
            return false;
        }
        sum2 = jobSumOfSquares;
    } else {
        sum2 = decodeChannel(kChannel2, residuals.channel2, count, out.planes[1], stepSizes[1], state);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const double s1 = stepSizes[0][i];
        const double s2 = stepSizes[1][i];
        // The step planes carry this packet's steps rather than whatever an earlier packet left.
        out.planes[3][i] = static_cast<float>(s1);
        out.planes[4][i] = static_cast<float>(s2);
        const Plan plan = beginQuadratureSample(state, s1, s2);
        out.planes[2][i] = static_cast<float>(finishQuadratureSample(state, plan, residuals.quadrature[i]));
    }
    // The quadrature enters neither the sum nor the sample count.
    sumOfSquares = sum1 + sum2;
    sampleCount = 2 * count;
    return true;
}

}  // namespace codec
