#include "codec/FloatRules.h"

#include <xmmintrin.h>

namespace codec {

namespace {
// Round to nearest, all exceptions masked, no FTZ, no DAZ: the processor's power-on state.
constexpr uint32_t kDefaultMxcsr = 0x1F80;
}  // namespace

DecodingFloatEnvironment::DecodingFloatEnvironment() : saved(_mm_getcsr()) {
    if (saved != kDefaultMxcsr) {
        _mm_setcsr(kDefaultMxcsr);
    }
}

DecodingFloatEnvironment::~DecodingFloatEnvironment() {
    if (saved != kDefaultMxcsr) {
        _mm_setcsr(saved);
    }
}

void setDecodingFloatEnvironment() { _mm_setcsr(kDefaultMxcsr); }

}  // namespace codec
