// RDS section, decoded ring and block queue, per-bin gate.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "CodecTestSupport.h"
#include "codec/DecodedMpxBuffer.h"
#include "codec/RdsSection.h"
#include "codec/SpectralGate.h"

TEST(RdsSectionReader, LayoutsFlagsAndFailures) {
    auto config = codectest::quietConfig();
    RdsSectionReader reader(*config);
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t size;
        bool ok;
        uint32_t used;
        uint32_t count;
        bool bit7;
        bool bit6;
    };
    const Case cases[] = {
        {{0x00, 0x12, 0x34}, 3, true, 3, 0, false, false},
        {{0xC0, 0, 0}, 3, true, 3, 0, true, true},
        {{0x80, 0, 0}, 3, true, 3, 0, true, false},
        {{0x40, 0, 0}, 3, true, 3, 0, false, true},
        {{0x09, 0, 0, 0xFF, 0x80, 0x7F}, 6, true, 5, 9, false, false},
        {{0x3F, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 11, true, 11, 63, false, false},
        {{0x14, 0, 0}, 3, false, 3, 0, false, false},
        {{0x14, 0, 0, 1, 2}, 5, false, 5, 0, false, false},
        {{0x14, 0, 0, 1, 2, 3}, 6, true, 6, 20, false, false},
        {{0x00, 0}, 2, false, 0, 0, false, false},
        {{}, 0, false, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        RdsSection section;
        uint32_t used = 0;
        std::vector<uint8_t> data = c.bytes;
        data.resize(16, 0);
        EXPECT_EQ(reader.read(data.data(), c.size, used, section), c.ok) << c.size;
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(section.count, c.count);
        EXPECT_EQ(section.headerBit7, c.bit7);
        EXPECT_EQ(section.headerBit6, c.bit6);
        if (!c.ok) {
            EXPECT_TRUE(section.bits.none());
        }
    }
    RdsSection section;
    uint32_t used = 0;
    const uint8_t nine[5] = {0x09, 0x80, 0x00, 0xA5, 0x80};
    ASSERT_TRUE(reader.read(nine, 5, used, section));
    EXPECT_EQ(section.phase, 0.5f);
    EXPECT_TRUE(section.bits[0]);
    EXPECT_FALSE(section.bits[1]);
    EXPECT_TRUE(section.bits[8]);
    EXPECT_FALSE(section.bits[9]);
    const uint8_t phases[2][3] = {{0, 0x00, 0x01}, {0, 0xFF, 0xFF}};
    ASSERT_TRUE(reader.read(phases[0], 3, used, section));
    EXPECT_EQ(section.phase, 0x1p-16f);
    ASSERT_TRUE(reader.read(phases[1], 3, used, section));
    EXPECT_EQ(section.phase, 65535.0f / 65536.0f);
}

TEST(DecodedMpxBuffer, OrderOfBlocksOnTheTimestampCircle) {
    const auto later = [](Timestamp a, Timestamp b) {
        DecodedBlockInfo x;
        DecodedBlockInfo y;
        x.timestamp = a;
        y.timestamp = b;
        return isLaterBlock(x, y);
    };
    EXPECT_TRUE(later(100, 4294967196u));
    EXPECT_FALSE(later(4294967196u, 100));
    EXPECT_TRUE(later(4292967296u, 2000000));
    EXPECT_TRUE(later(5000000, 4000000));
    EXPECT_FALSE(later(7, 7));

    auto buffer = std::make_unique<DecodedMpxBuffer>();
    for (Timestamp t : {Timestamp{100}, Timestamp{4294967196u}, Timestamp{5000}}) {
        DecodedBlockInfo info;
        info.timestamp = t;
        ASSERT_TRUE(buffer->pushRecord(info));
    }
    Timestamp top = 0;
    ASSERT_TRUE(buffer->peekTimestamp(top));
    EXPECT_EQ(top, 4294967196u);
    buffer->clearQueue();
    EXPECT_FALSE(buffer->peekTimestamp(top));
    DecodedBlockInfo info;
    for (size_t i = 0; i < kBlockQueueCapacity; ++i) {
        info.timestamp = i * 10;
        ASSERT_TRUE(buffer->pushRecord(info));
    }
    EXPECT_FALSE(buffer->pushRecord(info));
    EXPECT_EQ(buffer->queuedCount(), kBlockQueueCapacity);
}

TEST(DecodedMpxBuffer, ZeroStuffedWriteWrapsAtTheRingEnd) {
    auto buffer = std::make_unique<DecodedMpxBuffer>();
    std::vector<float> values[5];
    for (uint32_t p = 0; p < 5; ++p) {
        for (uint32_t k = 0; k < 640; ++k) values[p].push_back(static_cast<float>(p * 1000 + k + 1));
    }
    for (uint32_t p = 0; p < 5; ++p) {
        std::fill(buffer->ring().plane(p) + kMpxRingSize, buffer->ring().plane(p) + kMpxPlaneStride, -7.0f);
    }
    buffer->writeBlock(2 * kMpxRingSize + 2879000, {values[0].data(), values[1].data(), values[2].data(),
                                                     values[3].data(), values[4].data()},
                       640, 5);
    for (uint32_t p = 0; p < 5; ++p) {
        const float* ring = buffer->ring().plane(p);
        EXPECT_EQ(ring[2879000], values[p][0]);
        EXPECT_EQ(ring[2879001], 0.0f);
        EXPECT_EQ(ring[2879995], values[p][199]);
        EXPECT_EQ(ring[0], values[p][200]);
        EXPECT_EQ(ring[2195], values[p][639]);
        EXPECT_EQ(ring[2199], 0.0f);
        EXPECT_EQ(ring[kMpxRingSize], -7.0f) << "spare entries untouched";
    }
    DecodedBlockInfo info;
    info.timestamp = 2 * kMpxRingSize + 2879000;
    info.sampleCount = 3200;
    ASSERT_TRUE(buffer->pushRecord(info));
    std::vector<float> out[5];
    for (auto& o : out) o.assign(4096, -1.0f);
    ASSERT_TRUE(buffer->takeBlock(info, {out[0].data(), out[1].data(), out[2].data(), out[3].data(), out[4].data()},
                                  4096));
    EXPECT_EQ(out[3][1000], values[3][200]);
    EXPECT_EQ(out[3][3195], values[3][639]);
    EXPECT_EQ(out[3][3200], -1.0f);
}

// A writer that laps a reader which fell a whole ring behind overwrites the span of a block still queued:
// the reader must never get that block with the newer audio under its timestamp. A later block that
// leaves the span alone leaves the record too.
TEST(DecodedMpxBuffer, AWriterThatLapsTheReaderDropsTheRecordsOfWhatItOverwrites) {
    constexpr uint32_t kCount = 640;
    constexpr uint32_t kDecim = 5;
    constexpr uint32_t kSpan = kCount * kDecim;
    constexpr Timestamp kFirst = 2879000;  // the first block's span wraps at the ring's end
    const struct {
        const char* what;
        Timestamp second;
        bool firstKept;
    } cases[] = {
        {"the same span one ring later", kFirst + kMpxRingSize, false},
        {"half of it one ring later", kFirst + kMpxRingSize + kSpan / 2, false},
        {"the span before it, one ring later, reaching into it", kFirst + kMpxRingSize - kSpan / 2, false},
        {"one entry of it one ring later", kFirst + kMpxRingSize + kSpan - 1, false},
        {"the next span", kFirst + kSpan, true},
        {"the span right after it one ring later", kFirst + kMpxRingSize + kSpan, true},
        {"the span right before it one ring later", kFirst + kMpxRingSize - kSpan, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto buffer = std::make_unique<DecodedMpxBuffer>();
        const auto write = [&](Timestamp timestamp, float value) {
            std::vector<float> values(kCount, value);
            buffer->writeBlock(timestamp, {values.data(), values.data(), values.data(), values.data(), values.data()},
                               kCount, kDecim);
            DecodedBlockInfo info;
            info.timestamp = timestamp;
            info.sampleCount = kSpan;
            ASSERT_TRUE(buffer->pushRecord(info));
        };
        write(kFirst, 1.0f);
        write(c.second, 2.0f);
        bool firstTaken = false;
        DecodedBlockInfo info;
        std::vector<float> out[kMpxPlaneCount];
        for (auto& o : out) o.assign(kSpan, -1.0f);
        while (buffer->takeBlock(info, {out[0].data(), out[1].data(), out[2].data(), out[3].data(), out[4].data()},
                                 kSpan)) {
            const float written = info.timestamp == kFirst ? 1.0f : 2.0f;
            firstTaken = firstTaken || info.timestamp == kFirst;
            for (const auto& plane : out) {
                EXPECT_EQ(plane[0], written) << "block " << info.timestamp << " starts with another block's audio";
                EXPECT_EQ(plane[kSpan - kDecim], written) << "block " << info.timestamp << " ends with another block's audio";
            }
        }
        EXPECT_EQ(firstTaken, c.firstKept);
    }
}

TEST(SpectralGate, WorkedMagnitudesInEveryForm) {
    constexpr int32_t n = 256;
    const float a = 0.01f;
    const float k = 1.38f;
    const float threshold = a * (2 * k - 1) / k;
    alignas(64) float spectrum[n + 16];
    alignas(64) float floors[n + 16];
    const auto fill = [&] {
        for (int i = 0; i < n + 16; ++i) floors[i] = 0.0f;
        // bin 1: magnitude 3a, bin 2: 1.5a, bin 3: 0, bin 4: 10a (passes unchanged).
        floors[2] = 3 * a * 0.6f;
        floors[3] = 3 * a * 0.8f;
        floors[4] = 1.5f * a;
        floors[8] = 0.0f;
        floors[9] = -10 * a;
    };
    const auto magnitude = [&](int b) { return std::hypot(spectrum[2 * b], spectrum[2 * b + 1]); };
    auto config = codectest::quietConfig();
    std::atomic<bool> warned{false};
    for (int form = 0; form < 3; ++form) {
        fill();
        if (form == 0) {
            morebits1ch_filter::applyBinGains(a, threshold, k, spectrum, n, 0, floors, config.get(), &warned);
        } else if (form == 1) {
            morebits1ch_filter::applyBinGainsSse(a, threshold, k, spectrum, n, 0, floors);
        } else {
            codec::morebits1chGate(a, threshold, k, spectrum, n, 0, floors, config.get(), nullptr);
        }
        const float tolerance = form == 0 ? 1e-6f : 2e-3f;
        EXPECT_NEAR(magnitude(1), 2.38f * a, tolerance * a * 10) << form;
        EXPECT_NEAR(magnitude(2), 0.5f * a, tolerance * a * 10) << form;
        EXPECT_EQ(magnitude(3), 0.0f) << form;
        EXPECT_NEAR(magnitude(4), 10 * a, tolerance * a * 10) << form;
        EXPECT_NEAR(std::atan2(spectrum[3], spectrum[2]), std::atan2(0.8f, 0.6f), 1e-5) << "phase kept";
        // A later pass never goes below the floor and lowers by at most the limit.
        const float before = magnitude(1);
        if (form == 0) {
            morebits1ch_filter::applyBinGains(a / 2, threshold, k, spectrum, n, 1, floors, config.get(), &warned);
        } else if (form == 1) {
            morebits1ch_filter::applyBinGainsSse(a / 2, threshold, k, spectrum, n, 1, floors);
        } else {
            codec::morebits1chGate(a / 2, threshold, k, spectrum, n, 1, floors, config.get(), nullptr);
        }
        EXPECT_LE(magnitude(1), before * 1.001f);
        EXPECT_EQ(magnitude(3), 0.0f);
    }
    EXPECT_TRUE(warned.load());
}
