#pragma once

#include <cstdint>

#include "net/Timestamp.h"

// Wire formats of the stream: the bit-packed headers of normal and recovery packets and the body of a
// reset packet up to its coded payload. Parsing here is pure: it reads only the bytes it is given and
// reports what is wrong as a status; the receiver turns the status into log lines.
namespace ZQP {

inline constexpr uint8_t kNewestVersion = 3;
inline constexpr uint32_t kMinNormalHeaderBytes = 8;
inline constexpr uint32_t kRecoveryHeaderBytes = 11;

// Parsed header of a normal packet. The default values are the prepared state a parse expects.
struct Header {
    uint8_t version = 0;
    bool recovery = false;
    bool reset = false;
    bool differenceCoded = false;
    bool noQuadrature = false;
    uint8_t padding = 0;  // 0 on the wire; inside a recovery row the count of pad-length bytes
    bool flag1 = false;
    bool extended = false;  // never set in version 0, whose bit 15 already belongs to the timestamp
    float extFraction = 0.0f;
    uint32_t extCount = 0;
    float gain = 1.0f;
    Timestamp timestamp = 0;
    uint64_t duration = 0;
    uint32_t headerLength = 0;  // 0 after a failed parse
};

// Parsed header of a recovery packet; version 255 until a parse fills it.
struct RecoveryHeader {
    uint8_t version = 255;
    Timestamp timestamp = 0;  // first normal packet of the row set
    uint64_t duration = 0;    // of each normal packet of the set
    uint8_t index = 0;
    uint8_t k = 0;
    uint8_t m = 0;
    uint32_t headerLength = 0;
};

enum class HeaderStatus {
    kOk,
    kTooSmall,       // fewer than 8 bytes
    kNewerVersion,   // version byte above 3; the other fields are not read
    kTruncated,      // the flags announce a header longer than the datagram
};

// Whether a datagram is a recovery packet: bit 8 set, and at least the two bytes that carry it.
inline bool isRecoveryPacket(const uint8_t* data, uint32_t length) { return length >= 2 && (data[1] & 0x80) != 0; }

// Header length in bytes for the given version and optional fields (the caller checks the version).
uint32_t normalHeaderLength(uint8_t version, bool extended, bool gainPresent);

// Fills header from data. On kTruncated the header length it would have needed is left in
// header.headerLength so that the report can name it; on every other failure headerLength is 0.
HeaderStatus parseHeader(const uint8_t* data, uint32_t length, Header& header);

// False for a datagram shorter than the 11-byte recovery header; the version is taken as it is.
bool parseRecoveryHeader(const uint8_t* data, uint32_t length, RecoveryHeader& header);

// extFraction as held in memory: (v / 1048575) * 65536 in single precision, in that order.
float extFractionFromCode(uint32_t code);

// Gain of a version-3 gain code: (g / 2047) squared in single precision.
float gainFromCode(uint32_t code);

// --- Reset packets ---------------------------------------------------------------------------------

inline constexpr uint32_t kResetBlockBytes = 41;
inline constexpr uint32_t kShortResetBlockBytes = 33;
inline constexpr uint32_t kResetFlagsIndex = 4;
inline constexpr uint8_t kResetFlagShortForm = 0x40;  // version 3 only
inline constexpr uint8_t kResetFlagExtra = 0x20;      // code byte and big-endian word follow the block
inline constexpr uint8_t kResetFlagAncillary = 0x10;  // little-endian length and that many bytes follow

// What the receiver takes from the body of a reset packet before the coded payload.
struct ResetBody {
    uint8_t block[kResetBlockBytes] = {};  // always the full form; the short form is widened with zeros
    bool extraPresent = false;
    uint32_t extraFactor = 1;
    uint32_t extraWord = 0;
    uint32_t ancillaryLength = 0;
    uint32_t payloadOffset = 0;  // inside the body
};

enum class BodyStatus {
    kOk,
    kTruncated,  // the block, the extra bytes, the ancillary length or the ancillary data run past the end
};

// Splits the body of a reset packet (the bytes after the header). On kTruncated, needed holds the body
// length the announced parts would have required (at least bodyLength + 1).
BodyStatus splitResetBody(const uint8_t* body, uint32_t bodyLength, uint8_t version, ResetBody& out,
                          uint32_t& needed);

// Whether the reset block sets none of the flag bits that no version defines (bits 2 to 0).
bool resetBlockInRange(const uint8_t* block);

// The largest bitrate a stream of the version decodes at: a larger bitrate field stands for this one.
inline constexpr uint32_t largestBitrate(uint32_t version) { return version >= 3 ? 1000u : 576u; }

// The bitrate field of a reset block, capped at the version's largest; 0 when the packet gives none.
inline uint32_t resetBitrate(const uint8_t* block, uint32_t version) {
    const uint32_t field = (static_cast<uint32_t>(block[2]) << 8) | block[3];
    return field < largestBitrate(version) ? field : largestBitrate(version);
}

// What a reset packet sets for its whole stream: the version, and so the decoder, and the bitrate, and so
// the quantizers and code books. The bitrate is 0 when the packet gives none.
struct StreamParameters {
    uint8_t version = 0;
    uint16_t bitrate = 0;
    bool operator==(const StreamParameters&) const = default;
};

// The rate factor that an extra code byte stands for: codes up to 32 stand for themselves, every
// threshold from 32 to 8,192 that the value passes doubles the part above it.
uint32_t expandExtraFactor(uint8_t code);

}  // namespace ZQP
