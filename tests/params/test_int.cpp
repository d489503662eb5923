/*
 * Exercises the integer parameters: PInt with a range from 0 to a chosen maximum, PDec as a
 * five-digit field, and PListManager, which turns its value into slots switched on and off through
 * callbacks. Settings text, typed text, slider positions and normalized numbers each have their
 * own rules for rounding, limits and unreadable input, and the case tables spell them out.
 * IntFixture builds the first two kinds, and makeList builds the list manager on the same fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ParamTestSupport.h"
#include "params/PFloat.h"
#include "params/PInt.h"

namespace {

struct IntFixture : ModelFixture {
    // Takes no minimum, as the range starts at 0. The key is passed on as it stands; makeDec is
    // the one that fills it.
    std::unique_ptr<PInt> makeInt(long long maximum, long long normSpan, long long initial,
                                  const char* label = "Stream status|%d", int id = 11714) {
        labels.reset(label);
        return std::make_unique<PInt>(&root, text(), id, maximum, normSpan, initial, &key, nullptr, nullptr, &labels);
    }
    std::unique_ptr<PDec> makeDec(int initial, const char* label = "Port|%d", int id = 525) {
        labels.reset(label);
        key.reset("WebPort");
        return std::make_unique<PDec>(&root, text(), id, initial, &key, nullptr, nullptr, &labels);
    }

    LabelList labels;
    IniKey key;
};

TEST(PIntSlider, OneStepPerInteger) {
    IntFixture f;
    auto p = f.makeInt(2, 16, 0);
    // Two steps for a maximum of 2: the values 0, 1 and 2 lie one step apart.
    EXPECT_EQ(p->stepCount(), 2.0f);
    p->setFromPosition(0.74f);  // 1.48 rounds to 1
    EXPECT_EQ(p->value(), 1);
    p->setFromPosition(0.75f);  // 1.5 rounds away from zero
    EXPECT_EQ(p->value(), 2);
    EXPECT_EQ(p->position(), 1.0f);
    EXPECT_EQ(p->defaultPosition(), 0.0f);
    EXPECT_EQ(p->userPosition(), 0.0f);
    p->setFromPosition(0.2f);
    EXPECT_EQ(p->value(), 0);
    p->setFromPosition(NAN);
    EXPECT_EQ(p->value(), 0);

    int normal = 0, drag = 0, fast = 0;
    p->stepSizes(&normal, &drag, &fast);
    EXPECT_EQ(normal, 1);
    EXPECT_EQ(drag, 1);
    // Differs from PFloat, where a range this short has a fast step of 1.
    EXPECT_EQ(fast, 10);

    // No range at all: positions stay at 0 instead of dividing.
    auto flat = f.makeInt(0, 16, 0);
    EXPECT_EQ(flat->position(), 0.0f);
}

TEST(PIntNumberText, LabelFormatUpToTheNextI) {
    struct Case {
        const char* label;
        long long value;
        const char* expected;
    };
    // The number format runs from the '%' to the next 'i', so "%d items" is cut to "%d i" and
    // gives "5 i". In "%%i" the doubled percent sign is plain text, which leaves "%i". "%ld" is
    // treated as 32 bits wide, so 2^32 + 9 shows 9, while "%lld" shows the full number. A label
    // with no integer conversion or with two gives an empty string.
    const Case cases[] = {
        {"Count|%d items", 5, "5 i"},
        {"Port|%d", 8080, "8080"},
        {"Big|%lld", 5000000000LL, "5000000000"},
        {"Low|%d", (1LL << 32) + 7, "7"},  // a 32-bit conversion shows the low 32 bits
        {"Low|%d", -1, "-1"},
        {"Long|%ld", (1LL << 32) + 9, "9"},
        {"Hex|%x", 255, "ff"},
        {"Plain", 3, ""},
        {"Text|%s", 3, ""},
        {"Two|%d of %d", 3, ""},
        {"Pct|%%i", 3, "%i"},
    };
    for (const Case& c : cases) {
        IntFixture f;
        // The initial value is taken as given, which is how -1 gets past a range that starts at 0.
        auto p = f.makeInt(10000000000LL, 16, c.value, c.label);
        EXPECT_STREQ(p->numberOnlyText(6), c.expected) << c.label;
    }
}

TEST(PIntLabel, ValueFillsTheLabelFormat) {
    struct Case {
        const char* label;
        long long value;
        const char* expected;
    };
    // Here the format is used whole, so "items" stays complete, unlike in numberOnlyText. A zero
    // under "%+d" keeps its plus sign, where PFloat would put a blank.
    const Case cases[] = {
        {"Port|%d", 8080, "Port|8080"},
        {"Count|%d items", 5, "Count|5 items"},
        {"Big|%lld", 5000000000LL, "Big|5000000000"},
        {"Low|%d", (1LL << 32) + 7, "Low|7"},
        {"Status|%5d", 2, "Status|    2"},
        {"Name|%s", 2, "Name|%s"},          // not a number format: shown as it is
        {"Rate|%.1f", 2, "Rate|%.1f"},
        {"Sign|%+d", -0, "Sign|+0"},        // integers get no sign pass
    };
    for (const Case& c : cases) {
        IntFixture f;
        auto p = f.makeInt(10000000000LL, 16, c.value, c.label);
        EXPECT_STREQ(p->labelText(3, 0), c.expected) << c.label;
    }
    IntFixture f;
    EXPECT_EQ(f.makeInt(2, 16, 0)->labelText(0, 1), nullptr);
}

TEST(PIntNumberText, TypedNumbersWithinTheRange) {
    IntFixture f;
    auto p = f.makeInt(100, 16, 50);
    struct Case {
        const char* text;
        long long expected;
    };
    // The rows share one parameter, so a refused number shows the result of the row before.
    // 4294967308 is 2^32 + 12: cut to 32 bits it would pass as 12, but it saturates at 2147483647,
    // exceeds 100 and leaves the earlier 100. Text without digits counts as 0 and is stored.
    const Case cases[] = {
        {"12abc", 12}, {"abc", 0},  {"", 0},       {"101", 0},  {"-1", 0},     {" 42", 42},
        {"+7", 7},     {"100", 100}, {"4294967308", 100},  // read 32 bits wide: saturates, out of range
        {"7.9", 7},
    };
    for (const Case& c : cases) {
        p->setFromNumberText(c.text);
        EXPECT_EQ(p->value(), c.expected) << '"' << c.text << '"';
    }

    // With a maximum beyond 32 bits, a typed number still only reaches the 32-bit limit.
    auto wide = f.makeInt(10000000000LL, 16, 0);
    wide->setFromNumberText("5000000000");
    EXPECT_EQ(wide->value(), 2147483647LL);
}

TEST(PIntParse, SettingsTextIsTruncatedAndHeldToTheRange) {
    IntFixture f;
    auto p = f.makeInt(2, 16, 0);
    struct Case {
        const char* text;
        long long expected;
    };
    // The text is read as a floating-point number, cut toward zero and then held to 0 to 2, so
    // "1e9" is a billion and ends at 2, not 1. Infinity goes to the upper end here, whereas PFloat
    // refuses it.
    const Case cases[] = {
        {"2.9", 2}, {"1.9", 1}, {"1e9", 2}, {"-3", 0}, {"-0.5", 0}, {"nan", 0},
        {"1e30", 2}, {"-1e30", 0}, {"inf", 2}, {"abc", 0}, {" 1", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p->parse(0, c.text), c.expected) << '"' << c.text << '"';
    }
    EXPECT_TRUE(p->setFromText(0, "2"));
    EXPECT_STREQ(p->valueText(0), "2");
    EXPECT_EQ(p->changeState, ChangeState::kUser);

    auto big = f.makeInt(1LL << 40, 16, 0);
    // 2^40 passes unharmed, since settings text is not limited to 32 bits as typed numbers are.
    EXPECT_TRUE(big->setFromText(0, "1099511627776"));
    EXPECT_STREQ(big->valueText(0), "1099511627776");
}

TEST(PIntNormalized, SpanMapsToOne) {
    IntFixture f;
    auto p = f.makeInt(2, 16, 0);
    struct Case {
        float x;
        long long expected;
    };
    // The input is multiplied by the span of 16 and rounded before the limit applies: 0.06 * 16 =
    // 0.96 gives 1, and 0.5 * 16 = 8 is held to 2. NaN gives 0.
    const Case cases[] = {
        {0.5f, 2},  // 8 before the limit
        {0.0f, 0},  {0.06f, 1},  {-0.5f, 0}, {NAN, 0}, {1.0e30f, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p->fromNormalized(0, c.x), c.expected) << c.x;
    }
    auto wide = f.makeInt(100, 16, 8);
    EXPECT_EQ(wide->fromNormalized(0, 0.5f), 8);
    EXPECT_EQ(wide->normalized(0), 0.5f);
    auto flat = f.makeInt(100, 0, 8);
    EXPECT_EQ(flat->normalized(0), 0.0f);
}

TEST(PIntDisplay, SevenCharactersInBuffersOfTheirOwn) {
    IntFixture f;
    auto p = f.makeInt(10000000000LL, 16, 123456789);
    auto d = f.makeDec(8080);
    EXPECT_STREQ(p->displayText(), "1234567");
    EXPECT_STREQ(d->displayText(), "8080");
    // PDec keeps a buffer apart from PInt's; all PInts share one.
    EXPECT_NE(static_cast<const void*>(p->displayText()), static_cast<const void*>(d->displayText()));
    auto q = f.makeInt(100, 16, 42);
    // Same address for both, so asking q replaces the text p returned earlier.
    EXPECT_EQ(p->displayText(), q->displayText());
    EXPECT_STREQ(q->displayText(), "42");
    EXPECT_STREQ(p->valueText(0), "123456789");
}

TEST(PIntLayout, FieldWidthFromTheLabel) {
    IntFixture f;
    auto d = f.makeDec(8080);
    clearSlots(d->valueChanged);
    d->updateLayout();
    // The label "Port|%d" has nothing after the number, so the allowance of 5 digits is the whole
    // capacity. It stays 5 when the value shrinks from four digits to one.
    EXPECT_EQ(d->textCapacity, 5);
    EXPECT_EQ(d->maxTextLength(), 5);
    EXPECT_TRUE(setSlots(d->valueChanged).empty());
    d->setValue(7);
    d->updateLayout();
    EXPECT_EQ(d->textCapacity, 5);

    auto p = f.makeInt(100, 16, 5, "Count|%d items");
    p->updateLayout();
    // "5 items" behind the bar, "5 i" as the number, 20 allowed: 7 - 3 + 20.
    EXPECT_EQ(p->textCapacity, 24);
    // The first sizing has already happened, so from here on a different capacity must mark all
    // slots.
    clearSlots(p->valueChanged);
    p->labels.set("Count|%d items in the list");
    p->updateLayout();
    EXPECT_EQ(p->textCapacity, 36);  // 19 - 3 + 20
    EXPECT_EQ(setSlots(p->valueChanged), allSlots());
}

TEST(PDecNumberText, FirstRunOfDigitsHeldToTheField) {
    IntFixture f;
    auto d = f.makeDec(8080);
    struct Case {
        const char* text;
        long long expected;
    };
    // The "abc" and empty rows come first because they show the initial 8080 surviving; PInt would
    // store 0 for them. The run of 23 digits ends at 99999 like any other number that is too
    // large, without wrapping round.
    const Case cases[] = {
        {"abc", 8080},         // no digit: nothing
        {"", 8080},
        {"-5", 5},             // the sign is skipped like any other character
        {"8080x", 8080},
        {"port 8854 or 9000", 8854},
        {"123456", 99999},     // beyond the field: held to its end
        {"99999999999999999999999", 99999},
        {"0", 0},
        {"00080", 80},
        {"99999", 99999},
    };
    for (const Case& c : cases) {
        d->setFromNumberText(c.text);
        EXPECT_EQ(d->value(), c.expected) << '"' << c.text << '"';
    }
    d->setValue(8080);
    EXPECT_STREQ(d->numberOnlyText(2), "8080");
    EXPECT_STREQ(d->labelText(2, 0), "Port|8080");
}

TEST(PDecSetup, RangeAndKind) {
    IntFixture f;
    auto d = f.makeDec(-7);
    EXPECT_EQ(d->value(), -7);  // the initial value is widened with its sign
    EXPECT_EQ(d->maximum, 99999);
    EXPECT_EQ(d->normSpan, 99999);
    EXPECT_EQ(d->digitAllowance, 5);
    EXPECT_EQ(d->kind, ParamKind::kDec);
    // The limit applies to settings text, but not to the initial value, which kept -7 above.
    EXPECT_EQ(d->parse(0, "123456"), 99999);
    for (int k = 0; k < 60; ++k) {
        d->kind = k;
        EXPECT_EQ(d->kindMatches(), k == 10) << k;
    }
    auto p = f.makeInt(2, 16, 0);
    // PInt accepts the PDec code 10 besides its own, which lets the model hand out a PDec as a
    // PInt. The reverse does not hold, as the loop above shows.
    for (int k = 0; k < 60; ++k) {
        p->kind = k;
        EXPECT_EQ(p->kindMatches(), k == 8 || k == 9 || k == 10 || k == 54) << k;
    }
}

TEST(PIntLookup, ModelHandsOutTheIntegerFamilyOnly) {
    IntFixture f;
    // Released because the model takes over both objects; the raw pointers serve for comparison.
    PInt* status = f.makeInt(2, 16, 0).release();
    PDec* port = f.makeDec(8080).release();
    f.model->addParam(11714, status, 0);
    f.model->addParam(525, port, 1);
    LabelList gainLabels("Volume|%+.2f dB (%.1f%%)");
    f.model->addParam(153, new PFloatDb(&f.root, f.text(), 153, 1.0f, 3, nullptr, nullptr, nullptr, &gainLabels), 2);

    EXPECT_EQ(f.model->getInt64Param(11714), status);
    EXPECT_EQ(f.model->getInt64Param(525), port);
    EXPECT_EQ(f.model->getInt64Param(153), nullptr);
    EXPECT_EQ(f.model->getInt64Param(11715), nullptr);
    EXPECT_EQ(f.model->getFloatParam(11714), nullptr);

    // The status copy of the web side: setValue marks only a different value.
    ValueParam<long long>* v = f.model->getInt64Param(11714);
    clearSlots(status->valueChanged);
    EXPECT_FALSE(v->setValue(0));
    EXPECT_TRUE(setSlots(status->valueChanged).empty());
    EXPECT_TRUE(v->setValue(2));
    EXPECT_EQ(setSlots(status->valueChanged), allSlots());
    EXPECT_TRUE(f.model->getParam(11714)->setInt64FromGui(1));
    EXPECT_EQ(status->value(), 1);
    ParamTextfield* field = status;
    EXPECT_EQ(field->param, static_cast<Param*>(status));
}

// --- list manager ---

struct SlotLog {
    std::vector<std::pair<long long, bool>> switched;
    std::vector<long long> released;
};

std::unique_ptr<PListManager> makeList(IntFixture& f, SlotLog& log, long long slots, long long initial) {
    f.labels.reset("Streams|%d");
    return std::make_unique<PListManager>(
        &f.root, f.text(), 900, slots, 16, initial, [&log](long long i) { log.released.push_back(i); },
        [&log](long long i, bool on) { log.switched.emplace_back(i, on); }, nullptr, nullptr, nullptr, &f.labels);
}

TEST(PListManagerSlots, ValueCountsTheSwitchedOnSlotsBesideTheFixedOnes) {
    IntFixture f;
    SlotLog log;
    auto p = makeList(f, log, 4, 0);
    EXPECT_EQ(p->kind, ParamKind::kListManager);
    EXPECT_TRUE(p->kindMatches());
    // Slot 1 becomes fixed: it is on regardless and does not use up the count. A value of 2
    // therefore switches on slots 0 and 2 beside it, three in total, and slot 3 goes off.
    p->fixed[1] = 1;

    EXPECT_TRUE(p->setValue(2));
    const std::vector<std::pair<long long, bool>> expected = {{0, true}, {1, true}, {2, true}, {3, false}};
    EXPECT_EQ(log.switched, expected);
    EXPECT_TRUE(log.released.empty());
    EXPECT_EQ(p->value(), 2);

    // The base offsets the count; values below the minimum are raised to it, with no upper limit.
    log.switched.clear();
    p->base = 1;
    EXPECT_TRUE(p->setValue(-3));
    EXPECT_EQ(p->value(), 0);
    const std::vector<std::pair<long long, bool>> none = {{0, false}, {1, true}, {2, false}, {3, false}};
    EXPECT_EQ(log.switched, none);
    // 50 is stored as it is although there are just four slots.
    EXPECT_TRUE(p->setValue(50));
    EXPECT_EQ(p->value(), 50);
}

TEST(PListManagerSlots, RestoringSwitchesTheFirstSlotsAndReleasesTheRest) {
    IntFixture f;
    SlotLog log;
    auto p = makeList(f, log, 4, 3);
    p->fixed[3] = 1;  // not consulted while restoring
    // While restoring, the value counts slots from the front. With 1, slot 0 goes on and slots 1
    // to 3 are switched off and also released, even slot 3, which is marked as fixed.
    p->restoring = true;
    EXPECT_TRUE(p->setValue(1));
    const std::vector<std::pair<long long, bool>> expected = {{0, true}, {1, false}, {2, false}, {3, false}};
    EXPECT_EQ(log.switched, expected);
    EXPECT_EQ(log.released, (std::vector<long long>{1, 2, 3}));

    // More than there are slots touches no slot beyond the row.
    log.switched.clear();
    log.released.clear();
    EXPECT_TRUE(p->setValue(9));
    EXPECT_EQ(log.switched.size(), 4u);
    EXPECT_TRUE(log.released.empty());

    // Reverting leaves the restoring state first.
    log.switched.clear();
    // The default of 3 comes back by the ordinary path. Had restoring still been set, slot 3 would
    // have been released, and the empty log shows that it was not.
    p->revertTo(ChangeState::kDefault);
    EXPECT_FALSE(p->restoring);
    EXPECT_EQ(p->value(), 3);
    EXPECT_TRUE(log.released.empty());
}

}  // namespace
