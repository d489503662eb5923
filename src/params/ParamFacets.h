#pragma once

#include <cstddef>
#include <cstdint>

class Param;

// The slider and number-field faces of the numeric and text kinds. A kind lists its bases in the order
// ParamSlider, ParamTextfield, ValueParam<T> (without a slider: ParamTextfield, ValueParam<T>; the
// numeric kinds reach ParamTextfield through ParamNumberField); the web interface picks the class from
// the kind code (3 to 7 the PFloat family, 8 to 10 the PInt family, 16 PString, 46 PDisplayText),
// converts statically, and reaches the facet from there.
//
// Both facets change the value only through setValue, so an unchanged value marks nothing, and after a
// setValue that answered true they apply the linked-id rule (ValueParam::applyLinkedId, through
// ValueParam::setFromFacet).

// A position between 0 and 1 with a number of steps.
class ParamSlider {
public:
    virtual ~ParamSlider() = default;

    virtual float position() = 0;         // of the current value
    virtual float userPosition() = 0;     // of the user value (the browser's preset mark)
    virtual float defaultPosition() = 0;  // of the default value
    virtual float stepCount() = 0;        // slider steps over the whole range
    virtual void setFromPosition(float position) = 0;
    // The three step sizes the browser moves by; the shared answer is 1, 1 and 10.
    virtual void stepSizes(int* normal, int* normalDrag, int* fast);

    // --- moves from the browser; each brings the step cache up to date first and moves in whole steps ---

    // Renews the three cached step sizes when stepCount no longer equals the cached count (a NaN always
    // counts as different).
    void refreshSteps();
    // Drags towards a place of the travel (0..1). Mode 0 moves on the grid of stepsNormalDrag, 1 (slow)
    // in single steps over a travel scaled to stepsNormalDrag steps, 2 on the grid of stepsFast, any other
    // mode in single steps.
    void dragTo(float target, int mode);
    // Moves by a signed number of steps: mode 1 single steps, 2 units of stepsFast, any other mode units
    // of stepsNormal.
    void stepBy(float count, int mode);

    // Refreshed by refreshSteps whenever stepCount differs from the cache; -1.0 means never seen, so the
    // first move always refreshes the step sizes.
    float stepCountCache = -1.0f;
    int32_t stepsNormal = 1;
    int32_t stepsNormalDrag = 1;
    int32_t stepsFast = 10;
};

// A numeric (or plain) text field without label or unit.
class ParamTextfield {
public:
    virtual ~ParamTextfield() = default;

    virtual int maxTextLength() = 0;
    // The value as text, written into the client's text area.
    virtual const char* numberOnlyText(int client) = 0;
    virtual void setFromNumberText(const char* text) = 0;
    virtual bool isPassword();             // false
    virtual bool textOption();             // false
    virtual bool isValidText(const char* text);  // true, for every text

    // The ValueParam part of the same object. The derived constructor sets it in its body, once that part
    // exists (converting `this` to a base that is not yet constructed is not allowed).
    Param* param = nullptr;
};

// The number field of the numeric kinds, whose width follows the label and the number shown in it.
class ParamNumberField : public ParamTextfield {
public:
    // The longest number format numberFormat takes from a label.
    static constexpr size_t kNumberFormatChars = 31;

    int maxTextLength() override;  // textCapacity

    // The field's width in characters; -1 until the first layout.
    int32_t textCapacity = -1;

protected:
    // What label variant 0 shows behind its first '|', less the length of the number alone. Both texts
    // are built in client 0's area, so the label is measured before the number is built.
    int labelRoomBesideNumber();
    // Takes a new width; a change after the first layout marks the value changed for every client.
    void setTextCapacity(int width);
    // From label text 0: the characters from its first '%' up to and including the next `last`
    // character (to the end of the text when none follows), at most 31. Empty without a '%'.
    void numberFormat(char* out, size_t outSize, char last) const;
};

// Slider arithmetic rounds to the nearest step with halves away from zero (never to even), into the
// 32-bit step index the sliders use; values beyond the 32-bit range saturate and NaN gives 0.
int32_t roundSliderSteps(float x);

// Snaps a step index to the nearest multiple of unit (a remainder of exactly half a unit goes up, away
// from zero's side for positive t); a unit below 2 leaves t as it is.
int32_t snapToStepGrid(int32_t t, int32_t unit);

// Truncates towards zero like a conversion to int, saturating at the 32-bit limits; NaN gives 0 (a plain
// conversion of such values is undefined).
int32_t truncateToInt32(float v);

// Reads a text the way the C library's atol does: leading white space, an optional sign, then decimal
// digits up to the first other character; no digits give 0. Unlike atol the result never overflows: it
// saturates at the limits of the 64-bit range. digits (optional) receives whether any digit was read.
long long parseLeadingInteger(const char* text, bool* digits = nullptr);

// Reads the number at the start of a text the way strtod does and gives it as a float; NaN for "nan",
// "inf", and every finite number that rounds beyond the float range (1e39): such a value is refused
// where it comes in, never stored as infinity or as the largest float. No number at all gives 0.
float parseFloatText(const char* text);
