#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "params/ParamFacets.h"

namespace {

// A slider of a given step count whose step sizes and position the test sets; it records each position
// it is given.
struct FakeSlider : ParamSlider {
    FakeSlider(float steps, float position, int normal, int normalDrag, int fast)
        : steps(steps), pos(position), normal(normal), normalDrag(normalDrag), fast(fast) {}

    float position() override { return pos; }
    float userPosition() override { return 0.0f; }
    float defaultPosition() override { return 0.0f; }
    float stepCount() override { return steps; }
    void setFromPosition(float p) override {
        set.push_back(p);
        pos = p;
    }
    void stepSizes(int* n, int* nd, int* f) override {
        ++sizeCalls;
        *n = normal;
        *nd = normalDrag;
        *f = fast;
    }
    // The position in whole steps.
    int step() const { return static_cast<int>(std::lround(pos * steps)); }

    float steps;
    float pos;
    int normal, normalDrag, fast;
    int sizeCalls = 0;
    std::vector<float> set;
};

TEST(SliderMoves, SnapGoesToTheNearestMultipleAndATieGoesUp) {
    struct Case {
        int t, unit, snapped;
    } cases[] = {
        {6, 4, 8}, {5, 4, 4}, {7, 4, 8}, {8, 4, 8}, {13, 1, 13}, {23, 10, 20}, {-3, 4, 0}, {-2, 4, 0}, {-1, 2, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(snapToStepGrid(c.t, c.unit), c.snapped) << c.t << " on " << c.unit;
    }
}

TEST(SliderMoves, StepsByModeFromStepThirteen) {
    struct Case {
        float count;
        int mode;
        int step;
    } cases[] = {
        {1.0f, 2, 20},   // fast: 13 + 10 = 23, snapped to the grid of 10
        {-1.0f, 2, 0},   // 13 - 10 = 3 goes down to 0
        {1.0f, 1, 14},   // single steps
        {1.0f, 0, 16},   // normal steps of 2: 15 is half a unit off the grid, the tie goes up
    };
    for (const Case& c : cases) {
        FakeSlider s(100.0f, 0.13f, 2, 1, 10);
        s.stepBy(c.count, c.mode);
        EXPECT_EQ(s.step(), c.step) << "count " << c.count << " mode " << c.mode;
    }
}

TEST(SliderMoves, DragsMoveOnTheGridOfTheirMode) {
    // 10 steps from position 0 to 0.5: normal drag (1) lands on 0.5; fast (10) snaps 5 up to 10.
    FakeSlider normal(10.0f, 0.0f, 1, 1, 10);
    normal.dragTo(0.5f, 0);
    EXPECT_FLOAT_EQ(normal.pos, 0.5f);
    FakeSlider fast(10.0f, 0.0f, 1, 1, 10);
    fast.dragTo(0.5f, 2);
    EXPECT_FLOAT_EQ(fast.pos, 1.0f);
    // A slow drag over the whole travel moves by the normal-drag size: 5 of 100 steps.
    FakeSlider slow(100.0f, 0.0f, 1, 5, 10);
    slow.dragTo(1.0f, 1);
    EXPECT_FLOAT_EQ(slow.pos, 0.05f);
}

TEST(SliderMoves, MovesThatEndOnTheCurrentStepOrNowhereSetNothing) {
    FakeSlider same(10.0f, 0.3f, 1, 1, 10);
    same.dragTo(0.32f, 0);
    EXPECT_TRUE(same.set.empty()) << "rounds to the current step";
    // Below the travel: -2 is held to position 0, which the slider already has.
    FakeSlider low(10.0f, 0.0f, 2, 1, 10);
    low.stepBy(-1.0f, 0);
    ASSERT_EQ(low.set.size(), 1u);
    EXPECT_EQ(low.set[0], 0.0f);
    FakeSlider high(10.0f, 0.9f, 1, 1, 10);
    high.stepBy(5.0f, 1);
    EXPECT_EQ(high.set.back(), 1.0f);
    // A slider without steps and arguments that are no numbers never move.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    FakeSlider none(0.0f, 0.5f, 1, 1, 10);
    none.dragTo(1.0f, 0);
    none.stepBy(1.0f, 0);
    EXPECT_TRUE(none.set.empty());
    FakeSlider odd(10.0f, 0.5f, 1, 1, 10);
    odd.dragTo(nan, 0);
    odd.dragTo(inf, 2);
    odd.stepBy(-inf, 0);
    odd.stepBy(nan, 1);
    EXPECT_TRUE(odd.set.empty());
    // A huge finite count saturates and is held to the end of the travel.
    odd.stepBy(3e38f, 1);
    EXPECT_EQ(odd.set.back(), 1.0f);
}

TEST(SliderMoves, TheStepCacheIsRenewedOnlyWhenTheStepCountChanges) {
    FakeSlider s(10.0f, 0.0f, 3, 1, 10);
    EXPECT_EQ(s.stepCountCache, -1.0f);
    s.stepBy(1.0f, 0);
    s.stepBy(1.0f, 0);
    EXPECT_EQ(s.sizeCalls, 1);
    EXPECT_EQ(s.stepsNormal, 3);
    s.steps = 20.0f;
    s.normal = 0;  // sizes below one step are taken as one
    s.refreshSteps();
    EXPECT_EQ(s.sizeCalls, 2);
    EXPECT_EQ(s.stepsNormal, 1);
    s.steps = std::numeric_limits<float>::quiet_NaN();
    s.refreshSteps();
    s.refreshSteps();
    EXPECT_EQ(s.sizeCalls, 4) << "a NaN count never equals the cache";
}

}  // namespace
