#pragma once

// Vector forms of the predictor kernels, each in its own file with its own instruction-set flags and
// chosen at run time. They give the bits of the portable forms.
namespace codec {

// r[lag] for lag < lags: four partial sums of x[i] * x[i - lag] by i modulo 4, i from 4 * (lag / 4) to
// last (last + 1 a multiple of 4), combined ((s0 + s1) + s2) + s3. lags is a multiple of 4 and x has
// lags zero entries before it.
void autocorrelate4LanesAvx2(const double* x, double* r, int lags, int last);
// The same with SSE2 (every x86-64 processor), the form used where AVX2 is missing.
void autocorrelate4LanesSse2(const double* x, double* r, int lags, int last);

}  // namespace codec
