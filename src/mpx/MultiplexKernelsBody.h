// The bodies of the multiplex kernels; included once per instruction-set form, inside its own
// namespace. Plain loops without cross-element dependencies so that the compiler vectorises them.
// The including file includes <cmath>, <cstdint> and "mpx/MultiplexKernels.h" before its namespace.

inline void sumMultiplex(const float* __restrict gain, const float* __restrict p19, float* __restrict rds,
                         const float* __restrict p57, const float* __restrict left, const float* __restrict right,
                         const float* __restrict quad, const float* __restrict p38, const float* __restrict p38s,
                         float* __restrict mpx, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        // Reads the incoming RDS sample before the same slot is overwritten with the pilot and RDS
        // sum, so these steps cannot be swapped.
        const float pilotAndRds = gain[i] * p19[i] + rds[i] * p57[i];
        const float s = left[i] + right[i];
        const float d = left[i] - right[i];
        // The 38 kHz carrier swings the sum between the channels: with left 0.6, right 0.2 and no
        // quadrature, p38 = 1 gives 0.4 + 0.2 = 0.6 and p38 = -1 gives 0.2.
        const float audio = ((0.5f * s) + ((0.5f * d) * p38[i])) + (quad[i] * p38s[i]);
        rds[i] = pilotAndRds;
        mpx[i] = pilotAndRds + audio;
    }
}

inline void clipResidue(const float* __restrict x, const float* __restrict w, float level, float* __restrict out,
                        int32_t n) {
    for (int32_t j = 0; j < n; ++j) {
        const float limit = level * w[j];
        // Only what exceeds the limit is left after the subtraction: with a limit of 1, 1.3 leaves
        // 0.3, -1.3 leaves -0.3 and 0.8 leaves 0.
        const float clamped = x[j] < -limit ? -limit : (x[j] > limit ? limit : x[j]);
        out[j] = x[j] - clamped;
    }
}

inline void subtractAndMeasure(float* __restrict x, const float* __restrict fixed, const float* __restrict corr,
                               const float* __restrict w, float level, float* __restrict q, int32_t n) {
    for (int32_t j = 0; j < n; ++j) {
        const float v = x[j] - corr[j];
        x[j] = v;
        const float programme = std::fabs(v - fixed[j]);
        // The floor keeps the division by d defined where the sample equals its fixed part.
        const float d = programme > (1.0f / 65535.0f) ? programme : (1.0f / 65535.0f);
        const float excess = std::fabs(v) - level * w[j];
        const float e = excess > 0.0f ? excess : 0.0f;
        const float kept = (d - e) / d;
        // With d = 0.5, an excess of 0.1 gives q = 0.2; an excess of d or more gives 1.
        q[j] = 1.0f - (kept > 0.0f ? kept : 0.0f);
    }
}

inline void project(const float* __restrict s, const float* __restrict step, const float* __restrict z,
                    float halfWidth, float* __restrict out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const float h = halfWidth * step[i];
        const float upper = s[i] + h;
        const float lower = s[i] - h;
        // With s = 1 and h = 0.05, a z of 1.2 becomes 1.05 and a z of 0.9 becomes 0.95.
        const float capped = z[i] < upper ? z[i] : upper;
        out[i] = capped > lower ? capped : lower;
    }
}

// The initialisers are positional, so they must follow the member order of MultiplexKernels.
inline const mpx::MultiplexKernels kKernels{&sumMultiplex, &clipResidue, &subtractAndMeasure, &project};
