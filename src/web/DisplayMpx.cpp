/*
 * Plots the spectrum of a recent stretch of the sample history into raster columns.
 * buildMpxColumns copies the window out of the ring into the raster's sample buffer, binRows
 * transforms it there and yields one row per bin, and each row is splatted at its scaled column.
 * Buffer, magnitudes and rows are reused from call to call, so a raster and its analyser serve one
 * build at a time.
 */
#include "web/DisplayMpx.h"

#include <algorithm>
#include <cmath>

#include "fft/Fft.h"
#include "web/WaveDisplay.h"

namespace web {

namespace {

constexpr float kTopFrequency_Hz = 62000.0f;
constexpr int32_t kWindowLead = 256;
// Three bins summing to this reach the top of the view; 90 dB below it the bottom.
constexpr float kReferenceSum = 110000000.0f;
// Minus 20 / ln 10 / 90: the share of the height lost per unit of natural logarithm.
constexpr float kDepthPerLn = -0.0965098813f;
constexpr float kMagnitudeLimit = 4294967296.0f;

}  // namespace

MpxAnalyser::MpxAnalyser()
    : block(std::make_unique<mpx::BlackmanHarris>(mpx::SharedArea{})),
      magnitudes(static_cast<size_t>(kMaxMpxSamples / 2) + 1),
      rows(static_cast<size_t>(kMaxMpxSamples / 2) + 1) {}

MpxAnalyser::~MpxAnalyser() { alignedFree(work); }

// Overwrites buffer with the transform and returns how many rows it filled, 0 when the length has
// no FFT or a step fails.
int32_t MpxAnalyser::binRows(float* buffer, int32_t n, int height, float* rows) {
    // Rounds to the nearest power of two: 1500 samples give order 11 (2048), 1200 give order 10
    // (1024).
    const int order = static_cast<int>(std::log(static_cast<double>(n)) / std::log(2.0) + 0.5);
    if (order < kFftFirstOrder || order > kFftLastOrder || fftSpecByOrder[order] == nullptr) {
        return 0;
    }
    // The FFT records may be set up after the analyser was made; the work buffer follows them once.
    if (work == nullptr && fftMaxWorkBufferSize > 0) {
        work = static_cast<uint8_t*>(alignedMalloc(fftMaxWorkBufferSize));
        if (work == nullptr) {
            return 0;
        }
        block->setSharedBuffers({nullptr, work});
    }
    if (!block->setFftOrder(order)) {
        return 0;
    }
    const int32_t size = int32_t{1} << order;
    block->applyWindow(buffer);
    if (!block->transform(buffer)) {
        return 0;
    }
    const auto bins = static_cast<int32_t>(static_cast<float>(n) * std::min(0.5f, kTopFrequency_Hz / kDisplayRate_Hz));
    // The bin count comes from the unrounded n, so half the transform size must bound it too.
    const int32_t shown = std::min(bins, size / 2);
    const float yMax = static_cast<float>(height) - 1.1f;
    for (int32_t k = 0; k < shown; ++k) {
        const float re = buffer[2 * k];
        const float im = buffer[2 * k + 1];
        float mag = 0.5f * std::sqrt(re * re + im * im);
        // Written as a negation so that NaN also becomes 0 and cannot spread into the sums of the
        // next two bins.
        if (!(mag <= kMagnitudeLimit)) {
            mag = 0.0f;
        }
        magnitudes[static_cast<size_t>(k)] = mag;
        float sum = 0.0f;
        if (k >= 2) sum += magnitudes[static_cast<size_t>(k - 2)];
        if (k >= 1) sum += magnitudes[static_cast<size_t>(k - 1)];
        sum += mag;
        // A sum 1000 times below the reference gives 0.0965 * 6.91 = 0.667, two thirds of the way
        // down. The tiny addend keeps the logarithm finite in silence.
        const float depth = kDepthPerLn * std::log(sum / kReferenceSum + 1e-35f);
        rows[k] = std::min(yMax, static_cast<float>(height) * std::min(2.0f, std::max(0.0f, depth)));
    }
    return shown;
}

// A negative value is a length in samples, a positive one in seconds. Zero and NaN fail the test
// and give 2.
int32_t mpxWindowLength(float value) {
    const double n = value < 0.0f ? -static_cast<double>(value) : static_cast<double>(value) * kDisplayRate_Hz;
    if (!(n >= 2.0)) {
        return 2;
    }
    return static_cast<int32_t>(std::min<double>(n, kMaxMpxSamples));
}

int buildMpxColumns(ColumnRaster& raster, MpxAnalyser& analyser, int slot, int width, int height, PMpx& mpx) {
    width = std::clamp(width, 0, 1024);
    raster.clear(width);
    const int32_t n = mpxWindowLength(mpx.value());
    const auto bins = static_cast<int32_t>(static_cast<float>(n) * std::min(0.5f, kTopFrequency_Hz / kDisplayRate_Hz));
    // With few bins each gets its own column: 300 bins in a width of 1024 give 301 columns and a
    // step of 1.
    const int columns = bins < width - 1 ? bins + 1 : width;
    OldSamples* h = mpx.source;
    if (h == nullptr || slot < 0 || slot >= ClientSlot::kCount || bins < 1 || height < 1) {
        return columns;
    }
    h->maintain();
    // Every return after this succeeds must pass endRead first.
    if (!h->beginRead(slot)) {
        return columns;
    }
    // The display position: the ring position after the newest sample.
    const int32_t snapshot = h->clientPos[slot].load(std::memory_order_acquire) + 1;
    // Read before the copy, so that the overtaken test afterwards covers all the time the copy
    // took.
    const uint32_t written = h->samplesWritten.load(std::memory_order_acquire);
    const float* ring = h->ring.load(std::memory_order_acquire);
    const int32_t capacity = h->historySize.load(std::memory_order_acquire);
    if (ring == nullptr || capacity < n + kWindowLead + 1) {
        h->endRead(slot);
        return columns;
    }
    float* buffer = raster.samples.data();
    int64_t start = (static_cast<int64_t>(snapshot) - n - kWindowLead) % capacity;
    // The remainder keeps the sign: position 500, n 4096 and capacity 10000 give -3852, which
    // wraps to 6148.
    if (start < 0) {
        start += capacity;
    }
    copyHistory(buffer, ring, capacity, static_cast<int32_t>(start), n);
    h->endRead(slot);
    if (h->overtaken(written, static_cast<int64_t>(n) + kWindowLead, capacity)) {
        // The copied samples are dropped, and the cleared columns stay empty.
        return columns;
    }
    // A length between powers of two is transformed with zeros after the window.
    std::fill(buffer + n, buffer + std::min<int64_t>(2 * static_cast<int64_t>(n) + 2, kMaxWindowSamples), 0.0f);

    float* rows = analyser.rowScratch();
    const int32_t shown = analyser.binRows(buffer, n, height, rows);
    const double xstep = static_cast<double>(columns - 1) / std::max(1, bins);
    for (int32_t k = 0; k < shown; ++k) {
        raster.splat(k * xstep, rows[k]);
    }
    return columns;
}

}  // namespace web
