// The multiplex display windows and transforms with the window block, at every length it shows.
#include <cmath>
#include <numbers>
#include <vector>

#include "test_display_support.h"
#include "fft/Fft.h"
#include "mpx/BlackmanHarris.h"
#include "params/PDisplay.h"
#include "web/DisplayRecords.h"

namespace {

using displaytest::Feed;

struct WindowFixture : ModelFixture {
    WindowFixture() : feed(200000), mpx(&root, text(), 200, &feed.history) { fftInitAllOrders(); }
    Feed feed;
    PMpx mpx;
};

// The spectrum of a display of n samples is the block's window on the samples, then the block's transform:
// the display keeps no window of its own. Lengths above the block's two-channel frame (8,192) included.
TEST(MpxWindowBlock, TheDisplayUsesTheWindowBlockOfItsLength) {
    for (const int32_t n : {2048, 8192, 65536}) {
        SCOPED_TRACE(n);
        WindowFixture f;
        auto tone = [](int64_t i) {
            return static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 19000.0 * static_cast<double>(i) / 192000.0));
        };
        f.feed.push(n + 4096, tone);
        f.mpx.setValue(-static_cast<float>(n));
        auto& builder = web::displayBuilder();
        std::lock_guard<std::mutex> lock(builder.mutex);
        web::buildMpxColumns(builder.raster, builder.analyser, 9, 1024, 300, f.mpx);
        const mpx::BlackmanHarris& block = builder.analyser.windowBlock();
        const int order = static_cast<int>(std::lround(std::log2(n)));
        EXPECT_EQ(block.fftOrder, order);
        EXPECT_EQ(block.taperLength, n / 2);
        EXPECT_NEAR(block.window[0], 0.0003628, 1e-7);

        // The same window and transform by hand on the same samples: the rows agree.
        const int64_t last = f.feed.written - 1 - 256;
        std::vector<float> samples(static_cast<size_t>(n) + 2, 0.0f);
        for (int32_t i = 0; i < n; ++i) {
            samples[static_cast<size_t>(i)] = tone(last - n + 1 + i) * 32768.0f;
        }
        std::vector<float> again(static_cast<size_t>(n) / 2 + 1);
        const float* shown = builder.analyser.rowScratch();
        const std::vector<float> rows(shown, shown + n / 2);
        web::MpxAnalyser analyser;
        const int32_t bins = analyser.binRows(samples.data(), n, 300, again.data());
        ASSERT_GT(bins, 0);
        EXPECT_EQ(analyser.windowBlock().fftOrder, order);
        for (int32_t k = 0; k < bins; ++k) {
            ASSERT_NEAR(again[static_cast<size_t>(k)], rows[static_cast<size_t>(k)], 1e-3) << k;
        }
        // The pilot's bins reach the top part of the view.
        const int32_t pilotBin = static_cast<int32_t>(19000.0 * n / 192000.0);
        EXPECT_LT(rows[static_cast<size_t>(pilotBin + 1)], 100.0f);
    }
}

}  // namespace
