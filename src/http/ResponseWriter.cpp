/*
 * Turns replies into bytes on one connection's socket, as plain HTTP or as WebSocket frames. The
 * functions that build replies end in sendBytes, which either keeps the bytes while a hold is on
 * or passes them on through sendPlain, where a HEAD reply is cut, to sendOnWire. Collected text,
 * status bodies and stream chunks share one buffer, with room left in front of the payload for a
 * frame header. messageStarted carries over from call to call and decides whether the next frame
 * opens a message or continues one.
 */
#include "http/ResponseWriter.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "http/HttpProtocol.h"

namespace http {

// The buffer and the stop flag are kept by reference and must outlive the writer. The fill starts
// at kSendHeadRoom, not 0, so that a frame header fits in front of the collected text without
// moving it.
ResponseWriter::ResponseWriter(int socket, std::vector<uint8_t>& buffer, const std::atomic<bool>& stop,
                               std::chrono::milliseconds sendTimeout)
    : socket(socket), buffer(buffer), stop(stop), sendTimeout(sendTimeout), sendFill(kSendHeadRoom) {}

void ResponseWriter::sendHeld() {
    // The hold has to end first, or sendBytes would append the reply to held again.
    holding = false;
    std::string reply;
    reply.swap(held);
    sendBytes(reply.data(), reply.size());
}

void ResponseWriter::discardHeld() {
    held.clear();
    sendFill = kSendHeadRoom;
}

bool ResponseWriter::sendBytes(const void* data, size_t length) {
    if (holding) {
        held.append(static_cast<const char*>(data), length);
        return !failed;
    }
    // Held bytes returned above without using up this one chance, so a held reply gets its guard
    // lines when it is finally sent.
    if (!firstSendDone && length > 0) {
        firstSendDone = true;
        const std::string_view text(static_cast<const char*>(data), length);
        const size_t statusEnd = text.find("\r\n");
        // The status line must lie whole in this first send. For "HTTP/1.0 200 OK" the line break
        // is found at 15, so the guard lines go in at 17, ahead of the other head lines.
        if (!webSocket && text.starts_with("HTTP/") && statusEnd != std::string_view::npos &&
            text.substr(0, statusEnd).find(" 101 ") == std::string_view::npos) {
            std::string guarded;
            guarded.reserve(length + kFrameGuardLines.size());
            guarded.append(text.substr(0, statusEnd + 2));
            guarded.append(kFrameGuardLines);
            guarded.append(text.substr(statusEnd + 2));
            return sendPlain(guarded.data(), guarded.size());
        }
    }
    return sendPlain(data, length);
}

bool ResponseWriter::sendPlain(const void* data, size_t length) {
    if (!headOnly || webSocket) {
        return sendOnWire(data, length);
    }
    if (headEnded) {
        return !failed;
    }
    const std::string_view text(static_cast<const char*>(data), length);
    const std::string joined = headTail + std::string(text);
    const size_t end = joined.find("\r\n\r\n");
    if (end == std::string::npos) {
        // Three bytes are enough to recognise an end of head split between sends, and too few to
        // hold a whole one.
        headTail = joined.substr(joined.size() > 3 ? joined.size() - 3 : 0);
        return sendOnWire(data, length);
    }
    headEnded = true;
    // The position in joined counts the kept tail, which is already sent. With a tail of CR LF CR
    // and a text starting with LF, end is 0 and 0 + 4 - 3 = 1 byte still goes out.
    const size_t inText = end + 4 - headTail.size();
    return sendOnWire(data, inText);
}

bool ResponseWriter::sendOnWire(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    // One deadline covers the whole call; partial progress does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + sendTimeout;
    while (length > 0 && !failed) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, and
        // MSG_DONTWAIT leaves the waiting to the poll below.
        const ssize_t n = ::send(socket, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0 || stop.load()) {
                failed = true;
                break;
            }
            // Waits at most 200 ms at a time, so that a set stop flag is noticed long before a
            // long time-out runs out.
            pollfd pfd{socket, POLLOUT, 0};
            ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
            continue;
        }
        failed = true;
    }
    return !failed;
}

std::string ResponseWriter::okHeader(std::string_view contentType, bool cacheable) {
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type: ";
    head += contentType;
    head += "\r\n";
    head += cacheable ? "Cache-Control: max-age=3600\r\n"
                      : "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n";
    head += "\r\n";
    return head;
}

void ResponseWriter::sendOkHeader(std::string_view contentType, bool cacheable) {
    sendText(okHeader(contentType, cacheable));
}

void ResponseWriter::sendDataHead(std::string_view contentType, Readers readers) {
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type: ";
    head += contentType;
    head += "\r\n";
    if (readers == Readers::anySite) {
        head += kAnySiteLine;
    }
    head += "\r\n";
    sendText(head);
}

// Overwrites the h bytes before payloadStart, so that header and payload leave in one send.
void ResponseWriter::sendFrameInPlace(size_t payloadStart, size_t payloadEnd, uint8_t flagsAndOpcode) {
    uint8_t header[10];
    const size_t h = buildFrameHeader(flagsAndOpcode, payloadEnd - payloadStart, header);
    std::memcpy(buffer.data() + payloadStart - h, header, h);
    sendBytes(buffer.data() + payloadStart - h, payloadEnd - payloadStart + h);
}

void ResponseWriter::bufferText(std::string_view text) {
    // Longer than the buffer: it goes out in parts, so nothing is ever cut.
    while (text.size() > buffer.size() - kSendHeadRoom) {
        // A part put into an empty buffer fills it to kFlushThreshold - 1, one byte short of
        // forcing a flush.
        const size_t part = kFlushThreshold - kSendHeadRoom - 1;
        bufferText(text.substr(0, part));
        text.remove_prefix(part);
    }
    // The flush comes before the copy, so the newest text always stays in the buffer until a later
    // call or flushBuffer sends it.
    if (sendFill + text.size() >= kFlushThreshold) {
        if (webSocket) {
            sendFrameInPlace(kSendHeadRoom, sendFill, messageStarted ? 0x00 : 0x01);
            messageStarted = true;
        } else {
            sendBytes(buffer.data() + kSendHeadRoom, sendFill - kSendHeadRoom);
        }
        sendFill = kSendHeadRoom;
    }
    std::memcpy(buffer.data() + sendFill, text.data(), text.size());
    sendFill += text.size();
}

void ResponseWriter::flushBuffer(bool final) {
    if (webSocket) {
        // A reply that fits one frame goes out as 0x81; after earlier pieces the last one is 0x80,
        // a continuation with FIN.
        sendFrameInPlace(kSendHeadRoom, sendFill, static_cast<uint8_t>((messageStarted ? 0x00 : 0x01) | (final ? 0x80 : 0)));
        messageStarted = !final;
    } else {
        sendBytes(buffer.data() + kSendHeadRoom, sendFill - kSendHeadRoom);
    }
    sendFill = kSendHeadRoom;
}

void ResponseWriter::sendStatusPage(int code, std::string_view reason, std::string_view body, Readers readers,
                                    std::string_view extraHeaders) {
    if (!webSocket) {
        std::string text = "HTTP/1.0 " + std::to_string(code) + " " + std::string(reason) + "\r\nContent-Type: text/html\r\n";
        if (readers == Readers::anySite) {
            text += kAnySiteLine;
        }
        text += extraHeaders;
        text += "\r\n";
        text += body;
        sendText(text);
        return;
    }
    size_t start = kSendHeadRoom;
    // Rounds the body up to whole 16-bit words: 5 bytes become 6, the last being the zero written
    // below, while 6 stay 6 and the zero is not sent.
    const size_t length = (body.size() + 1) & ~static_cast<size_t>(1);
    std::memcpy(buffer.data() + start, body.data(), body.size());
    buffer[start + body.size()] = 0;
    // The code goes high byte first into the two bytes before the body, 404 as 0x01 0x94. Inside
    // an open message it is left out, and the body becomes that message's final continuation.
    if (!messageStarted) {
        start -= 2;
        buffer[start] = static_cast<uint8_t>(code >> 8);
        buffer[start + 1] = static_cast<uint8_t>(code);
    }
    sendFrameInPlace(start, kSendHeadRoom + length, messageStarted ? 0x80 : 0x82);
    messageStarted = false;
}

// Expects length bytes already written at streamData(). On plain HTTP, status and final have no
// effect, so the head must have been sent before.
void ResponseWriter::sendStreamChunk(size_t length, bool final, uint16_t status) {
    if (!webSocket) {
        sendBytes(streamData(), length);
        return;
    }
    size_t start = kStreamStart;
    // Only the first chunk carries the status, at bytes 34 and 35, right before the data at 36;
    // the frame header then ends at 34.
    if (!messageStarted) {
        start -= 2;
        buffer[start] = static_cast<uint8_t>(status >> 8);
        buffer[start + 1] = static_cast<uint8_t>(status);
    }
    sendFrameInPlace(start, kStreamStart + length,
                     static_cast<uint8_t>((messageStarted ? 0x00 : 0x02) | (final ? 0x80 : 0)));
    messageStarted = !final;
}

}  // namespace http
