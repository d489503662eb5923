#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Datagram.h"

namespace {

using streamgen::Bytes;

std::string hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The same hand-packed headers the decoder's tests read: every form of the normal header.
TEST(Datagram, NormalHeadersOfEveryForm) {
    struct Case {
        const char* name;
        streamgen::NormalHeaderFields fields;
        uint32_t bits;
        const char* hex;
    };
    const auto make = [](uint8_t version, bool reset, bool diff, bool noQ, bool flag1, bool ext, uint32_t count,
                         uint32_t fraction, bool gain, uint32_t gainCode, uint32_t ts, uint16_t duration) {
        streamgen::NormalHeaderFields f;
        f.version = version;
        f.reset = reset;
        f.differenceCoded = diff;
        f.noQuadrature = noQ;
        f.flag1 = flag1;
        f.extended = ext;
        f.extCount = count;
        f.extFractionCode = fraction;
        f.gainPresent = gain;
        f.gainCode = gainCode;
        f.timestamp = ts;
        f.duration = duration;
        return f;
    };
    const Case cases[] = {
        {"v0", make(0, true, false, true, true, false, 0, 0, false, 0, 0xDEADBEEF, 0xA55A), 63, "0053bd5b7ddf4ab4"},
        {"v1 ext 0", make(1, false, true, false, false, false, 0, 0, false, 0, 0x12345678, 0x9ABC), 64,
         "0120123456789abc"},
        {"v2 ext 1", make(2, true, false, false, true, true, 0x1ABCD, 0xFFFFF, false, 0, 0x80000001, 2040), 101,
         "0243d5e6fffffc000000083fc0"},
        {"v3", make(3, false, false, false, false, false, 0, 0, false, 0, 0xFFFFFFFF, 65535), 65, "03007fffffffffff80"},
        {"v3 gain", make(3, false, false, true, false, false, 0, 0, true, 2047, 1000, 384), 76, "0310fff000003e801800"},
        {"v3 ext", make(3, true, true, true, true, true, 5, 524288, false, 0, 7, 1), 102, "03730002c000000000001c0004"},
        {"v3 ext gain", make(3, true, false, false, false, true, 0x1FFFF, 1, true, 1024, 0xCAFEBABE, 0x0102), 113,
         "0341ffff80000e00657f5d5f008100"},
        // version 0 has no extended bit, versions 0 to 2 no gain fields: such settings are not written
        {"v0 ignores ext and gain", make(0, true, false, true, true, true, 9, 9, true, 9, 0xDEADBEEF, 0xA55A), 63,
         "0053bd5b7ddf4ab4"},
        {"v1 ignores gain", make(1, false, true, false, false, false, 0, 0, true, 5, 0x12345678, 0x9ABC), 64,
         "0120123456789abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(streamgen::normalHeaderBits(c.fields), c.bits);
        EXPECT_EQ(hex(streamgen::writeNormalHeader(c.fields)), c.hex);
    }
}

TEST(Datagram, RecoveryHeader) {
    streamgen::RecoveryHeaderFields f;
    f.version = 2;
    f.timestamp = 0xFEDCBA98;
    f.duration = 2040;
    f.index = 3;
    f.k = 100;
    f.m = 20;
    EXPECT_EQ(hex(streamgen::buildRecoveryPacket(f, Bytes{0xAA, 0xBB})), "02ff6e5d4c03fc01b20a00aabb");
    f = {};
    f.version = 7;
    f.timestamp = 1;
    f.duration = 1;
    f.index = 255;
    f.k = 1;
    f.m = 255;
    f.reserved = 0x7F;
    EXPECT_EQ(hex(streamgen::writeRecoveryHeader(f)), "07800000008000ff80ffff");
}

TEST(Datagram, ResetBodyForms) {
    streamgen::NormalHeaderFields fields;
    fields.version = 3;
    fields.timestamp = 1;
    streamgen::ResetBodyFields body;
    for (size_t i = 0; i < body.block.size(); ++i) {
        body.block[i] = static_cast<uint8_t>(i);
    }
    body.block[4] = 0x01;
    const Bytes payload = {0xF0, 0xF1};

    // full form, no options
    Bytes packet = streamgen::buildResetPacket(fields, body, payload);
    ASSERT_EQ(packet.size(), 9u + 41u + 2u);
    EXPECT_NE(packet[1] & 0x40, 0) << "the reset bit";
    EXPECT_EQ(Bytes(packet.begin() + 9, packet.begin() + 50), Bytes(body.block.begin(), body.block.end()));
    EXPECT_EQ(packet[9 + 4], 0x01);

    // short form with extra bytes and ancillary data
    body.shortForm = true;
    body.extra = true;
    body.extraCode = 0x21;
    body.extraWord = 0x1234;
    body.ancillary = true;
    body.ancillaryData = Bytes(258, 0xAD);
    packet = streamgen::buildResetPacket(fields, body, payload);
    ASSERT_EQ(packet.size(), 9u + 33u + 3u + 2u + 258u + 2u);
    const Bytes sent(packet.begin() + 9, packet.begin() + 9 + 33);
    Bytes expected;
    for (int i = 0; i < 41; ++i) {
        if ((i >= 17 && i <= 20) || (i >= 35 && i <= 38)) {
            continue;
        }
        expected.push_back(i == 4 ? 0x71 : static_cast<uint8_t>(i));
    }
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(Bytes(packet.begin() + 42, packet.begin() + 47), (Bytes{0x21, 0x12, 0x34, 0x02, 0x01}));
    EXPECT_EQ(packet[47], 0xAD);
    EXPECT_EQ(Bytes(packet.end() - 2, packet.end()), payload);

    // a length field that lies
    body.ancillaryLengthOverride = 0xFFFF;
    packet = streamgen::buildResetPacket(fields, body, payload);
    EXPECT_EQ(Bytes(packet.begin() + 45, packet.begin() + 47), (Bytes{0xFF, 0xFF}));
}

TEST(Datagram, PacketsLaidOutAsRecoveryBlocks) {
    const auto packetOf = [](size_t n) {
        Bytes p(n, 0x5A);
        p[1] = 0x01;
        return p;
    };
    // 1,000 bytes in 1,024-byte blocks: 23 zeros and a count byte of 24; padding field 1
    Bytes block = streamgen::padToBlock(packetOf(1000), 1024);
    ASSERT_EQ(block.size(), 1024u);
    EXPECT_EQ(block[1], 0x01 | 0x04);
    EXPECT_EQ(Bytes(block.begin() + 1000, block.begin() + 1023), Bytes(23, 0));
    EXPECT_EQ(block[1023], 24);
    // 700 bytes: 322 zeros and the count 324 big-endian; padding field 2
    block = streamgen::padToBlock(packetOf(700), 1024);
    EXPECT_EQ(block[1], 0x01 | 0x08);
    EXPECT_EQ(Bytes(block.begin() + 700, block.begin() + 1022), Bytes(322, 0));
    EXPECT_EQ(block[1022], 0x01);
    EXPECT_EQ(block[1023], 0x44);
    // exact and longer packets keep a padding field of 0
    EXPECT_EQ(streamgen::padToBlock(packetOf(1024), 1024), packetOf(1024));
    EXPECT_EQ(streamgen::padToBlock(packetOf(1100), 1024), packetOf(1024));
    // one byte short: the count byte alone, 1
    block = streamgen::padToBlock(packetOf(1023), 1024);
    EXPECT_EQ(block[1], 0x05);
    EXPECT_EQ(block[1023], 1);
}

TEST(Datagram, CrcCheckValues) {
    const std::string digits = "123456789";
    const std::string abc = "abc";
    EXPECT_EQ(streamgen::crc8(Bytes(digits.begin(), digits.end())), 0xF4);
    EXPECT_EQ(streamgen::crc8(Bytes(abc.begin(), abc.end())), 0x5F);
    EXPECT_EQ(streamgen::crc8({}), 0x00);
}

TEST(Datagram, AesEncryptionKnownAnswer) {
    // FIPS-197, AES-128
    const auto key = *streamgen::keyFromHex("000102030405060708090a0b0c0d0e0f");
    Bytes block = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    streamgen::encryptBlocks(key, block.data(), block.size());
    EXPECT_EQ(hex(block), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST(Datagram, ProtectedDatagramLayout) {
    const auto key = *streamgen::keyFromHex("000102030405060708090a0b0c0d0e0f");
    // The check byte of packet bytes 11..ff, 4d is 0x00, so the first block is the FIPS plaintext.
    const Bytes packet = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                          0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x4d};
    EXPECT_EQ(hex(streamgen::protectPacket(packet, key)), "0269c4e0d86a7b0430d8cdb78070b4c55a4d");

    // Short packets: nothing is encrypted below 17 bytes of datagram; the check byte is the CRC.
    const Bytes tiny = {0x03, 0x10, 0x20};
    EXPECT_EQ(streamgen::protectPacket(tiny, key), (Bytes{0x03, streamgen::crc8(Bytes{0x10, 0x20}), 0x10, 0x20}));
    EXPECT_EQ(streamgen::protectPacket(tiny, key, 0xFF)[1], static_cast<uint8_t>(streamgen::crc8(Bytes{0x10, 0x20}) ^ 0xFF));
    EXPECT_EQ(streamgen::protectPacket(Bytes{0x02}, key), (Bytes{0x02, 0x00}));
    EXPECT_TRUE(streamgen::protectPacket(Bytes{}, key).empty());

    // 20-byte datagram: one block encrypted, three bytes in clear.
    Bytes longer(19);
    for (size_t i = 0; i < longer.size(); ++i) {
        longer[i] = static_cast<uint8_t>(0x30 + i);
    }
    const Bytes datagram = streamgen::protectPacket(longer, key);
    ASSERT_EQ(datagram.size(), 20u);
    EXPECT_EQ(Bytes(datagram.end() - 3, datagram.end()), Bytes(longer.end() - 3, longer.end()));
    Bytes block(datagram.begin() + 1, datagram.begin() + 17);
    Bytes plain = {streamgen::crc8(Bytes(longer.begin() + 1, longer.end()))};
    plain.insert(plain.end(), longer.begin() + 1, longer.begin() + 16);
    streamgen::encryptBlocks(key, plain.data(), plain.size());
    EXPECT_EQ(block, plain);
}

TEST(Datagram, KeyTextsAndFaults) {
    EXPECT_TRUE(streamgen::keyFromHex("00112233445566778899AABBCCDDEEFF").has_value());
    EXPECT_FALSE(streamgen::keyFromHex("00112233445566778899aabbccddeef").has_value());
    EXPECT_FALSE(streamgen::keyFromHex("00112233445566778899aabbccddeefg").has_value());

    const Bytes data = {1, 2, 3, 4, 5};
    EXPECT_EQ(streamgen::truncated(data, 2), (Bytes{1, 2}));
    EXPECT_EQ(streamgen::truncated(data, 10), data);

    std::mt19937_64 random(7);
    size_t shortest = 10'000;
    size_t longest = 0;
    for (int i = 0; i < 200; ++i) {
        const Bytes g = streamgen::garbageDatagram(random, 3, 40);
        shortest = std::min(shortest, g.size());
        longest = std::max(longest, g.size());
    }
    EXPECT_GE(shortest, 3u);
    EXPECT_LE(longest, 40u);
    EXPECT_LT(shortest, 10u);
    EXPECT_GT(longest, 30u);
}

}  // namespace
