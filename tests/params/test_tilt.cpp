#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "ParamTestSupport.h"
#include "params/PFloat.h"
#include "params/PTilt.h"

namespace {

// The micro sign as UTF-8, like every text the browser is sent.
#define MICRO "\xC2\xB5"

struct GainFixture : ModelFixture {
    std::unique_ptr<PFloatDb> make(float initial, int decimals, const char* label = "Volume|%+.2f dB (%.1f%%)") {
        labels.reset(label);
        key.reset("ScFmVol");
        return std::make_unique<PFloatDb>(&root, text(), 153, initial, decimals, &key, nullptr, nullptr, &labels);
    }

    LabelList labels;
    IniKey key;
};

struct TiltFixture : ModelFixture {
    std::unique_ptr<PTilt> make(float initial, const char* label = "RC|%s") {
        labels.reset(label);
        key.reset("ScFmRc");
        return std::make_unique<PTilt>(&root, text(), 462, initial, &key, nullptr, nullptr, &labels);
    }

    LabelList labels;
    IniKey key;
};

// --- gain in dB ---

TEST(PFloatDbSetup, FixedRangeAndKind) {
    GainFixture f;
    auto p = f.make(1.0f, 3);
    EXPECT_EQ(p->kind, ParamKind::kFloatDb);
    EXPECT_EQ(p->minimum, powf(10.0f, -5.0f));
    EXPECT_EQ(p->maximum, 1.0f);
    EXPECT_EQ(p->normSpan, 10.0f);
    EXPECT_EQ(p->scale, 100.0f);
    EXPECT_FLOAT_EQ(p->log2Minimum, -16.60964f);
    EXPECT_EQ(p->log2Maximum, 0.0f);
    for (int k = 0; k < 60; ++k) {
        p->kind = k;
        EXPECT_EQ(p->kindMatches(), k == 4) << k;
    }
}

TEST(PFloatDbLabel, WorkedTexts) {
    struct Case {
        const char* label;
        float value;
        const char* expected;
    };
    const Case cases[] = {
        {"Volume|%+.2f dB (%.1f%%)", 0.5f, "Volume|-6.02 dB (50.0%)"},
        {"Volume|%+.2f dB (%.1f%%)", 1.0f, "Volume| 0.00 dB (100.0%)"},
        {"Volume|%+.2f dB (%.1f%%)", 0.0f, "Volume|-100.00 dB (0.0%)"},
        {"Volume|%+.2f dB (%.1f%%)", 0.000001f, "Volume|-100.00 dB (0.0%)"},  // held at -100
        {"Volume|%+.2f dB (%.1f%%)", NAN, "Volume|-100.00 dB (nan%)"},
        {"Volume|%+.2f dB (%.1f%%)", 0.1f, "Volume|-20.00 dB (10.0%)"},
        {"Volume (MPX level)|%+.2f dB (%.1f%%)", 0.999f, "Volume (MPX level)|-0.01 dB (99.9%)"},
        {"Volume (MPX level)|%+.2f dB (%.1f%%)", 0.9999f, "Volume (MPX level)| 0.00 dB (100.0%)"},
        // No multiplier rule and no trim marker here.
        {"Gain|x 1.00 %+.1f$", 1.0f, "Gain|x 1.00 +0.0$"},
    };
    for (const Case& c : cases) {
        GainFixture f;
        auto p = f.make(c.value, 3, c.label);
        EXPECT_STREQ(p->labelText(2, 0), c.expected) << c.label << " " << c.value;
    }
    GainFixture f;
    EXPECT_EQ(f.make(1.0f, 3)->labelText(0, 1), nullptr);
}

TEST(PFloatDbSlider, StepsFollowTheDecimals) {
    struct Case {
        int decimals;
        float steps;
        int normal, drag, fast;
    };
    const Case cases[] = {
        {3, 100000.0f, 10, 50, 100},
        {2, 10000.0f, 10, 50, 100},
        {1, 1000.0f, 5, 5, 10},
        {0, 100.0f, 1, 1, 5},
    };
    for (const Case& c : cases) {
        GainFixture f;
        auto p = f.make(1.0f, c.decimals);
        EXPECT_EQ(p->stepCount(), c.steps) << c.decimals;
        int normal = 0, drag = 0, fast = 0;
        p->stepSizes(&normal, &drag, &fast);
        EXPECT_EQ(normal, c.normal) << c.decimals;
        EXPECT_EQ(drag, c.drag) << c.decimals;
        EXPECT_EQ(fast, c.fast) << c.decimals;
    }
}

TEST(PFloatDbSlider, LogarithmicPositions) {
    GainFixture f;
    auto p = f.make(1.0f, 3);
    // Equal dB steps: -20 dB of the 100 dB range sits at 0.8, -60 dB at 0.4.
    EXPECT_FLOAT_EQ(p->positionOf(0.1f), 0.8f);
    EXPECT_FLOAT_EQ(p->positionOf(0.001f), 0.4f);
    EXPECT_FLOAT_EQ(p->positionOf(0.5f), 0.939794f);
    EXPECT_EQ(p->positionOf(0.0f), 0.0f);
    EXPECT_EQ(p->positionOf(1.0f), 1.0f);
    EXPECT_EQ(p->positionOf(2.0f), 1.0f);
    EXPECT_EQ(p->positionOf(p->minimum), 0.0f);
    EXPECT_EQ(p->positionOf(-1.0f), 0.0f);  // no log of a negative gain reaches the browser

    EXPECT_FLOAT_EQ(p->valueAt(0.8f), 0.1f);
    EXPECT_FLOAT_EQ(p->valueAt(0.9f), 0.31622776f);
    EXPECT_EQ(p->valueAt(1.0f), 1.0f);
    // The first half step is silence: 0.5 / 100,000.
    EXPECT_EQ(p->valueAt(0.0f), 0.0f);
    EXPECT_EQ(p->valueAt(0.000004f), 0.0f);
    EXPECT_FLOAT_EQ(p->valueAt(0.000006f), 1.00006901e-05f);

    p->setFromPosition(0.000004f);
    EXPECT_EQ(p->value(), 0.0f);
    EXPECT_STREQ(p->labelText(0, 0), "Volume|-100.00 dB (0.0%)");
    EXPECT_EQ(p->position(), 0.0f);
    EXPECT_EQ(p->userPosition(), 1.0f);
}

TEST(PFloatDbNumberText, TypedLevelsInDb) {
    GainFixture f;
    auto p = f.make(1.0f, 2);
    struct Case {
        const char* text;
        float expected;
    };
    const Case cases[] = {
        {"-6.0206", 0.5f},
        {"-100", powf(10.0f, -5.0f)},
        {"-101", powf(10.0f, -5.0f)},  // below the range: ignored
        {"1", powf(10.0f, -5.0f)},     // above: ignored
        {"", powf(10.0f, -5.0f)},
        {"0", 1.0f},
        {"-20", 0.1f},
    };
    for (const Case& c : cases) {
        p->setFromNumberText(c.text);
        EXPECT_FLOAT_EQ(p->value(), c.expected) << '"' << c.text << '"';
    }
}

TEST(PFloatDbNumberText, LevelShownNeverBelowMinus99) {
    struct Case {
        float value;
        const char* expected;
    };
    const Case cases[] = {
        {0.0f, "-99.00"}, {-1.0f, "-99.00"}, {0.000001f, "-99.00"}, {0.5f, "-6.02"}, {1.0f, "+0.00"},  // no sign pass on the number
        {NAN, "-99.00"},
    };
    for (const Case& c : cases) {
        GainFixture f;
        auto p = f.make(c.value, 2);
        EXPECT_STREQ(p->numberOnlyText(9), c.expected) << c.value;
    }
}

TEST(PFloatDbSlider, NewMaximumMovesTheTopOfTheScale) {
    GainFixture f;
    auto p = f.make(0.5f, 2);
    clearSlots(p->valueChanged);
    p->setMaximum(1.0f);
    EXPECT_TRUE(setSlots(p->valueChanged).empty());
    p->setMaximum(2.0f);
    EXPECT_FLOAT_EQ(p->log2Maximum, 1.0f);
    EXPECT_EQ(setSlots(p->valueChanged), allSlots());
    EXPECT_FLOAT_EQ(p->positionOf(2.0f), 1.0f);
    EXPECT_FLOAT_EQ(p->positionOf(1.0f), 16.60964f / 17.60964f);
    // Down to the bottom of the range: no span left, no division.
    p->setMaximum(p->minimum);
    EXPECT_EQ(p->positionOf(0.5f), 1.0f);
    EXPECT_EQ(p->positionOf(p->minimum), 0.0f);
}

// --- tilt ---

TEST(PTiltSetup, FixedRangeAndKind) {
    TiltFixture f;
    auto p = f.make(5.0f);
    EXPECT_EQ(p->kind, ParamKind::kTilt);
    EXPECT_EQ(p->minimum, -5.0f);
    EXPECT_EQ(p->maximum, 5.0f);
    EXPECT_EQ(p->normSpan, 50.0f);
    EXPECT_EQ(p->decimals, 6);
    EXPECT_EQ(p->decimalScale, 1000000.0f);
    EXPECT_EQ(p->stepCount(), 10000.0f);
    int normal = 0, drag = 0, fast = 0;
    p->stepSizes(&normal, &drag, &fast);
    EXPECT_EQ(normal, 10);
    EXPECT_EQ(drag, 50);
    EXPECT_EQ(fast, 100);
    EXPECT_STREQ(p->numberOnlyText(3), "");
    EXPECT_STREQ(p->valueText(0), "5");
    EXPECT_EQ(p->normalized(0), 0.6f);
    for (int k = 0; k < 60; ++k) {
        p->kind = k;
        EXPECT_EQ(p->kindMatches(), k == 7) << k;
    }
}

TEST(PTiltLabel, MicrosecondsWithSeparatorsOrDisabled) {
    struct Case {
        float value;
        const char* expected;
    };
    const Case cases[] = {
        {-0.005f, "RC|-5,000 " MICRO "s"},
        {1.2345f, "RC|+1,234,500 " MICRO "s"},
        {0.0f, "RC|+0 " MICRO "s"},
        {4.5f, "RC|+4,500,000 " MICRO "s"},
        {-4.5f, "RC|-4,500,000 " MICRO "s"},
        {4.51f, "RC|DISABLED"},
        {5.0f, "RC|DISABLED"},
        {-5.0f, "RC|DISABLED"},
        {NAN, "RC|DISABLED"},
        {0.0012f, "RC|+1,200 " MICRO "s"},
        {0.000999f, "RC|+999 " MICRO "s"},
        {0.01f, "RC|+10,000 " MICRO "s"},
        {0.1f, "RC|+100,000 " MICRO "s"},
        {1.0f, "RC|+1,000,000 " MICRO "s"},
        {-0.0001f, "RC|-100 " MICRO "s"},
    };
    for (const Case& c : cases) {
        TiltFixture f;
        auto p = f.make(c.value);
        EXPECT_STREQ(p->labelText(5, 0), c.expected) << c.value;
    }
    TiltFixture f;
    EXPECT_EQ(f.make(0.0f)->labelText(0, 1), nullptr);
}

TEST(PTiltSlider, PositionToValue) {
    // Single-precision results of the curve, worked out independently.
    struct Case {
        float p;
        float value;
    };
    const Case cases[] = {
        {0.0f, -0.00499999989f},  {0.1f, -0.0274669901f},  {0.25f, -0.248494565f}, {0.4f, -1.63308036f},
        {0.4999f, -4.99464226f}, {0.5f, 5.0f},             {0.5001f, 4.99464083f}, {0.6f, 1.63307977f},
        {0.75f, 0.248494565f},   {0.9f, 0.0274670031f},    {1.0f, 0.00499999989f},
    };
    for (const Case& c : cases) {
        TiltFixture f;
        auto p = f.make(0.001f);
        p->setFromPosition(c.p);
        EXPECT_EQ(p->value(), c.value) << c.p;
    }
    TiltFixture f;
    auto p = f.make(0.5f);
    p->setFromPosition(0.5f);
    EXPECT_STREQ(p->labelText(0, 0), "RC|DISABLED");
    p->setFromPosition(NAN);
    EXPECT_EQ(p->value(), 5.0f);
}

TEST(PTiltSlider, ValueToPosition) {
    struct Case {
        float value;
        float position;
    };
    const Case cases[] = {
        {0.001f, 1.08278275f},     {-0.001f, -0.0827827454f}, {0.005f, 0.999790549f},
        {-0.005f, 0.000209450722f}, {0.2485f, 0.749998331f},  {-1.6331f, 0.400001049f},
        {1.0f, 0.641190827f},      {4.5f, 0.509787202f},       {5.0f, 0.5f},
        {-5.0f, 0.5f},             {0.0f, 1.71249998f},        {NAN, 0.5f},
    };
    for (const Case& c : cases) {
        TiltFixture f;
        auto p = f.make(c.value);
        EXPECT_EQ(p->positionOf(c.value), c.position) << c.value;
        EXPECT_EQ(p->position(), c.position) << c.value;
    }
}

TEST(PTiltSlider, PositionsSurviveTheRoundTrip) {
    TiltFixture f;
    auto p = f.make(5.0f);
    for (float pos : {0.1f, 0.25f, 0.4f, 0.6f, 0.75f, 0.9f}) {
        p->setFromPosition(pos);
        EXPECT_NEAR(p->position(), pos, 1e-6f) << pos;
    }
}

TEST(PTiltLookup, ModelHandsItOutAsAFloatSlider) {
    TiltFixture f;
    PTilt* p = f.make(5.0f).release();
    f.model->addParam(462, p, 0);
    ASSERT_EQ(f.model->getFloatParam(462), p);
    ParamSlider* slider = f.model->getFloatParam(462);
    slider->setFromPosition(0.25f);
    EXPECT_EQ(p->value(), -0.248494565f);
    EXPECT_TRUE(p->setFromText(0, "-0.000075"));
    EXPECT_STREQ(p->labelText(0, 0), "RC|-75 " MICRO "s");
}

}  // namespace
