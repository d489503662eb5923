#include "web/WaveDisplay.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace web {

namespace {

constexpr float kTwoStepFactor = 1.0677778f;
constexpr float kStepFactor = 1.0333333f;
constexpr float kLongestSpan_s = 10.0f;
constexpr float kShortestSpan_s = 0.0025f;
constexpr float kAvoidedBandLow_s = 4.9f;
constexpr float kAvoidedBandHigh_s = 5.1f;
constexpr float kAvoidedBandTarget_s = 6.4f;
// Traces longer than this are not centred on a peak: their window ends a little behind the newest sample.
constexpr double kTriggeredSpan_s = 0.1;
constexpr int32_t kWaveWindowLead = 256;
constexpr int32_t kPeakStretch = 1024;
constexpr float kFullScale = 32768.0f;

int32_t wrapInto(int64_t position, int32_t capacity) {
    const int64_t r = position % capacity;
    return static_cast<int32_t>(r < 0 ? r + capacity : r);
}

// The window bookkeeping shared by leaders and followers: how far the view's window moved since the
// previous computation, unless the writer went on by more than half the ring meanwhile.
void accountWindow(OldSamples& h, OldSamples::ViewState& v, int64_t back, const HistoryView& view) {
    const uint32_t fresh = view.written - h.lastSeenWritten;
    h.lastSeenWritten = view.written;
    if (fresh > static_cast<uint32_t>(view.capacity / 2)) {
        v.lastWindowPosition = -1;
        v.windowAge = -1;
        return;
    }
    const int64_t pos = view.snapshot - back;
    // Without a previous window position there is nothing to measure the move from: a scroll by a made-up
    // distance would draw a wrong picture, so the next build draws in full.
    const bool known = v.lastWindowPosition >= 0;
    int64_t d = pos - v.lastWindowPosition;
    v.lastWindowPosition = static_cast<int32_t>(std::clamp<int64_t>(pos, INT32_MIN, INT32_MAX));
    if (d < 0) {
        d += view.capacity;
    }
    if (!known || pos < 0 || d < 0 || v.windowAge < 0) {
        v.windowAge = -1;
    } else {
        v.windowAge = static_cast<int32_t>(std::min<int64_t>(v.windowAge + d, INT32_MAX / 2));
    }
}

double rowOf(float a, double centre, double yscale, int height) {
    const double y = centre - static_cast<double>(a) * yscale;
    if (y > -400000.0 && y < 400000.0) {
        return std::clamp(y, 0.0, static_cast<double>(std::max(0, height - 2)));
    }
    return static_cast<double>(height / 2);
}

// floor(8x) for x >= 0: the column (>> 3) and the eighth of a pixel (& 7), the part of a point that picks
// its codes. Multiplying by 8 is exact, so this equals column x 8 + trunc(8 x fraction).
inline int64_t eighthOf(double x) { return static_cast<int64_t>(x * 8.0); }

// Collects the points of one column eighth before they reach the raster. The codes of a point depend only
// on its horizontal and vertical eighths, and the raster keeps only the smallest and largest row per
// layer, so the points of one horizontal eighth are reduced to a row range per vertical eighth and marked
// once. A dense trace (thousands of samples per column) costs a few operations per sample this way, with
// the same columns as splatting every point.
class PointSink {
public:
    explicit PointSink(ColumnRaster& raster) : raster(raster) { reset(); }
    ~PointSink() { flush(); }
    PointSink(const PointSink&) = delete;
    PointSink& operator=(const PointSink&) = delete;

    // Rows top .. bottom at vertical eighth fy of the horizontal eighth key.
    void add(int64_t key, int fy, int64_t top, int64_t bottom) {
        if (key != current) {
            flush();
            current = key;
        }
        top_[fy] = std::min(top_[fy], top);
        bottom_[fy] = std::max(bottom_[fy], bottom);
    }
    void point(double x, double y) {
        if (!(x >= 0.0) || !(x < kRasterColumns) || !(y >= 0.0) || !(y < 1e6)) {
            return;
        }
        const int64_t ey = eighthOf(y);
        add(eighthOf(x), static_cast<int>(ey & 7), ey >> 3, ey >> 3);
    }
    void flush() {
        if (current < 0) {
            return;
        }
        const int c = static_cast<int>(current >> 3);
        const auto fx = static_cast<size_t>(current & 7);
        for (size_t fy = 0; fy < 8; ++fy) {
            if (top_[fy] > bottom_[fy]) {
                continue;
            }
            const auto& codes = raster.splatTable[fy][fx];
            const auto top = static_cast<int32_t>(top_[fy]);
            const auto bottom = static_cast<int32_t>(bottom_[fy]);
            raster.mark(codes[0], c, top, bottom);
            raster.mark(codes[1], c + 1, top, bottom);
            raster.mark(codes[2], c, top + 1, bottom + 1);
            raster.mark(codes[3], c + 1, top + 1, bottom + 1);
        }
        reset();
    }

private:
    void reset() {
        current = -1;
        for (size_t i = 0; i < 8; ++i) {
            top_[i] = INT64_MAX;
            bottom_[i] = INT64_MIN;
        }
    }

    ColumnRaster& raster;
    int64_t current = -1;
    int64_t top_[8];
    int64_t bottom_[8];
};

// The points x0 + k sx, y0 + k sy for k = 1 .. steps. A steep line moves by exactly one row per point, so
// its points keep their vertical eighth, and along a run that shares the horizontal eighth they fill a
// contiguous range of rows.
void stepLine(PointSink& sink, double x0, double y0, double sx, double sy, int64_t steps) {
    if ((sy != 1.0 && sy != -1.0) || !(sx >= 0.0) || !(y0 >= 0.0)) {
        for (int64_t k = 1; k <= steps; ++k) {
            sink.point(x0 + static_cast<double>(k) * sx, y0 + static_cast<double>(k) * sy);
        }
        return;
    }
    const int64_t ey = eighthOf(y0);
    const int64_t r0 = ey >> 3;
    const int fy = static_cast<int>(ey & 7);
    const int64_t direction = sy > 0.0 ? 1 : -1;
    const int64_t lastKey = eighthOf(x0 + static_cast<double>(steps) * sx);
    if (eighthOf(x0) == lastKey) {
        // The usual case of a dense trace: the whole run shares the eighth of its start.
        if (x0 + static_cast<double>(steps) * sx < kRasterColumns) {
            const int64_t ra = r0 + direction;
            const int64_t rb = r0 + direction * steps;
            sink.add(lastKey, fy, std::min(ra, rb), std::max(ra, rb));
        }
        return;
    }
    for (int64_t k = 1; k <= steps;) {
        const double xk = x0 + static_cast<double>(k) * sx;
        if (!(xk < kRasterColumns)) {
            return;
        }
        const int64_t key = eighthOf(xk);
        int64_t last = steps;
        if (key != lastKey) {
            const double reach = (static_cast<double>(key + 1) / 8.0 - x0) / sx;
            last = static_cast<int64_t>(std::clamp(std::floor(reach), static_cast<double>(k), static_cast<double>(steps)));
            while (last < steps && eighthOf(x0 + static_cast<double>(last + 1) * sx) == key) {
                ++last;
            }
            while (last > k && eighthOf(x0 + static_cast<double>(last) * sx) != key) {
                --last;
            }
        }
        const int64_t ra = r0 + direction * k;
        const int64_t rb = r0 + direction * last;
        sink.add(key, fy, std::min(ra, rb), std::max(ra, rb));
        k = last + 1;
    }
}

// The build could not read its window: nothing stale goes out, the columns are empty.
bool emptyPicture(ColumnRaster& raster, int width) {
    raster.clear(width + 4);
    raster.scroll = 0;
    raster.firstColumn = 0;
    return false;
}

}  // namespace

void copyHistory(float* dst, const float* ring, int32_t capacity, int32_t start, int32_t count) {
    // Two straight runs: up to the ring's end, then from its start.
    for (int32_t d = 0, position = start; d < count; position = 0) {
        const int32_t end = d + std::min(count - d, capacity - position);
        for (; d < end; ++d, ++position) {
            dst[d] = historySample(ring, position);
        }
    }
}

float waveZoomFactor(int32_t steps) {
    if (steps == 2) {
        return kTwoStepFactor;
    }
    return std::pow(kStepFactor, static_cast<float>(steps));
}

bool scaleWaveSpan(PWave& wave, float factor) {
    float s = wave.value() * factor;
    if (!(s < kLongestSpan_s)) {
        s = kLongestSpan_s;
    }
    if (s > kAvoidedBandLow_s && s < kAvoidedBandHigh_s) {
        s = kAvoidedBandTarget_s;
    }
    s = std::max(s, kShortestSpan_s);
    return wave.setValue(s);
}

bool setWaveTimeScale(PWave& wave, float factor) {
    if (wave.kind == ParamKind::kMpx) {
        return false;
    }
    const bool changed = wave.follows != nullptr ? setWaveTimeScale(*wave.follows, factor) : scaleWaveSpan(wave, factor);
    if (changed) {
        wave.spanChanged = true;
    }
    return changed;
}

void computeWaveTrigger(PWave& wave, int slot, int32_t n, const HistoryView& view) {
    const int w = slot + wave.clientOffset;
    OldSamples& h = *wave.source;
    OldSamples::ViewState& v = h.views[w];
    wave.windowStart[w] = 0.0f;
    if (wave.follows != nullptr) {
        // The follower shows the same stretch as its leader.
        const int lw = slot + wave.follows->clientOffset;
        const float offset = lw >= 0 && lw < ClientSlot::kCount ? wave.follows->windowStart[lw] : 0.0f;
        wave.windowStart[w] = offset;
        accountWindow(h, v, static_cast<int64_t>(offset * kDisplayRate_Hz), view);
        return;
    }
    int64_t back = 0;
    if (static_cast<double>(n) / kDisplayRate_Hz > kTriggeredSpan_s) {
        v.envelope = 0.0f;
    } else {
        const int32_t cap = view.capacity;
        auto next = [cap](int32_t j) { return j + 1 == cap ? 0 : j + 1; };
        int32_t s = wrapInto(v.searchPosition, cap);
        int32_t e = wrapInto(static_cast<int64_t>(s) + n / 4, cap);
        const int32_t p = view.snapshot;
        const int32_t b = wrapInto(static_cast<int64_t>(p) - n - kWaveWindowLead, cap);
        const float alpha = std::min(0.25f, 2400.0f / static_cast<float>(n) * 0.0234375f);
        float env = v.envelope;
        float best = 0.0f;
        int32_t bestPos = s;
        if (ringDistance(b, e, cap) > cap / 2) {
            e = b;
            bestPos = s = b;
        }
        if (wave.value() < wave.shortSpanLimit) {
            const float* ring = view.ring;
            for (int32_t j = s; j != e; j = next(j)) {
                env = (1.0f - alpha) * env + alpha * historySample(ring, j);
            }
            for (int32_t j = e; j != b; j = next(j)) {
                env = (1.0f - alpha) * env + alpha * historySample(ring, j);
                if (env >= best) {
                    best = env;
                    bestPos = j;
                }
            }
        }
        v.searchPosition = b;
        v.envelope = env;
        back = static_cast<int64_t>(p) - (n / 2 + static_cast<int64_t>(bestPos));
        if (back < 0) {
            back += cap;
        }
    }
    accountWindow(h, v, back, view);
    wave.windowStart[w] = static_cast<float>(back) / kDisplayRate_Hz;
}

int32_t takeWaveAdvance(PWave& wave, int slot) {
    OldSamples::ViewState& v = wave.source->views[slot + wave.clientOffset];
    const int32_t age = v.windowAge;
    v.windowAge = 0;
    if (wave.spanChanged) {
        wave.spanChanged = false;
        return -1;
    }
    return age > 0 ? age : -1;
}

void plotWaveColumns(ColumnRaster& raster, int width, int height, int32_t n, int32_t firstSample) {
    const int margin = height / 7;
    const int inner = height - 2 * margin;
    const double centre = margin + (inner - 1) / 2;
    const double yscale = static_cast<double>(inner - 1) / 65536.0;
    const double xstep = static_cast<double>(width - 1) / std::max(n, 1);
    raster.clear(width + 4);
    raster.scroll = width - (static_cast<int32_t>(firstSample * xstep + 0.5) + 4);
    raster.firstColumn =
        static_cast<int32_t>((static_cast<int64_t>(width - 1) * firstSample + n - 1) / std::max<int64_t>(n, 1));
    const float* samples = raster.samples.data();
    const int32_t i0 = std::max(0, firstSample - 1);
    double x = i0 * xstep;
    double y = rowOf(samples[i0], centre, yscale, height);
    // The eighths of the previous point: rows stay at 0 or more, so eighthOf gives row and fraction too.
    int64_t ey = eighthOf(y);
    int64_t key = eighthOf(x);
    double boundary = static_cast<double>(key + 1) / 8.0;  // where the next horizontal eighth starts
    constexpr int64_t kLastKey = int64_t{kRasterColumns} * 8;
    PointSink sink(raster);
    for (int32_t i = firstSample; i < n; ++i) {
        const double xi = i * xstep;
        const double yi = rowOf(samples[i], centre, yscale, height);
        const double dy = yi - y;
        const double ady = std::fabs(dy);
        if (i > 0 && ady > 1.0 && ady >= xstep && xi + 1e-9 < boundary) {
            // A steep line inside one horizontal eighth: one row per point from the previous point on, at
            // the previous point's vertical eighth (the points' x never reach the next eighth: they end
            // within rounding of xi).
            const auto steps = static_cast<int64_t>(ady);
            const int64_t r0 = ey >> 3;
            const int64_t rb = dy > 0.0 ? r0 + steps : r0 - steps;
            if (key < kLastKey) {
                sink.add(key, static_cast<int>(ey & 7), std::min(r0 + (dy > 0.0 ? 1 : -1), rb),
                         std::max(r0 + (dy > 0.0 ? 1 : -1), rb));
            }
        } else {
            const double steps = std::max(xstep, ady);
            if (i > 0 && steps > 1.0) {
                stepLine(sink, x, y, xstep / steps, dy / steps, static_cast<int64_t>(steps));
            }
        }
        if (!(xi < boundary)) {
            key = eighthOf(xi);
            boundary = static_cast<double>(key + 1) / 8.0;
        }
        ey = eighthOf(yi);
        if (key < kLastKey) {
            sink.add(key, static_cast<int>(ey & 7), ey >> 3, ey >> 3);
        }
        x = xi;
        y = yi;
    }
}

bool buildWaveColumns(ColumnRaster& raster, int slot, int width, int height, PWave& wave, bool force) {
    raster.scroll = 0;
    raster.firstColumn = 0;
    width = std::clamp(width, 0, 2048);
    const int w = slot + wave.clientOffset;
    const double window = static_cast<double>(wave.value()) * kDisplayRate_Hz;
    // A view beyond the last slot (the summary slot of a wave with slot base 1) has no state to build with.
    if (width < 1 || height < 1 || slot < 0 || w >= ClientSlot::kCount || wave.source == nullptr ||
        !(window >= 1.0 && window <= kMaxWindowSamples)) {
        return emptyPicture(raster, width);
    }
    const auto n = static_cast<int32_t>(window);
    OldSamples& h = *wave.source;
    // Goes on without the slot's lock when another build holds it too long.
    auto lock = wave.lockClient(slot);
    h.maintain();
    if (!wave.reserveHistory(slot, 0.0f, n + kHistoryMargin) || !h.beginRead(w)) {
        return emptyPicture(raster, width);
    }
    HistoryView view;
    // The display position: the ring position after the newest sample.
    view.snapshot = h.clientPos[w].load(std::memory_order_acquire) + 1;
    view.written = h.samplesWritten.load(std::memory_order_acquire);
    view.ring = h.ring.load(std::memory_order_acquire);
    view.capacity = h.historySize.load(std::memory_order_acquire);
    if (view.ring == nullptr || view.capacity < n + kWaveWindowLead + 1) {
        h.endRead(w);
        return emptyPicture(raster, width);
    }
    view.snapshot = wrapInto(view.snapshot, view.capacity);

    computeWaveTrigger(wave, slot, n, view);
    const int32_t m = force ? -1 : takeWaveAdvance(wave, slot);
    const bool full = wave.isShortSpan();
    const int32_t kept = m > 0 && m < n ? n - m : 0;
    const double xstep = static_cast<double>(width - 1) / std::max(n, 1);
    int32_t firstSample = full ? 0 : kept;
    if (xstep > 0.0) {
        firstSample -= static_cast<int32_t>(std::min(3.0 / xstep + 0.5, 1e9));
    }
    firstSample = width == 1 ? 0 : std::max(0, firstSample);

    const float trigger = wave.windowStart[w];
    const int64_t lookBack = static_cast<int64_t>(kDisplayRate_Hz * trigger + 0.5f) + (trigger == 0.0f ? kWaveWindowLead : 0);
    const int32_t start = wrapInto(static_cast<int64_t>(view.snapshot) - n - lookBack, view.capacity);
    const int32_t from = std::max(0, firstSample - 1);
    copyHistory(raster.samples.data() + from, view.ring, view.capacity,
                wrapInto(static_cast<int64_t>(start) + from, view.capacity), n - from);
    h.endRead(w);
    if (h.overtaken(view.written, static_cast<int64_t>(n) + lookBack, view.capacity)) {
        return emptyPicture(raster, width);
    }

    plotWaveColumns(raster, width, height, n, firstSample);
    return true;
}

float wavePeak(OldSamples& history) {
    constexpr int kSlot = ClientSlot::kSummary;
    if (!history.beginRead(kSlot)) {
        return 0.0f;
    }
    const int32_t newest = history.clientPos[kSlot].load(std::memory_order_acquire);
    const uint32_t written = history.samplesWritten.load(std::memory_order_acquire);
    const float* ring = history.ring.load(std::memory_order_acquire);
    const int32_t capacity = history.historySize.load(std::memory_order_acquire);
    float peak = 0.0f;
    if (ring != nullptr && capacity >= kPeakStretch + kWaveWindowLead) {
        // The display position is the ring position after the newest sample.
        int32_t p = wrapInto(static_cast<int64_t>(newest) + 1 - kPeakStretch - kWaveWindowLead, capacity);
        for (int32_t i = 0; i < kPeakStretch; ++i) {
            const float a = std::fabs(historySample(ring, p));
            if (!(peak > a)) {
                peak = a;
            }
            p = p + 1 == capacity ? 0 : p + 1;
        }
        if (history.overtaken(written, kPeakStretch + kWaveWindowLead, capacity)) {
            peak = 0.0f;
        }
    }
    history.endRead(kSlot);
    return peak;
}

WavePeakReading wavePeakReading(OldSamples& history) {
    const float value = wavePeak(history) / kFullScale;
    return {value, 20.0f * std::log(std::max(0.000001f, value)) / 2.3025851f};
}

}  // namespace web
