#include "params/PTilt.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <math.h>

namespace {

// The slider runs (1 - position distance from the centre / 2.425) to the power 13 times 5 seconds.
constexpr double kCurveExponent = 13.0;
constexpr double kCurveDivisor = 2.425;
constexpr float kCurveFactor = 2.425f;
constexpr float kLimit_s = 5.0f;
constexpr float kShortest_s = 0.005f;
constexpr float kDisabledAbove_s = 4.5f;
// The whole value text: sign, up to seven digits, two separators, " µs" in UTF-8.
constexpr size_t kValueChars = 14;

// Puts a ',' in front of the character `fromEnd` places before the terminator.
void insertSeparator(char* text, size_t& length, size_t fromEnd) {
    const size_t at = length - fromEnd;
    std::memmove(text + at + 1, text + at, fromEnd + 1);
    text[at] = ',';
    ++length;
}

}  // namespace

PTilt::PTilt(ApplicationRoot* owner, char* clientText, int id, float initial, const IniKey* key,
             const NameRecord* page, const NameRecord* name, const LabelList* labels)
    : PFloat(owner, clientText, id, -kLimit_s, kLimit_s, 50.0f, initial, 6, 1.0f, key, page, name, labels, 1.0f) {
    kind = ParamKind::kTilt;
}

float PTilt::stepCount() { return 10000.0f; }

void PTilt::setFromPosition(float p) {
    if (std::isnan(p)) {
        return;
    }
    const float x = p + p;
    const float y = fabsf(x - 1.0f);
    const double a = 1.0 - static_cast<double>(y) / kCurveDivisor;
    float m = static_cast<float>(std::pow(a, kCurveExponent)) * kLimit_s;
    if (m < kShortest_s) {
        m = kShortest_s;
    }
    setFromFacet(x < 1.0f ? -m : m);
}

float PTilt::positionOf(float v) {
    if (std::isnan(v)) {
        return 0.5f;  // shown as disabled, like the centre
    }
    const double r = std::pow(static_cast<double>(fabsf(v)) / 5.0, 1.0 / kCurveExponent);
    const float a = static_cast<float>(1.0 - r) * kCurveFactor;
    return v < 0.0f ? (1.0f - a) * 0.5f : (1.0f + a) * 0.5f;
}

const char* PTilt::numberOnlyText(int client) {
    char* out = clientArea(client);
    out[0] = '\0';
    return out;
}

const char* PTilt::labelText(int client, int variant) {
    if (variant < 0 || variant >= labels.count) {
        return nullptr;
    }
    const float v = values[kCurrent];
    char shown[kValueChars + 1] = "DISABLED";
    if (fabsf(v) <= kDisabledAbove_s) {
        char digits[32];
        std::snprintf(digits, sizeof(digits), "%+.0f", static_cast<double>(1000000.0f * v));
        size_t length = std::strlen(digits);
        if (length >= 5) {
            insertSeparator(digits, length, 3);
        }
        if (length >= 9 && length + 2 <= sizeof(digits)) {
            insertSeparator(digits, length, 7);
        }
        // Values up to the disabled limit always fit; a longer text would only be cut.
        if (std::snprintf(shown, sizeof(shown), "%s \xC2\xB5s", digits) >= static_cast<int>(sizeof(shown))) {
            shown[sizeof(shown) - 1] = '\0';
        }
    }
    return formatLabel(client, variant, "s", static_cast<const char*>(shown));
}

bool PTilt::kindMatches() const { return kind == ParamKind::kTilt; }
