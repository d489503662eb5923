/*
 * Checks the change flags and the shown, active and enabled rules that a parameter keeps for
 * itself and per client slot. Setters raise flags, a take call later reads and clears them for one
 * slot, and dependents, the owning root or the model's dirty array are told along the way. A
 * change of visibility reaches the model only while root.modelReady is set, so some tests repeat a
 * call before and after raising it. The closing tests cover the browser's typed setters, which
 * refuse a value of another type and can follow a linked id.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ParamTestSupport.h"
#include "params/PBool.h"
#include "params/Param.h"

namespace {

// One input to the marking rule and the exact set of slots it must raise. The sets are compared
// for equality, so a slot marked in excess fails just like a missing one.
struct MarkCase {
    int client;
    std::set<int> expected;
};

// From slot 3 on, an odd slot pairs with the even one after it: clients 3 and 4 both give {3, 4,
// 30}. Slots 0 to 2 form one group, and slot 30 is raised in each case as the summary. Only -1
// means all slots; another negative such as -5 falls into the first group. Client 29 has no
// partner of its own, because the next slot is already the summary.
const MarkCase kMarkCases[] = {
    {-1, allSlots()},
    {0, {0, 1, 2, 30}},
    {1, {0, 1, 2, 30}},
    {2, {0, 1, 2, 30}},
    {-5, {0, 1, 2, 30}},
    {3, {3, 4, 30}},
    {4, {3, 4, 30}},
    {5, {5, 6, 30}},
    {6, {5, 6, 30}},
    {7, {7, 8, 30}},
    {28, {27, 28, 30}},
    {29, {29, 30}},
    {30, {30}},
    // A view index past the last slot shares the summary slot.
    {31, {30}},
    {1000, {30}},
};

// The marking rule is the same for every per-client array; check it through each path that applies it.
TEST(ParamMarking, EveryArrayFollowsTheSlotRule) {
    for (const MarkCase& c : kMarkCases) {
        SCOPED_TRACE("client " + std::to_string(c.client));
        // A new fixture for each case, since marks add up and would otherwise carry over from the
        // case before.
        ModelFixture f;

        // Zeroed because setSlots looks at the whole array, and a local bool array has no defined
        // content otherwise.
        bool raw[ClientSlot::kCount] = {};
        ClientSlot::mark(raw, c.client);
        EXPECT_EQ(setSlots(raw), c.expected);

        // A value kind is needed here, as the plain Param ignores editable changes.
        TestIntParam p(&f.root, f.text(), 1, ParamKind::kEnum, 0);
        p.markValueChanged(c.client);
        EXPECT_EQ(setSlots(p.valueChanged), c.expected);
        p.markEditableChanged(c.client);
        EXPECT_EQ(setSlots(p.editableChanged), c.expected);

        f.model->markClientsDirty(c.client);
        EXPECT_EQ(setSlots(f.model->clientDirty), c.expected);
    }
}

// The mark names one client, but a dependent has a single flag per sort of change, so it learns
// what changed and not for whom.
TEST(ParamMarking, ValueChangeMarksDependentsStateAndOwner) {
    ModelFixture f;
    TestIntParam p(&f.root, f.text(), 1, ParamKind::kEnum, 0);
    DependentRecord a, b;
    p.dependents = {&a, &b};
    // Starts away from kChanged so that the switch made by the mark can be seen.
    p.changeState = ChangeState::kUser;

    p.markValueChanged(12);

    EXPECT_EQ(p.changeState, ChangeState::kChanged);
    EXPECT_TRUE(f.root.changed);
    for (const DependentRecord* d : {&a, &b}) {
        EXPECT_TRUE(d->valueChanged);
        // The other flags must stay down: a dependent tells a value change from a change of state
        // or options by which flag is up.
        EXPECT_FALSE(d->enableChanged);
        EXPECT_FALSE(d->editableChanged);
        EXPECT_FALSE(d->stateChanged);
        EXPECT_FALSE(d->optionsChanged);
    }
}

TEST(ParamMarking, TakeValueChangedClearsOnlyTheTakenSlot) {
    ModelFixture f;
    Param p(&f.root, f.text(), 1, ParamKind::kHeading, nullptr);
    // Raises slots 3, 4 and 30 together, so the takes below can show that each slot is cleared on
    // its own.
    p.markValueChanged(4);

    EXPECT_TRUE(p.takeValueChanged(3));
    EXPECT_FALSE(p.takeValueChanged(3));
    EXPECT_TRUE(p.valueChanged[4]);
    EXPECT_TRUE(p.takeValueChanged(4));
    EXPECT_FALSE(p.takeValueChanged(-1));  // a negative client takes nothing
    EXPECT_TRUE(p.valueChanged[30]);
    EXPECT_TRUE(p.takeValueChanged(77));   // beyond the slots: the summary slot
    EXPECT_FALSE(p.valueChanged[30]);
}

// Before the model is ready setShown stores the new state and marks nothing, neither the clients
// nor the owner.
TEST(ParamShown, ChangeMarksTheModelOnlyOnceReady) {
    ModelFixture f;
    Param p(&f.root, f.text(), 1, ParamKind::kHeading, nullptr);

    p.setShown(true);  // already shown
    p.setShown(false);
    EXPECT_FALSE(p.shown);
    EXPECT_TRUE(setSlots(f.model->clientDirty).empty());
    EXPECT_FALSE(f.root.changed);

    f.root.modelReady = true;
    // The parameter was hidden before the model became ready, and that change is not caught up
    // afterwards: repeating the same state still marks nothing.
    p.setShown(false);  // unchanged: nothing
    EXPECT_TRUE(setSlots(f.model->clientDirty).empty());
    p.setShown(true);
    EXPECT_EQ(setSlots(f.model->clientDirty), allSlots());
}

// Unlike visibility, activity is marked without waiting for modelReady, which this fixture leaves
// unset. The marks go to the parameter's own stateChanged array.
TEST(ParamActive, ChangeMarksEveryStateEntryDependentsAndOwner) {
    ModelFixture f;
    Param p(&f.root, f.text(), 1, ParamKind::kHeading, nullptr);
    DependentRecord d;
    p.dependents = {&d};

    // Already active, so the early exit must leave the parameter, the dependent and the owner
    // alone.
    p.setActive(true);
    EXPECT_TRUE(setSlots(p.stateChanged).empty());
    EXPECT_FALSE(f.root.changed);
    EXPECT_FALSE(d.stateChanged);

    p.setActive(false);
    EXPECT_EQ(setSlots(p.stateChanged), allSlots());
    EXPECT_TRUE(f.root.changed);
    EXPECT_TRUE(d.stateChanged);
    EXPECT_FALSE(d.valueChanged);
}

// While a state is locked it belongs to setEnabled, and the setters used here skip it.
// setShownAndActive tests each lock separately, so one half can change while the other stays.
TEST(ParamActive, LocksKeepStatesWithTheEnableState) {
    ModelFixture f;
    f.root.modelReady = true;
    Param p(&f.root, f.text(), 1, ParamKind::kHeading, nullptr);
    p.activeLocked = true;

    p.setActiveUnlocked(false);
    EXPECT_TRUE(p.active);
    EXPECT_TRUE(setSlots(p.stateChanged).empty());

    p.setShownAndActive(false);  // shown is not locked, active is
    EXPECT_FALSE(p.shown);
    EXPECT_TRUE(p.active);

    p.shownLocked = true;
    // With both locks set, the call changes neither half: shown stays false from the step above
    // although true is asked for.
    p.setShownAndActive(true);
    EXPECT_FALSE(p.shown);
    EXPECT_TRUE(p.active);
}

// Enabling has its own array and its own dependent flag, so a client can tell it from a change of
// activity.
TEST(ParamEnabled, ChangeMarksEnableEntriesDependentsAndOwner) {
    ModelFixture f;
    Param p(&f.root, f.text(), 1, ParamKind::kHeading, nullptr);
    DependentRecord d;
    p.dependents = {&d};

    p.setEnabled(true);
    EXPECT_TRUE(setSlots(p.enabledChanged).empty());
    EXPECT_FALSE(d.enableChanged);
    EXPECT_FALSE(f.root.changed);

    p.setEnabled(false);
    EXPECT_FALSE(p.enabled);
    EXPECT_EQ(setSlots(p.enabledChanged), allSlots());
    EXPECT_TRUE(d.enableChanged);
    EXPECT_FALSE(d.stateChanged);
    EXPECT_TRUE(f.root.changed);
    // Without locks the active and shown states stay as they were.
    EXPECT_TRUE(p.active);
    EXPECT_TRUE(p.shown);
}

// setEnabled applies the locks even when its argument equals the current state. Returning early on
// an unchanged value would leave a locked state out of step with the enable state.
TEST(ParamEnabled, LockedStatesFollowEvenWithoutAChange) {
    ModelFixture f;
    f.root.modelReady = true;
    Param p(&f.root, f.text(), 1, ParamKind::kHeading, nullptr);
    p.activeLocked = true;
    p.shownLocked = true;
    // Written directly instead of through the setters, so no flag is up before the call under
    // test.
    p.active = false;
    p.shown = false;

    p.setEnabled(true);  // enabled already: only the locks act

    EXPECT_TRUE(setSlots(p.enabledChanged).empty());
    EXPECT_TRUE(p.active);
    EXPECT_EQ(setSlots(p.stateChanged), allSlots());
    EXPECT_TRUE(p.shown);
    EXPECT_EQ(setSlots(f.model->clientDirty), allSlots());

    // A locked state follows in both directions, so disabling takes activity and visibility down
    // as well.
    p.setEnabled(false);
    EXPECT_FALSE(p.active);
    EXPECT_FALSE(p.shown);
}

TEST(ParamClient, TakeClientChangedTakesAllFourFlagsOfTheSlot) {
    ModelFixture f;
    TestIntParam p(&f.root, f.text(), 1, ParamKind::kEnum, 0);

    EXPECT_FALSE(p.takeClientChanged(5));

    using Setter = void (*)(TestIntParam&);
    // Each setter raises a single flag, which proves that any one of the four is enough for a true
    // result. The lambdas capture nothing and so convert to plain function pointers.
    const Setter setters[] = {
        [](TestIntParam& q) { q.enabledChanged[5] = true; },
        [](TestIntParam& q) { q.stateChanged[5] = true; },
        [](TestIntParam& q) { q.editableChanged[5] = true; },
        [](TestIntParam& q) { q.valueChanged[5] = true; },
    };
    for (Setter set : setters) {
        set(p);
        EXPECT_TRUE(p.takeClientChanged(5));
        // The second take proves the flag was cleared. Without that, a flag left over from one
        // setter could make the next one pass.
        EXPECT_FALSE(p.takeClientChanged(5));
    }

    // All four at once are all cleared, and the neighbouring slot keeps its flags.
    p.markValueChanged(5);
    p.markEditableChanged(5);
    // Only slot 5 is raised in these two arrays, while the mark calls above also raise its partner
    // 6 and the summary slot.
    p.enabledChanged[5] = p.stateChanged[5] = true;
    EXPECT_TRUE(p.takeClientChanged(5));
    EXPECT_FALSE(p.enabledChanged[5] || p.stateChanged[5] || p.editableChanged[5] || p.valueChanged[5]);
    EXPECT_TRUE(p.valueChanged[6] && p.editableChanged[6]);

    // A negative client takes nothing.
    p.markValueChanged(ClientSlot::kAll);
    // Even with all slots marked, -1 is no wildcard when taking: it returns false and clears
    // nothing.
    EXPECT_FALSE(p.takeClientChanged(-1));
    EXPECT_EQ(setSlots(p.valueChanged), allSlots());
}

// A parameter is shown if its general flag is set and, for a client of 0 or more, that client's
// own flag too. With hiddenWhileDefault it must also be enabled and away from its default, unless
// hideOverride is set.
TEST(ParamClient, ShownForClientRule) {
    struct Case {
        bool shown, shownForClient, hiddenWhileDefault, hideOverride, enabled, atDefault;
        int client;
        bool expected;
    };
    const Case cases[] = {
        {true, true, false, false, true, true, 4, true},
        {false, true, false, false, true, true, 4, false},
        {true, false, false, false, true, true, 4, false},
        {true, false, false, false, true, true, -1, true},  // no per-client test for a negative client
        {true, true, true, false, true, true, 4, false},    // hidden while at the default
        {true, true, true, false, true, false, 4, true},
        {true, true, true, false, false, false, 4, false},  // hidden while disabled
        {true, true, true, true, false, true, 4, true},     // the override cancels it
    };
    for (const Case& c : cases) {
        ModelFixture f;
        TestIntParam p(&f.root, f.text(), 1, ParamKind::kEnum, 3);
        p.shown = c.shown;
        // Only slot 4 is changed, matching the client in the table. The row with client -1 clears
        // this flag and is still shown, because the per-client array is not consulted.
        p.shownFor[4] = c.shownForClient;
        p.hiddenWhileDefault = c.hiddenWhileDefault;
        p.hideOverride = c.hideOverride;
        p.enabled = c.enabled;
        if (!c.atDefault) {
            // Overwrites only the current value, so 9 stands against the default of 3 and the
            // parameter no longer counts as default.
            p.values[TestIntParam::kCurrent] = 9;
        }
        EXPECT_EQ(p.isShownForClient(c.client), c.expected)
            << c.shown << c.shownForClient << c.hiddenWhileDefault << c.hideOverride << c.enabled
            << c.atDefault << " client " << c.client;
    }
}

// A negative client skips the per-client array but is still bound by the general active flag, as
// the last check shows.
TEST(ParamClient, ActiveForClientRule) {
    ModelFixture f;
    Param p(&f.root, f.text(), 1, ParamKind::kHeading, nullptr);
    p.activeFor[7] = false;
    EXPECT_FALSE(p.isActiveForClient(7));
    EXPECT_TRUE(p.isActiveForClient(8));
    EXPECT_TRUE(p.isActiveForClient(-1));
    p.active = false;
    EXPECT_FALSE(p.isActiveForClient(8));
    EXPECT_FALSE(p.isActiveForClient(-1));
}

// A slot is active when its bits share one with the mask, and it is shown only if the level also
// reaches the threshold. Editable state follows its own bit array in the same way.
TEST(ParamClient, UpdateClientFlagsSetsActivityAndVisibilityPerSlot) {
    ModelFixture f;
    TestIntParam p(&f.root, f.text(), 1, ParamKind::kEnum, 0);
    int activeBits[ClientSlot::kCount];
    int editBits[ClientSlot::kCount];
    for (int i = 0; i < ClientSlot::kCount; ++i) {
        activeBits[i] = 0x1;
        editBits[i] = 0x1;
    }
    // 0x2 & 0x1 is 0, whereas the other slots give 0x1 & 0x1 = 1.
    activeBits[9] = 0x2;  // outside the mask: inactive and hidden for slot 9
    editBits[12] = 0x4;   // not editable for slot 12

    p.updateClientFlags(/*threshold*/ 2, /*level*/ 2, /*mask*/ 0x1, activeBits, editBits);

    EXPECT_FALSE(p.activeFor[9]);
    EXPECT_FALSE(p.shownFor[9]);
    // Only slot 9 changed, but the mark follows the slot rule and takes in its partner 10 and the
    // summary. Slot 12 below pairs with 11 in the same way.
    EXPECT_EQ(setSlots(p.stateChanged), (std::set<int>{9, 10, 30}));
    EXPECT_TRUE(setSlots(f.model->clientDirty).empty());  // the model is not ready yet
    EXPECT_FALSE(p.editableFor[12]);
    EXPECT_EQ(setSlots(p.editableChanged), (std::set<int>{11, 12, 30}));

    // A level below the threshold hides every slot; once the model is ready that marks it dirty.
    f.root.modelReady = true;
    // Flags stay up until taken or cleared, so the marks of the first call must go before the
    // second is checked.
    clearSlots(p.stateChanged);
    // Level 2 is below threshold 3. In the first call both were 2, which was enough.
    p.updateClientFlags(3, 2, 0x1, activeBits, editBits);
    EXPECT_TRUE(setSlots(p.stateChanged).empty());  // activity did not change
    EXPECT_EQ(setSlots(f.model->clientDirty), allSlots());
    for (int i = 0; i < ClientSlot::kCount; ++i) {
        EXPECT_FALSE(p.shownFor[i]);
    }
}

// The bits, the mask and the threshold let all slots pass here, so the restriction alone decides.
// restrictedClient is compared with the exact slot, without the pairing used for marks: 18 stays
// inactive.
TEST(ParamClient, RestrictedParameterIsActiveOnlyForItsClient) {
    ModelFixture f;
    Param p(&f.root, f.text(), 1, ParamKind::kHeading, nullptr);
    p.restricted = true;
    p.restrictedClient = 17;
    p.active = false;  // inactive: per-client changes are stored but not marked
    int bits[ClientSlot::kCount];
    for (int& b : bits) {
        b = 1;
    }
    p.updateClientFlags(0, 0, 1, bits, bits);
    for (int i = 0; i < ClientSlot::kCount; ++i) {
        EXPECT_EQ(p.activeFor[i], i == 17) << i;
    }
    EXPECT_TRUE(setSlots(p.stateChanged).empty());
}

TEST(ParamLabels, VariantsAreCutAndBoundedByTheCount) {
    ModelFixture f;
    // A LabelList text can hold 100 characters but the parameter keeps 99, so 120 characters end
    // up as 99 in both of its label copies.
    const std::string longLabel(120, 'x');
    LabelList labels;
    labels.set("One|%s", "Two|%s", longLabel.c_str(), "Four");
    Param p(&f.root, f.text(), 1, ParamKind::kHeading, &labels);

    EXPECT_EQ(p.labels.count, 4);
    EXPECT_EQ(std::strlen(p.baseLabels.text[2]), 99u);
    EXPECT_EQ(std::string(p.labels.text[2]), std::string(99, 'x'));
    // Four variants mean indexes 0 to 3. An index outside that range gives null, so a caller must
    // test the result.
    EXPECT_EQ(p.labelText(3, 4), nullptr);
    EXPECT_EQ(p.labelText(3, -1), nullptr);

    const char* t = p.labelText(3, 1);
    // The text comes back with its %s still in place; labelText picks the variant and does not
    // fill it in.
    EXPECT_STREQ(t, "Two|%s");
    EXPECT_EQ(t, f.text() + 3 * kClientTextSize);  // written into client 3's area
    // Client 40 is past the last slot and shares the area of slot 30. Such clients overwrite each
    // other's text.
    EXPECT_EQ(p.labelText(40, 0), f.text() + 30 * kClientTextSize);
}

// The plain Param holds no value, so its queries answer false, zero, -1, an empty string or null.
// Code walking a mixed list can call them without checking the kind first, but must expect null
// from pageRecord and nameRecord.
TEST(ParamBase, AnswersNeutrallyAndSettersChangeNothing) {
    ModelFixture f;
    LabelList labels("Heading");
    Param p(&f.root, f.text(), 1, ParamKind::kHeading, &labels);

    EXPECT_FALSE(p.applyAutoRevert());
    EXPECT_FALSE(p.refreshForClient(0, 0));
    EXPECT_FALSE(p.isRevertable());
    EXPECT_FALSE(p.isIncluded(true));
    EXPECT_FALSE(p.isEditable(-1));
    EXPECT_FALSE(p.takeEditableChanged(0));
    EXPECT_STREQ(p.pageName(), "");
    EXPECT_EQ(p.pageRecord(), nullptr);
    EXPECT_EQ(p.nameRecord(0), nullptr);
    EXPECT_EQ(p.valueCount(), 0);
    EXPECT_EQ(p.shownValueCount(), 0);
    EXPECT_STREQ(p.displayName(0), "");
    EXPECT_FALSE(p.isPersistent());
    EXPECT_STREQ(p.valueText(0), "");
    EXPECT_FALSE(p.setFromText(0, "1"));
    EXPECT_STREQ(p.displayText(), "");
    EXPECT_STREQ(p.key(), "");
    EXPECT_STREQ(p.altKey(), "");
    EXPECT_FALSE(p.isPresetParam());
    EXPECT_EQ(p.normalized(0), 0.0f);
    EXPECT_FALSE(p.setFromNormalized(0, 1.0f));
    EXPECT_FALSE(p.isDefault());
    EXPECT_EQ(p.treeLevel(), -1);

    // The setters return the parameter itself even where they change nothing, so a chain works on
    // a heading as well as on a value kind.
    EXPECT_EQ(p.setRevertable(true)->setEditable(true)->setPersistent(true)->setPresetParam(true)
                  ->setIncluded(true)->setIncludedWhenWidened(true),
              &p);
    p.revertTo(0);
    p.toggleDefault();
    p.markEditableChanged(-1);
    EXPECT_EQ(p.changeState, ChangeState::kDefault);
    EXPECT_FALSE(f.root.changed);
    EXPECT_FALSE(p.isEditable(-1));
}

// The browser's value setters follow a linked id once the model is ready, and refuse kinds of another
// value type instead of converting the pointer to the wrong class.
TEST(ParamGui, SettersFollowTheLinkedParameter) {
    ModelFixture f;
    // Allocated with new because the model deletes its registered parameters on teardown; a local
    // object would be destroyed twice.
    auto* target = new TestIntParam(&f.root, f.text(), 200, ParamKind::kEnum, 0);
    auto* slider = new TestNumberParam<float>(&f.root, f.text(), 201, ParamKind::kFloat, 1.0f);
    // The last argument is the place in the parameter list. It has to run on without gaps, since
    // an id registered at a place outside the list gets no index entry and a link to it would find
    // nothing.
    f.model->addParam(200, target, 0);
    f.model->addParam(201, slider, 1);
    // Hidden and inactive at the start, so that following the link has a visible effect.
    target->setShown(false);
    target->setActive(false);
    slider->linkedId = 200;

    // Not ready yet: the value changes, the model is not asked.
    EXPECT_TRUE(slider->setFloatFromGui(2.0f));
    EXPECT_FALSE(target->shown);

    f.root.modelReady = true;
    // The value is 2.0 already from the call made before readiness. A link missed then is not made
    // up for by sending the same value again.
    EXPECT_FALSE(slider->setFloatFromGui(2.0f));  // unchanged value: no link either
    EXPECT_FALSE(target->shown);
    EXPECT_TRUE(slider->setFloatFromGui(3.0f));
    EXPECT_EQ(slider->value(), 3.0f);
    EXPECT_TRUE(target->shown);
    EXPECT_TRUE(target->active);

    // A linked id that names nothing is harmless.
    slider->linkedId = 13935;
    EXPECT_TRUE(slider->setFloatFromGui(4.0f));
}

// Each parameter is offered a type other than its own and must return false with its value and
// marks untouched. There is no conversion between number types: the float slider refuses the
// integer 7.
TEST(ParamGui, SettersRefuseOtherValueTypes) {
    ModelFixture f;
    TestNumberParam<float> slider(&f.root, f.text(), 1, ParamKind::kFloat, 1.0f);
    PBool onOff(&f.root, f.text(), 2, false, PBool::BOOL_CHECK, nullptr, nullptr, nullptr, nullptr);
    TestNumberParam<long long> port(&f.root, f.text(), 3, ParamKind::kDec, 8080);
    TestTextParam text(&f.root, f.text(), 4, "abc");
    Param heading(&f.root, f.text(), 5, ParamKind::kHeading, nullptr);

    EXPECT_FALSE(slider.setBoolFromGui(true));
    EXPECT_FALSE(slider.setInt64FromGui(7));
    EXPECT_FALSE(slider.setStringFromGui("7"));
    EXPECT_FALSE(onOff.setFloatFromGui(1.0f));
    EXPECT_FALSE(port.setFloatFromGui(1.0f));
    EXPECT_FALSE(text.setInt64FromGui(1));
    EXPECT_FALSE(heading.setFloatFromGui(1.0f));
    EXPECT_FALSE(heading.setStringFromGui("x"));
    EXPECT_EQ(slider.value(), 1.0f);
    EXPECT_FALSE(onOff.value());
    EXPECT_EQ(port.value(), 8080);
    EXPECT_STREQ(text.value(), "abc");
    EXPECT_TRUE(setSlots(slider.valueChanged).empty());

    // The same objects accept their own type, which shows that the refusals above came from the
    // type and not from the parameter's state.
    EXPECT_TRUE(onOff.setBoolFromGui(true));
    EXPECT_TRUE(port.setInt64FromGui(8081));
    EXPECT_TRUE(text.setStringFromGui("abd"));
    EXPECT_STREQ(text.value(), "abd");
    EXPECT_FALSE(text.setStringFromGui(nullptr));
    EXPECT_EQ(port.value(), 8081);
}

TEST(ParamKinds, ValueTypeOfEveryKindFamily) {
    using ParamKind::ValueType;
    // Kind numbers of one value type are not contiguous: 52 is Float and 54 is Int64, far from the
    // rest of their families. A range test would misplace them. Numbers that carry no value,
    // including 0 and -1, must give None.
    const std::pair<int, ValueType> cases[] = {
        {2, ValueType::Bool},   {3, ValueType::Float},  {4, ValueType::Float},  {7, ValueType::Float},
        {21, ValueType::Float}, {23, ValueType::Float}, {52, ValueType::Float}, {8, ValueType::Int64},
        {9, ValueType::Int64},  {10, ValueType::Int64}, {54, ValueType::Int64}, {11, ValueType::Int},
        {13, ValueType::Int},   {49, ValueType::Int},   {16, ValueType::Text},  {46, ValueType::Text},
        {17, ValueType::Peq},   {14, ValueType::None},  {30, ValueType::None},  {40, ValueType::None},
        {41, ValueType::None},  {43, ValueType::None},  {50, ValueType::None},  {51, ValueType::None},
        {0, ValueType::None},   {-1, ValueType::None},
    };
    for (const auto& [kind, type] : cases) {
        EXPECT_EQ(ParamKind::valueTypeOf(kind), type) << kind;
    }
}

}  // namespace
