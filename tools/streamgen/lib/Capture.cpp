/*
 * Stores datagrams as length-prefixed records behind a fixed mark, and reads them back. A writer
 * must be opened before send accepts anything. A failed write is remembered until close, whose
 * result tells whether the capture is complete. For reading, readCapture loads the whole file and
 * parseCapture checks the mark and walks the records.
 */
#include "Capture.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace streamgen {

CaptureWriter::~CaptureWriter() {
    std::string ignored;
    // The outcome is lost here, so a caller who needs it must call close first.
    close(ignored);
}

bool CaptureWriter::open(const std::string& path, std::string& error) {
    std::string ignored;
    close(ignored);
    file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    written = 0;
    // A mark that cannot be written does not fail open; it shows up in close. The assignment also
    // clears a failure left from an earlier file.
    failed = std::fwrite(kCaptureMark, 1, kCaptureMarkBytes, file) != kCaptureMarkBytes;
    return true;
}

bool CaptureWriter::close(std::string& error) {
    if (file == nullptr) {
        return true;
    }
    // fclose flushes buffered data, so it can fail even after every fwrite succeeded. The pointer
    // is cleared either way because the stream may not be used again.
    const bool closed = std::fclose(file) == 0;
    file = nullptr;
    if (failed || !closed) {
        error = "writing the capture failed";
        return false;
    }
    return true;
}

bool CaptureWriter::send(std::span<const uint8_t> datagram) {
    // A refused datagram writes nothing and leaves failed alone, so the capture stays valid. The
    // limit also keeps the size within the two length bytes.
    if (file == nullptr || datagram.size() > kCaptureMaxDatagram) {
        return false;
    }
    const uint8_t length[2] = {static_cast<uint8_t>(datagram.size() >> 8), static_cast<uint8_t>(datagram.size())};
    if (std::fwrite(length, 1, 2, file) != 2 ||
        std::fwrite(datagram.data(), 1, datagram.size(), file) != datagram.size()) {
        failed = true;
        return false;
    }
    ++written;
    return true;
}

bool CaptureWriter::sendToPort(uint16_t, std::span<const uint8_t>) { return false; }

bool parseCapture(std::span<const uint8_t> bytes, std::vector<Bytes>& datagrams, std::string& error) {
    // After a failure the vector still holds the complete records found before the bad one.
    datagrams.clear();
    if (bytes.size() < kCaptureMarkBytes || std::memcmp(bytes.data(), kCaptureMark, kCaptureMarkBytes) != 0) {
        error = "not a capture file (no SNMXCAP1 mark)";
        return false;
    }
    size_t at = kCaptureMarkBytes;
    while (at < bytes.size()) {
        // at never passes the size, so this subtraction cannot wrap.
        if (bytes.size() - at < 2) {
            error = "capture ends inside a length at byte " + std::to_string(at);
            return false;
        }
        const size_t length = (static_cast<size_t>(bytes[at]) << 8) | bytes[at + 1];
        at += 2;
        if (bytes.size() - at < length) {
            // at has already moved past the length, so 2 is taken off to name the start of the
            // record.
            error = "capture ends inside the datagram at byte " + std::to_string(at - 2);
            return false;
        }
        datagrams.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                               bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return true;
}

bool readCapture(const std::string& path, std::vector<Bytes>& datagrams, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    if (!parseCapture(bytes, datagrams, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace streamgen
