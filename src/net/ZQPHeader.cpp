/*
 * Decodes packet headers and reset bodies from raw bytes into plain structs, keeping no state
 * between calls. Both header parsers pull their fields through one BitReader in wire order, since
 * each read starts where the last one stopped and an optional field shifts all that follows.
 * splitResetBody works on the bytes after the header, so it needs the header length and version
 * that parseHeader found.
 */
#include "net/ZQPHeader.h"

#include <algorithm>
#include <cstring>

namespace ZQP {

namespace {

// Reads most-significant-bit-first fields that ignore byte boundaries. Reading past the end yields zero
// bits and marks the reader as overrun, so a caller checks once after the last field.
class BitReader {
public:
    BitReader(const uint8_t* data, uint32_t length) : data(data), length(length) {}

    // Takes at most 64 bits, in pieces that end at a byte boundary or at the last bit wanted. The
    // 20-bit field of an extended header starts at bit 33 and is built from 7 bits of byte 4, 8 of
    // byte 5 and 5 of byte 6.
    uint64_t read(unsigned bits) {
        uint64_t value = 0;
        unsigned taken = 0;
        while (taken < bits) {
            const unsigned n = std::min(bits - taken, 8u - bitIndex);
            uint8_t byte = 0;
            if (byteIndex < length) {
                byte = data[byteIndex];
            } else {
                // The position still advances past the end, which lets bytesUsed tell the length
                // the data would have needed.
                overrun = true;
            }
            const unsigned chunk = (static_cast<unsigned>(byte) >> (8u - bitIndex - n)) & ((1u << n) - 1u);
            value = (value << n) | chunk;
            taken += n;
            bitIndex += n;
            if (bitIndex == 8) {
                bitIndex = 0;
                ++byteIndex;
            }
        }
        return value;
    }

    bool flag() { return read(1) != 0; }

    // Bytes used so far, a started byte counting whole.
    uint32_t bytesUsed() const { return byteIndex + (bitIndex != 0 ? 1u : 0u); }
    bool overran() const { return overrun; }

private:
    const uint8_t* data;
    uint32_t length;
    uint32_t byteIndex = 0;
    unsigned bitIndex = 0;
    bool overrun = false;
};

}  // namespace

// The fixed fields take 63 bits, 8 bytes in version 0. Version 3 has 65 bits and 9 bytes without
// options, 63 + 1 + 37 + 1 + 11 = 113 bits and 15 bytes with both. The conditions must stay in
// step with parseHeader.
uint32_t normalHeaderLength(uint8_t version, bool extended, bool gainPresent) {
    // version, seven flag bits, [extended], [17 + 20], [gainPresent [+ 11]], timestamp, duration
    uint32_t bits = 8 + 7 + 32 + 16;
    if (version != 0) {
        bits += 1;
        if (extended) {
            bits += 17 + 20;
        }
    }
    if (version == 3) {
        bits += 1;
        if (gainPresent) {
            bits += 11;
        }
    }
    return (bits + 7) / 8;
}

float extFractionFromCode(uint32_t code) {
    return (static_cast<float>(code) / 1048575.0f) * 65536.0f;
}

// Squaring makes the steps finer near zero: code 1024 gives about 0.25, code 2047 exactly 1.
float gainFromCode(uint32_t code) {
    const float root = static_cast<float>(code) / 2047.0f;
    return root * root;
}

HeaderStatus parseHeader(const uint8_t* data, uint32_t length, Header& header) {
    header.headerLength = 0;
    if (length < kMinNormalHeaderBytes) {
        return HeaderStatus::kTooSmall;
    }
    header.version = data[0];
    if (header.version > kNewestVersion) {
        return HeaderStatus::kNewerVersion;
    }
    BitReader bits(data, length);
    bits.read(8);
    header.recovery = bits.flag();
    header.reset = bits.flag();
    header.differenceCoded = bits.flag();
    header.noQuadrature = bits.flag();
    header.padding = static_cast<uint8_t>(bits.read(2));
    header.flag1 = bits.flag();
    // Version 0 leaves extended, extCount and extFraction untouched, so the header passed in must
    // still hold its defaults.
    if (header.version != 0) {
        header.extended = bits.flag();
        if (header.extended) {
            header.extCount = static_cast<uint32_t>(bits.read(17));
            header.extFraction = extFractionFromCode(static_cast<uint32_t>(bits.read(20)));
        }
    }
    header.gain = 1.0f;
    // The version is tested first so that older versions consume no bit here: their next bit
    // already belongs to the timestamp.
    if (header.version == 3 && bits.flag()) {
        header.gain = gainFromCode(static_cast<uint32_t>(bits.read(11)));
    }
    header.timestamp = bits.read(32);
    header.duration = bits.read(16);
    header.headerLength = bits.bytesUsed();
    return bits.overran() ? HeaderStatus::kTruncated : HeaderStatus::kOk;
}

bool parseRecoveryHeader(const uint8_t* data, uint32_t length, RecoveryHeader& header) {
    if (length < kRecoveryHeaderBytes) {
        return false;
    }
    // The fields take 8 + 1 + 32 + 16 + 24 = 81 bits, which the 11 bytes checked above cover, so
    // overran is not asked.
    BitReader bits(data, length);
    header.version = static_cast<uint8_t>(bits.read(8));
    bits.read(1);
    header.timestamp = bits.read(32);
    header.duration = bits.read(16);
    header.index = static_cast<uint8_t>(bits.read(8));
    header.k = static_cast<uint8_t>(bits.read(8));
    header.m = static_cast<uint8_t>(bits.read(8));
    header.headerLength = kRecoveryHeaderBytes;
    return true;
}

// Code 40 passes one threshold and becomes 32 + 2 * 8 = 48. Code 100 grows through 168, 272, 416
// and 576 to 640 and stops below 1024. The largest code, 255, gives 56832.
uint32_t expandExtraFactor(uint8_t code) {
    uint32_t x = code;
    for (uint32_t threshold = 32; threshold <= 8192; threshold *= 2) {
        if (x > threshold) {
            x = threshold + 2 * (x - threshold);
        }
    }
    return x;
}

// Walks the optional parts in wire order and raises needed before each length check, so no part is
// read before it is known to be there. A full block with extra bytes and 10 ancillary bytes puts
// the payload at 41 + 3 + 2 + 10 = 56. After kTruncated, payloadOffset is 0 and out may be partly
// filled.
BodyStatus splitResetBody(const uint8_t* body, uint32_t bodyLength, uint8_t version, ResetBody& out,
                          uint32_t& needed) {
    std::memset(out.block, 0, sizeof(out.block));
    out.extraPresent = false;
    out.extraFactor = 1;
    out.extraWord = 0;
    out.ancillaryLength = 0;
    out.payloadOffset = 0;

    // The flags byte sits at the same place in both forms of the block.
    needed = kResetFlagsIndex + 1;
    if (bodyLength < needed) {
        return BodyStatus::kTruncated;
    }
    const bool shortForm = version == 3 && (body[kResetFlagsIndex] & kResetFlagShortForm) != 0;
    uint32_t offset = shortForm ? kShortResetBlockBytes : kResetBlockBytes;
    needed = offset;
    if (bodyLength < needed) {
        return BodyStatus::kTruncated;
    }
    if (shortForm) {
        // The short form leaves out two runs of four zero bytes.
        std::memcpy(out.block, body, 17);
        // Bytes 17 to 20 and 35 to 38 of the full block keep the zeros of the memset: 17 + 4 + 14
        // + 4 + 2 = 41.
        std::memcpy(out.block + 21, body + 17, 14);
        std::memcpy(out.block + 39, body + 31, 2);
    } else {
        std::memcpy(out.block, body, kResetBlockBytes);
    }

    const uint8_t flags = out.block[kResetFlagsIndex];
    if ((flags & kResetFlagExtra) != 0) {
        needed = offset + 3;
        if (bodyLength < needed) {
            return BodyStatus::kTruncated;
        }
        out.extraPresent = true;
        out.extraFactor = expandExtraFactor(body[offset]);
        out.extraWord = (static_cast<uint32_t>(body[offset + 1]) << 8) | body[offset + 2];
        offset += 3;
    }
    if ((flags & kResetFlagAncillary) != 0) {
        needed = offset + 2;
        if (bodyLength < needed) {
            return BodyStatus::kTruncated;
        }
        out.ancillaryLength = static_cast<uint32_t>(body[offset]) | (static_cast<uint32_t>(body[offset + 1]) << 8);
        offset += 2;
        needed = offset + out.ancillaryLength;
        if (bodyLength < needed) {
            return BodyStatus::kTruncated;
        }
        offset += out.ancillaryLength;
    }
    needed = offset;
    out.payloadOffset = offset;
    return BodyStatus::kOk;
}

bool resetBlockInRange(const uint8_t* block) { return (block[kResetFlagsIndex] & 0x07) == 0; }

}  // namespace ZQP
