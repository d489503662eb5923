#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <vector>

// Datagrams as an encoder sends them: the bit-packed headers of normal and recovery packets, the body of
// a reset packet, and the stream protection (CRC-8 check byte and AES-128 ECB). Payload bytes come from
// the caller. Everything here follows the wire format on its own, so the decoder's parsers can be
// checked against it.
namespace streamgen {

using Bytes = std::vector<uint8_t>;
using StreamKey = std::array<uint8_t, 16>;

// The header fields of a normal packet. Fields a version does not carry are not written: extended only
// in versions 1 to 3, gainPresent and gainCode only in version 3.
struct NormalHeaderFields {
    uint8_t version = 2;
    bool reset = false;
    bool differenceCoded = false;
    bool noQuadrature = false;
    uint8_t padding = 0;  // 2 bits, 0 on the wire; other values make a faulty packet
    bool flag1 = false;
    bool extended = false;
    uint32_t extCount = 0;         // 17 bits
    uint32_t extFractionCode = 0;  // 20 bits
    bool gainPresent = false;
    uint32_t gainCode = 2047;  // 11 bits
    uint32_t timestamp = 0;
    uint16_t duration = 0;
};

// The body of a reset packet before its payload.
struct ResetBodyFields {
    // The full 41-byte form. Byte 4 is the flags byte: the bits of the options below are added to it,
    // other bits are sent as given.
    std::array<uint8_t, 41> block{};
    bool shortForm = false;  // send the 33-byte form (bytes 17-20 and 35-38 left out) and set 0x40
    bool extra = false;      // set 0x20 and send the code byte and the big-endian word
    uint8_t extraCode = 0;
    uint16_t extraWord = 0;
    bool ancillary = false;  // set 0x10 and send the little-endian length and the data
    Bytes ancillaryData;
    // Used instead of the data's size when set, for faulty packets whose length field lies.
    int32_t ancillaryLengthOverride = -1;
};

struct RecoveryHeaderFields {
    uint8_t version = 2;
    uint32_t timestamp = 0;  // first normal packet of the row set
    uint16_t duration = 0;   // of each normal packet of the set
    uint8_t index = 0;
    uint8_t k = 0;
    uint8_t m = 0;
    uint8_t reserved = 0;  // 7 bits, ignored by receivers
};

// Header bits in use for these fields, and the header's length in bytes (the last byte may be partial).
uint32_t normalHeaderBits(const NormalHeaderFields& fields);
Bytes writeNormalHeader(const NormalHeaderFields& fields);

// A normal packet with the reset flag as the fields give it; the body is the payload.
Bytes buildNormalPacket(const NormalHeaderFields& fields, std::span<const uint8_t> payload);

// A reset packet: the reset flag is set, the body is the reset block with its options, then the payload.
Bytes buildResetPacket(NormalHeaderFields fields, const ResetBodyFields& body, std::span<const uint8_t> payload);

// The 11-byte recovery header followed by the recovery block.
Bytes writeRecoveryHeader(const RecoveryHeaderFields& fields);
Bytes buildRecoveryPacket(const RecoveryHeaderFields& fields, std::span<const uint8_t> block);

// A normal packet laid out as a block of blockBytes for the erasure code, as the encoder computes its
// recovery rows: a shorter packet is followed by zeros and ends in its padding count p = blockBytes - L
// (one byte when p < 256, else two bytes big-endian), and the header's 2-bit padding field (byte 1,
// bits 2-3) says how many bytes carry the count. A longer packet contributes its first blockBytes.
// Empty for an empty packet or a block too short for the count.
Bytes padToBlock(std::span<const uint8_t> packet, size_t blockBytes);

// CRC-8 with polynomial 0x07, initial value 0, no reflection, no final XOR.
uint8_t crc8(std::span<const uint8_t> bytes);

// AES-128 ECB encryption in place of the whole 16-byte blocks within length; a shorter tail stays.
void encryptBlocks(const StreamKey& key, uint8_t* data, size_t length);

// The protected datagram of a packet: byte 0, the CRC-8 of bytes 1.., bytes 1..; then the whole 16-byte
// blocks from byte 1 on encrypted. crcFlip is XORed into the check byte (non-zero makes a faulty one).
// An empty packet gives an empty datagram.
Bytes protectPacket(std::span<const uint8_t> packet, const StreamKey& key, uint8_t crcFlip = 0);

// 32 hexadecimal digits to key bytes; the test source takes its keys in the same form as an operator.
std::optional<StreamKey> keyFromHex(std::string_view text);

// --- Faulty datagrams ------------------------------------------------------------------------------

// The first length bytes (the whole datagram when it is shorter).
Bytes truncated(std::span<const uint8_t> datagram, size_t length);

// Random bytes of a random length in [minLength, maxLength].
Bytes garbageDatagram(std::mt19937_64& random, size_t minLength, size_t maxLength);

}  // namespace streamgen
