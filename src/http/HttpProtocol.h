#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The pieces of HTTP and WebSocket (RFC 6455) the server speaks, as pure functions over bytes, so that
// they can be tested and fuzzed without sockets.
namespace http {

inline constexpr size_t kRequestLimit = 32768;       // request head bytes read at most
inline constexpr size_t kReceiveBufferSize = 32896;  // request and WebSocket frame buffer
inline constexpr size_t kSendBufferSize = 526336;
inline constexpr size_t kSendHeadRoom = 18;
inline constexpr size_t kFlushThreshold = 524288;

// True once the bytes received so far hold the end of the head: CR LF CR LF, or two CRs in a row.
bool headComplete(std::string_view received);

// What the server looks at in a request head. Header fields are found by their names at the start of a
// line of the head (up to the first empty line), the name followed at once by ":"; a line that begins
// with a blank or a tab (an obsolete folded continuation) is no field. The first field of a name counts.
struct RequestHead {
    bool methodAccepted = false;  // GET, POST or HEAD (any case) followed by a blank or tab
    bool methodGet = false;       // the method is GET (any case)
    bool methodHead = false;      // the method is HEAD (any case): the reply of a GET without its body
    // The request line begins with another method (a token followed by a blank or tab): it gets 405.
    bool methodOther = false;
    std::string_view target;      // from after the method's blanks to the first blank, tab, CR, LF or NUL
    bool fakeWebSocket = false;   // the target begins with "FAKEWEBSOCKET" (GET or POST)
    // The fields of a WebSocket handshake, each empty without the field.
    std::string_view upgrade;
    std::string_view connection;
    std::string_view webSocketKey;
    std::string_view webSocketVersion;
    bool hasOrigin = false;
    std::string_view origin;
    std::string_view host;
    // What the browser says of the page that caused the request ("cross-site", "same-origin", ...);
    // empty from scripts and older browsers.
    std::string_view fetchSite;
    // An X-Requested-With header, whatever its value.
    bool requestedWith = false;
    // The page of a GUI key that sends the request (X-GUI-Page, see readPageId); empty without one.
    std::string_view guiPage;
};

// Reads the head in text (the request as received, up to the first NUL). Never fails: what is missing
// stays empty.
RequestHead parseRequestHead(std::string_view text);

// True for a WebSocket opening handshake as RFC 6455 has it: GET, "Upgrade" naming the token "websocket",
// "Connection" naming the token "upgrade" (both without regard to case), a "Sec-WebSocket-Key" of 24
// Base64 characters (16 bytes) and "Sec-WebSocket-Version: 13". Any other request is a plain one, whatever
// text it carries: a page of another site can put header text into a value of its own (a no-cors fetch's
// Accept), and a plain request must never become a connection that holds a worker.
bool isWebSocketHandshake(const RequestHead& head);

// True when a present Origin header names the server the request was sent to: scheme "http", and host and
// port those of the Host header (host without regard to case, a missing port read as 80). A request
// without Origin passes.
bool originMatchesHost(const RequestHead& head);

// True when the browser says the request comes from a page of another site (Sec-Fetch-Site "cross-site"
// or "same-site"): such a request changes nothing and reads nothing here.
bool fromOtherSite(const RequestHead& head);

// True when the request shows that it comes from the server's own pages or from a program that asked on
// purpose, as a request that changes something or fetches the widget table must: an Origin that names this
// server, the browser's word that the page is of this origin (Sec-Fetch-Site "same-origin"), or an
// X-Requested-With header, which a page of another site cannot add without a CORS preflight that this
// server never grants. For an image, a script, a frame, a GET form or a navigation from another site to a
// plain http:// name or LAN address a browser sends none of the three. "Sec-Fetch-Site: none" is no proof:
// the browser sends it for an address opened from another program (a link in a mail or a chat) as well as
// for one the user typed.
bool provesOwnRequest(const RequestHead& head);

// True when the Host header may reach a route: none at all, an IP literal of either family, or a DNS
// name of ownNames (without regard to case or a final dot). Any other name is one that a DNS rebinding
// pointed at this server.
bool hostIsServed(std::string_view host, const std::vector<std::string>& ownNames);

// The names a browser may call this machine by: "localhost", the host name and its canonical name
// (looked up once; no further name when the look-up fails).
std::vector<std::string> ownHostNames();

// The Sec-WebSocket-Accept value of a key: SHA-1 over the key and the protocol's GUID (the two cut to 127
// characters), in Base64 (28 characters).
std::string webSocketAccept(std::string_view key);

// The "/instance" prefix of a target: the target behind it and the instance index (N - 1 for N > 0, else 0).
struct InstanceTarget {
    std::string_view target;
    int instance = 0;
};
InstanceTarget stripInstancePrefix(std::string_view target);

// atoi: optional leading blanks, a sign, decimal digits; saturates at the 32-bit limits.
int32_t readDecimal(std::string_view text);
// A GUI page's name for itself: 1 to 16 hexadecimal digits; 0 for any other text.
uint64_t readPageId(std::string_view text);

// A client frame's header as far as the bytes given tell it.
struct FrameHeader {
    enum class Status { NeedMore, Complete };
    Status status = Status::NeedMore;
    size_t needed = 2;       // header bytes needed to go on (2, then 6, 8 or 14)
    int opcode = 0;
    bool fin = false;
    bool masked = false;
    uint64_t payloadLength = 0;
    size_t headerSize = 0;   // 6, 8 or 14 (the masking key is always read)
    uint8_t mask[4] = {};
};

// Decodes the header from the first bytes of a frame. FAKEWEBSOCKET frames are 14 bytes with an 8-byte
// payload and count as text frames.
FrameHeader parseFrameHeader(const uint8_t* bytes, size_t size, bool fakeWebSocket);

// XORs payload byte i with mask[i mod 4].
void unmask(uint8_t* payload, size_t length, const uint8_t mask[4]);

// Writes the header of an unmasked server frame (flags-and-opcode byte, then the length in the shortest
// form) into out (at least 10 bytes); returns its size.
size_t buildFrameHeader(uint8_t flagsAndOpcode, uint64_t length, uint8_t* out);

// Escapes text for a JSON string: quote, backslash and control characters.
std::string jsonEscape(std::string_view text);
// Escapes text for HTML content and attribute values.
std::string htmlEscape(std::string_view text);
// False for names that could leave the folder they are looked up in: "..", a backslash, a NUL, or an
// absolute path.
bool isSafeRelativePath(std::string_view name);

}  // namespace http
