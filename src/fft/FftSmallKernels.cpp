// Direct kernels of the smallest orders (generic level): the shared scalar templates of
// levels/RealDirectKernels.h without fused products, and the 32-point complex kernels of order 6. Every
// member reads its whole input before it writes, which makes src == dst safe.

#include "fft/FftInternal.h"
#include "fft/levels/RealDirectKernels.h"
#include "fft/levels/SmallKernels.h"

namespace {

using realdirect::add;
using realdirect::Cpx;
using realdirect::mulI;
using realdirect::sub;

// Split-radix step for 32 complex points held as 64 interleaved floats. The first butterfly splits
// the input into sums, whose 16-point DFT gives the even bins, and differences, which two 8-point
// DFTs turn into bins 4k+1 and 4k+3. kForward picks the sign of the quarter turn and the direction
// handed to rotate and complexDft. With kScaled false the scale argument is never read.
template <bool kForward, bool kScaled>
FFT_INLINE void complexHalf32(const float* src, float* dst, float scale) {
    constexpr int P = 32;
    Cpx u[P / 2];
    Cpx c[P / 4];
    Cpx d[P / 4];
#pragma GCC unroll 16
    // Pairs point m with point m + 16, so src is read at 2m and at 2m + 32. For m = 3 these are
    // floats 6 and 7 with 38 and 39.
    for (int m = 0; m < P / 2; ++m) {
        const Cpx z0{src[2 * m], src[2 * m + 1]};
        const Cpx z1{src[2 * m + P], src[2 * m + P + 1]};
        Cpx a = add(z0, z1);
        Cpx b = sub(z0, z1);
        // The transform is linear, so scaling both butterfly outputs here puts the factor into
        // each bin exactly once and no later stage needs it.
        if constexpr (kScaled) {
            a = {a.re * scale, a.im * scale};
            b = {b.re * scale, b.im * scale};
        }
        u[m] = a;
        // b is kept in the slots of u's second half until the odd bins are formed.
        if (m < P / 4) {
            // The differences of points 0 to 7 wait in c and those of points 8 to 15 in d. The
            // next loop combines c[m] with d[m], the same positions a quarter length apart.
            c[m] = b;
        } else {
            d[m - P / 4] = b;
        }
    }
#pragma GCC unroll 8
    for (int m = 0; m < P / 4; ++m) {
        // Both old values must be read before either slot is overwritten, because c[m] and d[m]
        // each depend on the pair.
        const Cpx b0 = c[m];
        const Cpx ib1 = mulI(d[m]);
        // Bins 4k+1 take b0 - i*b1 in the forward direction and b0 + i*b1 in the inverse. Bins
        // 4k+3 take the opposite sign and three times the rotation index, so the index reaches 7
        // for c and 21 for d.
        c[m] = realdirect::rotate<kForward, false>(kForward ? sub(b0, ib1) : add(b0, ib1), m);
        d[m] = realdirect::rotate<kForward, false>(kForward ? add(b0, ib1) : sub(b0, ib1), 3 * m);
    }
    // The sub-transforms work in place on the local arrays and must leave their bins in natural
    // order, since the loops below take element k as bin k.
    realdirect::complexDft<P / 2, kForward, false>(u);
    realdirect::complexDft<P / 4, kForward, false>(c);
    realdirect::complexDft<P / 4, kForward, false>(d);
#pragma GCC unroll 16
    // The first store to dst happens here, after the whole input has passed through the local
    // arrays. Element k of u is bin 2k, at floats 4k and 4k + 1.
    for (int k = 0; k < P / 2; ++k) {
        dst[4 * k] = u[k].re;
        dst[4 * k + 1] = u[k].im;
    }
#pragma GCC unroll 8
    for (int k = 0; k < P / 4; ++k) {
        // Bin 4k+1 comes from c and bin 4k+3 from d. For k = 2 these are bins 9 and 11, at floats
        // 18 and 22, which fill the gaps left by the even bins.
        dst[2 * (4 * k + 1)] = c[k].re;
        dst[2 * (4 * k + 1) + 1] = c[k].im;
        dst[2 * (4 * k + 3)] = d[k].re;
        dst[2 * (4 * k + 3) + 1] = d[k].im;
    }
}

}  // namespace

// The digit in each name is the order and the first template argument is the length, 2 to that
// power: order 0 handles 1 point and order 5 handles 32. The unscaled kernels pass 1.0f only to
// fill the parameter.
void fftRealDirectForward0_Generic(const float* src, float* dst) {
    realdirect::realForwardTop<1, false, false>(src, dst, 1.0f);
}
void fftRealDirectForward1_Generic(const float* src, float* dst) {
    realdirect::realForwardTop<2, false, false>(src, dst, 1.0f);
}
void fftRealDirectForward2_Generic(const float* src, float* dst) {
    realdirect::realForwardTop<4, false, false>(src, dst, 1.0f);
}
void fftRealDirectForward3_Generic(const float* src, float* dst) {
    realdirect::realForwardTop<8, false, false>(src, dst, 1.0f);
}
void fftRealDirectForward4_Generic(const float* src, float* dst) {
    realdirect::realForwardTop<16, false, false>(src, dst, 1.0f);
}
void fftRealDirectForward5_Generic(const float* src, float* dst) {
    realdirect::realForwardTop<32, false, false>(src, dst, 1.0f);
}
// The scaled kernels differ from the unscaled ones in the second template argument, which turns on
// the multiplication by the caller's scale.
void fftRealDirectForwardScaled0_Generic(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<1, true, false>(src, dst, scale);
}
void fftRealDirectForwardScaled1_Generic(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<2, true, false>(src, dst, scale);
}
void fftRealDirectForwardScaled2_Generic(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<4, true, false>(src, dst, scale);
}
void fftRealDirectForwardScaled3_Generic(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<8, true, false>(src, dst, scale);
}
void fftRealDirectForwardScaled4_Generic(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<16, true, false>(src, dst, scale);
}
void fftRealDirectForwardScaled5_Generic(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<32, true, false>(src, dst, scale);
}
// The inverse kernels start at order 2. For orders 0 and 1 the inverse block below reuses the
// forward kernels, as transforms of 1 and 2 points are the same in both directions.
void fftRealDirectInverse2_Generic(const float* src, float* dst) {
    realdirect::realInverseTop<4, false, false>(src, dst, 1.0f);
}
void fftRealDirectInverse3_Generic(const float* src, float* dst) {
    realdirect::realInverseTop<8, false, false>(src, dst, 1.0f);
}
void fftRealDirectInverse4_Generic(const float* src, float* dst) {
    realdirect::realInverseTop<16, false, false>(src, dst, 1.0f);
}
void fftRealDirectInverse5_Generic(const float* src, float* dst) {
    realdirect::realInverseTop<32, false, false>(src, dst, 1.0f);
}
void fftRealDirectInverseScaled2_Generic(const float* src, float* dst, float scale) {
    realdirect::realInverseTop<4, true, false>(src, dst, scale);
}
void fftRealDirectInverseScaled3_Generic(const float* src, float* dst, float scale) {
    realdirect::realInverseTop<8, true, false>(src, dst, scale);
}
void fftRealDirectInverseScaled4_Generic(const float* src, float* dst, float scale) {
    realdirect::realInverseTop<16, true, false>(src, dst, scale);
}
void fftRealDirectInverseScaled5_Generic(const float* src, float* dst, float scale) {
    realdirect::realInverseTop<32, true, false>(src, dst, scale);
}
// Order 6 stands for 64 floats, which complexHalf32 treats as 32 complex points. This kernel
// computes only that complex transform and does no real-spectrum recombination.
void fftComplexHalfForward6_Generic(const float* src, float* dst) {
    complexHalf32<true, false>(src, dst, 1.0f);
}
void fftComplexHalfForwardScaled6_Generic(const float* src, float* dst, float scale) {
    complexHalf32<true, true>(src, dst, scale);
}
void fftComplexHalfInverse6_Generic(const float* src, float* dst) {
    complexHalf32<false, false>(src, dst, 1.0f);
}
void fftComplexHalfInverseScaled6_Generic(const float* src, float* dst, float scale) {
    complexHalf32<false, true>(src, dst, scale);
}

namespace {

// The generic level's blocks; the processor levels' blocks are assembled with their kernels.
constexpr FftKernelBlock kForwardGeneric{
    {fftRealDirectForwardScaled0_Generic, fftRealDirectForwardScaled1_Generic, fftRealDirectForwardScaled2_Generic,
     fftRealDirectForwardScaled3_Generic, fftRealDirectForwardScaled4_Generic, fftRealDirectForwardScaled5_Generic},
    {fftRealDirectForward0_Generic, fftRealDirectForward1_Generic, fftRealDirectForward2_Generic,
     fftRealDirectForward3_Generic, fftRealDirectForward4_Generic, fftRealDirectForward5_Generic},
    {nullptr, nullptr, nullptr, nullptr, nullptr, fftComplexHalfForwardScaled6_Generic, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, fftComplexHalfForward6_Generic, nullptr},
};
// Position carries the meaning: the scaled rows come before the unscaled ones, and in the real
// rows the index is the order. In the complex rows the order 6 kernel sits at index 5, and the
// null slots must not be called.
constexpr FftKernelBlock kInverseGeneric{
    {fftRealDirectForwardScaled0_Generic, fftRealDirectForwardScaled1_Generic, fftRealDirectInverseScaled2_Generic,
     fftRealDirectInverseScaled3_Generic, fftRealDirectInverseScaled4_Generic, fftRealDirectInverseScaled5_Generic},
    {fftRealDirectForward0_Generic, fftRealDirectForward1_Generic, fftRealDirectInverse2_Generic,
     fftRealDirectInverse3_Generic, fftRealDirectInverse4_Generic, fftRealDirectInverse5_Generic},
    {nullptr, nullptr, nullptr, nullptr, nullptr, fftComplexHalfInverseScaled6_Generic, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, fftComplexHalfInverse6_Generic, nullptr},
};

}  // namespace

// The first index is the direction, 0 for forward and 1 for inverse, and the second is the
// processor level. The columns have to follow the numbering of the levels, or a processor would be
// given kernels meant for another one.
const FftKernelBlock fftSmallKernelTable[2][kCpuLevelCount] = {
    {kForwardGeneric, fftKernelsForward_Sse2, fftKernelsForward_Ssse3, fftKernelsForward_Sse42, fftKernelsForward_Avx,
     fftKernelsForward_Avx2},
    {kInverseGeneric, fftKernelsInverse_Sse2, fftKernelsInverse_Ssse3, fftKernelsInverse_Sse42, fftKernelsInverse_Avx,
     fftKernelsInverse_Avx2},
};
