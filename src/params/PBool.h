#pragma once

#include "params/ValueParam.h"

// The on/off parameter: saved as the digit 0 or 1, shown as "YES" or "NO".
class PBool : public ValueParam<bool> {
public:
    // How the browser draws it.
    static constexpr int BOOL_CHECK = 0;
    static constexpr int BOOL_SWITCH = 1;
    static constexpr int BOOL_STATUS = 2;  // a status indicator: neither saved nor editable

    PBool(ApplicationRoot* owner, char* clientText, int id, bool initial, int switchType, const IniKey* key,
          const NameRecord* page, const NameRecord* name, const LabelList* labels);
    ~PBool() override = default;

    // The label variant as a format with displayText as its one "%s".
    const char* labelText(int client, int variant) override;
    // "0" or "1" in the value text buffer.
    const char* valueText(int index) override;
    const char* displayText() override;
    float normalized(int index) const override;
    bool kindMatches() const override;
    bool equals(bool a, bool b) const override;
    void store(bool* slot, bool v) override;
    // The text's leading integer (atoi style: white space and a sign accepted, words read as 0); true
    // when it is not 0.
    bool parse(int index, const char* text) override;
    // True from 0.5 up.
    bool fromNormalized(int index, float x) const override;

    int switchType;
    // The browser draws the widget as on when the value differs from this flag.
    bool showInverted = false;
};
