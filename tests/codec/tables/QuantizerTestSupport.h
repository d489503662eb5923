#pragma once

// Helpers of the quantizer tests: bit patterns, quantizers built over dirty storage, and an exact
// evaluation of T * r^n to compare the tables with other ways of computing them.

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <boost/multiprecision/cpp_int.hpp>

#include "codec/tables/Quantizer.h"

namespace quantizer_test {

inline std::uint32_t bitsOf(float value) { return std::bit_cast<std::uint32_t>(value); }
inline std::uint64_t bitsOf(double value) { return std::bit_cast<std::uint64_t>(value); }

inline std::string hex(float value) {
    char text[48];
    std::snprintf(text, sizeof text, "%.9g (0x%08" PRIX32 ")", static_cast<double>(value), bitsOf(value));
    return text;
}
inline std::string hex(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g (0x%016" PRIX64 ")", value, bitsOf(value));
    return text;
}

// A quantizer constructed in storage that first held `fill` in every byte, as the owner's heap block
// or an object that lived there before would.
template <typename Sample>
struct DirtyQuantizer {
    using Object = Quantizer<Sample, 1>;

    explicit DirtyQuantizer(SonmarixInstanceConfig* config, unsigned char fill = 0xA5)
        : storage(static_cast<unsigned char*>(std::aligned_alloc(64, sizeof(Object)))) {
        std::memset(storage.get(), fill, sizeof(Object));
        object = new (storage.get()) Object(config);
    }
    ~DirtyQuantizer() { object->~Object(); }
    DirtyQuantizer(const DirtyQuantizer&) = delete;
    DirtyQuantizer& operator=(const DirtyQuantizer&) = delete;

    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, Free> storage;
    Object* object = nullptr;
};

// A ratio num/den with den a power of two (a double) or a power of ten (an exact decimal).
struct Ratio {
    std::uint64_t num;
    std::uint64_t den;
    int denShift;  // den == 1 << denShift when >= 0; otherwise den is divided out
};

inline Ratio ratioOf(double r) {
    int exponent = 0;
    const double mantissa = std::frexp(r, &exponent);
    return Ratio{static_cast<std::uint64_t>(std::ldexp(mantissa, 53)), 0, 53 - exponent};
}

// A decimal given as digits over a power of ten, e.g. {142, 100} for 1.42.
inline Ratio decimalRatio(std::uint64_t num, std::uint64_t den) { return Ratio{num, den, -1}; }

// start * r^n for n = 0, 1, 2, ..., held in fixed point with far more bits than a double, together with
// a bound on its truncation error, so that each value rounds to a certain double or float.
class ExactPowers {
public:
    using Int = boost::multiprecision::uint512_t;
    static constexpr int kFraction = 200;  // fractional bits of the fixed point

    ExactPowers(std::uint64_t start, Ratio ratio) : ratio_(ratio), value_(Int(start) << kFraction) {
        const double r = ratio.denShift >= 0 ? std::ldexp(static_cast<double>(ratio.num), -ratio.denShift)
                                              : static_cast<double>(ratio.num) / static_cast<double>(ratio.den);
        errorGrowth_ = r * (1 + 1e-9);
    }

    void next() {
        value_ *= ratio_.num;
        const Int before = value_;
        if (ratio_.denShift >= 0) {
            value_ >>= ratio_.denShift;
            if ((value_ << ratio_.denShift) != before) exact_ = false;
        } else {
            value_ /= ratio_.den;
            if (value_ * ratio_.den != before) exact_ = false;
        }
        errorBound_ = errorBound_ * errorGrowth_ + 1.0;
    }

    // The value rounded to nearest (ties to even) with `precision` significant bits: 53 for a double,
    // 24 for a float. `certain` turns false if the truncation error could reach the rounding midpoint.
    // `midpointDistance`, when given, receives the distance from the nearest midpoint in units in the
    // last place of that precision.
    double rounded(int precision, bool* certain = nullptr, double* midpointDistance = nullptr) const {
        const int top = static_cast<int>(boost::multiprecision::msb(value_));
        const int shift = top + 1 - precision;  // value_ is far above 2^precision
        const Int one = 1;
        Int quotient = value_ >> shift;
        const Int remainder = value_ & ((one << shift) - 1);
        const Int half = one << (shift - 1);
        const Int distance = remainder > half ? remainder - half : half - remainder;
        const bool tie = remainder == half && exact_;
        if (certain != nullptr) {
            *certain = exact_ || distance > Int(static_cast<std::uint64_t>(std::ceil(errorBound_)));
        }
        if (midpointDistance != nullptr) {
            *midpointDistance = std::ldexp(distance.convert_to<double>(), -shift);
        }
        if (remainder > half || (tie && (quotient & 1) != 0)) ++quotient;
        return std::ldexp(quotient.convert_to<double>(), shift - kFraction);
    }

private:
    Ratio ratio_;
    Int value_;
    bool exact_ = true;
    double errorBound_ = 0.0;  // in units of 2^-kFraction
    double errorGrowth_ = 1.0;
};

}  // namespace quantizer_test
