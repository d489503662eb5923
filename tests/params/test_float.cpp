/*
 * Pins down how a float parameter turns its value into text, slider positions and normalized
 * numbers, and how each of those is turned back into a value. The tests build their float
 * parameters through FloatFixture::make from a FloatSetup, drive them through the setters and
 * compare text, value and change marks. The two ways in for text differ: setFromText holds a
 * number to the range and stores it as the user value too, while setFromNumberText drops a number
 * outside the range. Several text results are pointers into reused buffers, so a test compares or
 * copies one before asking for the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "ParamTestSupport.h"
#include "params/PEnum.h"
#include "params/PFloat.h"

namespace {

// Member order matters: one test fills this struct by position and another by designated names, so
// moving or inserting a member changes or breaks those calls. The defaults give a range of 0 to 10
// with a span of 10, a straight slider curve and an unscaled number.
struct FloatSetup {
    float minimum = 0.0f;
    float maximum = 10.0f;
    float normSpan = 10.0f;
    float initial = 0.0f;
    int decimals = 3;
    float curve = 1.0f;
    float scale = 1.0f;
    const char* label = "Delay|%.3f sec";
};

struct FloatFixture : ModelFixture {
    // Labels and key are refilled before each construction because the constructor takes both by
    // address. The tests declare the fixture ahead of the parameter, so the parameter is destroyed
    // first, while the root and text buffer it was given still exist.
    std::unique_ptr<PFloat> make(const FloatSetup& s, int id = 2210) {
        labels.reset(s.label);
        key.reset("FmBuff");
        return std::make_unique<PFloat>(&root, text(), id, s.minimum, s.maximum, s.normSpan, s.initial, s.decimals,
                                        s.curve, &key, nullptr, nullptr, &labels, s.scale);
    }

    LabelList labels;
    IniKey key;
};

TEST(PFloatValueText, NineDecimalsWithoutTrailingZeros) {
    FloatFixture f;
    FloatSetup wide;
    // The range has to span the negative rows and 80000, since setFromText below would hold a
    // loaded number to the range and the shown text would no longer match.
    wide.minimum = -100000.0f;
    wide.maximum = 100000.0f;
    auto p = f.make(wide);
    struct Case {
        float v;
        const char* text;
        bool loadsBack;  // nine decimals carry the float exactly
    };
    // The nearest float to 0.1 is about 0.10000000149, so nine decimals show 0.100000001, which
    // still reads back as the same float. 1.0e-10 rounds to nine zero decimals and reads back as
    // 0, so it is marked as not loading back. -6.0e-10 rounds up in size to one unit of the last
    // decimal and keeps its sign.
    const Case cases[] = {
        {0.5f, "0.5", true},     {2.0f, "2", true},          {0.1f, "0.100000001", true},
        {0.0f, "0", true},       {-1.25f, "-1.25", true},    {80000.0f, "80000", true},
        {10.0f, "10", true},     {0.022f, "0.022", true},    {1.0e-10f, "0", false},
        // Too small for nine decimals either way: shown as zero, without a sign that "-0" would lose.
        {-1.0e-10f, "0", false}, {-4.9e-10f, "0", false},   {-6.0e-10f, "-0.000000001", false},
    };
    for (const Case& c : cases) {
        p->setValue(c.v);
        EXPECT_STREQ(p->valueText(0), c.text) << c.v;
        if (c.loadsBack) {
            EXPECT_EQ(p->parse(0, p->valueText(0)), c.v) << c.v;
        }
        // Whether or not it carries the float exactly, the text sets the value it shows.
        const std::string shown = p->valueText(0);
        // The text goes in through a copy, because valueText answers with a place in the fixture's
        // text buffer that the next valueText call fills again.
        p->setFromText(0, shown.c_str());
        EXPECT_EQ(p->valueText(0), shown) << c.v;
    }
    // Compares addresses, not characters: the value text sits at a fixed offset in the buffer
    // handed to the constructor.
    EXPECT_EQ(p->valueText(0), f.text() + kValueTextOffset);
}

TEST(PFloatLabel, WorkedTexts) {
    struct Case {
        const char* label;
        float value;
        float scale;
        const char* minText;
        const char* maxText;
        const char* expected;
    };
    // An end text replaces what follows the bar. A label without a bar has nothing to replace, so
    // the end text is appended to the unfilled label, as in "secnever". For a neutral multiplier
    // the whole number must be one: "/ 1.0" loses its slash, but "/ 10.0" keeps it. In "$%.2f" no
    // number stands before the '$', so just the '$' goes and the zeros after it stay.
    const Case cases[] = {
        {"Delay|%.3f sec", 0.5f, 1.0f, nullptr, nullptr, "Delay|0.500 sec"},
        {"Frequency|%6.1f Hz", 80.0f, 1.0f, nullptr, nullptr, "Frequency|  80.0 Hz"},
        {"Backup rewind to start after|%.2f hours", 0.0f, 1.0f, "always", nullptr,
         "Backup rewind to start after|always"},
        {"Backup rewind to start after|%.2f hours", 1.5f, 1.0f, "always", nullptr,
         "Backup rewind to start after|1.50 hours"},
        {"Backup timeout|%.0f sec", 24.0f, 1.0f, nullptr, "never", "Backup timeout|never"},
        {"Backup timeout %.0f sec", 24.0f, 1.0f, nullptr, "never", "Backup timeout %.0f secnever"},
        // Trim marker: trailing zeros and point of the number before the '$' go with it.
        {"Hold|%.3f$ s", 1.5f, 1.0f, nullptr, nullptr, "Hold|1.5 s"},
        {"Hold|%.3f$ s", 2.0f, 1.0f, nullptr, nullptr, "Hold|2 s"},
        {"Hold|%.3f$ s", 0.25f, 1.0f, nullptr, nullptr, "Hold|0.25 s"},
        {"Cut|%.0f$ Hz", 50.0f, 1.0f, nullptr, nullptr, "Cut|50 Hz"},
        {"Cost|$%.2f", 3.0f, 1.0f, nullptr, nullptr, "Cost|3.00"},
        // Sign pass: a sign before an all-zero number becomes a blank.
        {"Gain|%.2f dB", -0.001f, 1.0f, nullptr, nullptr, "Gain| 0.00 dB"},
        {"Gain|%.2f dB", -0.05f, 1.0f, nullptr, nullptr, "Gain|-0.05 dB"},
        {"Shift|%+.0f", 0.2f, 1.0f, nullptr, nullptr, "Shift| 0"},
        {"Shift|%+.0f", 2.0f, 1.0f, nullptr, nullptr, "Shift|+2"},
        {"Trim|%+.3f$ s", 0.0f, 1.0f, nullptr, nullptr, "Trim| 0 s"},
        // ... and a neutral multiplier loses its 'x' or '/'.
        {"Factor|x %.2f", 1.0f, 1.0f, nullptr, nullptr, "Factor|  1.00"},
        {"Factor|x %.2f", 1.5f, 1.0f, nullptr, nullptr, "Factor|x 1.50"},
        {"Ratio|/ %.1f s", 1.0f, 1.0f, nullptr, nullptr, "Ratio|  1.0 s"},
        {"Ratio|/ %.1f", 10.0f, 1.0f, nullptr, nullptr, "Ratio|/ 10.0"},
        // The shown number carries the scale.
        {"Share|%.1f%%", 0.25f, 100.0f, nullptr, nullptr, "Share|25.0%"},
        // A label that asks for anything but one number is shown as it is.
        {"Name|%s", 1.0f, 1.0f, nullptr, nullptr, "Name|%s"},
        {"Two|%.1f and %.1f", 1.0f, 1.0f, nullptr, nullptr, "Two|%.1f and %.1f"},
    };
    for (const Case& c : cases) {
        FloatFixture f;
        FloatSetup setup;
        setup.minimum = -10.0f;
        setup.maximum = 100.0f;
        setup.scale = c.scale;
        setup.label = c.label;
        auto p = f.make(setup);
        if (c.minText != nullptr) {
            p->setMinText(c.minText);
        }
        if (c.maxText != nullptr) {
            p->setMaxText(c.maxText);
        }
        // The end texts are set before the value because setValue snaps to an end once that end
        // has a text. Without a lower text, -0.05 stays as it is and shows its sign.
        p->setValue(c.value);
        EXPECT_STREQ(p->labelText(7, 0), c.expected) << c.label << " " << c.value;
        // Each client has its own stretch of the text buffer, kClientTextSize apart, so client 7
        // gets its label at 7 times that size.
        EXPECT_EQ(p->labelText(7, 0), f.text() + 7 * kClientTextSize);
    }
}

// The fixture supplies a single label, so variant 0 is the one valid index. Both 1 and -1 answer
// null, which a caller has to check before using the text.
TEST(PFloatLabel, VariantBeyondTheCountIsNull) {
    FloatFixture f;
    auto p = f.make({});
    EXPECT_EQ(p->labelText(0, 1), nullptr);
    EXPECT_EQ(p->labelText(0, -1), nullptr);
}

TEST(PFloatNumberText, FirstFloatConversionOfLabelZero) {
    struct Case {
        const char* label;
        float value;
        const char* expected;
    };
    // Field padding belongs to the number, so "%6.1f" gives two leading blanks for 80.0, while the
    // unit after it is left out. A label with no float conversion gives an empty string, not null,
    // and "%d" does not count as one.
    const Case cases[] = {
        {"Frequency|%6.1f Hz", 80.0f, "  80.0"},
        {"Delay|%.3f sec", 0.5f, "0.500"},
        {"RC|%.3f", 2.25f, "2.250"},
        {"Plain label", 1.0f, ""},
        {"Name|%s", 1.0f, ""},
        {"Percent|%d%%", 1.0f, ""},
    };
    for (const Case& c : cases) {
        FloatFixture f;
        FloatSetup setup;
        setup.label = c.label;
        setup.initial = c.value;
        auto p = f.make(setup);
        EXPECT_STREQ(p->numberOnlyText(4), c.expected) << c.label;
    }
}

TEST(PFloatNumberText, TypedNumbersInsideTheRangeOnly) {
    FloatFixture f;
    FloatSetup setup;
    setup.minimum = 0.0f;
    setup.maximum = 1.0f;
    setup.initial = 0.5f;
    auto p = f.make(setup);
    // A typed number is divided by the display factor before it is stored: 12.5 at a factor of
    // 1000000 becomes 0.0000125, which lies inside the range of 0 to 1 although 12.5 does not.
    p->setDisplayFactor(1000000.0f);
    p->setFromNumberText("12.5");
    EXPECT_EQ(p->value(), 12.5f / 1000000.0f);

    p->setDisplayFactor(1.0f);
    struct Case {
        const char* text;
        float expected;
    };
    // The rows run on one parameter, so order matters: a refused text must leave what the row
    // before stored. Empty text, 1.5, -0.1 and nan leave 0.25 in place. Text without a number
    // reads as 0, which is in range and so is taken. Leading blanks and trailing characters are
    // ignored, so " 7e-1x" gives 0.7, and the upper end itself is accepted.
    const Case cases[] = {
        {"0.25", 0.25f}, {"", 0.25f},     {"1.5", 0.25f},  {"-0.1", 0.25f}, {"nan", 0.25f},
        {"abc", 0.0f},   {" 7e-1x", 0.7f}, {"1", 1.0f},    {"inf", 1.0f},
    };
    for (const Case& c : cases) {
        p->setFromNumberText(c.text);
        EXPECT_EQ(p->value(), c.expected) << '"' << c.text << '"';
    }
}

TEST(PFloatNumberText, ChangeShowsTheLinkedParameter) {
    FloatFixture f;
    auto linked = f.make({}, 700);
    auto p = f.make({}, 701);
    f.model->addParam(700, linked.get(), 0);
    f.root.modelReady = true;
    // Hidden first, so that the later checks can tell a parameter that was shown by the change
    // from one that was visible anyway.
    linked->setShownAndActive(false);
    p->linkedId = 700;

    p->setFromNumberText("0");  // unchanged value: the link stays hidden
    EXPECT_FALSE(linked->shown);
    // The value goes from 0 to 3, and this change looks up linkedId in the model and makes that
    // parameter both shown and active.
    p->setFromNumberText("3");
    EXPECT_TRUE(linked->shown);
    EXPECT_TRUE(linked->active);
    f.model->params.clear();  // the test owns both parameters
}

TEST(PFloatSlider, StepCountsAndSizes) {
    struct Case {
        float minimum;
        float maximum;
        int decimals;
        float scale;
        float steps;
        int normal, drag, fast;
    };
    // The step count is the range times ten to the power of the decimals times the scale, rounded:
    // 0.022 to 10 with 3 decimals gives 9.978 * 1000 = 9978. The whole-number rows sit on both
    // sides of each limit where the sizes switch, such as 63 and 64 or 50000 and 50001, so a limit
    // moved by one step fails here. An empty range has 0 steps but still gets sizes of 1.
    const Case cases[] = {
        {0.0f, 80000.0f, 1, 1.0f, 800000.0f, 50, 500, 500},
        {0.022f, 10.0f, 3, 1.0f, 9978.0f, 10, 50, 100},
        {0.0f, 63.0f, 0, 1.0f, 63.0f, 1, 1, 1},
        {0.0f, 64.0f, 0, 1.0f, 64.0f, 2, 1, 5},
        {0.0f, 99.0f, 0, 1.0f, 99.0f, 2, 1, 5},
        {0.0f, 100.0f, 0, 1.0f, 100.0f, 5, 1, 10},
        {0.0f, 499.0f, 0, 1.0f, 499.0f, 5, 1, 10},
        {0.0f, 500.0f, 0, 1.0f, 500.0f, 5, 5, 10},
        {0.0f, 999.0f, 0, 1.0f, 999.0f, 5, 5, 10},
        {0.0f, 1000.0f, 0, 1.0f, 1000.0f, 10, 10, 100},
        {0.0f, 4999.0f, 0, 1.0f, 4999.0f, 10, 10, 100},
        {0.0f, 5000.0f, 0, 1.0f, 5000.0f, 10, 50, 100},
        {0.0f, 14999.0f, 0, 1.0f, 14999.0f, 10, 50, 100},
        {0.0f, 15000.0f, 0, 1.0f, 15000.0f, 50, 100, 500},
        {0.0f, 50000.0f, 0, 1.0f, 50000.0f, 50, 100, 500},
        {0.0f, 50001.0f, 0, 1.0f, 50001.0f, 50, 500, 500},
        {0.0f, 1.0f, 2, 100.0f, 10000.0f, 10, 50, 100},  // the scale multiplies the steps
        {0.0f, 2.5f, 0, 1.0f, 3.0f, 1, 1, 1},            // halves away from zero
        {5.0f, 5.0f, 2, 1.0f, 0.0f, 1, 1, 1},
    };
    for (const Case& c : cases) {
        FloatFixture f;
        FloatSetup setup;
        setup.minimum = c.minimum;
        setup.maximum = c.maximum;
        setup.decimals = c.decimals;
        setup.scale = c.scale;
        auto p = f.make(setup);
        EXPECT_EQ(p->stepCount(), c.steps) << c.maximum;
        int normal = 0, drag = 0, fast = 0;
        p->stepSizes(&normal, &drag, &fast);
        EXPECT_EQ(normal, c.normal) << c.maximum;
        EXPECT_EQ(drag, c.drag) << c.maximum;
        EXPECT_EQ(fast, c.fast) << c.maximum;
    }
}

TEST(PFloatSlider, CurveMapsBothWays) {
    FloatFixture f;
    FloatSetup setup;
    setup.maximum = 80000.0f;
    setup.curve = 4.0f;
    setup.initial = 5000.0f;
    setup.decimals = 1;
    auto p = f.make(setup);
    // With a curve of 4 the position is the fourth root of the share of the range: 5000 / 80000 =
    // 0.0625, whose fourth root is 0.5. The way back raises 0.5 to the fourth power and multiplies
    // by 80000. These numbers come out exact, which allows EXPECT_EQ on floats.
    EXPECT_EQ(p->positionOf(5000.0f), 0.5f);
    EXPECT_EQ(p->valueAt(0.5f), 5000.0f);
    EXPECT_EQ(p->position(), 0.5f);
    EXPECT_EQ(p->positionOf(-1.0f), 0.0f);
    EXPECT_EQ(p->positionOf(90000.0f), 1.0f);
    // NaN fails ordinary range comparisons, so it needs an answer of its own, here the lower end.
    EXPECT_EQ(p->positionOf(NAN), 0.0f);
    EXPECT_EQ(p->valueAt(0.0f), 0.0f);
    EXPECT_EQ(p->valueAt(1.0f), 80000.0f);

    p->setFromPosition(1.0f);
    EXPECT_EQ(p->value(), 80000.0f);
    EXPECT_EQ(p->defaultPosition(), 0.5f);
    EXPECT_EQ(p->userPosition(), 0.5f);  // the slider leaves the user value alone
    // NaN as a position is ignored and the value stays at the upper end. This differs from
    // positionOf, which maps NaN to 0.
    p->setFromPosition(NAN);
    EXPECT_EQ(p->value(), 80000.0f);

    // A zero range answers an end instead of dividing.
    auto flat = f.make({5.0f, 5.0f, 1.0f, 5.0f, 0, 1.0f, 1.0f, "Flat|%.0f"});
    // At the minimum the answer is the lower end, and above it the upper end.
    EXPECT_EQ(flat->positionOf(5.0f), 0.0f);
    EXPECT_EQ(flat->positionOf(6.0f), 1.0f);
}

TEST(PFloatSlider, SetMaximumMarksOnlyAChange) {
    FloatFixture f;
    auto p = f.make({});
    // Marks left over from construction would hide whether setMaximum adds any, so they are
    // removed first.
    clearSlots(p->valueChanged);
    // Returns the parameter itself, so calls can be chained, even when the maximum is the same and
    // nothing is marked.
    EXPECT_EQ(p->setMaximum(10.0f), p.get());
    EXPECT_TRUE(setSlots(p->valueChanged).empty());
    p->setMaximum(20.0f);
    EXPECT_EQ(p->maximum, 20.0f);
    EXPECT_EQ(setSlots(p->valueChanged), allSlots());
    // The slider follows the new maximum at once: 10 is now the middle of 0 to 20, where it was
    // the upper end before.
    EXPECT_EQ(p->positionOf(10.0f), 0.5f);
}

TEST(PFloatEndTexts, LowerEndSnapsToZeroAndShowsItsText) {
    FloatFixture f;
    FloatSetup setup;
    setup.minimum = -1.0f;
    setup.maximum = 10.0f;
    setup.initial = 2.0f;
    setup.label = "Backup rewind to start after|%.2f hours";
    auto p = f.make(setup);
    p->setMinText("off");
    // The raw lower end is -1, but with a lower text set the slider's end answers 0, the same
    // value that setValue stores for negative input.
    EXPECT_EQ(p->valueAt(0.0f), 0.0f);
    // Returns true because the stored value goes from 2 to 0. The return value reports a change
    // after snapping, not whether the input was taken literally.
    EXPECT_TRUE(p->setValue(-0.2f));
    EXPECT_EQ(p->value(), 0.0f);
    EXPECT_STREQ(p->labelText(0, 0), "Backup rewind to start after|off");
    EXPECT_FALSE(p->setValue(-5.0f));  // snaps to the same 0
    // Typed numbers are not snapped by the range check, only by setValue.
    p->setFromNumberText("-0.5");
    EXPECT_EQ(p->value(), 0.0f);
}

TEST(PFloatEndTexts, UpperEndSnapsToTwentyFour) {
    FloatFixture f;
    FloatSetup setup;
    setup.maximum = 24.0f;
    setup.initial = 1.0f;
    setup.label = "Backup timeout|%.2f hours";
    auto p = f.make(setup);
    p->setMaxText("never");
    // The threshold lies just under 24, between 23.99997 and 23.99999, so a value that misses 24
    // by float rounding still counts as the upper end and is stored as exactly 24.
    EXPECT_TRUE(p->setValue(23.99999f));
    EXPECT_EQ(p->value(), 24.0f);
    EXPECT_STREQ(p->labelText(0, 0), "Backup timeout|never");
    EXPECT_EQ(p->valueAt(1.0f), 24.0f);
    p->setValue(23.99997f);  // below the threshold: a number again
    EXPECT_STREQ(p->labelText(0, 0), "Backup timeout|24.00 hours");
    // Both ends set: the lower text wins where both apply.
    p->setMinText("off");
    // Puts the upper threshold below the lower end so that -2 satisfies both conditions at once.
    p->maxTextThreshold = -5.0f;
    // Written straight into the array because setValue would snap -2 to 0 first.
    p->values[PFloat::kCurrent] = -2.0f;
    EXPECT_STREQ(p->labelText(0, 0), "Backup timeout|off");
}

TEST(PFloatLayout, FirstSizingIsQuietLaterChangesAreAnnounced) {
    FloatFixture f;
    FloatSetup setup;
    setup.initial = 0.5f;
    auto p = f.make(setup);
    clearSlots(p->valueChanged);
    // The first call fills textCapacity without marking a change. A second call with the same
    // result stays quiet as well, so repeated layout passes cause no updates.
    p->updateLayout();
    // "0.500 sec" behind the bar, "0.500" as the number: 9 - 5 + 3 decimals + 39.
    EXPECT_EQ(p->textCapacity, 46);
    EXPECT_EQ(p->maxTextLength(), 46);
    EXPECT_TRUE(setSlots(p->valueChanged).empty());
    p->updateLayout();
    EXPECT_TRUE(setSlots(p->valueChanged).empty());

    const std::string longText(60, 'a');
    // Setting an end text measures the field again without a call to updateLayout. The 60
    // characters exceed the computed 46, so the longer text decides the capacity, and this later
    // change marks all slots.
    p->setMinText(longText.c_str());
    EXPECT_EQ(p->textCapacity, 60);
    EXPECT_EQ(setSlots(p->valueChanged), allSlots());
}

TEST(PFloatDisplay, DecimalsOfTheShownNumberInOneSharedBuffer) {
    FloatFixture f;
    FloatSetup three;
    three.initial = 0.5f;
    auto a = f.make(three);
    FloatSetup none;
    none.decimals = 0;
    none.initial = 2.5f;
    none.scale = 100.0f;
    // The wide maximum leaves room for the value of 1.0e30 set further down.
    none.maximum = 1.0e30f;
    auto b = f.make(none);
    // Each text is checked before the next displayText call, because the last check of this group
    // shows that both parameters answer with the same address. The second one shows 2.5 * 100 =
    // 250 without decimals.
    EXPECT_STREQ(a->displayText(), "0.500");
    EXPECT_STREQ(b->displayText(), "250");
    EXPECT_EQ(a->displayText(), b->displayText());

    // Huge numbers are cut to the buffer, never written past it.
    b->setValue(1.0e30f);
    // 1.0e30 times the scale of 100 has 33 digits, of which 31 characters are kept ahead of the
    // terminator.
    EXPECT_EQ(std::strlen(b->displayText()), 31u);

    FloatSetup many;
    many.decimals = 12;  // more than the format can carry: held to 9
    auto c = f.make(many);
    EXPECT_EQ(c->decimals, 9);
    EXPECT_STREQ(c->displayText(), "0.000000000");
}

TEST(PFloatNormalized, OffsetForRangesBelowZero) {
    FloatFixture f;
    FloatSetup positive;
    positive.initial = 5.0f;
    auto p = f.make(positive);
    // The plain case divides by the span: 5 / 10 = 0.5, and back 0.25 * 10 = 2.5.
    EXPECT_EQ(p->normalized(0), 0.5f);
    EXPECT_EQ(p->fromNormalized(0, 0.25f), 2.5f);

    FloatSetup signedRange;
    signedRange.minimum = -5.0f;
    signedRange.maximum = 5.0f;
    signedRange.normSpan = 50.0f;
    signedRange.initial = 5.0f;
    auto s = f.make(signedRange);
    // With a minimum below zero, 0.5 stands for the value zero: 5 / 50 + 0.5 = 0.6. Back, (0.75 -
    // 0.5) * 50 = 12.5, which is beyond the maximum of 5, so fromNormalized itself does not hold
    // its result to the range.
    EXPECT_EQ(s->normalized(0), 0.6f);
    EXPECT_EQ(s->fromNormalized(0, 0.75f), 12.5f);
    EXPECT_TRUE(s->setFromNormalized(0, 0.5f));
    EXPECT_EQ(s->value(), 0.0f);

    FloatSetup flat = positive;
    flat.normSpan = 0.0f;
    // A span of zero answers 0 instead of dividing by it.
    EXPECT_EQ(f.make(flat)->normalized(0), 0.0f);
}

TEST(PFloatDisplayFactor, OnlyADifferentFactorMarks) {
    FloatFixture f;
    auto p = f.make({});
    clearSlots(p->valueChanged);
    // The factor starts at 1, so setting 1 again is no change and marks nothing.
    p->setDisplayFactor(1.0f);
    EXPECT_TRUE(setSlots(p->valueChanged).empty());
    p->setDisplayFactor(NAN);
    EXPECT_EQ(setSlots(p->valueChanged), allSlots());
    clearSlots(p->valueChanged);
    p->setDisplayFactor(NAN);  // a NaN never equals the stored one
    EXPECT_EQ(setSlots(p->valueChanged), allSlots());
}

TEST(PFloatSettings, LoadsThroughSetFromTextHeldToTheRange) {
    FloatFixture f;
    auto p = f.make({});
    EXPECT_TRUE(p->setFromText(0, "7.25"));
    EXPECT_EQ(p->value(), 7.25f);
    // Loading writes the user value along with the current one and moves the change state to
    // kUser. Empty text is refused and leaves the value alone.
    EXPECT_EQ(p->values[PFloat::kUser], 7.25f);
    EXPECT_EQ(p->changeState, ChangeState::kUser);
    EXPECT_FALSE(p->setFromText(0, ""));
    EXPECT_EQ(p->value(), 7.25f);
    // In order, each from the value the row before left (range 0 to 10). A number beyond the float range
    // is refused as "inf" is; one that rounds to the largest float is held to the range.
    const struct {
        const char* text;
        float value;
    } cases[] = {
        {"12.75", 10.0f}, {"-5", 0.0f},    {"nan", 0.0f},     {"3", 3.0f},           {"inf", 3.0f},
        {"-inf", 3.0f},   {"1e300", 3.0f}, {"-1e300", 3.0f},  {"1e39", 3.0f},        {"3.4028236e38", 3.0f},
        {"-1e39", 3.0f},  {"2", 2.0f},     {"3.4028235e38", 10.0f}, {"-3.4028235e38", 0.0f},
    };
    // Current and user value are compared after each row, so a refused text must leave both
    // untouched.
    for (const auto& c : cases) {
        p->setFromText(0, c.text);
        EXPECT_EQ(p->value(), c.value) << c.text;
        EXPECT_EQ(p->values[PFloat::kUser], c.value) << c.text;
    }
    // A negative zero is kept as zero: "-0" is never shown or saved.
    auto signed_ = f.make({.minimum = -1.0f, .maximum = 1.0f}, 2211);
    // The range reaches down to -1 so that holding to the range cannot remove the sign by itself.
    // -1e-300 is too small for a float and becomes a negative zero. The test uses signbit because
    // -0.0 == 0.0 is true and an equality check would miss the sign.
    for (const char* zero : {"-0", "-0.0", "-1e-300"}) {
        signed_->setFromText(0, "0.5");
        signed_->setFromText(0, zero);
        EXPECT_FALSE(std::signbit(signed_->value())) << zero;
        EXPECT_FALSE(std::signbit(signed_->values[PFloat::kUser])) << zero;
        EXPECT_STREQ(signed_->valueText(0), "0") << zero;
    }
}

TEST(PFloatKinds, FacetsAndLookupFromTheModel) {
    FloatFixture f;
    auto owned = f.make({}, 2210);
    // Ownership passes to the model here, so the raw pointer stays usable as long as the model
    // keeps the parameter.
    PFloat* p = owned.release();
    f.model->addParam(2210, p, 0);
    const OptionEntry options[] = {{0, "a", "A", 0, true, 0}};
    LabelList labels("Choice|%s");
    f.model->addParam(15, new PEnum(&f.root, f.text(), 15, options, false, 1, 1, 0, nullptr, nullptr, nullptr, &labels), 1);

    EXPECT_EQ(f.model->getFloatParam(2210), p);
    // The lookup answers null for an entry of another kind, for an id with no entry and for ids
    // outside the id space on either side.
    EXPECT_EQ(f.model->getFloatParam(15), nullptr);  // not a float kind
    EXPECT_EQ(f.model->getFloatParam(16), nullptr);
    EXPECT_EQ(f.model->getFloatParam(-5), nullptr);
    EXPECT_EQ(f.model->getFloatParam(ID_IDCOUNT), nullptr);

    // The web side's way: kind code, static conversion, facet.
    Param* base = f.model->getParam(2210);
    // Must be an ASSERT: the static_cast below is valid just when the object really is a PFloat,
    // and the kind code is what tells.
    ASSERT_EQ(ParamKind::valueTypeOf(base->kind), ParamKind::ValueType::Float);
    ParamTextfield* field = static_cast<PFloat*>(base);
    EXPECT_EQ(field->param, base);
    EXPECT_TRUE(base->setFloatFromGui(4.0f));
    EXPECT_EQ(p->value(), 4.0f);
    EXPECT_EQ(p->stepCountCache, -1.0f);

    // Overwrites the kind of a live parameter, so this loop comes last, after the lookups and the
    // cast that depend on it. Codes 3 to 7 are accepted.
    for (int k = 0; k < 60; ++k) {
        p->kind = k;
        EXPECT_EQ(p->kindMatches(), k >= 3 && k <= 7) << k;
    }
}

}  // namespace
