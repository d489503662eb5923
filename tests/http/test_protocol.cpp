#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/GuiRoutes.h"
#include "http/HttpProtocol.h"

namespace {

using namespace http;

TEST(Protocol, AcceptValueOfTheRfcSampleKey) {
    EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Protocol, ReadsTheMethodAndTheTarget) {
    const RequestHead get = parseRequestHead("get\t /x HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(get.methodAccepted);
    EXPECT_TRUE(get.methodGet);
    EXPECT_EQ(get.target, "/x");
    const RequestHead post = parseRequestHead("POST /y HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(post.methodAccepted);
    EXPECT_FALSE(post.methodGet);
    const RequestHead head = parseRequestHead("head /z HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(head.methodAccepted);
    EXPECT_TRUE(head.methodHead);
    EXPECT_FALSE(head.methodGet);
    EXPECT_EQ(head.target, "/z");
    EXPECT_FALSE(parseRequestHead("HEAD FAKEWEBSOCKET HTTP/1.0\r\n\r\n").fakeWebSocket);
    // Any other method is named as one (it gets 405); a line that begins with no method is not.
    for (const char* line : {"PUT / HTTP/1.0\r\n\r\n", "OPTIONS * HTTP/1.1\r\n\r\n", "GETX / HTTP/1.0\r\n\r\n",
                             "M-SEARCH\t* HTTP/1.1\r\n\r\n"}) {
        const RequestHead other = parseRequestHead(line);
        EXPECT_FALSE(other.methodAccepted) << line;
        EXPECT_TRUE(other.methodOther) << line;
    }
    for (const char* line : {" GET / HTTP/1.0\r\n\r\n", "GET", "\x16\x03\x01 x", "(GET) / HTTP/1.0\r\n\r\n", ""}) {
        const RequestHead none = parseRequestHead(line);
        EXPECT_FALSE(none.methodAccepted || none.methodOther) << line;
    }
    EXPECT_TRUE(parseRequestHead("GET FAKEWEBSOCKET HTTP/1.0\r\n\r\n").fakeWebSocket);
    EXPECT_FALSE(parseRequestHead("GET fakewebsocket HTTP/1.0\r\n\r\n").fakeWebSocket);
}

// Only a whole RFC 6455 handshake opens a WebSocket. The key's text anywhere but in a field of its own
// leaves a plain request: a page of another site may put it into a no-cors fetch's Accept value, and a
// plain request taken for a WebSocket would hold a worker for a minute.
TEST(Protocol, OnlyAWholeHandshakeIsAWebSocket) {
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::string version = "Sec-WebSocket-Version: 13\r\n";
    const std::string rest = upgrade + version;
    struct Case {
        std::string request;
        bool handshake;
    } cases[] = {
        {"GET /x HTTP/1.1\r\nHost: h\r\n" + rest + key + "\r\n", true},
        {"get /x HTTP/1.1\r\nupgrade:\tWebSocket \r\nconnection: keep-alive, Upgrade\r\n"
         "sec-websocket-key:  dGhlIHNhbXBsZSBub25jZQ==\r\nSEC-WEBSOCKET-VERSION: 13\r\n\r\n",
         true},
        // As Chromium sends it.
        {"GET /websocket HTTP/1.1\r\nHost: decoder:8080\r\nConnection: Upgrade\r\nPragma: no-cache\r\n"
         "Cache-Control: no-cache\r\nUpgrade: websocket\r\nOrigin: http://decoder:8080\r\nSec-WebSocket-Version: 13\r\n"
         "Accept-Encoding: gzip, deflate\r\nSec-WebSocket-Key: AQIDBAUGBwgJCgsMDQ4PEA==\r\n"
         "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n",
         true},
        // The key's text in another field's value, the target, a folded line, or behind the head.
        {"GET /st HTTP/1.1\r\nAccept: Sec-WebSocket-Key x\r\n\r\n", false},
        {"GET /st HTTP/1.1\r\n" + rest + "Accept: Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", false},
        {"GET /st HTTP/1.1\r\n" + rest + "Accept: x\r\n " + key + "\r\n", false},
        {"GET /st HTTP/1.1\r\n" + rest + "Accept: x\r\n\t" + key + "\r\n", false},
        {"GET /?Sec-WebSocket-Key:dGhlIHNhbXBsZSBub25jZQ== HTTP/1.1\r\n" + rest + "\r\n", false},
        {"GET /st HTTP/1.1 Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + rest + "\r\n", false},
        {"GET /st HTTP/1.1\r\n" + rest + "\r\n" + key + "\r\n", false},
        {"GET /st HTTP/1.1\r\n" + rest + "Sec-WebSocket-Key : dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", false},
        {"GET /st HTTP/1.1\r\n" + rest + "X-Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", false},
        // A field missing or not as the protocol has it.
        {"GET /x HTTP/1.1\r\n" + version + key + "\r\n", false},
        {"GET /x HTTP/1.1\r\nUpgrade: websocket\r\n" + version + key + "\r\n", false},
        {"GET /x HTTP/1.1\r\nConnection: Upgrade\r\n" + version + key + "\r\n", false},
        {"GET /x HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + version + key + "\r\n", false},
        {"GET /x HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n" + version + key + "\r\n", false},
        {"GET /x HTTP/1.1\r\nUpgrade: websocket\r\nConnection: upgraded\r\n" + version + key + "\r\n", false},
        {"GET /x HTTP/1.1\r\n" + upgrade + key + "\r\n", false},
        {"GET /x HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Version: 8\r\n" + key + "\r\n", false},
        {"GET /x HTTP/1.1\r\n" + rest + "\r\n", false},
        {"GET /x HTTP/1.1\r\n" + rest + "Sec-WebSocket-Key: x\r\n\r\n", false},
        {"GET /x HTTP/1.1\r\n" + rest + "Sec-WebSocket-Key: \r\n\r\n", false},
        // 20 bytes; 16 bytes without the padding; a character outside Base64.
        {"GET /x HTTP/1.1\r\n" + rest + "Sec-WebSocket-Key: MDEyMzQ1Njc4OWFiY2RlZmdoaWo=\r\n\r\n", false},
        {"GET /x HTTP/1.1\r\n" + rest + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n\r\n", false},
        {"GET /x HTTP/1.1\r\n" + rest + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZ!==\r\n\r\n", false},
        // The first field of a name counts.
        {"GET /x HTTP/1.1\r\n" + rest + "Sec-WebSocket-Key: x\r\n" + key + "\r\n", false},
        {"POST /x HTTP/1.1\r\n" + rest + key + "\r\n", false},
        {"GET FAKEWEBSOCKET HTTP/1.1\r\n" + rest + key + "\r\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isWebSocketHandshake(parseRequestHead(c.request)), c.handshake) << c.request;
    }
    EXPECT_EQ(parseRequestHead("GET /x HTTP/1.1\r\n" + rest + key + "\r\n").webSocketKey, "dGhlIHNhbXBsZSBub25jZQ==");
}

// Header fields are read by their names at a line start, never out of another field's value or a folded line.
TEST(Protocol, FieldsAreFoundByTheirNamesOnly) {
    const RequestHead h = parseRequestHead(
        "GET /x HTTP/1.1\r\nX-Note: Origin: http://evil.example\r\nAccept: x\r\n X-Requested-With: y\r\n"
        "Sec-Fetch-Site : same-origin\r\nhost: decoder:8080\r\n\r\nOrigin: http://evil.example\r\n");
    EXPECT_FALSE(h.hasOrigin);
    EXPECT_FALSE(h.requestedWith);
    EXPECT_TRUE(h.fetchSite.empty());
    EXPECT_EQ(h.host, "decoder:8080");
    EXPECT_FALSE(provesOwnRequest(h));
}

TEST(Protocol, HeadEndsAtAnEmptyLineOrTwoCarriageReturns) {
    EXPECT_TRUE(headComplete("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(headComplete("GET / HTTP/1.0\r\r"));
    EXPECT_FALSE(headComplete("GET / HTTP/1.0\r\n"));
    EXPECT_FALSE(headComplete("GET / HTTP/1.0\n\n"));
}

TEST(Protocol, OriginMustNameTheHostTheRequestWentTo) {
    struct Case {
        const char* request;
        bool passes;
    } cases[] = {
        {"GET /json HTTP/1.1\r\nHost: 10.0.0.5:8080\r\n\r\n", true},
        {"GET /json HTTP/1.1\r\nHost: 10.0.0.5:8080\r\nOrigin: http://10.0.0.5:8080\r\n\r\n", true},
        {"GET /json HTTP/1.1\r\nHost: Decoder.local:8080\r\nOrigin: HTTP://decoder.LOCAL:8080\r\n\r\n", true},
        {"GET /json HTTP/1.1\r\nHost: decoder\r\nOrigin: http://decoder:80\r\n\r\n", true},
        {"GET /json HTTP/1.1\r\nHost: decoder:80\r\nOrigin: http://decoder\r\n\r\n", true},
        {"GET /json HTTP/1.1\r\nHost: [::1]:8080\r\nOrigin: http://[::1]:8080\r\n\r\n", true},
        // The scheme counts: this server speaks plain HTTP, so no page of another scheme is its own.
        {"GET /json HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: evil://127.0.0.1:8080\r\n\r\n", false},
        {"GET /json HTTP/1.1\r\nHost: decoder.local:8080\r\nOrigin: https://decoder.local:8080\r\n\r\n", false},
        {"GET /json HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1\r\n\r\n", false},
        {"GET /json HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:8080\r\n\r\n", false},
        {"GET /json HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080/x\r\n\r\n", false},
        {"GET /json HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080@evil\r\n\r\n", false},
        {"GET /json HTTP/1.1\r\nHost: 1.2.3.4:8080\r\nOrigin: http://[1.2.3.4]:8080\r\n\r\n", false},
        {"GET /json HTTP/1.1\r\nHost: 10.0.0.5:8080\r\nOrigin: http://evil.example\r\n\r\n", false},
        {"GET /json HTTP/1.1\r\nHost: 10.0.0.5:8080\r\nOrigin: http://10.0.0.5:8081\r\n\r\n", false},
        {"GET /json HTTP/1.1\r\nHost: 10.0.0.5:8080\r\nOrigin: http://10.0.0.5:80800\r\n\r\n", false},
        {"GET /json HTTP/1.1\r\nHost: 10.0.0.5:8080\r\nOrigin: null\r\n\r\n", false},
        {"GET /json HTTP/1.1\r\nOrigin: http://10.0.0.5:8080\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(originMatchesHost(parseRequestHead(c.request)), c.passes) << c.request;
    }
}

TEST(Protocol, RequestsFromPagesOfOtherSitesAreKnown) {
    struct Case {
        const char* header;
        bool other;
    } cases[] = {
        {"", false},
        {"Sec-Fetch-Site: same-origin\r\n", false},
        {"Sec-Fetch-Site: none\r\n", false},
        {"Sec-Fetch-Site: cross-site\r\n", true},
        {"Sec-Fetch-Site: same-site\r\n", true},
        {"sec-fetch-site:Cross-Site \r\n", true},
    };
    for (const Case& c : cases) {
        const std::string request = std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n") + c.header + "\r\n";
        EXPECT_EQ(fromOtherSite(parseRequestHead(request)), c.other) << c.header;
    }
}

TEST(Protocol, OnlyIpLiteralsAndTheMachinesOwnNamesAreServed) {
    const std::vector<std::string> own = {"localhost", "decoder", "decoder.station.example"};
    struct Case {
        const char* host;
        bool served;
    } cases[] = {
        {"", true},
        {"127.0.0.1:8080", true},
        {"10.1.2.3", true},
        {"[::1]:8080", true},
        {"[fe80::1]", true},
        {"localhost:8080", true},
        {"LOCALHOST.:8080", true},
        {"decoder", true},
        {"Decoder.Station.Example:8080", true},
        {"evil.example:8080", false},
        {"decoder.evil.example", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.evil.example", false},
        {"[evil.example]:8080", false},
        {"127.0.0.1:80x", false},
        {"127.0.0.1:", true},
        {":8080", false},
        {"::1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hostIsServed(c.host, own), c.served) << c.host;
    }
    // The machine's own names come from the system; "localhost" is always one of them.
    const std::vector<std::string> names = ownHostNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "localhost");
}

TEST(Protocol, InstancePrefix) {
    struct Case {
        const char* target;
        const char* rest;
        int instance;
    } cases[] = {
        {"/instance3/json-1/", "/json-1/", 2}, {"/instance/json", "/json", 0}, {"/instance0/x", "/x", 0},
        {"/instance-3/x", "-3/x", 0},         {"/instance2/update5/", "/update5/", 1}, {"/update", "/update", 0},
        {"/Instance2/x", "/Instance2/x", 0},
    };
    for (const Case& c : cases) {
        const InstanceTarget t = stripInstancePrefix(c.target);
        EXPECT_EQ(t.target, c.rest) << c.target;
        EXPECT_EQ(t.instance, c.instance) << c.target;
    }
}

TEST(Protocol, DecimalsReadLikeAtoiButSaturate) {
    EXPECT_EQ(readDecimal("-1/"), -1);
    EXPECT_EQ(readDecimal("/"), 0);
    EXPECT_EQ(readDecimal("  +42x"), 42);
    EXPECT_EQ(readDecimal("99999999999"), INT32_MAX);
    EXPECT_EQ(readDecimal("-99999999999"), INT32_MIN);
}

// A GUI page's name for itself, as its requests and its leave carry it; anything else names no page.
TEST(Protocol, PageNamesAreUpToSixteenHexDigits) {
    EXPECT_EQ(readPageId("a1"), 0xA1u);
    EXPECT_EQ(readPageId("FFffFFff00000001"), 0xFFFFFFFF00000001u);
    EXPECT_EQ(readPageId(""), 0u);
    EXPECT_EQ(readPageId("1ffffffff00000001"), 0u) << "more than 64 bits";
    EXPECT_EQ(readPageId("12g4"), 0u);
    EXPECT_EQ(readPageId("-1"), 0u);
}

TEST(Protocol, ClientFrameHeaders) {
    // A masked ping with three bytes.
    const uint8_t ping[] = {0x89, 0x83, 1, 2, 3, 4};
    FrameHeader h = parseFrameHeader(ping, sizeof ping, false);
    EXPECT_EQ(h.status, FrameHeader::Status::Complete);
    EXPECT_EQ(h.opcode, 9);
    EXPECT_TRUE(h.masked);
    EXPECT_EQ(h.payloadLength, 3u);
    EXPECT_EQ(h.headerSize, 6u);
    // 200 bytes in the 16-bit form: the payload starts at 8.
    const uint8_t mid[] = {0x81, 0xFE, 0x00, 0xC8, 9, 9, 9, 9};
    h = parseFrameHeader(mid, 2, false);
    EXPECT_EQ(h.status, FrameHeader::Status::NeedMore);
    EXPECT_EQ(h.needed, 8u);
    h = parseFrameHeader(mid, sizeof mid, false);
    EXPECT_EQ(h.payloadLength, 200u);
    EXPECT_EQ(h.headerSize, 8u);
    // The 64-bit form announces anything; the reader must refuse it by size, not trust it.
    const uint8_t huge[] = {0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4};
    h = parseFrameHeader(huge, sizeof huge, false);
    EXPECT_EQ(h.payloadLength, UINT64_MAX);
    EXPECT_EQ(h.headerSize, 14u);
    // FAKEWEBSOCKET: 14 bytes, 8 of payload, always text.
    const uint8_t fake[] = {0x00, 0x80, 1, 2, 3, 4};
    h = parseFrameHeader(fake, sizeof fake, true);
    EXPECT_EQ(h.opcode, 1);
    EXPECT_EQ(h.payloadLength, 8u);
    EXPECT_EQ(h.headerSize, 6u);
}

TEST(Protocol, ServerFrameHeadersUseTheShortestLengthForm) {
    struct Case {
        uint64_t length;
        size_t size;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {125, 2, {0x81, 125}},
        {126, 4, {0x81, 126, 0x00, 0x7E}},
        {65535, 4, {0x81, 126, 0xFF, 0xFF}},
        {65536, 10, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        uint8_t out[10];
        ASSERT_EQ(buildFrameHeader(0x81, c.length, out), c.size);
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.size), c.bytes) << c.length;
    }
}

TEST(Protocol, EscapesAndPathChecks) {
    EXPECT_EQ(jsonEscape("a\"b\\c\nd\x01"), "a\\\"b\\\\c\\nd\\u0001");
    EXPECT_EQ(htmlEscape("<script>alert('x')</script>&\""), "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;");
    EXPECT_TRUE(isSafeRelativePath("index.html"));
    EXPECT_TRUE(isSafeRelativePath("sub/a..b.html"));
    EXPECT_FALSE(isSafeRelativePath("../settings.ini"));
    EXPECT_FALSE(isSafeRelativePath("a/../../b.html"));
    EXPECT_FALSE(isSafeRelativePath("a/.."));
    EXPECT_FALSE(isSafeRelativePath("/etc/passwd"));
    EXPECT_FALSE(isSafeRelativePath("a\\b.html"));
    EXPECT_FALSE(isSafeRelativePath("C:x.html"));
    EXPECT_FALSE(isSafeRelativePath(std::string_view("a\0b.html", 8)));
}

TEST(Protocol, UrlDecoding) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"%7B%22", "{\""}, {"%7b%22", "{\""}, {"%4a%4A", "JJ"}, {"a+b", "a b"}, {"x%", "x%"},
        {"x%4", "x@"},     {"a%zzb", "a"},    {"%00x", ""},
    };
    for (Case& c : cases) {
        std::string s = c.in;
        s.resize(urlDecodeInPlace(s.data(), s.size()));
        EXPECT_EQ(s, c.out) << c.in;
    }
}

}  // namespace
