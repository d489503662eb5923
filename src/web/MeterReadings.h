#pragma once

#include "params/PMeter.h"

namespace web {

// The five levels of one meter view, mapped onto the meter's scale (1 full scale, 0 the bottom; negative:
// no reading).
struct MeterLevels {
    float actual = 0.0f;
    float gray = 0.0f;
    float black = 0.0f;
    float gate = 0.0f;
    float median = 0.0f;
};

struct DualMeterLevels {
    PDualMeter::Pair actual;
    PDualMeter::Pair gray;
    PDualMeter::Pair black;
    PDualMeter::Pair gate;
    PDualMeter::Pair median;
};

// The client slot's levels of a meter: copied, guarded (a value that is no number or beyond +-4e11 reads
// 0 and is recorded in the GUI diagnostics), then converted to the scale. The meter is not changed.
MeterLevels readMeter(const PMeter& meter, int client);
DualMeterLevels readDualMeter(const PDualMeter& meter, int client);

// The colour of one channel (1 or 2) of a two-channel meter; lowers that channel's flash counter.
int meterColor(PDualMeter& meter, int channel);

}  // namespace web
