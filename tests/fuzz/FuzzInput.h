#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "log/LogSink.h"

namespace fuzzing {

// Reads the fuzzer's bytes front to back; past the end every read yields zeros, so a target never has to
// check the length before it asks.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data(data), size(size) {}

    bool empty() const { return position >= size; }
    size_t remaining() const { return size - position; }

    uint8_t u8() { return position < size ? data[position++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
    bool flag() { return (u8() & 1) != 0; }

    // Up to count bytes, fewer at the end of the input.
    std::vector<uint8_t> bytes(size_t count) {
        const size_t n = count < remaining() ? count : remaining();
        std::vector<uint8_t> out(data + position, data + position + n);
        position += n;
        return out;
    }
    std::string text(size_t count) {
        const auto b = bytes(count);
        return std::string(b.begin(), b.end());
    }
    // A record of the form u16 little-endian length, then that many bytes.
    std::vector<uint8_t> record() { return bytes(u16()); }
    std::vector<uint8_t> rest() { return bytes(remaining()); }

private:
    const uint8_t* data;
    size_t size;
    size_t position = 0;
};

// A log sink that takes every record and keeps nothing: the log calls still format their texts, so a
// bad argument shows up, but the fuzzer does not wait on files.
class DiscardingSink final : public SonmarixLogger::LogSink {
public:
    void write(const char*, unsigned) override {}
    void consume(const SonmarixLogger::LogRecord&) override {}
    bool wantsLine() override { return false; }
    void flush() override {}
};

// Writes the little-endian u16 length and the bytes, the inverse of FuzzInput::record.
inline void appendRecord(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    const size_t n = bytes.size() < 0xFFFF ? bytes.size() : 0xFFFF;
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace fuzzing
