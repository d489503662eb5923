#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "params/ParamFacets.h"
#include "params/ValueParam.h"

// The 64-bit integer setting: a slider from minimum (0) to maximum with one step per integer, and a
// number field. The tree uses it for small status values shown to the browser.
//
// The bases come in this order on purpose: the web interface converts a Param* of kind 8 to 10 (and 54)
// to PInt* and reaches the facets from there.
class PInt : public ParamSlider, public ParamNumberField, public ValueParam<long long> {
public:
    static constexpr int kDisplayTextSize = 8;

    PInt(ApplicationRoot* owner, char* clientText, int id, long long maximum, long long normSpan, long long initial,
         const IniKey* key, const NameRecord* page, const NameRecord* name, const LabelList* labels);
    ~PInt() override = default;

    // --- slider ---

    float position() override;
    float userPosition() override;
    float defaultPosition() override;
    // One step per integer.
    float stepCount() override;
    void setFromPosition(float p) override;

    // --- number field ---

    // The value printed with the label's first integer conversion (a "%d" shows the low 32 bits).
    const char* numberOnlyText(int client) override;
    // A typed whole number (read as a 32-bit number) within minimum..maximum; anything else is ignored.
    void setFromNumberText(const char* text) override;

    // --- value ---

    // The label variant as a format with the value ("Port|%d" and 8080 give "Port|8080").
    const char* labelText(int client, int variant) override;
    // Sizes the number field from the label; a later change of size marks the value changed.
    void updateLayout() override;
    // "%lld": the settings file's text.
    const char* valueText(int index) override;
    // "%lld" cut to 7 characters, in a buffer shared by every PInt.
    const char* displayText() override;
    float normalized(int index) const override;
    bool kindMatches() const override;
    bool equals(long long a, long long b) const override;
    void store(long long* slot, long long v) override;
    // The text's number truncated toward zero and held to minimum..maximum.
    long long parse(int index, const char* text) override;
    long long fromNormalized(int index, float x) const override;

    // --- fields ---

    long long minimum = 0;
    long long maximum;
    long long normSpan;
    int32_t digitAllowance = 20;

    // v held to minimum..maximum (the typed numbers of the browser go through it).
    long long limitToRange(long long v) const;

protected:
    float positionOfValue(long long v);
    // Prints v with the 'printf' format `format` into out, passing it the way its conversion expects;
    // false (out untouched) when the format is not one integer conversion or plain text.
    static bool printInteger(char* out, size_t outSize, const char* format, long long v);
    // "%lld" of the value cut to 7 characters into buffer.
    const char* displayInto(char* buffer);

    static char displayBuffer[kDisplayTextSize];
};

// A decimal number field from 0 to 99,999 (the port numbers). Typed text is read digit by digit, any
// other character skipped; a number beyond the field's range is held to it.
class PDec : public PInt {
public:
    static constexpr long long kMaximum = 99999;

    PDec(ApplicationRoot* owner, char* clientText, int id, int initial, const IniKey* key, const NameRecord* page,
         const NameRecord* name, const LabelList* labels);
    ~PDec() override = default;

    // "%lld" of the value.
    const char* numberOnlyText(int client) override;
    // The first run of digits in the text; a text without a digit changes nothing.
    void setFromNumberText(const char* text) override;
    // As PInt's, in a buffer of PDec's own.
    const char* displayText() override;
    bool kindMatches() const override;

private:
    static char decimalDisplayBuffer[kDisplayTextSize];
};

// A row of switchable slots whose value counts the slots switched on (offset by `base`). The operations
// on the slots are the owner's: setSlotOn switches one slot, releaseSlot lets go of what a slot holds.
// Slots marked in `fixed` are always on. While `restoring` is set, the value switches on exactly the
// first slots and releases the rest. Nothing in the decoder's tree builds one.
class PListManager : public PInt {
public:
    using ReleaseSlot = std::function<void(long long slot)>;
    using SetSlotOn = std::function<void(long long slot, bool on)>;

    // maximum is the number of slots; `fixed` starts with no slot marked.
    PListManager(ApplicationRoot* owner, char* clientText, int id, long long maximum, long long normSpan,
                 long long initial, ReleaseSlot releaseSlot, SetSlotOn setSlotOn, const IniKey* key,
                 const NameRecord* page, const NameRecord* name, const LabelList* labels);
    ~PListManager() override = default;

    using MoveSlot = std::function<void(long long from, long long to)>;

    // Leaves the restoring state, then reverts as every value does.
    void revertTo(int changeState) override;
    // Switches the slots for v (raised to minimum, no upper limit), then stores v. Once the list is
    // compacted, the first v slots are on and every later one is released and switched off.
    bool setValue(long long v) override;
    bool kindMatches() const override;

    // --- the browser's list actions (the client must be allowed to edit the list) ---

    // Removes the item at position p (firstRemovable <= p < count, count above minimum): the later items
    // move down one slot and the count falls by one.
    void removeItem(int client, long long p);
    // Opens a new, empty item at position p (0 <= p <= count, count below the number of slots): the items
    // from p on move up one slot and the count grows by one. Other positions are refused, since the
    // owner's slots are indexed with them.
    void activateItem(int client, long long p);

    ReleaseSlot releaseSlot;
    SetSlotOn setSlotOn;
    // Moves what one slot holds into another; the list actions need it (no action moves without it).
    MoveSlot moveSlot;
    // The slots that hold an item.
    std::vector<uint8_t> fixed;
    long long base = 0;
    bool restoring = false;
    // The lowest position a remove may take; the items before it stay.
    long long firstRemovable = 0;
    // Set by the first list action: the items and the kept empty slots then fill the first slots.
    bool compacted = false;

private:
    // Brings the items into the first slots, in their old order, keeping empty slots in place while
    // fewer than the count (less base) were kept; the value becomes the number of slots kept.
    void compact();
    void setCountAndShowLinked(long long count);
    void move(long long from, long long to);
    void clearAndSwitch(long long slot, bool on);
};
