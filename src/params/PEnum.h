#pragma once

#include "params/OptionEntry.h"
#include "params/ValueParam.h"

// One choice out of a table of options (sound cards, network interfaces, de-emphasis, GPS port and baud
// rate, test signal). Each option is seen in three forms, kept apart:
//   - its name is the value text: what the settings file stores and the only text that parses;
//   - its label is what a browser shows (displayText and the label line);
//   - its id is the numeric value: value() answers it and setValue takes it.
//
// The current value slot holds the position of the selected option in the table (the browser marks the
// option at that position as selected); the default, preset and user slots hold option ids.
//
// A saved name that matches no option either stays as "not detected" (keepUndetected: a sound card that
// is absent today is still written back unchanged at the next save) or gives way to the default choice.
// While not detected, the listing shows one entry more at position optionCount: its label is
// undetectedLabel, its id kNoOption, its level 0, and it is the selected one.
//
// The table is borrowed, never changed, and must outlive the parameter.
class PEnum : public ValueParam<int> {
public:
    static constexpr int kNoOption = OptionEntry::kNoOption;
    static constexpr int kUndetectedSize = 129;

    PEnum(ApplicationRoot* owner, char* clientText, int id, const OptionEntry* options, bool keepUndetected,
          int optionCount, int maxId, int initialId, const IniKey* key, const NameRecord* page,
          const NameRecord* name, const LabelList* labels);
    ~PEnum() override = default;

    // The label variant as a format with one "%s": the unmatched text with " (not detected)", "ENUM NOT
    // INITIALIZED" for an empty table, else the option's label (empty when its labelShown is clear).
    const char* labelText(int client, int variant) override;
    // An empty table is saved only when it keeps undetected texts.
    bool isPersistent() const override;
    // The option's name, or the unmatched text, at most 127 characters, in the value text buffer.
    const char* valueText(int index) override;
    // The option's label, or "---" without a valid choice.
    const char* displayText() override;
    float normalized(int index) const override;

    // The selected option's id; kNoOption while not detected or with an empty table.
    int value() const override;
    // Takes an id; true when the choice or the detected state changed.
    bool setValue(int id) override;
    bool kindMatches() const override;
    bool equals(int a, int b) const override;
    void store(int* slot, int v) override;
    // The id of the last option whose name equals the text (trailing blanks left out), or kNoOption after
    // remembering the text as the unmatched one.
    int parse(int index, const char* text) override;
    int fromNormalized(int index, float x) const override;

    // One entry of the option listing a browser gets: the positions 0 to optionCount - 1, then, while not
    // detected, the extra entry at optionCount (label undetectedLabel, level 0, id kNoOption). An empty
    // table and any position outside the listing answer the extra entry too.
    const char* optionLabel(int index) const;
    int optionLevel(int index) const;
    int optionId(int index) const;

    // The id that a saved empty text (or the no-option id as text, which older pages and files may hold)
    // stands for; kNoOption: such a text is unmatched like any other.
    int blankId = kNoOption;
    bool keepUndetected;
    const OptionEntry* options;
    int optionCount;
    int maxId;
    char undetectedText[kUndetectedSize] = {};
    char undetectedLabel[kUndetectedSize] = {};
    bool notDetected = false;

protected:
    // The default, preset and user slots hold ids, so comparisons with them use the current id.
    int comparableCurrent() const override { return value(); }

private:
    // True when the current slot names a readable option.
    bool hasChoice() const;
    // The last position whose id equals id, or -1.
    int lastPositionOf(int id) const;
};
