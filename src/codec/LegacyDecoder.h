#pragma once

#include <cstdint>
#include <memory>

#include "codec/CodecState.h"
#include "codec/DecoderWorker.h"

class SonmarixInstanceConfig;

namespace codec {

class LegacyEntropyDecoder;

// Fixed taper of N coefficients: w[n] = 25/46 - (21/46) c[n] in double, c[n] the single-precision
// cosine of the single-precision angle 2 pi n / (N - 1). Stored as the exact values (a double cosine
// would change the predictions).
template <int N>
struct HammingWindowFilter {
    HammingWindowFilter();
    void apply(double* block) const {
        for (int n = 0; n < N; ++n) {
            block[n] = block[n] * window[n];
        }
    }
    void apply(float* block) const {
        for (int n = 0; n < N; ++n) {
            block[n] = static_cast<float>(static_cast<double>(block[n]) * window[n]);
        }
    }
    alignas(64) double window[N];
};

// The predictor of stream version 0: before every sample, the last N samples are windowed, their
// autocorrelation (scaled by 1/N) solved to order N - 1, and the order with the least error energy is
// applied; the prediction is limited to +-1.5. N = 16 for the channels, 6 for the quadrature.
template <int N>
struct alignas(64) LegacyPredictor {
    // The history is ring[0..N-1] with writePos (mod N) the oldest entry and the next to be written.
    double predict(const PredictorHistory<double>& history);

    double windowed[N] = {};
    double autocorrelation[N] = {};
    double errorEnergy[N] = {};
    double coefficients[N][N] = {};
    HammingWindowFilter<N> windowFilter;
    double autocorrelationScale = 1.0 / N;
};

// Reconstruction levels of version 0 for a bitrate, and the alphabet they imply.
struct LegacyLevels {
    int32_t turnoverPoint = 1;  // M = 2^k
    uint32_t count = 0;         // valid levels
    uint32_t escapeWidth = 0;   // smallest b with 2^b >= count
    double levels[4096] = {};
};
// The bitrate is taken within 64..576, the range version 0 defines; beyond it the tables would outgrow
// their 4,096 entries and the entropy code's alphabet.
void buildLegacyLevels(uint32_t bitrate, LegacyLevels& out);

// Decoder of stream version 0, channel 2 on its own worker as in the current decoders.
class LegacyDecoder {
public:
    explicit LegacyDecoder(SonmarixInstanceConfig* config, bool withWorker = true);
    ~LegacyDecoder();
    LegacyDecoder(const LegacyDecoder&) = delete;
    LegacyDecoder& operator=(const LegacyDecoder&) = delete;

    // Seeds both channel histories and step values from the 41-byte reset block, clears the quadrature
    // history and the reservoir.
    void resetState(const uint8_t* resetBlock, StreamCodecState& state);
    // Level tables and alphabet for the effective bitrate; records the bitrate and the level counts in
    // state and configures entropy (when given). Returns the levels built (M, count, W).
    const LegacyLevels& configure(uint32_t bitrate, StreamCodecState& state, LegacyEntropyDecoder* entropy);

    bool residualsFit(const ResidualBlock& residuals, uint32_t count) const;
    // Decodes one packet into planes 0..2 (planes 3 and 4 carry the two channel steps).
    bool process(const ResidualBlock& residuals, PlaneOutput& out, uint32_t count, float& sumOfSquares,
                 uint32_t& sampleCount, StreamCodecState& state);

    // --- One sample at a time ---
    struct Plan {
        double prediction = 0;
        double step = 0;
    };
    Plan beginChannelSample(int channel, StreamCodecState& state);
    bool reconstruct(const Plan& plan, int32_t u, double& value) const;
    double finishChannelSample(int channel, StreamCodecState& state, const Plan& plan, int32_t u);
    Plan beginQuadratureSample(StreamCodecState& state, double step1, double step2);
    double finishQuadratureSample(StreamCodecState& state, const Plan& plan, int32_t u);
    // The signed level of u; false when |u| is beyond the valid levels.
    bool levelOf(int32_t u, double& level) const;

    const LegacyLevels& levels() const { return table; }
    bool hasWorker() const { return worker != nullptr; }

private:
    float decodeChannel(int channel, const int32_t* residuals, uint32_t count, float* plane, double* steps,
                        StreamCodecState& state);
    static void workerJob(void* owner);

    SonmarixInstanceConfig* config;
    LegacyPredictor<16> channelPredictors[2];
    LegacyPredictor<6> quadraturePredictor;
    // The three level tables of a decoder are always equal; one serves all signals.
    LegacyLevels table;
    static constexpr double kEnergyWeight = 0.1;
    static constexpr double kEnergyDecay = 0.9;
    static constexpr double kMinimumStep = 0x1p-15;

    StreamCodecState* jobState = nullptr;
    const int32_t* jobResiduals = nullptr;
    float* jobOutput = nullptr;
    uint32_t jobCount = 0;
    float jobSumOfSquares = 0.0f;
    alignas(64) double stepSizes[2][4096] = {};
    std::unique_ptr<DecoderWorker> worker;  // last: joined before anything it uses goes
};

}  // namespace codec
