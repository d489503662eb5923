#pragma once

// Sine and cosine kernels of the processor levels, shared by the level translation units (internal
// linkage: every level compiles its own copy with its own flags). The fast path reduces |x| <= 10000 by
// a single-precision quotient and evaluates a double-precision polynomial; larger arguments are reduced
// exactly, in integer arithmetic, modulo 2 pi. kFused selects the fused multiply-adds of the Avx2 level;
// every other level rounds every product and sum, so the Sse2 and Avx kernels give identical bits.

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "fft/VectorMath.h"
#include "fft/levels/Levels.h"

namespace {
namespace vmath {

inline uint32_t bitsOf(float x) {
    return std::bit_cast<uint32_t>(x);
}
inline float floatOf(uint32_t b) {
    return std::bit_cast<float>(b);
}

// Every constant is a compile-time value: a level's translation unit must run no code of its own at
// start-up, where the processor may lack the level's instructions.
// Fast path.
constexpr float kInvPi = std::bit_cast<float>(uint32_t{0x3EA2F983});
// 1.5 * 2^23: adding it rounds to an integer.
constexpr float kShifter = std::bit_cast<float>(uint32_t{0x4B400000});
constexpr float kHalfPi = std::bit_cast<float>(uint32_t{0x3FC90FDB});
constexpr float kFastLimit = 10000.0f;
// 35 significant bits: nf * kPi1 is exact.
constexpr double kPi1 = std::bit_cast<double>(uint64_t{0x400921FB54440000});
constexpr double kPi2 = std::bit_cast<double>(uint64_t{0x3D968C234C4C6629});
constexpr double kS1 = std::bit_cast<double>(uint64_t{0xBFC55554BC836587});
constexpr double kS2 = std::bit_cast<double>(uint64_t{0x3F8110ED3804CA96});
constexpr double kS3 = std::bit_cast<double>(uint64_t{0xBF29F6FFEEA73463});
constexpr double kS4 = std::bit_cast<double>(uint64_t{0x3EC5DBDF0E4C7DEE});
// Large-argument path.
// 1.5 * 2^15: adding it rounds to 1/256 turn.
constexpr float kTurnShifter = std::bit_cast<float>(uint32_t{0x47400000});
constexpr float kTwoPi = std::bit_cast<float>(uint32_t{0x40C90FDB});
constexpr float kTwoPiLow = std::bit_cast<float>(uint32_t{0xB43BBD2E});
// 12 significant bits: gh' * kTwoPiHi is exact.
constexpr float kTwoPiHi = std::bit_cast<float>(uint32_t{0x40C91000});
constexpr float kTwoPiLo = std::bit_cast<float>(uint32_t{0xB795777A});
constexpr float kQ1 = std::bit_cast<float>(uint32_t{0xBE2AAAAB});
constexpr float kQ2 = std::bit_cast<float>(uint32_t{0x3C08885C});
constexpr float kQc2 = std::bit_cast<float>(uint32_t{0x3D2AAA7C});

template <bool kFused>
inline float mulAdd(float a, float b, float c) {
    if constexpr (kFused) {
        return std::fma(a, b, c);
    } else {
        return a * b + c;
    }
}
template <bool kFused>
inline double mulAdd(double a, double b, double c) {
    if constexpr (kFused) {
        return std::fma(a, b, c);
    } else {
        return a * b + c;
    }
}

// r - nf * pi in two parts, then the polynomial; the result rounded to float.
template <bool kFused>
inline float fastPolynomial(double x, double nf) {
    double r;
    if constexpr (kFused) {
        r = std::fma(-nf, kPi2, std::fma(-nf, kPi1, x));
    } else {
        r = (x - nf * kPi1) - nf * kPi2;
    }
    const double z = r * r;
    double q = mulAdd<kFused>(z, kS4, kS3);
    q = mulAdd<kFused>(z, q, kS2);
    q = mulAdd<kFused>(z, q, kS1);
    return static_cast<float>(mulAdd<kFused>(r, q * z, r));
}

template <bool kCos, bool kFused>
inline float fastScalar(float x) {
    const uint32_t xb = bitsOf(x);
    if constexpr (kCos) {
        const float u = x + kHalfPi;
        const float t = mulAdd<kFused>(u, kInvPi, kShifter);
        const float nf = (t - kShifter) - 0.5f;
        const float p = fastPolynomial<kFused>(x, nf);
        return floatOf(bitsOf(p) ^ (bitsOf(t) << 31));
    } else {
        const float a = floatOf(xb & 0x7FFFFFFFu);
        const float t = mulAdd<kFused>(a, kInvPi, kShifter);
        const float nf = t - kShifter;
        const float p = fastPolynomial<kFused>(a, nf);
        return floatOf(bitsOf(p) ^ (bitsOf(t) << 31) ^ (xb & 0x80000000u));
    }
}

// |x| > 10000 (finite): the fraction of |x| / (2 pi) in turns from the 96-bit window of 1/pi, then
// sin(2 pi (j/256 + g)) from the 256-entry table and a short polynomial in r = 2 pi g.
template <bool kCos, bool kFused>
inline float largeScalar(float x) {
    const uint32_t xb = bitsOf(x);
    const uint32_t sign = xb & 0x80000000u;
    const uint32_t e = (xb >> 23) & 0xFF;
    const uint32_t m = (xb & 0x7FFFFF) | 0x800000;
    const uint32_t* w = invPiWindowTable[e];
    using U128 = unsigned __int128;
    const U128 window = (U128{w[0]} << 64) | (U128{w[1]} << 32) | U128{w[2]};
    const U128 product = (window * m) & ((U128{1} << 96) - 1);
    const uint64_t f = static_cast<uint64_t>(product >> 32);

    const float v = floatOf(0x3F800000u | static_cast<uint32_t>(f >> 41) | sign);  // +-(1 + f1)
    const float f2 = floatOf(bitsOf(static_cast<float>((f >> 18) & 0x7FFFFF) * 0x1p-46f) | sign);
    const float f3 = floatOf(bitsOf(static_cast<float>(f & 0x3FFFF) * 0x1p-64f) | sign);
    const float s = v + kTurnShifter;
    const uint32_t j = bitsOf(s) & 0xFF;
    const float g1 = v - (s - kTurnShifter);
    // g1 is a multiple of 2^-23 and f2 below 2^-23, so this two-sum is exact.
    const float gh = g1 + f2;
    const float gl = ((g1 - gh) + f2) + f3;

    float rh;
    float rl;
    if constexpr (kFused) {
        rh = gh * kTwoPi;
        const float productError = std::fma(gh, kTwoPi, -rh);
        rl = std::fma(gl, kTwoPi, std::fma(gh, kTwoPiLow, productError));
    } else {
        const float ghHigh = floatOf(bitsOf(gh) & 0xFFFFF000u);
        const float ghLow = gh - ghHigh;
        const float mid = (ghLow * kTwoPiHi + ghHigh * kTwoPiLo) + (gl * kTwoPi + ghLow * kTwoPiLo);
        const float lead = ghHigh * kTwoPiHi;
        rh = lead + mid;
        rl = (lead - rh) + mid;
    }

    const float* entry = sinCosTable256[kCos ? (j + 64) & 255 : j];
    const float a = entry[0];
    const float b = entry[1];
    const float c = entry[2];
    const float d = entry[3];
    const float z = rh * rh;
    const float ps = (rh * z) * (kQ1 + z * kQ2);
    const float pc = z * (-0.5f + z * kQc2);
    const float k = (a + d) - rh * b;
    const float e1 = d * rh + b;
    const float e2 = a * rh + e1;
    const float err1 = (b - e1) + d * rh;
    const float err2 = (e1 - e2) + a * rh;
    return e2 + ((pc * b + (rl * k + c)) + (ps * k + (err2 + err1)));
}

// The exception masks are set for the call when the caller has not set them all, and the caller's
// MXCSR comes back afterwards; otherwise the error flags the call raised are cleared.
class ExceptionFrame {
public:
    ExceptionFrame() : saved_(_mm_getcsr()), restore_((saved_ & 0x1F80u) != 0x1F80u) {
        if (restore_) {
            _mm_setcsr(saved_ | 0x1F80u);
        }
    }
    ~ExceptionFrame() {
        if (restore_) {
            _mm_setcsr(saved_);
        } else {
            const unsigned now = _mm_getcsr();
            if ((now & 0x1Fu) != 0) {
                _mm_setcsr(now & ~0x1Fu);
            }
        }
        __asm__ volatile("fnclex");
    }
    ExceptionFrame(const ExceptionFrame&) = delete;
    ExceptionFrame& operator=(const ExceptionFrame&) = delete;

private:
    unsigned saved_;
    bool restore_;
};

inline bool needsLargePath(float x) {
    return !(std::fabs(x) <= kFastLimit);  // NaN included
}

// Large path and special values of one lane after its fast-path result is in out.
template <bool kCos, bool kFused>
inline FftStatus finishLane(float x, float* out, int32_t index, const float* src, float* dst, const char* name) {
    if (needsLargePath(x)) {
        *out = largeScalar<kCos, kFused>(x);
    }
    if ((bitsOf(x) & 0x7F800000u) == 0x7F800000u) {
        const FftStatus status = vectorMathSpecialValue(x, out);
        if (status != kFftOk) {
            vectorMathErrorHook(status, index, src, src, dst, dst, name);
        }
        return status;
    }
    return kFftOk;
}

// The frame of every level's kernel: checks, blocks of kBlock elements through fastBlock (which writes
// the fast-path results and returns a bit per lane that needs the large path), the rest one by one with
// the same arithmetic.
template <bool kCos, bool kFused, int kBlock, typename FastBlock>
FftStatus runKernel(const float* src, float* dst, int32_t n, FastBlock fastBlock) {
    if (n <= 0) {
        return kFftBadLength;
    }
    if (src == nullptr || dst == nullptr) {
        return kFftNullPointer;
    }
    const char* name = kCos ? "vsCos" : "vsSin";
    ExceptionFrame frame;
    FftStatus status = kFftOk;
    int32_t i = 0;
    for (; n - i >= kBlock; i += kBlock) {
        float in[kBlock];
        float out[kBlock];
        std::memcpy(in, src + i, sizeof in);
        const int lanes = fastBlock(in, out);
        if (lanes != 0) {
            for (int l = 0; l < kBlock; ++l) {
                if (((lanes >> l) & 1) != 0 && finishLane<kCos, kFused>(in[l], &out[l], i + l, src, dst, name) != 0) {
                    status = kFftInfiniteElement;
                }
            }
        }
        std::memcpy(dst + i, out, sizeof out);
    }
    for (; i < n; ++i) {
        const float x = src[i];
        float out = fastScalar<kCos, kFused>(x);
        if (finishLane<kCos, kFused>(x, &out, i, src, dst, name) != 0) {
            status = kFftInfiniteElement;
        }
        dst[i] = out;
    }
    return status;
}

// ---- 128-bit fast path: four lanes of floats, the double part two lanes at a time ----

inline __m128d polynomial2(__m128d x, __m128d nf) {
    const __m128d r = _mm_sub_pd(_mm_sub_pd(x, _mm_mul_pd(nf, _mm_set1_pd(kPi1))), _mm_mul_pd(nf, _mm_set1_pd(kPi2)));
    const __m128d z = _mm_mul_pd(r, r);
    __m128d q = _mm_add_pd(_mm_set1_pd(kS3), _mm_mul_pd(z, _mm_set1_pd(kS4)));
    q = _mm_add_pd(_mm_set1_pd(kS2), _mm_mul_pd(z, q));
    q = _mm_add_pd(_mm_set1_pd(kS1), _mm_mul_pd(z, q));
    return _mm_add_pd(_mm_mul_pd(r, _mm_mul_pd(q, z)), r);
}

inline __m128 polynomial4(__m128 x, __m128 nf) {
    const __m128d lo = polynomial2(_mm_cvtps_pd(x), _mm_cvtps_pd(nf));
    const __m128d hi = polynomial2(_mm_cvtps_pd(_mm_movehl_ps(x, x)), _mm_cvtps_pd(_mm_movehl_ps(nf, nf)));
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

// Fast-path results of four lanes; returns the lanes that need the large path.
template <bool kCos>
inline int fast4(const float* in, float* out) {
    const __m128 signMask = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u)));
    const __m128 shifter = _mm_set1_ps(kShifter);
    const __m128 x = _mm_loadu_ps(in);
    const __m128 a = _mm_andnot_ps(signMask, x);
    __m128 result;
    __m128 t;
    if constexpr (kCos) {
        const __m128 u = _mm_add_ps(x, _mm_set1_ps(kHalfPi));
        t = _mm_add_ps(_mm_mul_ps(u, _mm_set1_ps(kInvPi)), shifter);
        const __m128 nf = _mm_sub_ps(_mm_sub_ps(t, shifter), _mm_set1_ps(0.5f));
        result = polynomial4(x, nf);
    } else {
        t = _mm_add_ps(_mm_mul_ps(a, _mm_set1_ps(kInvPi)), shifter);
        result = _mm_xor_ps(polynomial4(a, _mm_sub_ps(t, shifter)), _mm_and_ps(x, signMask));
    }
    result = _mm_xor_ps(result, _mm_castsi128_ps(_mm_slli_epi32(_mm_castps_si128(t), 31)));
    _mm_storeu_ps(out, result);
    return _mm_movemask_ps(_mm_cmpnle_ps(a, _mm_set1_ps(kFastLimit)));
}

#ifdef __AVX__
// ---- 256-bit fast path: eight lanes of floats, the double part four lanes at a time ----

template <bool kFused>
inline __m256d polynomial4d(__m256d x, __m256d nf) {
    __m256d r;
    __m256d q;
    __m256d result;
#ifdef __FMA__
    if constexpr (kFused) {
        r = _mm256_fnmadd_pd(nf, _mm256_set1_pd(kPi2), _mm256_fnmadd_pd(nf, _mm256_set1_pd(kPi1), x));
        const __m256d z = _mm256_mul_pd(r, r);
        q = _mm256_fmadd_pd(z, _mm256_set1_pd(kS4), _mm256_set1_pd(kS3));
        q = _mm256_fmadd_pd(z, q, _mm256_set1_pd(kS2));
        q = _mm256_fmadd_pd(z, q, _mm256_set1_pd(kS1));
        result = _mm256_fmadd_pd(r, _mm256_mul_pd(q, z), r);
        return result;
    }
#endif
    r = _mm256_sub_pd(_mm256_sub_pd(x, _mm256_mul_pd(nf, _mm256_set1_pd(kPi1))),
                      _mm256_mul_pd(nf, _mm256_set1_pd(kPi2)));
    const __m256d z = _mm256_mul_pd(r, r);
    q = _mm256_add_pd(_mm256_set1_pd(kS3), _mm256_mul_pd(z, _mm256_set1_pd(kS4)));
    q = _mm256_add_pd(_mm256_set1_pd(kS2), _mm256_mul_pd(z, q));
    q = _mm256_add_pd(_mm256_set1_pd(kS1), _mm256_mul_pd(z, q));
    result = _mm256_add_pd(_mm256_mul_pd(r, _mm256_mul_pd(q, z)), r);
    return result;
}

template <bool kFused>
inline __m256 polynomial8(__m256 x, __m256 nf) {
    const __m256d lo = polynomial4d<kFused>(_mm256_cvtps_pd(_mm256_castps256_ps128(x)),
                                            _mm256_cvtps_pd(_mm256_castps256_ps128(nf)));
    const __m256d hi = polynomial4d<kFused>(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)),
                                            _mm256_cvtps_pd(_mm256_extractf128_ps(nf, 1)));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
}

template <bool kFused>
inline __m256 quotient8(__m256 a) {
#ifdef __FMA__
    if constexpr (kFused) {
        return _mm256_fmadd_ps(a, _mm256_set1_ps(kInvPi), _mm256_set1_ps(kShifter));
    }
#endif
    return _mm256_add_ps(_mm256_mul_ps(a, _mm256_set1_ps(kInvPi)), _mm256_set1_ps(kShifter));
}

// The parity of the quotient, moved to the sign bit. AVX has no 256-bit integer shift.
inline __m256 paritySign8(__m256 t) {
    const __m128i lo = _mm_slli_epi32(_mm_castps_si128(_mm256_castps256_ps128(t)), 31);
    const __m128i hi = _mm_slli_epi32(_mm_castps_si128(_mm256_extractf128_ps(t, 1)), 31);
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_castsi128_ps(lo)), _mm_castsi128_ps(hi), 1);
}

template <bool kCos, bool kFused>
inline int fast8(const float* in, float* out) {
    const __m256 signMask = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
    const __m256 shifter = _mm256_set1_ps(kShifter);
    const __m256 x = _mm256_loadu_ps(in);
    const __m256 a = _mm256_andnot_ps(signMask, x);
    __m256 result;
    __m256 t;
    if constexpr (kCos) {
        t = quotient8<kFused>(_mm256_add_ps(x, _mm256_set1_ps(kHalfPi)));
        const __m256 nf = _mm256_sub_ps(_mm256_sub_ps(t, shifter), _mm256_set1_ps(0.5f));
        result = polynomial8<kFused>(x, nf);
    } else {
        t = quotient8<kFused>(a);
        result = _mm256_xor_ps(polynomial8<kFused>(a, _mm256_sub_ps(t, shifter)), _mm256_and_ps(x, signMask));
    }
    result = _mm256_xor_ps(result, paritySign8(t));
    _mm256_storeu_ps(out, result);
    return _mm256_movemask_ps(_mm256_cmp_ps(a, _mm256_set1_ps(kFastLimit), _CMP_NLE_UQ));
}
#endif

}  // namespace vmath
}  // namespace
