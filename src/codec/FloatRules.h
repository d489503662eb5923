#pragma once

#include <cstdint>

// Arithmetic rules the stream format fixes. The sender and this decoder must round identically, so
// every comparison helper here keeps the stream's definition, not the standard library's.
namespace codec {

// max(a, b) of the stream format: a if a > b, else b. A NaN first operand yields b (std::max would
// return the NaN), which is what keeps a disturbed state from producing NaN samples for ever.
template <typename T>
inline T formatMax(T a, T b) {
    return a > b ? a : b;
}

// min(a, b) of the stream format: a if a < b, else b.
template <typename T>
inline T formatMin(T a, T b) {
    return a < b ? a : b;
}

template <typename T>
inline T absolute(T v) {
    return v < T(0) ? -v : v;
}

// Puts the calling thread's floating-point environment into the state the reconstruction is defined
// in (round to nearest, denormals kept: no flush-to-zero, no denormals-are-zero) and restores the
// previous state when it goes out of scope. Linux threads inherit the environment of their creator,
// so a thread that decodes cannot rely on what it was started with.
class DecodingFloatEnvironment {
public:
    DecodingFloatEnvironment();
    ~DecodingFloatEnvironment();
    DecodingFloatEnvironment(const DecodingFloatEnvironment&) = delete;
    DecodingFloatEnvironment& operator=(const DecodingFloatEnvironment&) = delete;

private:
    uint32_t saved;
};

// Sets the default environment on the calling thread for good (decoder worker threads).
void setDecodingFloatEnvironment();

}  // namespace codec
