#pragma once

// Companding level tables of the stream decoder's quantizers.
//
// A quantizer holds eight bands. Band k has levelCount = 32 << k levels: up to the band's turnover T a
// magnitude is its own level; from T on the levels grow geometrically by the band's growth ratio, so the
// last level of every band lies just below 65,536. The tables fix what every coded value of a stream
// means, so each level is defined to the bit (see Quantizer.cpp for the rule and why it must be followed
// exactly).
//
// Quantizer<float, 1> serves the single-precision decoder (stream version 3), Quantizer<double, 1> the
// double-precision decoder (stream versions 1 and 2). Both are built from the same double-precision chain;
// the float tables are that chain rounded once per level.

#include <array>
#include <cstddef>
#include <cstdint>

class SonmarixInstanceConfig;

inline constexpr std::size_t kQuantizerBandCount = 8;
inline constexpr std::size_t kQuantizerLevelCapacity = 4096;  // room of every band: band 7's levelCount

// What a new quantizer holds in its two floors until the decoder's bitrate set-up rewrites them.
inline constexpr double kQuantizerInitialGainFloor = 100000.0;
inline constexpr double kQuantizerBaseStep = 1.0 / 32768.0;  // 2^-15; set-up stores multiples of it

// Constants of one band. growthRatio is the double nearest the decimal written below; it is a constant of
// the construction and no field of the object.
struct QuantizerBandParameters {
    std::uint32_t levelCount;
    std::uint32_t levelBits;  // log2 levelCount
    std::uint32_t turnover;   // T: the largest magnitude that is its own level
    double growthRatio;
};

inline constexpr std::array<QuantizerBandParameters, kQuantizerBandCount> kQuantizerBands{{
    {32, 5, 3, 1.42},
    {64, 6, 6, 1.175},
    {128, 7, 13, 1.0775},
    {256, 8, 29, 1.03475},
    {512, 9, 65, 1.0156},
    {1024, 10, 144, 1.00698},
    {2048, 11, 325, 1.003085},
    {4096, 12, 748, 1.00133725},
}};

// One band. Each record starts on a 64-byte boundary, so a band is reached from its index by a fixed
// stride and its levels are aligned for vector loads.
template <typename Sample>
struct alignas(64) QuantizerBand {
    // levels[u] for u < levelCount; the entries from levelCount to 4,095 hold 0 and are no levels.
    std::array<Sample, kQuantizerLevelCapacity> levels;
    std::uint32_t levelCount;
    std::uint32_t levelBits;
    std::uint32_t turnover;
};

template <typename Sample, int Variant>
class Quantizer;

// The quantizer of one decoded signal. Its owner provides 64-byte aligned storage (a member of an aligned
// object, or new, which honours the alignment). After construction the bands never change; readers use
// the fields directly and take no lock. Only the decoder's bitrate set-up rewrites the two floors, between
// packets.
template <typename Sample>
class alignas(64) Quantizer<Sample, 1> {
public:
    // Builds the complete object. config is stored and never read. Cannot fail, allocates nothing.
    explicit Quantizer(SonmarixInstanceConfig* config) noexcept;

    // The object is a quarter of a megabyte (double) and its owner keeps it in place: never copied.
    Quantizer(const Quantizer&) = delete;
    Quantizer& operator=(const Quantizer&) = delete;

    // Level of `magnitude` in band `band`, for the decoder's bounded look-up. Returns false, and sets
    // `level` to 0, when the band index is above 7 or the magnitude is at or above the band's levelCount
    // (escapes into band 0 of the quadrature part, code symbols up to 254, and difference-coded channel-2
    // values up to 8,190 all produce such magnitudes); nothing outside the band's defined levels is read
    // then. The caller decides what an undefined magnitude means for the stream.
    bool lookUpLevel(std::uint32_t band, std::uint32_t magnitude, Sample& level) const noexcept {
        if (band >= kQuantizerBandCount) {
            level = Sample(0);
            return false;
        }
        const QuantizerBand<Sample>& record = bands[band];
        if (magnitude >= record.levelCount || magnitude >= kQuantizerLevelCapacity) {
            level = Sample(0);
            return false;
        }
        level = record.levels[magnitude];
        return true;
    }

    SonmarixInstanceConfig* config;
    // Floor of a channel's adaptive gain in the float decoder; the double decoder never reads it.
    Sample gainFloor;
    std::array<QuantizerBand<Sample>, kQuantizerBandCount> bands;
    // Floor of a channel's step (and, in the double decoder, of its gain).
    Sample minStep;
};

// The layout is fixed: band records follow a 64-byte header at fixed strides.
static_assert(sizeof(QuantizerBand<float>) == 16448);
static_assert(sizeof(QuantizerBand<double>) == 32832);
static_assert(sizeof(Quantizer<float, 1>) == 131712);
static_assert(sizeof(Quantizer<double, 1>) == 262784);
static_assert(alignof(Quantizer<float, 1>) == 64 && alignof(Quantizer<double, 1>) == 64);

extern template class Quantizer<float, 1>;
extern template class Quantizer<double, 1>;
