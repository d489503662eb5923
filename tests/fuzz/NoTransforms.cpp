// The FFT records of a process that never set them up: the HTTP fuzzer's, which builds the decoder's tree
// but not its signal chain. Its multiplex display finds no record at any order and draws no spectrum, so
// no transform is ever asked for; one that is stops the fuzzer as a finding.
#include <cstdio>

#include "fft/Fft.h"

FftRealSpec* fftSpecByOrder[kFftLastOrder + 1] = {};
int32_t fftMaxWorkBufferSize = 0;

FftStatus fftForwardRealToCcsInPlace(float*, const FftRealSpec*, uint8_t*) {
    std::fprintf(stderr, "http fuzz: a transform was asked for, and none is set up\n");
    __builtin_trap();
}
