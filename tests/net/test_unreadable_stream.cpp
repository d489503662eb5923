// A stream that cannot be read for a while because of the protection settings: the operator gets one
// warning that says why, not a flood of trace lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Datagram.h"
#include "NetTestSupport.h"
#include "net/StreamProtection.h"
#include "net/ZQPReceiver.h"

namespace {

using nettest::CapturedConfig;
using streamgen::Bytes;

constexpr const char* kEncoderKey = "00112233445566778899aabbccddeeff";
constexpr const char* kOtherKey = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
constexpr const char* kKeyMismatch =
    "Stream packets do not decrypt with the stream key: the key does not match the encoder's key, so the stream "
    "cannot be played";
constexpr const char* kProtectionOff =
    "The stream looks protected (its packets decrypt with the stored stream key) but stream protection is off: "
    "switch stream protection on to play it";

Bytes packet(int i) {
    Bytes p(200);
    for (size_t j = 0; j < p.size(); ++j) {
        p[j] = static_cast<uint8_t>(j * 13 + static_cast<size_t>(i) * 7 + 1);
    }
    return p;
}

struct Case {
    const char* name;
    bool protectionOn;
    const char* storedKey;
    bool streamProtected;  // with the encoder's key
    bool junkBeside;       // a datagram of junk after every packet
    const char* expected;  // nullptr: no warning
};

TEST(UnreadableStream, ARunOfUnreadablePacketsIsExplainedOnce) {
    const Case cases[] = {
        {"wrong key", true, kOtherKey, true, false, kKeyMismatch},
        {"protected stream, protection off", false, kEncoderKey, true, false, kProtectionOff},
        {"plain stream, protection off, key stored", false, kEncoderKey, false, false, nullptr},
        {"right key, junk beside the stream", true, kEncoderKey, true, true, nullptr},
        {"plain stream, protection off, junk beside it", false, kEncoderKey, false, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedConfig config;
        nettest::FakeClock clock;
        config->settings.streamKey.set(c.storedKey);
        config->settings.settingFlags[kFlagStreamProtection].store(c.protectionOn);
        StreamDecryptor decryptor(*config, clock.function());
        config.takeLines();
        config.takeNotifications();
        const auto send = [&](const Bytes& datagram) {
            std::vector<uint8_t> buffer(kDatagramCapacity);
            std::copy(datagram.begin(), datagram.end(), buffer.begin());
            decryptor.decrypt(buffer.data(), static_cast<uint32_t>(datagram.size()));
        };
        std::vector<std::string> lines;
        // 100 packets a second for 6 s; nothing is said in the first 3 s.
        for (int i = 0; i < 600; ++i) {
            const Bytes p = packet(i);
            send(c.streamProtected ? streamgen::protectPacket(p, *streamgen::keyFromHex(kEncoderKey)) : p);
            if (c.junkBeside) {
                send(Bytes(57, static_cast<uint8_t>(i)));
            }
            clock.advanceSeconds(0.01);
            if (i == 280) {
                for (const auto& line : config.takeLines()) {
                    EXPECT_EQ(line.find("3:"), std::string::npos) << "too early: " << line;
                }
            }
        }
        lines = config.takeLines();
        const auto notes = config.takeNotifications();
        if (c.expected == nullptr) {
            EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l[0] >= '3'; }))
                << (lines.empty() ? "" : lines.front());
            EXPECT_TRUE(notes.empty()) << notes.front();
            continue;
        }
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("3:") + c.expected), 1);
        EXPECT_EQ(notes, std::vector<std::string>{c.expected});

        // The settings put right: a few seconds of readable packets say so, once.
        config->settings.settingFlags[kFlagStreamProtection].store(true);
        config->settings.streamKey.set(kEncoderKey);
        for (int i = 0; i < 700; ++i) {
            send(streamgen::protectPacket(packet(i), *streamgen::keyFromHex(kEncoderKey)));
            clock.advanceSeconds(0.01);
        }
        lines = config.takeLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("2:Stream packets can be read again")), 1);
    }
}

}  // namespace

namespace {

// A stream under another key: one datagram in 256 meets the check by chance, with a garbage header. None
// of those steers anything, however many there are; the stream under the stored key is followed from its
// second packet on, and its first packet is kept.
TEST(UnreadableStream, PacketsThatPassByChanceUnderAnotherKeySteerNothing) {
    CapturedConfig config;
    nettest::FakeClock clock;
    config->settings.streamKey.set(kOtherKey);
    config->settings.settingFlags[kFlagStreamProtection].store(true);
    nettest::FakeDownstream down;
    ZQPReceiver rx(*config, down.links(), clock.function());
    UdpPacketSlot slot;
    const auto send = [&](const Bytes& datagram) {
        nettest::fillSlot(slot, datagram, static_cast<uint64_t>(clock.now), nettest::kStreamPort);
        return rx.processSlot(slot);
    };
    const auto encoderKey = *streamgen::keyFromHex(kEncoderKey);
    uint32_t t = 7'000'000;
    uint64_t passed = 0;
    // 60 s of a stream at 100 packets a second; the watchdog sees an outage part of the time.
    for (int i = 0; i < 6000; ++i, t += 1920) {
        down.receiving = (i / 1000) % 2 == 0;
        const uint64_t before = rx.counters().undecryptable.load();
        send(streamgen::protectPacket(nettest::dataPacket(t, 1920, 200), encoderKey));
        passed += rx.counters().undecryptable.load() == before ? 1 : 0;
        clock.advanceSeconds(0.01);
    }
    EXPECT_GT(passed, 10u) << "too few datagrams met the check by chance to show anything";
    EXPECT_TRUE(down.moves.empty()) << down.moves.front();
    EXPECT_TRUE(down.packets.empty());
    EXPECT_EQ(down.arrived, 0);
    const auto notes = config.takeNotifications();
    EXPECT_TRUE(std::none_of(notes.begin(), notes.end(),
                             [](const std::string& n) { return n.find("Bitstream error") != std::string::npos; }))
        << notes.front();

    // The encoder's key stored: its first packet waits for the second, then both are taken.
    config->settings.streamKey.set(kEncoderKey);
    down.receiving = true;
    const uint32_t first = t;
    EXPECT_EQ(send(streamgen::protectPacket(nettest::dataPacket(first, 1920, 200), encoderKey)), -2);
    EXPECT_TRUE(down.moves.empty());
    clock.advanceSeconds(0.01);
    EXPECT_EQ(send(streamgen::protectPacket(nettest::dataPacket(first + 1920, 1920, 200), encoderKey)), first + 1920);
    EXPECT_EQ(down.moves, std::vector<Timestamp>{first});
    ASSERT_EQ(down.packets.size(), 2u);
    EXPECT_EQ(down.packets[0]->timestamp, first);
    EXPECT_EQ(down.arrived, 2);
}

}  // namespace
