#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "ModulatorRig.h"
#include "support/CaptureSink.h"

namespace {


double silent(double) { return 0.0; }

// A decoded block longer than 4,096 samples is processed whole (up to the rings' 16,384); a longer one
// is dropped like a ring overflow, and the next block continues without another reset.
TEST(ModulatorSoundForms, BlocksLongerThan4096) {
    mpxtest::ModulatorRig<1024> rig;
    auto tone = [](double s) { return 0.3 * std::cos(2 * std::numbers::pi * 1000.0 * s); };
    rig.block(6000, tone, tone);
    EXPECT_EQ(rig.modulator->nextTimestamp(), 6000u);
    rig.block(4096, tone, tone);
    const size_t before = rig.mpx.size();
    EXPECT_GT(before, 9000u);
    rig.block(20000, tone, tone);
    EXPECT_EQ(rig.modulator->nextTimestamp(), 30096u);
    EXPECT_EQ(rig.modulator->nextRdsTimestamp(), 30096u);
    for (int i = 0; i < 3; ++i) {
        rig.block(4096, tone, tone);
    }
    EXPECT_EQ(rig.modulator->nextTimestamp(), 30096u + 3 * 4096u);
    EXPECT_GT(rig.mpx.size(), before + 8000);
}

// A gap in the RDS input far larger than any ring primes silence only while frames can run: once the ring
// refuses zeros and no frame can run, the rest of the gap is skipped at once.
TEST(ModulatorSoundForms, RdsPrimingIsBounded) {
    auto config = mpxtest::makeConfig();
    auto capture = std::make_shared<testsupport::CaptureSink>();
    config->logger().addSink(capture);
    config->logger().enable();
    auto modulator = std::make_unique<mpx::MPXModulator<8192>>(config.get());
    std::vector<float> rds(100, 0.0f);
    const uint64_t far = 0x7FFF0000u;  // about 2^31 samples ahead of the expected timestamp 0
    modulator->addRdsSamples(rds.data(), 100, far, 1.0f);
    config->logger().stop();
    int refusals = 0;
    for (const std::string& line : capture->lines()) {
        refusals += line.find("Buffer too full") != std::string::npos ? 1 : 0;
    }
    // Two refused writes: the chunk that found the ring full, and the block after the gap.
    EXPECT_LE(refusals, 3);
    // The chunk after the gap could not be stored (the ring is full of primed silence), so the short store
    // reset the modulator to the next block's timestamp.
    EXPECT_EQ(modulator->nextRdsTimestamp(), modulator->nextTimestamp());
    // And an ordinary small gap is primed exactly.
    mpx::MPXModulator<1024> small(config.get());
    small.addRdsSamples(rds.data(), 100, 500, 1.0f);
    EXPECT_EQ(small.nextRdsTimestamp(), 600u);
}

// After a reset the first frame overlap-adds onto a cleared tail: the read-out, which multiplies those
// samples by up to 100,000, shows no stale programme.
TEST(ModulatorSoundForms, NoStaleOverlapAfterReset) {
    for (bool longFrame : {false, true}) {
        SCOPED_TRACE(longFrame);
        mpxtest::ModulatorRig<8192> rig(longFrame);
        auto loud = [](double s) { return 0.8 * std::sin(2 * std::numbers::pi * 3000.0 * s); };
        for (int i = 0; i < 12; ++i) {
            rig.block(4096, loud, loud);
        }
        // Jump forwards: the modulator resets to the new timestamp.
        rig.ts += 100000;
        rig.mpx.clear();
        rig.phase.clear();
        rig.modulator->restartPending = true;
        for (int i = 0; i < 6; ++i) {
            rig.block(4096, silent, silent);
        }
        ASSERT_GT(rig.mpx.size(), 512u);
        float peak = 0.0f;
        for (size_t i = 0; i < 512; ++i) {
            peak = std::max(peak, std::fabs(rig.mpx[i]));
        }
        // Only the pilot (0.09) is left in a silent programme.
        EXPECT_LT(peak, 0.1f);
    }
}

// The first block resets the modulator to its timestamp; read-outs then report consecutive timestamps
// that wrap past 2^32 with the stream's 32-bit counter.
TEST(ModulatorOutput, TimestampsFollowTheStreamAcrossTheWrap) {
    mpxtest::ModulatorRig<1024> rig;
    rig.ts = 4294967000u - 4 * 4096u;
    for (int i = 0; i < 10; ++i) {
        rig.block(4096, silent, silent);
    }
    ASSERT_GT(rig.reads.size(), 2u);
    EXPECT_EQ(rig.reads.front().timestamp, 4294967000u - 4 * 4096u);
    uint64_t next = rig.reads.front().timestamp;
    bool wrapped = false;
    for (const auto& r : rig.reads) {
        EXPECT_EQ(r.timestamp, next);
        wrapped = wrapped || r.timestamp < 4096u * 8;
        next = static_cast<uint32_t>(r.timestamp + r.count);
    }
    EXPECT_TRUE(wrapped);
    EXPECT_EQ(rig.modulator->nextTimestamp(), static_cast<uint32_t>(4294967000u + 6 * 4096u));
}

// Which RDS blocks are older (skipped) and which are newer (the gap primed with silence), across the
// wrap of the 32-bit stream counter.
TEST(ModulatorRdsInput, OrderOfBlocksAcrossTheWrap) {
    struct Case {
        uint32_t expected;
        uint32_t timestamp;
        bool primed;
    };
    const Case cases[] = {
        {1000u, 20000u, true},          {4294967000u, 100u, true},       {100u, 4294967000u, false},
        {4294967295u, 2879999u, true},  {4294967295u, 2880000u, false},  {0u, 2880001u, true},
        {3000000u, 0u, false},          {1000u, 1001u, true},            {1000u, 999u, false},
    };
    auto config = mpxtest::makeConfig();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.expected << " " << c.timestamp);
        auto modulator = std::make_unique<mpx::MPXModulator<1024>>(config.get());
        modulator->reset(c.expected);
        float none = 0.0f;
        modulator->addRdsSamples(&none, 0, c.timestamp, 1.0f);
        EXPECT_EQ(modulator->nextRdsTimestamp(), c.primed ? c.timestamp : c.expected);
    }
}

// A frame runs only once both the RDS input and the carriers hold a whole frame; each frame makes one
// hop of output readable.
TEST(ModulatorFrameStep, GuardAndHop) {
    auto config = mpxtest::makeConfig();
    mpx::MPXModulator<1024> m(config.get());
    std::vector<float> planes(5 * 1100, 0.0f);
    m.process(0, planes.data(), 1100, 1024, 0.0, 1024, 1.0f);
    EXPECT_EQ(m.outputAvailable(), 0u);
    std::vector<float> rds(1024, 0.0f);
    m.addRdsSamples(rds.data(), 1023, 0, 1.0f);
    EXPECT_EQ(m.outputAvailable(), 0u);
    m.addRdsSamples(rds.data(), 1, 1023, 1.0f);
    EXPECT_EQ(m.outputAvailable(), 512u);
    EXPECT_FALSE(m.processBlock(1.0f));
    m.process(1024, planes.data(), 1100, 1024, 0.0, 2048, 1.0f);
    m.addRdsSamples(rds.data(), 1024, 1024, 1.0f);
    EXPECT_EQ(m.outputAvailable(), 1536u);  // two more frames: 512 + 1024 new samples per ring, hop 512
}

// The read-out after a restart limits the faded-in samples to -1 .. 1, and a sample that is not a number
// leaves as -1: a NaN never reaches the card from the restart fade.
TEST(ModulatorOutput, RestartReadOutTurnsNaNIntoMinusOne) {
    mpxtest::ModulatorRig<1024> rig;
    auto broken = [](double) { return std::nan(""); };
    ASSERT_TRUE(rig.modulator->restartPending);
    for (int i = 0; i < 3 && rig.reads.empty(); ++i) {
        rig.block(4096, broken, broken);
    }
    ASSERT_FALSE(rig.reads.empty());
    const uint32_t first = rig.reads.front().count;
    ASSERT_GT(first, 0u);
    ASSERT_TRUE(std::isnan(rig.mpx.back())) << "the programme is NaN throughout";
    const uint32_t faded = std::min<uint32_t>(first, mpx::MPXModulator<1024>::kTaper);
    for (uint32_t i = 0; i < faded; ++i) {
        ASSERT_EQ(rig.mpx[i], -1.0f) << i;
    }
}

}  // namespace
