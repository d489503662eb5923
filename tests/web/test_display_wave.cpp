// The wave display: zoom, splat table, plotting, trigger, scroll against full redraw, growth, records.
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "test_display_support.h"
#include "params/PDisplay.h"
#include "web/DisplayRecords.h"
#include "web/WaveDisplay.h"

namespace {

using displaytest::Feed;
using displaytest::GroupNumbers;
using displaytest::RecordCapture;

// Tests the wave display from the zoom arithmetic up to the finished record. Samples pass through
// Feed into a history ring; buildWaveColumns copies a stretch of them into the raster, placing a
// short span around a signal peak and a long one at the newest end, and plots it as three layers
// of rows per column. Record tests then read the same picture back as words. The builder's raster
// is shared by all of these tests, and trigger and scroll state is kept per view slot, so the
// order of pushes and builds within a test decides what it sees.
constexpr int kWaveSlot = 5;

// The feed is declared before the wave because the wave is constructed with the address of its
// history. The raster is a reference to the shared builder's, so a new fixture does not start with
// an empty picture.
struct WaveFixture : ModelFixture {
    explicit WaveFixture(int32_t ringSize = 262144, float span = 0.025f) : feed(ringSize) {
        wave = std::make_unique<PWave>(&root, text(), 100, &feed.history, nullptr, false, span, true, nullptr, nullptr,
                                       nullptr);
    }
    Feed feed;
    std::unique_ptr<PWave> wave;
    web::ColumnRaster& raster = web::displayBuilder().raster;
};

TEST(WaveZoom, FactorsAndSpanLimits) {
    EXPECT_EQ(web::waveZoomFactor(0), 1.0f);
    // Steps multiply: two steps are 1.0333333 squared, or 1.0677778, and a negative step divides.
    EXPECT_EQ(web::waveZoomFactor(1), 1.0333333f);
    EXPECT_EQ(web::waveZoomFactor(2), 1.0677778f);
    EXPECT_NEAR(web::waveZoomFactor(-1), 1.0f / 1.0333333f, 1e-6f);
    struct Case {
        float span;
        int steps;
        bool changed;
        float result;
    };
    // Spans are limited to 0.0025 .. 10 s, and one landing at or just above 5 s jumps to 6.4 s:
    // 4.84 * 1.0333 = 5.001 does, and so does 5.0 with no step at all. A zoom against a limit
    // leaves the span as it was and reports no change.
    const Case cases[] = {
        {4.84f, 1, true, 6.4f},  {5.2f, -1, true, 6.4f}, {5.0f, 0, true, 6.4f},     {9.9f, 1, true, 10.0f},
        {10.0f, 5, false, 10.0f}, {0.0026f, -2, true, 0.0025f}, {0.0025f, -3, false, 0.0025f}, {0.025f, 0, false, 0.025f},
    };
    for (const Case& c : cases) {
        WaveFixture f(4096, c.span);
        // Cleared first, so that the check below sees what this one call did.
        f.wave->spanChanged = false;
        EXPECT_EQ(web::setWaveTimeScale(*f.wave, web::waveZoomFactor(c.steps)), c.changed) << c.span << " " << c.steps;
        EXPECT_NEAR(f.wave->value(), c.result, 1e-6f) << c.span << " " << c.steps;
        EXPECT_EQ(f.wave->spanChanged, c.changed) << "the restart flag follows a change only";
    }
}

TEST(WaveZoom, FollowerZoomsItsLeaderAndTheMultiplexRefuses) {
    WaveFixture f(4096, 0.025f);
    PWave follower(&f.root, f.text(), 101, &f.feed.history, f.wave.get(), false, 0.025f, true, nullptr, nullptr, nullptr);
    f.wave->spanChanged = false;
    follower.spanChanged = false;
    // The zoom is requested on the follower, yet the leader's span changes as well, and both are
    // marked for a restart of their traces.
    EXPECT_TRUE(web::setWaveTimeScale(follower, web::waveZoomFactor(1)));
    EXPECT_NEAR(f.wave->value(), 0.025f * 1.0333333f, 1e-7f);
    EXPECT_EQ(follower.value(), f.wave->value());
    EXPECT_TRUE(f.wave->spanChanged);
    EXPECT_TRUE(follower.spanChanged);

    PMpx mpx(&f.root, f.text(), 102, &f.feed.history);
    EXPECT_FALSE(web::setWaveTimeScale(mpx, 2.0f));
    // A multiplex display keeps its negative value, which is not a time span, and the call reports
    // no change.
    EXPECT_EQ(mpx.value(), -8192.0f);
}

TEST(WaveColumns, SplatTableMatchesTheDrawnTable) {
    // Rows are the vertical and columns the horizontal position inside a pixel, in eighths. The
    // four digits are the weights, 0 to 3, of the pixel itself, its right neighbour, the one below
    // and the one below right: moving right shifts 3000 to 0300, moving down shifts it to 0030.
    const char* rows[8][8] = {
        {"3000", "3000", "3100", "3100", "2200", "1300", "1300", "0300"},
        {"3000", "3000", "3100", "3100", "2200", "1300", "1300", "0300"},
        {"3010", "3010", "3110", "2100", "2200", "1200", "1301", "0301"},
        {"3010", "3010", "2010", "2110", "2211", "1201", "0201", "0301"},
        {"2020", "2020", "2020", "2121", "2222", "1212", "0202", "0202"},
        {"1030", "1030", "1020", "1021", "1122", "0112", "0102", "0103"},
        {"1030", "1030", "1031", "0021", "0022", "0012", "0113", "0103"},
        {"0030", "0030", "0031", "0031", "0022", "0013", "0013", "0003"},
    };
    const web::SplatTable table = web::makeSplatTable();
    for (size_t fy = 0; fy < 8; ++fy) {
        for (size_t fx = 0; fx < 8; ++fx) {
            std::string codes;
            for (uint8_t c : table[fy][fx]) {
                // The codes are small numbers, so '0' is added to get a digit that can be compared
                // with the strings above.
                codes += static_cast<char>('0' + c);
            }
            EXPECT_EQ(codes, rows[fy][fx]) << "fy " << fy << " fx " << fx;
        }
    }
}

// The plot by its definition: every stepped point splatted on its own.
void plotPointByPoint(web::ColumnRaster& r, int width, int height, int32_t n, int32_t firstSample) {
    // A seventh of the height stays free above and below, and full scale, 65,536 units, covers the
    // inner rows. At height 140, a sample of 16,384 lies 24.75 rows above the centre, at row
    // 44.25.
    const int margin = height / 7;
    const int inner = height - 2 * margin;
    const double centre = margin + (inner - 1) / 2;
    const double yscale = (inner - 1) / 65536.0;
    // At least 1 as divisor, so an empty trace does not divide by zero.
    const double xstep = static_cast<double>(width - 1) / std::max(n, 1);
    auto rowOf = [&](float a) {
        const double y = centre - a * yscale;
        // A NaN fails both comparisons and takes the middle row. The limit height - 2 leaves room
        // for the row below, on which a point also weighs; the inner maximum keeps the range valid
        // for a height of 1.
        return y > -400000.0 && y < 400000.0 ? std::clamp(y, 0.0, std::max(0.0, height - 2.0)) : double(height / 2);
    };
    // Four columns beyond the width are cleared because the comparison reads them too.
    r.clear(width + 4);
    // A partial plot starts from the sample before its first one, so that the line leading into
    // the first sample is drawn as well.
    const int32_t i0 = std::max(0, firstSample - 1);
    double x = i0 * xstep;
    double y = rowOf(r.samples[static_cast<size_t>(i0)]);
    for (int32_t i = firstSample; i < n; ++i) {
        const double xi = i * xstep;
        const double yi = rowOf(r.samples[static_cast<size_t>(i)]);
        // As many steps as the larger distance in pixels, so neighbouring points are at most one
        // pixel apart. With a rise of 10.4 rows there are 10 points in between, followed by the
        // sample itself.
        const double steps = std::max(xstep, std::fabs(yi - y));
        // Sample 0 has no predecessor. Without the first condition, a zoomed-in trace with more
        // than one pixel per sample would draw a line towards it from itself.
        if (i > 0 && steps > 1.0) {
            for (int64_t k = 1; k <= static_cast<int64_t>(steps); ++k) {
                r.splat(x + k * (xstep / steps), y + k * ((yi - y) / steps));
            }
        }
        r.splat(xi, yi);
        x = xi;
        y = yi;
    }
}

TEST(WaveColumns, PlotEqualsPointByPointSplatting) {
    // A fixed seed gives the same noise on every run. Its range goes beyond full scale of 32,768
    // and so reaches into the margins.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-45000.0f, 45000.0f);
    struct Case {
        const char* name;
        int width;
        int height;
        int32_t n;
        int32_t first;
    };
    const Case cases[] = {{"dense noise", 2048, 600, 40000, 0},  {"dense scroll", 1000, 300, 40000, 31000},
                          {"zoomed in", 2048, 2047, 300, 0},      {"one column", 1, 50, 5000, 0},
                          {"tiny view", 3, 2, 2000, 0},           {"one row", 700, 1, 3000, 100},
                          {"a 10 s trace's density", 200, 60, 200000, 0}};
    auto& builder = web::displayBuilder();
    std::lock_guard<std::mutex> lock(builder.mutex);
    web::ColumnRaster& r = builder.raster;
    for (const Case& c : cases) {
        for (int32_t i = 0; i < c.n; ++i) {
            // Every 97th sample, starting with the first, is a NaN, so lines to and from the
            // middle row are compared too.
            r.samples[static_cast<size_t>(i)] = i % 97 == 0 ? std::numeric_limits<float>::quiet_NaN() : noise(random);
        }
        web::plotWaveColumns(r, c.width, c.height, c.n, c.first);
        // Copies, because the reference plot is drawn into the same raster and replaces these
        // rows.
        const auto minRow = r.minRow;
        const auto maxRow = r.maxRow;
        plotPointByPoint(r, c.width, c.height, c.n, c.first);
        // Layers 1 to 3 match the weights a point can have.
        for (size_t k = 1; k < 4; ++k) {
            for (size_t col = 0; col < static_cast<size_t>(c.width) + 4; ++col) {
                ASSERT_EQ(minRow[k][col], r.minRow[k][col]) << c.name << " layer " << k << " column " << col;
                ASSERT_EQ(maxRow[k][col], r.maxRow[k][col]) << c.name << " layer " << k << " column " << col;
            }
        }
    }
}

TEST(WaveColumns, RowsScrollAndFirstColumn) {
    auto& builder = web::displayBuilder();
    std::lock_guard<std::mutex> lock(builder.mutex);
    web::ColumnRaster& r = builder.raster;
    // Height 140: margin 20, inner 100, centre row 69; beyond +-400,000 rows (and for a NaN) the middle, 70.
    const std::pair<float, int32_t> cases[] = {
        {0.0f, 69}, {std::numeric_limits<float>::quiet_NaN(), 70}, {1e9f, 70}, {1e6f, 0}, {-1e6f, 138}};
    for (const auto& [value, row] : cases) {
        // At 99 rows per 65,536, a value of 1e6 moves 1,510 rows and stops at row 0 or at 138, two
        // less than the height. 1e9 would move about 1.5 million rows, beyond the limit, and takes
        // the middle.
        std::fill_n(r.samples.begin(), 5, value);
        web::plotWaveColumns(r, 6, 140, 5, 0);  // one column per sample
        for (size_t c = 0; c < 5; ++c) {
            EXPECT_EQ(r.minRow[3][c], row) << value << " column " << c;
            EXPECT_EQ(r.maxRow[3][c], row) << value << " column " << c;
            EXPECT_EQ(r.minRow[2][c], web::kEmptyTop) << "a point on a pixel corner weighs on that pixel alone";
        }
        EXPECT_EQ(r.scroll, 6 - 4);
        EXPECT_EQ(r.firstColumn, 0);
    }
    // Sample 86,112 of 96,000 lies at 86,112 * 999 / 96,000 = 896.1. The new strip therefore
    // starts at column 897, and the old picture moves by 100. The positions do not depend on the
    // sample values.
    web::plotWaveColumns(r, 1000, 140, 96000, 86112);
    EXPECT_EQ(r.firstColumn, 897) << "the column of the first sample, rounded up";
    EXPECT_EQ(r.scroll, 1000 - (896 + 4));
}

// A rectangular pulse train: high for 600 samples of every 2,400. The smoothed signal peaks at the last
// high sample of a pulse, and a short trace puts that sample in its middle.
float pulses(int64_t i) { return i % 2400 < 600 ? 0.5f : -0.5f; }

TEST(WaveBuild, ShortTraceCentresOnThePeak) {
    WaveFixture f;
    f.feed.push(100000, pulses);
    for (int round = 0; round < 4; ++round) {
        // 9,600 is four whole pulse periods, so from the second round on the added multiples of
        // 777 are what shifts the phase.
        f.feed.push(9600 + 777 * round, pulses);  // a new phase each time
        ASSERT_TRUE(web::buildWaveColumns(f.raster, kWaveSlot, 480, 140, *f.wave, false));
        if (round == 0) {
            continue;  // the first search starts from nothing
        }
        // 0.025 s at 192,000 samples per second are 4,800 samples. The last high sample belongs at
        // 2,400 and the first low one at 2,401.
        const int32_t middle = 4800 / 2;
        for (int32_t k = 0; k < 8; ++k) {
            EXPECT_EQ(f.raster.samples[static_cast<size_t>(middle - k)], 16384.0f) << "round " << round << " k " << k;
            EXPECT_EQ(f.raster.samples[static_cast<size_t>(middle + 1 + k)], -16384.0f) << "round " << round << " k " << k;
        }
        EXPECT_EQ(f.raster.firstColumn, 0) << "short traces are drawn whole";
    }
}

TEST(WaveBuild, ShortSineTracesLineUp) {
    // A 1 kHz tone (exactly 192 samples a period): however far the writer went on, each trace starts at the
    // same phase, within a sample of the smoothed peak's jitter.
    auto tone = [](int64_t i) { return 0.5f * std::sin(static_cast<float>(i % 192) * (6.2831853f / 192.0f)); };
    WaveFixture f;
    f.feed.push(100000, tone);
    // Gives the slot a first search position; the comparison starts with the traces built in the
    // loop.
    ASSERT_TRUE(web::buildWaveColumns(f.raster, kWaveSlot, 480, 140, *f.wave, false));
    std::vector<float> previous;
    for (int round = 0; round < 4; ++round) {
        f.feed.push(5000 + 131 * round, tone);
        ASSERT_TRUE(web::buildWaveColumns(f.raster, kWaveSlot, 480, 140, *f.wave, false));
        // A copy, since the next build overwrites the raster's samples.
        const std::vector<float> trace(f.raster.samples.begin(), f.raster.samples.begin() + 4800);
        if (!previous.empty()) {
            float worst = 0.0f;
            for (size_t i = 0; i < trace.size(); ++i) {
                worst = std::max(worst, std::fabs(trace[i] - previous[i]));
            }
            // The tone's steepest slope is 16,384 * 2 pi / 192, about 536 per sample, so this
            // bound allows traces that are shifted by less than about two samples.
            EXPECT_LT(worst, 2.0f * 16384.0f * 6.2831853f / 192.0f) << "round " << round;
        }
        previous = trace;
    }
}

TEST(WaveBuild, FollowerShowsItsLeadersStretch) {
    // The second wave of a view (slot base 1) leads; the trace of the other history follows it.
    WaveFixture f;
    Feed other(262144);
    // The leader's state therefore lies at slot 5 + 1, while the follower, whose offset is not
    // set, uses slot 5 of its own.
    f.wave->clientOffset = 1;
    PWave follower(&f.root, f.text(), 101, &other.history, f.wave.get(), false, 0.025f, true, nullptr, nullptr, nullptr);
    // Halving every seventh sample makes one pulse differ from the next, as 2,400 is not a
    // multiple of 7. A follower that is off by a whole pulse would then fail the comparison.
    auto signal = [](int64_t i) { return pulses(i) * (i % 7 == 0 ? 0.5f : 1.0f); };
    for (int round = 0; round < 3; ++round) {
        f.feed.push(9000 + 500 * round, signal);
        other.push(9000 + 500 * round, signal);
        // The leader has to be built first: the follower takes over the position the leader found
        // in this round.
        ASSERT_TRUE(web::buildWaveColumns(f.raster, kWaveSlot, 480, 140, *f.wave, false));
        const std::vector<float> led(f.raster.samples.begin(), f.raster.samples.begin() + 4800);
        ASSERT_TRUE(web::buildWaveColumns(f.raster, kWaveSlot, 480, 140, follower, false));
        EXPECT_EQ(follower.windowStart[kWaveSlot], f.wave->windowStart[kWaveSlot + 1]);
        EXPECT_TRUE(std::equal(led.begin(), led.end(), f.raster.samples.begin())) << "round " << round;
    }
}

TEST(WaveBuild, FlatNegativeSignalKeepsTheSearchStart) {
    WaveFixture f;
    f.feed.push(100000, [](int64_t) { return -0.25f; });
    ASSERT_TRUE(web::buildWaveColumns(f.raster, kWaveSlot, 480, 140, *f.wave, false));
    // Read before the second build, which searches again and may move it.
    const int32_t searchEnd = f.feed.history.views[kWaveSlot].searchPosition;
    // The ring holds 262,144 samples and only 105,000 are written, so the positions below can be
    // subtracted without a wrap.
    f.feed.push(5000, [](int64_t) { return -0.25f; });
    ASSERT_TRUE(web::buildWaveColumns(f.raster, kWaveSlot, 480, 140, *f.wave, false));
    // The peak stays at the previous search end: the window runs from there minus half a window.
    const int32_t displayPosition = f.feed.history.clientPos[kWaveSlot].load() + 1;
    const float offset = f.wave->windowStart[kWaveSlot];
    // The value is a time in seconds, from the display position back to the end of the window.
    // That end lies half a window, 2,400 samples, after the peak; rounding removes the float
    // error.
    EXPECT_EQ(std::lround(offset * 192000.0f), displayPosition - (2400 + searchEnd));
}

// Ring positions as sample values, so that a copied window tells where it came from.
float positionSignal(int64_t i) { return static_cast<float>(i % 20000) / 32768.0f; }

TEST(WaveBuild, LongTraceEndsBehindTheSnapshot) {
    // Half a second is 96,000 samples, too long for the peak search: the trace simply ends at the
    // display position.
    WaveFixture f(262144, 0.5f);
    f.feed.push(200000, positionSignal);
    ASSERT_TRUE(web::buildWaveColumns(f.raster, kWaveSlot, 1000, 200, *f.wave, true));
    const int64_t newest = f.feed.written - 1;
    // Newest is 199,999, so the last sample shown is 199,743 with value 19,743, and the first is
    // 103,744 with value 3,744. Whole numbers of this size are exact in a float.
    EXPECT_EQ(f.raster.samples[96000 - 1], static_cast<float>((newest - 256) % 20000));
    EXPECT_EQ(f.raster.samples[0], static_cast<float>((newest - 256 - 95999) % 20000));
    // No shift back from the display position, in contrast to a short trace.
    EXPECT_EQ(f.wave->windowStart[kWaveSlot], 0.0f);
    EXPECT_FALSE(f.wave->isShortSpan());
}

TEST(WaveBuild, ScrollMatchesFullRedrawBeyondItsFirstColumn) {
    WaveFixture f(262144, 0.5f);
    auto signal = [](int64_t i) {
        return 0.6f * std::sin(static_cast<float>(i) * 0.0031f) + 0.3f * std::sin(static_cast<float>(i) * 0.41f);
    };
    f.feed.push(200000, signal);
    ASSERT_TRUE(web::buildWaveColumns(f.raster, kWaveSlot, 1000, 200, *f.wave, false));
    EXPECT_EQ(f.raster.firstColumn, 0) << "the first build draws everything";
    f.feed.push(4800, signal);
    ASSERT_TRUE(web::buildWaveColumns(f.raster, kWaveSlot, 1000, 200, *f.wave, false));
    EXPECT_EQ(f.raster.firstColumn, 0) << "so does the second: the window had no position before it";
    f.feed.push(9600, signal);
    ASSERT_TRUE(web::buildWaveColumns(f.raster, kWaveSlot, 1000, 200, *f.wave, false));
    const int first = f.raster.firstColumn;
    const int scroll = f.raster.scroll;
    // The 9,600 new samples begin at column 86,400 * 999 / 96,000 = 899.1, so the strip also
    // redraws a little of the old trace.
    EXPECT_EQ(first, 897);
    EXPECT_NEAR(scroll, 9600 * 999.0 / 96000.0, 1.0) << "the old picture moves by the new samples' width";
    // Keeps the strip's words, as the full redraw below replaces the raster.
    std::vector<std::array<int32_t, 6>> scrolled;
    for (int c = first; c < 1000; ++c) {
        scrolled.push_back(web::bandWords(f.raster, c, true));
    }
    // Nothing is pushed in between, so the forced redraw shows the same stretch of samples.
    ASSERT_TRUE(web::buildWaveColumns(f.raster, kWaveSlot, 1000, 200, *f.wave, true));
    EXPECT_EQ(f.raster.firstColumn, 0);
    // The strip's first column is left out: a point also weighs on the column to its right, so
    // samples before the strip can add to it in the full picture alone.
    for (int c = first + 1; c < 1000; ++c) {
        EXPECT_EQ(scrolled[static_cast<size_t>(c - first)], web::bandWords(f.raster, c, true)) << "column " << c;
    }
}

TEST(WaveBuild, ShortHistoryGrowsAndTheBuildSucceedsAfterwards) {
    // The ring is too small for this build, which asks for the 4,800 samples of the window plus
    // 65,536.
    WaveFixture f(52672, 0.025f);
    f.feed.push(60000, positionSignal);
    f.raster.minRow[2][3] = 17;  // left by an earlier picture
    EXPECT_FALSE(web::buildWaveColumns(f.raster, kWaveSlot, 480, 140, *f.wave, false));
    EXPECT_EQ(f.raster.minRow[2][3], web::kEmptyTop) << "a failed build sends empty columns";
    EXPECT_EQ(f.feed.history.requestedLength.load(), 4800 + 65536);
    // One push of 1,024 is one block and thus one call of the sample hook. The larger ring needs
    // two such calls: the first prepares it, the second puts it in place.
    f.feed.push(1024, positionSignal);
    EXPECT_FALSE(web::buildWaveColumns(f.raster, kWaveSlot, 480, 140, *f.wave, false)) << "the larger ring is prepared";
    f.feed.push(1024, positionSignal);
    EXPECT_TRUE(web::buildWaveColumns(f.raster, kWaveSlot, 480, 140, *f.wave, false)) << "and put in place";
    EXPECT_EQ(f.feed.history.historySize.load(), 70352 + 28672);
}

TEST(WaveBuild, ViewsWithoutAState) {
    WaveFixture f;
    f.feed.push(100000, pulses);
    f.wave->clientOffset = 1;
    // A leftover row, to show that a refused build clears the picture too.
    f.raster.minRow[1][0] = 5;
    EXPECT_FALSE(web::buildWaveColumns(f.raster, 30, 480, 140, *f.wave, true)) << "slot 30 + 1 has no entry";
    EXPECT_EQ(f.raster.minRow[1][0], web::kEmptyTop);
    // Slot 29 + 1 still has an entry. With a width of 1 the distance between samples is 0 columns,
    // so the whole trace falls on one column.
    EXPECT_TRUE(web::buildWaveColumns(f.raster, 29, 1, 140, *f.wave, true));
    EXPECT_EQ(f.raster.firstColumn, 0);
    EXPECT_NE(f.raster.minRow[3][0], web::kEmptyTop) << "every sample in column 0";
}

TEST(WaveRecord, LayoutZoomAndClamps) {
    WaveFixture f;
    f.feed.push(100000, pulses);
    {
        // Both sizes are too large and are cut to 2,048 columns and 2,047 rows.
        const GroupNumbers numbers{{100, 0, 3000, 5000, 1}};
        RecordCapture c;
        c.write(*f.wave, numbers.group(kWaveSlot, false, kWaveSlot));
        const std::vector<int> w = c.record();
        // Twelve words come before the columns, and a column takes eight.
        ASSERT_EQ(w.size(), 12u + 8u * 2048u);
        EXPECT_EQ(w[1], 9 + 8 * 2048);
        // The last four words are the short-span mark, the scroll of width - 4, the first column
        // drawn and the span in 1/2,048 s: 0.025 * 2,048 = 51.2, sent as 51.
        EXPECT_EQ(std::vector<int>(w.begin(), w.begin() + 12),
                  (std::vector<int>{1, 9 + 8 * 2048, 100, 0, 2048, 2047, 1, 3, 1, 2048 - 4, 0, 51}));
    }
    struct Case {
        std::vector<int32_t> numbers;
        bool changed;
        std::vector<int> head;  // the record's first words; empty: no record
        float span;
    };
    // The sixth number is the zoom, 32,768 plus the steps. All cases act on the same wave in this
    // order, so the spans build on each other: the last one multiplies a span that the case before
    // it has already zoomed.
    const Case cases[] = {
        {{100, 0, 200, 0, 1}, false, {1, 5, 100, 0, 0, 0, 1, 3}, 0.025f},           // height 0: no columns
        {{100, 0, -5, 100, 1}, false, {1, 5, 100, 0, 0, 100, 1, 3}, 0.025f},         // negative width
        {{100, 0, 200, 100, 0}, false, {}, 0.025f},                                  // neither forced nor changed
        {{100, 0, 200, 100, 0, 32768}, false, {}, 0.025f},                           // a zoom of 0 steps
        {{100, 0, 200, 100, 0, 32769}, false, {}, 0.025f * 1.0333333f},             // zoomed, record next time
        {{100, 1, 200, 100, 0, 32770}, true, {1, 9 + 8 * 200, 100, 1, 200, 100, 1, 3, 1}, 0.025f * 1.0333333f * 1.0677778f},
    };
    for (const Case& c : cases) {
        const GroupNumbers numbers{c.numbers};
        RecordCapture capture;
        capture.write(*f.wave, numbers.group(kWaveSlot, c.changed, kWaveSlot));
        const std::vector<int> w = capture.record();
        ASSERT_GE(w.size(), c.head.size());
        EXPECT_EQ(std::vector<int>(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head)
            << c.numbers[2] << "x" << c.numbers[3];
        EXPECT_NEAR(f.wave->value(), c.span, 1e-7f);
    }
    f.wave->setValue(0.5f);
    f.wave->setActive(false);
    const GroupNumbers forced{{100, 0, 200, 100, 1}};
    RecordCapture inactive;
    inactive.write(*f.wave, forced.group(kWaveSlot, false, kWaveSlot));
    // An inactive wave keeps its sizes in the record but sends no columns, and the flags word
    // drops from 3 to 2.
    EXPECT_EQ(inactive.record(), (std::vector<int>{1, 5, 100, 0, 200, 100, 1, 2}));
    f.wave->setActive(true);
    RecordCapture half;
    half.write(*f.wave, forced.group(kWaveSlot, false, kWaveSlot));
    EXPECT_EQ(half.record()[11], 1024) << "0.5 s in 1/2,048 s";
    EXPECT_EQ(half.record()[8], 0) << "not a short span";
}

TEST(WaveRecord, SecondWaveKindGetsEmptyColumns) {
    ModelFixture m;
    Param second(&m.root, m.text(), 300, 22, nullptr);
    // Left in the shared raster on purpose: it must not appear in the record of a widget that has
    // no trace to draw.
    web::displayBuilder().raster.minRow[3][0] = 12;
    // The zoom number asks for 40,000 - 32,768 = 7,232 steps; this kind still gets its plain,
    // empty record.
    const GroupNumbers numbers{{300, 0, 4, 100, 1, 40000}};
    RecordCapture c;
    c.write(second, numbers.group(kWaveSlot, false, kWaveSlot));
    const std::vector<int> w = c.record();
    ASSERT_EQ(w.size(), 12u + 32u);
    EXPECT_EQ(std::vector<int>(w.begin() + 8, w.begin() + 20),
              (std::vector<int>{0, 0, 0, 0, 9999, 9999, 9999, 10000, 10000, 10000, 0, 9999}));
}

TEST(WavePeak, WorkedValues) {
    // 4,096 samples (the smallest ring); 1,000 written: the stretch wraps from 3,816 to 743.
    Feed feed(4096);
    feed.push(1000, [](int64_t i) {
        if (i == 100) return -40000.0f / 32768.0f;
        if (i == 800) return 2.0f;  // behind the stretch's end: not counted
        return 0.0f;
    });
    // The peak is the largest magnitude, so the sample of -40,000 counts as 40,000. As a reading
    // it is 40,000 / 32,768 = 1.2207, about 1.73 dB.
    EXPECT_EQ(web::wavePeak(feed.history), 40000.0f);
    const web::WavePeakReading r = web::wavePeakReading(feed.history);
    EXPECT_NEAR(r.value, 1.220703f, 1e-6f);
    EXPECT_NEAR(r.db, 20.0f * std::log10(1.220703f), 1e-4f);
    Feed silent(4096);
    silent.push(5000, [](int64_t) { return 0.0f; });
    const web::WavePeakReading quiet = web::wavePeakReading(silent.history);
    EXPECT_EQ(quiet.value, 0.0f);
    // Silence reads as -120 dB instead of minus infinity.
    EXPECT_NEAR(quiet.db, -120.0f, 1e-4f);
    Feed nan(4096);
    // The newest sample is 4,999 and the stretch ends 256 before it, so 5,000 - 257 = 4,743 is its
    // last sample.
    nan.push(5000, [](int64_t i) { return i == 5000 - 257 ? std::numeric_limits<float>::quiet_NaN() : 0.5f; });
    EXPECT_TRUE(std::isnan(web::wavePeak(nan.history))) << "a NaN as the last sample of the stretch stays";
}

}  // namespace
