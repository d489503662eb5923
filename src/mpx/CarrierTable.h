#pragma once

#include <cstdint>

#include "mpx/AlignedArray.h"

namespace mpx {

// One pilot cycle in 4,096 steps, with two entries beyond it so that linear interpolation never wraps.
// Row i (x = i / 4,096 turns): the 19 kHz pilot sin 2πx, the 38 kHz carrier sin 4πx, the 57 kHz carrier
// sin 6πx and the 38 kHz carrier a quarter period ahead, cos 4πx; `rds57Cosine` holds cos 6πx.
class CarrierTable {
public:
    static constexpr int32_t kSteps = 4096;
    static constexpr int32_t kEntries = kSteps + 2;

    struct Row {
        float pilot19;
        float carrier38;
        float carrier57;
        float carrier38Shifted;
    };

    CarrierTable();

    AlignedArray<Row> rows;
    AlignedArray<float> rds57Cosine;
};

// The carriers of one block, interpolated at per-sample pilot phases in turns (0 <= phase < 1).
void synthesiseCarriers(const CarrierTable& table, const float* phases, uint32_t count, bool rdsInQuadrature,
                        float* pilot19, float* carrier38, float* carrier57, float* carrier38Shifted);

}  // namespace mpx
