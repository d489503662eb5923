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

// Decimal digits only, at most largest.
bool readNumber(std::string_view text, uint32_t largest, uint32_t& value) {
    if (text.empty()) {
        return false;
    }
    uint32_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10u + static_cast<uint32_t>(c - '0');
        if (v > largest) {
            return false;
        }
    }
    value = v;
    return true;
}

// One entry, read whole: false for anything but the list's forms. A whole dotted quad ("192.168.1.7"); a
// quad whose last parts are "*" ("192.168.1.*", "*.*.*.*"); one to four dotted parts with "/" and a
// prefix length ("192.168.1.0/24", "192.168/16"); or "/0". Any shorter or looser form ("*", "127.*",
// "127.1", "10.*.3.4") names other addresses than a reader of the list would think, so it is dropped,
// never read as the address it happens to spell. Letters and colons are never skipped: "::/0" or
// "fe80::/10" would otherwise read as other IPv4 ranges.
bool readEntry(std::string_view token, WhitelistEntry& out) {
    const size_t slash = token.find('/');
    const bool range = slash != std::string_view::npos;
    const std::string_view address = token.substr(0, slash);
    uint32_t prefix = 32;
    // A length with a leading zero ("/00", "/08") is no form of the list's; read as written it could be
    // taken for another length.
    const std::string_view length = range ? token.substr(slash + 1) : std::string_view{};
    if (range && (!readNumber(length, kLargestPrefix, prefix) || (length.size() > 1 && length.front() == '0'))) {
        return false;
    }
    if (address.empty()) {
        if (!range || prefix != 0) {
            return false;
        }
        out = {0, 0};
        return true;
    }
    uint32_t parts[4] = {};
    int count = 0;
    int wildcards = 0;
    size_t start = 0;
    while (true) {
        if (count == 4) {
            return false;
        }
        const size_t dot = std::min(address.find('.', start), address.size());
        const std::string_view part = address.substr(start, dot - start);
        if (part == "*" && !range) {
            ++wildcards;
        } else if (wildcards > 0 || !readNumber(part, kLargestPart, parts[count])) {
            return false;
        }
        ++count;
        if (dot == address.size()) {
            break;
        }
        start = dot + 1;
    }
    if (!range) {
        if (count != 4) {
            return false;
        }
        prefix = 32u - 8u * static_cast<uint32_t>(wildcards);
    }
    const uint32_t value = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    // Bits beyond the prefix length ("10/0", "192.168.1.0/0", "192.168.1.7/24") show a mistyped
    // address or length; read by the length alone the entry would admit far more than it names.
    const uint32_t hostBits = prefix == 0 ? 0xFFFFFFFFu : prefix >= 32 ? 0u : (0xFFFFFFFFu >> prefix);
    if ((value & hostBits) != 0) {
        return false;
    }
    out = {value, static_cast<int32_t>(prefix)};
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
        } else if (dropped != nullptr) {
            dropped->push_back({std::string(token), false, true});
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
