#include "params/PEnum.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kValueTextChars = 127;
constexpr int kUndetectedChars = 128;

}  // namespace

PEnum::PEnum(ApplicationRoot* owner, char* clientText, int id, const OptionEntry* options, bool keepUndetected,
             int optionCount, int maxId, int initialId, const IniKey* key, const NameRecord* page,
             const NameRecord* name, const LabelList* labels)
    : ValueParam<int>(owner, clientText, id, ParamKind::kEnum, labels, key, page, name),
      keepUndetected(keepUndetected),
      options(options),
      // Without a table there is nothing to select, whatever count came with it.
      optionCount(options != nullptr ? optionCount : (optionCount > 0 ? 0 : optionCount)),
      maxId(maxId) {
    store(&values[kDefault], initialId);
    store(&values[kPreset], initialId);
    store(&values[kUser], initialId);
    setValue(initialId);
    // Every view fetches the options and texts once; the summary entry is left for the first real change.
    markValueChanged(ClientSlot::kAll);
    valueChanged[ClientSlot::kSummary] = false;
}

bool PEnum::hasChoice() const {
    const int position = values[kCurrent];
    return !notDetected && optionCount > 0 && position >= 0 && position < optionCount;
}

int PEnum::lastPositionOf(int id) const {
    int found = -1;
    for (int i = 0; i < optionCount; ++i) {
        if (options[i].id == id) {
            found = i;
        }
    }
    return found;
}

const char* PEnum::labelText(int client, int variant) {
    const char* shown = "";
    if (notDetected) {
        shown = undetectedLabel;
    } else if (optionCount <= 0) {
        shown = "ENUM NOT INITIALIZED";
    } else if (hasChoice()) {
        const OptionEntry& option = options[values[kCurrent]];
        shown = option.labelShown ? option.label.c_str() : "";
    }
    return formatLabel(client, variant, "s", shown);
}

bool PEnum::isPersistent() const {
    return persistent && (optionCount > 0 || (optionCount == 0 && keepUndetected));
}

const char* PEnum::valueText(int) {
    const char* text = undetectedText;
    if (!notDetected && optionCount > 0) {
        text = hasChoice() ? options[values[kCurrent]].name.c_str() : "";
    }
    copyBounded(textBuffer, kValueTextSize, text, kValueTextChars);
    return textBuffer;
}

const char* PEnum::displayText() {
    if (!hasChoice()) {
        return "---";
    }
    return options[values[kCurrent]].label.c_str();
}

float PEnum::normalized(int) const {
    if (maxId == 0) {
        return 0.0f;
    }
    return static_cast<float>(value()) / static_cast<float>(maxId);
}

int PEnum::value() const {
    if (!hasChoice()) {
        return kNoOption;
    }
    return options[values[kCurrent]].id;
}

bool PEnum::setValue(int id) {
    const bool wasNotDetected = notDetected;
    if (wasNotDetected && id == kNoOption) {
        // The unmatched text takes the extra entry behind the table.
        if (values[kCurrent] == optionCount) {
            return false;
        }
        store(&values[kCurrent], optionCount);
        markValueChanged(ClientSlot::kAll);
        return true;
    }

    bool moved = false;
    const int position = optionCount > 0 ? lastPositionOf(id) : -1;
    if (position >= 0) {
        if (position != values[kCurrent]) {
            store(&values[kCurrent], position);
            markValueChanged(ClientSlot::kAll);
            moved = true;
        }
        notDetected = false;
    } else if (keepUndetected) {
        notDetected = true;
    } else if (optionCount >= 1) {
        // The default choice replaces an unknown id. Should the default itself be missing from the table,
        // the current choice stays, provided it is a readable position.
        int fallback = lastPositionOf(values[kDefault]);
        if (fallback < 0 && (values[kCurrent] < 0 || values[kCurrent] >= optionCount)) {
            fallback = 0;
        }
        if (fallback >= 0 && fallback != values[kCurrent]) {
            store(&values[kCurrent], fallback);
            markValueChanged(ClientSlot::kAll);
            moved = true;
        }
        notDetected = false;
    }

    if (notDetected != wasNotDetected) {
        // The option list itself looks different now (one entry more or less).
        markValueChanged(ClientSlot::kAll);
        markDependents(&DependentRecord::optionsChanged);
        markOwnerChanged();
        return true;
    }
    return moved;
}

const char* PEnum::optionLabel(int index) const {
    return index >= 0 && index < optionCount ? options[index].label.c_str() : undetectedLabel;
}

int PEnum::optionLevel(int index) const { return index >= 0 && index < optionCount ? options[index].level : 0; }

int PEnum::optionId(int index) const { return index >= 0 && index < optionCount ? options[index].id : kNoOption; }

bool PEnum::kindMatches() const { return kind == 11 || kind == 12 || kind == 13 || kind == 49; }

bool PEnum::equals(int a, int b) const { return a == b; }

void PEnum::store(int* slot, int v) { *slot = v; }

int PEnum::parse(int, const char* text) {
    if (text == nullptr) {
        text = "";
    }
    size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == ' ') {
        --length;
    }
    if (blankId != kNoOption && lastPositionOf(blankId) >= 0 &&
        (length == 0 || std::string_view(text, length) == std::to_string(kNoOption))) {
        return blankId;
    }
    bool matched = false;
    int result = kNoOption;
    for (int i = 0; i < optionCount; ++i) {
        const std::string& name = options[i].name;
        if (name.size() == length && std::memcmp(name.data(), text, length) == 0) {
            result = options[i].id;
            matched = true;
        }
    }
    if (!matched) {
        copyBounded(undetectedText, sizeof(undetectedText), text, kUndetectedChars);
        std::snprintf(undetectedLabel, sizeof(undetectedLabel), "%.113s (not detected)", text);
        return kNoOption;
    }
    return result;
}

int PEnum::fromNormalized(int, float x) const {
    float scaled = x * static_cast<float>(maxId);
    scaled = x >= 0.0f ? scaled + 0.125f : scaled - 0.125f;
    // Truncation toward zero, kept inside the int range (a NaN names no option).
    if (std::isnan(scaled)) {
        return kNoOption;
    }
    if (scaled >= 2147483648.0f) {
        return 2147483647;
    }
    if (scaled <= -2147483648.0f) {
        return -2147483647 - 1;
    }
    return static_cast<int>(scaled);
}
