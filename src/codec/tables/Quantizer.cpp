#include "codec/tables/Quantizer.h"

#include <algorithm>
#include <cfloat>

// The level rule, for a band with turnover T, levelCount N and growth ratio r:
//   levels[u] = u for u < T;
//   d = T; for u = T .. N-1: levels[u] = d stored in the sample type, then d = d * r.
// d is a double and every product is one IEEE multiplication rounded to nearest, ties to even. The
// rounding of each step is carried into the next, so the table is this chain and nothing else: T * pow(r, n),
// the exact power rounded once, a chain held in 80-bit registers, a float ratio or a float running value
// each give other values in thousands of entries. The float table is the same double chain, each value
// rounded once to float.
//
// That is why this file must be compiled with round-to-nearest double arithmetic and no contraction or
// excess precision (the build passes -ffp-contract=off and never -ffast-math). Flush-to-zero does not
// matter: every value lies between 1 and 65,536.
static_assert(FLT_EVAL_METHOD == 0, "the level chain must round every product to double");

namespace {

// Header words and geometric levels of one band; the entries past the band are cleared so that a stray
// read sees a fixed value rather than whatever the storage held.
template <typename Sample>
void fillGeometricLevels(QuantizerBand<Sample>& band, const QuantizerBandParameters& parameters) {
    band.levelCount = parameters.levelCount;
    band.levelBits = parameters.levelBits;
    band.turnover = parameters.turnover;

    double level = static_cast<double>(parameters.turnover);
    for (std::uint32_t u = parameters.turnover; u < parameters.levelCount; ++u) {
        band.levels[u] = static_cast<Sample>(level);
        level = level * parameters.growthRatio;
    }
    std::fill(band.levels.begin() + parameters.levelCount, band.levels.end(), Sample(0));
}

// The linear levels below the turnover, bounded by the turnover stored in the record.
template <typename Sample>
void fillLinearLevels(QuantizerBand<Sample>& band) {
    const std::uint32_t end = std::min<std::uint32_t>(band.turnover, kQuantizerLevelCapacity);
    for (std::uint32_t u = 0; u < end; ++u) {
        band.levels[u] = static_cast<Sample>(u);
    }
}

template <typename Sample>
void fillQuantizerBands(std::array<QuantizerBand<Sample>, kQuantizerBandCount>& bands) {
    for (std::size_t k = 0; k < kQuantizerBandCount; ++k) {
        fillGeometricLevels(bands[k], kQuantizerBands[k]);
    }
    for (QuantizerBand<Sample>& band : bands) {
        fillLinearLevels(band);
    }
}

}  // namespace

template <typename Sample>
Quantizer<Sample, 1>::Quantizer(SonmarixInstanceConfig* configuration) noexcept
    : config(configuration),
      gainFloor(static_cast<Sample>(kQuantizerInitialGainFloor)),
      minStep(static_cast<Sample>(kQuantizerBaseStep)) {
    fillQuantizerBands(bands);
}

template class Quantizer<float, 1>;
template class Quantizer<double, 1>;
