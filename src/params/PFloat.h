#pragma once

#include "params/ParamFacets.h"
#include "params/ValueParam.h"

#include <string>

// Drops the sign of a number's text that shows zero ("-0", "-0.000000"): a value too small for the
// digits shown reads as zero, and the text "-0" would set a plain zero, not the value it was written for.
void dropZeroSign(std::string& text);

// The float setting: a slider with a power curve over minimum..maximum, a number field, label texts
// built from printf formats, and optional fixed texts ("off", "always", "never") at the ends of the
// range. The gain (PFloatDb) and tilt (PTilt) kinds derive from it.
//
// The shown number of a value v is scale x displayFactor x v (single precision, in that order).
//
// The bases come in this order on purpose: the web interface converts a Param* of kind 3 to 7 to PFloat*
// and reaches the facets from there.
class PFloat : public ParamSlider, public ParamNumberField, public ValueParam<float> {
public:
    static constexpr int kDisplayTextSize = 32;

    PFloat(ApplicationRoot* owner, char* clientText, int id, float minimum, float maximum, float normSpan,
           float initial, int decimals, float curve, const IniKey* key, const NameRecord* page,
           const NameRecord* name, const LabelList* labels, float scale);
    ~PFloat() override = default;

    // --- setters used by the tree after construction ---

    // A different factor (a NaN always counts as different) is stored and marks the value changed.
    void setDisplayFactor(float f);
    // The lower end shows text instead of a number: values at or below 0 snap to 0. The text is not
    // copied and must live as long as the parameter (the tree passes literals).
    void setMinText(const char* text);
    // The upper end shows text: values at or above a hair below 24 snap to 24.
    void setMaxText(const char* text);

    // --- slider ---

    float position() override;
    float userPosition() override;
    float defaultPosition() override;
    // One step per last shown decimal over the whole range.
    float stepCount() override;
    void setFromPosition(float p) override;
    void stepSizes(int* normal, int* normalDrag, int* fast) override;
    // A different maximum is stored and marks the value changed.
    virtual PFloat* setMaximum(float x);
    // Slider position 0..1 of a value, and the value at a position.
    virtual float positionOf(float v);
    virtual float valueAt(float p);

    // --- number field ---

    // The shown number printed with the label's first float conversion; empty without one.
    const char* numberOnlyText(int client) override;
    // A typed number (in shown units) within minimum..maximum; anything else is ignored.
    void setFromNumberText(const char* text) override;

    // --- value ---

    const char* labelText(int client, int variant) override;
    // Sizes the number field from the label; a later change of size marks the value changed.
    void updateLayout() override;
    // The settings file's text: nine decimals without trailing zeros ("0.5", "2", "0.100000001").
    const char* valueText(int index) override;
    // The shown number with `decimals` decimals, in a buffer shared by the whole float family.
    const char* displayText() override;
    float normalized(int index) const override;
    // Refuses a value that is not finite (false, nothing changed); snaps to the end texts' values and
    // holds the rest to minimum..maximum (holdToRange).
    bool setValue(float v) override;
    // v as the setting can hold it: the end texts' values, else held to minimum..maximum. NaN for a value
    // that is not finite.
    virtual float holdToRange(float v) const;
    bool kindMatches() const override;
    bool equals(float a, float b) const override;
    void store(float* slot, float v) override;
    float parse(int index, const char* text) override;
    float fromNormalized(int index, float x) const override;

    // --- fields ---

    float minimum;
    float maximum;
    float normSpan;
    float curve;
    float scale;
    float displayFactor = 1.0f;
    // False for the values whose range is shown scaled by a window the operator sets (the dropout
    // thresholds): they are kept as given, only non-finite values are refused.
    bool rangeHeld = true;
    int32_t decimals;
    float decimalScale;
    float minTextValue = 0.0f;
    float maxTextValue = 0.0f;
    float minTextThreshold = 0.0f;
    float maxTextThreshold = 0.0f;
    const char* minText = nullptr;
    const char* maxText = nullptr;

protected:
    float shownNumber(float v) const { return scale * displayFactor * v; }

    // A sign before a number that is all zeros ("-0.00", "+0") becomes a blank; with multipliers also a
    // 'x' or '/' before " 1." and zeros (the "x 1.00" of a neutral factor).
    static void blankZeroSigns(char* text, bool multipliers);
    // Removes the last '$' (a trim marker) together with the trailing zeros and point of the number just
    // before it.
    static void applyTrimMarker(char* text);

    // One buffer for the display texts of every float parameter, as the browser reads one at a time.
    static char displayBuffer[kDisplayTextSize];
};

// A linear gain between -100 dB and 0 dB that the slider moves in equal dB steps, shown in dB and percent
// (the output volumes). Typed numbers are levels in dB.
class PFloatDb : public PFloat {
public:
    PFloatDb(ApplicationRoot* owner, char* clientText, int id, float initial, int decimals, const IniKey* key,
             const NameRecord* page, const NameRecord* name, const LabelList* labels);
    ~PFloatDb() override = default;

    // 100 dB at `decimals` decimals of a dB.
    float stepCount() override;
    void stepSizes(int* normal, int* normalDrag, int* fast) override;
    PFloat* setMaximum(float x) override;
    // Linear in log2 of the gain; the value 0 sits at 0.
    float positionOf(float v) override;
    // Below half a step the gain is 0 (silence).
    float valueAt(float p) override;
    // The level in dB, never below -99.
    const char* numberOnlyText(int client) override;
    // A typed level in dB; gains outside minimum..maximum are ignored.
    void setFromNumberText(const char* text) override;
    // Gains below the minimum are silence (0), as at the slider's lower end.
    float holdToRange(float v) const override;
    // The label variant as a format with two numbers: the level in dB (never below -100) and the percentage.
    const char* labelText(int client, int variant) override;
    bool kindMatches() const override;

    float log2Minimum;
    float log2Maximum;
};
