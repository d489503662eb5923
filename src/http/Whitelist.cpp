#include "http/Whitelist.h"

#include <fmt/format.h>

namespace http {

namespace {

bool isSeparator(char c) { return c == ' ' || c == ',' || c == ';' || c == '\0'; }

struct OpenEntry {
    uint32_t parts[5] = {};
    bool wildcard[5] = {};
    int index = -1;
    bool valid = true;
    bool seen = false;
    bool prefixDigits = false;
    size_t start = 0;
};

// A mistyped entry must never widen the list: a "/" without a length, a length above 32, a second "/"
// or a part above 255 makes the whole entry unreadable instead of open to everyone or to someone else.
constexpr uint32_t kLargestPart = 255;
constexpr uint32_t kLargestPrefix = 32;

}  // namespace

void Whitelist::parse(std::string_view text, std::vector<std::string>* dropped) {
    entries.clear();
    entries.push_back({kLoopback, 32});
    if (text.size() > kTextLimit) {
        text = text.substr(0, kTextLimit);
    }
    bool open = false;
    OpenEntry e;
    // The terminating zero closes the last entry, as a separator does.
    for (size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : '\0';
        const bool digit = c >= '0' && c <= '9';
        if (!open && (digit || c == '.' || c == '/' || c == '*')) {
            e = OpenEntry{};
            e.start = i;
            open = true;
        }
        if (!open) {
            continue;
        }
        if (digit) {
            if (e.valid) {
                if (e.index < 0) {
                    e.index = 0;
                }
                e.parts[e.index] = e.parts[e.index] * 10u + static_cast<uint32_t>(c - '0');
                e.seen = true;
                if (e.index == 4) {
                    e.prefixDigits = true;
                }
                if (e.parts[e.index] > (e.index == 4 ? kLargestPrefix : kLargestPart)) {
                    e.valid = false;
                }
            }
        } else if (c == '.') {
            if (++e.index >= 4) {
                e.valid = false;
            }
        } else if (c == '/') {
            if (e.index == 4) {
                e.valid = false;
            }
            e.index = 4;
            e.seen = true;
        } else if (c == '*') {
            if (e.index < 0) {
                e.index = 0;
            }
            if (e.index <= 4) {
                e.wildcard[e.index] = true;
            }
            e.seen = true;
        } else if (isSeparator(c)) {
            int32_t prefix = static_cast<int32_t>(e.parts[4]);
            if (e.index < 4) {
                prefix = 32;
                if (e.index == 3) {
                    for (int p = 3; p >= 0 && e.parts[p] == 0 && e.wildcard[p]; --p) {
                        prefix -= 8;
                    }
                }
            }
            if (e.index == 4 && !e.prefixDigits) {
                e.valid = false;
            }
            if (e.valid && e.seen && entries.size() < kMaxEntries) {
                const uint32_t address = (e.parts[0] << 24) + (e.parts[1] << 16) + (e.parts[2] << 8) + e.parts[3];
                entries.push_back({address, prefix});
            } else if (!e.valid && dropped != nullptr) {
                dropped->emplace_back(text.substr(e.start, i - e.start));
            }
            open = false;
        }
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
