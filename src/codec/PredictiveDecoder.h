#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "codec/CodecState.h"
#include "codec/DecoderWorker.h"
#include "codec/Predictors.h"
#include "codec/TrebleBoost.h"
#include "codec/tables/Quantizer.h"

class SonmarixInstanceConfig;

namespace codec {

// Prediction and step of one sample before its residual is known. A closed-loop sender takes these,
// picks the residual whose reconstruction comes nearest its input and hands it to the finish call.
template <typename T>
struct SamplePlan {
    T prediction = 0;  // after the slope limit and the clamp
    T step = 0;        // sqrt(energy) x gain, floored at the quantizer's minimum step
};

// The backward-adaptive predictive decoder of the current streams: single precision for stream version 3
// (FloatDecoder), double precision for versions 1 and 2 (DoubleDecoder). Per packet, channel 2 is
// decoded on the decoder's own worker thread while the caller decodes channel 1; the quadrature part
// follows once both are done, since its step comes from both channels' steps. A decoder built without a
// worker decodes channel 2 on the caller, with identical results.
//
// Everything that belongs to a stream lives in its StreamCodecState; the decoder holds the predictor
// work areas, the quantizers (configured by the last reset) and the two treble boosts, and serves every
// stream of its version family. All calls except the worker's own come from one thread.
template <typename T>
class PredictiveDecoder {
public:
    static constexpr bool kSingle = std::is_same_v<T, float>;
    using ChannelPredictor = std::conditional_t<kSingle, FloatChannelPredictor, DoubleChannelPredictor>;
    static constexpr uint32_t kChannelRing = ChannelPredictor::kRing;
    static constexpr int kChannelOrder = ChannelPredictor::kOrder;
    static constexpr uint32_t kQuadratureRing = QuadraturePredictor<T>::kRing;
    static constexpr int kQuadratureOrder = QuadraturePredictor<T>::kOrder;

    explicit PredictiveDecoder(SonmarixInstanceConfig* config, bool withWorker = true);
    ~PredictiveDecoder();
    PredictiveDecoder(const PredictiveDecoder&) = delete;
    PredictiveDecoder& operator=(const PredictiveDecoder&) = delete;

    // Seeds the stream's state of this precision from the full-form 41-byte reset block (channel
    // records at bytes 5 and 23) and clears the predictors and the bit reservoir.
    void resetState(const uint8_t* resetBlock, StreamCodecState& state);

    // Bitrate set-up of a reset packet; returns the escape width of the tree code. The double decoder
    // uses only bitrate and singleChannel.
    uint32_t configure(uint32_t bitrate, bool flagsBit6, bool rateExtension, int32_t stepCode,
                       uint32_t extensionBitrate, bool singleChannel, StreamCodecState& state);

    // Whether every residual has a level in its signal's band (channels: the stream's band; quadrature:
    // its band, 0). A packet that fails this is a bitstream error.
    bool residualsFit(const ResidualBlock& residuals, uint32_t count, const StreamCodecState& state) const;

    // Decodes one packet of count values per signal into out (five planes). Returns false, with the
    // stream state untouched, when a residual has no level (see residualsFit) or count exceeds 2,048;
    // and false when the decoder is being destroyed meanwhile.
    bool process(const ResidualBlock& residuals, PlaneOutput& out, uint32_t count, float& sumOfSquares,
                 uint32_t& sampleCount, StreamCodecState& state);

    // The per-packet gain control; see GainControl.h.
    void updateGains(uint64_t durationUs, uint32_t packetBytes, uint32_t n, float sumOfSquares, uint32_t sampleCount,
                     StreamCodecState& state);

    // --- One sample at a time (closed-loop senders, tests) ---
    // channel: kChannel1 or kChannel2.
    SamplePlan<T> beginChannelSample(int channel, StreamCodecState& state);
    // Dequantizes residual u (which must fit the band), reconstructs, updates energy and history.
    // stepEntry receives the step recorded for the sample (the level interval times the step above T).
    T finishChannelSample(int channel, StreamCodecState& state, const SamplePlan<T>& plan, int32_t u, T& stepEntry);
    SamplePlan<T> beginQuadratureSample(StreamCodecState& state, T step1, T step2);
    T finishQuadratureSample(StreamCodecState& state, const SamplePlan<T>& plan, int32_t u);
    // The level of u in the signal's band (sign included); false when |u| has no level.
    bool levelOf(int signal, const StreamCodecState& state, int32_t u, T& level) const;
    // The sample residual u would give after plan, without changing any state; false when |u| has no level.
    bool reconstruct(int signal, const StreamCodecState& state, const SamplePlan<T>& plan, int32_t u, T& value) const {
        T level;
        if (!levelOf(signal, state, u, level)) {
            return false;
        }
        value = plan.prediction + level * plan.step;
        return true;
    }

    const Quantizer<T, 1>& quantizer(int signal) const {
        return signal == kQuadrature ? quadratureQuantizer : *channelQuantizers[signal];
    }
    Quantizer<T, 1>& channelQuantizer(int channel) { return *channelQuantizers[channel]; }
    ChannelPredictor& channelPredictor(int channel) { return channelPredictors[channel]; }
    QuadraturePredictor<T>& quadraturePredictorState() { return quadraturePredictor; }
    AdaptiveTrebleBoost& trebleBoost(int channel) { return boosts[channel]; }
    bool hasWorker() const { return worker != nullptr; }

private:
    static CodecContext<T>& codecOf(StreamCodecState& state);
    static const CodecContext<T>& codecOf(const StreamCodecState& state);
    float decodeChannel(int channel, const int32_t* residuals, uint32_t count, float* plane, T* steps,
                        StreamCodecState& state);
    static void workerJob(void* owner);

    SonmarixInstanceConfig* config;
    ChannelPredictor channelPredictors[2];
    QuadraturePredictor<T> quadraturePredictor;
    std::unique_ptr<Quantizer<T, 1>> channelQuantizers[2];
    Quantizer<T, 1> quadratureQuantizer;
    AdaptiveTrebleBoost boosts[2];

    // Hand-over to the worker: written before workRequest is released, read after its wait.
    StreamCodecState* jobState = nullptr;
    const int32_t* jobResiduals = nullptr;
    float* jobOutput = nullptr;
    uint32_t jobCount = 0;
    float jobSumOfSquares = 0.0f;
    alignas(64) T stepSizes[2][4096] = {};
    std::unique_ptr<DecoderWorker> worker;  // last: joined before anything it uses goes
};

using FloatDecoder = PredictiveDecoder<float>;    // stream version 3
using DoubleDecoder = PredictiveDecoder<double>;  // stream versions 1 and 2

extern template class PredictiveDecoder<float>;
extern template class PredictiveDecoder<double>;

}  // namespace codec
