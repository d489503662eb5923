/*
 * Turns the text of a request and the bytes of WebSocket frames into checked values, and builds
 * the matching reply pieces. headComplete tells when a request's head has arrived;
 * parseRequestHead then cuts it into a RequestHead, whose header fields are views into the
 * caller's buffer, so that buffer must outlive the head and stay unchanged. The handshake, origin
 * and host checks work on those fields alone. After a handshake, webSocketAccept gives the reply's
 * key, and frames pass through parseFrameHeader, unmask and buildFrameHeader. The number, path and
 * escaping helpers stand by themselves, and no function keeps anything between calls.
 */
#include "http/HttpProtocol.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/sha.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace http {

namespace {

// Folds ASCII letters only, whatever the locale, as header names and tokens need; other bytes,
// UTF-8 ones included, stay as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[i]) != lower(prefix[i])) {
            return false;
        }
    }
    return true;
}

size_t findNoCase(std::string_view text, std::string_view needle, size_t from) {
    for (size_t i = from; i + needle.size() <= text.size(); ++i) {
        if (startsWithNoCase(text.substr(i), needle)) {
            return i;
        }
    }
    return std::string_view::npos;
}

bool isTargetEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A character of an HTTP token (RFC 9110), such as a method name.
bool isTokenChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Shortens the view and copies nothing, so the result still points into the caller's text.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// With equal sizes, the prefix test covers the whole of both texts.
bool equalNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && startsWithNoCase(a, b); }

// One line of the head after the request line: "name: value". A line without a colon, one that begins
// with a blank (a folded continuation of the line before) and one whose name holds a blank are no field;
// a lone CR ends the value. seen marks the names met so far: the first field of a name counts.
void readField(std::string_view line, RequestHead& head, unsigned& seen) {
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
        return;
    }
    const std::string_view name = line.substr(0, colon);
    // A folded line such as " x: y" ends here because its name begins with a blank; "Host : a" is
    // dropped as well.
    if (name.find_first_of(" \t\r") != std::string_view::npos) {
        return;
    }
    std::string_view value = line.substr(colon + 1);
    value = trimBlanks(value.substr(0, value.find('\r')));
    // Takes the presence mark of the fields for which the head has no flag; a missing field of
    // that sort reads as an empty value.
    bool ignored = false;
    struct Field {
        std::string_view name;
        std::string_view* value;
        bool* present;
    };
    // The position in this table is the field's bit in seen, so the order must be the same for
    // every line of a head. X-Requested-With has no value pointer because its presence alone
    // counts.
    const Field fields[] = {
        {"Host", &head.host, &ignored},
        {"Origin", &head.origin, &head.hasOrigin},
        {"Sec-Fetch-Site", &head.fetchSite, &ignored},
        {"X-Requested-With", nullptr, &head.requestedWith},
        {"X-GUI-Page", &head.guiPage, &ignored},
        {"Upgrade", &head.upgrade, &ignored},
        {"Connection", &head.connection, &ignored},
        {"Sec-WebSocket-Key", &head.webSocketKey, &ignored},
        {"Sec-WebSocket-Version", &head.webSocketVersion, &ignored},
    };
    for (unsigned i = 0; i < std::size(fields); ++i) {
        if (!equalNoCase(name, fields[i].name)) {
            continue;
        }
        // Of "Host: a" followed by "Host: b", a stays. An empty first value takes the bit too, so
        // a later field cannot fill it in.
        if ((seen & (1u << i)) == 0) {
            seen |= 1u << i;
            if (fields[i].value != nullptr) {
                *fields[i].value = value;
            }
            *fields[i].present = true;
        }
        return;
    }
}

// True when the comma-separated list names token (without regard to case).
bool listHasToken(std::string_view list, std::string_view token) {
    size_t start = 0;
    while (start <= list.size()) {
        // Without a further comma the element runs to the end of the list, and start then becomes
        // size + 1, which ends the loop. "keep-alive, Upgrade" gives the elements 0 to 9 and 11 to
        // 18, the second trimmed before it is compared.
        const size_t comma = std::min(list.find(',', start), list.size());
        if (equalNoCase(trimBlanks(list.substr(start, comma - start)), token)) {
            return true;
        }
        start = comma + 1;
    }
    return false;
}

// The padding "=" is left out, since the handshake check looks for it at its fixed place.
bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

// Two CRs in a row end a head too, besides the regular empty line. The search covers everything
// received so far, so an end split over two reads is found once the second part is appended.
bool headComplete(std::string_view received) {
    return received.find("\r\n\r\n") != std::string_view::npos || received.find("\r\r") != std::string_view::npos;
}

// The outcome has three forms: an accepted method with its target, methodOther for a well-formed
// but different method, and a head with no method flag set when the text does not begin with a
// token and a blank. Callers must tell the last two apart by methodOther.
RequestHead parseRequestHead(std::string_view text) {
    RequestHead head;
    // Nothing after a NUL is read; without one, find gives npos and the minimum keeps the whole
    // text.
    text = text.substr(0, std::min(text.find('\0'), text.size()));
    size_t p = 0;
    while (p < text.size() && isTokenChar(text[p])) {
        ++p;
    }
    // "GET" with nothing after it stops here too, since a method counts only once the blank behind
    // it is there.
    if (p == 0 || p >= text.size() || (text[p] != ' ' && text[p] != '\t')) {
        return head;
    }
    const std::string_view method = text.substr(0, p);
    head.methodGet = equalNoCase(method, "GET");
    head.methodHead = equalNoCase(method, "HEAD");
    head.methodAccepted = head.methodGet || head.methodHead || equalNoCase(method, "POST");
    if (!head.methodAccepted) {
        head.methodOther = true;
        return head;
    }
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) {
        ++p;
    }
    size_t end = p;
    while (end < text.size() && !isTargetEnd(text[end])) {
        ++end;
    }
    head.target = text.substr(p, end - p);
    // The comparison respects case and looks at the first 13 characters only, so the target may go
    // on after the word. HEAD is excluded, as its reply has no body to carry frames.
    head.fakeWebSocket = !head.methodHead && head.target.substr(0, 13) == "FAKEWEBSOCKET";
    // The fields: the lines after the request line, up to the first empty one.
    unsigned seen = 0;
    // The search starts behind the target, so whatever follows it on the request line, such as the
    // HTTP version, is skipped unread.
    size_t lineEnd = text.find('\n', end);
    while (lineEnd != std::string_view::npos) {
        const size_t start = lineEnd + 1;
        lineEnd = text.find('\n', start);
        // The last line may lack its line feed; it then runs to the end of the text and is still
        // read as a field.
        std::string_view line = text.substr(start, std::min(lineEnd, text.size()) - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            break;
        }
        readField(line, head, seen);
    }
    return head;
}

namespace {

// A Host header or an origin's authority taken apart: the host (an IPv6 literal without its brackets)
// and the port, 80 when none is written; false when the port is not a number of 1 to 65,535.
bool splitAuthority(std::string_view authority, std::string_view* host, int* port, bool* bracketed) {
    std::string_view portText;
    *bracketed = !authority.empty() && authority.front() == '[';
    if (*bracketed) {
        // For "[::1]:8080" the host becomes "::1" and the port 8080. The brackets are what keeps
        // the colons of the address apart from the one before the port.
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        *host = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            portText = rest.substr(1);
        }
    } else {
        // The first colon splits, so an IPv6 address without brackets fails: "fe80::1" leaves ":1"
        // as its port, which is no number.
        const size_t colon = authority.find(':');
        *host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
        }
    }
    *port = 80;
    // An empty port, as in "box:", counts as none written and stays 80.
    if (!portText.empty()) {
        int value = 0;
        for (const char c : portText) {
            // The test of value before the multiplication bounds it at 655,359, so a long run of
            // digits cannot overflow the int.
            if (c < '0' || c > '9' || value > 65535) {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        // Still needed after the loop: "65536" exceeds the range only with its last digit, which
        // the test inside has not seen.
        if (value < 1 || value > 65535) {
            return false;
        }
        *port = value;
    }
    return !host->empty();
}

}  // namespace

bool originMatchesHost(const RequestHead& head) {
    if (!head.hasOrigin) {
        return true;
    }
    std::string_view origin = head.origin;
    const size_t scheme = origin.find("://");
    // "null" and other opaque origins name no server; the server speaks plain HTTP only.
    if (scheme == std::string_view::npos || !equalNoCase(origin.substr(0, scheme), "http")) {
        return false;
    }
    origin.remove_prefix(scheme + 3);
    if (origin.find('/') != std::string_view::npos) {
        return false;  // an origin is scheme, host and port: nothing follows
    }
    std::string_view originHost;
    std::string_view ownHost;
    int originPort = 0;
    int ownPort = 0;
    bool originBracketed = false;
    bool ownBracketed = false;
    return splitAuthority(origin, &originHost, &originPort, &originBracketed) &&
           splitAuthority(head.host, &ownHost, &ownPort, &ownBracketed) && originBracketed == ownBracketed &&
           equalNoCase(originHost, ownHost) && originPort == ownPort;
}

// Upgrade and Connection are searched as lists, since a browser may send "Connection: keep-alive,
// Upgrade". The version must be exactly "13", the one RFC 6455 defines.
bool isWebSocketHandshake(const RequestHead& head) {
    const std::string_view key = head.webSocketKey;
    // 16 bytes are 22 Base64 characters and the padding "==".
    const bool keyIs16Bytes = key.size() == 24 && key.substr(22) == "==" &&
                              std::all_of(key.begin(), key.begin() + 22, isBase64Char);
    return head.methodGet && !head.fakeWebSocket && listHasToken(head.upgrade, "websocket") &&
           listHasToken(head.connection, "upgrade") && keyIs16Bytes && head.webSocketVersion == "13";
}

// False also when the browser sent no Sec-Fetch-Site, so it means "not known to be foreign".
// "same-site" counts as foreign because it covers other hosts and ports of the same domain.
bool fromOtherSite(const RequestHead& head) {
    return equalNoCase(head.fetchSite, "cross-site") || equalNoCase(head.fetchSite, "same-site");
}

// An Origin decides alone: when it does not match, neither Sec-Fetch-Site nor X-Requested-With can
// make up for it. X-Requested-With serves as evidence because a browser lets a page of another
// origin add such a header only after asking the server by a CORS preflight.
bool provesOwnRequest(const RequestHead& head) {
    if (head.hasOrigin) {
        return originMatchesHost(head);
    }
    return equalNoCase(head.fetchSite, "same-origin") || head.requestedWith;
}

// Decides whether the name a client used belongs to this server. Any literal address passes; a
// name must be in ownNames, so one that foreign DNS points at this machine is refused. A request
// without a Host, as HTTP/1.0 permits, passes.
bool hostIsServed(std::string_view host, const std::vector<std::string>& ownNames) {
    if (host.empty()) {
        return true;
    }
    std::string_view name;
    int port = 0;
    bool bracketed = false;
    if (!splitAuthority(host, &name, &port, &bracketed)) {
        return false;
    }
    // inet_pton needs a text that ends in NUL, which a view into the request does not give.
    const std::string text(name);
    in6_addr v6{};
    if (bracketed) {
        return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return true;
    }
    // "box.local." is the fully qualified spelling of "box.local". splitAuthority has already
    // refused an empty name, so back() has a character to read.
    if (name.back() == '.') {
        name.remove_suffix(1);
    }
    return std::any_of(ownNames.begin(), ownNames.end(),
                       [&](const std::string& own) { return !own.empty() && equalNoCase(name, own); });
}

// Asks the system's resolver, which may wait on DNS, so the result is better kept than fetched for
// each request. When a step fails, the names found up to then are returned, "localhost" at least.
std::vector<std::string> ownHostNames() {
    std::vector<std::string> names{"localhost"};
    char name[256] = {};
    // One byte less than the zeroed buffer holds is offered, so the name ends in NUL even if the
    // system cuts it short.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return names;
    }
    names.emplace_back(name);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) == 0 && found != nullptr) {
        // The canonical name lies in the resolver's list and must be copied before that list is
        // freed.
        if (found->ai_canonname != nullptr && std::string_view(found->ai_canonname) != name) {
            names.emplace_back(found->ai_canonname);
        }
        ::freeaddrinfo(found);
    }
    return names;
}

// The key is used as the text that was sent, not decoded: 24 characters and the 36 of RFC 6455's
// fixed text are hashed to 20 bytes, which become 28 Base64 characters.
std::string webSocketAccept(std::string_view key) {
    std::string input(key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    if (input.size() > 127) {
        input.resize(127);
    }
    CryptoPP::SHA1 sha;
    uint8_t digest[CryptoPP::SHA1::DIGESTSIZE];
    sha.CalculateDigest(digest, reinterpret_cast<const uint8_t*>(input.data()), input.size());
    std::string encoded;
    // The source owns the encoder and the encoder owns the sink, so nothing is deleted here. The
    // flag true pumps all the data within the constructor, so encoded is complete on the next
    // line; the final false turns off line breaks, which would split the reply's header.
    CryptoPP::StringSource source(digest, sizeof digest, true,
                                  new CryptoPP::Base64Encoder(new CryptoPP::StringSink(encoded), false));
    return encoded;
}

// Reads like atoi but saturates: text without a number gives 0, and reading stops at the first
// character that is no digit, so "12/ab" gives 12.
int32_t readDecimal(std::string_view text) {
    size_t p = 0;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r' ||
                               text[p] == '\v' || text[p] == '\f')) {
        ++p;
    }
    bool negative = false;
    if (p < text.size() && (text[p] == '-' || text[p] == '+')) {
        negative = text[p] == '-';
        ++p;
    }
    int64_t value = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
        value = value * 10 + (text[p] - '0');
        // Held at 2,147,483,648, the value cannot overflow however many digits follow. That is one
        // more than INT32_MAX so that INT32_MIN can still be reached; the final clamp brings the
        // positive case down to 2,147,483,647.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) {
            value = static_cast<int64_t>(INT32_MAX) + 1;
        }
        ++p;
    }
    value = negative ? -value : value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// Reads up to 16 hexadecimal digits, which fill 64 bits exactly. Empty, longer or malformed text
// gives 0, the PageId of a page that names none, rather than part of a number that might be
// another page's.
uint64_t readPageId(std::string_view text) {
    if (text.empty() || text.size() > 16) {
        return 0;
    }
    uint64_t id = 0;
    for (const char c : text) {
        // Setting bit 0x20 turns "A" to "F" into small letters, so "1F" and "1f" both give 31.
        const char lower = static_cast<char>(c | 0x20);
        const int digit = c >= '0' && c <= '9' ? c - '0' : lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
        if (digit < 0) {
            return 0;
        }
        id = id * 16 + static_cast<uint64_t>(digit);
    }
    return id;
}

// Addresses count instances from 1 and the result from 0: "/instance2/json" gives instance 1 and
// the target "/json". Without the prefix the target stays whole and the instance is 0, as it is
// for a number below 1.
InstanceTarget stripInstancePrefix(std::string_view target) {
    InstanceTarget out{target, 0};
    if (target.substr(0, 9) != "/instance") {
        return out;
    }
    target.remove_prefix(9);
    const int32_t n = readDecimal(target);
    out.instance = n >= 1 ? n - 1 : 0;
    while (!target.empty() && target.front() >= '0' && target.front() <= '9') {
        target.remove_prefix(1);
    }
    out.target = target;
    return out;
}

// Meant to be called again as bytes arrive: from two bytes on, needed says how many the whole
// header takes, and until they are there the status is not set to Complete and neither mask nor a
// real frame's length is filled in. The mask bit is reported in masked but not enforced, so
// judging it is up to the caller.
FrameHeader parseFrameHeader(const uint8_t* bytes, size_t size, bool fakeWebSocket) {
    FrameHeader h;
    if (size < 2) {
        return h;
    }
    h.fin = (bytes[0] & 0x80) != 0;
    h.masked = (bytes[1] & 0x80) != 0;
    const int code = bytes[1] & 0x7F;
    // A FAKEWEBSOCKET frame has a fixed form: two bytes, four of mask and eight of payload. Its
    // opcode and length fields are not consulted.
    if (fakeWebSocket) {
        h.opcode = 1;
        h.headerSize = 6;
        h.payloadLength = 8;
    } else {
        h.opcode = bytes[0] & 0x0F;
        // Two bytes, then none, two or eight of extended length, then four of mask: 6, 8 or 14.
        // The mask's four are counted whatever the mask bit says.
        h.headerSize = code == 126 ? 8 : code == 127 ? 14 : 6;
    }
    h.needed = h.headerSize;
    if (size < h.headerSize) {
        return h;
    }
    if (!fakeWebSocket) {
        if (code == 126) {
            // Lengths come with the high byte first: 0x01 0x2C is 300.
            h.payloadLength = (static_cast<uint64_t>(bytes[2]) << 8) | bytes[3];
        } else if (code == 127) {
            h.payloadLength = 0;
            for (int i = 2; i < 10; ++i) {
                h.payloadLength = (h.payloadLength << 8) | bytes[i];
            }
        } else {
            h.payloadLength = static_cast<uint64_t>(code);
        }
    }
    // In each form the mask is the last four bytes before the payload.
    std::memcpy(h.mask, bytes + h.headerSize - 4, 4);
    h.status = FrameHeader::Status::Complete;
    return h;
}

// Works in place, and a second pass with the same mask restores the bytes. The mask is counted
// from the start of payload, so a frame handled in pieces must be cut at multiples of four.
void unmask(uint8_t* payload, size_t length, const uint8_t mask[4]) {
    for (size_t i = 0; i < length; ++i) {
        payload[i] ^= mask[i & 3];
    }
}

// The caller's buffer must have room for 10 bytes, the longest form; the return value says how
// many were written. The mask bit stays 0, as RFC 6455 requires of a server. A length of 300 gives
// 126, 1, 44 after the first byte.
size_t buildFrameHeader(uint8_t flagsAndOpcode, uint64_t length, uint8_t* out) {
    out[0] = flagsAndOpcode;
    if (length <= 125) {
        out[1] = static_cast<uint8_t>(length);
        return 2;
    }
    if (length <= 65535) {
        out[1] = 126;
        out[2] = static_cast<uint8_t>(length >> 8);
        out[3] = static_cast<uint8_t>(length);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) {
        out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
    }
    return 10;
}

// Gives the inside of a JSON string; the quotes around it are the caller's.
std::string jsonEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes are negative and would pass for control characters; as
        // unsigned they are 0x80 or more and are copied unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            static const char* hex = "0123456789abcdef";
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out += hex[u >> 4];
                    out += hex[u & 15];
            }
        } else {
            out += c;
        }
    }
    return out;
}

// Each input character is replaced once, so the "&" of an entity just written is not escaped
// again; text escaped earlier would be. With both quote signs replaced, the result also fits
// inside a quoted attribute.
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Judges the text alone, without looking at the file system or decoding escapes, so a name must be
// decoded before it comes here. An empty name passes.
bool isSafeRelativePath(std::string_view name) {
    if (name.empty()) {
        return true;
    }
    if (name.front() == '/' || name.find('\\') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos || name.find(':') != std::string_view::npos) {
        return false;
    }
    size_t start = 0;
    while (start <= name.size()) {
        const size_t end = std::min(name.find('/', start), name.size());
        // Only a whole segment of two dots is refused: "a/../b" fails, while "a..b" and "..."
        // pass.
        if (name.substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace http
