/*
 * Implements the on/off parameter on top of ValueParam<bool>, converting its value to text, label
 * and number and back. What valueText writes, parse reads back; the YES or NO from displayText is
 * for showing only, as parse reads both words as false.
 */
#include "params/PBool.h"

#include <cstdio>

#include "params/ParamFacets.h"

PBool::PBool(ApplicationRoot* owner, char* clientText, int id, bool initial, int switchType,
             const IniKey* key, const NameRecord* page, const NameRecord* name, const LabelList* labels)
    : ValueParam<bool>(owner, clientText, id, ParamKind::kBool, labels, key, page, name),
      switchType(switchType) {
    // A virtual call in a constructor reaches this class's own store, even while a derived object
    // is being built.
    for (bool& v : values) {
        store(&v, initial);
    }
    if (switchType == BOOL_STATUS) {
        persistent = false;
        editable = false;
    }
}

const char* PBool::labelText(int client, int variant) {
    return formatLabel(client, variant, "s", displayText());
}

const char* PBool::valueText(int) {
    std::snprintf(textBuffer, kValueTextSize, "%d", value() ? 1 : 0);
    return textBuffer;
}

const char* PBool::displayText() { return value() ? "YES" : "NO"; }

float PBool::normalized(int) const { return value() ? 1.0f : 0.0f; }

bool PBool::kindMatches() const { return kind == ParamKind::kBool; }

bool PBool::equals(bool a, bool b) const { return a == b; }

void PBool::store(bool* slot, bool v) { *slot = v; }

bool PBool::parse(int, const char* text) { return parseLeadingInteger(text) != 0; }

bool PBool::fromNormalized(int, float x) const { return x >= 0.5f; }
