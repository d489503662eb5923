#pragma once

#include <cstdint>

#include "codec/CodecState.h"

// Backward adaptation of the predictors: before every sample the coefficients are derived again from
// the signal's own reconstructed history (taper, autocorrelation, Levinson-Durbin). Nothing here is
// transmitted, so every rounding and the order of every sum belong to the stream format. The objects
// hold only work areas and the coefficients of the last call, and so serve every stream of a decoder.
namespace codec {

// Channel predictor of stream version 3: order 11 over a 320-sample window, W_8 taper, running sums of
// the untapered middle of the window once the window is full.
struct alignas(64) FloatChannelPredictor {
    static constexpr uint32_t kRing = 320;
    static constexpr int kOrder = 11;

    float buffer[16 + 320 + 32] = {};  // 16 zero lead entries, the analysis window, spare entries
    float coefficients[12][12] = {};   // row p: the order-p predictor in entries 1..p
    float predictionLimit = 1.5f;
    int32_t seedScale = 128;

    float* analysis() { return buffer + 16; }
    void reset();  // lead entries, window, 16 trailing entries and coefficients to 0
    void adapt(PredictorHistory<float>& history);
};

// Channel predictor of stream versions 1 and 2: order 15 over up to 128 samples, W_8..W_16 taper.
struct alignas(64) DoubleChannelPredictor {
    static constexpr uint32_t kRing = 128;
    static constexpr int kOrder = 15;

    double analysis[168] = {};
    double coefficients[16][16] = {};
    double predictionLimit = 1.5;
    int32_t seedScale = 128;

    void reset();  // analysis entries 0..159 and coefficients to 0
    void adapt(const PredictorHistory<double>& history);
};

// Quadrature predictor: order 3 over 32 samples (float) or order 5 over 64 (double).
template <typename T>
struct alignas(64) QuadraturePredictor {
    static constexpr bool kSingle = sizeof(T) == 4;
    static constexpr uint32_t kRing = kSingle ? 32 : 64;
    static constexpr int kOrder = kSingle ? 3 : 5;
    static constexpr uint32_t kFlank = kSingle ? 4 : 16;

    T buffer[16 + kRing + 24] = {};
    T coefficients[kOrder + 1][kOrder + 1] = {};
    T predictionLimit = T(1.5);
    int32_t seedScale = 128;

    void reset();
    void adapt(const PredictorHistory<T>& history);
};

// Levinson-Durbin recursion to order P from r[0..P], with the divisor floored at floorValue; writes
// rows 1..P of c.
template <typename T, int P>
void levinsonDurbin(const T* r, T (*c)[P + 1], T floorValue);

}  // namespace codec
