/*
 * Checks how a parameter moves between its default, preset, user and current values, and which
 * change marks each move leaves. The tests build a fresh ModelFixture, hand its root and shared
 * text buffer to a parameter, drive it and read its slots back. Marks go three ways: to the
 * parameter's own slots, to the root's summary flag and to the records listed as dependents.
 * Reverting, toggling, text input and direct setting share one changeState, so several tests check
 * the state along with the values.
 */
#include <gtest/gtest.h>

#include <string>

#include "ParamTestSupport.h"

namespace {

// Four different numbers, so a result shows which slot it was copied from: 20 can only be the
// preset, 40 the untouched current value.
constexpr int kDefault = 10;
constexpr int kOtherPreset = 20;
constexpr int kUserValue = 30;
constexpr int kCurrentValue = 40;
// This is state 2, so the rows with t 2 end in the state they started in; there only the value and
// the marks show that the revert ran.
constexpr int kStartState = ChangeState::kUser;

struct RevertCase {
    int t;
    bool revertable;
    bool presetIsDefault;
    int current;  // expected afterwards
    int user;
    int state;
    bool marked;
};

// Start: default 10, preset 10 or 20, user 30, current 40, state 2.
const RevertCase kRevertCases[] = {
    // Not revertable: nothing at all changes.
    {0, false, false, kCurrentValue, kUserValue, kStartState, false},
    {1, false, true, kCurrentValue, kUserValue, kStartState, false},
    {4, false, true, kCurrentValue, kUserValue, kStartState, false},
    // 0: back to the default, which becomes the user value.
    {0, true, false, kDefault, kDefault, 0, true},
    {0, true, true, kDefault, kDefault, 0, true},
    // 1: show the default, keep the user value.
    {1, true, false, kDefault, kUserValue, 1, true},
    {1, true, true, kDefault, kUserValue, 1, true},
    // 2: back to the user value.
    {2, true, false, kUserValue, kUserValue, 2, true},
    {2, true, true, kUserValue, kUserValue, 2, true},
    // 3: the preset becomes the user value and the current value.
    {3, true, false, kOtherPreset, kOtherPreset, 3, true},
    {3, true, true, kDefault, kDefault, 3, true},
    // 4: the same, except that a preset equal to the default only sets the state.
    {4, true, false, kOtherPreset, kOtherPreset, 4, true},
    {4, true, true, kCurrentValue, kUserValue, 4, false},
};

TEST(ValueParamRevert, StateTable) {
    for (const RevertCase& c : kRevertCases) {
        SCOPED_TRACE("t " + std::to_string(c.t) + " revertable " + std::to_string(c.revertable) +
                     " preset==default " + std::to_string(c.presetIsDefault));
        ModelFixture f;
        TestIntParam p(&f.root, f.text(), 1, ParamKind::kEnum, 0);
        // The order is current, default, preset, user. With presetIsDefault the slots hold 40, 10,
        // 10, 30: revertTo(4) must then keep 40 and 30 and write only the state, while revertTo(3)
        // on the same slots makes both 10.
        p.setAll(kCurrentValue, kDefault, c.presetIsDefault ? kDefault : kOtherPreset, kUserValue);
        p.changeState = kStartState;
        p.setRevertable(c.revertable);

        p.revertTo(c.t);

        EXPECT_EQ(p.value(), c.current);
        EXPECT_EQ(p.values[TestIntParam::kUser], c.user);
        EXPECT_EQ(p.values[TestIntParam::kDefault], kDefault);
        EXPECT_EQ(p.changeState, c.state);
        EXPECT_EQ(setSlots(p.valueChanged), c.marked ? allSlots() : std::set<int>{});
        EXPECT_EQ(f.root.changed.load(), c.marked);
    }
}

TEST(ValueParamRevert, ShowingTheDefaultKeepsTheUserValueForToggle) {
    ModelFixture f;
    TestIntParam p(&f.root, f.text(), 1, ParamKind::kEnum, kDefault);
    // Text input writes the user value as well as the current one. With setValue(30) the user
    // value would stay 10, and the toggles below would have no 30 to return to.
    p.setFromText(0, "30");
    ASSERT_EQ(p.value(), 30);

    p.revertTo(ChangeState::kShowingDefault);
    EXPECT_EQ(p.value(), kDefault);
    EXPECT_FALSE(p.isDefault());  // only shown: the user value still differs
    p.toggleDefault();
    EXPECT_EQ(p.value(), 30);
    EXPECT_EQ(p.changeState, ChangeState::kUser);
    p.toggleDefault();
    EXPECT_EQ(p.value(), kDefault);
    EXPECT_EQ(p.changeState, ChangeState::kShowingDefault);

    // A value set from the browser leaves state 5 and the user value alone; toggling returns to it.
    p.setValue(55);
    EXPECT_EQ(p.changeState, ChangeState::kChanged);
    p.toggleDefault();
    EXPECT_EQ(p.value(), 30);

    p.revertTo(ChangeState::kDefault);
    EXPECT_TRUE(p.isDefault());
}

// Setting 4 on 4 must return false and touch neither marks nor state. Setting 5 marks the slots,
// the root and the dependent, but leaves the user value at 4.
TEST(ValueParamSetValue, EqualValueMarksNothing) {
    ModelFixture f;
    TestIntParam p(&f.root, f.text(), 1, ParamKind::kEnum, 4);
    DependentRecord d;
    p.dependents = {&d};

    EXPECT_FALSE(p.setValue(4));
    EXPECT_TRUE(setSlots(p.valueChanged).empty());
    EXPECT_FALSE(f.root.changed);
    EXPECT_FALSE(d.valueChanged);
    EXPECT_EQ(p.changeState, ChangeState::kDefault);

    EXPECT_TRUE(p.setValue(5));
    EXPECT_EQ(setSlots(p.valueChanged), allSlots());
    EXPECT_TRUE(f.root.changed);
    EXPECT_TRUE(d.valueChanged);
    EXPECT_EQ(p.changeState, ChangeState::kChanged);
    EXPECT_EQ(p.values[TestIntParam::kUser], 4);
}

// result is what setFromText returns and tells only whether the current value changed; marked
// tells whether either value did. They differ for text 7 on current 7 and user 9: the call returns
// false, yet the user value becomes 7 and all slots are marked.
struct TextCase {
    const char* name;
    int current, user;
    const char* text;
    bool result;
    int currentAfter, userAfter, stateAfter;
    bool marked;
};

const TextCase kTextCases[] = {
    {"empty text", 7, 9, "", false, 7, 9, ChangeState::kChanged, false},
    {"new value", 7, 9, "12", true, 12, 12, ChangeState::kUser, true},
    {"same value, user differs", 7, 9, "7", false, 7, 7, ChangeState::kUser, true},
    {"same value, user equal", 7, 7, "7", false, 7, 7, ChangeState::kUser, false},
    {"new value equal to user", 7, 9, "9", true, 9, 9, ChangeState::kUser, true},
};

TEST(ValueParamSetFromText, Paths) {
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        TestIntParam p(&f.root, f.text(), 1, ParamKind::kEnum, 0);
        p.setAll(c.current, 0, 0, c.user);
        // No row starts in kUser, so reaching it proves that the call set the state, and staying
        // in kChanged proves that empty text did not.
        p.changeState = ChangeState::kChanged;

        EXPECT_EQ(p.setFromText(0, c.text), c.result);
        EXPECT_EQ(p.value(), c.currentAfter);
        EXPECT_EQ(p.values[TestIntParam::kUser], c.userAfter);
        EXPECT_EQ(p.changeState, c.stateAfter);
        EXPECT_EQ(setSlots(p.valueChanged), c.marked ? allSlots() : std::set<int>{});
    }
    ModelFixture f;
    TestIntParam p(&f.root, f.text(), 1, ParamKind::kEnum, 3);
    EXPECT_FALSE(p.setFromText(0, nullptr));
    EXPECT_EQ(p.value(), 3);
}

TEST(ValueParamSetFromText, TextsKeepTheirOwnStorage) {
    ModelFixture f;
    TestTextParam p(&f.root, f.text(), 1, "start");
    char loaded[] = "loaded";
    EXPECT_TRUE(p.setFromText(0, loaded));
    loaded[0] = 'X';  // the caller's buffer is not kept
    EXPECT_STREQ(p.value(), "loaded");
    EXPECT_STREQ(p.values[TestTextParam::kUser], "loaded");
    // The two slots need separate buffers: with a shared one, a later write to the current text
    // would also change the user text.
    EXPECT_NE(p.values[TestTextParam::kUser], p.values[TestTextParam::kCurrent]);

    p.revertTo(ChangeState::kDefault);
    EXPECT_STREQ(p.value(), "start");
    EXPECT_STREQ(p.values[TestTextParam::kUser], "start");
}

// Auto-revert needs all three: the parameter disabled, the flag set and the current value equal to
// the preset. The first row meets them and each later row breaks exactly one, so a dropped
// condition fails on its own row.
TEST(ValueParamAutoRevert, OnlyDisabledAtPresetWithTheFlag) {
    struct Case {
        bool enabled, autoRevert, atPreset, expected;
    };
    const Case cases[] = {
        {false, true, true, true},
        {true, true, true, false},
        {false, false, true, false},
        {false, true, false, false},
    };
    for (const Case& c : cases) {
        ModelFixture f;
        TestIntParam p(&f.root, f.text(), 1, ParamKind::kEnum, 0);
        p.setAll(c.atPreset ? 5 : 6, 1, 5, 3);
        p.enabled = c.enabled;
        p.autoRevert = c.autoRevert;
        EXPECT_EQ(p.applyAutoRevert(), c.expected);
        EXPECT_EQ(p.value(), c.expected ? 1 : (c.atPreset ? 5 : 6));
        EXPECT_EQ(p.changeState, c.expected ? ChangeState::kShowingDefault : ChangeState::kDefault);
    }
}

TEST(ValueParamEditable, SummaryOnlyOnChangeAndPerClientAnswers) {
    ModelFixture f;
    TestIntParam p(&f.root, f.text(), 1, ParamKind::kEnum, 0);
    DependentRecord d;
    p.dependents = {&d};

    EXPECT_EQ(p.setEditable(true), &p);
    EXPECT_TRUE(setSlots(p.editableChanged).empty());
    EXPECT_FALSE(f.root.changed);

    // An entry overrides the general answer for that client alone: 5 is refused, while 6 has no
    // entry and follows the general setting, as does -1.
    p.editableFor[5] = false;
    EXPECT_TRUE(p.isEditable(-1));
    EXPECT_FALSE(p.isEditable(5));
    EXPECT_TRUE(p.isEditable(6));

    p.setEditable(false);
    // A change of editability marks slot 30 alone, where a change of value marks allSlots().
    EXPECT_EQ(setSlots(p.editableChanged), (std::set<int>{30}));
    EXPECT_TRUE(d.editableChanged);
    EXPECT_TRUE(f.root.changed);
    EXPECT_FALSE(p.isEditable(-1));
    EXPECT_FALSE(p.isEditable(6));

    // Taking the mark also clears it, so a caller has to act on the first true.
    EXPECT_TRUE(p.takeEditableChanged(30));
    EXPECT_FALSE(p.takeEditableChanged(30));
}

TEST(ValueParamFlags, PresetMembershipNeedsPersistence) {
    ModelFixture f;
    TestIntParam p(&f.root, f.text(), 1, ParamKind::kEnum, 0);
    EXPECT_TRUE(p.isPresetParam());
    p.setPersistent(false);
    EXPECT_FALSE(p.isPresetParam());
    // Persistence is restored first, so the false below can only come from the preset flag.
    p.setPersistent(true)->setPresetParam(false);
    EXPECT_FALSE(p.isPresetParam());
}

TEST(ValueParamRecords, NamesKeysAndDisplayNames) {
    ModelFixture f;
    NameRecord page;
    page.set("Web interface");
    NameRecord name;
    // Longer than a record can hold: of the 130 characters 100 remain, as checked below.
    name.set(std::string(130, 'n').c_str());
    std::strcpy(name.shortName, "Short");
    IniKey key;
    key.set("WebEnab", "Alt");
    LabelList labels("Enable|%s");

    TestIntParam p(&f.root, f.text(), 1, ParamKind::kEnum, 0, &labels, &key, &page, &name);

    EXPECT_STREQ(p.pageName(), "Web interface");
    EXPECT_EQ(std::string(p.pageRecord()->name), "Web interface");
    EXPECT_STREQ(p.displayName(3), "Short");  // a short name wins
    EXPECT_EQ(std::string(p.nameRecord(0)->name), std::string(100, 'n'));
    EXPECT_STREQ(p.key(), "WebEnab");
    EXPECT_STREQ(p.altKey(), "Alt");
    EXPECT_EQ(p.valueCount(), 1);
    EXPECT_EQ(p.shownValueCount(), 1);

    // The records were copied: the builder may reuse its scratch records.
    page.set("Other");
    key.set("Other");
    EXPECT_STREQ(p.pageName(), "Web interface");
    EXPECT_STREQ(p.key(), "WebEnab");

    // Without records everything is empty.
    TestIntParam bare(&f.root, f.text(), 2, ParamKind::kEnum, 0);
    EXPECT_STREQ(bare.pageName(), "");
    EXPECT_STREQ(bare.displayName(0), "");
    EXPECT_STREQ(bare.key(), "");
}

TEST(ValueParamText, ValueTextUsesTheSharedBufferAfterTheFirstArea) {
    ModelFixture f;
    TestIntParam a(&f.root, f.text(), 1, ParamKind::kEnum, 17);
    TestIntParam b(&f.root, f.text(), 2, ParamKind::kEnum, 18);
    const char* ta = a.valueText(0);
    EXPECT_EQ(ta, f.text() + kValueTextOffset);
    EXPECT_STREQ(ta, "17");
    // b writes over the text that a produced: ta points to the same place but now reads 18.
    EXPECT_EQ(b.valueText(0), ta);  // shared: the caller copies before asking again
    EXPECT_STREQ(ta, "18");
}

TEST(ValueParamNormalized, SetFromNormalizedGoesThroughSetValue) {
    ModelFixture f;
    TestIntParam p(&f.root, f.text(), 1, ParamKind::kEnum, 50);
    // 0.5 maps to 50, which equals the current value, so nothing is marked; 0.25 maps to 25 and
    // counts as a change.
    EXPECT_FALSE(p.setFromNormalized(0, 0.5f));
    EXPECT_TRUE(setSlots(p.valueChanged).empty());
    EXPECT_TRUE(p.setFromNormalized(0, 0.25f));
    EXPECT_EQ(p.value(), 25);
}

TEST(ValueParamIncluded, WidenedInclusion) {
    ModelFixture f;
    TestIntParam p(&f.root, f.text(), 1, ParamKind::kEnum, 0);
    p.setIncluded(false);
    EXPECT_FALSE(p.isIncluded(true));
    // This flag counts only when the widened question is asked: it turns isIncluded(true) on and
    // leaves isIncluded(false) off.
    p.setIncludedWhenWidened(true);
    EXPECT_TRUE(p.isIncluded(true));
    EXPECT_FALSE(p.isIncluded(false));
}

}  // namespace
