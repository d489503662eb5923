// Meter readings and the meter, dB-scale records.
#include <cmath>
#include <limits>
#include <string>

#include "test_display_support.h"
#include "web/DisplayRecords.h"
#include "web/MeterReadings.h"

namespace {

using displaytest::GroupNumbers;
using displaytest::RecordCapture;

// NaN stands in for a failed reading; it compares unequal even to itself, so the checks look for
// the 0 that replaces it.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
// Levels are kept per slot, so the slot a test fills must be the one it passes to the reader or to
// the record group.
constexpr int kMeterSlot = 7;

// The base is built before the members, so root and text() are ready when both meters take them.
// The dual meter's factor holds ln 10 (2.3025851) times its 60 dB range, which takes a natural
// logarithm to a fraction of that range.
struct MeterFixture : ModelFixture {
    PMeter meter{&root, text(), 1234, 60.0f, -1};
    PDualMeter dual{&root, text(), 1235, 60.0f, 1.0f / (2.3025851f * 60.0f), 3};
};

// A positive level becomes 1 + 20 log10(level) / |range|: 0.1 over 60 dB is 1 - 20/60 = 0.6667,
// and 0.0001 gives -0.3333 before any holding at 0. The sign of the range does not alter the
// result, a range of 0 passes the level through, and negative levels pass unconverted.
TEST(MeterReadings, OneChannelScaleTable) {
    struct Case {
        float range;
        float level;
        float asActual;  // actual and gray are held at 0 from below
        float asBlack;   // black, gate and median are not
    };
    const Case cases[] = {
        {60.0f, 1.0f, 1.0f, 1.0f},           {60.0f, 0.1f, 0.6667f, 0.6667f},   {60.0f, 0.01f, 0.3333f, 0.3333f},
        {60.0f, 0.001f, 0.0f, 0.0f},         {60.0f, 0.0001f, 0.0f, -0.3333f},  {-60.0f, 0.1f, 0.6667f, 0.6667f},
        {-60.0f, 0.0001f, 0.0f, -0.3333f},   {0.0f, 1.7f, 1.7f, 1.7f},          {60.0f, -2.0f, -2.0f, -2.0f},
        {0.0f, -2.0f, -2.0f, -2.0f},         {60.0f, 0.0f, 0.0f, 1.0f - 220.0f / 60.0f},  // the 1e-11 floor: -220 dB
        {60.0f, 3.99e11f, 1.0f + 20.0f * std::log10(3.99e11f) / 60.0f, 1.0f + 20.0f * std::log10(3.99e11f) / 60.0f},
    };
    MeterFixture f;
    for (const Case& c : cases) {
        f.meter.range = c.range;
        f.meter.actual[kMeterSlot] = f.meter.gray[kMeterSlot] = c.level;
        f.meter.black[kMeterSlot] = f.meter.gate[kMeterSlot] = f.meter.median[kMeterSlot] = c.level;
        const web::MeterLevels l = web::readMeter(f.meter, kMeterSlot);
        SCOPED_TRACE(testing::Message() << "range " << c.range << " level " << c.level);
        EXPECT_NEAR(l.actual, c.asActual, 1e-3f);
        EXPECT_NEAR(l.gray, c.asActual, 1e-3f);
        EXPECT_NEAR(l.black, c.asBlack, 1e-3f);
        EXPECT_NEAR(l.gate, c.asBlack, 1e-3f);
        EXPECT_NEAR(l.median, c.asBlack, 1e-3f);
    }
    EXPECT_EQ(f.meter.actual[kMeterSlot], 3.99e11f) << "the meter's own values stay as they are";
}

// Range 0 switches the dB conversion off, so the results show the guard alone.
TEST(MeterReadings, GuardReplacesNonNumbersAndRecordsThem) {
    MeterFixture f;
    f.meter.range = 0.0f;
    f.meter.actual[kMeterSlot] = kNan;
    f.meter.black[kMeterSlot] = -3.95e11f;
    f.meter.gray[kMeterSlot] = 4e11f;
    web::MeterLevels l = web::readMeter(f.meter, kMeterSlot);
    EXPECT_EQ(l.actual, 0.0f);
    EXPECT_EQ(l.gray, 0.0f) << "4e11 itself fails";
    EXPECT_EQ(l.black, -3.9e11f) << "raised to the floor";
    const std::string text = http::GuiDiagnostics::instance().text();
    // rfind with position 0 can match at the start only, so this tests that the text begins with
    // the heading.
    EXPECT_EQ(text.rfind("GUI: Saw NAN.\n\nThis is not a serious problem but it should not happen.\n\n", 0), 0u);
    // A token joins the channel count, a letter for the level and the meter's number, closed by a
    // space: 1a1234 is the actual level of one-channel meter 1234.
    EXPECT_NE(text.find("1a1234 "), std::string::npos);
    EXPECT_NE(text.find("1g1234 "), std::string::npos);
    EXPECT_EQ(http::GuiDiagnostics::instance().state(), 1);

    // Two channels: one failing value empties the pair and makes one token; only channel 1 is raised.
    f.dual.range = 0.0f;
    f.dual.gray[kMeterSlot] = {0.5f, kNan};
    f.dual.actual[kMeterSlot] = {-3.95e11f, -3.95e11f};
    const web::DualMeterLevels d = web::readDualMeter(f.dual, kMeterSlot);
    EXPECT_EQ(d.gray.first, 0.0f);
    EXPECT_EQ(d.gray.second, 0.0f);
    EXPECT_EQ(d.actual.first, -3.9e11f);
    EXPECT_EQ(d.actual.second, -3.95e11f);
    EXPECT_NE(http::GuiDiagnostics::instance().text().find("2g1235 "), std::string::npos);

    // The token list stops at 191 characters, the message at 254; later failures rewrite the same text.
    f.meter.actual[kMeterSlot] = kNan;
    // Each read adds at least one seven-character token, so 40 reads give 280 characters or more
    // and run past the list's limit. The 72-character heading plus 191 would be 263, hence the cut
    // at 254.
    for (int i = 0; i < 40; ++i) {
        l = web::readMeter(f.meter, kMeterSlot);
    }
    const std::string full = http::GuiDiagnostics::instance().text();
    EXPECT_EQ(full.size(), 254u);
    l = web::readMeter(f.meter, kMeterSlot);
    EXPECT_EQ(http::GuiDiagnostics::instance().text(), full);
}

// The pairs mix conversions: actual and gray are scaled as for one channel, with gray 0.0001 held
// at 0, while the same median level falls to -0.3333. Black 0.5 is 6.02 dB below full scale, so it
// reads 6.02/60 = 0.1003.
TEST(MeterReadings, TwoChannelScales) {
    MeterFixture f;
    f.dual.actual[kMeterSlot] = {-1.0f, 0.1f};
    f.dual.gray[kMeterSlot] = {0.0001f, 1.0f};
    f.dual.black[kMeterSlot] = {0.5f, 0.5f};
    f.dual.gate[kMeterSlot] = {0.25f, -0.5f};
    f.dual.median[kMeterSlot] = {0.0001f, 0.01f};
    web::DualMeterLevels l = web::readDualMeter(f.dual, kMeterSlot);
    EXPECT_EQ(l.actual.first, -1.0f) << "no reading stays";
    EXPECT_NEAR(l.actual.second, 0.6667f, 1e-4f);
    EXPECT_EQ(l.gray.first, 0.0f);
    EXPECT_NEAR(l.gray.second, 1.0f, 1e-6f);
    EXPECT_NEAR(l.black.first, 0.1003f, 1e-4f) << "black counts down from full scale";
    EXPECT_NEAR(l.black.second, 0.1003f, 1e-4f);
    EXPECT_EQ(l.gate.first, 0.25f) << "gate levels pass unconverted";
    EXPECT_EQ(l.gate.second, -0.5f);
    EXPECT_NEAR(l.median.first, -0.3333f, 1e-4f);
    EXPECT_NEAR(l.median.second, 0.3333f, 1e-4f);
    // The flag leaves the second channel's black level unconverted; the first still counts down in
    // dB.
    f.dual.secondBlackLinear = true;
    l = web::readDualMeter(f.dual, kMeterSlot);
    EXPECT_NEAR(l.black.first, 0.1003f, 1e-4f);
    EXPECT_EQ(l.black.second, 0.5f);
}

// Reading the colour has a side effect: each call takes one from that channel's counter, so an
// extra call shortens the flash.
TEST(MeterReadings, FlashCounterFallsOnEveryCall) {
    MeterFixture f;
    f.dual.flashColour = 16;
    f.dual.flashCount[0] = 30.0f;
    int flashes = 0;
    while (web::meterColor(f.dual, 1) == 16) {
        ++flashes;
    }
    // Counts 30 down to 0 all flash, which makes 31. The call that ends the loop lowers the
    // counter once more, to -2.
    EXPECT_EQ(flashes, 31);
    EXPECT_LT(f.dual.flashCount[0], -1.0f) << "it keeps falling";
    EXPECT_EQ(web::meterColor(f.dual, 1), 3);
    f.dual.overrideColourOn = true;
    f.dual.overrideColour = 9;
    EXPECT_EQ(web::meterColor(f.dual, 1), 9);
    // Channel 2 has its own counter, and flashing wins over the override colour: counts 1 and 0
    // give 16, then 9 shows.
    f.dual.flashCount[1] = 1.0f;
    EXPECT_EQ(web::meterColor(f.dual, 2), 16);
    EXPECT_EQ(web::meterColor(f.dual, 2), 16);
    EXPECT_EQ(web::meterColor(f.dual, 2), 9);
}

// A level is scaled by 16384 and rounded, so 0.00003 (0.49) becomes 0. Levels above 1 are held at
// 16384, negative ones become the marker 65535, and NaN becomes 0.
TEST(MeterRecords, LevelWords) {
    const std::pair<float, int32_t> cases[] = {{0.5f, 8192},  {1.2f, 16384},  {-0.1f, 65535}, {kNan, 0},
                                               {0.0f, 0},     {1e30f, 16384}, {1.0f, 16384},  {0.00003f, 0}};
    for (const auto& [level, word] : cases) {
        EXPECT_EQ(web::meterWord(level), word) << level;
    }
}

TEST(MeterRecords, OneChannelRecord) {
    MeterFixture f;
    // The mark word is rounded to 60, but the levels are converted with 59.6: black 0.1 gives (1 -
    // 20/59.6) * 16384 = 10886, where 60 would give 10923.
    f.meter.range = -59.6f;  // 60 dB marks, scale on the left
    f.meter.actual[kMeterSlot] = 1.0f;
    f.meter.gray[kMeterSlot] = -3.0f;
    f.meter.black[kMeterSlot] = 0.1f;
    f.meter.median[kMeterSlot] = -1.0f;
    const GroupNumbers numbers{{1234, 0, 300, 40, 1}};
    RecordCapture c;
    c.write(f.meter, numbers.group(5, false, kMeterSlot));
    // The second word is three less than the number of words listed: 13 for these 16. The same
    // holds for the other two record kinds below.
    const std::vector<int> expected = {5, 13, 1234, 0, 300, 40, 1, 1, 60, 0, 16384, 65535, 10886, 65535, 3, 0};
    EXPECT_EQ(c.record(), expected) << "colour follows the gray level -3";

    // A colour code set on the meter takes precedence over the colour taken from the gray level.
    f.meter.colourCode = 7;
    RecordCapture again;
    again.write(f.meter, numbers.group(5, false, kMeterSlot));
    EXPECT_EQ(again.record()[14], 7);

    RecordCapture quiet;
    // With the last number 0 and the group's flag false, nothing asks for the record; the earlier
    // writes were forced by the 1.
    const GroupNumbers unforced{{1234, 0, 300, 40, 0}};
    quiet.write(f.meter, unforced.group(5, false, kMeterSlot));
    EXPECT_TRUE(quiet.record().empty()) << "neither forced nor changed";
}

TEST(MeterRecords, TwoChannelRecordAndDbScale) {
    MeterFixture f;
    f.dual.range = 0.0f;  // fractions already
    f.dual.actual[kMeterSlot] = {0.5f, 1.2f};
    f.dual.gray[kMeterSlot] = {-0.1f, 0.25f};
    f.dual.black[kMeterSlot] = {0.1f, 0.1f};
    f.dual.gate[kMeterSlot] = {0.2f, 0.05f};
    f.dual.median[kMeterSlot] = {0.75f, 0.0f};
    f.dual.flashCount[1] = 2.0f;
    const GroupNumbers numbers{{1235, 1, 20, 200, 0}};
    RecordCapture c;
    c.write(f.dual, numbers.group(5, true, kMeterSlot));
    // Words 10 to 17 hold the actual, gray, gate and median pairs. The gate sum 0.25 beats the
    // black sum 0.2, so 0.2 and 0.05 go out as 3277 and 819, and word 18 is 1.
    const std::vector<int> gate = {6, 18, 1235, 1, 20, 200, 1, 1, 0, 0, 8192, 16384, 65535, 4096, 3277, 819, 12288, 0, 1, 0, 1};
    EXPECT_EQ(c.record(), gate) << "the gate pair is the larger: it is sent, with its flag";
    EXPECT_EQ(c.record().size() + 1, 22u) << "with the terminator";

    f.dual.gate[kMeterSlot] = {0.1f, 0.1f};  // equal sums: the black pair
    RecordCapture black;
    black.write(f.dual, numbers.group(5, true, kMeterSlot));
    const std::vector<int> words = black.record();
    // Word 14 is the first of the chosen pair: 0.1 * 16384 rounds to 1638.
    EXPECT_EQ(words[14], 1638);
    EXPECT_EQ(words[18], 0);

    Param scale(&f.root, f.text(), 77, MeterKind::kDbScale, nullptr);
    scale.enabled = false;
    const GroupNumbers dbs{{77, 2, 100, 100, 1}};
    RecordCapture d;
    d.write(scale, dbs.group(5, false, kMeterSlot));
    // This record carries no position: the two 100s given above do not appear in it.
    EXPECT_EQ(d.record(), (std::vector<int>{26, 3, 77, 2, 0, 1}));
}

}  // namespace
