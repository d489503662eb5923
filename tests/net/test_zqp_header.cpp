/*
 * Checks the ZQP packet parsers against bytes packed by hand, in the order a receiver would meet
 * them: the normal or recovery header, then the reset body with its optional parts, then the
 * arithmetic of wrapping timestamps. Header fields are packed as bits without byte alignment, so
 * one wrong width shifts everything after it, which is why the tables use values that show a
 * shift. Refusals are tested as closely as successes, including the lengths they report. Each test
 * stands alone and shares only the small byte-building helpers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/Timestamp.h"
#include "net/ZQPHeader.h"

namespace {

// Turns each pair of digits into one byte. An odd last digit is dropped without notice, and a pair
// without any hex digit makes std::stoul throw, so a mistyped table entry usually shows up in the
// size check or as an exception.
std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Hand-packed headers: every field's value and where its bits lie were worked out apart from the parser.
struct HeaderCase {
    const char* name;
    const char* hex;
    uint32_t headerLength;
    uint8_t version;
    bool reset, differenceCoded, noQuadrature, flag1, extended;
    uint32_t extCount, extFractionCode;
    uint32_t gainCode;  // 9999: no gain code, gain 1.0
    Timestamp timestamp;
    uint64_t duration;
};

// Worked example, "v3 ext 0 gain 1": 03 is the version and 10 sets noQuadrature. The next twelve
// bits, fff, are the gain-present bit and code 2047. Then come 32 bits 000003e8, timestamp 1000,
// and 16 bits 0180, duration 384. That makes 76 bits, rounded up to 10 bytes. In "v0" the flags
// byte 53 ends in a set bit, yet extended is false, because version 0 uses that bit for the
// timestamp.
const HeaderCase kHeaderCases[] = {
    // version 0: bit 15 is the timestamp's most significant bit; 63 bits in 8 bytes
    {"v0", "0053bd5b7ddf4ab4", 8, 0, true, false, true, true, false, 0, 0, 9999, 0xDEADBEEF, 0xA55A},
    // versions 1 and 2 without extension: timestamp in bytes 2-5, duration in bytes 6-7
    {"v1 ext 0", "0120123456789abc", 8, 1, false, true, false, false, false, 0, 0, 9999, 0x12345678, 0x9ABC},
    {"v2 ext 1", "0243d5e6fffffc000000083fc0", 13, 2, true, false, false, true, true, 0x1ABCD, 0xFFFFF, 9999,
     0x80000001, 2040},
    {"v3 ext 0 gain 0", "03007fffffffffff80", 9, 3, false, false, false, false, false, 0, 0, 9999, 0xFFFFFFFF, 65535},
    {"v3 ext 0 gain 1", "0310fff000003e801800", 10, 3, false, false, true, false, false, 0, 0, 2047, 1000, 384},
    {"v3 ext 1 gain 0", "03730002c000000000001c0004", 13, 3, true, true, true, true, true, 5, 524288, 9999, 7, 1},
    {"v3 ext 1 gain 1", "0341ffff80000e00657f5d5f008100", 15, 3, true, false, false, false, true, 0x1FFFF, 1, 1024,
     0xCAFEBABE, 0x0102},
};

TEST(ZQPHeader, HandPackedHeadersOfEveryFormParse) {
    for (const auto& c : kHeaderCases) {
        SCOPED_TRACE(c.name);
        const auto bytes = fromHex(c.hex);
        // Checks the table itself first, so a miscounted hex string isn't mistaken for a parser
        // error.
        ASSERT_EQ(bytes.size(), c.headerLength);
        ZQP::Header h;
        ASSERT_EQ(ZQP::parseHeader(bytes.data(), static_cast<uint32_t>(bytes.size()), h), ZQP::HeaderStatus::kOk);
        EXPECT_EQ(h.headerLength, c.headerLength);
        EXPECT_EQ(h.version, c.version);
        EXPECT_FALSE(h.recovery);
        EXPECT_EQ(h.reset, c.reset);
        EXPECT_EQ(h.differenceCoded, c.differenceCoded);
        EXPECT_EQ(h.noQuadrature, c.noQuadrature);
        EXPECT_EQ(h.padding, 0);
        EXPECT_EQ(h.flag1, c.flag1);
        EXPECT_EQ(h.extended, c.extended);
        if (c.extended) {
            EXPECT_EQ(h.extCount, c.extCount);
            // The floats are compared exactly, so this must do the same steps in the same order as
            // the parser; a rearranged formula could differ in the last bit. The largest code,
            // 0xFFFFF, gives 65536.0 and not a value just below it.
            EXPECT_EQ(h.extFraction, (static_cast<float>(c.extFractionCode) / 1048575.0f) * 65536.0f);
        } else {
            EXPECT_EQ(h.extCount, 0u);
            EXPECT_EQ(h.extFraction, 0.0f);
        }
        // 9999 can't be mistaken for a real code, since the gain field has eleven bits and ends at
        // 2047.
        if (c.gainCode == 9999) {
            EXPECT_EQ(h.gain, 1.0f);
        } else {
            // The code holds the square root of the gain, so 1024 gives about 0.5002 squared, or
            // 0.2502.
            const float root = static_cast<float>(c.gainCode) / 2047.0f;
            EXPECT_EQ(h.gain, root * root);
        }
        EXPECT_EQ(h.timestamp, c.timestamp);
        EXPECT_EQ(h.duration, c.duration);
    }
}

TEST(ZQPHeader, HeaderLengthTable) {
    struct Row {
        uint8_t version;
        bool extended, gainPresent;
        uint32_t bytes;
    };
    // The lengths follow from the bit counts: 16 for version and flags, 37 for the extension, 32
    // for the timestamp and 16 for the duration, plus one gain-present bit in version 3 and 11
    // more when a gain follows. Version 2 extended needs 101 bits, so 13 bytes; version 3 with
    // everything needs 113, so 15. Version 0 stays at 8 whatever the extension argument says.
    const Row rows[] = {
        {0, false, false, 8},  {0, true, true, 8},     {1, false, false, 8}, {2, false, false, 8},
        {1, true, false, 13},  {2, true, false, 13},   {3, false, false, 9}, {3, false, true, 10},
        {3, true, false, 13},  {3, true, true, 15},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ZQP::normalHeaderLength(r.version, r.extended, r.gainPresent), r.bytes)
            << "version " << int(r.version) << " extended " << r.extended << " gain " << r.gainPresent;
    }
}

TEST(ZQPHeader, GainCodesAndAbsentGain) {
    EXPECT_EQ(ZQP::gainFromCode(2047), 1.0f);
    EXPECT_EQ(ZQP::gainFromCode(0), 0.0f);
    // version 3 with gainPresent 0 (the "v3 ext 0 gain 0" bytes)
    const auto bytes = fromHex("03007fffffffffff80");
    ZQP::Header h;
    h.gain = 0.5f;  // the parser itself sets the default
    ASSERT_EQ(ZQP::parseHeader(bytes.data(), 9, h), ZQP::HeaderStatus::kOk);
    EXPECT_EQ(h.gain, 1.0f);
}

TEST(ZQPHeader, RefusalsAndBounds) {
    // 7 bytes: too small
    {
        const auto bytes = fromHex("0120123456789a");
        ZQP::Header h;
        EXPECT_EQ(ZQP::parseHeader(bytes.data(), 7, h), ZQP::HeaderStatus::kTooSmall);
        // Below the 8-byte minimum no length is worked out, so 0 here tells this refusal apart
        // from a truncated header, which reports the length it needs.
        EXPECT_EQ(h.headerLength, 0u);
    }
    // 8 bytes with version 4: newer version, nothing else read
    {
        const auto bytes = fromHex("0420123456789abc");
        ZQP::Header h;
        EXPECT_EQ(ZQP::parseHeader(bytes.data(), 8, h), ZQP::HeaderStatus::kNewerVersion);
        // The version is stored even though the packet is refused, so a caller can say which
        // version it met.
        EXPECT_EQ(h.version, 4);
        EXPECT_EQ(h.headerLength, 0u);
        EXPECT_EQ(h.timestamp, 0u);
    }
    // flags announce 15 bytes; every shorter length is refused and no byte past the end is read
    {
        const auto bytes = fromHex("0341ffff80000e00657f5d5f008100");
        // Starts at 8 because shorter input is refused as kTooSmall before the flags are looked
        // at.
        for (uint32_t n = 8; n < 15; ++n) {
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);  // exact size: ASan sees any overread
            ZQP::Header h;
            EXPECT_EQ(ZQP::parseHeader(cut.data(), n, h), ZQP::HeaderStatus::kTruncated) << n;
            // headerLength is filled in despite the refusal and gives the full size the flags call
            // for, not the bytes at hand.
            EXPECT_EQ(h.headerLength, 15u) << n;
        }
    }
}

TEST(ZQPHeader, RecoveryHeader) {
    // version 2, timestamp 0xFEDCBA98 from bit 9, duration 2040, index 3, k 100, m 20
    const auto bytes = fromHex("02ff6e5d4c03fc01b20a00");
    ZQP::RecoveryHeader h;
    ASSERT_TRUE(ZQP::isRecoveryPacket(bytes.data(), 11));
    ASSERT_TRUE(ZQP::parseRecoveryHeader(bytes.data(), 11, h));
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.timestamp, 0xFEDCBA98u);
    EXPECT_EQ(h.duration, 2040u);
    EXPECT_EQ(h.index, 3);
    EXPECT_EQ(h.k, 100);
    EXPECT_EQ(h.m, 20);
    EXPECT_EQ(h.headerLength, 11u);

    // reserved bits set are ignored; a version above 3 is taken as it is
    const auto other = fromHex("07800000008000ff80ffff");
    ZQP::RecoveryHeader o;
    ASSERT_TRUE(ZQP::parseRecoveryHeader(other.data(), 11, o));
    EXPECT_EQ(o.version, 7);
    EXPECT_EQ(o.timestamp, 1u);
    EXPECT_EQ(o.duration, 1u);
    EXPECT_EQ(o.index, 255);
    EXPECT_EQ(o.k, 1);
    EXPECT_EQ(o.m, 255);

    ZQP::RecoveryHeader shortOne;
    EXPECT_FALSE(ZQP::parseRecoveryHeader(bytes.data(), 10, shortOne));
    EXPECT_EQ(shortOne.version, 255);
    // The recovery mark sits in the second byte, so a single byte can't be recognised and must be
    // answered with false.
    EXPECT_FALSE(ZQP::isRecoveryPacket(bytes.data(), 1));
}

TEST(ZQPHeader, ExtraFactorCodes) {
    // Codes 0, 1 and 32 stand for themselves. Past 32 the factors outgrow their codes, 33 giving
    // 34 and 100 giving 640, which lets one byte reach 56,832.
    const std::pair<uint8_t, uint32_t> cases[] = {{0, 0},     {1, 1},     {32, 32},     {33, 34},    {64, 128},
                                                  {100, 640}, {128, 2048}, {255, 56832}};
    for (const auto& [code, factor] : cases) {
        EXPECT_EQ(ZQP::expandExtraFactor(code), factor) << int(code);
    }
}

// Builds a full 41-byte block in which the bytes count up from 0xA0, so a byte copied to the wrong
// place is noticed. Index 4 is the flags byte that decides which optional parts follow.
std::vector<uint8_t> resetBlock(uint8_t flags) {
    std::vector<uint8_t> block(41);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(0xA0 + i);
    }
    block[4] = flags;
    return block;
}

TEST(ZQPHeader, ResetBodyShortFormOnlyInVersion3) {
    // 33-byte short form: bytes 0-16, then 17-30 become 21-34, then 31-32 become 39-40
    std::vector<uint8_t> body(33);
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<uint8_t>(i + 1);
    }
    // Bit 0x40 selects the short form, and splitResetBody honours it only when the version passed
    // in is 3.
    body[4] = 0x40;
    ZQP::ResetBody out;
    uint32_t needed = 0;
    ASSERT_EQ(ZQP::splitResetBody(body.data(), 33, 3, out, needed), ZQP::BodyStatus::kOk);
    EXPECT_EQ(out.payloadOffset, 33u);
    // The result is always laid out as a full block, so later code can use one set of offsets.
    // Bytes 17-20 and 35-38 have no source in the short form and must come out as zero. For
    // example, block byte 21 is body[17], which holds 18, and block byte 40 is body[32], which
    // holds 33.
    for (int i = 0; i < 41; ++i) {
        uint8_t expected = 0;
        if (i <= 16) {
            expected = body[i];
        } else if (i >= 21 && i <= 34) {
            expected = body[i - 4];
        } else if (i >= 39) {
            expected = body[i - 8];
        }
        EXPECT_EQ(out.block[i], expected) << "block byte " << i;
    }

    // the same flag in version 2 means nothing: the full 41 bytes are consumed
    const auto full = resetBlock(0x40);
    ASSERT_EQ(ZQP::splitResetBody(full.data(), 41, 2, out, needed), ZQP::BodyStatus::kOk);
    EXPECT_EQ(out.payloadOffset, 41u);
    EXPECT_EQ(std::vector<uint8_t>(out.block, out.block + 41), full);
    EXPECT_FALSE(out.extraPresent);
    // Without extra bytes the factor is 1 and not 0, so multiplying by it changes nothing.
    EXPECT_EQ(out.extraFactor, 1u);
    EXPECT_EQ(out.extraWord, 0u);
}

TEST(ZQPHeader, ResetBodyExtraBytesAndAncillaryData) {
    // 0x30 joins two bits: 0x20 announces three extra bytes and 0x10 announces ancillary data. The
    // parts follow the block in that order, and the two multi-byte numbers have opposite byte
    // orders, so the values are chosen to come out differently if either is swapped.
    auto body = resetBlock(0x30);
    body.insert(body.end(), {255, 0x12, 0x34});  // extra code and big-endian word
    body.insert(body.end(), {0x00, 0x01});       // ancillary length 256, low byte first
    body.insert(body.end(), 256, 0xEE);
    body.insert(body.end(), {0x55, 0x66});  // payload
    ZQP::ResetBody out;
    uint32_t needed = 0;
    ASSERT_EQ(ZQP::splitResetBody(body.data(), static_cast<uint32_t>(body.size()), 2, out, needed),
              ZQP::BodyStatus::kOk);
    EXPECT_TRUE(out.extraPresent);
    EXPECT_EQ(out.extraFactor, 56832u);
    EXPECT_EQ(out.extraWord, 0x1234u);
    EXPECT_EQ(out.ancillaryLength, 256u);
    // The payload starts at 302, behind every optional part; the 0x55 found there shows that the
    // ancillary bytes were skipped exactly.
    EXPECT_EQ(out.payloadOffset, 41u + 3u + 2u + 256u);
    EXPECT_EQ(body[out.payloadOffset], 0x55);
}

TEST(ZQPHeader, ResetBodyPartsRunningPastTheEndAreRefused) {
    struct Case {
        const char* name;
        uint8_t version;
        uint8_t flags;
        std::vector<uint8_t> after;  // bytes after the block
        uint32_t blockBytes;
        uint32_t needed;
    };
    // needed counts up to the end of the first part that doesn't fit, not up to the end of the
    // whole body. With the ancillary length cut it is 41 + 2 = 43, as the data size isn't known
    // yet. Once the length 5 can be read, it becomes 41 + 2 + 5 = 48. The last case comes to
    // 65,573, which wouldn't fit in 16 bits.
    const Case cases[] = {
        {"block cut", 2, 0x00, {}, 40, 41},
        {"short block cut", 3, 0x40, {}, 32, 33},
        {"extra bytes cut", 2, 0x20, {1, 2}, 41, 44},
        {"ancillary length cut", 2, 0x10, {7}, 41, 43},
        {"ancillary data cut", 2, 0x10, {0x05, 0x00, 1, 2, 3, 4}, 41, 48},
        {"ancillary length 65535", 3, 0x70, {9, 0, 0, 0xFF, 0xFF}, 33, 33 + 3 + 2 + 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto block = resetBlock(c.flags);
        std::vector<uint8_t> body(block.begin(), block.begin() + c.blockBytes);
        if (c.blockBytes == 33) {  // the short form keeps its flags byte at index 4
            body[4] = c.flags;
        }
        body.insert(body.end(), c.after.begin(), c.after.end());
        ZQP::ResetBody out;
        uint32_t needed = 0;
        EXPECT_EQ(ZQP::splitResetBody(body.data(), static_cast<uint32_t>(body.size()), c.version, out, needed),
                  ZQP::BodyStatus::kTruncated);
        EXPECT_EQ(needed, c.needed);
    }
    // a body too short to hold the flags byte
    const uint8_t tiny[3] = {1, 2, 3};
    ZQP::ResetBody out;
    uint32_t needed = 0;
    // The flags byte is at index 4, so three bytes must be refused before the form of the block
    // can even be decided.
    EXPECT_EQ(ZQP::splitResetBody(tiny, 3, 3, out, needed), ZQP::BodyStatus::kTruncated);
}

// The flag bits that no version defines refuse a reset block; a bitrate field above the version's largest
// stands for that largest (576, or 1,000 in version 3), as an encoder may rely on.
TEST(ZQPHeader, ResetBlockFlagsAndBitrates) {
    struct Case {
        uint8_t version;
        uint16_t field;
        uint8_t flags;
        bool inRange;
        uint32_t bitrate;
    };
    // The two checks are independent: a flags byte that is refused, as in the last two rows, still
    // leaves the bitrate readable, and an oversized bitrate doesn't make the block out of range.
    for (const Case& c : std::vector<Case>{{2, 576, 0xF8, true, 576},
                                           {2, 577, 0x00, true, 576},
                                           {0, 0xFFFF, 0x00, true, 576},
                                           {1, 1000, 0x00, true, 576},
                                           {0, 1, 0x00, true, 1},
                                           {3, 1000, 0x48, true, 1000},
                                           {3, 1001, 0x00, true, 1000},
                                           {3, 0xFFFF, 0x00, true, 1000},
                                           {3, 0, 0x00, true, 0},
                                           {3, 256, 0x01, false, 256},
                                           {0, 320, 0x04, false, 320}}) {
        // The filler 0x80 is neither zero nor a plausible default, so a function that read a
        // neighbouring byte would give a wrong answer. The bitrate goes in high byte first: 577
        // becomes 0x02, 0x41.
        std::vector<uint8_t> block(ZQP::kResetBlockBytes, 0x80);
        block[2] = static_cast<uint8_t>(c.field >> 8);
        block[3] = static_cast<uint8_t>(c.field & 0xFF);
        block[4] = c.flags;
        EXPECT_EQ(ZQP::resetBlockInRange(block.data()), c.inRange) << int{c.version} << " " << c.field << " " << int{c.flags};
        EXPECT_EQ(ZQP::resetBitrate(block.data(), c.version), c.bitrate) << int{c.version} << " " << c.field;
    }
}

TEST(Timestamp, OrderAcrossTheWrap) {
    struct Case {
        Timestamp a, b;
        bool before;
    };
    // Two timestamps up to 2,880,000 apart, counted through the wrap if that is shorter, are
    // ordered by that short way; farther apart, the plain numeric order holds. 4,293,527,296 is
    // 1,440,000 below the wrap, so it lies exactly 2,880,000 before 1,440,000 and comes first. One
    // tick lower is too far, and the plain comparison turns the answer round.
    const Case cases[] = {
        {4'294'967'000u, 1'000, true},
        {1'000, 4'294'967'000u, false},
        {1'000, 3'000'000, true},
        {5, 5, false},
        {4'293'527'296u, 1'440'000, true},    // exactly 2,880,000 apart across the wrap: near
        {4'293'527'295u, 1'440'000, false},   // one more apart: plain order
        {1'440'000, 4'293'527'296u, false},
        {0, 4'294'967'295u, false},
        {4'294'967'295u, 0, true},
        {100, 3'000'000, true},                // near, no wrap
        {3'000'000, 100, false},
        {0, 2'880'001, true},                  // far apart: plain order
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timestampBefore(c.a, c.b), c.before) << c.a << " before " << c.b;
    }
    // The sum is exactly 2^32, which wraps to 0 instead of overflowing.
    EXPECT_EQ(timestampAdd(4'294'966'296u, 1'000), 0u);
    // Counted through the wrap: 296 ticks up to it and 1,000 after it, 1,296 in all.
    EXPECT_EQ(timestampDistance(1'000, 4'294'967'000u), 1'296u);
}

}  // namespace
