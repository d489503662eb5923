// The multiplex spectrum against FFTW, the band words and the receiver history record.
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "test_display_support.h"
#include "fft/Fft.h"
#include "params/PDisplay.h"
#include "params/PErrorList.h"
#include "web/DisplayRecords.h"
#include "web/WaveDisplay.h"

namespace {

using displaytest::Feed;
using displaytest::GroupNumbers;
using displaytest::RecordCapture;

// Checks the spectrum rows of the multiplex display against an independent double-precision
// transform, the six band words packed for a raster column, and the words of the receiver history
// record. A test pushes a signal through Feed into a history ring, then either calls
// buildMpxColumns and reads the raster and the row scratch, or writes a whole record through
// RecordCapture and compares its words. Raster and analyser belong to the one builder that
// displayBuilder() hands out, so results have to be read before the next build overwrites them.
constexpr int kMpxSlot = 9;
constexpr int32_t kN = 8192;
constexpr int kHeight = 300;

// The rows a spectrum should have, in double precision: the same window and scale, FFTW's transform.
std::vector<double> referenceRows(const std::vector<double>& window) {
    std::vector<double> in = window;
    const double pi = std::numbers::pi;
    // Weights are applied from both ends, so samples i and 8,191 - i get the same one. They rise
    // from about 0.00036 at the edges to nearly 1 in the middle.
    for (int32_t i = 0; i < kN / 2; ++i) {
        const double t = static_cast<double>(i) / kN;
        const double w = 0.3635819 - 0.4891775 * std::cos(2 * pi * t) + 0.1365995 * std::cos(4 * pi * t) -
                         0.0106411 * std::cos(6 * pi * t);
        in[static_cast<size_t>(i)] *= w;
        in[static_cast<size_t>(kN - 1 - i)] *= w;
    }
    std::vector<fftw_complex> out(kN / 2 + 1);
    // FFTW_ESTIMATE leaves the arrays alone while planning; a measuring plan would overwrite the
    // input that is already filled in here.
    fftw_plan plan = fftw_plan_dft_r2c_1d(kN, in.data(), out.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    // Bins are 192,000 / 8,192 = 23.4375 Hz apart, so the last one used, 2,644, lies at about
    // 61,969 Hz.
    const int bins = 2645;
    std::vector<double> mags(bins);
    std::vector<double> rows(bins);
    for (int k = 0; k < bins; ++k) {
        mags[static_cast<size_t>(k)] = 0.5 * std::hypot(out[static_cast<size_t>(k)][0], out[static_cast<size_t>(k)][1]);
        // The sum takes a bin and the two below it, which moves a peak up by one bin. Bins 0 and 1
        // have fewer neighbours and sum what exists.
        double sum = mags[static_cast<size_t>(k)];
        if (k >= 1) sum += mags[static_cast<size_t>(k - 1)];
        if (k >= 2) sum += mags[static_cast<size_t>(k - 2)];
        // A depth of 1 is 4.5 decades, or 90 dB, below 1.1e8 and maps to the full height. The
        // 1e-35 keeps the logarithm finite for a zero sum, which then ends on the lowest row, 300
        // - 1.1 = 298.9.
        const double depth = -(2.0 / 9.0) / std::log(10.0) * std::log(sum / 1.1e8 + 1e-35);
        rows[static_cast<size_t>(k)] = std::min(kHeight - 1.1, kHeight * std::clamp(depth, 0.0, 2.0));
    }
    return rows;
}

struct MpxFixture : ModelFixture {
    MpxFixture() : feed(65536), mpx(&root, text(), 200, &feed.history) { fftInitAllOrders(); }
    // Must be declared before mpx, which is constructed with the address of this feed's history.
    Feed feed;
    PMpx mpx;
};

TEST(MpxBuild, PilotAndSubcarrierTonesMatchTheReferenceSpectrum) {
    for (const double frequency : {19000.0, 38000.0, 57000.0}) {
        MpxFixture f;
        // A tone at half scale plus a second one 54 dB weaker at about 11.3 kHz. It depends on the
        // sample index alone, so the window can be recomputed later without reading the ring.
        auto tone = [frequency](int64_t i) {
            return static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / 192000.0) +
                                      0.001 * std::sin(0.37 * static_cast<double>(i)));
        };
        // 40,000 samples make the newest index 39,999, so the window below runs from 31,552 to
        // 39,743.
        f.feed.push(40000, tone);
        // The window: the 8,192 samples that end 256 before the newest.
        const int64_t last = f.feed.written - 1 - 256;
        std::vector<double> window(kN);
        for (int32_t i = 0; i < kN; ++i) {
            window[static_cast<size_t>(i)] = static_cast<double>(tone(last - kN + 1 + i) * 32768.0f);
        }
        const std::vector<double> expected = referenceRows(window);

        auto& builder = web::displayBuilder();
        // Held until the end of the pass, because the row scratch and the raster are read after
        // the build.
        std::lock_guard<std::mutex> lock(builder.mutex);
        const int columns = web::buildMpxColumns(builder.raster, builder.analyser, kMpxSlot, 1024, kHeight, f.mpx);
        EXPECT_EQ(columns, 1024);
        const float* rows = builder.analyser.rowScratch();
        int top = 0;
        for (int k = 0; k < 2645; ++k) {
            if (expected[static_cast<size_t>(k)] < kHeight * 1.5) {  // within 135 dB of the reference
                ASSERT_NEAR(rows[k], expected[static_cast<size_t>(k)], 0.05) << frequency << " Hz, bin " << k;
            }
            if (rows[k] < rows[top]) {
                top = k;
            }
        }
        // 19 kHz falls at bin 810.67, so the peak is accepted from 810 to 812. The sum at bin 812
        // is centred on 811, the bin nearest the tone.
        const double bin = frequency * kN / 192000.0;
        EXPECT_GE(top, static_cast<int>(bin)) << frequency;
        EXPECT_LE(top, static_cast<int>(bin) + 2) << "the three-bin sum reaches its top at or after the tone";
        // The tone's column reaches high up; a column far from any tone stays at the bottom.
        const int column = static_cast<int>(top * 1023.0 / 2645.0);
        // Rows count downwards, so the highest trace is the smallest row, and the empty marker as
        // start value gives way to any drawn one. Neighbouring columns are included because a
        // point also weighs on the pixels beside it.
        int highest = web::kEmptyTop;
        for (int c = column - 1; c <= column + 2; ++c) {
            for (size_t layer = 1; layer < 4; ++layer) {
                highest = std::min(highest, builder.raster.minRow[layer][static_cast<size_t>(c)]);
            }
        }
        EXPECT_NEAR(highest, rows[top], 1.0);
        EXPECT_LT(highest, kHeight / 4);
        // The remainder keeps the column inside the raster: for 57 kHz, bin 2,832 would be column
        // 1,095 and becomes 95.
        const int far = static_cast<int>((bin + 400) * 1023.0 / 2645.0) % 1000;
        EXPECT_GE(builder.raster.minRow[3][static_cast<size_t>(far)], kHeight - 3) << frequency;
    }
}

TEST(MpxBuild, ColumnCountsAndSilence) {
    MpxFixture f;
    f.feed.push(20000, [](int64_t) { return 0.0f; });
    auto& builder = web::displayBuilder();
    std::lock_guard<std::mutex> lock(builder.mutex);
    EXPECT_EQ(web::buildMpxColumns(builder.raster, builder.analyser, kMpxSlot, 1, kHeight, f.mpx), 1) << "width 1";
    // Every bin at yMax = 298.9: nine tenths of the point on the last row.
    EXPECT_EQ(builder.raster.minRow[3][0], kHeight - 1);
    EXPECT_EQ(builder.raster.maxRow[3][0], kHeight - 1);
    f.mpx.setValue(-1000.0f);  // 322 bins
    // The column count is limited to one more than the bins, so 1,024 requested columns shrink to
    // 323.
    EXPECT_EQ(web::buildMpxColumns(builder.raster, builder.analyser, kMpxSlot, 1024, kHeight, f.mpx), 323);
    f.mpx.setValue(-8192.0f);
    Feed empty(65536);  // nothing written yet: the window is the ring's fill
    PMpx fresh(&f.root, f.text(), 201, &empty.history);
    EXPECT_EQ(web::buildMpxColumns(builder.raster, builder.analyser, kMpxSlot, 1024, kHeight, fresh), 1024);
}

TEST(MpxRecord, ClampsAndBandWords) {
    MpxFixture f;
    f.feed.push(20000, [](int64_t i) { return 0.4f * std::sin(0.3f * static_cast<float>(i)); });
    {
        // The numbers are id, a second number, width, height and the forced flag. The group made
        // from them points into this vector, so it has to outlive the write.
        const GroupNumbers numbers{{200, 0, -1, -1, 1}};
        RecordCapture c;
        c.write(f.mpx, numbers.group(kMpxSlot, false, kMpxSlot));
        const std::vector<int> w = c.record();
        EXPECT_EQ(w[1], 5 + 6 * 1024) << "negative sizes ask for the largest view";
        EXPECT_EQ(w[4], 1024);
        EXPECT_EQ(w[5], 1023);
    }
    {
        // With a height of 0 the width is reported as 0 too, and the record is its header alone,
        // with length 5.
        const GroupNumbers numbers{{200, 0, 300, 0, 1}};
        RecordCapture c;
        c.write(f.mpx, numbers.group(kMpxSlot, false, kMpxSlot));
        EXPECT_EQ(c.record(), (std::vector<int>{2, 5, 200, 0, 0, 0, 1, 3}));
    }
    {
        // Neither forced nor changed: the stream stays untouched.
        const GroupNumbers numbers{{200, 0, 300, 100, 0}};
        RecordCapture c;
        c.write(f.mpx, numbers.group(kMpxSlot, false, kMpxSlot));
        EXPECT_TRUE(c.record().empty());
    }
    // Band words: an empty column, and a column with only its outer band.
    auto& r = web::displayBuilder().raster;
    r.clear(2);
    r.minRow[1][1] = 10;
    r.maxRow[1][1] = 50;
    EXPECT_EQ(web::bandWords(r, 0, false), (std::array<int32_t, 6>{9999, 9999, 9999, 10000, 10000, 10000}));
    // Tops come first and ends last, each end one past its row, so 50 becomes 51. The missing
    // inner bands collapse onto the outer band's top row, 10 to 11.
    EXPECT_EQ(web::bandWords(r, 1, false), (std::array<int32_t, 6>{10, 10, 10, 11, 11, 51}));
    r.minRow[1][1] = 40000;
    r.maxRow[1][1] = 40000;
    // Row 40,000 is limited to 32,767, and its end follows as 32,768.
    EXPECT_EQ(web::bandWords(r, 1, true), (std::array<int32_t, 6>{32767, 32767, 32767, 32768, 32768, 32768}));
    // The raster outlives this test, so the planted rows are removed.
    r.clear(2);
}

TEST(ReceiverRecord, MarginWordsAndColumns) {
    ModelFixture m;
    auto stats = std::make_unique<ArrivalStatistics>();
    PQelvReceiver receiver(&m.root, m.text(), 300, stats.get());
    stats->newestSlot = 2;
    // The expected words fit a division by 6,000 that drops the fraction, limited to +-10,000:
    // 5,999 gives 0, -6,001 gives -1, 60,000 gives 10 and 70,000,000 gives 10,000.
    auto set = [&](int slot, int32_t reset, int32_t normal, bool recovered, int32_t count, bool silence) {
        ArrivalSlot& s = stats->slots[static_cast<size_t>(slot)];
        s.has0 = true;
        s.min0 = reset;
        s.has1 = true;
        s.min1 = normal;
        s.has2 = recovered;
        // Set even when has2 is false: such a slot must send 32,768 for it, while the slot that
        // has it sends 123,456 / 6,000 = 20.
        s.min2 = 123456;
        s.value = count;
        // The flag travels as the top bit of the count word: a count of 3 with it set is 32,768 +
        // 3 = 32,771.
        s.flag = silence;
    };
    set(0, 60000, 5999, false, 3, true);
    set(1, -6001, 70000000, true, 0, false);
    set(1023, -70000000, 0, false, 1, false);
    const GroupNumbers three{{300, 0, 3, 100, 1}};
    RecordCapture c;
    c.write(receiver, three.group(kMpxSlot, false, kMpxSlot));
    // Slots 1023, 0 and 1: the three before the newest, oldest first.
    EXPECT_EQ(c.record(), (std::vector<int>{24, 17, 300, 0, 3, 100, 1, 1,
                                            static_cast<uint16_t>(-10000), 0, 32768, 1,  //
                                            10, 0, 32768, 32771,                         //
                                            static_cast<uint16_t>(-1), 10000, 20, 0}));
    const GroupNumbers wide{{300, 0, 1500, 300, 1}};
    RecordCapture big;
    big.write(receiver, wide.group(kMpxSlot, false, kMpxSlot));
    // 1,500 columns are cut to 1,024 of four words each: 5 + 4 * 1,024 = 4,101.
    EXPECT_EQ(big.record()[1], 4101);
    EXPECT_EQ(big.record()[4], 1024);

    // A change of the history is taken by every group and marks the widget for every view's next request.
    stats->marginRecorded = true;
    // Takes a mark that may already be pending, so that the one found below comes from the quiet
    // group's write.
    receiver.takeClientChanged(kMpxSlot);
    const GroupNumbers quiet{{300, 0, 200, 0, 0}};
    RecordCapture none;
    none.write(receiver, quiet.group(kMpxSlot, false, kMpxSlot));
    EXPECT_TRUE(none.record().empty());
    EXPECT_FALSE(stats->marginRecorded.load());
    EXPECT_TRUE(receiver.takeClientChanged(kMpxSlot));
    const GroupNumbers flat{{300, 0, 200, 0, 1}};
    RecordCapture zero;
    zero.write(receiver, flat.group(kMpxSlot, false, kMpxSlot));
    EXPECT_EQ(zero.record(), (std::vector<int>{24, 5, 300, 0, 0, 0, 1, 1}));
}

}  // namespace
