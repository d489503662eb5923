#include <gtest/gtest.h>

#include <string>

#include "ParamTestSupport.h"
#include "params/PString.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct StringFixture : ModelFixture {
    PString make(int capacity, const char* initial, const char* regex = nullptr, const LabelList* labels = nullptr) {
        return PString(&root, text(), PARAM_WebServer_Whitelist, capacity, initial, nullptr, nullptr, nullptr, labels,
                       regex);
    }
};

// Clears every change mark the tests look at.
void clearMarks(TextParam& p) {
    clearSlots(p.valueChanged);
    p.textChanged = false;
}

TEST(PString, ConstructionCutsTheInitialTextIntoAllFourValuesAndMarksNothing) {
    StringFixture f;
    PString p(&f.root, f.text(), PARAM_Qelv_Key, 16, "0123456789abcdefXYZW", nullptr, nullptr, nullptr, nullptr);

    for (char* v : p.values) {
        EXPECT_STREQ(v, "0123456789abcdef");
    }
    EXPECT_EQ(p.kind, ParamKind::kText);
    EXPECT_TRUE(setSlots(p.valueChanged).empty());
    EXPECT_FALSE(p.textChanged);
    EXPECT_FALSE(f.root.changed);
    EXPECT_FALSE(p.isPresetParam()) << "a string joins presets only when its builder asks";
    EXPECT_EQ(p.param, static_cast<Param*>(&p));
    EXPECT_EQ(p.maxTextLength(), 16);
    EXPECT_EQ(p.normalized(0), -1.0f);
}

TEST(PString, EmptyExpressionAcceptsEveryTextAndWritesNothing) {
    StringFixture f;
    PString p = f.make(32, "start");
    CaptureStderr();
    for (const char* t : {"12a", "anything at all", "%s%n", ""}) {
        SCOPED_TRACE(t);
        clearMarks(p);
        EXPECT_TRUE(p.setValue(const_cast<char*>(t)));
        EXPECT_STREQ(p.value(), t);
        EXPECT_TRUE(p.textChanged);
        EXPECT_EQ(setSlots(p.valueChanged), allSlots());
    }
    EXPECT_EQ(GetCapturedStderr(), "");
}

struct PatternCase {
    const char* regex;
    const char* text;
    bool accepted;
};

const PatternCase kPatternCases[] = {
    {"[0-9]+", "12", true},
    {"[0-9]+", "12a", false},  // the whole text must match, not a part of it
    {"[0-9]+", "a12", false},
    {"[0-9]+", "", false},
    {"[a-z]*", "", true},
    {"(\\d{1,3}\\.){3}\\d{1,3}", "239.1.2.3", true},
    {"(\\d{1,3}\\.){3}\\d{1,3}", "239.1.2.3 ", false},
};

TEST(PString, ExpressionAcceptsOnlyWholeMatches) {
    for (const PatternCase& c : kPatternCases) {
        SCOPED_TRACE(std::string(c.regex) + " / '" + c.text + "'");
        StringFixture f;
        PString p = f.make(64, "initial", c.regex);
        CaptureStderr();
        EXPECT_EQ(p.setValue(const_cast<char*>(c.text)), c.accepted);
        const std::string err = GetCapturedStderr();
        EXPECT_STREQ(p.value(), c.accepted ? c.text : "initial");
        EXPECT_EQ(err.empty(), c.accepted);
    }
}

TEST(PString, RefusalWritesOneLineAndLeavesEverythingAsItWas) {
    StringFixture f;
    PString p = f.make(64, "42", "[0-9]+");
    p.changeState = ChangeState::kUser;
    clearMarks(p);
    f.root.changed = false;

    CaptureStderr();
    EXPECT_FALSE(p.setValue(const_cast<char*>("12a")));
    EXPECT_FALSE(p.setValue(const_cast<char*>("12a")));
    EXPECT_EQ(GetCapturedStderr(),
              "PARAM_WebServer_Whitelist: Rejected string \"12a\" because of mismatch with regular expression "
              "\"[0-9]+\"\n"
              "PARAM_WebServer_Whitelist: Rejected string \"12a\" because of mismatch with regular expression "
              "\"[0-9]+\"\n");
    EXPECT_STREQ(p.value(), "42");
    EXPECT_FALSE(p.textChanged);
    EXPECT_TRUE(setSlots(p.valueChanged).empty());
    EXPECT_EQ(p.changeState, ChangeState::kUser);
    EXPECT_FALSE(f.root.changed);
}

TEST(PString, TextEqualOverTheCapacityIsIgnoredWithoutACheck) {
    StringFixture f;
    // The initial text is never checked, so it may be one the expression refuses.
    PString p = f.make(4, "abcd", "[0-9]+");
    CaptureStderr();
    EXPECT_FALSE(p.setValue(const_cast<char*>("abcd")));
    EXPECT_FALSE(p.setValue(const_cast<char*>("abcdXYZ")));
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_TRUE(setSlots(p.valueChanged).empty());
}

TEST(PString, LongTextIsCheckedWholeAndStoredCut) {
    StringFixture f;
    const char* twenty = "abcdefghijklmnopqrst";
    PString cut = f.make(16, "", "[a-z]{20}");
    EXPECT_TRUE(cut.setValue(const_cast<char*>(twenty)));
    EXPECT_STREQ(cut.value(), "abcdefghijklmnop");
    EXPECT_FALSE(cut.setValue(const_cast<char*>(twenty))) << "equal over the capacity";

    // The match sees the characters beyond the capacity too.
    PString whole = f.make(16, "", "[a-z]{16}");
    CaptureStderr();
    EXPECT_FALSE(whole.setValue(const_cast<char*>(twenty)));
    GetCapturedStderr();
    EXPECT_STREQ(whole.value(), "");
}

TEST(PString, VeryLongTextIsRefusedWithoutMatching) {
    StringFixture f;
    PString p = f.make(64, "", "a*");
    const std::string longText(PString::kMaxCheckedLength + 1, 'a');
    CaptureStderr();
    EXPECT_FALSE(p.setValue(const_cast<char*>(longText.c_str())));
    GetCapturedStderr();
    EXPECT_TRUE(p.setValue(const_cast<char*>(std::string(PString::kMaxCheckedLength, 'a').c_str())));
}

TEST(PString, InvalidExpressionIsReportedAndRefusesEveryText) {
    StringFixture f;
    CaptureStderr();
    PString p = f.make(16, "keep", "([");
    EXPECT_EQ(GetCapturedStderr(), "PARAM_WebServer_Whitelist: Invalid regular expression \"([\"\n");
    CaptureStderr();
    EXPECT_FALSE(p.setValue(const_cast<char*>("x")));
    GetCapturedStderr();
    EXPECT_STREQ(p.value(), "keep");
}

TEST(PString, SettingsFileCannotEmptyATextButTheTextFieldCan) {
    StringFixture f;
    PString p = f.make(32, "kept");
    EXPECT_FALSE(p.setFromText(0, ""));
    EXPECT_STREQ(p.value(), "kept");

    EXPECT_TRUE(p.setFromText(0, "from file"));
    EXPECT_STREQ(p.value(), "from file");
    EXPECT_STREQ(p.values[PString::kUser], "from file");
    EXPECT_EQ(p.changeState, ChangeState::kUser);

    p.setFromNumberText("");
    EXPECT_STREQ(p.value(), "");
    EXPECT_TRUE(p.textChanged);
}

TEST(PString, SettingsFileLoadPassesTheExpressionCheck) {
    StringFixture f;
    PString p = f.make(32, "1", "[0-9]+");
    CaptureStderr();
    EXPECT_FALSE(p.setFromText(0, "abc"));
    EXPECT_FALSE(GetCapturedStderr().empty());
    EXPECT_STREQ(p.value(), "1");
}

TEST(PString, TextFieldFollowsTheLinkedIdOnlyAfterAChange) {
    StringFixture f;
    f.root.modelReady = true;
    auto* linked = new TestIntParam(&f.root, f.text(), PARAM_WebserverPort, ParamKind::kInt, 0);
    f.model->addParam(PARAM_WebserverPort, linked, 0);
    PString p = f.make(32, "same");
    p.linkedId = PARAM_WebserverPort;
    linked->setShown(false);
    linked->setActive(false);

    p.setFromNumberText("same");
    EXPECT_FALSE(linked->shown);
    p.setFromNumberText("other");
    EXPECT_TRUE(linked->shown);
    EXPECT_TRUE(linked->active);
}

TEST(PString, NoTextFromAPositionOrANullPointer) {
    StringFixture f;
    PString p = f.make(16, "kept");
    EXPECT_FALSE(p.setFromNormalized(0, 0.5f));
    EXPECT_FALSE(p.setStringFromGui(nullptr));
    EXPECT_FALSE(p.setValue(nullptr));
    EXPECT_STREQ(p.value(), "kept");
}

TEST(PString, TextFromInsideItsOwnBufferIsCopiedSafely) {
    StringFixture f;
    PString p = f.make(16, "abcdef");
    EXPECT_TRUE(p.setValue(p.value() + 2));
    EXPECT_STREQ(p.value(), "cdef");
}

TEST(PString, LabelGetsTheTextAndNeverUsesItAsAFormat) {
    StringFixture f;
    LabelList labels;
    labels.set("Backup file|%s", "Port|%d");
    PString p = f.make(64, "C:\\x %s %n %%", nullptr, &labels);

    EXPECT_STREQ(p.labelText(3, 0), "Backup file|C:\\x %s %n %%");
    EXPECT_EQ(p.labelText(3, 0), f.text() + 3 * kClientTextSize);
    EXPECT_STREQ(p.labelText(0, 1), "Port|%d") << "a label that asks for another value is shown as it is";
    EXPECT_EQ(p.labelText(0, 2), nullptr);
}

struct DisplayCase {
    StringDisplay mode;
    const char* text;
    const char* shown;
    bool password;
};

const DisplayCase kDisplayCases[] = {
    {StringDisplay::Plain, "0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef", false},
    {StringDisplay::Hidden, "0123456789abcdef0123456789abcdef", "", true},
    {StringDisplay::MaskedLastFour, "0123456789abcdef0123456789abcdef", "****************************cdef", false},
    {StringDisplay::MaskedLastFour, "12345", "*2345", false},
    {StringDisplay::MaskedLastFour, "1234", "****", false},
    {StringDisplay::MaskedLastFour, "", "", false},
    {StringDisplay::Hidden, "", "", true},
};

TEST(PString, SecretsReachTheSettingsFileButNeverABrowser) {
    for (const DisplayCase& c : kDisplayCases) {
        SCOPED_TRACE(std::string("'") + c.text + "' mode " + std::to_string(static_cast<int>(c.mode)));
        StringFixture f;
        LabelList labels("Stream hash key|%s");
        PString p = f.make(32, c.text, nullptr, &labels);
        p.setDisplayMode(c.mode);

        EXPECT_STREQ(p.valueText(0), c.text) << "the settings file keeps the text";
        EXPECT_STREQ(p.value(), c.text);
        EXPECT_STREQ(p.guiValueText(5), c.shown);
        EXPECT_STREQ(p.numberOnlyText(5), c.shown);
        EXPECT_STREQ(p.displayText(), c.shown);
        EXPECT_EQ(std::string(p.labelText(5, 0)), std::string("Stream hash key|") + c.shown);
        EXPECT_EQ(p.isPassword(), c.password);
    }
}

// What the web interface sends of a secret: nothing of the text, but what the decoder shows in its place,
// which stays until a new text is stored when it says something about the text that was there.
TEST(PString, ASecretsBrowserTextIsOnlyWhatIsShownInItsPlace) {
    StringFixture f;
    PString hidden = f.make(128, "0123456789abcdef0123456789abcdefg");
    hidden.setDisplayMode(StringDisplay::Hidden);
    PString flagged = f.make(32, "secret");
    flagged.setPassword(true);
    PString plain = f.make(32, "plain");
    EXPECT_STREQ(hidden.browserText(0, "*"), "");
    EXPECT_STREQ(flagged.browserText(0, "*"), "*");
    EXPECT_STREQ(flagged.browserText(0, ""), "");
    EXPECT_STREQ(plain.browserText(0, "*"), "plain");

    const char* const answer = "Not taken: character 33 is not a hexadecimal digit (0-9, a-f)";
    hidden.showInstead(answer, true);
    EXPECT_STREQ(hidden.browserText(0, "*"), answer);
    EXPECT_STREQ(hidden.browserText(0, ""), answer);
    EXPECT_STREQ(hidden.valueText(0), "0123456789abcdef0123456789abcdefg") << "the settings file keeps the text itself";
    // Emptying the box is no new text: the answer stays. A new text ends it, and stays unseen.
    hidden.setValue(const_cast<char*>(""));
    EXPECT_STREQ(hidden.browserText(0, "*"), answer);
    hidden.takeValueChanged(ClientSlot::kSummary);
    hidden.setValue(const_cast<char*>("0123"));
    EXPECT_STREQ(hidden.browserText(0, "*"), "");
    EXPECT_TRUE(hidden.takeValueChanged(ClientSlot::kSummary));

    // Without untilNewText what is shown instead outlives a new text (the key in use over the saved key).
    PString masked = f.make(32, "aaaa1111");
    masked.setDisplayMode(StringDisplay::MaskedLastFour);
    masked.showInstead("none (next ****1111 waiting)");
    masked.setValue(const_cast<char*>("bbbb2222"));
    EXPECT_STREQ(masked.browserText(0, "*"), "none (next ****1111 waiting)");
}

TEST(PString, MaskedFormFollowsTheValue) {
    StringFixture f;
    PString p = f.make(32, "aaaa1111");
    p.setDisplayMode(StringDisplay::MaskedLastFour);
    EXPECT_STREQ(p.guiValueText(0), "****1111");
    p.setValue(const_cast<char*>("bbbbbb2222"));
    EXPECT_STREQ(p.guiValueText(0), "******2222");
}

TEST(PString, RefusedSecretIsNotEchoedOnStandardError) {
    StringFixture f;
    PString hidden = f.make(32, "", "[0-9a-f]{32}");
    hidden.setDisplayMode(StringDisplay::Hidden);
    PString masked = f.make(32, "", "[0-9a-f]{32}");
    masked.setDisplayMode(StringDisplay::MaskedLastFour);

    CaptureStderr();
    hidden.setValue(const_cast<char*>("secret password"));
    masked.setValue(const_cast<char*>("secretXYZ9"));
    EXPECT_EQ(GetCapturedStderr(),
              "PARAM_WebServer_Whitelist: Rejected string \"\" because of mismatch with regular expression "
              "\"[0-9a-f]{32}\"\n"
              "PARAM_WebServer_Whitelist: Rejected string \"******XYZ9\" because of mismatch with regular "
              "expression \"[0-9a-f]{32}\"\n");
}

TEST(PString, PasswordFlagAloneKeepsTheTextVisibleToTheServer) {
    StringFixture f;
    PString p = f.make(32, "secret");
    EXPECT_FALSE(p.isPassword());
    p.setPassword(true);
    EXPECT_TRUE(p.isPassword());
    EXPECT_STREQ(p.numberOnlyText(0), "secret") << "the web side answers a password field with \"*\" itself";
}

TEST(PDisplayText, StoresEveryTextWithoutACheck) {
    ModelFixture f;
    PDisplayText p(&f.root, f.text(), NOSAVEPARAM_SWVERSION, 8, "v1.2.3-long", nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(p.kind, ParamKind::kDisplayText);
    EXPECT_TRUE(p.kindMatches());
    EXPECT_STREQ(p.value(), "v1.2.3-l");
    EXPECT_FALSE(p.isPassword());
    EXPECT_TRUE(p.isValidText("anything"));

    EXPECT_TRUE(p.setStringFromGui("new"));
    EXPECT_STREQ(p.valueText(0), "new");
    EXPECT_TRUE(p.textChanged);
    EXPECT_FALSE(p.setStringFromGui("new"));
}

}  // namespace
