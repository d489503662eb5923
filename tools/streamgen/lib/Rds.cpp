/*
 * Produces the RDS bit stream and packs such bits into a packet's section. A programme description
 * becomes a group of four 16-bit words, each word a 26-bit block with its checkword, and the bit
 * source hands these out bit by bit, loading another group when one is used up. Segment, position
 * in the group and last coded bit carry over from call to call, so bits must be drawn in stream
 * order.
 */
#include "Rds.h"

#include "codec/BitIo.h"

namespace streamgen {

namespace {

constexpr uint32_t kGenerator = 0x5B9;  // x^10 + x^8 + x^7 + x^5 + x^4 + x^3 + 1
constexpr unsigned kBlockBits = 26;
constexpr unsigned kGroupBits = 4 * kBlockBits;
constexpr uint16_t kNoAlternativeFrequencies = 0xE0CD;  // "no AF exists", then the filler code

}  // namespace

uint16_t rdsOffsetWord(RdsOffset offset) {
    switch (offset) {
        case RdsOffset::A:
            return 0x0FC;
        case RdsOffset::B:
            return 0x198;
        case RdsOffset::C:
            return 0x168;
        case RdsOffset::CPrime:
            return 0x350;
        case RdsOffset::D:
            return 0x1B4;
    }
    return 0;
}

uint16_t rdsCheckword(uint16_t information) {
    // Remainder of information(x) * x^10 divided by the generator.
    uint32_t v = static_cast<uint32_t>(information) << 10;
    // Each set bit is cleared by aligning the generator's top bit with it, which leaves only the
    // 10 remainder bits. Information 1 starts as 0x400 and ends as 0x1B9.
    for (int bit = kBlockBits - 1; bit >= 10; --bit) {
        if ((v >> bit) & 1u) {
            v ^= kGenerator << (bit - 10);
        }
    }
    return static_cast<uint16_t>(v & 0x3FF);
}

uint32_t rdsBlock(uint16_t information, RdsOffset offset) {
    return (static_cast<uint32_t>(information) << 10) | ((rdsCheckword(information) ^ rdsOffsetWord(offset)) & 0x3FFu);
}

std::array<uint16_t, 4> rdsGroup0A(const RdsProgramme& programme, unsigned segment) {
    segment &= 3u;
    std::string name = programme.ps.substr(0, 8);
    // Padding to 8 characters keeps both indexes below valid for each segment: the name RADIO in
    // segment 2 gives an O and a space, 0x4F20.
    name.resize(8, ' ');
    // Decoder identification: only its stereo bit (sent with segment 3) is set.
    const bool di = segment == 3;
    const uint16_t b = static_cast<uint16_t>((0u << 12) | (0u << 11) | ((programme.tp ? 1u : 0u) << 10) |
                                             ((programme.pty & 0x1Fu) << 5) | ((programme.ta ? 1u : 0u) << 4) |
                                             ((programme.music ? 1u : 0u) << 3) | ((di ? 1u : 0u) << 2) | segment);
    const uint16_t d = static_cast<uint16_t>((static_cast<uint8_t>(name[2 * segment]) << 8) |
                                             static_cast<uint8_t>(name[2 * segment + 1]));
    return {programme.pi, b, kNoAlternativeFrequencies, d};
}

RdsBitSource::RdsBitSource(RdsProgramme programme) : programme(std::move(programme)) {}

void RdsBitSource::loadGroup() {
    const auto words = rdsGroup0A(programme, segment);
    // Four groups in turn carry the whole name, two characters each.
    segment = (segment + 1) & 3u;
    blocks = {rdsBlock(words[0], RdsOffset::A), rdsBlock(words[1], RdsOffset::B), rdsBlock(words[2], RdsOffset::C),
              rdsBlock(words[3], RdsOffset::D)};
    bitInGroup = 0;
}

bool RdsBitSource::nextDataBit() {
    if (bitInGroup >= kGroupBits) {
        loadGroup();
    }
    const unsigned block = bitInGroup / kBlockBits;
    // Highest bit first: bit 30 of the group is bit 21 of block 1.
    const unsigned bit = kBlockBits - 1 - bitInGroup % kBlockBits;
    ++bitInGroup;
    return ((blocks[block] >> bit) & 1u) != 0;
}

bool RdsBitSource::nextBit() {
    // Differential coding: a data 1 flips the output and a 0 repeats it, so 1, 0, 1, 1 after a 0
    // gives 1, 1, 0, 1, and an inverted signal still decodes.
    lastCoded = lastCoded != nextDataBit();
    return lastCoded;
}

Bytes writeRdsSection(const RdsSectionFields& fields) {
    codec::BitWriter out;
    // The count field has 6 bits, so bits past the 63rd are dropped.
    const uint32_t count = static_cast<uint32_t>(fields.bits.size() > 63 ? 63 : fields.bits.size());
    out.writeBit(fields.headerBit7 ? 1u : 0u);
    out.writeBit(fields.headerBit6 ? 1u : 0u);
    out.writeBits(count, 6);
    out.writeBits(fields.phaseWord, 16);
    for (uint32_t i = 0; i < count; ++i) {
        out.writeBit(fields.bits[i] ? 1u : 0u);
    }
    return out.take();
}

}  // namespace streamgen
