/*
 * Checks the base-class answers that sliders and text fields inherit, then two free functions, one
 * rounding a float to a step number and one reading the integer at the start of a text. The facet
 * test uses two minimal subclasses, so what it reads beyond their few overrides comes from the
 * bases. The function tests run tables of input and expected result, and a failing row prints its
 * input.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>

#include "params/ParamFacets.h"

namespace {

// A slider that keeps every shared answer and claims many steps.
class WideSlider : public ParamSlider {
public:
    float position() override { return 0.0f; }
    float userPosition() override { return 0.0f; }
    float defaultPosition() override { return 0.0f; }
    float stepCount() override { return 800000.0f; }
    void setFromPosition(float) override {}
};

class PlainField : public ParamTextfield {
public:
    int maxTextLength() override { return 8; }
    const char* numberOnlyText(int) override { return ""; }
    void setFromNumberText(const char*) override {}
};

TEST(FacetDefaults, SharedAnswers) {
    WideSlider s;
    int normal = 0, drag = 0, fast = 0;
    // The sizes stay 1, 1 and 10 even with 800000 steps, so the shared answer does not grow with
    // the step count.
    s.stepSizes(&normal, &drag, &fast);
    EXPECT_EQ(normal, 1);
    EXPECT_EQ(drag, 1);
    EXPECT_EQ(fast, 10);
    // Never seen yet, so the first slider move refreshes the step sizes.
    EXPECT_NE(s.stepCountCache, s.stepCount());
    EXPECT_EQ(s.stepCountCache, -1.0f);

    PlainField t;
    EXPECT_TRUE(t.isValidText(""));
    EXPECT_TRUE(t.isValidText("anything at all"));
    EXPECT_FALSE(t.isPassword());
    EXPECT_FALSE(t.textOption());
    EXPECT_EQ(t.param, nullptr);
}

TEST(SliderRounding, HalvesAwayFromZero) {
    struct Case {
        float x;
        int32_t expected;
    };
    // Adding 0.5f to 0.49999997f gives exactly 1.0f in float arithmetic, so rounding by add and
    // truncate would fail that row. Values outside the int32_t range clamp to its ends, and NAN
    // gives 0.
    const Case cases[] = {
        {1.48f, 1},          // 0.74 of 2 steps
        {1.5f, 2},           // 0.75 of 2 steps
        {2.5f, 3},           // not to even
        {0.5f, 1},
        {-0.5f, -1},
        {-1.5f, -2},
        {-2.5f, -3},
        {0.49999997f, 0},    // the float just below one half
        {-0.49999997f, 0},
        {0.0f, 0},
        {2147483520.0f, 2147483520},  // the largest float below 2^31
        {3.0e9f, INT32_MAX},
        {-3.0e9f, INT32_MIN},
        {-2147483648.0f, INT32_MIN},
        {INFINITY, INT32_MAX},
        {-INFINITY, INT32_MIN},
        {NAN, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(roundSliderSteps(c.x), c.expected) << c.x;
    }
}

TEST(NumberText, LeadingIntegerLikeAtolWithoutOverflow) {
    struct Case {
        const char* text;
        long long expected;
        bool digits;
    };
    // The flag tells a real zero from no number: "0x10" stops at the x with 0 and true, "abc"
    // gives 0 and false.
    const Case cases[] = {
        {"", 0, false},
        {"abc", 0, false},
        {"12abc", 12, true},
        {"  -5", -5, true},
        {"+7", 7, true},
        {"\t\n\v\f\r 42", 42, true},
        {"- 5", 0, false},
        {"--5", 0, false},
        {"0x10", 0, true},
        {"1e9", 1, true},
        {"8080x", 8080, true},
        {"9223372036854775807", LLONG_MAX, true},
        {"9223372036854775808", LLONG_MAX, true},
        {"-9223372036854775808", LLONG_MIN, true},
        {"-99999999999999999999999", LLONG_MIN, true},
        {"000000000000000000000000000001", 1, true},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected flag, so a call that leaves it unwritten fails.
        bool digits = !c.digits;
        EXPECT_EQ(parseLeadingInteger(c.text, &digits), c.expected) << '"' << c.text << '"';
        EXPECT_EQ(digits, c.digits) << '"' << c.text << '"';
    }
    EXPECT_EQ(parseLeadingInteger(nullptr), 0);
}

}  // namespace
