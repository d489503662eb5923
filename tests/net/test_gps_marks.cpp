/*
 * Checks GPS second marks from the sender's side to the receiver's. A time base ties one sample
 * number to a second of the day, and the sender uses it to write a second and a fractional offset
 * into the header of a packet in which a second begins. The first test inspects those header
 * fields directly. The other two pass built datagrams through packet processing and read the marks
 * back from the ring, where stamp plus offset must land on the second's first sample.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Datagram.h"
#include "GpsMarks.h"
#include "NetTestSupport.h"
#include "StreamSender.h"
#include "net/GpsMarkRing.h"
#include "net/ZQPHeader.h"
#include "net/ZQPReceiver.h"

namespace {


TEST(GpsMarks, OnlyThePacketInWhichASecondBeginsCarriesItsMark) {
    // The sample 1,000,000 begins second 43,200 (noon); packets of 2,040 samples.
    const auto base = streamgen::parseGpsTimeBase("1000000:43200");
    ASSERT_TRUE(base.has_value());
    struct Case {
        uint32_t timestamp;
        bool marked;
        uint32_t second;
        double offset;
    };
    // A packet covers its timestamp up to timestamp + 2039. Second 43,201 begins at 1,192,000, so
    // a packet at 1,191,900 holds it at offset 100, while one at 1,189,960 ends at 1,191,999 and
    // just misses it.
    const Case cases[] = {
        {1'000'000, true, 43200, 0.0},            // the second begins at the packet's first sample
        {1'000'000 + 192'000 - 100, true, 43201, 100.0},
        {1'000'000 + 192'000 - 2040, false, 0, 0.0},  // begins just after the packet
        {1'000'000 + 5, false, 0, 0.0},
        {1'000'000 - 192'000 - 100, true, 43199, 100.0},  // before the base
    };
    for (const auto& c : cases) {
        streamgen::NormalHeaderFields fields;
        fields.version = 3;
        fields.timestamp = c.timestamp;
        fields.duration = 2040;
        EXPECT_EQ(streamgen::applyGpsMark(fields, *base), c.marked) << c.timestamp;
        if (!c.marked) {
            EXPECT_FALSE(fields.extended);
            // The second and offset of an unmarked case are only fillers, so they must not be
            // compared.
            continue;
        }
        EXPECT_EQ(fields.extCount, c.second) << c.timestamp;
        EXPECT_NEAR(ZQP::extFractionFromCode(fields.extFractionCode), c.offset, 0.07) << c.timestamp;
    }
    // The second after 23:59:59 is 0.
    streamgen::NormalHeaderFields late;
    late.version = 1;
    // Second 86,400 would begin at 1,192,000, ten samples into this packet, so the count has to
    // wrap to 0.
    late.timestamp = 1'000'000 + 192'000 - 10;
    late.duration = 2040;
    ASSERT_TRUE(streamgen::applyGpsMark(late, *streamgen::parseGpsTimeBase("1000000:86399")));
    EXPECT_EQ(late.extCount, 0u);
    EXPECT_FALSE(streamgen::parseGpsTimeBase("1000000:86400").has_value());
    EXPECT_FALSE(streamgen::parseGpsTimeBase("x:1").has_value());
    // The same timestamp is marked in the first case above; only the header version makes the
    // difference here.
    streamgen::NormalHeaderFields v0;
    v0.version = 0;
    v0.timestamp = 1'000'000;
    v0.duration = 2040;
    EXPECT_FALSE(streamgen::applyGpsMark(v0, *base));
}

// Packet processing with the mark ring linked in, fed one datagram at a time.
struct MarkedReception {
    // Members are initialised in declaration order, so config, clock, down and marks must stay
    // declared before links, and links before rx. The links hold a pointer to the ring, which
    // therefore also outlives rx on destruction.
    MarkedReception() : links(withMarks(down.links(), marks)), rx(*config, links, clock.function()) {}
    static ReceptionLinks withMarks(ReceptionLinks links, GpsMarkRing& ring) {
        links.gpsMarks = &ring;
        return links;
    }
    int64_t process(const streamgen::Bytes& datagram) {
        nettest::fillSlot(slot, datagram, static_cast<uint64_t>(clock.now), nettest::kStreamPort);
        return rx.processSlot(slot);
    }

    nettest::CapturedConfig config;
    nettest::FakeClock clock;
    nettest::FakeDownstream down;
    GpsMarkRing marks;
    ReceptionLinks links;
    ZQPReceiver rx;
    UdpPacketSlot slot;
};

TEST(GpsMarks, PacketProcessingStoresTheMarkOfEveryPacketWithGpsTime) {
    MarkedReception reception;
    GpsMarkRing& marks = reception.marks;
    const streamgen::GpsTimeBase base{5'000'000, 100, 192000};
    std::vector<uint32_t> markedStamps;
    for (uint32_t k = 0; k < 200; ++k) {
        streamgen::NormalHeaderFields fields;
        fields.version = 2;
        // The first packet starts 1,000 samples before the base, so second 100 begins inside it.
        // The 200 packets end at 5,407,000 and take in the seconds at 5,000,000, 5,192,000 and
        // 5,384,000; the next, at 5,576,000, is out of reach.
        fields.timestamp = 5'000'000 - 1000 + k * 2040;
        fields.duration = 2040;
        if (streamgen::applyGpsMark(fields, base)) {
            markedStamps.push_back(fields.timestamp);
        }
        ASSERT_EQ(reception.process(streamgen::buildNormalPacket(fields, std::vector<uint8_t>(16, 7))),
                  static_cast<int64_t>(fields.timestamp));
    }
    // Fatal on a mismatch, because the loop below indexes markedStamps up to 2.
    ASSERT_EQ(markedStamps.size(), 3u);
    EXPECT_EQ(marks.writeIndex(), 3u);
    EXPECT_EQ(marks.latestMarkSecond(), 102u);
    for (uint32_t i = 0; i < 3; ++i) {
        const StreamGpsMark m = marks.read(i);
        EXPECT_TRUE(m.valid);
        EXPECT_EQ(m.second, 100 + i);
        EXPECT_EQ(m.stamp, markedStamps[i]);
        // The marked sample: stamp + offset is the second's first sample, to the code's 1/16 sample.
        EXPECT_NEAR(static_cast<double>(m.stamp) + m.offset, 5'000'000.0 + 192'000.0 * i, 0.07);
    }
    // Three marks were written, so the fourth entry must still read as invalid.
    EXPECT_FALSE(marks.read(3).valid);
}

TEST(GpsMarks, TheStreamSourceMarksItsPacketsFromTheChosenTimeBase) {
    MarkedReception reception;
    GpsMarkRing& marks = reception.marks;
    streamgen::StreamOptions options;
    options.startTimestamp = 1'000'000;
    options.resetEvery = 0;
    // The base lies 500 samples after the start timestamp, inside the first packet, so the first
    // mark carries a non-zero offset.
    options.gpsTimeBase = streamgen::parseGpsTimeBase("1000500:43200");
    streamgen::PacketSequence sequence(options);
    for (int k = 0; k < 200; ++k) {
        for (const streamgen::OutgoingDatagram& d : sequence.next()) {
            reception.process(d.data);
        }
    }
    // 200 packets of 2,040 samples span two GPS seconds after the first.
    ASSERT_EQ(marks.writeIndex(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        const StreamGpsMark m = marks.read(i);
        EXPECT_EQ(m.second, 43200 + i);
        EXPECT_NEAR(static_cast<double>(m.stamp) + m.offset, 1'000'500.0 + 192'000.0 * i, 0.07);
    }
}

}  // namespace
