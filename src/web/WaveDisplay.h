#pragma once

#include <atomic>
#include <cstdint>

#include "params/OldSamples.h"
#include "params/PDisplay.h"
#include "web/DisplayColumns.h"

namespace web {

inline constexpr float kDisplayRate_Hz = 192000.0f;
// What a wave keeps in the ring beyond its window, so that the writer never reaches the window.
inline constexpr int32_t kHistoryMargin = 65536;

// One reader's view of a history for one build: the ring, its length, the snapshot position (the ring
// position after the newest sample) and the writer's sample count, taken once while the read is registered.
struct HistoryView {
    const float* ring = nullptr;
    int32_t capacity = 0;
    int32_t snapshot = 0;
    uint32_t written = 0;
};

// The sound-card callback stores a history's samples while the displays read them, and a reader finds
// out only afterwards (OldSamples::overtaken) whether the writer came round to what it read. Both sides
// go through relaxed atomic accesses to the samples, so a sample read while it was being rewritten is
// merely a stale or fresh value that the overtaken check throws away, not undefined behaviour.
inline float historySample(const float* ring, int32_t i) {
    // The ring is never const itself; the atomic view only reads it.
    return std::atomic_ref<float>(const_cast<float&>(ring[i])).load(std::memory_order_relaxed);
}
// Copies count samples of a ring of `capacity` from index start on, wrapping at its end, into dst.
void copyHistory(float* dst, const float* ring, int32_t capacity, int32_t start, int32_t count);

// The span factor for a signed number of zoom steps.
float waveZoomFactor(int32_t steps);
// Scales the span (held to 0.0025 .. 10 s, and away from the band around 5 s); true when it changed.
bool scaleWaveSpan(PWave& wave, float factor);
// The zoom of a wave: the multiplex display refuses it, a follower passes it to its leader. True when the
// span changed; the restart flag of the wave asked is set then.
bool setWaveTimeScale(PWave& wave, float factor);

// Sets the wave's trigger offset for the client slot (a short trace is centred on its latest peak) and
// keeps the history's per-view account of how far the window moved.
void computeWaveTrigger(PWave& wave, int slot, int32_t n, const HistoryView& view);
// The samples the window moved since the previous take, or -1 when there is no valid count (also after a
// span change, whose restart flag it takes).
int32_t takeWaveAdvance(PWave& wave, int slot);
// Plots samples firstSample .. n - 1 of the raster's sample buffer into its columns, as lines stepped at
// most one pixel at a time, and sets the scroll shift and the first column.
void plotWaveColumns(ColumnRaster& raster, int width, int height, int32_t n, int32_t firstSample);
// The picture of one view of a wave (slot: the view's client slot): a full redraw or the newly arrived part.
// When the window cannot be read (history too short, ring being replaced, no slot for the view), the
// columns come out empty with scroll shift and first column 0. Returns false then.
bool buildWaveColumns(ColumnRaster& raster, int slot, int width, int height, PWave& wave, bool force);

// The largest magnitude of the 1,024 samples that end 256 samples before the newest (32,768 full scale).
float wavePeak(OldSamples& history);
// The peak as a fraction of full scale and in dB (floor -120 dB).
struct WavePeakReading {
    float value;
    float db;
};
WavePeakReading wavePeakReading(OldSamples& history);

}  // namespace web
