#pragma once

#include "params/Param.h"

// Level meters of the web interface. The decoder's own tree registers none; a tree that does fills the
// per-client levels (fractions of full scale, or linear levels with a dB range; negative: no reading).
namespace MeterKind {
inline constexpr int kSingle = 18;   // PMeter
inline constexpr int kDual = 19;     // PDualMeter
inline constexpr int kDbScale = 20;  // the dB scale beside a meter: any Param of this kind
}  // namespace MeterKind

// One channel: five levels per client slot.
class PMeter : public Param {
public:
    PMeter(ApplicationRoot* owner, char* clientText, int id, float range, int colourCode)
        : Param(owner, clientText, id, MeterKind::kSingle, nullptr), range(range), colourCode(colourCode) {}

    // Span of the scale in dB (0: the levels are fractions already); its sign puts the scale on the right.
    float range;
    // -1: the browser's colour follows the gray level.
    int colourCode;
    float median[ClientSlot::kCount] = {};
    float actual[ClientSlot::kCount] = {};
    float gray[ClientSlot::kCount] = {};
    float black[ClientSlot::kCount] = {};
    float gate[ClientSlot::kCount] = {};
};

// Two channels: five pairs per client slot, and a flash colour per channel.
class PDualMeter : public Param {
public:
    struct Pair {
        float first = 0.0f;
        float second = 0.0f;
    };

    PDualMeter(ApplicationRoot* owner, char* clientText, int id, float range, float dbScale, int colourCode)
        : Param(owner, clientText, id, MeterKind::kDual, nullptr), range(range), dbScale(dbScale), colourCode(colourCode) {}

    float range;
    // Factor on the natural logarithm of a level: 1 / (ln 10 x |range|) gives the one-channel mapping.
    float dbScale;
    int colourCode;
    Pair median[ClientSlot::kCount] = {};
    Pair actual[ClientSlot::kCount] = {};
    Pair gray[ClientSlot::kCount] = {};
    Pair black[ClientSlot::kCount] = {};
    Pair gate[ClientSlot::kCount] = {};
    int flashColour = 16;
    bool overrideColourOn = false;
    int overrideColour = 0;
    // Raised by whatever updates the meter; every colour query lowers its channel's counter.
    float flashCount[2] = {};
    // Channel 2's black level is passed on as it is.
    bool secondBlackLinear = false;
};
