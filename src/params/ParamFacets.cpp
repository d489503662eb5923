#include "params/ParamFacets.h"

#include <climits>
#include <cmath>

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
