// The web server's readers of outside bytes: the request head (method, target, the WebSocket handshake's
// fields, Origin and Host), the instance prefix, the "/html/" name check, the whitelist text, a WebSocket frame header, the path check, and the
// JSON interface's decoder and tokenizer and the update path's group parser, on the decoder's own
// parameter tree with its GUI content, so that every kind's record and JSON member is reached.
//
// Requests without proof of where they come from are fuzzed as well: they may read, but must never
// change a value.
//
// Input: byte 0 chooses the reader; the rest is its input. Readers 6 and 7 build their request from
// the bytes: parameters by their index in the tree, numbers as signed 32-bit values, so that the
// extremes of every number reach every kind.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzInput.h"
#include "http/DiskFolder.h"
#include "http/GuiRoutes.h"
#include "http/GuiSessions.h"
#include "http/HttpProtocol.h"
#include "http/ResponseWriter.h"
#include "http/Whitelist.h"
#include "model/DecoderModelTestSupport.h"
#include "web/GuiContentProvider.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "http fuzz: %s\n", what);
    __builtin_trap();
}

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The decoder's tree, kept from run to run: a build takes far longer than a request.
struct Target {
    Target() {
        fixture.settings->logger().addSink(std::make_shared<fuzzing::DiscardingSink>());
        fixture.settings->logger().enable();
        session = sessions.create();
    }
    ParameterModel& model() { return *fixture.model; }
    // A parameter by its place in the tree.
    Param& param(uint32_t index) {
        const auto count = static_cast<uint32_t>(fixture.model->paramCount);
        return *fixture.model->params[index % count];
    }
    // A request as the server's GUI data route builds it; the low bit of `who` picks the remote control or
    // a browser session, bit 3 a request without proof of where it comes from.
    http::GuiRequest request(http::ResponseWriter& out, uint8_t who) {
        http::GuiRequest r;
        r.model = fixture.model.get();
        r.out = &out;
        r.sessions = &sessions;
        r.content = &content;
        r.clientSlot = (who & 1) != 0 ? session.clientSlot : http::GuiSessions::kRemoteSlot;
        r.persistent = (who & 2) != 0;
        r.changesAllowed = (who & 8) == 0;
        r.wavePeak = [](Param&) { return 16384.0f; };
        return r;
    }

    modeltest::DecoderFixture fixture;
    web::GuiContentProvider content;
    http::GuiSessions sessions{[] { return 12345; }};
    http::GuiSessions::Created session{};
    std::vector<uint8_t> sendBuffer = std::vector<uint8_t>(http::kSendBufferSize);
    std::atomic<bool> stop{false};
};

Target& target() {
    static Target t;
    return t;
}

void fuzzHead(std::string_view text) {
    const http::RequestHead h = http::parseRequestHead(text);
    for (const std::string_view field : {h.target, h.webSocketKey, h.origin, h.host, h.upgrade, h.connection,
                                         h.webSocketVersion, h.guiPage}) {
        if (!inside(field, text)) {
            fail("a head field points outside the request");
        }
    }
    if (!h.webSocketKey.empty() && http::webSocketAccept(h.webSocketKey).size() != 28) {
        fail("accept value is not 28 characters");
    }
    // Only a GET with every field of the handshake becomes a WebSocket.
    if (http::isWebSocketHandshake(h) && (!h.methodGet || h.fakeWebSocket || h.webSocketKey.size() != 24 ||
                                          h.webSocketVersion != "13" || h.upgrade.empty() || h.connection.empty())) {
        fail("a request without the handshake's fields was taken for one");
    }
    const bool matches = http::originMatchesHost(h);
    const bool proven = http::provesOwnRequest(h);
    if (proven && h.hasOrigin && !matches) {
        fail("a foreign origin passed as proof");
    }
    // "Sec-Fetch-Site: none" (an address opened from outside the browser) is no mark.
    std::string site(h.fetchSite);
    std::transform(site.begin(), site.end(), site.begin(), [](unsigned char c) { return std::tolower(c); });
    if (proven && !h.hasOrigin && !h.requestedWith && site != "same-origin") {
        fail("a request without any mark passed as proof");
    }
    if (!inside(h.fetchSite, text)) {
        fail("Sec-Fetch-Site points outside the request");
    }
    const http::InstanceTarget t = http::stripInstancePrefix(h.target);
    if (!inside(t.target, h.target) || t.instance < 0) {
        fail("instance prefix");
    }
    if (http::isServableFolderName(text)) {
        if (!http::isSafeRelativePath(text) || text.find("/.") != std::string_view::npos ||
            (!text.empty() && text.front() == '.')) {
            fail("a name with a hidden part passed the folder check");
        }
    }
    if (http::isSafeRelativePath(text)) {
        if (!text.empty() && text.front() == '/') {
            fail("an absolute path passed the path check");
        }
        if (text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
            fail("a backslash or NUL passed the path check");
        }
        size_t start = 0;
        while (start <= text.size()) {
            const size_t end = std::min(text.find('/', start), text.size());
            if (text.substr(start, end - start) == "..") {
                fail("a \"..\" segment passed the path check");
            }
            start = end + 1;
        }
    }
}

bool isWhitelistSeparator(char c) { return c == ' ' || c == ',' || c == ';' || c == '\0'; }

// The list never widens: every entry of the table is what its own text, parsed alone, gives, in the
// order of the text, and only texts made of digits, ".", "/" and "*" that end before the limit (or at it,
// with a separator after it) give one. Every dropped text is one of the text's entries.
void fuzzWhitelist(std::string_view text) {
    http::Whitelist w;
    std::vector<http::DroppedWhitelistEntry> dropped;
    w.parse(text, &dropped);
    if (w.count() < 1 || w.count() > http::Whitelist::kMaxEntries || w.entry(0).address != http::Whitelist::kLoopback ||
        w.entry(0).prefixLength != 32 || !w.allows(http::Whitelist::kLoopback)) {
        fail("whitelist table");
    }
    const size_t limit = http::Whitelist::kTextLimit;
    const size_t end = std::min(text.size(), limit);
    const bool wholeAtLimit = text.size() > limit && isWhitelistSeparator(text[limit]);
    int next = 1;
    size_t droppedSeen = 0;
    for (size_t i = 0; i < end;) {
        if (isWhitelistSeparator(text[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < end && !isWhitelistSeparator(text[j])) {
            ++j;
        }
        const std::string_view token = text.substr(i, j - i);
        if (j == end && text.size() >= limit && !wholeAtLimit) {
            // Cut by the limit: dropped and named as far as the text goes.
            if (droppedSeen >= dropped.size() || !dropped[droppedSeen].cut ||
                dropped[droppedSeen].text.substr(0, token.size()) != token) {
                fail("a cut whitelist entry was not dropped as cut");
            }
            ++droppedSeen;
            break;
        }
        http::Whitelist alone;
        alone.parse(token);
        if (alone.count() == 2) {
            if (token.find_first_not_of("0123456789./*") != std::string_view::npos) {
                fail("a whitelist entry with other characters was kept");
            }
            // Without a "/" only a whole dotted quad names addresses.
            if (token.find('/') == std::string_view::npos && std::count(token.begin(), token.end(), '.') != 3) {
                fail("a whitelist entry that is no whole quad and no range was kept");
            }
            if (next < w.count() && (w.entry(next).address != alone.entry(1).address ||
                                     w.entry(next).prefixLength != alone.entry(1).prefixLength)) {
                fail("a whitelist entry differs from its text parsed alone");
            }
            ++next;
        } else {
            if (droppedSeen >= dropped.size() || dropped[droppedSeen].cut || dropped[droppedSeen].text != token) {
                fail("an unreadable whitelist entry was not reported");
            }
            ++droppedSeen;
        }
        i = j;
    }
    if (std::min(next, http::Whitelist::kMaxEntries) != w.count() || droppedSeen != dropped.size()) {
        fail("whitelist entries unaccounted for");
    }
    // The messages that name the entries go into one log line each: within their room, and without a
    // character that would end the line or start another.
    for (const size_t room : {size_t{236}, size_t{510}}) {
        for (const std::string& m : {http::droppedEntriesMessage(dropped, room),
                                     http::everyAddressMessage(w.everyAddressEntries(), room)}) {
            if (m.size() > room) {
                fail("a whitelist message overruns its room");
            }
            for (const char c : m) {
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    fail("a whitelist message carries a control character");
                }
            }
        }
    }
}

void fuzzFrame(const uint8_t* data, size_t size, bool fake) {
    const http::FrameHeader h = http::parseFrameHeader(data, size, fake);
    if (h.status == http::FrameHeader::Status::Complete) {
        if (h.headerSize != 6 && h.headerSize != 8 && h.headerSize != 14) {
            fail("header size");
        }
        if (size < h.headerSize) {
            fail("complete with too few bytes");
        }
        // The server reads a payload only when it fits behind the header in the receive buffer.
        if (h.payloadLength <= http::kReceiveBufferSize - h.headerSize - 1 && size >= h.headerSize) {
            std::vector<uint8_t> payload(data + h.headerSize, data + size);
            http::unmask(payload.data(), payload.size(), h.mask);
        }
    } else if (h.needed > 14 || h.needed < 2) {
        fail("needed");
    }
}

void checkProof(const http::GuiRequest& request) {
    if (!request.changesAllowed && request.valueSet) {
        fail("a request without proof changed a value");
    }
    if (request.changesAllowed && request.changeRefused) {
        fail("a request with proof was refused");
    }
}

void fuzzJson(std::string_view text, uint8_t who) {
    Target& t = target();
    http::ResponseWriter out(-1, t.sendBuffer, t.stop, std::chrono::milliseconds(0));
    out.setWebSocket((who & 4) != 0);
    http::GuiRequest request = t.request(out, who);
    http::handleJson(request, "/json-1/" + std::string(text));
    checkProof(request);
    std::string copy(text);
    if (http::urlDecodeInPlace(copy.data(), copy.size()) > text.size()) {
        fail("decoding grew the text");
    }
}

void fuzzUpdate(std::string_view text, uint8_t who) {
    Target& t = target();
    http::ResponseWriter out(-1, t.sendBuffer, t.stop, std::chrono::milliseconds(0));
    out.setWebSocket((who & 4) != 0);
    http::GuiRequest request = t.request(out, who);
    http::handleUpdate(request, "/update-1/" + std::string(text));
    checkProof(request);
}

// Groups of numbers, each naming a parameter of the tree by its place: id, then up to 15 numbers.
void fuzzUpdateGroups(fuzzing::FuzzInput& in, uint8_t who) {
    std::string path;
    for (int group = 0; group < 8 && !in.empty(); ++group) {
        path += std::to_string(target().param(in.u16()).id);
        const int count = in.u8() % 16;
        for (int i = 0; i < count; ++i) {
            path += ',';
            path += std::to_string(static_cast<int32_t>(in.u32()));
        }
        path += '/';
    }
    fuzzUpdate(path, who);
}

// JSON objects whose members name parameters of the tree by their place, with a new value of the
// input's text (URL-encoded, so that any byte reaches the tokenizer as a character of the value).
void fuzzJsonMembers(fuzzing::FuzzInput& in, uint8_t who) {
    std::string object = "{";
    for (int member = 0; member < 4 && !in.empty(); ++member) {
        object += member == 0 ? "\"" : ",\"";
        object += std::to_string(target().param(in.u16()).id);
        object += "\":{";
        const uint8_t shape = in.u8();
        if ((shape & 1) != 0) {
            object += "\"new_value\":\"";
            for (const char c : in.text(in.u8() % 48)) {
                static const char* hex = "0123456789ABCDEF";
                const auto u = static_cast<unsigned char>(c);
                object += '%';
                object += hex[u >> 4];
                object += hex[u & 15];
            }
            object += '"';
        }
        if ((shape & 2) != 0) {
            object += (shape & 1) != 0 ? ",\"forced\":\"1\"" : "\"forced\":\"1\"";
        }
        object += '}';
    }
    object += '}';
    fuzzJson(object, who);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::FuzzInput in(data, size);
    const uint8_t choice = in.u8();
    const uint8_t* rest = size > 0 ? data + 1 : data;
    const size_t restSize = size > 0 ? size - 1 : 0;
    const std::string_view text(reinterpret_cast<const char*>(rest), restSize);
    switch (choice % 8) {
        case 0: fuzzHead(text); break;
        case 1: fuzzWhitelist(text); break;
        case 2: fuzzFrame(rest, restSize, false); break;
        case 3: fuzzFrame(rest, restSize, true); break;
        case 4: fuzzJson(text, static_cast<uint8_t>(choice >> 3)); break;
        case 5: fuzzUpdate(text, static_cast<uint8_t>(choice >> 3)); break;
        case 6: fuzzUpdateGroups(in, static_cast<uint8_t>(choice >> 3)); break;
        default: fuzzJsonMembers(in, static_cast<uint8_t>(choice >> 3)); break;
    }
    return 0;
}
