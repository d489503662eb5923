#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "MultiplexAnalysis.h"

namespace audiotest {

// The mean pilot frequency over x[from, from + seconds) and the block's level. A cycle that comes late on a
// loaded machine leaves a stretch of silence in the recording, across which the pilot's phase says nothing
// (and the decoder's output lags the recording by the cycle): the frequency is taken from the phase steps
// between 10 ms stretches at the block's level, which over an unspoiled block is its phase at both ends.
struct PilotBlock {
    double offsetHz = 0.0;
    double level = 0.0;
    // 10 ms stretches below 90 % of the block's usual level, left out of the frequency.
    int quiet = 0;
};

inline PilotBlock meanPilot(const std::vector<float>& x, size_t from, double seconds) {
    const size_t blocks = static_cast<size_t>(seconds * kMpxRate) / PilotTrack::kBlock;
    const PilotTrack track = trackPilot(x, from, blocks);
    PilotBlock out;
    for (double a : track.amplitude) {
        out.level += a / static_cast<double>(blocks);
    }
    std::vector<double> sorted = track.amplitude;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(blocks / 2), sorted.end());
    const double usual = sorted[blocks / 2];
    const auto full = [&](size_t b) { return track.amplitude[b] >= 0.9 * usual; };
    double turns = 0.0;
    size_t steps = 0;
    for (size_t b = 0; b < blocks; ++b) {
        out.quiet += full(b) ? 0 : 1;
        if (b > 0 && full(b - 1) && full(b)) {
            turns += (track.phase[b] - track.phase[b - 1]) / (2.0 * kAnalysisPi);
            ++steps;
        }
    }
    out.offsetHz = steps > 0 ? turns / (static_cast<double>(steps * PilotTrack::kBlock) / kMpxRate) : 0.0;
    return out;
}

}  // namespace audiotest
