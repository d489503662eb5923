#include "http/Whitelist.h"

#include <fmt/format.h>

#include <algorithm>

namespace http {

namespace {

bool isSeparator(char c) { return c == ' ' || c == ',' || c == ';' || c == '\0'; }

// A mistyped entry must never widen the list: a "/" without a length, a length above 32, a second "/"
// or a part above 255 makes the whole entry unreadable instead of open to everyone or to someone else.
constexpr uint32_t kLargestPart = 255;
constexpr uint32_t kLargestPrefix = 32;

// One entry, read whole: false for anything that is not an IPv4 address or range in the list's notation.
// Letters and colons are never skipped: "::/0" or "fe80::/10" would otherwise read as other IPv4 ranges.
bool readEntry(std::string_view token, WhitelistEntry& out) {
    uint32_t parts[5] = {};
    bool wildcard[5] = {};
    bool digits[5] = {};
    int index = -1;
    bool seen = false;
    for (const char c : token) {
        if (c >= '0' && c <= '9') {
            if (index < 0) {
                index = 0;
            }
            if (wildcard[index]) {
                return false;
            }
            parts[index] = parts[index] * 10u + static_cast<uint32_t>(c - '0');
            digits[index] = true;
            seen = true;
            if (parts[index] > (index == 4 ? kLargestPrefix : kLargestPart)) {
                return false;
            }
        } else if (c == '.') {
            if (++index >= 4) {
                return false;
            }
        } else if (c == '/') {
            if (index == 4) {
                return false;
            }
            index = 4;
            seen = true;
        } else if (c == '*') {
            if (index < 0) {
                index = 0;
            }
            if (index == 4 || wildcard[index] || digits[index]) {
                return false;
            }
            wildcard[index] = true;
            seen = true;
        } else {
            return false;
        }
    }
    if (!seen || (index == 4 && !digits[4])) {
        return false;
    }
    int32_t prefix = static_cast<int32_t>(parts[4]);
    if (index < 4) {
        prefix = 32;
        if (index == 3) {
            for (int p = 3; p >= 0 && parts[p] == 0 && wildcard[p]; --p) {
                prefix -= 8;
            }
        }
    }
    out = {(parts[0] << 24) + (parts[1] << 16) + (parts[2] << 8) + parts[3], prefix};
    return true;
}

}  // namespace

void Whitelist::parse(std::string_view text, std::vector<DroppedWhitelistEntry>* dropped) {
    entries.clear();
    entries.push_back({kLoopback, 32});
    const size_t end = std::min(text.size(), kTextLimit);
    // Where the text reaches the limit, the entry at the limit is whole only when a separator follows it.
    const bool cutAtLimit = text.size() >= kTextLimit && !(text.size() > kTextLimit && isSeparator(text[kTextLimit]));
    size_t i = 0;
    while (i < end) {
        if (isSeparator(text[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < end && !isSeparator(text[j])) {
            ++j;
        }
        if (j == end && cutAtLimit) {
            // Named as far as the text goes, so that the log shows what was meant.
            while (j < text.size() && !isSeparator(text[j])) {
                ++j;
            }
            if (dropped != nullptr) {
                dropped->push_back({std::string(text.substr(i, j - i)), true});
            }
            return;
        }
        const std::string_view token = text.substr(i, j - i);
        WhitelistEntry e;
        if (!readEntry(token, e)) {
            if (dropped != nullptr) {
                dropped->push_back({std::string(token), false});
            }
        } else if (entries.size() < kMaxEntries) {
            entries.push_back(e);
        }
        i = j;
    }
}

bool Whitelist::allows(uint32_t address) const {
    for (const WhitelistEntry& e : entries) {
        const int32_t p = e.prefixLength;
        if (p == 32) {
            if (address == e.address) {
                return true;
            }
        } else if (p >= 1 && p <= 31) {
            if ((address >> (32 - p)) == (e.address >> (32 - p))) {
                return true;
            }
        } else {
            return true;
        }
    }
    return false;
}

std::string dottedAddress(uint32_t a) {
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

}  // namespace http
