#include "log/StreamKeyText.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

bool sameStreamKey(std::string_view a, std::string_view b) {
    constexpr size_t kDigits = 32;
    const auto isKey = [](std::string_view text) {
        return std::min(text.find_first_not_of("0123456789abcdefABCDEF"), text.size()) == kDigits;
    };
    if (!isKey(a) || !isKey(b)) {
        return a == b;
    }
    bool same = true;
    for (size_t i = 0; i < kDigits; ++i) {
        same = same && std::tolower(static_cast<unsigned char>(a[i])) == std::tolower(static_cast<unsigned char>(b[i]));
    }
    return same;
}
