#pragma once

// The real transform entry points of a vector level, written once over the level's members: the same
// checks, packing and order of steps as the generic entries, with the level's own thresholds, kernel
// blocks, in-cache transforms, real edges and scaling. Each level's translation unit instantiates them
// with a description of its own members (internal linkage, so no level runs another's instructions):
//
//   struct L {
//       static constexpr CpuLevel kLevel;
//       static constexpr int32_t kLastDirectOrder;   // real direct kernels up to this order
//       static constexpr int32_t kLastHalfOrder;     // half-size complex kernels up to this order
//       static constexpr int32_t kLastInCacheOrder;  // the in-cache complex transform up to this order
//       static void inCacheForward(const float* src, float* dst, int32_t n, const float* twiddles,
//                                  const int32_t* bitReverseTable, float* work);
//       static void inCacheInverse(same arguments);
//       static FftStatus scale(float factor, float* data, int32_t count);
//       static void postForward(float* data, int32_t n, int32_t direction, const float* table);
//       static void preInverse(const float* src, float* dst, int32_t n, int32_t direction, const float* table);
//       // The large-order complex transforms (above kLastInCacheOrder), which scale themselves.
//       static void largeForward(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work);
//       static void largeInverse(const FftRealSpec* spec, float* data, int32_t m, uint8_t* work);
//   };

#include <cstring>

#include "fft/FftInternal.h"

namespace {
namespace entries {

template <typename L>
FftStatus forward(const float* src, float* dst, const FftRealSpec* spec, uint8_t* workBuffer) {
    const FftStatus status = fftCheckTransformArguments(spec, src, dst, workBuffer);
    if (status != kFftOk) {
        return status;
    }
    const int32_t order = spec->order;
    const int32_t n = 1 << order;
    const FftKernelBlock& kernels = fftSmallKernelTable[0][L::kLevel];
    if (order <= L::kLastDirectOrder) {
        if (spec->forwardScaled != 0) {
            kernels.directScaled[order](src, dst, spec->scale);
        } else {
            kernels.direct[order](src, dst);
        }
    } else {
        const int32_t half = n / 2;
        if (order <= L::kLastHalfOrder) {
            if (spec->forwardScaled != 0) {
                kernels.halfScaled[order - 1](src, dst, spec->scale);
            } else {
                kernels.half[order - 1](src, dst);
            }
        } else if (order <= L::kLastInCacheOrder) {
            L::inCacheForward(src, dst, half, fftSpecTable<float>(spec, spec->twiddles),
                              fftSpecTable<int32_t>(spec, spec->bitReverseTable),
                              reinterpret_cast<float*>(fftAlignWorkBuffer(spec, workBuffer)));
            if (spec->forwardScaled != 0) {
                L::scale(spec->scale, dst, n);
            }
        } else {
            L::largeForward(spec, src, dst, order - 1, fftAlignWorkBuffer(spec, workBuffer));
        }
        const float t0 = dst[0];
        const float t1 = dst[1];
        dst[0] = t0 + t1;
        dst[1] = t0 - t1;
        L::postForward(dst, half, 1, fftSpecTable<float>(spec, spec->forwardRealTable));
    }
    if (n > 1) {
        dst[n] = dst[1];
        dst[n + 1] = 0.0f;
    }
    dst[1] = 0.0f;
    return kFftOk;
}

template <typename L>
FftStatus inverse(const float* src, float* dst, const FftRealSpec* spec, uint8_t* workBuffer) {
    const FftStatus status = fftCheckTransformArguments(spec, src, dst, workBuffer);
    if (status != kFftOk) {
        return status;
    }
    const int32_t order = spec->order;
    const int32_t n = 1 << order;
    const FftKernelBlock& kernels = fftSmallKernelTable[1][L::kLevel];
    if (order <= L::kLastDirectOrder) {
        // Packed layout: X[0], X[N/2], then bins 1..N/2-1 (which already sit where they belong).
        dst[0] = src[0];
        if (n > 1) {
            dst[1] = src[n];
            if (src != dst) {
                std::memcpy(dst + 2, src + 2, sizeof(float) * static_cast<size_t>(n - 2));
            }
        }
        if (spec->inverseScaled != 0) {
            kernels.directScaled[order](dst, dst, spec->scale);
        } else {
            kernels.direct[order](dst, dst);
        }
        return kFftOk;
    }
    const int32_t half = n / 2;
    const float x0 = src[0];
    const float xHalf = src[n];
    dst[0] = x0 + xHalf;
    dst[1] = x0 - xHalf;
    L::preInverse(src, dst, half, -1, fftSpecTable<float>(spec, spec->inverseRealTable));
    if (order <= L::kLastHalfOrder) {
        if (spec->inverseScaled != 0) {
            kernels.halfScaled[order - 1](dst, dst, spec->scale);
        } else {
            kernels.half[order - 1](dst, dst);
        }
        return kFftOk;
    }
    if (order > L::kLastInCacheOrder) {
        L::largeInverse(spec, dst, order - 1, fftAlignWorkBuffer(spec, workBuffer));
        return kFftOk;
    }
    L::inCacheInverse(dst, dst, half, fftSpecTable<float>(spec, spec->twiddles),
                      fftSpecTable<int32_t>(spec, spec->bitReverseTable),
                      reinterpret_cast<float*>(fftAlignWorkBuffer(spec, workBuffer)));
    if (spec->inverseScaled != 0) {
        L::scale(spec->scale, dst, n);
    }
    return kFftOk;
}

}  // namespace entries
}  // namespace
