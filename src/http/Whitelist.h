#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// One address prefix the server admits: the address in host order (first dotted part in the top byte)
// and how many leading bits must match. 32 is one address; 1 to 31 a subnet; anything else every address.
struct WhitelistEntry {
    uint32_t address = 0;
    int32_t prefixLength = 0;
};

// The parsed IPv4 whitelist. Entry 0 always admits 127.0.0.1. The text is a list of entries separated by
// spaces, "," or ";": up to four dotted decimal parts, "*" for a part, and "/" with a prefix length.
class Whitelist {
public:
    static constexpr int kMaxEntries = 256;
    static constexpr size_t kTextLimit = 1024;
    static constexpr uint32_t kLoopback = 0x7F000001u;

    Whitelist() { parse({}); }

    // Replaces the table with what text gives (at most its first 1,024 characters). Entries that cannot
    // be read (a fifth part, a "." or a second "/" after "/", a "/" without a length or with one above 32,
    // a part above 255) are dropped; their texts go to dropped when given. Every address is admitted only
    // by an entry written so ("/0", "0.0.0.0/0", "*.*.*.*").
    void parse(std::string_view text, std::vector<std::string>* dropped = nullptr);

    bool allows(uint32_t address) const;

    int count() const { return static_cast<int>(entries.size()); }
    const WhitelistEntry& entry(int i) const { return entries[static_cast<size_t>(i)]; }

private:
    std::vector<WhitelistEntry> entries;
};

// "a.b.c.d" of an address in host order.
std::string dottedAddress(uint32_t address);

}  // namespace http
