#include "params/ParamFacets.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "params/Param.h"

void ParamSlider::stepSizes(int* normal, int* normalDrag, int* fast) {
    if (normal != nullptr) {
        *normal = 1;
    }
    if (normalDrag != nullptr) {
        *normalDrag = 1;
    }
    if (fast != nullptr) {
        *fast = 10;
    }
}

bool ParamTextfield::isPassword() { return false; }
bool ParamTextfield::textOption() { return false; }
bool ParamTextfield::isValidText(const char*) { return true; }

int ParamNumberField::maxTextLength() { return textCapacity; }

int ParamNumberField::labelRoomBesideNumber() {
    int behindBar = 0;
    if (const char* label = param->labelText(0, 0)) {
        if (const char* bar = std::strchr(label, '|')) {
            behindBar = static_cast<int>(strnlen(bar + 1, kLabelOutputSize));
        }
    }
    const char* number = numberOnlyText(0);
    const int numberLength = number != nullptr ? static_cast<int>(strnlen(number, kLabelOutputSize)) : 0;
    return behindBar - numberLength;
}

void ParamNumberField::setTextCapacity(int width) {
    if (width != textCapacity) {
        if (textCapacity != -1) {
            param->markValueChanged(ClientSlot::kAll);
        }
        textCapacity = width;
    }
}

void ParamNumberField::numberFormat(char* out, size_t outSize, char last) const {
    out[0] = '\0';
    const char* label = param->labels.text[0];
    const char* percent = std::strchr(label, '%');
    if (percent == nullptr) {
        return;
    }
    const char* end = std::strchr(percent + 1, last);
    const size_t length = end != nullptr ? static_cast<size_t>(end - percent) + 1 : std::strlen(percent);
    copyBounded(out, outSize, percent, length < kNumberFormatChars ? length : kNumberFormatChars);
}

int32_t roundSliderSteps(float x) {
    if (std::isnan(x)) {
        return 0;
    }
    if (x >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (x < -2147483648.0f) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(std::lroundf(x));
}

long long parseLeadingInteger(const char* text, bool* digits) {
    if (digits != nullptr) {
        *digits = false;
    }
    if (text == nullptr) {
        return 0;
    }
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Accumulate towards the sign so that the most negative value is reachable without overflow.
    long long v = 0;
    bool any = false;
    bool saturated = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        any = true;
        if (saturated) {
            continue;
        }
        const int d = *p - '0';
        if (negative) {
            if (v < (LLONG_MIN + d) / 10) {
                v = LLONG_MIN;
                saturated = true;
            } else {
                v = v * 10 - d;
            }
        } else {
            if (v > (LLONG_MAX - d) / 10) {
                v = LLONG_MAX;
                saturated = true;
            } else {
                v = v * 10 + d;
            }
        }
    }
    if (digits != nullptr) {
        *digits = any;
    }
    return v;
}

int32_t truncateToInt32(float v) {
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (v <= -2147483648.0f) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}
