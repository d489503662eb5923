#include "params/PFloat.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <math.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ln 2 as the float the gain arithmetic divides by.
constexpr float kLn2 = 0.6931472f;
// Just below 24 (not the adjacent float): a value this close counts as the upper end.
constexpr float kMaxTextThreshold = 23.9999752044677734375f;
constexpr float kMaxTextValue = 24.0f;

float log2Of(float x) { return logf(x) / kLn2; }

// A step count as the whole number of steps, truncated; a count that is not a number has no steps.
int truncatedSteps(float steps) {
    if (!(steps > 0.0f)) {
        return 0;
    }
    if (steps >= 2147483648.0f) {
        return 2147483647;
    }
    return static_cast<int>(steps);
}

float limitToUnit(float p) {
    if (!(p > 0.0f)) {
        return 0.0f;  // a NaN included
    }
    return p > 1.0f ? 1.0f : p;
}

// The text's number as a float; NaN, which setValue refuses, for "nan", "inf" and a finite number beyond
// the float range alike.
float readNumber(const char* text) { return parseFloatText(text); }

}  // namespace

void dropZeroSign(std::string& text) {
    if (text.empty() || text[0] != '-') {
        return;
    }
    if (text.find_first_not_of("0.", 1) == std::string::npos && text.size() > 1) {
        text.erase(0, 1);
    }
}

char PFloat::displayBuffer[PFloat::kDisplayTextSize] = {};

PFloat::PFloat(ApplicationRoot* owner, char* clientText, int id, float minimum, float maximum, float normSpan,
               float initial, int decimals, float curve, const IniKey* key, const NameRecord* page,
               const NameRecord* name, const LabelList* labels, float scale)
    : ValueParam<float>(owner, clientText, id, ParamKind::kFloat, labels, key, page, name),
      minimum(minimum),
      maximum(maximum),
      normSpan(normSpan),
      curve(curve),
      scale(scale),
      // The display format has room for one digit of decimals.
      decimals(decimals < 0 ? 0 : (decimals > 9 ? 9 : decimals)),
      decimalScale(powf(10.0f, static_cast<float>(this->decimals))) {
    param = this;
    for (float& v : values) {
        store(&v, initial);
    }
}

// --- setters ---

void PFloat::setDisplayFactor(float f) {
    if (!(f == displayFactor)) {
        displayFactor = f;
        markValueChanged(ClientSlot::kAll);
    }
}

void PFloat::setMinText(const char* text) {
    minTextValue = 0.0f;
    minTextThreshold = 0.0f;
    minText = text;
    updateLayout();
}

void PFloat::setMaxText(const char* text) {
    maxTextValue = kMaxTextValue;
    maxTextThreshold = kMaxTextThreshold;
    maxText = text;
    updateLayout();
}

// --- slider ---

float PFloat::position() { return positionOf(values[kCurrent]); }
float PFloat::userPosition() { return positionOf(values[kUser]); }
float PFloat::defaultPosition() { return positionOf(values[kDefault]); }

float PFloat::stepCount() {
    return static_cast<float>(roundSliderSteps((maximum - minimum) * decimalScale * scale));
}

void PFloat::setFromPosition(float p) {
    if (std::isnan(p)) {
        return;
    }
    setFromFacet(valueAt(p));
}

void PFloat::stepSizes(int* normal, int* normalDrag, int* fast) {
    const int n = truncatedSteps(stepCount());
    int a = 1, b = 1, c = 1;  // below 64 steps
    if (n >= 15000) {
        a = 50, b = n > 50000 ? 500 : 100, c = 500;
    } else if (n >= 1000) {
        a = 10, b = n >= 5000 ? 50 : 10, c = 100;
    } else if (n >= 100) {
        a = 5, b = n >= 500 ? 5 : 1, c = 10;
    } else if (n >= 64) {
        a = 2, b = 1, c = 5;
    }
    if (normal != nullptr) {
        *normal = a;
    }
    if (normalDrag != nullptr) {
        *normalDrag = b;
    }
    if (fast != nullptr) {
        *fast = c;
    }
}

PFloat* PFloat::setMaximum(float x) {
    if (x != maximum) {
        maximum = x;
        markValueChanged(ClientSlot::kAll);
    }
    return this;
}

float PFloat::positionOf(float v) {
    const float span = maximum - minimum;
    if (span == 0.0f) {
        return v > minimum ? 1.0f : 0.0f;
    }
    float t = (v - minimum) / span;
    if (!(t > 0.0f)) {
        t = 0.0f;
    }
    const float exponent = curve > 0.0f ? 1.0f / curve : 1.0f;
    return limitToUnit(powf(t, exponent));
}

float PFloat::valueAt(float p) {
    if (minText != nullptr && p == 0.0f) {
        return minTextValue;
    }
    if (maxText != nullptr && p == 1.0f) {
        return maxTextValue;
    }
    return minimum + powf(p, curve) * (maximum - minimum);
}

// --- number field ---

const char* PFloat::numberOnlyText(int client) {
    char format[kNumberFormatChars + 1];
    numberFormat(format, sizeof(format), 'f');
    char* out = clientArea(client);
    out[0] = '\0';
    if (format[0] != '\0' && labelFormatMatches(format, "f")) {
        std::snprintf(out, kLabelOutputSize, format, static_cast<double>(shownNumber(values[kCurrent])));
    }
    return out;
}

void PFloat::setFromNumberText(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    const float x = readNumber(text);
    const float v = x / scale / displayFactor;
    if (minimum <= v && v <= maximum) {
        setFromFacet(v);
    }
}

// --- value ---

void PFloat::applyTrimMarker(char* text) {
    const size_t length = strnlen(text, kLabelOutputSize);
    size_t marker = 0;
    for (size_t i = 1; i < length; ++i) {
        if (text[i] == '$') {
            marker = i;
        }
    }
    if (marker == 0) {
        return;
    }
    size_t removeFrom = marker;
    size_t k = marker;
    while (k > 0 && text[k - 1] >= '0' && text[k - 1] <= '9') {
        --k;
    }
    // k - 1 is the first character before the digits; trim only a number with a point after its start.
    if (k >= 2 && text[k - 1] == '.') {
        const size_t point = k - 1;
        while (removeFrom > point && (text[removeFrom - 1] == '0' || text[removeFrom - 1] == '.')) {
            --removeFrom;
        }
    }
    std::memmove(text + removeFrom, text + marker + 1, length - marker);
}

void PFloat::blankZeroSigns(char* text, bool multipliers) {
    const size_t length = strnlen(text, kLabelOutputSize);
    for (size_t j = 0; j < length; ++j) {
        if (text[j] == '+' || text[j] == '-') {
            for (size_t k = j + 1; k <= length; ++k) {
                const char c = text[k];
                if (c == '0' || c == '.') {
                    continue;
                }
                if (c == '\0' || c == ' ') {
                    text[j] = ' ';
                }
                break;
            }
        }
        if (multipliers && (text[j] == 'x' || text[j] == '/') && text[j + 1] == ' ' && text[j + 2] == '1' &&
            text[j + 3] == '.') {
            for (size_t k = j + 4; k <= length; ++k) {
                const char c = text[k];
                if (c == '0') {
                    continue;
                }
                if (c == '\0' || c == ' ') {
                    text[j] = ' ';
                }
                break;
            }
        }
    }
}

const char* PFloat::labelText(int client, int variant) {
    if (variant < 0 || variant >= labels.count) {
        return nullptr;
    }
    const float v = values[kCurrent];
    const bool atLower = minText != nullptr && v <= minTextThreshold;
    const bool atUpper = maxText != nullptr && v >= maxTextThreshold;
    char* out = clientArea(client);
    if (atLower || atUpper) {
        // The end text takes the place of everything behind the label's first '|'.
        const char* label = labels.text[variant];
        const char* bar = std::strchr(label, '|');
        const size_t keep = bar != nullptr ? static_cast<size_t>(bar - label) + 1 : std::strlen(label);
        const size_t n = copyBounded(out, kLabelOutputSize, label, keep);
        copyBounded(out + n, kLabelOutputSize - n, atLower ? minText : maxText, kLabelOutputSize - 1 - n);
        return out;
    }
    formatLabel(client, variant, "f", static_cast<double>(shownNumber(v)));
    applyTrimMarker(out);
    blankZeroSigns(out, true);
    return out;
}

void PFloat::updateLayout() {
    int w = labelRoomBesideNumber() + decimals + 39;
    for (const char* endText : {minText, maxText}) {
        if (endText != nullptr) {
            const int n = static_cast<int>(strnlen(endText, kLabelOutputSize));
            w = n > w ? n : w;
        }
    }
    setTextCapacity(w);
}

const char* PFloat::valueText(int) {
    std::snprintf(textBuffer, kValueTextSize, "%.09f", static_cast<double>(values[kCurrent]));
    size_t length = std::strlen(textBuffer);
    while (length > 0 && textBuffer[length - 1] == '0') {
        textBuffer[--length] = '\0';
    }
    if (length > 0 && textBuffer[length - 1] == '.') {
        textBuffer[--length] = '\0';
    }
    if (length == 0 || std::strcmp(textBuffer, "-0") == 0) {
        copyBounded(textBuffer, kValueTextSize, "0", 1);
    }
    return textBuffer;
}

const char* PFloat::displayText() {
    char format[] = "%.0f";
    format[2] = static_cast<char>('0' + decimals);
    std::snprintf(displayBuffer, sizeof(displayBuffer), format, static_cast<double>(shownNumber(values[kCurrent])));
    return displayBuffer;
}

float PFloat::normalized(int) const {
    const float offset = minimum < 0.0f ? 0.5f : 0.0f;
    if (normSpan == 0.0f) {
        return offset;
    }
    return values[kCurrent] / normSpan + offset;
}

float PFloat::holdToRange(float v) const {
    if (!std::isfinite(v)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (!rangeHeld) {
        return v;
    }
    if (minText != nullptr && v <= minTextThreshold) {
        return minTextValue;
    }
    if (maxText != nullptr && v >= maxTextThreshold) {
        return maxTextValue;
    }
    return std::clamp(v, std::min(minimum, maximum), std::max(minimum, maximum));
}

bool PFloat::setValue(float v) {
    // Every way in (the settings file, the browser, JSON) ends here: a value the setting cannot hold
    // would be shown and saved while the decoder works with something else.
    v = holdToRange(v);
    if (std::isnan(v)) {
        return false;
    }
    // A negative zero would be shown and saved as "-0.000000".
    if (v == 0.0f) {
        v = 0.0f;
    }
    return ValueParam<float>::setValue(v);
}

bool PFloat::kindMatches() const { return kind >= 3 && kind <= 7; }

bool PFloat::equals(float a, float b) const { return a == b; }

void PFloat::store(float* slot, float v) { *slot = v; }

float PFloat::parse(int, const char* text) { return text != nullptr ? readNumber(text) : 0.0f; }

float PFloat::fromNormalized(int, float x) const {
    const float offset = minimum < 0.0f ? 0.5f : 0.0f;
    return (x - offset) * normSpan;
}

// --- gain in dB ---

PFloatDb::PFloatDb(ApplicationRoot* owner, char* clientText, int id, float initial, int decimals,
                   const IniKey* key, const NameRecord* page, const NameRecord* name, const LabelList* labels)
    : PFloat(owner, clientText, id, powf(10.0f, -5.0f), 1.0f, 10.0f, initial, decimals, 1.0f, key, page,
             name, labels, 100.0f),
      log2Minimum(log2Of(minimum)),
      log2Maximum(log2Of(maximum)) {
    kind = ParamKind::kFloatDb;
}

float PFloatDb::holdToRange(float v) const {
    if (std::isfinite(v) && v < minimum) {
        return 0.0f;
    }
    return PFloat::holdToRange(v);
}

float PFloatDb::stepCount() {
    const double floor = static_cast<double>(minimum) > 0.000001 ? static_cast<double>(minimum) : 0.000001;
    const double steps =
        20.0 * std::log10(static_cast<double>(maximum) / floor) * static_cast<double>(decimalScale);
    if (std::isnan(steps)) {
        return 0.0f;
    }
    return static_cast<float>(std::round(steps));
}

void PFloatDb::stepSizes(int* normal, int* normalDrag, int* fast) {
    const int n = truncatedSteps(stepCount());
    int a = 1, b = 1, c = 5;
    if (decimals >= 2) {
        a = 10, b = n > 5000 ? 50 : 10, c = 100;
    } else if (decimals == 1) {
        a = 5, b = n > 500 ? 5 : 1, c = 10;
    }
    if (normal != nullptr) {
        *normal = a;
    }
    if (normalDrag != nullptr) {
        *normalDrag = b;
    }
    if (fast != nullptr) {
        *fast = c;
    }
}

PFloat* PFloatDb::setMaximum(float x) {
    if (x != maximum) {
        maximum = x;
        log2Maximum = log2Of(x);
        markValueChanged(ClientSlot::kAll);
    }
    return this;
}

float PFloatDb::positionOf(float v) {
    if (v == 0.0f) {
        return 0.0f;
    }
    const float span = log2Maximum - log2Minimum;
    if (span == 0.0f) {
        return v > minimum ? 1.0f : 0.0f;
    }
    return limitToUnit((log2Of(v) - log2Minimum) / span);
}

float PFloatDb::valueAt(float p) {
    const float steps = stepCount();
    // The first half step is silence.
    if (!(steps > 0.0f) || p < 0.5f / steps) {
        return 0.0f;
    }
    return exp2f(log2Minimum + p * (log2Maximum - log2Minimum));
}

const char* PFloatDb::numberOnlyText(int client) {
    const float v = values[kCurrent];
    float level = -99.0f;
    if (v > 0.0f) {
        const float db = 20.0f * log10f(v * displayFactor);
        level = db > -99.0f ? db : -99.0f;  // a NaN reads as the floor
    }
    char format[kNumberFormatChars + 1];
    numberFormat(format, sizeof(format), 'f');
    char* out = clientArea(client);
    out[0] = '\0';
    if (format[0] != '\0' && labelFormatMatches(format, "f")) {
        std::snprintf(out, kLabelOutputSize, format, static_cast<double>(level));
    }
    return out;
}

void PFloatDb::setFromNumberText(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    const float x = readNumber(text);
    const float gain = powf(10.0f, x / displayFactor / 20.0f);
    if (minimum <= gain && gain <= maximum) {
        setFromFacet(gain);
    }
}

const char* PFloatDb::labelText(int client, int variant) {
    if (variant < 0 || variant >= labels.count) {
        return nullptr;
    }
    const float v = values[kCurrent];
    float db = -100.0f;
    if (v > 0.0f) {
        db = static_cast<float>(20.0 * std::log10(static_cast<double>(v) * static_cast<double>(displayFactor)));
        if (!(db >= -100.0f)) {
            db = -100.0f;
        }
    }
    const float percent = scale * displayFactor * v;
    formatLabel(client, variant, "ff", static_cast<double>(db), static_cast<double>(percent));
    char* out = clientArea(client);
    blankZeroSigns(out, false);
    return out;
}

bool PFloatDb::kindMatches() const { return kind == ParamKind::kFloatDb; }
