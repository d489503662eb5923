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

// An entry of the text that the table leaves out, as the text has it.
struct DroppedWhitelistEntry {
    std::string text;
    // It runs past the 1,024 characters that count: shortened, it would name other addresses.
    bool cut = false;
    // A readable entry beyond the 255 the table keeps.
    bool tooMany = false;

    bool operator==(const DroppedWhitelistEntry&) const = default;
};

// The parsed IPv4 whitelist. Entry 0 always admits 127.0.0.1. The text is a list of entries separated by
// spaces, "," or ";", each a whole dotted quad ("192.168.1.7"), a quad whose last parts are "*"
// ("192.168.1.*"), one to four dotted parts with "/" and a prefix length ("192.168.1.0/24", "192.168/16"),
// or "/0". Numbers are written without leading zeros.
class Whitelist {
public:
    static constexpr int kMaxEntries = 256;
    static constexpr size_t kTextLimit = 1024;
    static constexpr uint32_t kLoopback = 0x7F000001u;

    Whitelist() { parse({}); }

    // Replaces the table with what text gives (at most its first 1,024 characters). Entries of no form above (any
    // character but digits, ".", "/" and "*"; fewer than four parts without "/", an empty part, a fifth part, a "*"
    // beside digits, before a number or with "/", a "." or a second "/" after "/", a "/" without a length or with one
    // above 32, a part above 255, a part or length written with a leading zero ("010.0.0.0/8", "10.0.0.0/08"), an
    // address with bits set beyond its prefix length, such as "10/0" or "192.168.1.7/24") are dropped, and so is an
    // entry that the limit cuts: one that reaches the 1,024th character without a separator after it. A text of exactly
    // 1,024 characters may be the cut form of a longer one (the settings keep no more), so its last entry counts as cut
    // unless a separator ends it. Readable entries beyond the 255 that the table keeps are left out too. The dropped
    // entries go to dropped when given. Every address is admitted only by an entry written so ("/0", "0.0.0.0/0",
    // "*.*.*.*"), and everyAddressEntries names those the table took.
    void parse(std::string_view text, std::vector<DroppedWhitelistEntry>* dropped = nullptr);

    // The entries of the text, as written, that admit every address.
    const std::vector<std::string>& everyAddressEntries() const { return openEntries; }

    bool allows(uint32_t address) const;

    int count() const { return static_cast<int>(entries.size()); }
    const WhitelistEntry& entry(int i) const { return entries[static_cast<size_t>(i)]; }

private:
    std::vector<WhitelistEntry> entries;
    std::vector<std::string> openEntries;
};

// One message, at most room characters, that names the dropped entries grouped by why each was dropped,
// in text order, each quoted with its control characters, quotes and backslashes escaped and cut to its
// first 60 characters; when the names do not fit, it names as many as do and says how many more there
// are. Empty for no entries.
std::string droppedEntriesMessage(const std::vector<DroppedWhitelistEntry>& dropped, size_t room);
// One message, at most room characters, that the web interface admits every address, naming the entries
// that make it so. Empty for no entries.
std::string everyAddressMessage(const std::vector<std::string>& entries, size_t room);

// "a.b.c.d" of an address in host order.
std::string dottedAddress(uint32_t address);

}  // namespace http
