#pragma once

#include <cstdint>

#include "fft/Fft.h"
#include "mpx/AlignedArray.h"

namespace mpx {

// The transform work memory of one signal block, with the process-wide records (forward unscaled,
// inverse scaled by 1/N). fftInitAllOrders must have run before a block is constructed.
class FftWork {
public:
    FftWork() : work(fftMaxWorkBufferSize > 0 ? static_cast<size_t>(fftMaxWorkBufferSize) : 64) {}

    void forward(int32_t order, const float* src, float* dst) {
        fftForwardRealToCcs(src, dst, fftSpecByOrder[order], work.data());
    }
    void inverse(int32_t order, const float* src, float* dst) {
        fftInverseCcsToReal(src, dst, fftSpecByOrder[order], work.data());
    }
    void forwardInPlace(int32_t order, float* buffer) {
        fftForwardRealToCcsInPlace(buffer, fftSpecByOrder[order], work.data());
    }
    void inverseInPlace(int32_t order, float* buffer) {
        fftInverseCcsToRealInPlace(buffer, fftSpecByOrder[order], work.data());
    }

private:
    AlignedArray<uint8_t> work;
};

}  // namespace mpx
