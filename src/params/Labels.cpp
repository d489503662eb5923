/*
 * Fills the fixed-size text records behind parameters and vets label texts before they serve as
 * printf formats. The set and reset methods copy through copyBounded, so stored text is cut to fit
 * and terminated. labelFormatMatches has scanLabelFormat turn a format into class letters and
 * compares these with the signature, position by position.
 */
#include "params/Labels.h"

#include <cstring>

size_t copyBounded(char* dst, size_t dstSize, const char* src, size_t maxChars) {
    if (dst == nullptr || dstSize == 0) {
        return 0;
    }
    size_t n = 0;
    if (src != nullptr) {
        // One byte is held back for the terminator: with dstSize 9 and maxChars 8 the limit is 8,
        // and the '\0' lands in dst[8].
        const size_t limit = maxChars < dstSize - 1 ? maxChars : dstSize - 1;
        while (n < limit && src[n] != '\0') {
            ++n;
        }
        std::memcpy(dst, src, n);
    }
    dst[n] = '\0';
    return n;
}

LabelList& LabelList::set(const char* t1, const char* t2, const char* t3, const char* t4) {
    const char* given[kVariants] = {t1, t2, t3, t4};
    for (int k = 0; k < kVariants; ++k) {
        if (given[k] != nullptr) {
            copyBounded(text[k], kTextSize, given[k], kMaxChars);
            // Positions are visited in ascending order, so set("a", nullptr, "c") ends with count
            // 3 and an empty text[1], and a later set("b") brings count down to 1.
            count = k + 1;
        } else {
            text[k][0] = '\0';
        }
    }
    return *this;
}

LabelList& LabelList::reset(const char* t1) {
    count = 0;
    std::memset(text, 0, sizeof(text));
    if (t1 != nullptr) {
        copyBounded(text[0], kTextSize, t1, kMaxChars);
        count = 1;
    }
    return *this;
}

NameRecord& NameRecord::set(const char* text) {
    count = 0;
    std::memset(name, 0, sizeof(name));
    std::memset(shortName, 0, sizeof(shortName));
    if (text != nullptr) {
        copyBounded(name, kTextSize, text, kMaxChars);
        count = 1;
    }
    return *this;
}

IniKey& IniKey::set(const char* text, const char* alternate) {
    copyBounded(key, kTextSize, text, kMaxChars);
    copyBounded(altKey, kTextSize, alternate, kMaxChars);
    return *this;
}

IniKey& IniKey::reset(const char* text) {
    // The copy in set stops at the terminator; clearing first leaves no bytes of a longer earlier
    // key behind it.
    std::memset(key, 0, sizeof(key));
    std::memset(altKey, 0, sizeof(altKey));
    return set(text, nullptr);
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int scanLabelFormat(const char* format, char* classes, int maxClasses) {
    if (format == nullptr) {
        return 0;
    }
    int found = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        // Steps onto the character after '%'. If that is the terminator, no later step moves past
        // it and the switch rejects the format, so the loop does not read beyond the end.
        ++p;
        if (*p == '%') {
            continue;
        }
        // A run of digits followed by '$' is a positional argument, which would let a label reorder or
        // repeat what the kind passes.
        const char* digits = p;
        // Looks ahead without moving p, since the same digits may be a flag and a width: in "%05d"
        // the 0 is read as a flag below and the 5 as the width.
        while (isDigit(*digits)) {
            ++digits;
        }
        if (*digits == '$') {
            return -1;
        }
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0' || *p == '\'') {
            ++p;
        }
        if (*p == '*') {
            return -1;
        }
        while (isDigit(*p)) {
            ++p;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                return -1;
            }
            while (isDigit(*p)) {
                ++p;
            }
        }
        int longs = 0;
        while (*p == 'l') {
            ++longs;
            ++p;
        }
        if (*p == 'h' || *p == 'L' || *p == 'j' || *p == 'z' || *p == 't' || *p == 'q') {
            return -1;
        }
        char cls = 0;
        switch (*p) {
            case 's':
                cls = longs == 0 ? 's' : 0;
                break;
            case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
                cls = longs == 0 ? 'i' : (longs == 1 ? 'l' : (longs == 2 ? 'I' : 0));
                break;
            case 'c':
                cls = longs == 0 ? 'i' : 0;
                break;
            case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
                // %lf is the same conversion as %f.
                cls = longs <= 1 ? 'f' : 0;
                break;
            default:
                cls = 0;  // %n, %p, a lone '%' at the end and anything unknown
                break;
        }
        if (cls == 0) {
            return -1;
        }
        // found goes on counting past maxClasses, which lets the caller notice conversions whose
        // class was not stored.
        if (classes != nullptr && found < maxClasses) {
            classes[found] = cls;
        }
        ++found;
    }
    return found;
}

bool labelFormatMatches(const char* format, const char* signature) {
    constexpr int kMaxChecked = 8;
    char classes[kMaxChecked] = {};
    const int n = scanLabelFormat(format, classes, kMaxChecked);
    const int allowed = signature != nullptr ? static_cast<int>(std::strlen(signature)) : 0;
    // A ninth conversion would have no stored class to compare. A null signature allows none, so
    // the loop below does not touch it.
    if (n < 0 || n > allowed || n > kMaxChecked) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        if (classes[i] != signature[i]) {
            return false;
        }
    }
    return true;
}
