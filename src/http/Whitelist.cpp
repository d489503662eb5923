#include "http/Whitelist.h"

#include <algorithm>
#include <utility>

#include "log/Format.h"

namespace http {

namespace {

bool isSeparator(char c) { return c == ' ' || c == ',' || c == ';' || c == '\0'; }

// A mistyped entry must never widen the list: a "/" without a length, a length above 32, a second "/"
// or a part above 255 makes the whole entry unreadable instead of open to everyone or to someone else.
constexpr uint32_t kLargestPart = 255;
constexpr uint32_t kLargestPrefix = 32;

// Decimal digits only, at most largest, and no leading zero: "010" or "08" is read as ten and eight
// here but as octal (eight, or nothing) by other tools, and "127.000.000.003" is no form anyone writes on
// purpose, so a number with a leading zero is as unreadable as the entry that holds it.
bool readNumber(std::string_view text, uint32_t largest, uint32_t& value) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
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
    if (range && !readNumber(token.substr(slash + 1), kLargestPrefix, prefix)) {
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
    openEntries.clear();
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
            if (e.prefixLength == 0) {
                openEntries.emplace_back(token);
            }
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

namespace {

constexpr size_t kShownEntryLength = 60;

// An entry as the text has it, quoted, safe for a log line: a line break or other control character in
// it would start a line of its own in the log file. A long entry keeps its first characters only, so that
// it cannot crowd the other names out of the message.
std::string quotedEntry(std::string_view text) {
    std::string out = "\"";
    size_t shown = 0;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Cut between characters, never inside one of several bytes.
        if (shown >= kShownEntryLength && (u & 0xC0) != 0x80) {
            out += "...";
            break;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\x{:02X}", u);
        } else {
            out += c;
        }
        ++shown;
    }
    out += '"';
    return out;
}

// head, then the groups' names in order, each group after its label, as many names as fit in room with
// " and N more" after them. Every name goes in whole or not at all.
using NameGroups = std::vector<std::pair<std::string_view, std::vector<std::string>>>;

std::string namedList(std::string head, const NameGroups& groups, size_t room) {
    size_t total = 0;
    for (const auto& group : groups) {
        total += group.second.size();
    }
    std::string out = std::move(head);
    size_t named = 0;
    bool full = false;
    bool firstGroup = true;
    for (const auto& [label, names] : groups) {
        if (names.empty() || full) {
            continue;
        }
        bool firstName = true;
        for (const std::string& name : names) {
            std::string piece;
            if (firstName) {
                piece = firstGroup ? std::string(label) : "; " + std::string(label);
            } else {
                piece = ", ";
            }
            piece += name;
            const size_t left = total - named - 1;
            const std::string more = left > 0 ? " and " + std::to_string(left) + " more" : std::string();
            // The last name needs no room for a count after it; any other keeps room for the longest.
            const size_t reserve = left > 0 ? std::string(" and ").size() + std::to_string(total).size() + 5 : 0;
            if (out.size() + piece.size() + reserve > room) {
                full = true;
                break;
            }
            out += piece;
            ++named;
            firstName = false;
            firstGroup = false;
        }
    }
    if (named < total) {
        out += " and " + std::to_string(total - named) + " more";
    }
    return out.substr(0, room);
}

}  // namespace

std::string droppedEntriesMessage(const std::vector<DroppedWhitelistEntry>& dropped, size_t room) {
    if (dropped.empty()) {
        return {};
    }
    std::vector<std::string> unreadable;
    std::vector<std::string> cut;
    std::vector<std::string> tooMany;
    for (const DroppedWhitelistEntry& d : dropped) {
        (d.cut ? cut : d.tooMany ? tooMany : unreadable).push_back(quotedEntry(d.text));
    }
    const std::string head = fmt::format("Web server whitelist drops {} {}: ", dropped.size(),
                                         dropped.size() == 1 ? "entry" : "entries");
    return namedList(head,
                     {{"unreadable: ", unreadable},
                      {"past the first 1,024 characters: ", cut},
                      {fmt::format("beyond the {} it keeps: ", Whitelist::kMaxEntries - 1), tooMany}},
                     room);
}

std::string everyAddressMessage(const std::vector<std::string>& entries, size_t room) {
    if (entries.empty()) {
        return {};
    }
    std::vector<std::string> names;
    for (const std::string& e : entries) {
        names.push_back(quotedEntry(e));
    }
    return namedList("Web server admits every IPv4 address to the web interface: whitelist ",
                     {{entries.size() == 1 ? "entry " : "entries ", names}}, room);
}

std::string dottedAddress(uint32_t a) {
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

}  // namespace http
