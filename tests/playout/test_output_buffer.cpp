#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "PlayoutTestSupport.h"
#include "playout/CallbackReports.h"
#include "playout/MPXOutputBuffer.h"

namespace {

using playouttest::TestConfig;

constexpr double kPilotPhasePerSample = 19000.0 / 192000.0;

float phaseOf(Timestamp t) { return static_cast<float>(std::fmod(static_cast<double>(t) * kPilotPhasePerSample, 1.0)); }
float sampleOf(Timestamp t) { return 0.001f * static_cast<float>(t % 1000) + 0.25f; }
float pilotOf(const MPXOutputBuffer& b, float phase, float gain) {
    const float x = phase * 4096.0f;
    const int i = static_cast<int>(x);
    const float f = x - static_cast<float>(i);
    return gain * ((1.0f - f) * b.pilotTableEntry(i) + f * b.pilotTableEntry((i + 1) % 4096));
}

// A buffer at a chosen delay with an injected clock, writing chunks whose samples and phases follow from
// their timestamps.
class OutputBufferTest : public ::testing::Test {
protected:
    explicit OutputBufferTest(float delay = 0.125f) {
        config->settings.outputDelaySeconds.store(delay);
        buffer = std::make_unique<MPXOutputBuffer>(*config, &reports, [this] { return now; });
        buffer->setPilotGain(0.09f);
        // Most cases look at one behaviour; the fill control's trace lines would only add noise.
        buffer->setFillControl(false);
    }

    void writeChunk(Timestamp ts, uint32_t count) {
        std::vector<float> mpx(count);
        std::vector<float> phase(count);
        for (uint32_t i = 0; i < count; ++i) {
            mpx[i] = sampleOf(ts + i);
            phase[i] = phaseOf(ts + i);
        }
        buffer->write(ts, mpx.data(), phase.data(), count);
    }

    std::vector<float> readBlock(uint32_t count, uint32_t* taken = nullptr, Timestamp* first = nullptr) {
        std::vector<float> out(count, -9.0f);
        Timestamp ts = 0;
        const uint32_t n = buffer->read(out.data(), count, &ts);
        if (taken != nullptr) {
            *taken = n;
        }
        if (first != nullptr) {
            *first = ts;
        }
        return out;
    }

    // 0.43 s of stream from `ts` on without a read: the writer laps the reader once the card has been away for
    // longer than the watchdog waits (before that, the writer does not reach the reader). The stamp the
    // writer goes on from.
    Timestamp lostWhileTheWriterWrites(Timestamp ts) {
        for (int k = 0; k < 20; ++k) {
            now += k < 5 ? 1'100'000'000 : 10'000'000;
            writeChunk(ts, 4096);
            ts += 4096;
        }
        return ts;
    }

    // The ring filled to the delay (24,000) and read from 1,024 on, then the card away while the writer writes
    // `chunks` chunks of 4,096, 30 ms apart: the stamp the writer goes on from.
    Timestamp awayWhileTheWriterWrites(int chunks) {
        readBlock(0);
        writeChunk(0, 24000);
        Timestamp first = 0;
        readBlock(1024, nullptr, &first);
        EXPECT_EQ(first, 0u);
        config.takeLines();
        Timestamp ts = 24000;
        for (int i = 0; i < chunks; ++i) {
            now += 30'000'000;
            writeChunk(ts, 4096);
            ts += 4096;
        }
        return ts;
    }
    // A block read where the writer ran past the reader: pilot for the stamps before `streamFrom`, which stood
    // in for the stream overwritten, sample for sample, and the stream from there.
    void expectStoodInFor(const std::vector<float>& out, Timestamp first, Timestamp streamFrom) {
        for (uint32_t i = 0; i < out.size(); i += 7) {
            const Timestamp t = first + i;
            const float want = t < streamFrom ? pilotOf(*buffer, phaseOf(t), 0.09f) : sampleOf(t);
            ASSERT_NEAR(out[i], want, 2e-4f) << "stamp " << t;
        }
    }
    void expectRunPastTold(const std::vector<std::string>& lines) {
        EXPECT_EQ(config.countLines(lines, "2:The stream ran past the card's reader while it was away: 15648 samples "
                                           "(0.082 s) overwritten"),
                  1u)
            << ::testing::PrintToString(lines);
    }

    // The writer that ran past the returning reader is the card's gap, which the reader told: no overflow
    // of the buffer as well.
    void expectNoOverflowTold(const std::vector<std::string>& lines) {
        EXPECT_EQ(config.countLines(lines, "output stream overwritten"), 0u) << ::testing::PrintToString(lines);
    }

    // A card's loss of 3,072 samples (16 ms) told once, as a return that reads on as far behind the stream as
    // before and as the samples skipped.
    void expectLossOf3072Told(const std::vector<std::string>& lines) {
        EXPECT_EQ(config.countLines(lines, "Sound card back after 0.016 s without taking samples: reading on as far "
                                           "behind the stream as before"),
                  1u)
            << ::testing::PrintToString(lines);
        EXPECT_EQ(config.countLines(lines, "3072 samples (0.016 s) of the stream were skipped"), 1u)
            << ::testing::PrintToString(lines);
    }

    TestConfig config;
    CallbackReports reports{*config};
    int64_t now = 0;
    std::unique_ptr<MPXOutputBuffer> buffer;
};

TEST_F(OutputBufferTest, CapacityFollowsTheDelay) {
    const struct {
        float delay;
        uint32_t capacity;
    } rows[] = {{1.0f, 384000}, {0.022f, 20608}, {10.0f, 3840000}, {0.125f, 48000}, {20.0f, 5760000}, {0.0f, 1}};
    for (const auto& row : rows) {
        config->settings.outputDelaySeconds.store(row.delay);
        EXPECT_EQ(buffer->capacity(), row.capacity) << row.delay;
    }
    EXPECT_EQ(buffer->pilotTableEntry(1024), 1.0f);
    EXPECT_NEAR(buffer->pilotTableEntry(4096), 0.0f, 1e-6f);
}

TEST_F(OutputBufferTest, WritesFollowTimestampsAndWrap) {
    writeChunk(1000, 100);  // the first chunk's timestamp is not the expected 0: the position moves
    EXPECT_EQ(buffer->entry(1000).timestamp, 1000);
    EXPECT_EQ(buffer->entry(1099).mpx, sampleOf(1099));
    writeChunk(1100, 100);
    auto lines = config.takeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "0:Received TS 1000, last written 0, moving write pos by 1000 samples");
    // A jump to just before the end of the capacity: the chunk wraps.
    writeChunk(47990, 20);
    EXPECT_EQ(buffer->entry(47999).timestamp, 47999);
    EXPECT_EQ(buffer->entry(0).timestamp, 48000);
    EXPECT_EQ(buffer->entry(9).timestamp, 48009);
    EXPECT_EQ(buffer->writePosition(), 10u);
    // Timestamps pass 2^32 without a move: the stored values wrap.
    writeChunk(48010, 10);
    EXPECT_EQ(config.takeLines().size(), 1u);  // only the jump to 47,990
}

TEST_F(OutputBufferTest, CountZeroWriteClearsOverflowRunOnly) {
    writeChunk(0, 0);
    EXPECT_EQ(buffer->writePosition(), 0u);
    EXPECT_TRUE(config.takeLines().empty());
}

class DefaultDelayTest : public OutputBufferTest {
protected:
    DefaultDelayTest() : OutputBufferTest(1.0f) {}
};

TEST_F(DefaultDelayTest, OverflowReportedOnThe94thOverflowingWrite) {
    readBlock(0);  // the card is there (and reads nothing for as long as the writes take)
    Timestamp ts = 0;
    while (ts < 384000) {  // fill the whole ring without reading
        const uint32_t n = static_cast<uint32_t>(std::min<Timestamp>(4096, 384000 - ts));
        writeChunk(ts, n);
        ts += n;
    }
    EXPECT_EQ(config.status->fullReports, 0);
    config.takeLines();
    int writes = 0;
    while (config.status->fullReports == 0 && writes < 200) {
        writeChunk(ts, 4096);
        ts += 4096;
        ++writes;
    }
    EXPECT_EQ(writes, 94);
    const auto lines = config.takeLines();
    EXPECT_EQ(config.countLines(lines, "3:MPX Output buffer full, output stream overwritten"), 94u);
}

TEST_F(OutputBufferTest, FillControlHysteresisAndReset) {
    // Capacity 48,000: unhappy outside [12,000, 36,000], content strictly inside (14,400, 33,600).
    buffer->setFillControl(true);
    Timestamp ts = 0;
    const auto fillTo = [&](uint32_t fill) {
        while (buffer->getFill() < fill) {
            const uint32_t n = std::min<uint32_t>(4000, fill - buffer->getFill());
            writeChunk(ts, n);
            ts += n;
        }
    };
    fillTo(12000);  // exactly 25 %: only writes before it were below (they count as unhappy)
    config.takeLines();
    fillTo(33600);  // exactly 70 % does not calm
    auto lines = config.takeLines();
    EXPECT_EQ(config.countLines(lines, "Buffer ok again"), 1u);  // the write that passed 30 %
    fillTo(36000);  // exactly 75 %: content
    EXPECT_TRUE(config.takeLines().empty());
    now = 1'000'000'000;
    fillTo(36001);  // above 75 %: unhappy from now on
    lines = config.takeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 33), "1:Buffer level not optimal: 0.187");
    now += 10'125'000'000;  // exactly 10 s + delay: not yet
    fillTo(36002);
    EXPECT_TRUE(config.status->outOfRange.empty());
    now += 1;
    fillTo(36003);
    ASSERT_EQ(config.status->outOfRange.size(), 1u);
    EXPECT_NEAR(config.status->outOfRange[0].first, 36003.0f / 192.0f, 0.01f);
    EXPECT_NEAR(config.status->outOfRange[0].second, 250.0f, 1e-3f);
    lines = config.takeLines();
    EXPECT_EQ(config.countLines(lines, "3:Buffer out of range (75.01% / 188ms full) - resetting"), 1u);
    // The reader carries the reset out at its next read (the first read also settles the delay and so
    // re-places the position once already).
    uint32_t taken = 0;
    readBlock(0, &taken);
    EXPECT_EQ(buffer->getFill(), 24000u);
}

TEST_F(OutputBufferTest, RunningDryFadesIntoPilotAndCatchesUp) {
    uint32_t taken = 99;
    auto out = readBlock(0, &taken);  // settles the delay without data
    EXPECT_EQ(taken, 0u);
    writeChunk(0, 1000);
    Timestamp first = 0;
    out = readBlock(4096, &taken, &first);
    EXPECT_EQ(taken, 1000u);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(out[0], sampleOf(0));
    EXPECT_EQ(out[899], sampleOf(899));
    // Sample 999 is mostly pilot at its own phase; samples from 1,000 on continue the pilot.
    EXPECT_NEAR(out[999], sampleOf(999) * 0.01f + 0.99f * pilotOf(*buffer, phaseOf(999), 0.09f), 1e-5f);
    EXPECT_NEAR(out[950], sampleOf(950) * 0.5f + 0.5f * pilotOf(*buffer, phaseOf(950), 0.09f), 1e-5f);
    for (uint32_t i = 1000; i < 4096; i += 97) {
        EXPECT_NEAR(out[i], 0.09f * std::sin(2.0 * M_PI * std::fmod(i * kPilotPhasePerSample, 1.0)), 2e-5f) << i;
    }
    EXPECT_EQ(config->arrivalStats.arrivalRecorded.load(), 2);
    // The writer goes on 10,000 samples ahead of the old position: the reader moves on by the 3,096
    // pilot samples and reports 3,096 / 192,000 s of silence.
    writeChunk(1000, 10000);
    config.takeLines();
    out = readBlock(4096, &taken, &first);
    EXPECT_EQ(taken, 4096u);
    EXPECT_EQ(first, 4096u);
    EXPECT_EQ(out[0], sampleOf(4096));
    auto lines = config.takeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "3:Setting readpos to 4096 based on 3096 samples of generated pilot, 3096 samples of bare pilot played");
    reports.deliver();
    ASSERT_EQ(config.status->silences.size(), 1u);
    EXPECT_NEAR(config.status->silences[0].first, 16.125f, 1e-4f);
    EXPECT_EQ(config.status->silences[0].second, 8191.0f);
}

// The stream pauses for longer than the ring holds beyond the delay, and goes on at its time after it: the
// writer laps the reader that ran dry, a few entries ahead of it. A reader kept on the output's own time line
// (GPS) goes on at the stream sample that time line is due to play: the pilot stood in for the stream sample
// for sample, and the stream's first sample after the pause plays exactly at its time. (Placed one delay
// behind the writer, as the stream-clocked output is, it played 5,000 samples early here; on a station the
// writer is some ms behind the stream's time, and the GPS output pulled that in out of the pilot's band.)
TEST_F(OutputBufferTest, AReaderKeptOnATimeLineGoesOnAtItsDueSampleAfterAStreamPause) {
    for (const bool kept : {false, true}) {
        buffer->clear();
        buffer->keepReaderOnTimeLine(kept);
        readBlock(0);
        writeChunk(0, 24000);
        for (int k = 0; k < 6; ++k) {
            readBlock(4000);  // the stream up to 23,999
        }
        for (int k = 0; k < 5; ++k) {
            readBlock(4000);  // 20,000 samples of pilot for the paused stream: 44,000 is due next
        }
        writeChunk(68904, 4096);  // at its place in the ring, 1,000 entries beyond the reader
        config.takeLines();
        uint64_t readUntilFirst = 0;
        bool found = false;
        for (int k = 0; k < 10 && !found; ++k) {
            const auto out = readBlock(4000);
            for (uint32_t i = 0; i < 4000 && !found; ++i) {
                found = out[i] == sampleOf(68904);
                readUntilFirst += found ? 0 : 1;
            }
        }
        const std::string name = kept ? "kept on a time line" : "following the stream clock";
        ASSERT_TRUE(found) << name;
        const auto lines = config.takeLines();
        if (kept) {
            EXPECT_EQ(readUntilFirst, 68904u - 44000u) << name;
            EXPECT_EQ(config.countLines(lines, "3:Setting readpos"), 0u) << name << ": " << ::testing::PrintToString(lines);
        } else {
            EXPECT_EQ(readUntilFirst, 68904u - 49000u) << name;
            EXPECT_EQ(config.countLines(lines, "3:Setting readpos to 1000"), 1u) << name << ": "
                                                                                  << ::testing::PrintToString(lines);
        }
    }
}

TEST_F(OutputBufferTest, EmptyEntryInsideTheFillIsPilot) {
    readBlock(0);
    writeChunk(0, 100);
    writeChunk(150, 100);  // 100..149 stay empty: a lost packet
    uint32_t taken = 0;
    const auto out = readBlock(250, &taken);
    EXPECT_EQ(taken, 250u);
    EXPECT_NEAR(out[120], pilotOf(*buffer, phaseOf(120), 0.09f), 2e-5f);
    EXPECT_EQ(out[150], sampleOf(150));
    reports.deliver();
    ASSERT_EQ(config.status->silences.size(), 1u);
    EXPECT_NEAR(config.status->silences[0].first, 50.0f / 192.0f, 1e-5f);
}

TEST_F(OutputBufferTest, SilentWriteMoveDropsThePilotReport) {
    readBlock(0);
    writeChunk(0, 100);
    readBlock(200);  // runs dry: 100 pilot samples
    buffer->requestWriteMove(7000);
    writeChunk(123456, 2000);  // lands at 7,000 whatever its timestamp
    EXPECT_EQ(buffer->entry(7000).timestamp, 123456);
    uint32_t taken = 0;
    readBlock(100, &taken);  // jumps to 7,000 + 24,000: nothing there yet, all pilot
    EXPECT_EQ(buffer->readPosition(), 31100u);  // the entries there are empty: pilot
    reports.deliver();
    EXPECT_TRUE(config.status->silences.empty());
    const auto lines = config.takeLines();
    EXPECT_EQ(config.countLines(lines, "0:Moving write pos from 100 to 7000 after moveRead"), 1u);
    EXPECT_EQ(config.countLines(lines, "0:Moving read position as requested by writer - going to pos 31000"), 1u);
}

TEST_F(OutputBufferTest, DelayChangeReplacesTheReader) {
    buffer->setFillControl(true);  // the buffer keeps the delay itself, as for the stream-synchronised card
    readBlock(0);
    writeChunk(0, 20000);
    readBlock(1000);
    config.takeLines();
    config->settings.outputDelaySeconds.store(0.25f);  // capacity 96,000
    readBlock(0);
    const auto lines = config.takeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "2:Delay changed, moving read position to 68000");
    EXPECT_EQ(buffer->getFill(), 48000u);
}

// The card is lost while the stream goes on: the writer laps the reader, whose place then says nothing
// (here a third of the ring, a delay of 0.08 s instead of 0.125 s). When the card starts again, its first
// read takes the place one delay behind the writer, and the placement is counted for the speed control.
TEST_F(OutputBufferTest, TheCardsRestartPlacesTheReaderOneDelayBehindTheWriter) {
    readBlock(0);  // settles the delay without data
    writeChunk(0, 24000);
    readBlock(1024);
    const uint32_t placed = buffer->readerPlacements();
    EXPECT_EQ(buffer->getFill(), 24000u - 1024u);
    Timestamp ts = 24000;
    for (int k = 0; k < 10; ++k) {  // 0.21 s without a read
        writeChunk(ts, 4096);
        ts += 4096;
    }
    EXPECT_EQ(buffer->getFill(), (24000u - 1024u + 40960u) % 48000u);
    buffer->placeReaderBehindWriter();
    uint32_t taken = 0;
    Timestamp first = 0;
    const auto out = readBlock(1024, &taken, &first);
    EXPECT_EQ(taken, 1024u);
    EXPECT_EQ(first, ts - 24000);
    EXPECT_FLOAT_EQ(out[0], sampleOf(ts - 24000));
    EXPECT_EQ(buffer->getFill(), 24000u - 1024u);
    EXPECT_EQ(buffer->readerPlacements(), placed + 1);
    // Only the start asks: the reads after it play on.
    readBlock(1024, &taken, &first);
    EXPECT_EQ(first, ts - 24000 + 1024);
    EXPECT_EQ(buffer->readerPlacements(), placed + 1);
}

// A card's output that keeps the stream's places on a time line of its own (GPS) takes the placement at the
// card's restart back at its next pulse and tells the whole skip then: the restart tells none of its own.
// (Told by both, one absence of 6.4 s read as two skips that made 12.65 s.)
TEST_F(OutputBufferTest, ACardsRestartUnderATimeLineTellsNoSkipOfItsOwn) {
    readBlock(0);  // settles the delay without data
    writeChunk(0, 24000);
    buffer->keepReaderOnTimeLine(true);
    readBlock(1024);
    config.takeLines();
    const Timestamp ts = lostWhileTheWriterWrites(24000);
    config.takeLines();
    buffer->placeReaderBehindWriter();
    Timestamp first = 0;
    readBlock(1024, nullptr, &first);
    EXPECT_EQ(first, ts - 24000);
    const auto lines = config.takeLines();
    EXPECT_EQ(config.countLines(lines, "Sound card started: reading one delay behind the stream again"), 1u)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(config.countLines(lines, "skipped"), 0u) << ::testing::PrintToString(lines);
}

// The card is lost while the stream goes on, for longer than the callback watchdog waits: it is reopened,
// and its first read takes the place one delay behind the writer. What the writer overwrote meanwhile, and
// the entries the reader skipped at its place and the writer comes to a lap later, would never have played:
// none of them is an overflow. The placement says once how much of the stream it skipped; the programme
// runs on without a gap; and a writer that overtakes a reader that is there is still an overflow.
TEST_F(OutputBufferTest, EntriesSkippedAtTheCardsRestartAreNoOverflow) {
    readBlock(0);  // settles the delay without data
    writeChunk(0, 24000);
    readBlock(1024);
    config.takeLines();
    Timestamp ts = lostWhileTheWriterWrites(24000);
    auto lines = config.takeLines();
    EXPECT_EQ(config.countLines(lines, "overwritten"), 0u) << ::testing::PrintToString(lines);

    buffer->placeReaderBehindWriter();
    Timestamp first = 0;
    auto out = readBlock(1024, nullptr, &first);
    EXPECT_EQ(first, ts - 24000);
    EXPECT_FLOAT_EQ(out[0], sampleOf(ts - 24000));
    lines = config.takeLines();
    ASSERT_EQ(config.countLines(lines, "Sound card started: reading one delay behind the stream again"), 1u)
        << ::testing::PrintToString(lines);
    // Played up to timestamp 1,023; on from ts - 24,000.
    const std::string skipped = std::to_string(ts - 24000 - 1024) + " samples (0.42 s) of the stream were skipped";
    EXPECT_EQ(config.countLines(lines, skipped), 1u) << ::testing::PrintToString(lines);

    // In step for two laps: the writer comes to the entries the reader skipped, and writes over them.
    Timestamp expected = first + 1024;
    for (int k = 0; k < 24; ++k) {
        now += 21'000'000;
        writeChunk(ts, 4096);
        ts += 4096;
        out = readBlock(4096, nullptr, &first);
        ASSERT_EQ(first, expected) << k;
        for (uint32_t i = 0; i < 4096; ++i) {
            ASSERT_EQ(out[i], sampleOf(first + i)) << k << " " << i;
        }
        expected += 4096;
    }
    lines = config.takeLines();
    EXPECT_EQ(config.countLines(lines, "overwritten"), 0u) << ::testing::PrintToString(lines);
    EXPECT_EQ(config.status->fullReports, 0);

    // The card is there but stalls for a moment: writes that reach the reader's place lose audio.
    const uint32_t fill = buffer->getFill();
    uint32_t overflowing = 0;
    for (uint32_t k = 1; k <= 8; ++k) {
        writeChunk(ts, 4096);
        ts += 4096;
        overflowing += fill + k * 4096 > buffer->capacity() ? 1 : 0;
    }
    ASSERT_GT(overflowing, 0u);
    lines = config.takeLines();
    EXPECT_EQ(config.countLines(lines, "3:MPX Output buffer full, output stream overwritten"), overflowing)
        << ::testing::PrintToString(lines);
}

// A card back after a gap longer than half the delay skips what the gap held; then the stream stops for
// 2 s and comes back later in its time: the writer jumps to its place, over entries that the reader
// skipped or that pilot stood in for, which would never have played. Wherever the jump lands, nothing of
// what would have played is overwritten, and nothing is said to be.
TEST_F(OutputBufferTest, AWriterThatComesBackAfterACardsGapAndAPauseOverwritesNothing) {
    for (const Timestamp landing : {0u, 12000u, 24000u, 36000u}) {
        SCOPED_TRACE("landing " + std::to_string(landing));
        buffer = std::make_unique<MPXOutputBuffer>(*config, &reports, [this] { return now; });
        buffer->setFillControl(false);
        readBlock(0);
        writeChunk(0, 24000);
        Timestamp ts = 24000;
        for (int k = 0; k < 10; ++k) {
            now += 21'000'000;
            writeChunk(ts, 4096);
            ts += 4096;
            readBlock(4096);
        }
        // 0.1 s without reads, more than half the delay of 0.125 s: the card comes back one delay behind.
        for (int k = 0; k < 5; ++k) {
            now += 21'000'000;
            writeChunk(ts, 4096);
            ts += 4096;
        }
        buffer->placeReaderBehindWriter(0.1);
        for (int k = 0; k < 3; ++k) {
            now += 21'000'000;
            readBlock(4096);
            writeChunk(ts, 4096);
            ts += 4096;
        }
        // 2 s without datagrams, the card reading on.
        for (int k = 0; k < 94; ++k) {
            now += 21'000'000;
            readBlock(4096);
        }
        config.takeLines();
        ts += 384000 + landing;
        for (int k = 0; k < 30; ++k) {
            now += 21'000'000;
            writeChunk(ts, 4096);
            ts += 4096;
            readBlock(4096);
        }
        const auto lines = config.takeLines();
        EXPECT_EQ(config.countLines(lines, "overwritten"), 0u) << ::testing::PrintToString(lines);
    }
}

// A card that lost some of its time and goes on from where it stood: the reader passes over as many
// samples as the card would have played, so that it stays as far behind the writer as it was, says so once,
// and the entries it passed over are consumed (the writer, a lap later, finds nothing unplayed there). A
// loss larger than what the buffer holds takes the place one delay behind the writer instead.
TEST_F(OutputBufferTest, ACardsLostTimeIsPassedOverAndTheFillKept) {
    readBlock(0);
    writeChunk(0, 24000);
    Timestamp first = 0;
    readBlock(1024, nullptr, &first);
    ASSERT_EQ(first, 0u);
    writeChunk(24000, 4096);
    const uint32_t fillBefore = buffer->getFill();
    const uint32_t placements = buffer->readerPlacements();
    config.takeLines();

    buffer->skipLostCardTime(3072, 0.016);
    uint32_t taken = 0;
    auto out = readBlock(1024, &taken, &first);
    EXPECT_EQ(first, 1024u + 3072u);
    EXPECT_EQ(taken, 1024u);
    EXPECT_FLOAT_EQ(out[0], sampleOf(4096));
    EXPECT_EQ(buffer->getFill(), fillBefore - 3072 - 1024);
    EXPECT_EQ(buffer->readerPlacements(), placements) << "the fill the speed control learned stays";
    for (uint32_t i = 1024; i < 4096; ++i) {
        ASSERT_EQ(buffer->entry(i).timestamp, MPXOutputEntry::kEmpty) << i;
    }
    auto lines = config.takeLines();
    expectLossOf3072Told(lines);

    // In step for two laps: nothing is overwritten, and the stream plays on without a further jump.
    Timestamp ts = 28096;
    Timestamp expected = first + 1024;
    for (int k = 0; k < 24; ++k) {
        now += 21'000'000;
        writeChunk(ts, 4096);
        ts += 4096;
        out = readBlock(4096, nullptr, &first);
        ASSERT_EQ(first, expected) << k;
        expected += 4096;
    }
    lines = config.takeLines();
    EXPECT_EQ(config.countLines(lines, "overwritten"), 0u) << ::testing::PrintToString(lines);

    // More than the buffer holds: one delay behind the writer, told as a card's return.
    writeChunk(ts, 12000);
    ts += 12000;
    buffer->skipLostCardTime(60000, 0.3125);
    readBlock(1024, nullptr, &first);
    lines = config.takeLines();
    EXPECT_EQ(first, ts - 24000) << ::testing::PrintToString(lines);
    EXPECT_EQ(config.countLines(lines, "Sound card back after 0.312 s without taking samples: reading one delay behind"),
              1u)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(config.countLines(lines, "10976 samples (0.057 s) of the stream were skipped"), 1u)
        << ::testing::PrintToString(lines);
}

// The card side's time goes back before the stream the reader handed out (a GPS-locked card whose frames ran
// ahead of GPS time by more than the output holds): the next read plays pilot in place of that stream,
// stamped as it, in phase with what played last, and then goes on with the next entry, one read without a
// break in its stamps. Before the fix there was no way back: the output stayed ahead by the rest.
TEST_F(OutputBufferTest, TheStreamThatPlayedIsStoodInForByPilotStampedAsItWas) {
    readBlock(0);
    writeChunk(0, 24000);
    readBlock(4096);
    buffer->standInForPlayed(3000);
    uint32_t taken = 0;
    Timestamp first = 0;
    auto out = readBlock(4096, &taken, &first);
    EXPECT_EQ(first, 4096u - 3000u);
    EXPECT_EQ(taken, 4096u) << "the pilot holds the stream's places";
    for (uint32_t i = 0; i < 3000; i += 499) {
        EXPECT_NEAR(out[i], pilotOf(*buffer, phaseOf(4096 + i), 0.09f), 2e-5f) << i;
    }
    EXPECT_EQ(out[3000], sampleOf(4096));
    EXPECT_EQ(out[4095], sampleOf(4096 + 1095));
    out = readBlock(1024, &taken, &first);
    EXPECT_EQ(first, 4096u - 3000u + 4096u);
    EXPECT_EQ(out[0], sampleOf(4096 + 1096));
}

// The card loses some of its time while the writer holds back at a lost datagram (it waits until the reader
// has played up to the loss), so the buffer holds less than the card lost: the reader passes over what is
// there and the rest as the stream comes, tells the whole loss as skipped once, and plays on as far behind
// the stream as before. Before the fix it took its place one delay behind that writer, behind what it had
// played: "0 samples skipped", and the stream played the held-back writer's lag later from then on.
TEST_F(OutputBufferTest, ACardsLostTimeBeyondAHeldBackWriterIsPassedOverAsTheStreamComes) {
    readBlock(0);
    writeChunk(0, 24000);
    Timestamp first = 0;
    readBlock(1024, nullptr, &first);
    ASSERT_EQ(first, 0u);
    // The writer holds back; the reader plays on until 2,000 samples are left.
    readBlock(20976, nullptr, &first);
    ASSERT_EQ(buffer->getFill(), 2000u);
    config.takeLines();

    buffer->skipLostCardTime(3072, 0.016);
    uint32_t taken = 99;
    readBlock(1024, &taken);
    EXPECT_EQ(taken, 0u) << "the reader passes over the 2,000 samples there, and pilot stands in for the stream";
    auto lines = config.takeLines();
    expectLossOf3072Told(lines);
    EXPECT_EQ(config.countLines(lines, "one delay behind"), 0u) << ::testing::PrintToString(lines);

    // The writer goes on past its loss: the card plays the stream as far behind it as before the loss, the
    // 3,072 samples the card lost and the 1,024 that pilot stood in for passed over.
    writeChunk(24000, 12000);
    readBlock(1024, &taken, &first);
    EXPECT_EQ(first, 22000u + 3072u + 1024u);
    EXPECT_EQ(taken, 1024u);
    EXPECT_EQ(buffer->getFill(), 36000u - first - 1024u);
    lines = config.takeLines();
    EXPECT_EQ(config.countLines(lines, "one delay behind"), 0u) << ::testing::PrintToString(lines);
}

// The card loses some of its time while the stream is away and the reader plays pilot in its place (a sound
// server kept from a CPU during an outage): whether the loss is passed over or the card comes back one delay
// behind the writer, the silence played before the card's return and after it is one outage's, and the audio
// loss tells all of it. Before the fix the return started the count again and kept the next report back: an
// outage of 17 s of the stream was told as 12 s of silence.
TEST_F(OutputBufferTest, ACardsReturnDuringAnOutageKeepsTheSilenceAlreadyPlayed) {
    const struct {
        const char* what;
        std::function<void(MPXOutputBuffer&)> cardBack;
    } cases[] = {
        {"time lost", [](MPXOutputBuffer& b) { b.skipLostCardTime(3072, 0.016); }},
        {"a gap the buffer could not cover", [](MPXOutputBuffer& b) { b.placeReaderBehindWriter(0.3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        buffer = std::make_unique<MPXOutputBuffer>(*config, &reports, [this] { return now; });
        buffer->setPilotGain(0.09f);
        buffer->setFillControl(false);
        config.status->silences.clear();
        readBlock(0);
        writeChunk(0, 24000);
        // The samples of pilot the card played: the stream's samples lie above the pilot's amplitude.
        uint64_t pilot = 0;
        const auto play = [&] {
            now += 21'000'000;
            for (const float x : readBlock(4096)) {
                pilot += std::fabs(x) <= 0.0901f ? 1 : 0;
            }
        };
        // The stream plays, runs out, and pilot stands in for it for a while.
        for (int k = 0; k < 9; ++k) {
            play();
        }
        ASSERT_NEAR(static_cast<double>(pilot), 9.0 * 4096 - 24000, 100.0) << "the stream did not run out";
        c.cardBack(*buffer);
        for (int k = 0; k < 4; ++k) {
            play();
        }
        // The stream is back, further on by what the outage took.
        writeChunk(24000 + 200000, 30000);
        reports.deliver();
        ASSERT_TRUE(config.status->silences.empty());
        for (int k = 0; k < 16 && config.status->silences.empty(); ++k) {
            play();
            reports.deliver();
        }
        ASSERT_EQ(config.status->silences.size(), 1u) << "the outage's silence was not told";
        // The fade into the pilot as the stream ran out counts half.
        EXPECT_NEAR(config.status->silences[0].first, static_cast<float>(pilot) / 192.0f, 1.0f)
            << "samples of pilot played: " << pilot;
    }
}

// An output that keeps its own time for the stream's samples (GPS) leaves the reader where it stood over a
// gap of its card. A gap longer than the ring's room lets the writer run past the waiting reader (here by
// 3,648 entries: the ring of 48,000 holds 4,672 .. 52,671 when the card comes back wanting 1,024). The
// reader then plays pilot for the stream from its place up to a margin beyond the writer (12,000 entries,
// a quarter of the ring), sample for sample, and plays on with the oldest stream left, so that every
// stamp the card is handed plays at its place and the samples that are still there play. A card that
// catches up with its cycles outruns the writer; one that plays only at the writer's pace is run past
// again and again, and once more than the ring has stood in it takes its place one delay behind the
// writer. Before, the reader played the lap the writer had just written (stream 48,000 ahead), ran dry
// at the writer and was placed one delay behind it, a jump its output's time line knew nothing of.
TEST_F(OutputBufferTest, AReaderTheWriterRanPastWhileTheCardWasAwayStandsInForWhatWasOverwritten) {
    struct Case {
        const char* name;
        int catchUpReads;  // blocks of 4,096 the card reads per chunk of 4,096 written just after its return
        bool placedBehind;
    };
    for (const Case k : {Case{"a card that catches up with its cycles", 4, false},
                         Case{"a card at the writer's pace", 1, true}}) {
        SCOPED_TRACE(k.name);
        buffer->clear();
        now = 0;
        Timestamp ts = awayWhileTheWriterWrites(7);
        Timestamp first = 0;
        ASSERT_EQ(buffer->writePosition(), 4672u);
        const uint32_t placements = buffer->readerPlacements();

        Timestamp expected = 1024;
        Timestamp placedAt = 0;
        for (int step = 0; step < 40 && placedAt == 0; ++step) {
            for (int n = 0; n < (step < 2 ? k.catchUpReads : 1); ++n) {
                uint32_t taken = 0;
                const auto out = readBlock(4096, &taken, &first);
                ASSERT_EQ(taken, 4096u) << step;
                if (first != expected) {
                    placedAt = first;
                    break;
                }
                // The stream left beyond the writer begins at its place then (16,672 for the catching-up card).
                ASSERT_NO_FATAL_FAILURE(
                    expectStoodInFor(out, first, k.placedBehind ? std::numeric_limits<Timestamp>::max() : 16672));
                expected += 4096;
            }
            now += 21'333'333;
            writeChunk(ts, 4096);
            ts += 4096;
        }
        const auto lines = config.takeLines();
        expectRunPastTold(lines);
        expectNoOverflowTold(lines);
        const size_t behind = config.countLines(lines, "by more than the buffer holds: reading one delay behind the "
                                                       "writer again");
        if (k.placedBehind) {
            EXPECT_EQ(behind, 1u) << ::testing::PrintToString(lines);
            EXPECT_EQ(placedAt, ts - 4096 - 24000);
            EXPECT_EQ(buffer->readerPlacements(), placements + 1);
        } else {
            EXPECT_EQ(behind, 0u) << ::testing::PrintToString(lines);
            EXPECT_EQ(placedAt, 0u) << "the stream played on without a jump";
            EXPECT_EQ(buffer->readerPlacements(), placements) << "the stream's time went on unbroken";
        }
    }
}

// A card back from a gap to a writer just short of its reader (here 448 entries behind it), which then
// runs past the reader within the card's first blocks (a burst of the stream, or a card whose callback
// is kept from its CPU for a moment): the reader is there by then, but what the writer overwrote is the
// gap's as much as if it had run past before the return. Pilot stands in for it, sample for sample, and
// the oldest stream left plays at its place. Before the fix the reader played the lap just written
// (stream 48,000 ahead), ran dry at the writer and played a second of pilot before it was placed one
// delay behind it, a jump its output's time line knew nothing of.
TEST_F(OutputBufferTest, AWriterThatRunsPastTheReaderJustAfterTheCardsReturnIsStoodInFor) {
    Timestamp ts = awayWhileTheWriterWrites(6);
    Timestamp first = 0;
    ASSERT_EQ(buffer->writePosition(), 576u);
    const uint32_t placements = buffer->readerPlacements();
    uint32_t taken = 0;
    auto out = readBlock(4096, &taken, &first);
    ASSERT_EQ(taken, 4096u);
    ASSERT_EQ(first, 1024u) << "the stream in its place at the return";
    for (int i = 0; i < 2; ++i) {
        now += 1'000'000;
        writeChunk(ts, 4096);
        ts += 4096;
    }
    // The writer at 8,768, its margin of a quarter of the ring beyond it: the oldest stream left is 20,768.
    // The card catches up with its cycles (four blocks before the next chunk).
    Timestamp expected = 5120;
    for (int step = 0; step < 6; ++step) {
        now += 21'333'333;
        out = readBlock(4096, &taken, &first);
        ASSERT_EQ(taken, 4096u) << step;
        ASSERT_EQ(first, expected) << "the stream's time jumped under the reader at read " << step;
        ASSERT_NO_FATAL_FAILURE(expectStoodInFor(out, first, 20768));
        expected += 4096;
        if (step >= 3) {
            writeChunk(ts, 4096);
            ts += 4096;
        }
    }
    const auto lines = config.takeLines();
    expectRunPastTold(lines);
    expectNoOverflowTold(lines);
    EXPECT_EQ(config.countLines(lines, "Setting readpos"), 0u) << ::testing::PrintToString(lines);
    EXPECT_EQ(buffer->readerPlacements(), placements) << "the stream's time went on unbroken";
}

// A gap that lets the writer lap the waiting reader and come round to it again (at a delay of 1 s, a stall
// of 3 s): the reader's place holds the stream a lap on, more than the ring holds stands in for, and the
// reader takes its place one delay behind the writer, a placement its output's time line follows by the
// stamps, wherever the writer ended. Before, a writer that ended within its margin short of the reader
// (the margin reaching past the reader's place, to stream later than that) was taken for a jump of the
// stream's own: the reader played the lap the writer had just written, a lap (here 48,000 samples, there
// 2 s) ahead of its place, with no placement for the time line to follow and nothing said.
TEST_F(OutputBufferTest, AWriterThatLappedTheReaderTakesItOneDelayBehindTheWriterWhereverItEnded) {
    const struct {
        int chunks;
        uint32_t writer;  // where the writer stands at the card's return
    } rows[] = {{16, 41536}, {17, 45632}, {18, 1728}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.chunks << " chunks written while the card was away");
        buffer->clear();
        now = 0;
        const Timestamp ts = awayWhileTheWriterWrites(row.chunks);
        ASSERT_EQ(buffer->writePosition(), row.writer);
        const uint32_t placements = buffer->readerPlacements();
        Timestamp expected = ts - 24000;
        for (int step = 0; step < 4; ++step) {
            now += 5'000'000;
            uint32_t taken = 0;
            Timestamp first = 0;
            const auto out = readBlock(4096, &taken, &first);
            ASSERT_EQ(taken, 4096u);
            ASSERT_EQ(first, expected) << "read " << step;
            ASSERT_NO_FATAL_FAILURE(expectStoodInFor(out, first, 0));
            expected += 4096;
        }
        const auto lines = config.takeLines();
        EXPECT_EQ(config.countLines(lines, "The stream ran past the card's reader by more than the buffer holds: "
                                           "reading one delay behind the writer again"),
                  1u)
            << ::testing::PrintToString(lines);
        EXPECT_EQ(buffer->readerPlacements(), placements + 1);
    }
}

// A card that has taken nothing for longer than half the delay and its longest block is placed one delay
// behind the writer when it comes back: what the writer runs into meanwhile is skipped then, and is no
// overflow. A reader that has read more recently than that is there, and running into it loses audio.
class HalfSecondDelayTest : public OutputBufferTest {
protected:
    HalfSecondDelayTest() : OutputBufferTest(0.5f) {}
};

TEST_F(HalfSecondDelayTest, AWriterThatRunsIntoAReaderAwayForHalfADelayOverwritesNothing) {
    struct Case {
        double awaySeconds;  // since the reader's last read, when the writer reaches it
        bool overflow;
    };
    for (const Case c : {Case{0.2, true}, Case{0.3, true}, Case{0.4, false}, Case{0.45, false}}) {
        SCOPED_TRACE("away for " + std::to_string(c.awaySeconds) + " s");
        buffer->clear();
        readBlock(0);
        Timestamp ts = 0;
        writeChunk(ts, 96000);
        ts += 96000;
        now = 0;
        readBlock(1024);
        config.takeLines();
        // 23 chunks fill the ring up to the reader's place; the next ones write over what it has not read.
        for (int k = 0; k < 26; ++k) {
            now = k < 23 ? k * 1'000'000 : static_cast<int64_t>(c.awaySeconds * 1e9);
            writeChunk(ts, 4096);
            ts += 4096;
        }
        const auto lines = config.takeLines();
        EXPECT_EQ(config.countLines(lines, "output stream overwritten") > 0, c.overflow)
            << ::testing::PrintToString(lines);
    }
}

// The receiver history draws each packet at how far ahead of the play position it arrived. While the card
// takes no samples (its sound server died, or it never opened) the packets that go on arriving are drawn
// where they were while it played, one delay ahead, not further ahead with every one until none fits the
// picture; once the card plays again they are measured against what it plays.
TEST_F(OutputBufferTest, TheArrivalHistoryGoesOnWhileTheCardTakesNoSamples) {
    constexpr uint32_t kPacket = kArrivalSlotSamples;  // one packet, one column of the history
    constexpr int64_t kPacketNs = 10'625'000;          // 2,040 samples at 192 kHz
    constexpr int kOutagePackets = 2448;               // 26 s
    const struct {
        const char* name;
        bool playedBefore;
    } cases[] = {{"the card stops taking samples", true}, {"the card never opened", false}};
    // The stream goes on from one case to the next, as the history's columns do.
    Timestamp ts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandaloneSonmarixStatus history(*config);
        buffer = std::make_unique<MPXOutputBuffer>(*config, &reports, [this] { return now; });
        buffer->setFillControl(false);
        // A packet's margin is recorded as the decoding takes it in, before its samples are written.
        const auto packet = [&](bool cardPlays) {
            history.recordArrivalMargin(ts, static_cast<int32_t>(kPacket), false, false);
            const ArrivalSlot& slot = config->arrivalStats.slots[static_cast<size_t>(config->arrivalStats.newestSlot.load())];
            const int32_t margin = slot.has1.load() ? slot.min1.load() : INT32_MAX;
            writeChunk(ts, kPacket);
            if (cardPlays) {
                readBlock(kPacket);
            }
            ts += kPacket;
            now += kPacketNs;
            return margin;
        };
        if (c.playedBefore) {
            readBlock(0);
        }
        writeChunk(ts, 24000);
        ts += 24000;
        int32_t playing = 24000;  // one delay ahead of what plays
        if (c.playedBefore) {
            for (int k = 0; k < 100; ++k) {
                playing = packet(true);
            }
            EXPECT_NEAR(playing, 24000, kPacket);
        }
        // Within the time a card may pause the margins grow; after it they are those of a playing card.
        const int pausePackets = static_cast<int>(config->runtime.cardStoppedSeconds.load() * 1e9 / kPacketNs) + 1;
        int32_t largest = 0;
        for (int k = 0; k < kOutagePackets; ++k) {
            const int32_t margin = packet(false);
            largest = std::max(largest, margin);
            if (k > pausePackets) {
                ASSERT_NEAR(margin, playing, kPacket) << "packet " << k << " of the outage";
            }
        }
        EXPECT_LT(largest, 192000) << "a packet lay more than a second ahead of the play position";
        buffer->placeReaderBehindWriter();
        readBlock(0);
        for (int k = 0; k < 10; ++k) {
            EXPECT_NEAR(packet(true), 24000, kPacket) << "packet " << k << " after the card came back";
        }
    }
}

// The card starts again while the reader stands at the writer, so that the fill reads 0: the stream had
// stood still and the reader had played all of it, or the writer had just come all round to the reader.
// The reader still takes its place one delay behind the writer, and the stream plays one delay after it
// is written (instead of right behind the writer, where every late chunk is a dropout).
TEST_F(OutputBufferTest, TheCardsRestartWithTheFillAtZeroPlacesTheReaderOneDelayBehind) {
    struct Case {
        const char* name;
        uint32_t played;    // read before the card stops
        uint32_t outage;    // written while it is away
    };
    const Case cases[] = {
        {"the stream stood still and had all played", 24000, 0},
        {"the writer came round to the reader", 1000, 24000 + 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buffer = std::make_unique<MPXOutputBuffer>(*config, &reports, [this] { return now; });
        buffer->setPilotGain(0.09f);
        buffer->setFillControl(false);
        readBlock(0);
        writeChunk(0, 24000);
        readBlock(c.played);
        Timestamp ts = 24000;
        if (c.outage > 0) {
            writeChunk(ts, c.outage);
            ts += c.outage;
        }
        ASSERT_EQ(buffer->getFill(), 0u);
        const uint32_t placed = buffer->readerPlacements();
        buffer->placeReaderBehindWriter();
        readBlock(1024);
        EXPECT_EQ(buffer->readerPlacements(), placed + 1);
        // The stream goes on, in step with the card, which reads a quarter of a chunk at a time.
        Timestamp first = 0;
        for (int k = 0; k < 12; ++k) {
            writeChunk(ts, 4096);
            ts += 4096;
            for (int q = 0; q < 4; ++q) {
                readBlock(1024, nullptr, &first);
            }
        }
        EXPECT_EQ(buffer->getFill(), 24000u - 1024u);
        const auto out = readBlock(1024, nullptr, &first);
        EXPECT_EQ(first, ts - (24000 - 1024));
        EXPECT_EQ(out[0], sampleOf(first));
    }
}

// A card opens (for the first time, or again after being away) while the writer is in the middle of a
// chunk that goes over entries of its previous lap: the card's first read, placing the reader one delay
// behind the writer, falls between the writer's stores and its judgement of them. The entries it writes
// over lie behind the new place and would never have played: no overflow is said, and the stream plays
// on one delay behind.
TEST_F(OutputBufferTest, ACardThatOpensDuringAWriteMakesNoOverflow) {
    const struct {
        const char* name;
        bool readBefore;
    } cases[] = {{"the card back after being away", true}, {"the card's first opening", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::function<void()> duringWrite;
        buffer = std::make_unique<MPXOutputBuffer>(*config, &reports, [this, &duringWrite] {
            if (auto run = std::exchange(duringWrite, nullptr)) {
                run();
            }
            return now;
        });
        buffer->setPilotGain(0.09f);
        buffer->setFillControl(false);
        Timestamp ts = 0;
        if (c.readBefore) {
            readBlock(0);
            writeChunk(ts, 24000);
            ts += 24000;
            readBlock(1024);
        }
        for (int k = 0; k < 20; ++k) {  // more than a lap without a read
            now += 1'000'000'000;
            writeChunk(ts, 4096);
            ts += 4096;
        }
        config.takeLines();
        buffer->placeReaderBehindWriter();
        Timestamp first = 0;
        duringWrite = [&] { std::thread([&] { readBlock(1024, nullptr, &first); }).join(); };
        writeChunk(ts, 4096);
        ts += 4096;
        ASSERT_FALSE(duringWrite);
        EXPECT_EQ(first, ts - 4096 - 24000);
        for (int k = 0; k < 12; ++k) {
            writeChunk(ts, 4096);
            ts += 4096;
            for (int q = 0; q < 4; ++q) {
                readBlock(1024);
            }
        }
        const auto lines = config.takeLines();
        EXPECT_EQ(config.countLines(lines, "Sound card started: reading one delay behind"), 1u)
            << ::testing::PrintToString(lines);
        EXPECT_EQ(config.countLines(lines, "overwritten"), 0u) << ::testing::PrintToString(lines);
        EXPECT_EQ(config.status->fullReports, 0);
        const auto out = readBlock(1024, nullptr, &first);
        EXPECT_EQ(first, ts - (24000 + 4096 - 1024));  // one delay behind the writer as the chunk began
        EXPECT_EQ(out[0], sampleOf(first));
    }
}

// The playout thread writes and the callback reads at once; positions and entries stay consistent
// (run under ThreadSanitizer in CI).
TEST_F(DefaultDelayTest, WriterAndReaderRunConcurrently) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        Timestamp ts = 0;
        std::vector<float> mpx(4096, 0.5f);
        std::vector<float> phase(4096, 0.25f);
        for (int i = 0; i < 300; ++i) {
            buffer->write(ts, mpx.data(), phase.data(), 4096);
            ts += 4096;
        }
        done = true;
    });
    uint64_t taken = 0;
    std::vector<float> out(4096);
    const auto readBlock = [&] {
        Timestamp first = 0;
        taken += buffer->read(out.data(), 4096, &first);
        for (float v : out) {
            ASSERT_LE(std::fabs(v), 0.5f);
        }
    };
    while (!done.load()) {
        readBlock();
    }
    writer.join();
    // On a loaded machine the writer can finish before the reader's first turn: one read after it.
    readBlock();
    EXPECT_GT(taken, 0u);
    EXPECT_LT(buffer->getFill(), buffer->capacity());
}

}  // namespace

namespace {

// A step back further than what has not played yet (a stream that restarted behind the old one) goes on at
// the write position: behind the reader it would land among played entries and overwrite unplayed ones.
// A step back within the unplayed entries writes those timestamps again in place.
TEST_F(OutputBufferTest, StepBackBeyondWhatHasPlayedContinuesAtTheWritePosition) {
    readBlock(0);  // settles the delay without data
    writeChunk(0, 30000);
    readBlock(20000);
    config.takeLines();
    writeChunk(100, 1000);
    EXPECT_EQ(buffer->writePosition(), 31000u);
    EXPECT_EQ(buffer->entry(30000).timestamp, 100);
    const auto lines = config.takeLines();
    EXPECT_EQ(config.countLines(lines, "overwritten"), 0u) << ::testing::PrintToString(lines);
    writeChunk(600, 500);  // 500 back: inside what is unplayed
    EXPECT_EQ(buffer->entry(30500).timestamp, 600);
    EXPECT_EQ(buffer->writePosition(), 31000u);
    uint32_t taken = 0;
    const auto out = readBlock(11000, &taken);
    EXPECT_EQ(taken, 11000u);
    EXPECT_EQ(out[0], sampleOf(20000));
    EXPECT_EQ(out[9999], sampleOf(29999));
    EXPECT_EQ(out[10000], sampleOf(100));
    EXPECT_EQ(out[10999], sampleOf(1099));
}

// The stream comes back after a pause at the pace it is played: skipping the pilot's time would leave the
// reader at the writer, running dry in every block for good (a chopped programme). The reader goes back
// one delay behind the writer, and from then on every block is programme.
TEST_F(OutputBufferTest, StreamBackAtThePlayingPaceIsNotChopped) {
    readBlock(0);
    writeChunk(0, 2000);
    readBlock(8192);  // 6,192 samples of pilot beyond what there was
    Timestamp ts = 2000;
    int fullBlocks = 0;
    for (int round = 0; round < 10; ++round) {
        writeChunk(ts, 8192);
        ts += 8192;
        Timestamp first = 0;
        const auto out = readBlock(8192, nullptr, &first);
        bool programme = true;
        for (uint32_t i = 0; i < 8192; ++i) {
            programme = programme && out[i] == sampleOf(first + i);
        }
        fullBlocks = programme ? fullBlocks + 1 : 0;
    }
    EXPECT_GE(fullBlocks, 6);
    const auto lines = config.takeLines();
    EXPECT_EQ(config.countLines(lines, "overwritten"), 0u) << ::testing::PrintToString(lines);
}

// A delay change while the stream flows, at a writer that has or has not wrapped since the reader's lap
// began. The entries already written keep their places through the change of capacity, so the programme
// runs on without pilot in between (a capacity that grew used to leave its new entries as a gap between
// the reader's lap and the writer's). Where the card keeps the time (GPS, no fill control), the reader
// moves by the change itself: a shorter delay skips that many entries, a longer one asks for entries that
// have played, so the reader stays. Where the buffer keeps the delay, the reader goes one delay behind
// the writer: for a longer delay that is among consumed entries, pilot for exactly the difference.
TEST_F(OutputBufferTest, DelayChangeWhileStreamingKeepsTheEntriesInPlace) {
    struct Case {
        const char* name;
        float to;            // from 0.125 s: capacity 48,000
        bool fillControl;
        bool writerWrapped;  // the writer has begun a new lap and the reader has not
        int64_t jump;        // timestamps skipped at the change
        uint32_t pilot;      // pilot samples played at the change
        uint32_t lost = 0;   // timestamps of a packet lost just before the change, its place empty in the fill
    };
    // The reader trails the writer by 23,500 entries (as with GPS: not quite one delay). The programme's
    // values repeat every 1,000 timestamps, which bounds the jumps that the cases can tell apart.
    constexpr uint32_t kTrail = 23500;
    const Case cases[] = {
        {"gps longer, wrapped", 0.13f, false, true, 0, 0},         // capacity 49,920
        {"gps longer, in one lap", 0.13f, false, false, 0, 0},
        {"gps shorter, wrapped", 0.12f, false, true, 960, 0},      // capacity 46,080
        {"gps shorter, in one lap", 0.12f, false, false, 960, 0},
        // The change is seen by the read after a write: kTrail + 1,000 entries then lie ahead.
        {"buffer longer, wrapped", 0.13f, true, true, 0, 24960 - (kTrail + 1000)},
        {"buffer shorter, wrapped", 0.1225f, true, true, (kTrail + 1000) - 23520, 0},  // capacity 47,040
        // The samples after a lost packet are in the fill, at their places: only the loss plays as pilot.
        {"gps longer, a packet lost", 0.13f, false, false, 500, 500, 500},
        {"buffer longer, a packet lost", 0.13f, true, false, 200, 24960 - (kTrail + 1000), 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config->settings.outputDelaySeconds.store(0.125f);
        buffer = std::make_unique<MPXOutputBuffer>(*config, &reports, [this] { return now; });
        buffer->setPilotGain(0.09f);
        buffer->setFillControl(c.fillControl);
        readBlock(0);  // settles the delay without data
        writeChunk(0, kTrail);
        Timestamp ts = kTrail;
        // In step, 1,000 entries at a time, until the writer stands where the case wants it.
        const auto step = [&] {
            writeChunk(ts, 1000);
            ts += 1000;
            uint32_t taken = 0;
            const auto out = readBlock(1000, &taken);
            EXPECT_EQ(taken, 1000u);
            return out;
        };
        for (int k = 0; k < 40 || (buffer->writePosition() < buffer->readPosition()) != c.writerWrapped ||
                                (c.writerWrapped && buffer->writePosition() < 4000);
             ++k) {
            step();
        }
        reports.deliver();
        config.status->silences.clear();
        config.takeLines();
        Timestamp expected = ts - kTrail;
        ts += c.lost;  // the write that the change meets comes after the loss
        config->settings.outputDelaySeconds.store(c.to);
        // Two capacities' worth of blocks: across both the reader's and the writer's wraps.
        int64_t jumped = 0;
        uint32_t pilot = 0;
        for (int k = 0; k < 100; ++k) {
            const auto out = step();
            for (const float v : out) {
                if (v < 0.2f) {
                    ++pilot;  // entries that played before: the programme resumes where it was
                    continue;
                }
                const auto value = static_cast<int64_t>(std::lround((v - 0.25f) * 1000.0f));
                const int64_t skipped = ((value - static_cast<int64_t>(expected % 1000)) % 1000 + 1000) % 1000;
                jumped += skipped;
                expected += static_cast<Timestamp>(skipped) + 1;
            }
        }
        EXPECT_EQ(jumped, c.jump);
        EXPECT_EQ(pilot, c.pilot);
        reports.deliver();
        if (c.pilot == 0) {
            EXPECT_TRUE(config.status->silences.empty()) << config.status->silences.front().first << " ms";
        }
        EXPECT_EQ(config.countLines(config.takeLines(), "Delay changed"), 1u);
    }
}

// The writer stores its samples before it publishes its position, and it keeps writing while the card's
// side takes in a change of delay, which empties the stale entries after the reader. A sample the writer
// has just stored, beyond its published position or not, is not stale: none may be lost, however the two
// sides meet. The reader takes only what the fill holds, so any pilot it plays is a sample lost.
TEST_F(OutputBufferTest, ADelayChangeLosesNoSampleThatTheWriterStoresMeanwhile) {
    readBlock(0);  // settles the delay without data
    constexpr uint32_t kChunk = 997;
    constexpr int kChanges = 4000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<float> mpx(kChunk);
        std::vector<float> phase(kChunk);
        for (Timestamp ts = 0; !done.load();) {
            if (buffer->getFill() > 20000) {
                std::this_thread::yield();
                continue;
            }
            for (uint32_t i = 0; i < kChunk; ++i) {
                mpx[i] = sampleOf(ts + i);
                phase[i] = phaseOf(ts + i);
            }
            buffer->write(ts, mpx.data(), phase.data(), kChunk);
            ts += kChunk;
        }
    });
    uint32_t pilot = 0;
    uint64_t played = 0;
    int changes = 0;
    for (int reads = 0; changes < kChanges;) {
        // Enough in the fill for a block after a shorter delay's skip of 960 entries.
        if (buffer->getFill() < 6000) {
            std::this_thread::yield();
            continue;
        }
        if (reads++ % 4 == 0) {
            config->settings.outputDelaySeconds.store(changes % 2 == 0 ? 0.13f : 0.125f);
            ++changes;
        }
        uint32_t taken = 0;
        const auto out = readBlock(512, &taken);
        EXPECT_EQ(taken, 512u);
        if (taken != 512u) {
            break;  // the writer is stopped and joined below either way
        }
        for (const float v : out) {
            pilot += v < 0.2f ? 1 : 0;
        }
        played += taken;
    }
    done.store(true);
    writer.join();
    EXPECT_EQ(pilot, 0u) << "of " << played << " samples played over " << changes << " changes of delay";
}

}  // namespace

// A delay shorter than the card's block (0.022 s against 8,192 frames, 43 ms): the reader placed one delay
// behind the writer runs dry in every block, and is placed there again in the next. That is one event for as
// long as it lasts, told once; a block that plays whole from the ring ends it, and the next such run is told
// again. Before the fix it was told 23 times a second.
class ShortestDelayTest : public OutputBufferTest {
protected:
    ShortestDelayTest() : OutputBufferTest(0.022f) {}
};

TEST_F(ShortestDelayTest, AReaderThatRunsDryInEveryBlockIsToldOnce) {
    readBlock(0);
    Timestamp ts = 0;
    // Blocks of 8,192 read as each period of the writer begins, so that the card finds one delay in the ring
    // when it switches, less than its block (read only after a period of writing, they play whole from a
    // ring that holds a delay and a card's block); or blocks of 1,024 read in step with the writer, a delay
    // behind it (the ring topped up to a delay first).
    const auto secondOfBlocks = [&](uint32_t block) {
        if (block == 1024) {
            const uint32_t topUp = 4224 - std::min<uint32_t>(buffer->getFill(), 4224);
            writeChunk(ts, topUp);
            ts += topUp;
        }
        for (int k = 0; k < 24; ++k) {
            if (block == 8192) {
                readBlock(block);
            }
            for (uint32_t done = 0; done < 8192; done += 1024) {
                now += 5'333'333;
                writeChunk(ts, 1024);
                ts += 1024;
                if (block == 1024) {
                    readBlock(block);
                }
            }
        }
        return config.takeLines();
    };
    // Blocks of 1,024 play whole from the ring, one delay behind the writer (once it has written that much).
    secondOfBlocks(1024);
    auto lines = secondOfBlocks(8192);
    EXPECT_EQ(config.countLines(lines, "3:Setting readpos"), 1u) << ::testing::PrintToString(lines);
    lines = secondOfBlocks(8192);
    EXPECT_EQ(config.countLines(lines, "3:Setting readpos"), 0u) << ::testing::PrintToString(lines);
    // Once blocks play whole again, the next run is told anew.
    secondOfBlocks(1024);
    lines = secondOfBlocks(8192);
    EXPECT_EQ(config.countLines(lines, "3:Setting readpos"), 1u) << ::testing::PrintToString(lines);
}

// A card that takes 8,192 frames a callback while the writer goes on at its pace in packets, some periods
// bringing a packet or two more than others (a sound server's and the network's jitter): just before each
// callback the writer is a delay and a period or more ahead of the reader. A ring of two delays (8,448) let
// it lap the reader's unread samples there, told as an overflow 7 to 8 times in 2.5 minutes on a JACK dummy
// server, and the audio jumped; the ring holds a card's longest block beyond the delay, and each block
// plays the stream on from where the last one ended, leaving the reader one delay behind the writer (and
// the surplus of a longer period).
TEST_F(ShortestDelayTest, AWriterAtTheCardsPaceNeverLapsAReaderThatTakesWholePeriods) {
    const struct {
        uint32_t packet;
        uint32_t perPeriod[2];  // packets between the card's callbacks, alternately: a period on average
    } rows[] = {{1024, {8, 8}}, {1024, {9, 7}}, {1024, {10, 6}}, {512, {17, 15}}, {256, {40, 24}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.packet << " x " << row.perPeriod[0] << "/" << row.perPeriod[1]);
        buffer = std::make_unique<MPXOutputBuffer>(*config, &reports, [this] { return now; });
        buffer->setFillControl(false);
        readBlock(0);
        Timestamp ts = 0;
        writeChunk(ts, 4224);
        ts += 4224;
        Timestamp next = 0;
        const uint32_t surplus = (row.perPeriod[0] - row.perPeriod[1]) / 2 * row.packet;
        for (int period = 0; period < 96; ++period) {
            for (uint32_t k = 0; k < row.perPeriod[period % 2]; ++k) {
                now += 1'000'000'000LL * row.packet / 192000;
                writeChunk(ts, row.packet);
                ts += row.packet;
            }
            const auto lines = config.takeLines();
            ASSERT_EQ(config.countLines(lines, "MPX Output buffer full"), 0u)
                << "period " << period << ::testing::PrintToString(lines);
            Timestamp first = 0;
            uint32_t taken = 0;
            const auto out = readBlock(8192, &taken, &first);
            ASSERT_EQ(taken, 8192u) << "period " << period;
            ASSERT_EQ(first, next) << "period " << period;
            for (uint32_t i = 0; i < 8192; i += 511) {
                ASSERT_NEAR(out[i], sampleOf(first + i), 1e-6f) << "period " << period << ", sample " << i;
            }
            next = first + 8192;
            const uint32_t fill = buffer->getFill();
            ASSERT_GE(fill, 4224u) << "period " << period;
            ASSERT_LE(fill, 4224u + surplus) << "period " << period;
        }
    }
}

// The same where a sound server hands each period over in blocks of 1,024, one right after the other
// (PortAudio on JACK): the first blocks of each period play whole from the ring, the later ones run dry. Still one event, told once: a whole block ended it, and it was told in every period, which the log
// tallied as 204 to 236 repeats every 10 s. A second without running dry ends it.
TEST_F(ShortestDelayTest, AReaderThatRunsDryInEveryPeriodOfSeveralBlocksIsToldOnce) {
    readBlock(0);
    Timestamp ts = 0;
    const auto secondOfPeriods = [&](bool dry) {
        for (int k = 0; k < 24; ++k) {
            for (uint32_t done = 0; done < 8192; done += 1024) {
                now += 5'333'333;
                writeChunk(ts, 1024);
                ts += 1024;
                if (!dry) {
                    readBlock(1024);
                }
            }
            // A block more than the period: the reader takes the stream a little faster than it comes (a
            // speed control that keeps the fill at one delay, short of a period).
            for (uint32_t done = 0; dry && done < 9216; done += 1024) {
                readBlock(1024);
            }
        }
        return config.takeLines();
    };
    secondOfPeriods(false);
    auto lines = secondOfPeriods(true);
    EXPECT_EQ(config.countLines(lines, "3:Setting readpos"), 1u) << ::testing::PrintToString(lines);
    for (int second = 0; second < 3; ++second) {
        lines = secondOfPeriods(true);
        EXPECT_EQ(config.countLines(lines, "3:Setting readpos"), 0u) << second << ::testing::PrintToString(lines);
    }
    // A second in step with the writer ends the spell: the next is told anew.
    secondOfPeriods(false);
    lines = secondOfPeriods(true);
    EXPECT_EQ(config.countLines(lines, "3:Setting readpos"), 1u) << ::testing::PrintToString(lines);
}
