#pragma once

// Computes the constant tables of the level sine kernels from first principles, as the oracle of the
// checked-in tables: 1/pi in exact big-integer arithmetic (Machin's formula and a long division), the
// sines and cosines of 2 pi j / 256 in quadruple precision, every column rounded once to float.

#include <quadmath.h>

#include <array>
#include <cstdint>
#include <vector>

namespace tablegen {

// Unsigned big integers, little-endian 32-bit limbs.
using Big = std::vector<uint32_t>;

inline void trim(Big& a) {
    while (!a.empty() && a.back() == 0) {
        a.pop_back();
    }
}

inline Big powerOfTwo(int bits) {
    Big a(static_cast<size_t>(bits / 32 + 1), 0);
    a[static_cast<size_t>(bits / 32)] = 1u << (bits % 32);
    return a;
}

inline int compare(const Big& a, const Big& b) {
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    for (size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

inline void add(Big& a, const Big& b) {
    uint64_t carry = 0;
    if (a.size() < b.size()) {
        a.resize(b.size(), 0);
    }
    for (size_t i = 0; i < a.size(); ++i) {
        carry += uint64_t{a[i]} + (i < b.size() ? b[i] : 0);
        a[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    if (carry != 0) {
        a.push_back(static_cast<uint32_t>(carry));
    }
}

// a -= b, a >= b.
inline void subtract(Big& a, const Big& b) {
    int64_t borrow = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        int64_t d = int64_t{a[i]} - (i < b.size() ? b[i] : 0) - borrow;
        borrow = d < 0 ? 1 : 0;
        a[i] = static_cast<uint32_t>(d + (borrow << 32));
    }
    trim(a);
}

inline Big multiplySmall(const Big& a, uint32_t m) {
    Big out(a.size() + 1, 0);
    uint64_t carry = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        carry += uint64_t{a[i]} * m;
        out[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    out[a.size()] = static_cast<uint32_t>(carry);
    trim(out);
    return out;
}

inline Big divideSmall(const Big& a, uint32_t d) {
    Big out(a.size(), 0);
    uint64_t rest = 0;
    for (size_t i = a.size(); i-- > 0;) {
        rest = (rest << 32) | a[i];
        out[i] = static_cast<uint32_t>(rest / d);
        rest %= d;
    }
    trim(out);
    return out;
}

// 2^fraction / x * arctan(1/x) ... that is arctan(1/x) scaled by 2^fraction.
inline Big arctanOfInverse(uint32_t x, int fraction) {
    Big term = divideSmall(powerOfTwo(fraction), x);
    Big positive = term;
    Big negative;
    for (uint32_t k = 1; !term.empty(); ++k) {
        term = divideSmall(term, x * x);
        const Big part = divideSmall(term, 2 * k + 1);
        add(k % 2 == 1 ? negative : positive, part);
    }
    subtract(positive, negative);
    return positive;
}

// floor(2^power / pi) from pi scaled by 2^fraction (16 arctan(1/5) - 4 arctan(1/239)).
inline Big inversePi(int power, int fraction) {
    Big pi = multiplySmall(arctanOfInverse(5, fraction), 16);
    subtract(pi, multiplySmall(arctanOfInverse(239, fraction), 4));
    Big rest;
    Big quotient(static_cast<size_t>((power + fraction) / 32 + 1), 0);
    for (int bit = power + fraction; bit >= 0; --bit) {
        rest = multiplySmall(rest, 2);
        if (bit == power + fraction) {
            add(rest, Big{1});
        }
        if (compare(rest, pi) >= 0) {
            subtract(rest, pi);
            quotient[static_cast<size_t>(bit / 32)] |= 1u << (bit % 32);
        }
    }
    trim(quotient);
    return quotient;
}

// Entry e: floor(2^(e - 55) / pi) mod 2^96, most significant word first. All entries are bit windows
// of floor(2^200 / pi).
inline std::vector<std::array<uint32_t, 3>> invPiWindows() {
    const Big all = inversePi(200, 704);
    std::vector<std::array<uint32_t, 3>> table(256);
    for (int e = 0; e < 256; ++e) {
        const int shift = 255 - e;
        for (int w = 0; w < 3; ++w) {
            uint32_t word = 0;
            for (int b = 0; b < 32; ++b) {
                const int bit = shift + 32 * (2 - w) + b;
                const size_t limb = static_cast<size_t>(bit / 32);
                if (limb < all.size() && ((all[limb] >> (bit % 32)) & 1u) != 0) {
                    word |= 1u << b;
                }
            }
            table[static_cast<size_t>(e)][static_cast<size_t>(w)] = word;
        }
    }
    return table;
}

// (cos - D, sin, sin - B, D) of 2 pi j / 256, each rounded once to float.
inline std::vector<std::array<float, 4>> sinCosRows() {
    std::vector<std::array<float, 4>> table(256);
    const __float128 pi = 4 * atanq(1);
    for (int j = 0; j < 256; ++j) {
        const __float128 angle = pi * j / 128;
        __float128 c = cosq(angle);
        __float128 s = sinq(angle);
        // Exact zeros and ones where the angle is a multiple of a quarter turn.
        if (j % 64 == 0) {
            const int quarter = j / 64;
            c = quarter == 0 ? 1 : quarter == 2 ? -1 : 0;
            s = quarter == 1 ? 1 : quarter == 3 ? -1 : 0;
        }
        __float128 d = 0;
        if (c != 0) {
            // The power of two nearest |cos| on a logarithmic scale; 1 where |cos| is sqrt(2)/2.
            const int k = j % 64 == 32 ? 0 : static_cast<int>(roundq(log2q(fabsq(c))));
            d = ldexpq(c < 0 ? -1 : 1, k);
        }
        const float b = static_cast<float>(s);
        table[static_cast<size_t>(j)] = {static_cast<float>(c - d), b, static_cast<float>(s - b),
                                         static_cast<float>(d)};
    }
    return table;
}

}  // namespace tablegen
