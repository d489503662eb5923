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
            if (i == 50) {
                // The stream's own verdict comes within half a second; the notice waits for the run.
                EXPECT_EQ(config->arrivalStats.keyMismatch.load(), c.expected == kKeyMismatch);
            }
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
            if (i == 50) {
                EXPECT_FALSE(config->arrivalStats.keyMismatch.load());
            }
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

namespace {

constexpr const char* kWaitingKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// A receiver under protection whose key in use is keyInUse (none when empty), with a hand-driven clock;
// nextKey, when given, waits beside it.
struct KeyedReceiver {
    explicit KeyedReceiver(const char* nextKey = "", const char* keyInUse = kEncoderKey) {
        config->settings.streamKey.set(keyInUse);
        config->settings.nextStreamKey.set(nextKey);
        config->settings.settingFlags[kFlagStreamProtection].store(true);
        rx = std::make_unique<ZQPReceiver>(*config, down.links(), clock.function());
    }
    int64_t send(const Bytes& datagram, int32_t port = nettest::kStreamPort) {
        nettest::fillSlot(slot, datagram, static_cast<uint64_t>(clock.now), port);
        const int64_t result = rx->processSlot(slot);
        clock.advanceSeconds(0.01);
        return result;
    }
    CapturedConfig config;
    nettest::FakeClock clock;
    nettest::FakeDownstream down;
    std::unique_ptr<ZQPReceiver> rx;
    UdpPacketSlot slot;
};

Bytes under(const char* keyText, uint32_t t) {
    return streamgen::protectPacket(nettest::dataPacket(t, 1920, 200), *streamgen::keyFromHex(keyText));
}

// One datagram in 256 under any key meets the check by chance, and may meet it under the waiting key: no
// such packet, nor two that do not agree, takes the waiting key into use in place of the key that plays.
// Packets under the waiting key that agree with each other do, and the first of them is not lost.
TEST(UnreadableStream, AWaitingKeyIsTakenIntoUseOnlyByPacketsThatAgree) {
    KeyedReceiver r(kWaitingKey);
    uint32_t t = 7'000'000;
    size_t taken = 0;
    const auto playOn = [&] {
        EXPECT_EQ(r.send(under(kEncoderKey, t)), t);
        t += 1920;
        EXPECT_EQ(r.down.packets.size(), ++taken);
    };
    for (int i = 0; i < 5; ++i) {
        playOn();
    }
    struct Case {
        const char* name;
        std::vector<Bytes> datagrams;  // each one passes the check under the waiting key
    };
    const Case cases[] = {
        {"one packet far from the stream", {under(kWaitingKey, 900'000'000)}},
        {"one packet right after the stream", {under(kWaitingKey, 7'100'000)}},
        {"two that do not agree", {under(kWaitingKey, 900'000'000), under(kWaitingKey, 1'500'000'000)}},
        {"two on different ports",
         {under(kWaitingKey, 7'200'000), under(kWaitingKey, 7'201'920)}},
        {"two seconds apart", {under(kWaitingKey, 7'300'000), under(kWaitingKey, 7'301'920)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < c.datagrams.size(); ++i) {
            const bool otherPort = std::string(c.name) == "two on different ports" && i == 1;
            EXPECT_LT(r.send(c.datagrams[i], otherPort ? nettest::kStreamPort + 1 : nettest::kStreamPort), 0);
            if (std::string(c.name) == "two seconds apart") {
                r.clock.advanceSeconds(2.0);
            }
            playOn();
        }
        EXPECT_EQ(r.config->settings.streamKey.get(), kEncoderKey);
        EXPECT_EQ(r.config->settings.nextStreamKey.get(), kWaitingKey);
    }

    // The encoder moves to the waiting key: its first packet waits for the second, then both are taken.
    const uint32_t first = t;
    EXPECT_EQ(r.send(under(kWaitingKey, first)), -2);
    EXPECT_EQ(r.config->settings.streamKey.get(), kEncoderKey);
    EXPECT_EQ(r.send(under(kWaitingKey, first + 1920)), first + 1920);
    EXPECT_EQ(r.config->settings.streamKey.get(), kWaitingKey);
    EXPECT_EQ(r.config->settings.nextStreamKey.get(), "");
    ASSERT_EQ(r.down.packets.size(), taken + 2);
    EXPECT_EQ(r.down.packets[taken]->timestamp, first);
    EXPECT_EQ(r.down.packets[taken + 1]->timestamp, first + 1920);
    EXPECT_EQ(r.send(under(kEncoderKey, first + 2 * 1920)), -4) << "the key before is no longer in use";
    for (const auto& line : r.config.takeLines()) {
        EXPECT_EQ(line.find(kWaitingKey), std::string::npos) << "a key reached the log: " << line;
    }
}

// Without a key in use (a first key activated), the waiting key is taken as it is beside one: a lone
// packet under it, such as a datagram of another stream that passed the check by chance, leaves it
// waiting; two that agree take it into use, and neither is lost.
TEST(UnreadableStream, WithoutAKeyInUseAWaitingKeyIsStillTakenOnlyByPacketsThatAgree) {
    KeyedReceiver r(kWaitingKey, "");
    EXPECT_EQ(r.send(under(kWaitingKey, 900'000'000)), -2);
    r.clock.advanceSeconds(2.0);
    const uint32_t first = 7'000'000;
    EXPECT_EQ(r.send(under(kWaitingKey, first)), -2);
    EXPECT_EQ(r.config->settings.streamKey.get(), "");
    EXPECT_EQ(r.config->settings.nextStreamKey.get(), kWaitingKey);
    EXPECT_TRUE(r.down.packets.empty());
    EXPECT_EQ(r.send(under(kWaitingKey, first + 1920)), first + 1920);
    EXPECT_EQ(r.config->settings.streamKey.get(), kWaitingKey);
    EXPECT_EQ(r.config->settings.nextStreamKey.get(), "");
    ASSERT_EQ(r.down.packets.size(), 2u);
    EXPECT_EQ(r.down.packets[0]->timestamp, first);
}

// The encoder starts again under another key while the watchdog still calls the stream received: every
// datagram of the followed port counts towards the report of the outage, those the check refuses too, and
// one that passes the check by chance with a broken reset packet is told in the log only.
TEST(UnreadableStream, DatagramsUnderAnotherKeyAreCountedAndNoneIsABitstreamError) {
    KeyedReceiver r;
    for (uint32_t t = 7'000'000; t < 7'000'000 + 3 * 1920; t += 1920) {
        EXPECT_EQ(r.send(under(kEncoderKey, t)), t);
    }
    r.config.takeNotifications();
    // Which datagrams under the other key the key in use refuses, judged by a decryptor of its own.
    CapturedConfig probeConfig;
    probeConfig->settings.streamKey.set(kEncoderKey);
    probeConfig->settings.settingFlags[kFlagStreamProtection].store(true);
    StreamDecryptor probe(*probeConfig);
    const auto refused = [&](const Bytes& datagram) {
        std::vector<uint8_t> buffer(datagram.begin(), datagram.end());
        return probe.decrypt(buffer.data(), static_cast<uint32_t>(buffer.size())) == 0;
    };
    int followed = 0;
    for (uint32_t t = 0; followed < 300; t += 1920) {
        const Bytes datagram = under(kOtherKey, t);
        if (!refused(datagram)) {
            continue;
        }
        EXPECT_EQ(r.send(datagram), -4);
        ++followed;
        if (followed % 10 == 0) {
            EXPECT_EQ(r.send(datagram, nettest::kStreamPort + 1), -4);  // another port's: not counted
            r.config.takeLines();  // each refusal is traced, more than the log's queue holds
        }
    }
    EXPECT_EQ(r.down.useless, 300);

    // One of them met the check under the key in use by chance: a reset packet whose body does not fit.
    streamgen::NormalHeaderFields fields;
    fields.timestamp = 7'000'000 + 3 * 1920;
    const Bytes broken = streamgen::truncated(streamgen::buildResetPacket(fields, {}, {}), 8 + 40);
    EXPECT_EQ(r.send(streamgen::protectPacket(broken, *streamgen::keyFromHex(kEncoderKey))), -2);
    EXPECT_EQ(r.down.useless, 301);
    EXPECT_TRUE(nettest::containsText(r.config.takeLines(), "Invalid reset packet received"));
    const auto notes = r.config.takeNotifications();
    EXPECT_TRUE(std::none_of(notes.begin(), notes.end(),
                             [](const std::string& n) { return n.find("Bitstream error") != std::string::npos; }))
        << notes.front();
}

}  // namespace
