#pragma once

#include <concepts>
#include <cstring>

#include "params/ApplicationRoot.h"
#include "params/Labels.h"
#include "params/Param.h"
#include "params/ParameterModel.h"

// The base of every parameter that holds a value: four values of type T (current, default, preset, user),
// the persistence and editability flags, the page and name records that place it in the settings file,
// and its settings key. The revert logic is written once here against the kind's equals and store.
template <typename T>
class ValueParam : public Param {
public:
    static constexpr int kCurrent = 0;
    static constexpr int kDefault = 1;
    static constexpr int kPreset = 2;
    static constexpr int kUser = 3;

    // The records are copied; null stands for an empty record.
    ValueParam(ApplicationRoot* owner, char* clientText, int id, int kind, const LabelList* labels,
               const IniKey* key, const NameRecord* page, const NameRecord* name)
        : Param(owner, clientText, id, kind, labels),
          textBuffer(clientText != nullptr ? clientText + kValueTextOffset : nullptr) {
        for (bool& e : editableFor) {
            e = true;
        }
        if (key != nullptr) {
            iniKey = *key;
        }
        if (page != nullptr) {
            this->page = *page;
        }
        if (name != nullptr) {
            this->name = *name;
        }
        copyBounded(pageDisplay, sizeof(pageDisplay), this->page.displayText(), NameRecord::kMaxChars);
        copyBounded(nameDisplay, sizeof(nameDisplay), this->name.displayText(), NameRecord::kMaxChars);
    }

    // The values are not freed here: kinds that point them at storage of their own release it.
    ~ValueParam() override = default;

    void updateClientFlags(int threshold, int level, int mask, const int activeBits[ClientSlot::kCount],
                           const int editBits[ClientSlot::kCount]) override {
        Param::updateClientFlags(threshold, level, mask, activeBits, editBits);
        updateEditableFor(editable, editableFor, mask, editBits);
    }

    bool applyAutoRevert() override {
        if (enabled || !autoRevert || !equals(comparableCurrent(), values[kPreset])) {
            return false;
        }
        revertTo(ChangeState::kShowingDefault);
        return true;
    }

    bool isRevertable() const override { return revertable; }
    Param* setRevertable(bool b) override {
        revertable = b;
        return this;
    }

    // 0 resets to the default and makes it the user value, 1 shows the default keeping the user value,
    // 2 returns to the user value, 3 and 4 load the preset into the user value (4 does nothing when the
    // preset equals the default). The state is set last, so the value change does not leave 5 behind.
    void revertTo(int t) override {
        if (!revertable) {
            return;
        }
        if (t == ChangeState::kPreset && equals(values[kPreset], values[kDefault])) {
            changeState = ChangeState::kPreset;
            return;
        }
        if (t == ChangeState::kDefault && !equals(values[kUser], values[kDefault])) {
            store(&values[kUser], values[kDefault]);
            markValueChanged(ClientSlot::kAll);
        }
        if ((t == ChangeState::kPresetLoaded || t == ChangeState::kPreset) &&
            !equals(values[kUser], values[kPreset])) {
            store(&values[kUser], values[kPreset]);
            markValueChanged(ClientSlot::kAll);
        }
        setValue(t == ChangeState::kShowingDefault ? values[kDefault] : values[kUser]);
        changeState = t;
    }

    void toggleDefault() override {
        if (changeState == ChangeState::kShowingDefault || changeState == ChangeState::kChanged) {
            revertTo(ChangeState::kUser);
        } else {
            revertTo(ChangeState::kShowingDefault);
        }
    }

    bool isIncluded(bool widened) const override { return included || (widened && includedWhenWidened); }
    Param* setIncluded(bool b) override {
        included = b;
        return this;
    }
    Param* setIncludedWhenWidened(bool b) override {
        includedWhenWidened = b;
        return this;
    }

    bool isEditable(int client) const override {
        if (!editable) {
            return false;
        }
        if (client < 0) {
            return true;
        }
        return editableFor[ClientSlot::bound(client)];
    }
    // A change marks only the summary entry.
    Param* setEditable(bool b) override {
        if (b != editable) {
            editable = b;
            markEditableChanged(ClientSlot::kSummary);
        }
        return this;
    }
    void markEditableChanged(int client) override { markEditableFlags(editableChanged, client); }
    bool takeEditableChanged(int client) override { return takeFlag(editableChanged, client); }

    const char* pageName() override { return pageDisplay; }
    const NameRecord* pageRecord() override { return &page; }
    const NameRecord* nameRecord(int) override { return &name; }
    int valueCount() const override { return 1; }
    const char* displayName(int) override { return nameDisplay; }
    bool isPersistent() const override { return persistent; }
    Param* setPersistent(bool b) override {
        persistent = b;
        return this;
    }

    const char* valueText(int index) override = 0;

    // The settings file's way in. An empty text changes nothing. Otherwise the parsed value is set, the
    // user value follows the current one (announced once even when the current value stayed), and the
    // state becomes "user".
    bool setFromText(int index, const char* text) override {
        if (text == nullptr || text[0] == '\0') {
            return false;
        }
        const bool changedValue = setValue(parse(index, text));
        const T current = comparableCurrent();
        if (!equals(values[kUser], current)) {
            store(&values[kUser], current);
            if (!changedValue) {
                markValueChanged(ClientSlot::kAll);
            }
        }
        changeState = ChangeState::kUser;
        return changedValue;
    }

    const char* displayText() override = 0;
    const char* altKey() override { return iniKey.altKey; }
    int shownValueCount() const override { return 1; }
    const char* key() override { return iniKey.key; }
    bool isPresetParam() const override { return inPreset && isPersistent(); }
    Param* setPresetParam(bool b) override {
        inPreset = b;
        return this;
    }
    float normalized(int index) const override = 0;
    bool setFromNormalized(int index, float x) override { return setValue(fromNormalized(index, x)); }
    bool isDefault() const override {
        return equals(comparableCurrent(), values[kDefault]) && equals(values[kUser], values[kDefault]);
    }

    // --- operations added by the value template ---

    virtual T value() const { return values[kCurrent]; }
    // False when v equals the current value; otherwise stores it and marks it changed for every client.
    virtual bool setValue(T v) {
        if (equals(values[kCurrent], v)) {
            return false;
        }
        store(&values[kCurrent], v);
        markValueChanged(ClientSlot::kAll);
        return true;
    }
    virtual bool kindMatches() const = 0;
    virtual bool equals(T a, T b) const = 0;
    // Writes v into one of the four value slots.
    virtual void store(T* slot, T v) = 0;
    virtual T parse(int index, const char* text) = 0;
    virtual T fromNormalized(int index, float x) const = 0;

    // A switch counts as on only while it is enabled.
    bool isOn() const
        requires std::same_as<T, bool>
    {
        return enabled && values[kCurrent];
    }

    // After a value changed on the browser's paths: show and activate the parameter linkedId names.
    void applyLinkedId() {
        if (linkedId == ID_NONE) {
            return;
        }
        if (ParameterModel* model = readyModel()) {
            if (Param* linked = model->getParam(linkedId)) {
                linked->setShownAndActive(true);
            }
        }
    }

    // --- fields ---

    T values[4] = {};
    bool editable = true;
    bool editableFor[ClientSlot::kCount];
    bool editableChanged[ClientSlot::kCount] = {};
    bool revertable = true;
    bool persistent = true;
    bool included = true;
    bool includedWhenWidened = false;
    NameRecord page;
    NameRecord name;
    char pageDisplay[NameRecord::kTextSize] = {};
    char nameDisplay[NameRecord::kTextSize] = {};
    // The value text buffer that valueText writes (kValueTextSize bytes); shared by every parameter of
    // the model, so a caller copies a value text before asking another parameter for one.
    char* textBuffer;
    IniKey iniKey;
    bool inPreset = true;
    int linkedId = ID_NONE;
    bool autoRevert = false;

protected:
    // The facets' way in: sets v and, when it changed, shows and activates the linked parameter.
    void setFromFacet(T v) {
        if (setValue(v)) {
            applyLinkedId();
        }
    }

    // The current value as the default, preset and user values hold it. An enumeration keeps a table
    // position as its current value but option ids in the other three, and answers its current id here;
    // every other kind answers the stored current value.
    virtual T comparableCurrent() const { return values[kCurrent]; }
};
