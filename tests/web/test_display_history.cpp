// The display readers beside a running sample writer: they never wait for it, skip what is being
// replaced, and the ring grows under them. Meant for the thread sanitizer as much as for the results.
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "test_display_support.h"
#include "fft/Fft.h"
#include "params/PDisplay.h"
#include "web/DisplayMpx.h"
#include "web/WaveDisplay.h"

namespace {

using displaytest::Feed;

TEST(DisplayHistory, ReadersBesideTheWriterWhileTheRingGrows) {
    fftInitAllOrders();
    ModelFixture m;
    Feed feed(52672);
    PWave wave(&m.root, m.text(), 1, &feed.history, nullptr, false, 0.025f, true, nullptr, nullptr, nullptr);
    PMpx mpx(&m.root, m.text(), 2, &feed.history);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> blocks{0};

    // The sound-card side: 256-sample blocks of a 1 kHz tone at half scale, in real time.
    std::thread writer([&] {
        std::vector<float> block(256);
        int64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            for (float& s : block) {
                s = 0.5f * std::sin(static_cast<float>(n++ % 192) * (2.0f * 3.14159265f / 192.0f));
            }
            feed.hook.processSamples(block.data(), static_cast<int32_t>(block.size()));
            blocks.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::microseconds(1333));
        }
    });
    // Another request reading the peak while the builds grow and replace the ring.
    std::atomic<float> largestPeak{0.0f};
    std::thread peaks([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            const float p = web::wavePeak(feed.history);
            if (p > largestPeak.load()) {
                largestPeak.store(p);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });

    auto waitBlocks = [&](int64_t count) {
        const int64_t target = blocks.load() + count;
        while (blocks.load() < target) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    auto raster = std::make_unique<web::ColumnRaster>();
    web::MpxAnalyser analyser;
    const float spans[] = {0.025f, 0.2f, 0.5f};
    int built = 0;
    for (const float span : spans) {
        wave.setValue(span);
        bool ok = false;
        for (int attempt = 0; attempt < 200 && !ok; ++attempt) {
            waitBlocks(4);
            ok = web::buildWaveColumns(*raster, 3, 800, 120, wave, attempt % 2 == 0);
            web::buildMpxColumns(*raster, analyser, 3, 1024, 200, mpx);
        }
        EXPECT_TRUE(ok) << "span " << span;
        built += ok ? 1 : 0;
        EXPECT_GE(feed.history.historySize.load(), static_cast<int32_t>(span * 192000.0f) + web::kHistoryMargin);
    }
    stop.store(true);
    writer.join();
    peaks.join();
    EXPECT_EQ(built, 3);
    EXPECT_NEAR(largestPeak.load(), 16384.0f, 20.0f);
    EXPECT_LE(feed.history.historySize.load(), SampleHistoryRing::kMaximumSize + 28672 + 16);
}

// Each reader copies from the ring on its own thread; only then does the writer, on another thread, come
// round to the samples it read. Nothing orders the two but a relaxed flag, which gives the thread
// sanitizer no happens-before: plain sample accesses on either side are reported as the race they are.
TEST(DisplayHistory, TheWriterComesRoundToWhatAReaderJustRead) {
    fftInitAllOrders();
    ModelFixture m;
    constexpr int32_t kRing = 131072;  // longer than any window asked for here: no growth
    Feed feed(kRing);
    PWave wave(&m.root, m.text(), 1, &feed.history, nullptr, false, 0.025f, true, nullptr, nullptr, nullptr);
    PMpx mpx(&m.root, m.text(), 2, &feed.history);
    auto raster = std::make_unique<web::ColumnRaster>();
    web::MpxAnalyser analyser;
    const std::pair<const char*, std::function<bool()>> readers[] = {
        {"peak", [&] { return web::wavePeak(feed.history) > 0.0f; }},
        {"wave", [&] { return web::buildWaveColumns(*raster, 3, 800, 120, wave, true); }},
        {"mpx", [&] { return web::buildMpxColumns(*raster, analyser, 3, 1024, 200, mpx) > 0 && raster->samples[0] != 0.0f; }},
    };
    const auto tone = [](int64_t i) { return 0.5f * std::sin(static_cast<float>(i % 192) * (2.0f * 3.14159265f / 192.0f)); };
    feed.push(kRing, tone);
    for (const auto& [name, read] : readers) {
        std::atomic<bool> readDone{false};
        bool readOk = false;
        std::thread reader([&] {
            readOk = read();
            readDone.store(true, std::memory_order_relaxed);
        });
        std::thread writer([&] {
            while (!readDone.load(std::memory_order_relaxed)) {
                std::this_thread::yield();
            }
            feed.push(kRing, tone);
        });
        reader.join();
        writer.join();
        EXPECT_TRUE(readOk) << name;
    }
    EXPECT_EQ(feed.history.historySize.load(), kRing);
}

TEST(DisplayHistory, ARegisteredReaderHoldsTheOldRing) {
    Feed feed(52672);
    feed.history.requestedLength.store(70336);
    feed.push(1024, [](int64_t) { return 0.25f; });
    feed.history.maintain();  // prepares the larger ring
    const float* old = feed.history.ring.load();
    feed.push(1024, [](int64_t) { return 0.25f; });  // the writer adopts it
    const float* grown = feed.history.ring.load();
    EXPECT_NE(grown, old) << "readers see the new block at once";
    EXPECT_EQ(feed.history.historySize.load(), 52672) << "but its length only when the old ring is released";

    ASSERT_TRUE(feed.history.beginRead(4));
    feed.history.maintain();
    EXPECT_EQ(feed.history.historySize.load(), 52672) << "not while a reader is registered";
    EXPECT_FALSE(feed.history.beingReplaced.load());
    feed.history.endRead(4);
    feed.history.maintain();
    EXPECT_EQ(feed.history.historySize.load(), 99024);

    // A copy is refused when the writer may have come round to the window meanwhile.
    const uint32_t written = feed.history.samplesWritten.load();
    feed.push(99024 - 5000, [](int64_t) { return 0.25f; });
    EXPECT_FALSE(feed.history.overtaken(written, 5000, 99024));
    feed.push(1, [](int64_t) { return 0.25f; });
    EXPECT_TRUE(feed.history.overtaken(written, 5000, 99024));

    // While the keeper replaces the ring, a reader is turned away instead of waiting.
    feed.history.beingReplaced.store(true);
    EXPECT_FALSE(feed.history.beginRead(4));
    EXPECT_EQ(feed.history.readerCount[4].load(), 0);
    feed.history.beingReplaced.store(false);
    EXPECT_TRUE(feed.history.beginRead(4));
    feed.history.endRead(4);
}

}  // namespace
