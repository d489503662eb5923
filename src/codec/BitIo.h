#pragma once

#include <cstdint>
#include <vector>

// Bit streams of the coded payload sections: most significant bit first, each section starting on a
// byte boundary. The reader never reads past the bytes it was given.
namespace codec {

class BitReader {
public:
    BitReader(const uint8_t* data, uint32_t byteCount, uint32_t startBit = 0)
        : data(data), endBit(static_cast<uint64_t>(byteCount) * 8u), bit(startBit) {}

    // One bit; false (bit unchanged, position unchanged) when the section has no more bits.
    bool readBit(uint32_t& value) {
        if (bit >= endBit) {
            return false;
        }
        value = (data[bit >> 3] >> (7u - (bit & 7u))) & 1u;
        ++bit;
        return true;
    }

    // width bits (up to 32) as an unsigned number, most significant first. Bits past the end read as
    // 0 and the result is false; the position still moves on by width, so that the caller can report
    // how far the section would have reached.
    bool readBits(uint32_t width, uint32_t& value) {
        uint64_t v = 0;
        bool complete = true;
        for (uint32_t i = 0; i < width; ++i) {
            uint32_t b = 0;
            if (bit < endBit) {
                b = (data[bit >> 3] >> (7u - (bit & 7u))) & 1u;
            } else {
                complete = false;
            }
            ++bit;
            v = (v << 1) | b;
        }
        value = static_cast<uint32_t>(v);
        return complete;
    }

    uint64_t position() const { return bit; }
    uint64_t end() const { return endBit; }
    bool atEnd() const { return bit >= endBit; }
    // Bytes touched: a partly read last byte counts.
    uint64_t bytesUsed() const { return (bit + 7u) / 8u; }

private:
    const uint8_t* data;
    uint64_t endBit;
    uint64_t bit;
};

// The mirror of BitReader, for the sender side (stream source, tests).
class BitWriter {
public:
    void writeBits(uint64_t value, uint32_t width) {
        for (uint32_t i = width; i-- > 0;) {
            writeBit(static_cast<uint32_t>((value >> i) & 1u));
        }
    }
    void writeBit(uint32_t b) {
        if ((bitCount & 7u) == 0) {
            bytes.push_back(0);
        }
        if (b != 0) {
            bytes.back() |= static_cast<uint8_t>(0x80u >> (bitCount & 7u));
        }
        ++bitCount;
    }
    void writeByte(uint8_t b) { writeBits(b, 8); }
    uint64_t bitsWritten() const { return bitCount; }
    const std::vector<uint8_t>& data() const { return bytes; }
    std::vector<uint8_t> take() { return std::move(bytes); }

private:
    std::vector<uint8_t> bytes;
    uint64_t bitCount = 0;
};

}  // namespace codec
