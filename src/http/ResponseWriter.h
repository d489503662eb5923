#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Head lines that tell a browser to show the reply in a frame of the server's own pages only, so that a
// page of another site cannot lay the GUI under its own and lead the operator's clicks into it.
inline constexpr std::string_view kFrameGuardLines =
    "Content-Security-Policy: frame-ancestors 'self'\r\nX-Frame-Options: SAMEORIGIN\r\n";

// Who may read a reply from a script. The remote control (key -1) is driven from tools and pages of any
// site, and so are the replies that tell nothing of any GUI key (a missing page, a busy server): those are
// open to every site. A reply about a GUI key is for the server's own pages only, whether the key is open
// or not: a page of another site that could read one, or tell a readable one from another, could try keys
// until it found one in use.
enum class Readers { anySite, ownPages };
inline constexpr std::string_view kAnySiteLine = "Access-Control-Allow-Origin: *\r\n";
inline constexpr Readers readersOfKey(int64_t key) { return key == -1 ? Readers::anySite : Readers::ownPages; }

// Writes one connection's replies: plain texts and bytes, the "200 OK" head, a buffered text reply that
// leaves in pieces of at most 512 KiB (non-final WebSocket text frames), and the binary frames of status
// pages and update streams. Every send is completed (a short send goes on where it stopped) within the
// send time-out; a failed or timed-out send marks the connection broken and later sends do nothing.
// The first bytes sent on a connection that are an HTTP reply head (other than a WebSocket's 101) get the
// frame guard lines behind their status line, whichever route wrote the head.
class ResponseWriter {
public:
    // buffer: the worker's send buffer (kSendBufferSize bytes); stop: the server's stop flag.
    ResponseWriter(int socket, std::vector<uint8_t>& buffer, const std::atomic<bool>& stop,
                   std::chrono::milliseconds sendTimeout);

    void setWebSocket(bool on) { webSocket = on; }
    // A HEAD request: the reply goes out up to the empty line that ends its head, and no further.
    void setHeadOnly(bool on) { headOnly = on; }
    bool isWebSocket() const { return webSocket; }
    bool broken() const { return failed; }

    // While held, every send only adds its bytes to the reply in hand: a route builds its reply under the
    // server mutex, and the reply goes out once the mutex is released, so that a client that reads slowly
    // holds up no other. sendHeld sends what was kept and ends the hold.
    void holdReplies() { holding = true; }
    void sendHeld();
    // Drops what was kept and what bufferText collected, for a reply that is replaced by another (the hold
    // stays on).
    void discardHeld();

    bool sendBytes(const void* data, size_t length);
    bool sendText(std::string_view text) { return sendBytes(text.data(), text.size()); }
    // "HTTP/1.0 200 OK" with the content type and the caching lines.
    void sendOkHeader(std::string_view contentType, bool cacheable);
    static std::string okHeader(std::string_view contentType, bool cacheable);
    // The head of a GUI data reply ("/update", "/json"): "200 OK" with the content type, without caching
    // lines, readable by readers.
    void sendDataHead(std::string_view contentType, Readers readers);

    // Appends text; what was collected goes out first when the fill would reach the flush threshold.
    void bufferText(std::string_view text);
    // Sends what bufferText collected: on a WebSocket as a frame (text, or continuation inside an open
    // message), with FIN when final.
    void flushBuffer(bool final);

    // A status reply: a plain HTTP head and body, or one binary frame with the code in front. Extra header
    // lines (each ending in CRLF) go into the HTTP head only, and so does the line for readers.
    void sendStatusPage(int code, std::string_view reason, std::string_view body, Readers readers,
                        std::string_view extraHeaders = {});

    // Update streams: the words written by the caller from kSendHeadRoom on; the chunk [kSendHeadRoom,
    // end) goes out as a binary frame (status word in front of the first) or as plain bytes.
    uint8_t* streamData() { return buffer.data() + kStreamStart; }
    size_t streamCapacity() const { return buffer.size() - kStreamStart; }
    void sendStreamChunk(size_t length, bool final, uint16_t status);

    size_t fill() const { return sendFill; }
    static constexpr size_t kStreamStart = 36;

private:
    bool sendOnWire(const void* data, size_t length);
    // sendOnWire, but for a HEAD request only up to the end of the reply's head.
    bool sendPlain(const void* data, size_t length);
    // Sends the frame whose payload lies at [payloadStart, payloadEnd) of the buffer, header built in
    // front of it.
    void sendFrameInPlace(size_t payloadStart, size_t payloadEnd, uint8_t flagsAndOpcode);

    int socket;
    std::vector<uint8_t>& buffer;
    const std::atomic<bool>& stop;
    std::chrono::milliseconds sendTimeout;
    bool webSocket = false;
    bool failed = false;
    size_t sendFill;
    bool messageStarted = false;
    bool holding = false;
    bool firstSendDone = false;
    bool headOnly = false;
    bool headEnded = false;
    // The last bytes sent, for an end of the head that two sends split.
    std::string headTail;
    std::string held;
};

}  // namespace http
