/*
 * Tabulates the carriers over one pilot cycle and reads them back by linear interpolation. Every
 * carrier of a sample comes from the same pilot phase, so they stay locked to each other without
 * any state between blocks. The table is only read after construction.
 */
#include "mpx/CarrierTable.h"

#include <cmath>

namespace mpx {

CarrierTable::CarrierTable() : rows(kEntries), rds57Cosine(kEntries) {
    const double twoPi = 6.283185307179586476925;
    for (int32_t i = 0; i < kEntries; ++i) {
        const double x = static_cast<double>(i) / kSteps;
        rows[i].pilot19 = static_cast<float>(std::sin(twoPi * x));
        rows[i].carrier38 = static_cast<float>(std::sin(2.0 * twoPi * x));
        rows[i].carrier57 = static_cast<float>(std::sin(3.0 * twoPi * x));
        rows[i].carrier38Shifted = static_cast<float>(std::sin(2.0 * twoPi * (x + 0.125)));
        rds57Cosine[i] = static_cast<float>(std::sin(3.0 * twoPi * x + twoPi / 4.0));
    }
}

void synthesiseCarriers(const CarrierTable& table, const float* phases, uint32_t count, bool rdsInQuadrature,
                        float* pilot19, float* carrier38, float* carrier57, float* carrier38Shifted) {
    const CarrierTable::Row* rows = table.rows.data();
    const float* cosine = table.rds57Cosine.data();
    for (uint32_t i = 0; i < count; ++i) {
        const float p = phases[i] * static_cast<float>(CarrierTable::kSteps);
        // A phase of exactly 1.0 (never produced by the tracker) still reads inside the table.
        uint32_t k = static_cast<uint32_t>(p);
        // The cap of 4,096 keeps k + 1 at 4,097, the last entry.
        k = k > CarrierTable::kSteps ? CarrierTable::kSteps : k;
        // A phase of 0.3 gives p = 1,228.8, so row 1,228 weighs 0.2 and row 1,229 weighs 0.8.
        const float f = p - static_cast<float>(k);
        const float g = 1.0f - f;
        const CarrierTable::Row& a = rows[k];
        const CarrierTable::Row& b = rows[k + 1];
        pilot19[i] = a.pilot19 * g + b.pilot19 * f;
        carrier38[i] = a.carrier38 * g + b.carrier38 * f;
        carrier38Shifted[i] = a.carrier38Shifted * g + b.carrier38Shifted * f;
        // The choice swaps sin 6πx for cos 6πx, a quarter period of the 57 kHz carrier; the other
        // outputs are unaffected.
        carrier57[i] = rdsInQuadrature ? cosine[k] * g + cosine[k + 1] * f : a.carrier57 * g + b.carrier57 * f;
    }
}

}  // namespace mpx
