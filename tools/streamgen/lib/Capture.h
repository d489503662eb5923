#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "Datagram.h"
#include "StreamSender.h"

// A stream captured to a file instead of sent: the datagrams in send order, each as a 2-byte big-endian
// length and its bytes, after the 8-byte mark "SNMXCAP1". Golden decode fixtures are kept in this form.
namespace streamgen {

inline constexpr char kCaptureMark[] = "SNMXCAP1";
inline constexpr size_t kCaptureMarkBytes = 8;
inline constexpr size_t kCaptureMaxDatagram = 65507;  // the largest UDP payload over IPv4

// Writes the datagrams runStream hands it. Foreign copies have no place in a capture: sendToPort fails.
class CaptureWriter final : public DatagramSink {
public:
    CaptureWriter() = default;
    ~CaptureWriter() override;
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;

    // Creates (or truncates) the file and writes the mark.
    bool open(const std::string& path, std::string& error);
    // Flushes and closes; false when a write failed on the way.
    bool close(std::string& error);

    bool send(std::span<const uint8_t> datagram) override;
    bool sendToPort(uint16_t port, std::span<const uint8_t> datagram) override;

    uint64_t writtenCount() const { return written; }

private:
    std::FILE* file = nullptr;
    uint64_t written = 0;
    bool failed = false;
};

// The datagrams of a capture file. False with a reason when the file cannot be read, lacks the mark or
// ends inside a record.
bool readCapture(const std::string& path, std::vector<Bytes>& datagrams, std::string& error);
// The same from bytes in memory.
bool parseCapture(std::span<const uint8_t> bytes, std::vector<Bytes>& datagrams, std::string& error);

}  // namespace streamgen
