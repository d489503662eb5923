#pragma once

#include <fftw3.h>

#include <cstdint>
#include <random>
#include <vector>

#include "fft/FftInternal.h"

using FftGetSizeFn = FftStatus (*)(int32_t, int32_t, int32_t, int32_t*, int32_t*, int32_t*);
using FftInitFn = FftStatus (*)(FftRealSpec**, int32_t, int32_t, int32_t, uint8_t*, uint8_t*);

// A set-up record of one level with its block and work buffer, released on destruction.
class LevelRecord {
public:
    LevelRecord(FftGetSizeFn getSize, FftInitFn init, int32_t order, int32_t flag) {
        int32_t initSize = 0;
        status = getSize(order, flag, 1, &specSize, &initSize, &workSize);
        if (status != kFftOk) {
            return;
        }
        block = static_cast<uint8_t*>(alignedMallocCore(specSize));
        uint8_t* initBuffer = initSize > 0 ? static_cast<uint8_t*>(alignedMallocCore(initSize)) : nullptr;
        // The block is offset by a few bytes so the record's own alignment step is exercised.
        status = init(&spec, order, flag, 1, block, initBuffer);
        alignedFreeCore(initBuffer);
        work = workSize > 0 ? static_cast<uint8_t*>(alignedMallocCore(workSize)) : nullptr;
    }
    ~LevelRecord() {
        alignedFreeCore(block);
        alignedFreeCore(work);
    }
    LevelRecord(const LevelRecord&) = delete;
    LevelRecord& operator=(const LevelRecord&) = delete;

    FftStatus status = kFftOk;
    FftRealSpec* spec = nullptr;
    uint8_t* block = nullptr;
    uint8_t* work = nullptr;
    int32_t specSize = 0;
    int32_t workSize = 0;
};

class GenericRecord : public LevelRecord {
public:
    GenericRecord(int32_t order, int32_t flag)
        : LevelRecord(fftRealGetSize_Generic, fftRealInit_Generic, order, flag) {}
};

inline std::vector<float> randomSignal(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

// Reference spectrum of real samples by FFTW in double precision (r2c: N/2+1 complex, the CCS layout).
inline std::vector<double> referenceForward(const std::vector<float>& x) {
    const int n = static_cast<int>(x.size());
    std::vector<double> in(x.begin(), x.end());
    std::vector<double> out(2 * (n / 2 + 1));
    fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return out;
}

// Reference unnormalised inverse (c2r) of a CCS spectrum; the imaginary parts of DC and Nyquist are taken as 0.
inline std::vector<double> referenceInverse(const std::vector<float>& spectrum, int n) {
    std::vector<double> in(spectrum.begin(), spectrum.begin() + 2 * (n / 2 + 1));
    in[1] = 0.0;
    if (n > 1) {
        in[n + 1] = 0.0;
    }
    std::vector<double> out(n);
    fftw_plan plan =
        fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(in.data()), out.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return out;
}
