/*
 * Builds packets field by field, pads them into erasure-code blocks, and turns a finished packet
 * into its protected datagram. The header writers feed the build functions, and protectPacket
 * comes last because it inserts a check byte and encrypts what follows. padToBlock therefore needs
 * the packet before protection, while byte 1 is still a header byte. Several inputs exist to make
 * deliberately faulty packets and are written as given.
 */
#include "Datagram.h"

#include <algorithm>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include "codec/BitIo.h"

namespace streamgen {

namespace {

// Field order and presence are decided only here, so normalHeaderBits counts exactly what
// writeNormalHeader emits. A version 0 header takes 63 bits; version 2 takes 64, or 101 when
// extended.
void writeNormalFields(codec::BitWriter& out, const NormalHeaderFields& f) {
    out.writeBits(f.version, 8);
    out.writeBits(0, 1);  // a normal packet
    out.writeBits(f.reset ? 1 : 0, 1);
    out.writeBits(f.differenceCoded ? 1 : 0, 1);
    out.writeBits(f.noQuadrature ? 1 : 0, 1);
    out.writeBits(f.padding, 2);
    out.writeBits(f.flag1 ? 1 : 0, 1);
    if (f.version != 0) {
        out.writeBits(f.extended ? 1 : 0, 1);
        if (f.extended) {
            out.writeBits(f.extCount, 17);
            out.writeBits(f.extFractionCode, 20);
        }
    }
    if (f.version == 3) {
        out.writeBits(f.gainPresent ? 1 : 0, 1);
        if (f.gainPresent) {
            out.writeBits(f.gainCode, 11);
        }
    }
    out.writeBits(f.timestamp, 32);
    out.writeBits(f.duration, 16);
}

void append(Bytes& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

uint32_t normalHeaderBits(const NormalHeaderFields& fields) {
    codec::BitWriter out;
    writeNormalFields(out, fields);
    return static_cast<uint32_t>(out.bitsWritten());
}

Bytes writeNormalHeader(const NormalHeaderFields& fields) {
    codec::BitWriter out;
    writeNormalFields(out, fields);
    return out.take();
}

Bytes buildNormalPacket(const NormalHeaderFields& fields, std::span<const uint8_t> payload) {
    Bytes packet = writeNormalHeader(fields);
    append(packet, payload);
    return packet;
}

Bytes buildResetPacket(NormalHeaderFields fields, const ResetBodyFields& body, std::span<const uint8_t> payload) {
    // fields is a copy, so the caller's reset flag does not change.
    fields.reset = true;
    Bytes packet = writeNormalHeader(fields);

    std::array<uint8_t, 41> block = body.block;
    // The flags are ORed into a copy of the block before any of it is appended, since byte 4 lies
    // in the first run sent. Bits the caller preset there survive even when the matching option is
    // off.
    if (body.shortForm) {
        block[4] |= 0x40;
    }
    if (body.extra) {
        block[4] |= 0x20;
    }
    if (body.ancillary) {
        block[4] |= 0x10;
    }
    if (body.shortForm) {
        // The runs cover bytes 0-16, 21-34 and 39-40: 17 + 14 + 2 = 33 bytes.
        append(packet, std::span(block).subspan(0, 17));
        append(packet, std::span(block).subspan(21, 14));
        append(packet, std::span(block).subspan(39, 2));
    } else {
        append(packet, block);
    }
    if (body.extra) {
        packet.push_back(body.extraCode);
        packet.push_back(static_cast<uint8_t>(body.extraWord >> 8));
        packet.push_back(static_cast<uint8_t>(body.extraWord & 0xFF));
    }
    if (body.ancillary) {
        // An override changes only the length field; the data still follows in full. A length of
        // 300 (0x012C) is sent as 2C 01.
        const uint32_t length = body.ancillaryLengthOverride >= 0 ? static_cast<uint32_t>(body.ancillaryLengthOverride)
                                                                   : static_cast<uint32_t>(body.ancillaryData.size());
        packet.push_back(static_cast<uint8_t>(length & 0xFF));
        packet.push_back(static_cast<uint8_t>((length >> 8) & 0xFF));
        append(packet, body.ancillaryData);
    }
    append(packet, payload);
    return packet;
}

Bytes writeRecoveryHeader(const RecoveryHeaderFields& fields) {
    codec::BitWriter out;
    out.writeBits(fields.version, 8);
    // This bit tells a recovery packet from a normal one, which writes 0 in the same place.
    out.writeBits(1, 1);
    out.writeBits(fields.timestamp, 32);
    out.writeBits(fields.duration, 16);
    out.writeBits(fields.index, 8);
    out.writeBits(fields.k, 8);
    out.writeBits(fields.m, 8);
    // These 7 bits bring the header to 88 bits, so the block after it starts on a byte boundary.
    out.writeBits(fields.reserved, 7);
    return out.take();
}

Bytes buildRecoveryPacket(const RecoveryHeaderFields& fields, std::span<const uint8_t> block) {
    Bytes packet = writeRecoveryHeader(fields);
    append(packet, block);
    return packet;
}

Bytes padToBlock(std::span<const uint8_t> packet, size_t blockBytes) {
    if (packet.size() < 2 || blockBytes < 2) {
        return {};
    }
    // A packet that fills the block exactly also ends here, with no count and its padding field
    // untouched.
    if (packet.size() >= blockBytes) {
        return Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(blockBytes));
    }
    const size_t pad = blockBytes - packet.size();
    // The count includes its own bytes. For a 1,000-byte block, a 900-byte packet has pad 100 and
    // ends in one byte, 0x64; a 700-byte packet has pad 300 and ends in 01 2C.
    const size_t countBytes = pad < 256 ? 1 : 2;
    if (pad < countBytes || pad > 0xFFFF) {
        return {};
    }
    Bytes block(packet.begin(), packet.end());
    block.resize(blockBytes, 0);
    // ORing gives the right number only if the packet's padding field was 0. One count byte sets
    // 0x04, two set 0x08.
    block[1] |= static_cast<uint8_t>(countBytes << 2);
    if (countBytes == 2) {
        block[blockBytes - 2] = static_cast<uint8_t>(pad >> 8);
    }
    block[blockBytes - 1] = static_cast<uint8_t>(pad & 0xFF);
    return block;
}

// Works from the top bit down, applying the polynomial whenever a 1 is shifted out. The single
// byte 0x01 gives 0x07, and empty input gives 0.
uint8_t crc8(std::span<const uint8_t> bytes) {
    uint8_t crc = 0x00;
    for (const uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80) != 0 ? static_cast<uint8_t>((crc << 1) ^ 0x07) : static_cast<uint8_t>(crc << 1);
        }
    }
    return crc;
}

void encryptBlocks(const StreamKey& key, uint8_t* data, size_t length) {
    length = length / 16 * 16;
    if (length == 0) {
        return;
    }
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption encryption;
    encryption.SetKey(key.data(), key.size());
    encryption.ProcessData(data, data, length);
}

Bytes protectPacket(std::span<const uint8_t> packet, const StreamKey& key, uint8_t crcFlip) {
    if (packet.empty()) {
        return {};
    }
    Bytes datagram;
    datagram.reserve(packet.size() + 1);
    datagram.push_back(packet[0]);
    // The CRC is taken over the plain bytes, so a receiver must decrypt before checking. Byte 0 is
    // neither covered by it nor encrypted.
    datagram.push_back(static_cast<uint8_t>(crc8(packet.subspan(1)) ^ crcFlip));
    append(datagram, packet.subspan(1));
    // The check byte counts towards the blocks. A 40-byte packet becomes 41 bytes, of which 32
    // after byte 0 are encrypted and the last 8 stay plain.
    const size_t encrypted = (datagram.size() - 1) / 16 * 16;
    encryptBlocks(key, datagram.data() + 1, encrypted);
    return datagram;
}

std::optional<StreamKey> keyFromHex(std::string_view text) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Checking the length first keeps both digit indexes below in range.
    if (text.size() != 32) {
        return std::nullopt;
    }
    StreamKey key{};
    for (size_t i = 0; i < key.size(); ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        key[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return key;
}

Bytes truncated(std::span<const uint8_t> datagram, size_t length) {
    // subspan requires a count within the span, hence the clamp.
    const auto kept = datagram.subspan(0, std::min(length, datagram.size()));
    return Bytes(kept.begin(), kept.end());
}

Bytes garbageDatagram(std::mt19937_64& random, size_t minLength, size_t maxLength) {
    // minLength must not exceed maxLength, as the distribution requires.
    std::uniform_int_distribution<size_t> lengths(minLength, maxLength);
    // Drawn as int because the standard distribution is not defined for 8-bit types.
    std::uniform_int_distribution<int> bytes(0, 255);
    Bytes datagram(lengths(random));
    for (auto& b : datagram) {
        b = static_cast<uint8_t>(bytes(random));
    }
    return datagram;
}

}  // namespace streamgen
