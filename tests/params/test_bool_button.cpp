/*
 * Checks the on/off parameter and the push button: how texts and positions become a switch state,
 * how labels are filled, and when a press reaches its callback. Each test builds its own root and
 * text block, drives one parameter and then looks at the returned texts and the marked slots. The
 * switch tests use the shared ModelFixture, while the button tests use a root that records the
 * presses it receives. Marks stay set until they are taken or cleared, so tests with several steps
 * clear them in between.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ParamTestSupport.h"
#include "params/PBool.h"
#include "params/PButton.h"

namespace {

PBool* makeBool(ModelFixture& f, bool initial, int switchType, const LabelList* labels = nullptr) {
    // Static, so the key's address stays good however long the returned parameter is kept.
    static const IniKey key("WebEnab");
    return new PBool(&f.root, f.text(), 524, initial, switchType, &key, nullptr, nullptr, labels);
}

TEST(PBoolParse, LeadingIntegerDecides) {
    ModelFixture f;
    std::unique_ptr<PBool> p(makeBool(f, false, PBool::BOOL_CHECK));
    // Any leading integer other than zero counts as true, including a negative one and one too
    // large for the integer types. Reading stops at the first character that does not fit: "12abc"
    // gives 12 and is true, while "0.9" gives 0 and is false.
    const char* trueTexts[] = {"1", "+1", "7", "-3", " 1", "\t7", "  -3", "12abc", "99999999999999999999999"};
    const char* falseTexts[] = {"0", "00", "-0", "true", "YES", "on", "a1", "x12", " ", "+", "- 1", "0.9"};
    for (const char* t : trueTexts) {
        EXPECT_TRUE(p->parse(0, t)) << '"' << t << '"';
    }
    for (const char* t : falseTexts) {
        EXPECT_FALSE(p->parse(0, t)) << '"' << t << '"';
    }
}

TEST(PBoolParse, SettingsTextsRoundTrip) {
    ModelFixture f;
    std::unique_ptr<PBool> p(makeBool(f, false, PBool::BOOL_CHECK));
    EXPECT_STREQ(p->valueText(0), "0");
    EXPECT_TRUE(p->setFromText(0, "1"));
    EXPECT_STREQ(p->valueText(0), "1");
    // The text is written into the fixture's shared block, not into a buffer of the parameter's
    // own.
    EXPECT_EQ(p->valueText(0), f.text() + kValueTextOffset);
    EXPECT_STREQ(p->displayText(), "YES");
    EXPECT_FALSE(p->setFromText(0, ""));  // the file cannot clear a switch with an empty text
    EXPECT_TRUE(p->value());
    EXPECT_TRUE(p->setFromText(0, "on"));  // a word reads as false
    EXPECT_FALSE(p->value());
    EXPECT_STREQ(p->displayText(), "NO");
}

TEST(PBoolNormalized, HalfwayIsOn) {
    ModelFixture f;
    std::unique_ptr<PBool> p(makeBool(f, false, PBool::BOOL_CHECK));
    EXPECT_TRUE(p->fromNormalized(0, 0.5f));
    // The threshold includes 0.5 itself; anything below it, and NaN as well, reads as off.
    EXPECT_FALSE(p->fromNormalized(0, 0.4999f));
    EXPECT_FALSE(p->fromNormalized(0, std::nanf("")));
    EXPECT_EQ(p->normalized(0), 0.0f);
    EXPECT_TRUE(p->setFromNormalized(0, 1.0f));
    EXPECT_EQ(p->normalized(0), 1.0f);
}

TEST(PBoolLabel, DisplayTextFillsTheFormat) {
    ModelFixture f;
    LabelList labels;
    labels.set("Enable web interface|%s", "Web|%s", "W|%s");
    std::unique_ptr<PBool> p(makeBool(f, true, PBool::BOOL_SWITCH, &labels));

    EXPECT_STREQ(p->labelText(4, 0), "Enable web interface|YES");
    // Each client has its own stretch of the text block, so client 4's label starts four client
    // sizes in.
    EXPECT_EQ(p->labelText(4, 0), f.text() + 4 * kClientTextSize);
    p->setValue(false);
    EXPECT_STREQ(p->labelText(4, 1), "Web|NO");
    // Three variants were set, at indexes 0 to 2. Index 3 has no label and gives null, not an
    // empty text.
    EXPECT_EQ(p->labelText(4, 3), nullptr);

    // A label whose format asks for something else is shown as it stands, never formatted.
    LabelList odd;
    odd.set("Broken|%d %s", "Percent|100%%");
    std::unique_ptr<PBool> q(makeBool(f, true, PBool::BOOL_CHECK, &odd));
    EXPECT_STREQ(q->labelText(0, 0), "Broken|%d %s");
    // A doubled percent sign asks for no argument, so this variant comes out with a single one.
    EXPECT_STREQ(q->labelText(0, 1), "Percent|100%");
}

TEST(PBoolKinds, StatusIndicatorIsNeitherSavedNorEditable) {
    ModelFixture f;
    std::unique_ptr<PBool> status(makeBool(f, true, PBool::BOOL_STATUS));
    EXPECT_FALSE(status->isPersistent());
    EXPECT_FALSE(status->isPresetParam());
    // Client -1 asks about the parameter as a whole; the loop goes on through every slot.
    for (int client = -1; client < ClientSlot::kCount; ++client) {
        EXPECT_FALSE(status->isEditable(client)) << client;
    }
    EXPECT_TRUE(status->kindMatches());

    std::unique_ptr<PBool> sw(makeBool(f, true, PBool::BOOL_SWITCH));
    EXPECT_TRUE(sw->isPersistent());
    EXPECT_TRUE(sw->isEditable(3));
    EXPECT_STREQ(sw->key(), "WebEnab");
    // Built quietly: construction marks nothing.
    EXPECT_TRUE(setSlots(sw->valueChanged).empty());
    EXPECT_FALSE(f.root.changed);
    EXPECT_TRUE(sw->isDefault());
}

TEST(PBoolIsOn, DisabledSwitchIsOff) {
    ModelFixture f;
    std::unique_ptr<PBool> p(makeBool(f, true, PBool::BOOL_CHECK));
    EXPECT_TRUE(p->isOn());
    // Disabling leaves the stored value alone. isOn needs both the enable flag and the value, so
    // it turns false here while value() stays true.
    p->setEnabled(false);
    EXPECT_TRUE(p->value());
    EXPECT_FALSE(p->isOn());
    p->setEnabled(true);
    p->setValue(false);
    EXPECT_FALSE(p->isOn());
}

struct PressRoot : ApplicationRoot {
    void onPress(int client) {
        ++presses;
        lastClient = client;
    }
    int presses = 0;
    // No case presses with -99, so this start value cannot be mistaken for a real client, not even
    // for -1.
    int lastClient = -99;
};

// The cast to a callback of the base class is valid only if the root it is called on really is a
// PressRoot, which is why makeButton takes a PressRoot and not any root.
const ApplicationRoot::ButtonCallback kOnPress = static_cast<ApplicationRoot::ButtonCallback>(&PressRoot::onPress);

std::unique_ptr<PButton> makeButton(PressRoot& root, char* text, const char* label,
                                    ApplicationRoot::ButtonCallback callback = kOnPress) {
    LabelList labels;
    if (label != nullptr) {
        labels.set(label);
    }
    return std::make_unique<PButton>(&root, text, 11287, callback, &labels);
}

TEST(PButtonPress, GatedByEnableAndPerClientEditability) {
    struct Case {
        bool enabled, editable, editableForClient, hasCallback;
        int client;
        bool called;
    };
    // The first row opens every gate, and the next four each close one of them: enabled, editable,
    // the client's own flag, the callback.
    const Case cases[] = {
        {true, true, true, true, 5, true},
        {false, true, true, true, 5, false},
        {true, false, true, true, 5, false},
        {true, true, false, true, 5, false},
        {true, true, true, false, 5, false},
        {true, true, false, true, -1, true},  // a negative client asks for the button as a whole
        {true, true, true, true, 40, true},   // beyond the slots: the summary slot's flag decides
    };
    for (const Case& c : cases) {
        PressRoot root;
        auto text = std::make_unique<char[]>(kClientTextTotal);
        auto b = makeButton(root, text.get(), "Activate hash|", c.hasCallback ? kOnPress : nullptr);
        b->enabled = c.enabled;
        b->editable = c.editable;
        b->editableFor[5] = c.editableForClient;
        // Client 40 has no slot and is judged by the summary slot, so that slot gets the same flag
        // as slot 5. In the row for client -1 both flags are false and the press still goes
        // through, which shows that neither is consulted.
        b->editableFor[ClientSlot::kSummary] = c.editableForClient;

        b->press(c.client);

        EXPECT_EQ(root.presses, c.called ? 1 : 0)
            << c.enabled << c.editable << c.editableForClient << c.hasCallback << " client " << c.client;
        if (c.called) {
            // The callback receives the number as it was passed: 40 arrives as 40, not as the
            // summary slot.
            EXPECT_EQ(root.lastClient, c.client);
        }
        // A press is no change of the parameter.
        EXPECT_FALSE(root.changed);
        EXPECT_TRUE(setSlots(b->valueChanged).empty());
        EXPECT_TRUE(setSlots(b->editableChanged).empty());
    }
}

TEST(PButtonName, FirstVariantUpToTheBar) {
    PressRoot root;
    auto text = std::make_unique<char[]>(kClientTextTotal);
    EXPECT_EQ(makeButton(root, text.get(), "Activate hash|")->actionName, "Activate hash");
    EXPECT_EQ(makeButton(root, text.get(), "Password to hash|%s")->actionName, "Password to hash");
    EXPECT_EQ(makeButton(root, text.get(), "Apply")->actionName, "Apply");
    EXPECT_EQ(makeButton(root, text.get(), "|x")->actionName, "");
    EXPECT_EQ(makeButton(root, text.get(), nullptr)->actionName, "");  // no label: no name, no crash
}

TEST(PButtonEditable, ChangesMarkTheSummaryOnlyAndNeverValues) {
    PressRoot root;
    auto text = std::make_unique<char[]>(kClientTextTotal);
    auto b = makeButton(root, text.get(), "Activate hash|");
    DependentRecord d;
    b->dependents = {&d};

    // Setting the state the button already has marks nothing; the call returns the button itself.
    EXPECT_EQ(b->setEditable(true), b.get());
    EXPECT_TRUE(setSlots(b->editableChanged).empty());
    EXPECT_FALSE(root.changed);

    b->editableFor[4] = false;
    // Client -1 looks only at the button's overall flag, while client 4 also needs its own.
    EXPECT_TRUE(b->isEditable(-1));
    EXPECT_FALSE(b->isEditable(4));

    b->setEditable(false);
    EXPECT_EQ(setSlots(b->editableChanged), (std::set<int>{30}));
    EXPECT_TRUE(d.editableChanged);
    EXPECT_TRUE(root.changed);
    EXPECT_FALSE(b->isEditable(-1));
    // Taking the client's change consumes the editable mark too, so the next call finds nothing
    // left.
    EXPECT_TRUE(b->takeClientChanged(30));
    EXPECT_FALSE(b->takeEditableChanged(30));

    // Per-client editability from the update pass, marked only while the button is editable.
    b->setEditable(true);
    int bits[ClientSlot::kCount];
    for (int& x : bits) {
        x = 1;
    }
    bits[9] = 0;
    // Making the button editable again has just left a mark, which would hide what the update pass
    // does.
    clearSlots(b->editableChanged);
    b->updateClientFlags(0, 0, 1, bits, bits);
    EXPECT_FALSE(b->editableFor[9]);
    EXPECT_TRUE(b->editableFor[4]);
    // Two flags moved: slot 4 from false back to true and slot 9 from true to false. Each marks
    // its neighbour as well, 3 with 4 and 10 with 9, and the summary slot 30 joins them. Slots
    // whose flag stayed the same are not marked.
    EXPECT_EQ(setSlots(b->editableChanged), (std::set<int>{3, 4, 9, 10, 30}));

    // Never saved, no value.
    EXPECT_FALSE(b->isPersistent());
    EXPECT_STREQ(b->valueText(0), "");
    EXPECT_EQ(b->valueCount(), 0);
    EXPECT_EQ(b->kind, ParamKind::kButton);
}

TEST(PButtonDelete, ThroughEitherBase) {
    PressRoot root;
    auto text = std::make_unique<char[]>(kClientTextTotal);
    // release gives up ownership, so the delete runs through a base pointer. That is valid only
    // while both bases have a virtual destructor.
    Param* asParam = makeButton(root, text.get(), "Activate hash|").release();
    delete asParam;
    ParamAction* asAction = makeButton(root, text.get(), "Activate hash|").release();
    delete asAction;
}

}  // namespace
