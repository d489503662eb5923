#include <gtest/gtest.h>

#include <cmath>

#include "ClosedLoopSupport.h"
#include "EncoderClock.h"
#include "Rds.h"
#include "codec/BitIo.h"

namespace {

using namespace streamgen;
using streamgentest::receiverSyndrome;

TEST(Rds, BlocksCarryTheOffsetSyndromesOfTheStandard) {
    struct Case {
        RdsOffset offset;
        uint32_t syndrome;
    };
    const Case cases[] = {{RdsOffset::A, 0x3D8}, {RdsOffset::B, 0x3D4}, {RdsOffset::C, 0x25C},
                          {RdsOffset::CPrime, 0x3CC}, {RdsOffset::D, 0x258}};
    for (const Case& c : cases) {
        for (uint32_t info : {0x0000u, 0xFFFFu, 0xC0DEu, 0x1234u, 0x0408u, 0x5341u}) {
            EXPECT_EQ(receiverSyndrome(rdsBlock(static_cast<uint16_t>(info), c.offset)), c.syndrome)
                << std::hex << info;
        }
    }
}

TEST(Rds, CheckwordIsTheRemainderOfTheGenerator) {
    EXPECT_EQ(rdsCheckword(0x0000), 0x000);
    // x^15 * x^10 mod g: a single information bit gives a known remainder, and the code is linear.
    EXPECT_EQ(rdsCheckword(0x0001), 0x1B9);  // x^10 mod g = x^8+x^7+x^5+x^4+x^3+1
    EXPECT_EQ(rdsCheckword(0x1234) ^ rdsCheckword(0x00FF), rdsCheckword(0x1234 ^ 0x00FF));
    EXPECT_EQ(rdsBlock(0x0000, RdsOffset::A), 0x0FCu);
}

TEST(Rds, Group0ACarriesPiAndTheNameInFourSegments) {
    RdsProgramme programme;
    programme.pi = 0xD3C2;
    programme.ps = "RADIO";
    programme.pty = 10;
    programme.tp = true;
    std::string name;
    for (unsigned segment = 0; segment < 4; ++segment) {
        const auto g = rdsGroup0A(programme, segment);
        EXPECT_EQ(g[0], 0xD3C2);
        EXPECT_EQ(g[1] >> 11, 0u) << "group type 0A";
        EXPECT_EQ((g[1] >> 10) & 1u, 1u);
        EXPECT_EQ((g[1] >> 5) & 0x1Fu, 10u);
        EXPECT_EQ(g[1] & 3u, segment);
        name += static_cast<char>(g[3] >> 8);
        name += static_cast<char>(g[3] & 0xFF);
    }
    EXPECT_EQ(name, "RADIO   ");
}

// Undoes the differential coding and finds the groups again by their syndromes, as a receiver does.
TEST(Rds, BitStreamDecodesBackToTheGroups) {
    RdsProgramme programme;
    programme.ps = "STREAM 1";
    RdsBitSource source(programme);
    std::vector<int> bits;
    for (int i = 0; i < 104 * 8; ++i) {
        bits.push_back(source.nextBit() ? 1 : 0);
    }
    const streamgentest::RdsReception reception = streamgentest::receiveRds(bits);
    EXPECT_TRUE(reception.allValid);
    EXPECT_EQ(reception.groups, 8);
    EXPECT_EQ(reception.pi, programme.pi);
    EXPECT_EQ(reception.name, "STREAM 1");
}

TEST(Rds, SectionLayoutIsHeaderPhaseThenBits) {
    RdsSectionFields fields;
    fields.headerBit7 = true;
    fields.phaseWord = 0x8001;
    fields.bits = {true, false, true, true, false, false, false, true, true};
    const Bytes section = writeRdsSection(fields);
    ASSERT_EQ(section.size(), 5u);  // (9 + 31) / 8
    EXPECT_EQ(section[0], 0x80 | 9);
    EXPECT_EQ(section[1], 0x80);
    EXPECT_EQ(section[2], 0x01);
    EXPECT_EQ(section[3], 0xB1);
    EXPECT_EQ(section[4], 0x80);
    EXPECT_EQ(writeRdsSection({}).size(), 3u);
}

// The decoder's regenerator puts the last bit boundary (phase mod 0.5) + bit7/2 + bit6/2 bit periods
// before the block's end and inverts the polarity by bit7 xor bit6 xor (phase >= 0.5). The scheduler's
// sections must place every boundary where the encoder clock has it, with unchanged polarity.
TEST(Rds, SchedulerSectionsFollowTheEncoderBitClock) {
    for (double offset : {0.0, 3.0, -9.0}) {
        const EncoderClock clock(offset);
        RdsScheduler scheduler(clock, RdsProgramme{});
        uint64_t start = 0;
        uint64_t bits = 0;
        for (int packet = 0; packet < 400; ++packet) {
            const uint32_t duration = packet % 3 == 0 ? 2040 : 1920;
            const RdsSectionFields s = scheduler.next(start, duration);
            bits += s.bits.size();
            const double phase = s.phaseWord / 65536.0;
            const bool half = phase >= 0.5;
            const double back = std::fmod(phase, 0.5) + (s.headerBit7 ? 0.5 : 0.0) + (s.headerBit6 ? 0.5 : 0.0);
            EXPECT_EQ(s.headerBit7 != s.headerBit6, half) << "polarity kept";
            const double boundary = static_cast<double>(start + duration) - back * clock.rdsBitPeriod();
            EXPECT_NEAR(boundary, static_cast<double>(bits) * clock.rdsBitPeriod(), 0.01);
            start += duration;
        }
        EXPECT_NEAR(static_cast<double>(bits), static_cast<double>(start) / clock.rdsBitPeriod(), 1.0);
    }
    EXPECT_NEAR(EncoderClock().rdsBitPeriod(), 3072.0 / 19.0, 1e-9);
}

TEST(EncoderClockTest, PilotPhaseWordsFollowTheOffsetFrequency) {
    const EncoderClock nominal;
    EXPECT_EQ(nominal.pilotPhaseWord(0), 0);
    // 19 kHz at 192 kHz: 96 samples are 9.5 turns.
    EXPECT_NEAR(nominal.pilotPhase(96), 0.5, 1e-12);
    EXPECT_EQ(nominal.pilotPhaseWord(96), 32768);  // round(0.5 x 65535)
    const EncoderClock fast(3.0, 0.25);
    // After one second the phase has moved on by the 3 Hz offset's whole turns: back where it started.
    EXPECT_NEAR(fast.pilotPhase(192000), 0.25, 1e-9);
    EXPECT_NEAR(fast.pilotPhase(64000), std::fmod(0.25 + 19003.0 / 3.0, 1.0), 1e-9);
}

}  // namespace
