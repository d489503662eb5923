// GCC 12 reports false "may be used uninitialized" warnings inside the standard library's regular
// expression compiler when sanitizers are on; they concern the library's own temporaries.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "params/PString.h"

#include <cstdio>
#include <cstring>

#include "params/IdName.h"

namespace {

constexpr int kValueSlots = 4;
constexpr int kBuffers = kValueSlots + 1;  // the four values and the browser form

}  // namespace

// --- TextParam ---

TextParam::TextParam(ApplicationRoot* owner, char* clientText, int id, int kind, int capacity,
                     const char* initialText, const IniKey* key, const NameRecord* page, const NameRecord* name,
                     const LabelList* labels)
    : ValueParam<char*>(owner, clientText, id, kind, labels, key, page, name), capacity(capacity < 0 ? 0 : capacity) {
    param = this;
    const size_t size = static_cast<size_t>(this->capacity) + 1;
    storage = std::make_unique<char[]>(size * kBuffers);  // zero-filled
    for (int i = 0; i < kValueSlots; ++i) {
        values[i] = storage.get() + static_cast<size_t>(i) * size;
    }
    guiBuffer = storage.get() + static_cast<size_t>(kValueSlots) * size;
    for (int i = 0; i < kValueSlots; ++i) {
        store(&values[i], const_cast<char*>(initialText));
    }
}

TextParam::~TextParam() = default;

const char* TextParam::labelText(int client, int variant) {
    return formatLabel(client, variant, "s", guiValueText(client));
}

const char* TextParam::valueText(int) { return values[kCurrent]; }

const char* TextParam::displayText() { return guiValueText(0); }

float TextParam::normalized(int) const { return -1.0f; }

bool TextParam::setValue(char* text) {
    if (text == nullptr || equals(values[kCurrent], text)) {
        return false;
    }
    storeChange(text);
    return true;
}

void TextParam::storeChange(const char* text) {
    store(&values[kCurrent], const_cast<char*>(text));
    if (showingInstead && shownUntilNewText && text != nullptr && text[0] != '\0') {
        showingInstead = false;
        shownInstead.clear();
    }
    markValueChanged(ClientSlot::kAll);
    textChanged = true;
}

bool TextParam::equals(char* a, char* b) const {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return std::strncmp(a, b, static_cast<size_t>(capacity)) == 0;
}

void TextParam::store(char** slot, char* text) {
    char* buffer = *slot;
    const size_t n = text != nullptr ? strnlen(text, static_cast<size_t>(capacity)) : 0;
    // memmove: a caller may hand in a text that lies inside the buffer it replaces.
    if (n > 0) {
        std::memmove(buffer, text, n);
    }
    std::memset(buffer + n, 0, static_cast<size_t>(capacity) + 1 - n);
}

char* TextParam::parse(int, const char* text) { return const_cast<char*>(text); }

char* TextParam::fromNormalized(int, float) const { return nullptr; }

int TextParam::maxTextLength() { return capacity; }

const char* TextParam::numberOnlyText(int client) { return guiValueText(client); }

void TextParam::setFromNumberText(const char* text) { setFromFacet(const_cast<char*>(text)); }

const char* TextParam::guiValueText(int) { return browserForm(values[kCurrent]); }

const char* TextParam::browserText(int client, const char* secretForm) {
    const char* shown = guiValueText(client);
    shown = shown != nullptr ? shown : "";
    if (!isPassword() || showingInstead) {
        return shown;
    }
    return shown[0] != '\0' ? secretForm : "";
}

TextParam* TextParam::setDisplayMode(StringDisplay mode) {
    displayMode = mode;
    return this;
}

void TextParam::showInstead(const char* shown, bool untilNewText) {
    const bool showing = shown != nullptr;
    shownUntilNewText = showing && untilNewText;
    if (showing == showingInstead && (!showing || shownInstead == shown)) {
        return;
    }
    showingInstead = showing;
    shownInstead = showing ? shown : "";
    markValueChanged(ClientSlot::kAll);
}

const char* TextParam::browserForm(const char* text) {
    if (showingInstead && text == values[kCurrent]) {
        return shownInstead.c_str();
    }
    if (text == nullptr) {
        return "";
    }
    switch (displayMode) {
        case StringDisplay::Plain:
            return text;
        case StringDisplay::Hidden:
            return "";
        case StringDisplay::MaskedLastFour: {
            constexpr size_t kShown = 4;
            const size_t n = strnlen(text, static_cast<size_t>(capacity));
            const size_t masked = n > kShown ? n - kShown : n;
            std::memset(guiBuffer, '*', masked);
            std::memcpy(guiBuffer + masked, text + masked, n - masked);
            guiBuffer[n] = '\0';
            return guiBuffer;
        }
    }
    return "";
}

// --- PString ---

PString::PString(ApplicationRoot* owner, char* clientText, int id, int capacity, const char* initialText,
                 const IniKey* key, const NameRecord* page, const NameRecord* name, const LabelList* labels,
                 const char* regexText)
    : TextParam(owner, clientText, id, ParamKind::kText, capacity, initialText, key, page, name, labels),
      regexText(regexText != nullptr ? regexText : "") {
    if (!this->regexText.empty()) {
        try {
            regex = std::regex(this->regexText, std::regex::ECMAScript);
        } catch (const std::regex_error&) {
            // A builder's mistake: refusing every text is safer than accepting texts nobody checked.
            regexValid = false;
            std::fprintf(stderr, "%s: Invalid regular expression \"%s\"\n", IdName(id), this->regexText.c_str());
            std::fflush(stderr);
        }
    }
    inPreset = false;
}

bool PString::setValue(char* text) {
    if (text == nullptr || equals(values[kCurrent], text)) {
        return false;
    }
    if (!isValidText(text)) {
        reportRejected(text);
        return false;
    }
    storeChange(text);
    return true;
}

bool PString::kindMatches() const { return kind == ParamKind::kText; }

bool PString::isPassword() { return passwordFlag || displayMode == StringDisplay::Hidden; }

bool PString::textOption() { return textOptionFlag; }

bool PString::isValidText(const char* text) {
    if (regexText.empty()) {
        return true;
    }
    if (!regexValid || text == nullptr || strnlen(text, kMaxCheckedLength + 1) > kMaxCheckedLength) {
        return false;
    }
    return std::regex_match(text, regex);
}

PString* PString::setPassword(bool b) {
    passwordFlag = b;
    return this;
}

void PString::reportRejected(const char* text) {
    // A secret's refused text is reported in its browser form only. The regular expression is the
    // builder's own text, never user input.
    const char* shown = displayMode == StringDisplay::Plain ? text : "";
    std::string masked;
    if (displayMode == StringDisplay::MaskedLastFour) {
        const size_t n = std::strlen(text);
        masked.assign(n > 4 ? n - 4 : n, '*');
        masked.append(text + masked.size());
        shown = masked.c_str();
    }
    std::fprintf(stderr, "%s: Rejected string \"%s\" because of mismatch with regular expression \"%s\"\n", IdName(id),
                 shown, regexText.c_str());
    std::fflush(stderr);
}

// --- PDisplayText ---

PDisplayText::PDisplayText(ApplicationRoot* owner, char* clientText, int id, int capacity, const char* initialText,
                           const IniKey* key, const NameRecord* page, const NameRecord* name,
                           const LabelList* labels)
    : TextParam(owner, clientText, id, ParamKind::kDisplayText, capacity, initialText, key, page, name, labels) {}

bool PDisplayText::kindMatches() const { return kind == ParamKind::kDisplayText; }
