// The interface sample hook and its scaled append.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "codec/SampleHook.h"

TEST(ScaledAppend, PlainAndSseFormsAgreeAndScale) {
    alignas(16) float src[12] = {1.0f, -0.5f, 2.0f, -0.0f, 0.25f, 3.0f, 1.5f, -1.0f, 0.1f, 0.2f, 0.3f, 0.4f};
    alignas(16) float a[16] = {};
    alignas(16) float b[16] = {};
    int32_t pa = 4;
    int32_t pb = 4;
    appendScaledSamples(8, 4, &pa, src, a);
    appendScaledSamplesSse(8, 4, &pb, src, b);
    EXPECT_EQ(pa, 12);
    EXPECT_EQ(pb, 12);
    EXPECT_EQ(std::memcmp(a, b, sizeof(a)), 0);
    int32_t p = 0;
    appendScaledSamplesSse(3, 0, &p, src, a);  // not a multiple of 4: the plain loop
    EXPECT_EQ(a[0], 32768.0f);
    EXPECT_EQ(a[1], -16384.0f);
    EXPECT_EQ(a[2], 65536.0f);
    appendScaledSamples(1, 3, &p, src, a);
    EXPECT_TRUE(std::signbit(a[3]));
    EXPECT_EQ(a[6], 1.5f * 32768.0f);
}

TEST(InterfaceSampleHook, AppendsWrapsSignalsAndKeepsReadPosition) {
    auto ring = std::make_shared<SampleHistoryRing>(64);
    OldSamples display;
    InterfaceSampleHook hook(ring, &display);
    std::vector<float> block(200);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i) / 1000.0f;
    hook.processSamples(block.data(), 0);
    EXPECT_EQ(ring->writePos.load(), 0);
    EXPECT_EQ(ring->clientSignals[30].load(), 1u) << "events even for an empty block";
    hook.processSamples(block.data(), 64);  // ends exactly at the ring end
    EXPECT_EQ(ring->writePos.load(), 0);
    EXPECT_EQ(ring->wrapCount.load(), 1);
    hook.processSamples(block.data(), 200);  // longer than the ring: wraps several times
    EXPECT_EQ(ring->writePos.load(), 200 % 64);
    EXPECT_EQ(ring->wrapCount.load(), 1 + 3);
    EXPECT_EQ(ring->readPos.load(), ring->writePos.load());
    EXPECT_EQ(ring->samples.load()[(200 - 1) % 64], block[199] * 32768.0f);
    EXPECT_EQ(display.historySize.load(), 64);
    EXPECT_EQ(display.clientAdvance[0].load(), 64);
    ring->commitInProgress.store(true);
    hook.processSamples(block.data(), 10);
    EXPECT_EQ(ring->writePos.load(), 200 % 64) << "nothing appended while a commit runs";
    EXPECT_EQ(ring->clientSignals[0].load(), 4u);
    ring->commitInProgress.store(false);
}

TEST(InterfaceSampleHook, GrowthIsPreparedOffTheCallbackAndCapped) {
    auto ring = std::make_shared<SampleHistoryRing>(52672);
    OldSamples display;
    InterfaceSampleHook hook(ring, &display);
    std::vector<float> block(1000, 0.5f);
    display.requestedLength.store(66560);
    hook.processSamples(block.data(), 1000);
    EXPECT_FALSE(ring->ringGrown.load()) << "the callback never allocates";
    ring->prepareGrowth();
    hook.processSamples(block.data(), 1000);
    ASSERT_TRUE(ring->ringGrown.load());
    EXPECT_EQ(ring->newCapacity.load(), 95248);
    EXPECT_EQ(ring->ringSize.load(), 52672) << "wraps at the old size until the commit";
    EXPECT_EQ(ring->samples.load()[999], 16384.0f) << "old samples copied";
    EXPECT_EQ(ring->samples.load()[60000], SampleHistoryRing::kFillValue);
    EXPECT_TRUE(ring->commitRingGrowth());
    EXPECT_EQ(ring->ringSize.load(), 95248);
    // A request beyond 15 s is capped.
    display.requestedLength.store(2'000'000'000);
    hook.processSamples(block.data(), 10);
    ring->prepareGrowth();
    hook.processSamples(block.data(), 10);
    ASSERT_TRUE(ring->commitRingGrowth());
    EXPECT_EQ(ring->ringSize.load(), ((SampleHistoryRing::kMaximumSize + 16) & ~15) + 28672);
}

TEST(InterfaceSampleHook, ReadersRunBesideTheCallback) {
    auto ring = std::make_shared<SampleHistoryRing>(4096);
    OldSamples display;
    InterfaceSampleHook hook(ring, &display);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint32_t seen = 0;
        while (!stop.load()) {
            seen = ring->waitForClientData(3, seen, 5);
            display.requestedLength.store(8000);
            ring->prepareGrowth();
            ring->commitRingGrowth();
        }
    });
    std::vector<float> block(256, 0.25f);
    for (int i = 0; i < 2000; ++i) hook.processSamples(block.data(), 256);
    stop.store(true);
    reader.join();
    EXPECT_GE(ring->ringSize.load(), 4096);
}
