#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace audiotest {

// The programmes the tests hand to sonmarix-streamgen: mono 16-bit PCM in the plain 44-byte header, the
// one form every reader takes. The header's fields are little-endian, as on every machine the tests run on.
inline void writeMonoWav16(const std::string& path, const std::vector<int16_t>& samples, double rate) {
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate) * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(bytes));
}

}  // namespace audiotest
