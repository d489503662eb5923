#pragma once

#include <cstdint>

// What one stream carries from packet to packet: per signal the step state and the reconstructed
// history, in double precision (stream versions 0 to 2) and in single precision (version 3), and the
// stream's rate parameters. The block decoder keeps one record per decoding path; a sender that mirrors
// the decoder (closed-loop encoding) keeps one of its own.
namespace codec {

// Index of the signal in the per-stream arrays.
inline constexpr int kChannel1 = 0;
inline constexpr int kChannel2 = 1;
inline constexpr int kQuadrature = 2;

// Step state of one signal: the step is sqrt(energy) x gain, floored at the quantizer's minimum step.
// Version 0 calls energy rR and gain qS.
template <typename T>
struct alignas(64) ChannelStepState {
    T energy = 0;
    T gain = 0;
    int32_t band = 0;        // quantizer band 0..7
    int32_t levelCount = 0;  // version 0 only
};

// Reconstructed history of one signal. A channel uses 320 (version 3), 128 (versions 1-2) or 16
// (version 0) ring entries; the quadrature 32, 64 or 6.
template <typename T>
struct alignas(64) PredictorHistory {
    T ring[512] = {};
    uint32_t writePos = 0;        // entry that receives the next sample
    uint32_t sampleCount = 0;     // samples since the reset, seeds included
    T lastPrediction = 0;         // clamped prediction of the newest sample (version 3)
    T previousPrediction = 0;     // the one before it
    bool refreshAll = false;      // version 3: the running sums must be rebuilt at the next full window
    double middleSums[12] = {};   // version 3: running middle parts of the lag sums
};

template <typename T>
struct CodecContext {
    ChannelStepState<T> steps[3];
    PredictorHistory<T> histories[3];
};

struct StreamCodecState {
    CodecContext<double> doubleCodec;  // versions 0, 1, 2
    CodecContext<float> floatCodec;    // version 3
    int32_t version = -1;
    uint32_t bitrate = 0;              // kbit/s, after the codec's clamping
    bool rateExtension = false;
    uint32_t extensionBitrate = 0xFFFFFFFFu;
    bool singleChannel = false;
    int32_t bitReservoir = 0;          // bits
};

// The three residual arrays of one packet, m values each.
struct ResidualBlock {
    const int32_t* channel1 = nullptr;
    const int32_t* channel2 = nullptr;
    const int32_t* quadrature = nullptr;
};

inline constexpr uint32_t kMaxValuesPerChannel = 2048;  // a packet carries at most 4,096 main values

// The five output planes of one packet at the codec rate: channel 1, channel 2, quadrature, step 1,
// step 2; m values each.
struct PlaneOutput {
    alignas(64) float planes[5][kMaxValuesPerChannel];
};

}  // namespace codec
