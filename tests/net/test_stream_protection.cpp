#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Datagram.h"
#include "NetTestSupport.h"
#include "net/StreamKeys.h"
#include "net/StreamProtection.h"

namespace {

using nettest::CapturedConfig;
using nettest::contains;
using streamgen::Bytes;

constexpr const char* kFipsKey = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kKey1 = "00112233445566778899aabbccddeeff";
constexpr const char* kKey2 = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
// A refused key text's line, without what is wrong with the text.
constexpr const char* kBadKeyLine = "5:Failed to decode stream protection key: ";
constexpr const char* kNoKeyText = "Stream protection is on but no valid stream key is set - dropping all packets";

streamgen::StreamKey key(const char* text) { return *streamgen::keyFromHex(text); }

void protectionOn(SonmarixInstanceConfig& config, const std::string& current, const std::string& next) {
    config.settings.streamKey.set(current);
    config.settings.nextStreamKey.set(next);
    config.settings.settingFlags[kFlagStreamProtection].store(true);
}

Bytes packetOfLength(size_t n) {
    Bytes packet(n);
    for (size_t i = 0; i < n; ++i) {
        packet[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return packet;
}

// Runs decrypt on a copy; returns the result and the bytes it handed on.
std::pair<uint32_t, Bytes> decrypt(StreamDecryptor& decryptor, const Bytes& datagram) {
    std::vector<uint8_t> buffer(kDatagramCapacity);
    std::copy(datagram.begin(), datagram.end(), buffer.begin());
    const uint32_t n = decryptor.decrypt(buffer.data(), static_cast<uint32_t>(datagram.size()));
    return {n, Bytes(buffer.begin(), buffer.begin() + n)};
}

TEST(StreamProtection, CrcCheckValues) {
    CapturedConfig config;
    StreamProtector protector(*config);
    const std::string digits = "123456789";
    const std::string abc = "abc";
    EXPECT_EQ(protector.crc8(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xF4);
    EXPECT_EQ(protector.crc8(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()), 0x5F);
    EXPECT_EQ(protector.crc8(nullptr, 0), 0x00);
}

// FIPS-197 AES-128: key 000102..0f encrypts 00112233..ff to 69c4e0d8..5a. As a protected datagram the
// plaintext block is the check byte 0x00 and packet bytes 11..ff; the clear tail byte 0x4d makes the CRC of
// the packet's bytes 0x00.
TEST(StreamProtection, DecryptsTheFips197KnownAnswer) {
    CapturedConfig config;
    protectionOn(*config, kFipsKey, "");
    StreamDecryptor decryptor(*config);
    const Bytes datagram = {0x02, 0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8,
                            0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a, 0x4d};
    const auto [n, packet] = decrypt(decryptor, datagram);
    ASSERT_EQ(n, 17u);
    const Bytes expected = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                            0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x4d};
    EXPECT_EQ(packet, expected);
}

TEST(StreamProtection, ProtectionOffPassesEveryLengthUnchanged) {
    CapturedConfig config;
    config->settings.streamKey.set(kKey1);
    StreamDecryptor decryptor(*config);
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{17}, size_t{4096}}) {
        const Bytes datagram = packetOfLength(n);
        const auto [length, out] = decrypt(decryptor, datagram);
        EXPECT_EQ(length, n);
        EXPECT_EQ(out, datagram);
    }
}

TEST(StreamProtection, RoundTripOfTheSourcesDatagramsAtEveryBlockBoundary) {
    CapturedConfig config;
    protectionOn(*config, kKey1, "");
    StreamDecryptor decryptor(*config);
    std::vector<size_t> lengths;
    for (size_t n = 1; n <= 70; ++n) {
        lengths.push_back(n);
    }
    lengths.push_back(4095);  // the longest packet whose datagram fits a slot
    for (const size_t n : lengths) {
        const Bytes packet = packetOfLength(n);
        const Bytes datagram = streamgen::protectPacket(packet, key(kKey1));
        ASSERT_EQ(datagram.size(), n + 1);
        const auto [length, out] = decrypt(decryptor, datagram);
        EXPECT_EQ(length, n) << "packet of " << n;
        EXPECT_EQ(out, packet) << "packet of " << n;
    }
}

TEST(StreamProtection, ShortDatagramsAndCheckByteFailures) {
    CapturedConfig config;
    protectionOn(*config, kKey1, "");
    StreamDecryptor decryptor(*config);
    EXPECT_EQ(decrypt(decryptor, {}).first, 0u);
    EXPECT_EQ(decrypt(decryptor, {0x02}).first, 0u);
    // Two bytes: nothing encrypted, the CRC of no bytes is 0.
    EXPECT_EQ(decrypt(decryptor, {0x02, 0x00}).first, 1u);
    EXPECT_EQ(decrypt(decryptor, {0x02, 0x01}).first, 0u);
    // A wrong check byte, and the right datagram under another key.
    const Bytes packet = packetOfLength(40);
    EXPECT_EQ(decrypt(decryptor, streamgen::protectPacket(packet, key(kKey1), 0x01)).first, 0u);
    EXPECT_EQ(decrypt(decryptor, streamgen::protectPacket(packet, key(kKey2))).first, 0u);
    // Failures change nothing: the right datagram still passes.
    EXPECT_EQ(decrypt(decryptor, streamgen::protectPacket(packet, key(kKey1))).first, 40u);
    EXPECT_EQ(config->settings.streamKey.get(), kKey1);
    const auto lines = config.takeLines();
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(kKey1), std::string::npos) << "a key reached the log: " << line;
    }
}

TEST(StreamProtection, KeyTextForms) {
    struct Case {
        std::string text;
        bool accepted;
        const char* fault;  // what the report says is wrong with a refused text
    };
    const std::string k32 = kKey2;
    const Case cases[] = {
        {k32, true, ""},
        {"F0E1D2C3B4A5968778695A4B3C2D1E0F", true, ""},
        {k32 + " anything after a blank", true, ""},
        {k32.substr(0, 31), false, "it has 31 hexadecimal digits, a key has 32"},
        {k32 + "0", false, "it has 33 hexadecimal digits, a key has 32"},
        // As long as a key, but not hexadecimal: its length is not what is wrong.
        {k32.substr(0, 10) + "g" + k32.substr(11), false, "character 11 is not a hexadecimal digit (0-9, a-f)"},
        {k32.substr(0, 30), false, "it has 30 hexadecimal digits, a key has 32"},
        {"", false, "it is empty"},
    };
    CapturedConfig config;
    StreamProtector protector(*config);
    for (const auto& c : cases) {
        SCOPED_TRACE('"' + c.text + '"');
        StreamKeyBytes bytes{};
        EXPECT_EQ(decodeStreamKeyText(c.text, bytes), c.accepted);
        EXPECT_EQ(streamKeyTextFault(c.text), c.fault);
        EXPECT_EQ(protector.isValidKey(c.text), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(encodeStreamKeyText(bytes), "f0e1d2c3b4a5968778695a4b3c2d1e0f");
        }
        // Every refused non-empty text is reported once with what is wrong with it; the empty one silently.
        const auto lines = config.takeLines();
        const auto notes = config.takeNotifications();
        if (c.accepted || c.text.empty()) {
            EXPECT_FALSE(nettest::containsText(lines, kBadKeyLine));
            EXPECT_TRUE(notes.empty());
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{std::string(kBadKeyLine) + c.fault});
            EXPECT_EQ(notes, std::vector<std::string>{std::string(kBadKeyLine).substr(2) + c.fault});
        }
    }
}
TEST(StreamProtection, NoUsableKeyDropsEverythingWithARateLimitedNotice) {
    nettest::FakeClock clock;
    for (const std::string current : {"", "not a key"}) {
        SCOPED_TRACE("current key text '" + current + "'");
        CapturedConfig config;
        protectionOn(*config, current, "");
        StreamDecryptor decryptor(*config, clock.function());
        config.takeLines();
        config.takeNotifications();

        const Bytes packet = packetOfLength(30);
        // Neither an unprotected packet nor one that happens to carry a valid check byte gets through.
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(decrypt(decryptor, packet).first, 0u);
            EXPECT_EQ(decrypt(decryptor, streamgen::protectPacket(packet, key(kKey1))).first, 0u);
            clock.advanceSeconds(0.5);
        }
        auto lines = config.takeLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("3:") + kNoKeyText), 1);
        EXPECT_FALSE(nettest::containsText(lines, kBadKeyLine)) << "the bad text was reported at construction only";
        EXPECT_EQ(config.takeNotifications(), std::vector<std::string>{kNoKeyText});

        clock.advanceSeconds(60);
        EXPECT_EQ(decrypt(decryptor, packet).first, 0u);
        lines = config.takeLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("3:") + kNoKeyText), 1);

        // A key stored now is tried on the next datagram, which passes with it for the receiver to judge.
        config->settings.nextStreamKey.set(kKey1);
        EXPECT_EQ(decrypt(decryptor, streamgen::protectPacket(packet, key(kKey1))).first, 30u);
        EXPECT_TRUE(decryptor.passedWithWaitingKey());
    }
}

// With only a next key, the current decryptor holds no key of the stream: a packet whose check byte matched
// under it by chance (one in 256) would be handed on as garbage instead of being decrypted with the next key.
TEST(StreamProtection, WithoutACurrentKeyOnlyTheNextKeyDecrypts) {
    CapturedConfig config;
    const Bytes packet = packetOfLength(100);
    for (int i = 0; i < 2000; ++i) {
        protectionOn(*config, "", kKey1);
        StreamDecryptor decryptor(*config);
        ASSERT_EQ(decrypt(decryptor, streamgen::protectPacket(packet, key(kKey1))).second, packet) << "packet " << i;
    }
}

// A datagram under another key meets the check of the waiting key one time in 256. The decryptor hands on
// what passes with the waiting key and says so, for the receiver to take the key into use only once
// packets under it agree; it promotes nothing itself, with a key in use or without one. A start reads the
// saved key as the key in use, so that such a datagram under it passes with its own key.
TEST(StreamProtection, APassWithTheWaitingKeyLeavesTheKeysAsTheyAre) {
    CapturedConfig config;
    // Stream packets under kKey1, until one meets the check under kKey2 by chance.
    protectionOn(*config, kKey2, "");
    Bytes chancePass;
    {
        StreamDecryptor probe(*config);
        for (uint32_t t = 7'000'000; chancePass.empty() && t < 7'000'000 + 20'000 * 1920; t += 1920) {
            const Bytes datagram = streamgen::protectPacket(nettest::dataPacket(t, 1920, 200), key(kKey1));
            if (decrypt(probe, datagram).first != 0) {
                chancePass = datagram;
            }
        }
    }
    ASSERT_FALSE(chancePass.empty()) << "no datagram under the one key met the check under the other";
    struct Case {
        const char* name;
        const char* inUse;
        Bytes datagram;
        bool passedWithWaitingKey;
    };
    const Case cases[] = {
        {"no key in use, a chance pass", "", chancePass, true},
        {"no key in use, a packet under the waiting key", "",
         streamgen::protectPacket(nettest::dataPacket(7'000'000, 1920, 200), key(kKey2)), true},
        {"the datagram's own key in use", kKey1, chancePass, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        protectionOn(*config, c.inUse, kKey2);
        StreamDecryptor decryptor(*config);
        EXPECT_EQ(decrypt(decryptor, c.datagram).first, c.datagram.size() - 1);
        EXPECT_EQ(decryptor.passedWithWaitingKey(), c.passedWithWaitingKey);
        EXPECT_EQ(config->settings.streamKey.get(), c.inUse);
        EXPECT_EQ(config->settings.nextStreamKey.get(), kKey2);
    }
}

TEST(StreamProtection, NextKeyStoredWhileKeysAreLoadedDecryptsAndWaitsToBePromoted) {
    CapturedConfig config;
    protectionOn(*config, kKey1, "");
    StreamDecryptor decryptor(*config);
    const Bytes packet = packetOfLength(64);
    ASSERT_EQ(decrypt(decryptor, streamgen::protectPacket(packet, key(kKey1))).first, 64u);

    // The operator activates K2 while the sender still uses K1.
    config->settings.nextStreamKey.set(kKey2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(decrypt(decryptor, streamgen::protectPacket(packet, key(kKey1))).first, 64u);
    }
    EXPECT_EQ(config->settings.streamKey.get(), kKey1);
    EXPECT_EQ(config->settings.nextStreamKey.get(), kKey2);

    // The sender switches: a K2 packet passes and says so, and leaves K1 in use until the caller, sure
    // that K2 is the sender's key, promotes it.
    EXPECT_FALSE(decryptor.passedWithWaitingKey());
    EXPECT_EQ(decrypt(decryptor, streamgen::protectPacket(packet, key(kKey2))).second, packet);
    EXPECT_TRUE(decryptor.passedWithWaitingKey());
    EXPECT_EQ(config->settings.streamKey.get(), kKey1);
    EXPECT_EQ(config->settings.nextStreamKey.get(), kKey2);
    EXPECT_EQ(decrypt(decryptor, streamgen::protectPacket(packet, key(kKey1))).first, 64u);
    EXPECT_FALSE(decryptor.passedWithWaitingKey());
    decryptor.promoteNextKey();
    EXPECT_EQ(config->settings.streamKey.get(), kKey2);
    EXPECT_EQ(config->settings.nextStreamKey.get(), "");
    EXPECT_EQ(decrypt(decryptor, streamgen::protectPacket(packet, key(kKey2))).first, 64u);
    EXPECT_EQ(decrypt(decryptor, streamgen::protectPacket(packet, key(kKey1))).first, 0u);
    for (const auto& line : config.takeLines()) {
        EXPECT_EQ(line.find(kKey2), std::string::npos) << "a key reached the log: " << line;
    }
}

TEST(StreamProtection, UndecodableNextKeyIsReportedOnceAndTheCurrentKeyGoesOn) {
    CapturedConfig config;
    protectionOn(*config, kKey1, "");
    StreamDecryptor decryptor(*config);
    config->settings.nextStreamKey.set("1234");
    const Bytes packet = packetOfLength(20);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(decrypt(decryptor, streamgen::protectPacket(packet, key(kKey2))).first, 0u);
        EXPECT_EQ(decrypt(decryptor, streamgen::protectPacket(packet, key(kKey1))).first, 20u);
    }
    const auto lines = config.takeLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kBadKeyLine) + "it has 4 hexadecimal digits, a key has 32"),
              1);
}

}  // namespace
