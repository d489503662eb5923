#pragma once

#include <cstdint>

#include "params/OldSamples.h"
#include "params/ValueParam.h"

// One equaliser curve: a gain per frequency point on a logarithmic axis from 10 Hz up.
struct peq_data {
    static constexpr int kMaxPoints = 256;

    float values[kMaxPoints] = {};
    // Raised by one for every point an edit changes.
    int32_t changeCounter = 0;
    int32_t count = 0;
    // Carried with the record; the parameter does not read them.
    int32_t extraA = 0;
    int32_t extraB = 0;
};

// A whole equaliser curve as one parameter. Each point is a value index of its own, with its own name
// ("<name> <f> Hz") and value text, so the settings file holds one line per point.
class PPeq : public ValueParam<peq_data*> {
public:
    // Kind 17 with `count` points (held to 0 .. 256), every one at the gain initialGains gives (0 for a
    // null array) in all four records. source (not owned, may be null) drives the redraws.
    PPeq(ApplicationRoot* owner, char* clientText, int id, OldSamples* source, int count, const float* initialGains,
         const IniKey* key, const NameRecord* page, const NameRecord* name, const LabelList* labels);
    ~PPeq() override;

    // The client's flag; when it was set, the client's redraw position moves on to the history's capture
    // position once more than 2,048 samples lie between them.
    bool takeValueChanged(int client) override;
    // Marks the client's view changed when the history has moved on since its last redraw. Returns true
    // with a history, false without.
    bool refreshForClient(int client, int arg) override;
    const NameRecord* nameRecord(int index) override;
    int valueCount() const override;
    int shownValueCount() const override;
    // "<display name> <frequency> Hz".
    const char* displayName(int index) override;
    // The gain with "%.7f", without trailing zeros or a trailing point.
    const char* valueText(int index) override;
    // Sets the point in the current and the user record; the change state becomes "user".
    bool setFromText(int index, const char* text) override;
    const char* displayText() override;
    // gain / 32.
    float normalized(int index) const override;
    bool setFromNormalized(int index, float x) override;
    bool setValue(peq_data* gains) override;
    bool kindMatches() const override;
    bool equals(peq_data* a, peq_data* b) const override;
    void store(peq_data** slot, peq_data* record) override;
    // Points are set through setFromText, setFromNormalized and setValue, never from one text.
    peq_data* parse(int index, const char* text) override;
    peq_data* fromNormalized(int index, float x) const override;

    // The frequency of point index, in whole Hz: 10 x 2400^(index / count).
    int pointFrequency(int index) const;

    OldSamples* source;
    int32_t count;
    // The browser draws the gains as percentages instead of dB.
    bool isPercentage = false;
    char pointName[NameRecord::kTextSize + 16] = {};
    NameRecord pointNameRecord;
    int32_t lastCapturePos[ClientSlot::kCount] = {};

private:
    bool validPoint(int index) const { return index >= 0 && index < count; }
    // Sets one point of the current record; false when it already holds g.
    bool setCurrentPoint(int index, float g);
};
