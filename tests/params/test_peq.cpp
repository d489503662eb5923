/*
 * Tests an equalizer curve held as one parameter with many points, each with its own frequency,
 * name and gain text. The parameter keeps separate current, user and default curves: edits by text
 * write the first two, and revertTo chooses which one becomes current. Redraws are driven by
 * positions in a sample history instead of by value changes, through refreshForClient and then
 * takeValueChanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "ParamTestSupport.h"
#include "params/PPeq.h"

namespace {

constexpr int kEqId = 12500;

struct PeqFixture : ModelFixture {
    PeqFixture() { name.set("EQ"); }

    // Returning the new object directly builds it in the caller's variable, with no copy or move.
    PPeq make(int count, const float* gains = nullptr, OldSamples* source = nullptr) {
        return PPeq(&root, text(), kEqId, source, count, gains, nullptr, nullptr, &name, nullptr);
    }

    NameRecord name;
};

TEST(PPeq, PointsRunFromTenHertzOverAFactorOf2400) {
    PeqFixture f;
    PPeq eq = f.make(256);
    EXPECT_EQ(eq.valueCount(), 256);
    EXPECT_EQ(eq.shownValueCount(), 256);
    EXPECT_EQ(eq.pointFrequency(0), 10);
    // The points are spaced evenly in the logarithm: 10 * 2400^(128/256) is 489.9, rounded to 490.
    // Point 255 gives 10 * 2400^(255/256), about 23281, so the last point stays just short of
    // 24000.
    EXPECT_EQ(eq.pointFrequency(128), 490);
    EXPECT_EQ(eq.pointFrequency(255), 23281);
    EXPECT_STREQ(eq.displayName(0), "EQ 10 Hz");
    EXPECT_STREQ(eq.displayName(128), "EQ 490 Hz");
    EXPECT_STREQ(eq.nameRecord(128)->name, "EQ 490 Hz");
    EXPECT_EQ(eq.nameRecord(128)->count, 1);
}

TEST(PPeq, ValueTextDropsTrailingZerosAndPoint) {
    PeqFixture f;
    // Zeros are cut only behind a decimal point: 10 must stay "10" and not shrink to "1", while
    // 2.0 loses its zeros and then the point.
    const float gains[] = {1.5f, 2.0f, 0.0f, -0.25f, 0.1234567f, -12.0f, 10.0f};
    PPeq eq = f.make(7, gains);
    const char* expected[] = {"1.5", "2", "0", "-0.25", "0.1234567", "-12", "10"};
    for (int i = 0; i < 7; ++i) {
        EXPECT_STREQ(eq.valueText(i), expected[i]) << i;
    }
    EXPECT_STREQ(eq.valueText(7), "") << "no such point";
    EXPECT_STREQ(eq.displayText(), "peq");
}

TEST(PPeq, SetFromTextSetsCurrentAndUserPoints) {
    PeqFixture f;
    PPeq eq = f.make(4);

    // Current already equal, user different: one mark, and true.
    eq.values[PPeq::kCurrent]->values[1] = 3.0f;
    EXPECT_TRUE(eq.setFromText(1, "3"));
    EXPECT_EQ(setSlots(eq.valueChanged), allSlots());
    EXPECT_EQ(eq.values[PPeq::kUser]->values[1], 3.0f);
    EXPECT_EQ(eq.values[PPeq::kCurrent]->changeCounter, 0);
    EXPECT_EQ(eq.changeState, ChangeState::kUser);

    clearSlots(eq.valueChanged);
    EXPECT_TRUE(eq.setFromText(2, "-1.5"));
    EXPECT_EQ(eq.values[PPeq::kCurrent]->values[2], -1.5f);
    EXPECT_EQ(eq.values[PPeq::kCurrent]->changeCounter, 1);
    EXPECT_EQ(eq.values[PPeq::kUser]->changeCounter, 0) << "the user record's counter is not raised";

    clearSlots(eq.valueChanged);
    eq.changeState = ChangeState::kChanged;
    EXPECT_FALSE(eq.setFromText(2, "-1.5"));
    EXPECT_TRUE(setSlots(eq.valueChanged).empty());
    EXPECT_EQ(eq.changeState, ChangeState::kUser) << "the state becomes user in any case";

    // Empty text is refused instead of being read as 0, which would have changed this point from
    // -1.5. Indexes must lie in 0 to 3 here.
    EXPECT_FALSE(eq.setFromText(2, ""));
    EXPECT_FALSE(eq.setFromText(4, "1"));
    EXPECT_FALSE(eq.setFromText(-1, "1"));
}

TEST(PPeq, SetValueCountsEveryChangedPointAndMarksOnce) {
    PeqFixture f;
    const float gains[] = {1.0f, 2.0f, 3.0f};
    PPeq eq = f.make(3, gains);

    peq_data same;
    same.values[0] = 1.0f;
    same.values[1] = 2.0f;
    same.values[2] = 3.0f;
    // Only the first three points are compared, so this difference does not count as a change.
    same.values[3] = 99.0f;  // beyond the parameter's points
    EXPECT_FALSE(eq.setValue(&same));
    EXPECT_TRUE(setSlots(eq.valueChanged).empty());

    peq_data other = same;
    other.values[0] = -1.0f;
    other.values[2] = -3.0f;
    EXPECT_TRUE(eq.setValue(&other));
    // The counter rises once per changed point, here for 0 and 2, while the clients are marked for
    // the call as a whole.
    EXPECT_EQ(eq.value()->changeCounter, 2);
    EXPECT_EQ(eq.value()->values[2], -3.0f);
    EXPECT_EQ(setSlots(eq.valueChanged), allSlots());
    EXPECT_FALSE(eq.setValue(nullptr));
}

TEST(PPeq, NormalizedPositionIsTheGainOver32) {
    PeqFixture f;
    const float gains[] = {8.0f};
    PPeq eq = f.make(1, gains);
    // 8 / 32 = 0.25, and setting 0.5 gives 0.5 * 32 = 16.
    EXPECT_EQ(eq.normalized(0), 0.25f);
    EXPECT_TRUE(eq.setFromNormalized(0, 0.5f));
    EXPECT_EQ(eq.value()->values[0], 16.0f);
    EXPECT_FALSE(eq.setFromNormalized(0, 0.5f));
    EXPECT_FALSE(eq.setFromNormalized(1, 0.5f));
}

TEST(PPeq, RevertRestoresTheDefaultCurve) {
    PeqFixture f;
    const float gains[] = {0.0f, 0.0f};
    PPeq eq = f.make(2, gains);
    eq.setFromText(0, "6");
    EXPECT_FALSE(eq.isDefault());

    eq.revertTo(ChangeState::kShowingDefault);
    EXPECT_EQ(eq.value()->values[0], 0.0f);
    EXPECT_EQ(eq.values[PPeq::kUser]->values[0], 6.0f) << "showing the default keeps the user curve";
    // This works because showing the default replaced only the current curve, leaving 6.0 in the
    // user curve to copy back.
    eq.revertTo(ChangeState::kUser);
    EXPECT_EQ(eq.value()->values[0], 6.0f);
    eq.revertTo(ChangeState::kDefault);
    EXPECT_TRUE(eq.isDefault());
}

TEST(PPeq, RedrawFollowsTheHistory) {
    PeqFixture f;
    OldSamples history;
    history.historySize = 52672;
    PPeq eq = f.make(2, nullptr, &history);

    // True only says that a history exists. The client is marked when its capture position differs
    // from the last one seen, and both are still 0.
    EXPECT_TRUE(eq.refreshForClient(5, 0));
    EXPECT_TRUE(setSlots(eq.valueChanged).empty()) << "nothing captured yet";
    history.clientPos[5] = 1000;
    eq.refreshForClient(5, 0);
    EXPECT_TRUE(eq.valueChanged[5]);
    EXPECT_EQ(eq.lastCapturePos[5], 1000);

    // Taking the flag moves the position on only past 2,048 samples.
    history.clientPos[5] = 3048;
    EXPECT_TRUE(eq.takeValueChanged(5));
    EXPECT_EQ(eq.lastCapturePos[5], 1000);
    // Raised by hand because the take above cleared it, and the position is only looked at while a
    // flag is being taken.
    eq.valueChanged[5] = true;
    history.clientPos[5] = 3049;
    EXPECT_TRUE(eq.takeValueChanged(5));
    EXPECT_EQ(eq.lastCapturePos[5], 3049);
    EXPECT_FALSE(eq.takeValueChanged(5));

    PPeq sourceless = f.make(2);
    EXPECT_FALSE(sourceless.refreshForClient(5, 0));
}

}  // namespace
