#include "params/ParamFacets.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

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

void ParamSlider::refreshSteps() {
    const float s = stepCount();
    if (s == stepCountCache) {
        return;
    }
    stepCountCache = s;
    int normal = 1;
    int normalDrag = 1;
    int fast = 10;
    stepSizes(&normal, &normalDrag, &fast);
    // A unit below one step would stop the grid arithmetic; the sizes are at least 1 by contract.
    stepsNormal = normal < 1 ? 1 : normal;
    stepsNormalDrag = normalDrag < 1 ? 1 : normalDrag;
    stepsFast = fast < 1 ? 1 : fast;
}

namespace {

// The last part of both moves: snap, and set a new position held to the travel. A target that is no
// finite number never reaches the parameter.
void moveToStep(ParamSlider& slider, int32_t current, int64_t target, int32_t unit) {
    const auto limited = static_cast<int32_t>(target > INT32_MAX ? INT32_MAX : target < INT32_MIN ? INT32_MIN : target);
    const int32_t t = snapToStepGrid(limited, unit);
    if (t == current) {
        return;
    }
    float p = static_cast<float>(t) / slider.stepCountCache;
    if (!(p <= 1.0f)) {
        p = 1.0f;
    }
    if (!(p >= 0.0f)) {
        p = 0.0f;
    }
    slider.setFromPosition(p);
}

}  // namespace

void ParamSlider::dragTo(float target, int mode) {
    refreshSteps();
    if (stepCountCache == 0.0f || !std::isfinite(stepCountCache) || !std::isfinite(target)) {
        return;
    }
    const float now = position();
    float delta = target - now;
    int32_t unit = 1;
    switch (mode) {
        case 0:
            unit = stepsNormalDrag;
            break;
        case 1:
            delta = delta * static_cast<float>(stepsNormalDrag) / stepCountCache;
            break;
        case 2:
            unit = stepsFast;
            break;
        default:
            break;
    }
    const int32_t current = roundSliderSteps(now * stepCountCache);
    moveToStep(*this, current, static_cast<int64_t>(current) + roundSliderSteps(stepCountCache * delta), unit);
}

void ParamSlider::stepBy(float count, int mode) {
    refreshSteps();
    if (stepCountCache == 0.0f || !std::isfinite(stepCountCache) || !std::isfinite(count)) {
        return;
    }
    int32_t unit = 1;
    if (mode == 2) {
        unit = stepsFast;
    } else if (mode != 1) {
        unit = stepsNormal;
    }
    if (mode != 1) {
        count *= static_cast<float>(unit);
    }
    const int32_t current = roundSliderSteps(position() * stepCountCache);
    moveToStep(*this, current, static_cast<int64_t>(roundSliderSteps(count)) + current, unit);
}

int32_t snapToStepGrid(int32_t t, int32_t unit) {
    if (unit < 2) {
        return t;
    }
    const int32_t r = t % unit;
    if (r == 0) {
        return t;
    }
    // The remainder carries t's sign; the arithmetic runs in 64 bits so that no snap overflows.
    const int64_t snapped = unit - r > r ? int64_t{t} - r : int64_t{t} + (unit - r);
    return static_cast<int32_t>(snapped > INT32_MAX ? INT32_MAX : snapped < INT32_MIN ? INT32_MIN : snapped);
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

float parseFloatText(const char* text) {
    if (text == nullptr) {
        return 0.0f;
    }
    const double v = std::strtod(text, nullptr);
    // Half a step above the largest float: from here on the nearest float is infinity.
    constexpr double kFirstBeyond = 0x1.ffffffp127;
    if (!(std::fabs(v) < kFirstBeyond)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    return static_cast<float>(v);
}
