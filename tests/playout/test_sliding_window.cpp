#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "PlayoutTestSupport.h"
#include "mpx/SlidingWindowBuffer.h"

namespace {

using playouttest::TestConfig;

std::vector<float> ramp(uint32_t n, float start) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// One step of a scripted sequence on a 32-slot ring: a write of `count` samples (continuing a ramp) or a
// read of count / slide, with what must come back and the log line it must cause.
struct Step {
    bool isWrite;
    uint32_t count;
    uint32_t slide;
    uint32_t result;
    float firstValue;  // value of the first sample read (reads with result > 0)
    uint32_t availableAfter;
    const char* logLine;  // "" when none
};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

class SlidingWindowScript : public ::testing::TestWithParam<Script> {};

TEST_P(SlidingWindowScript, FollowsTheScript) {
    TestConfig config;
    mpx::SlidingWindowBuffer ring(config.config.get(), "Test.ring", 32);
    float next = 0.0f;
    for (const Step& step : GetParam().steps) {
        if (step.isWrite) {
            const auto data = ramp(step.count, next);
            const uint32_t stored = ring.write(data.data(), step.count);
            EXPECT_EQ(stored, step.result);
            next += static_cast<float>(stored);
        } else {
            std::vector<float> out(step.count, -7.0f);
            const uint32_t copied = ring.read(out.data(), step.count, step.slide);
            EXPECT_EQ(copied, step.result);
            for (uint32_t i = 0; i < step.count; ++i) {
                // Copied samples continue the ramp in order (also across the end of the storage); the
                // rest is zeros.
                EXPECT_EQ(out[i], i < copied ? step.firstValue + static_cast<float>(i) : 0.0f) << i;
            }
        }
        EXPECT_EQ(ring.available(), step.availableAfter);
        const auto lines = config.takeLines();
        if (step.logLine[0] == '\0') {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], step.logLine);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlidingWindowScript,
    ::testing::Values(
        Script{"EmptyRead",
               {{false, 8, 8, 0, 0, 0, "4:Buffer empty, but 8 samples requested @ Test.ring (reading 0 instead, sliding size 8)"}}},
        Script{"CountZero", {{true, 4, 0, 4, 0, 4, ""}, {false, 0, 0, 0, 0, 4, ""}}},
        Script{"SlideZeroKeepsSamples", {{true, 5, 0, 5, 0, 5, ""}, {false, 5, 0, 5, 0, 5, ""}, {false, 5, 5, 5, 0, 0, ""}}},
        Script{"OverlappingFrames",
               {{true, 16, 0, 16, 0, 16, ""}, {false, 16, 12, 16, 0, 4, ""}, {true, 12, 0, 12, 0, 16, ""},
                {false, 16, 12, 16, 12, 4, ""}}},
        Script{"ShortReadConsumesAll",
               {{true, 3, 0, 3, 0, 3, ""},
                {false, 8, 8, 3, 0, 0, "4:Buffer empty, but 8 samples requested @ Test.ring (reading 3 instead, sliding size 8)"}}},
        Script{"WrapKeepsOrder",
               {{true, 28, 0, 28, 0, 28, ""}, {false, 28, 28, 28, 0, 0, ""}, {true, 10, 0, 10, 0, 10, ""},
                {false, 10, 10, 10, 28, 0, ""}}},
        Script{"FullWriteRefused",
               {{true, 32, 0, 32, 0, 32, ""},
                {true, 4, 0, 0, 0, 32, "4:Buffer too full: cannot write 4 samples @ Test.ring (writing 0)"}}},
        Script{"PartialWriteStoresFree",
               {{true, 30, 0, 30, 0, 30, ""},
                {true, 5, 0, 2, 0, 32, "4:Buffer too full: cannot write 5 samples @ Test.ring (writing 2)"},
                {false, 32, 32, 32, 0, 0, ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SlidingWindowBuffer, ResetEmptiesWithoutClearing) {
    TestConfig config;
    mpx::SlidingWindowBuffer ring(config.config.get(), "Test.ring", 32);
    const auto data = ramp(10, 1.0f);
    ring.write(data.data(), 10);
    ring.empty();
    EXPECT_EQ(ring.available(), 0u);
    // An overlap-add after the reset adds onto what the slots still hold.
    const std::vector<float> frame(8, 1.0f);
    ring.writeOverlapAdd(frame.data(), 8, 4);
    std::vector<float> out(4);
    ring.read(out.data(), 4, 4);
    EXPECT_EQ(out, (std::vector<float>{2.0f, 3.0f, 4.0f, 5.0f}));
}

struct OverlapCase {
    const char* name;
    uint32_t capacity;
    uint32_t length;
    uint32_t hop;
    uint32_t unreadBefore;  // samples written (plainly) and left unread before the frame
    bool accepted;
};

class OverlapAddCase : public ::testing::TestWithParam<OverlapCase> {};

void runOverlapCase(const OverlapCase& c, TestConfig& config) {
    mpx::SlidingWindowBuffer ring(config.config.get(), "Test.ola", c.capacity);
    const auto filler = ramp(c.unreadBefore, 100.0f);
    ring.write(filler.data(), c.unreadBefore);
    const auto frame = ramp(c.length, 1.0f);
    ring.writeOverlapAdd(frame.data(), c.length, c.hop);
    EXPECT_EQ(ring.writeCount(), c.unreadBefore + (c.accepted ? c.hop : 0));
    const auto lines = config.takeLines();
    if (c.accepted) {
        EXPECT_TRUE(lines.empty());
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "4:Buffer too full: cannot write " + std::to_string(c.length) + " samples in sliding window @ Test.ola");
    }
}

TEST_P(OverlapAddCase, AcceptsOnlyWholeFrames) {
    TestConfig config;
    runOverlapCase(GetParam(), config);
}

INSTANTIATE_TEST_SUITE_P(Cases, OverlapAddCase,
                         ::testing::Values(OverlapCase{"CapacityEqualsFrameEmpty", 16, 16, 12, 0, true},
                                           OverlapCase{"CapacityEqualsFrameOneUnread", 16, 16, 12, 1, false},
                                           OverlapCase{"HalfFrameReadable", 32, 16, 12, 16, true},
                                           OverlapCase{"OneMoreThanHalf", 32, 16, 12, 17, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SlidingWindowBuffer, OverlapAddSumsTailAndHeadAcrossTheEnd) {
    TestConfig config;
    mpx::SlidingWindowBuffer ring(config.config.get(), "Test.ola", 48);
    const uint32_t length = 16;
    const uint32_t hop = 12;
    std::vector<float> seen;
    std::vector<float> expected(200, 0.0f);
    // Frames f_k[i] = 1000 k + i; the readable stream is the overlap-add of all frames at hop 12.
    for (uint32_t k = 0; k < 10; ++k) {
        const auto frame = ramp(length, 1000.0f * static_cast<float>(k));
        for (uint32_t i = 0; i < length; ++i) {
            expected[k * hop + i] += frame[i];
        }
        ring.writeOverlapAdd(frame.data(), length, hop);
        std::vector<float> out(hop);
        ASSERT_EQ(ring.read(out.data(), hop, hop), hop);
        seen.insert(seen.end(), out.begin(), out.end());
    }
    // 48 is not a multiple of 12 + 4 overlap, so heads and rests cross the end of the slots.
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], expected[i]) << i;
    }
}

TEST(FiveChannelSlidingWindowBuffer, PlanesStayInStepAndWrap) {
    TestConfig config;
    constexpr size_t kStride = 20000;
    auto ring = std::make_unique<mpx::SlidingWindowBuffer>(config.config.get(), "MPXModulator.mpxAudioFrameInputBuffer", 16384, 5);
    std::vector<float> source(5 * kStride);
    std::vector<float> frame(5 * kStride);
    uint32_t written = 0;
    uint32_t read = 0;
    for (int block = 0; block < 12; ++block) {
        const uint32_t count = 3000;
        for (uint32_t k = 0; k < 5; ++k) {
            for (uint32_t i = 0; i < count; ++i) {
                source[k * kStride + i] = static_cast<float>(k * 1000000 + written + i);
            }
        }
        ASSERT_EQ(ring->write(source.data(), count, kStride), count);
        written += count;
        while (ring->available() >= 8192) {
            ring->read(frame.data(), 8192, 7680, kStride);
            for (uint32_t k = 0; k < 5; ++k) {
                EXPECT_EQ(frame[k * kStride], static_cast<float>(k * 1000000 + read));
                EXPECT_EQ(frame[k * kStride + 8191], static_cast<float>(k * 1000000 + read + 8191));
            }
            read += 7680;
        }
    }
    EXPECT_TRUE(config.takeLines().empty());
}

TEST(FiveChannelSlidingWindowBuffer, FullAndEmptyEdges) {
    TestConfig config;
    constexpr size_t kStride = 17000;
    auto ring = std::make_unique<mpx::SlidingWindowBuffer>(config.config.get(), "MPXModulator.mpxAudioFrameInputBuffer", 16384, 5);
    std::vector<float> planes(5 * kStride, 1.0f);
    EXPECT_EQ(ring->write(planes.data(), 0, kStride), 0u);
    EXPECT_TRUE(config.takeLines().empty());
    std::vector<float> out(5 * kStride, 9.0f);
    ring->read(out.data(), 100, 100, kStride);
    for (uint32_t k = 0; k < 5; ++k) {
        EXPECT_EQ(out[k * kStride + 99], 0.0f);
    }
    EXPECT_EQ(config.takeLines(), (std::vector<std::string>{
                                      "4:Buffer empty, but 100 samples requested @ MPXModulator.mpxAudioFrameInputBuffer "
                                      "(reading 0 instead, sliding size 100)"}));
    EXPECT_EQ(ring->write(planes.data(), 16384, kStride), 16384u);
    EXPECT_EQ(ring->write(planes.data(), 10, kStride), 0u);
    EXPECT_EQ(config.takeLines(), (std::vector<std::string>{
                                      "4:Buffer too full: cannot write 10 samples @ MPXModulator.mpxAudioFrameInputBuffer "
                                      "(writing 0)"}));
}

}  // namespace
