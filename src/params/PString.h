#pragma once

#include <cstdint>
#include <memory>
#include <regex>
#include <string>

#include "params/ParamFacets.h"
#include "params/ValueParam.h"

// What a browser is shown of a text. The settings file always gets the text itself (valueText); the
// browser's texts (guiValueText, numberOnlyText, labelText, displayText) follow the mode, so a secret that
// must be saved never travels back to a browser.
enum class StringDisplay {
    Plain,           // the text as it is
    Hidden,          // always the empty text; the browser also draws the field as a password field
    MaskedLastFour,  // '*' for every character but the last four; a text of four or fewer is all '*'
};

// The common part of the text kinds: one line of text of a fixed capacity, held in four buffers of
// capacity + 1 bytes that the parameter owns (current, default, preset, user). A value never points
// elsewhere: every set copies into its buffer, cut to the capacity.
class TextParam : public ParamTextfield, public ValueParam<char*> {
public:
    ~TextParam() override;

    // --- the value part ---

    // The label variant as a format with the browser's form of the text as its one "%s". Null beyond
    // the label count.
    const char* labelText(int client, int variant) override;
    // The text itself, whatever the index: what the settings file saves.
    const char* valueText(int index) override;
    // The browser's form of the text.
    const char* displayText() override;
    // -1: a text has no position.
    float normalized(int index) const override;
    // Stores a different text, marks it changed for every client and sets textChanged. A null text, or
    // one equal to the current text over the capacity, changes nothing.
    bool setValue(char* text) override;
    // Equal over the first capacity characters, stopping at the first zero byte.
    bool equals(char* a, char* b) const override;
    // Copies at most capacity characters and zero-fills the rest of the buffer; null stores the empty
    // text.
    void store(char** slot, char* text) override;
    char* parse(int index, const char* text) override;
    // No text: a text cannot be set from a position.
    char* fromNormalized(int index, float x) const override;

    // --- the text-field facet ---

    int maxTextLength() override;
    // The browser's form of the text, the same for every client.
    const char* numberOnlyText(int client) override;
    // setValue, and after a change the linked-id rule. Unlike the numeric kinds, an empty text empties
    // the value (when the kind accepts it).
    void setFromNumberText(const char* text) override;

    // --- what goes to a browser ---

    // The text as a browser may see it: the text itself, the empty text, or the masked text, following
    // displayMode. The same for every client; valid until the value or the mode changes.
    const char* guiValueText(int client);
    // What the web interface sends of the text, wherever it sends it (never value()): guiValueText, but
    // for a secret (isPassword) only secretForm in place of a text that guiValueText would show. What is
    // shown in place of the text is no secret and goes as it is.
    const char* browserText(int client, const char* secretForm);

    TextParam* setDisplayMode(StringDisplay mode);
    // What a browser is shown in place of the text, whatever the mode, until cleared (nullptr) or, with
    // untilNewText, until a text other than the empty one is stored; a change marks the parameter changed
    // for every client. The settings file still gets the text itself.
    void showInstead(const char* shown, bool untilNewText = false);

    int32_t capacity;
    // Set by every stored change; read and cleared by the pass that copies the texts into the settings.
    bool textChanged = false;
    StringDisplay displayMode = StringDisplay::Plain;

protected:
    // Builds the value part with kind, allocates the buffers and stores initialText (cut to capacity) in
    // all four values. Marks nothing as changed.
    TextParam(ApplicationRoot* owner, char* clientText, int id, int kind, int capacity, const char* initialText,
              const IniKey* key, const NameRecord* page, const NameRecord* name, const LabelList* labels);

    // The browser's form of text (up to capacity characters), in guiBuffer unless it is text itself.
    const char* browserForm(const char* text);
    void storeChange(const char* text);

private:
    // Four value buffers and the browser buffer, capacity + 1 bytes each, allocated once.
    std::unique_ptr<char[]> storage;
    char* guiBuffer = nullptr;
    std::string shownInstead;
    bool showingInstead = false;
    bool shownUntilNewText = false;
};

// A text setting, optionally checked against a regular expression (ECMAScript, whole-text match). A text
// that fails the check is refused, and one line naming the parameter goes to standard error.
class PString : public TextParam {
public:
    // regexText null or empty: every text passes. An expression that does not compile is reported on
    // standard error and makes the parameter refuse every new text. The parameter takes part in presets
    // only after setPresetParam(true).
    PString(ApplicationRoot* owner, char* clientText, int id, int capacity, const char* initialText,
            const IniKey* key, const NameRecord* page, const NameRecord* name, const LabelList* labels,
            const char* regexText = nullptr);
    ~PString() override = default;

    // As TextParam::setValue, after the expression check.
    bool setValue(char* text) override;
    bool kindMatches() const override;

    bool isPassword() override;
    bool textOption() override;
    // Empty expression: true. Otherwise the expression must match the whole text, also the characters
    // beyond the capacity. Texts longer than kMaxCheckedLength are refused without matching: the
    // library's matcher recurses per character and would exhaust the stack on very long input.
    bool isValidText(const char* text) override;

    PString* setPassword(bool b);

    static constexpr size_t kMaxCheckedLength = 4096;

    std::string regexText;
    std::regex regex;
    bool regexValid = true;
    // Draw the field as a password field (the browser form is then hidden as well, see isPassword).
    bool passwordFlag = false;
    bool textOptionFlag = false;

private:
    void reportRejected(const char* text);
};

// The read-only text kind: the same storage and text operations, without any check.
class PDisplayText : public TextParam {
public:
    PDisplayText(ApplicationRoot* owner, char* clientText, int id, int capacity, const char* initialText,
                 const IniKey* key, const NameRecord* page, const NameRecord* name, const LabelList* labels);
    ~PDisplayText() override = default;

    bool kindMatches() const override;
};
