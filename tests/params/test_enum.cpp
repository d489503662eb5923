/*
 * Checks the option-list parameter: matching names, changing the choice, keeping the name of an
 * absent device, and the texts and positions derived from it. Callers pass and receive option ids,
 * but the current value is stored as a position in the table, and the tests check both sides. A
 * loaded text goes through parse, which returns an id or "no option", and the result then sets the
 * value. The keepUndetected setting decides what an unknown name does: it is either remembered for
 * the next save or replaced by the default choice. The fixture hands the same text block, label
 * list and key to each parameter it makes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ParamTestSupport.h"
#include "params/PEnum.h"

namespace {

// The first text of an entry is the one that parse matches and valueText returns; the second is
// the one shown to the user.
const OptionEntry kSoundCards[] = {
    {0, "Card A", "Card A (analog)", 0, true, 0},
    {1, "Card B", "Card B (digital)", 0, true, 0},
    {2, "USB Audio", "USB Audio", 1, true, 0},
};

// Names and ids differ on purpose here: the text "75" has to give id 2, not 75.
const OptionEntry kDeemphasis[] = {
    {0, "0", "Off", 0, true, 0},
    {1, "50", "50 us", 0, true, 0},
    {2, "75", "75 us", 0, true, 0},
};

// Ids are far from positions in this table. 19200 sits at position 5, so mixing the two up shows
// at once.
const OptionEntry kBaudRates[] = {
    {1200, "1200", "1200", 0, true, 0},     {2400, "2400", "2400", 0, true, 0},
    {4800, "4800", "4800", 0, true, 0},     {9600, "9600", "9600", 0, true, 0},
    {14400, "14400", "14400", 0, true, 0},  {19200, "19200", "19200", 0, true, 0},
    {38400, "38400", "38400", 0, true, 0},  {57600, "57600", "57600", 0, true, 0},
    {115200, "115200", "115200", 0, true, 0}, {128000, "128000", "128000", 0, true, 0},
    {256000, "256000", "256000", 0, true, 0},
};

const OptionEntry kInterfaces[] = {
    {-1, "Automatic", "Automatic", 0, true, 0},
    {3, "eth0", "eth0 (192.0.2.10)", 0, true, 0},
    {4, "wlan0", "wlan0 (198.51.100.7)", 0, true, 0},
};

// Works only on a real array, whose length is part of its type; a pointer does not compile.
template <size_t N>
int countOf(const OptionEntry (&)[N]) {
    return static_cast<int>(N);
}

struct EnumFixture : ModelFixture {
    std::unique_ptr<PEnum> make(const OptionEntry* options, int count, bool keep, int maxId, int initial,
                                const char* label = "Device ID|%s") {
        // Every call refills the same two records, whose addresses go to the constructor. They are
        // fixture members and so outlive the parameters a test declares after the fixture.
        labels.reset(label);
        key.reset("ScFmDevi");
        // The constructor takes keep before count, the other way round from make. Swapping them
        // would still compile, since bool and int convert to each other.
        return std::make_unique<PEnum>(&root, text(), 150, options, keep, count, maxId, initial, &key, nullptr,
                                       nullptr, &labels);
    }

    LabelList labels;
    IniKey key;
};

TEST(PEnumConstruction, SelectsTheInitialIdAndAnnouncesItToEveryViewButTheSummary) {
    EnumFixture f;
    auto p = f.make(kInterfaces, countOf(kInterfaces), true, 256, -1, "Multicast NIC|%s");
    EXPECT_EQ(p->value(), -1);
    EXPECT_EQ(p->values[PEnum::kCurrent], 0);  // a position, not an id
    EXPECT_FALSE(p->notDetected);
    EXPECT_STREQ(p->valueText(0), "Automatic");
    EXPECT_STREQ(p->displayText(), "Automatic");
    EXPECT_STREQ(p->labelText(3, 0), "Multicast NIC|Automatic");

    std::set<int> expected = allSlots();
    // Construction marks every slot but the summary one, so a test that looks at later marks has
    // to clear these first.
    expected.erase(ClientSlot::kSummary);
    EXPECT_EQ(setSlots(p->valueChanged), expected);
    EXPECT_EQ(p->changeState, ChangeState::kChanged);
    EXPECT_TRUE(f.root.changed);
    EXPECT_TRUE(p->isDefault());
    EXPECT_EQ(p->kind, ParamKind::kEnum);
}

TEST(PEnumParse, NamesMatchWholeAndExactlyWithTheLastMatchWinning) {
    const OptionEntry twins[] = {
        {10, "Line", "Line 1", 0, true, 0},
        {11, "Mic", "Mic", 0, true, 0},
        {12, "Line", "Line 2", 0, true, 0},
        {13, " Pad", "Pad", 0, true, 0},
    };
    EnumFixture f;
    auto p = f.make(twins, countOf(twins), true, 64, 10);
    struct Case {
        const char* text;
        int id;
    };
    const Case cases[] = {
        {"Line", 12},          // duplicate names: the later option
        {"Line   ", 12},       // trailing blanks are left out
        {" Line", PEnum::kNoOption},  // a leading blank counts
        {"Line\t", PEnum::kNoOption},  // so does a trailing tab
        {"line", PEnum::kNoOption},   // case counts
        {"Lin", PEnum::kNoOption},
        {"Lines", PEnum::kNoOption},
        {"Mic", 11},
        {" Pad", 13},
        {" Pad ", 13},
        {"", PEnum::kNoOption},
        {"   ", PEnum::kNoOption},
    };
    // The results are ids, not positions: "Line" gives 12, the id of the third entry.
    for (const Case& c : cases) {
        EXPECT_EQ(p->parse(0, c.text), c.id) << '"' << c.text << '"';
    }
}

TEST(PEnumParse, UnmatchedTextIsKeptWholeAndLabelledAsNotDetected) {
    EnumFixture f;
    auto p = f.make(kSoundCards, countOf(kSoundCards), true, 64, 0);
    // Only trailing blanks are dropped for the comparison. The leading one stays, so the text does
    // not match "Card A", and the kept text is the untrimmed original.
    EXPECT_EQ(p->parse(0, " Card A "), PEnum::kNoOption);
    EXPECT_STREQ(p->undetectedText, " Card A ");  // trailing blanks included
    EXPECT_STREQ(p->undetectedLabel, " Card A  (not detected)");
    // parse alone changes nothing else.
    EXPECT_FALSE(p->notDetected);
    EXPECT_EQ(p->value(), 0);

    // Long texts are cut: 128 characters kept, 113 of them in the label, 127 in the value text.
    const std::string longName(200, 'n');
    EXPECT_EQ(p->parse(0, longName.c_str()), PEnum::kNoOption);
    EXPECT_EQ(std::string(p->undetectedText), std::string(128, 'n'));
    // The suffix with its leading blank has 15 characters, and 113 + 15 = 128, the same limit as
    // for the kept text.
    EXPECT_EQ(std::string(p->undetectedLabel), std::string(113, 'n') + " (not detected)");
    // parse has only stored the text; choosing "no option" is what makes valueText return it.
    EXPECT_TRUE(p->setValue(PEnum::kNoOption));
    EXPECT_EQ(std::string(p->valueText(0)), std::string(127, 'n'));
}

TEST(PEnumSetValue, DuplicateIdsSelectTheLaterPosition) {
    const OptionEntry twins[] = {
        {5, "first", "First", 0, true, 0},
        {6, "other", "Other", 0, true, 0},
        {5, "second", "Second", 0, true, 0},
    };
    EnumFixture f;
    auto p = f.make(twins, countOf(twins), false, 64, 6);
    EXPECT_TRUE(p->setValue(5));
    // Ids 5, 6 and 5 sit at positions 0, 1 and 2, and the search lets the last match win.
    EXPECT_EQ(p->values[PEnum::kCurrent], 2);
    EXPECT_STREQ(p->valueText(0), "second");
    // The id leads to position 2 again, so nothing moves and the call reports no change.
    EXPECT_FALSE(p->setValue(5));
}

TEST(PEnumSetValue, KnownIdMarksOnlyWhenThePositionMoves) {
    EnumFixture f;
    auto p = f.make(kSoundCards, countOf(kSoundCards), true, 64, 0);
    // Marks and the root's flag are left over from construction and would hide what setValue does.
    clearSlots(p->valueChanged);
    f.root.changed = false;
    EXPECT_FALSE(p->setValue(0));
    EXPECT_TRUE(setSlots(p->valueChanged).empty());
    EXPECT_FALSE(f.root.changed);
    EXPECT_TRUE(p->setValue(2));
    EXPECT_EQ(setSlots(p->valueChanged), allSlots());
    EXPECT_STREQ(p->displayText(), "USB Audio");
}

TEST(PEnumUndetected, AbsentDeviceLoadedThreeTimesThenSavedUnchanged) {
    EnumFixture f;
    auto p = f.make(kSoundCards, countOf(kSoundCards), true, 64, 0);
    DependentRecord follower;
    p->dependents.push_back(&follower);

    // First load: only the state changes (the current position stays).
    EXPECT_TRUE(p->setFromText(0, "Card Z"));
    EXPECT_TRUE(p->notDetected);
    EXPECT_EQ(p->values[PEnum::kCurrent], 0);
    EXPECT_TRUE(follower.optionsChanged);
    EXPECT_TRUE(follower.valueChanged);
    // Second: the current value moves to the extra entry behind the table.
    EXPECT_TRUE(p->setFromText(0, "Card Z"));
    // The table has positions 0 to 2, so 3 is one past its end. Code that reads the current
    // position has to test for this before it indexes the table.
    EXPECT_EQ(p->values[PEnum::kCurrent], countOf(kSoundCards));
    // Third: nothing left to change.
    EXPECT_FALSE(p->setFromText(0, "Card Z"));

    EXPECT_STREQ(p->valueText(0), "Card Z");
    // The display text gives only dashes; the device's name appears in the label line and in the
    // saved text.
    EXPECT_STREQ(p->displayText(), "---");
    EXPECT_STREQ(p->labelText(0, 0), "Device ID|Card Z (not detected)");
    EXPECT_EQ(p->value(), PEnum::kNoOption);
    // "No option" is the id -9999, and it is divided by the maximum id like any other.
    EXPECT_EQ(p->normalized(0), -9999.0f / 64.0f);
    EXPECT_EQ(p->changeState, ChangeState::kUser);

    // The next save writes the text back, and it loads the same way into a fresh parameter.
    const std::string saved = p->valueText(0);
    auto reloaded = f.make(kSoundCards, countOf(kSoundCards), true, 64, 0);
    reloaded->setFromText(0, saved.c_str());
    EXPECT_STREQ(reloaded->valueText(0), "Card Z");

    // A known device again leaves the state and tells the followers the list changed back.
    follower = DependentRecord{};
    EXPECT_TRUE(p->setFromText(0, "Card B"));
    EXPECT_FALSE(p->notDetected);
    EXPECT_EQ(p->value(), 1);
    EXPECT_STREQ(p->labelText(0, 0), "Device ID|Card B (digital)");
    // The list loses its extra entry when the device is found again, so followers are told about
    // the options and not just the value.
    EXPECT_TRUE(follower.optionsChanged);
}

TEST(PEnumUndetected, WithoutKeepTheDefaultChoiceReplacesAnUnknownName) {
    EnumFixture f;
    auto p = f.make(kDeemphasis, countOf(kDeemphasis), false, 1, 1, "De-emphasis time|%s");
    ASSERT_TRUE(p->setFromText(0, "75"));
    EXPECT_EQ(p->value(), 2);
    // No option is named "100", so the default id 1 is chosen, and its name "50" is what gets
    // saved.
    EXPECT_TRUE(p->setFromText(0, "100"));
    EXPECT_FALSE(p->notDetected);
    EXPECT_EQ(p->value(), 1);
    EXPECT_STREQ(p->valueText(0), "50");
    EXPECT_STREQ(p->labelText(0, 0), "De-emphasis time|50 us");
    // Already at the default: an unknown id changes nothing.
    EXPECT_FALSE(p->setValue(42));
}

TEST(PEnumUndetected, MissingDefaultKeepsAValidChoice) {
    // Without keepUndetected, an initial (default) id that no option carries never reads outside the table.
    EnumFixture f;
    auto p = f.make(kDeemphasis, countOf(kDeemphasis), false, 1, 7);
    EXPECT_FALSE(p->notDetected);
    // Id 7 is not in the table, so the start falls back on position 0, whose id is 0.
    EXPECT_EQ(p->value(), 0);  // the first option
    EXPECT_TRUE(p->setValue(2));
    EXPECT_FALSE(p->setValue(99));  // the default is missing too: the current choice stays
    EXPECT_EQ(p->value(), 2);
    EXPECT_STREQ(p->valueText(0), "75");

    // With keepUndetected the same start is "not detected" with empty texts.
    auto kept = f.make(kSoundCards, countOf(kSoundCards), true, 64, 7);
    EXPECT_TRUE(kept->notDetected);
    EXPECT_EQ(kept->value(), PEnum::kNoOption);
    EXPECT_STREQ(kept->valueText(0), "");
    EXPECT_STREQ(kept->displayText(), "---");
    EXPECT_STREQ(kept->labelText(0, 0), "Device ID|");
}

TEST(PEnumEmptyTable, AnswersWithoutReadingTheTable) {
    EnumFixture f;
    auto kept = f.make(nullptr, 0, true, 64, 0);
    // The table pointer is valid here but the count is zero, and the count alone must stop any
    // reading.
    auto dropped = f.make(kSoundCards, 0, false, 64, 0);
    for (PEnum* p : {kept.get(), dropped.get()}) {
        EXPECT_EQ(p->value(), PEnum::kNoOption);
        EXPECT_STREQ(p->displayText(), "---");
        EXPECT_STREQ(p->valueText(0), "");
    }
    EXPECT_STREQ(dropped->labelText(0, 0), "Device ID|ENUM NOT INITIALIZED");
    EXPECT_FALSE(dropped->isPersistent());
    EXPECT_TRUE(kept->isPersistent());

    // Returning false means that no value changed, not that the text was ignored: it is still
    // remembered and returned by valueText.
    EXPECT_FALSE(dropped->setFromText(0, "Card A"));
    EXPECT_STREQ(dropped->valueText(0), "Card A");  // the last unparsed text
    EXPECT_STREQ(dropped->labelText(0, 0), "Device ID|ENUM NOT INITIALIZED");

    // The table-less parameter that keeps texts starts out "not detected"; a loaded name is kept for the
    // next save, though the value itself stays "no option".
    EXPECT_TRUE(kept->notDetected);
    EXPECT_FALSE(kept->setFromText(0, "Card A"));
    EXPECT_STREQ(kept->valueText(0), "Card A");
    EXPECT_STREQ(kept->labelText(0, 0), "Device ID|Card A (not detected)");
    // An explicit setting overrides the answer the parameter gave by itself.
    kept->setPersistent(false);
    EXPECT_FALSE(kept->isPersistent());
}

TEST(PEnumNormalized, QuarterRoundsTowardTheNearestId) {
    EnumFixture f;
    auto wide = f.make(kSoundCards, countOf(kSoundCards), true, 64, 0);
    auto narrow = f.make(kDeemphasis, countOf(kDeemphasis), false, 1, 1);
    struct Case {
        PEnum* p;
        float x;
        int id;
    };
    // The result is the position times the maximum id, brought to a whole number. With a maximum
    // of 64, 0.5 gives 32, whether or not an option has that id. With a maximum of 1, 0.9 still
    // reaches 1 but 0.8 falls to 0, so this is not rounding at one half. A product too large for
    // an int stops at its largest value.
    const Case cases[] = {
        {wide.get(), 0.5f, 32},   {wide.get(), -0.5f, -32}, {wide.get(), 0.0f, 0},
        {wide.get(), 1.0f, 64},   {narrow.get(), 0.9f, 1},  {narrow.get(), 0.8f, 0},
        {narrow.get(), -0.9f, -1}, {wide.get(), 1.0e12f, 2147483647},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.p->fromNormalized(0, c.x), c.id) << c.x;
    }
    EXPECT_EQ(narrow->normalized(0), 1.0f);
    // 2/64 times 64 is exactly 2, the id of the third card.
    EXPECT_TRUE(wide->setFromNormalized(0, 2.0f / 64.0f));
    EXPECT_EQ(wide->value(), 2);

    // A zero span never divides.
    auto flat = f.make(kSoundCards, countOf(kSoundCards), true, 0, 1);
    EXPECT_EQ(flat->normalized(0), 0.0f);
}

TEST(PEnumLabel, HiddenOptionLabelLeavesTheLineEmptyButNotTheDisplayText) {
    const OptionEntry signals[] = {
        {0, "none", "No test signal", 0, false, 0},
        {1, "sine1k", "Sine 1 kHz", 0, true, 0},
    };
    EnumFixture f;
    auto p = f.make(signals, countOf(signals), false, 64, 0, "Test signal|%s");
    // Replaces the label given to make with two variants, so index 2 has none and gives null.
    p->labels.set("Test signal|%s", "Signal|%s");
    // The false in the first option's row hides its text in label lines only; the part before it
    // stays.
    EXPECT_STREQ(p->labelText(0, 0), "Test signal|");
    EXPECT_STREQ(p->labelText(4, 1), "Signal|");
    EXPECT_STREQ(p->displayText(), "No test signal");
    EXPECT_EQ(p->labelText(0, 2), nullptr);
    p->setValue(1);
    EXPECT_STREQ(p->labelText(0, 1), "Signal|Sine 1 kHz");
}

TEST(PEnumLabel, LabelThatAsksForSomethingElseIsShownAsPlainText) {
    EnumFixture f;
    auto p = f.make(kSoundCards, countOf(kSoundCards), true, 64, 0, "Device %d|%s");
    // The option's text cannot fill a %d, so the label comes back raw, with its %s unfilled as
    // well.
    EXPECT_STREQ(p->labelText(0, 0), "Device %d|%s");
}

TEST(PEnumRevert, BaudRateChoiceSurvivesShowingTheDefault) {
    EnumFixture f;
    auto p = f.make(kBaudRates, countOf(kBaudRates), false, 256000, 9600, "Baudrate|%s");
    EXPECT_TRUE(p->setFromText(0, "19200"));
    // The current slot holds a position, but the user slot holds an id. Used as an index, 19200
    // would be far outside the 11 entries.
    EXPECT_EQ(p->values[PEnum::kUser], 19200);  // an id, not the position 5
    EXPECT_FALSE(p->isDefault());

    // Showing the default leaves the user's id in place, which is how the second toggle finds
    // 19200 again.
    p->toggleDefault();
    EXPECT_EQ(p->value(), 9600);
    EXPECT_STREQ(p->valueText(0), "9600");
    EXPECT_EQ(p->changeState, ChangeState::kShowingDefault);
    p->toggleDefault();
    EXPECT_EQ(p->value(), 19200);
    EXPECT_EQ(p->changeState, ChangeState::kUser);

    // Unlike the toggle, this makes the default the settled state, so isDefault turns true.
    p->revertTo(ChangeState::kDefault);
    EXPECT_EQ(p->value(), 9600);
    EXPECT_TRUE(p->isDefault());
    EXPECT_EQ(p->normalized(0), 9600.0f / 256000.0f);
}

TEST(PEnumKinds, AcceptsTheEnumerationCodes) {
    EnumFixture f;
    auto p = f.make(kSoundCards, countOf(kSoundCards), true, 64, 0);
    for (int k = 0; k < 60; ++k) {
        // The kind is overwritten in place, so one parameter can be asked about every code from 0
        // to 59.
        p->kind = k;
        EXPECT_EQ(p->kindMatches(), k == 11 || k == 12 || k == 13 || k == 49) << k;
    }
}

}  // namespace
