#pragma once

#include "params/PFloat.h"

// The signed RC time constant of the tilt correction, in seconds from -5 to 5, shown in microseconds.
// A magnitude above 4.5 switches the correction off: the centre of the slider shows "DISABLED", and the
// two halves run out towards -0.005 and +0.005 at the ends.
class PTilt : public PFloat {
public:
    PTilt(ApplicationRoot* owner, char* clientText, int id, float initial, const IniKey* key,
          const NameRecord* page, const NameRecord* name, const LabelList* labels);
    ~PTilt() override = default;

    float stepCount() override;
    void setFromPosition(float p) override;
    // Not limited to 0..1: magnitudes below 0.005 lie outside.
    float positionOf(float v) override;
    // Empty: the browser sends no typed text for this kind.
    const char* numberOnlyText(int client) override;
    // The label variant as a format with one "%s": the value in microseconds with thousands separators
    // ("+1,234,500 µs"), or "DISABLED".
    const char* labelText(int client, int variant) override;
    bool kindMatches() const override;
};
