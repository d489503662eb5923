#include "http/HttpProtocol.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace http {

namespace {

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

// The value of a header line named name (case-insensitive, at a line start); found reports whether the
// header was there at all.
std::string_view headerValue(std::string_view text, std::string_view name, bool* found) {
    size_t pos = 0;
    while ((pos = findNoCase(text, name, pos)) != std::string_view::npos) {
        const bool lineStart = pos > 0 && text[pos - 1] == '\n';
        size_t p = pos + name.size();
        if (lineStart && p < text.size() && text[p] == ':') {
            ++p;
            while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) {
                ++p;
            }
            size_t end = p;
            while (end < text.size() && text[end] != '\r' && text[end] != '\n') {
                ++end;
            }
            while (end > p && (text[end - 1] == ' ' || text[end - 1] == '\t')) {
                --end;
            }
            if (found != nullptr) {
                *found = true;
            }
            return text.substr(p, end - p);
        }
        pos += name.size();
    }
    if (found != nullptr) {
        *found = false;
    }
    return {};
}

}  // namespace

bool headComplete(std::string_view received) {
    return received.find("\r\n\r\n") != std::string_view::npos || received.find("\r\r") != std::string_view::npos;
}

RequestHead parseRequestHead(std::string_view text) {
    RequestHead head;
    text = text.substr(0, std::min(text.find('\0'), text.size()));
    size_t p = 0;
    if (startsWithNoCase(text, "GET")) {
        p = 3;
    } else if (startsWithNoCase(text, "POST")) {
        p = 4;
    } else {
        return head;
    }
    if (p >= text.size() || (text[p] != ' ' && text[p] != '\t')) {
        return head;
    }
    head.methodAccepted = true;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) {
        ++p;
    }
    size_t end = p;
    while (end < text.size() && !isTargetEnd(text[end])) {
        ++end;
    }
    head.target = text.substr(p, end - p);
    head.fakeWebSocket = head.target.substr(0, 13) == "FAKEWEBSOCKET";

    // The key: the first "Sec-WebSocket-Key" after the target, then blanks, tabs and colons.
    const size_t k = findNoCase(text, "Sec-WebSocket-Key", end);
    if (k != std::string_view::npos) {
        size_t v = k + 17;
        while (v < text.size() && (text[v] == ' ' || text[v] == '\t' || text[v] == ':')) {
            ++v;
        }
        size_t ve = v;
        while (ve < text.size() && !isTargetEnd(text[ve])) {
            ++ve;
        }
        head.webSocketKey = text.substr(v, ve - v);
    }
    const std::string_view headers = text.substr(end);
    head.origin = headerValue(headers, "Origin", &head.hasOrigin);
    head.host = headerValue(headers, "Host", nullptr);
    return head;
}

bool originMatchesHost(const RequestHead& head) {
    if (!head.hasOrigin) {
        return true;
    }
    std::string_view origin = head.origin;
    const size_t scheme = origin.find("://");
    if (scheme == std::string_view::npos) {
        return false;  // "null" and other opaque origins name no host of ours
    }
    origin.remove_prefix(scheme + 3);
    origin = origin.substr(0, origin.find('/'));
    if (origin.empty() || head.host.empty() || origin.size() != head.host.size()) {
        return false;
    }
    return startsWithNoCase(origin, head.host);
}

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
    CryptoPP::StringSource source(digest, sizeof digest, true,
                                  new CryptoPP::Base64Encoder(new CryptoPP::StringSink(encoded), false));
    return encoded;
}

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
        if (value > static_cast<int64_t>(INT32_MAX) + 1) {
            value = static_cast<int64_t>(INT32_MAX) + 1;
        }
        ++p;
    }
    value = negative ? -value : value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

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

FrameHeader parseFrameHeader(const uint8_t* bytes, size_t size, bool fakeWebSocket) {
    FrameHeader h;
    if (size < 2) {
        return h;
    }
    h.fin = (bytes[0] & 0x80) != 0;
    h.masked = (bytes[1] & 0x80) != 0;
    const int code = bytes[1] & 0x7F;
    if (fakeWebSocket) {
        h.opcode = 1;
        h.headerSize = 6;
        h.payloadLength = 8;
    } else {
        h.opcode = bytes[0] & 0x0F;
        h.headerSize = code == 126 ? 8 : code == 127 ? 14 : 6;
    }
    h.needed = h.headerSize;
    if (size < h.headerSize) {
        return h;
    }
    if (!fakeWebSocket) {
        if (code == 126) {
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
    std::memcpy(h.mask, bytes + h.headerSize - 4, 4);
    h.status = FrameHeader::Status::Complete;
    return h;
}

void unmask(uint8_t* payload, size_t length, const uint8_t mask[4]) {
    for (size_t i = 0; i < length; ++i) {
        payload[i] ^= mask[i & 3];
    }
}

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

std::string jsonEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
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
        if (name.substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace http
