#pragma once

// The scalar real direct kernels of the smallest orders and the split-radix complex DFT behind them,
// written once as templates over the size, so that each order's member is one straight-line body after
// inlining. The generic level and every processor level compile their own copy (internal linkage, each
// with its own instruction-set flags); the levels differ only in kFused: the Avx2 members round one
// product of each general rotation on its own and fuse the other into the sum, every other level rounds
// both. Every kernel reads its whole input before it writes, which makes src == dst safe.
//
// Forward: a first stage of sums and differences of the two halves (the scaled members multiply these
// N values by the factor), the even bins as the half-size real transform of the sums, the odd bins as a
// quarter-size complex transform of the rotated differences. Inverse: the mirror image, a first stage of
// N values (scaled there), the even samples as the half-size inverse, the odd ones as two quarter-size
// inverses.

#include <cstdint>

#ifndef FFT_INLINE
#define FFT_INLINE inline __attribute__((always_inline))
#endif

namespace {
namespace realdirect {

// a * b + c, rounded once. Only the fused members call it, from TUs built with FMA.
FFT_INLINE float fusedMulAdd(float a, float b, float c) {
    return __builtin_fmaf(a, b, c);
}

struct Cpx {
    float re;
    float im;
};

FFT_INLINE Cpx add(Cpx a, Cpx b) {
    return {a.re + b.re, a.im + b.im};
}
FFT_INLINE Cpx sub(Cpx a, Cpx b) {
    return {a.re - b.re, a.im - b.im};
}
FFT_INLINE Cpx mulI(Cpx a) {
    return {-a.im, a.re};
}
FFT_INLINE Cpx mulMinusI(Cpx a) {
    return {a.im, -a.re};
}

// cos(k pi / 16), k = 0..8, as the nearest floats.
constexpr float kCos16[9] = {1.0f,        0.98078525f, 0.9238795f,  0.8314696f, 0.70710677f,
                             0.55557024f, 0.38268343f, 0.19509032f, 0.0f};
constexpr float kR = 0.70710677f;

// z times e^(-i u pi/16) (forward) or e^(+i u pi/16) (inverse). Unit, quarter and eighth turns cost no
// full complex multiplication.
template <bool kForward, bool kFused>
FFT_INLINE Cpx rotate(Cpx z, int u) {
    u &= 31;
    if (u == 0) return z;
    if (u == 16) return {-z.re, -z.im};
    if (u == 8) return kForward ? mulMinusI(z) : mulI(z);
    if (u == 24) return kForward ? mulI(z) : mulMinusI(z);
    if ((u & 7) == 4) {
        // (+-1 +- i)/sqrt(2): one sum, one difference and two multiplications.
        const float c = (u == 4 || u == 28) ? kR : -kR;
        const bool sinSameSign = (u == 4 || u == 28) == (u == 4 || u == 12);
        if (sinSameSign == kForward) {
            return {c * (z.re + z.im), c * (z.im - z.re)};
        }
        return {c * (z.re - z.im), c * (z.im + z.re)};
    }
    float c;
    float s;
    if (u < 8) {
        c = kCos16[u];
        s = kCos16[8 - u];
    } else if (u < 16) {
        c = -kCos16[16 - u];
        s = kCos16[u - 8];
    } else if (u < 24) {
        c = -kCos16[u - 16];
        s = -kCos16[24 - u];
    } else {
        c = kCos16[32 - u];
        s = -kCos16[u - 24];
    }
    if constexpr (kFused) {
        // One product rounded on its own, the other fused into the sum.
        if (kForward) {
            return {fusedMulAdd(z.re, c, z.im * s), fusedMulAdd(z.im, c, -(z.re * s))};
        }
        return {fusedMulAdd(z.re, c, -(z.im * s)), fusedMulAdd(z.im, c, z.re * s)};
    }
    if (kForward) {
        return {z.re * c + z.im * s, z.im * c - z.re * s};
    }
    return {z.re * c - z.im * s, z.im * c + z.re * s};
}

// Complex DFT of P points in natural order, in place on a local array; split-radix decimation in
// frequency.
template <int P, bool kForward, bool kFused>
FFT_INLINE void complexDft(Cpx* z) {
    if constexpr (P == 2) {
        const Cpx a = z[0];
        z[0] = add(a, z[1]);
        z[1] = sub(a, z[1]);
    } else if constexpr (P >= 4) {
        Cpx u[P / 2];
        Cpx c[P / 4];
        Cpx d[P / 4];
#pragma GCC unroll 16
        for (int m = 0; m < P / 2; ++m) {
            u[m] = add(z[m], z[m + P / 2]);
        }
#pragma GCC unroll 16
        for (int m = 0; m < P / 4; ++m) {
            const Cpx b0 = sub(z[m], z[m + P / 2]);
            const Cpx b1 = sub(z[m + P / 4], z[m + 3 * P / 4]);
            const Cpx ib1 = mulI(b1);
            c[m] = rotate<kForward, kFused>(kForward ? sub(b0, ib1) : add(b0, ib1), m * 32 / P);
            d[m] = rotate<kForward, kFused>(kForward ? add(b0, ib1) : sub(b0, ib1), 3 * m * 32 / P);
        }
        complexDft<P / 2, kForward, kFused>(u);
        complexDft<P / 4, kForward, kFused>(c);
        complexDft<P / 4, kForward, kFused>(d);
#pragma GCC unroll 16
        for (int k = 0; k < P / 2; ++k) {
            z[2 * k] = u[k];
        }
#pragma GCC unroll 16
        for (int k = 0; k < P / 4; ++k) {
            z[4 * k + 1] = c[k];
            z[4 * k + 3] = d[k];
        }
    }
}

// Forward real transform of N samples into the packed spectrum; x and p are distinct.
template <int N, bool kFused>
FFT_INLINE void realForwardFromHalves(const float* a, const float* b, float* p);

template <int N, bool kFused>
FFT_INLINE void realForward(const float* x, float* p) {
    if constexpr (N == 1) {
        p[0] = x[0];
    } else if constexpr (N == 2) {
        p[0] = x[0] + x[1];
        p[1] = x[0] - x[1];
    } else {
        float a[N / 2];
        float b[N / 2];
#pragma GCC unroll 16
        for (int n = 0; n < N / 2; ++n) {
            a[n] = x[n] + x[n + N / 2];
            b[n] = x[n] - x[n + N / 2];
        }
        realForwardFromHalves<N, kFused>(a, b, p);
    }
}

template <int N, bool kFused>
FFT_INLINE void realForwardFromHalves(const float* a, const float* b, float* p) {
    float even[N / 2];
    realForward<N / 2, kFused>(a, even);
    p[0] = even[0];
    p[1] = even[1];
#pragma GCC unroll 16
    for (int k = 1; k < N / 4; ++k) {
        p[4 * k] = even[2 * k];
        p[4 * k + 1] = even[2 * k + 1];
    }
    Cpx c[N / 4];
#pragma GCC unroll 16
    for (int n = 0; n < N / 4; ++n) {
        c[n] = rotate<true, kFused>(Cpx{b[n], -b[n + N / 4]}, n * 32 / N);
    }
    complexDft<N / 4, true, kFused>(c);
    if constexpr (N == 4) {
        p[2] = c[0].re;
        p[3] = c[0].im;
    } else {
#pragma GCC unroll 16
        for (int k = 0; k < N / 8; ++k) {
            p[2 * (4 * k + 1)] = c[k].re;
            p[2 * (4 * k + 1) + 1] = c[k].im;
            p[2 * (4 * k + 3)] = c[N / 4 - 1 - k].re;
            p[2 * (4 * k + 3) + 1] = -c[N / 4 - 1 - k].im;
        }
    }
}

template <int N, bool kScaled, bool kFused>
FFT_INLINE void realForwardTop(const float* src, float* dst, float scale) {
    if constexpr (N == 1) {
        dst[0] = kScaled ? src[0] * scale : src[0];
    } else if constexpr (N == 2) {
        float s0 = src[0] + src[1];
        float s1 = src[0] - src[1];
        if constexpr (kScaled) {
            s0 *= scale;
            s1 *= scale;
        }
        dst[0] = s0;
        dst[1] = s1;
    } else {
        float a[N / 2];
        float b[N / 2];
#pragma GCC unroll 16
        for (int n = 0; n < N / 2; ++n) {
            a[n] = src[n] + src[n + N / 2];
            b[n] = src[n] - src[n + N / 2];
            if constexpr (kScaled) {
                a[n] *= scale;
                b[n] *= scale;
            }
        }
        float out[N];
        realForwardFromHalves<N, kFused>(a, b, out);
#pragma GCC unroll 32
        for (int i = 0; i < N; ++i) {
            dst[i] = out[i];
        }
    }
}

// Inverse real transform of a packed spectrum into N samples; p and x are distinct.
template <int N, bool kFused>
FFT_INLINE void realInverseFromStage(const float* e0, const Cpx* e, float eMid, float o0, const Cpx* o, float oMid,
                                     float* x);

template <int N, bool kFused>
FFT_INLINE void realInverse(const float* p, float* x) {
    if constexpr (N == 1) {
        x[0] = p[0];
    } else if constexpr (N == 2) {
        x[0] = p[0] + p[1];
        x[1] = p[0] - p[1];
    } else {
        const float e0 = p[0] + p[1];
        const float o0 = p[0] - p[1];
        Cpx e[N / 4 > 1 ? N / 4 : 1];
        Cpx o[N / 4 > 1 ? N / 4 : 1];
#pragma GCC unroll 16
        for (int k = 1; k < N / 4; ++k) {
            e[k] = {p[2 * k] + p[N - 2 * k], p[2 * k + 1] - p[N - 2 * k + 1]};
            o[k] = {p[2 * k] - p[N - 2 * k], p[2 * k + 1] + p[N - 2 * k + 1]};
        }
        const float eMid = p[N / 2] + p[N / 2];
        const float oMid = p[N / 2 + 1] + p[N / 2 + 1];
        realInverseFromStage<N, kFused>(&e0, e, eMid, o0, o, oMid, x);
    }
}

// e[k], o[k] for k = 1..N/4-1 hold E_k = X[k] + conj X[N/2-k] and O_k = X[k] - conj X[N/2-k];
// eMid = E_{N/4} (real), oMid = Im O_{N/4}.
template <int N, bool kFused>
FFT_INLINE void realInverseFromStage(const float* e0, const Cpx* e, float eMid, float o0, const Cpx* o, float oMid,
                                     float* x) {
    // Even samples: inverse real transform of size N/2 of E.
    float packed[N / 2];
    float even[N / 2];
    packed[0] = *e0;
    packed[1] = eMid;
#pragma GCC unroll 16
    for (int k = 1; k < N / 4; ++k) {
        packed[2 * k] = e[k].re;
        packed[2 * k + 1] = e[k].im;
    }
    realInverse<N / 2, kFused>(packed, even);
    // Odd samples: O over k = 0..N/2-1, O_{N/2-k} = -conj(O_k).
    Cpx full[N / 2];
    full[0] = {o0, 0.0f};
    full[N / 4] = {0.0f, oMid};
#pragma GCC unroll 16
    for (int k = 1; k < N / 4; ++k) {
        full[k] = o[k];
        full[N / 2 - k] = {-o[k].re, o[k].im};
    }
    float odd1[N / 4];
    float odd3[N / 4];
    if constexpr (N == 4) {
        odd1[0] = full[0].re - full[1].im;
        odd3[0] = full[0].re + full[1].im;
    } else {
        float p1[N / 4];
        float p3[N / 4];
#pragma GCC unroll 16
        for (int k = 0; k <= N / 8; ++k) {
            const Cpx ihi = mulI(full[k + N / 4]);
            const Cpx pk = rotate<false, kFused>(add(full[k], ihi), k * 32 / N);
            const Cpx qk = rotate<false, kFused>(sub(full[k], ihi), 3 * k * 32 / N);
            if (k == 0) {
                p1[0] = pk.re;
                p3[0] = qk.re;
            } else if (k == N / 8) {
                p1[1] = pk.re;
                p3[1] = qk.re;
            } else {
                p1[2 * k] = pk.re;
                p1[2 * k + 1] = pk.im;
                p3[2 * k] = qk.re;
                p3[2 * k + 1] = qk.im;
            }
        }
        realInverse<N / 4, kFused>(p1, odd1);
        realInverse<N / 4, kFused>(p3, odd3);
    }
#pragma GCC unroll 16
    for (int j = 0; j < N / 2; ++j) {
        x[2 * j] = even[j];
    }
#pragma GCC unroll 16
    for (int j = 0; j < N / 4; ++j) {
        x[4 * j + 1] = odd1[j];
        x[4 * j + 3] = odd3[j];
    }
}

template <int N, bool kScaled, bool kFused>
FFT_INLINE void realInverseTop(const float* src, float* dst, float scale) {
    float e0 = src[0] + src[1];
    float o0 = src[0] - src[1];
    Cpx e[N / 4];
    Cpx o[N / 4];
#pragma GCC unroll 16
    for (int k = 1; k < N / 4; ++k) {
        e[k] = {src[2 * k] + src[N - 2 * k], src[2 * k + 1] - src[N - 2 * k + 1]};
        o[k] = {src[2 * k] - src[N - 2 * k], src[2 * k + 1] + src[N - 2 * k + 1]};
    }
    float eMid = src[N / 2] + src[N / 2];
    float oMid = src[N / 2 + 1] + src[N / 2 + 1];
    if constexpr (kScaled) {
        e0 *= scale;
        o0 *= scale;
        eMid *= scale;
        oMid *= scale;
#pragma GCC unroll 16
        for (int k = 1; k < N / 4; ++k) {
            e[k] = {e[k].re * scale, e[k].im * scale};
            o[k] = {o[k].re * scale, o[k].im * scale};
        }
    }
    float out[N];
    realInverseFromStage<N, kFused>(&e0, e, eMid, o0, o, oMid, out);
#pragma GCC unroll 32
    for (int i = 0; i < N; ++i) {
        dst[i] = out[i];
    }
}

}  // namespace realdirect
}  // namespace
