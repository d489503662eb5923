/*
 * Checks how the packet watchdog tells a silent stream and its return through log lines, desktop
 * notifications, marker files and a shared stream state. Most tests follow one path: arm, deliver
 * a packet, move the fake clock, call tick(), then take what the test configuration collected.
 * Taking lines or notifications also empties them, so each check sees just what came since the
 * last take, and a test that skips one mixes two phases. The WatchdogThread tests use the real
 * timer thread and measure how quickly it stops.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "net/PacketWatchdog.h"
#include "support/TempDir.h"
#include "test_receiver_support.h"

namespace {

using rxtest::hasLine;
using rxtest::hasLineContaining;

constexpr const char* kFirstPacket = "2:Receiving packets.";
constexpr const char* kOutage = "3:No packets in timestamp range received for at least 5 seconds!";

// A watchdog driven by hand: a fake clock and no thread, each pass made by tick().
class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override { config.installStatus(); }

    void markersOn(bool on) {
        config->settings.settingFlags[kFlagMarkerOnStreamDrop].store(on);
        config->settings.settingFlags[kFlagMarkerOnStreamOk].store(on);
    }
    // Marker files are written by a notifier outside the test's own flow, so a file that should
    // appear is polled for up to two seconds. Absence can't be polled for: call settleMarkers()
    // first and pass wait = false for a single look.
    bool markerExists(const char* name, bool wait = true) {
        const auto path = folder.path() / name;
        if (!wait) {
            return std::filesystem::exists(path);
        }
        return rxtest::waitUntil([&] { return std::filesystem::exists(path); }, std::chrono::seconds(2));
    }
    // Lets the marker-file notifier finish whatever it was handed.
    void settleMarkers() { config.takeLines(); }

    testsupport::TempDir folder;
    rxtest::TestConfig config{folder.str()};
    nettest::FakeClock clock;
    // Declared last because it is built from config and clock. Members are destroyed in reverse
    // order, so the watchdog also goes before the two objects it was given.
    PacketArrivalWatchDog watchdog{*config, TimerOptions{clock.function(), std::chrono::milliseconds(1000), false}};
};

TEST_F(WatchdogTest, UnarmedTimeoutsOnlyPostTheNoPacketsNotification) {
    markersOn(true);
    // The first packet is logged once, however late.
    clock.advanceSeconds(30);
    watchdog.packetArrived(clock.now);
    watchdog.packetArrived(clock.now);
    const auto first = config.takeLines();
    EXPECT_EQ(std::count(first.begin(), first.end(), std::string(kFirstPacket)), 1);
    // 4.9 s of silence must stay quiet, and the 0.1 s added below reaches exactly 5.0 s, so the
    // limit itself already counts as an outage.
    clock.advanceSeconds(4.9);
    watchdog.tick();
    EXPECT_TRUE(config.takeNotifications().empty());

    clock.advanceSeconds(0.1);
    watchdog.tick();
    clock.advanceSeconds(1.0);
    watchdog.tick();
    const auto posted = config.takeNotifications();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].text, "Receiving no Sonmarix packets since 5s");
    EXPECT_EQ(posted[1].text, "Receiving no Sonmarix packets since 6s");
    // The second post carries the id of the notification it replaces, so the text is refreshed in
    // place instead of piling up.
    EXPECT_EQ(posted[1].id, 1);
    EXPECT_EQ(posted[1].replaceId, 1);
    // The shared state shows the outage (2) even though isReceiving() stays true: without arm(), a
    // time-out changes the state and the notification but neither logs the outage nor writes a
    // marker.
    EXPECT_EQ(config->arrivalStats.streamState.load(), 2);
    EXPECT_TRUE(watchdog.isReceiving());
    const auto lines = config.takeLines();
    EXPECT_FALSE(hasLine(lines, kOutage));
    settleMarkers();
    EXPECT_FALSE(markerExists(kNoStreamMarkerFile, false));

    watchdog.packetArrived(clock.now);
    EXPECT_FALSE(hasLine(config.takeLines(), kFirstPacket));
    EXPECT_TRUE(config.takeNotifications().empty());
}

// Until the first packet after a start nothing has been received: no outage of a stream is told, and the
// first packet is no return. Datagrams that keep coming under another key are told instead, while they come.
TEST_F(WatchdogTest, NothingReceivedSinceTheStartIsNoOutage) {
    markersOn(true);
    // A leftover 2 is put here so that the 0 checked after arm() proves a reset and not just an
    // untouched default.
    config->arrivalStats.streamState.store(2);  // as a run before the start left it
    watchdog.arm();
    EXPECT_EQ(config->arrivalStats.streamState.load(), 0);
    // Eight passes cross the five-second limit. The log line and the marker file still come, while
    // the notifications and stream state 2 are held back because no packet has arrived yet.
    for (int second = 1; second <= 8; ++second) {
        clock.advanceSeconds(1.0);
        watchdog.tick();
    }
    EXPECT_TRUE(config.takeNotifications().empty());
    EXPECT_EQ(config->arrivalStats.streamState.load(), 0);
    EXPECT_TRUE(hasLine(config.takeLines(), kOutage));
    EXPECT_TRUE(markerExists(kNoStreamMarkerFile));

    config->arrivalStats.keyMismatch.store(true);
    for (int second = 9; second <= 10; ++second) {
        // The counter has to grow before each pass: with keyMismatch set, state 3 lasts only while
        // new datagrams are counted between passes. The pass after this loop adds none and falls
        // back to 0 although the flag is still set.
        config->arrivalStats.undecryptedDatagrams.fetch_add(100);
        clock.advanceSeconds(1.0);
        watchdog.tick();
        EXPECT_EQ(config->arrivalStats.streamState.load(), 3) << second;
    }
    clock.advanceSeconds(1.0);
    watchdog.tick();
    EXPECT_EQ(config->arrivalStats.streamState.load(), 0) << "no datagram came for a second";
    config->arrivalStats.keyMismatch.store(false);

    watchdog.packetArrived(clock.now);
    EXPECT_TRUE(config.takeNotifications().empty());
    const auto lines = config.takeLines();
    EXPECT_TRUE(hasLine(lines, kFirstPacket));
    EXPECT_FALSE(hasLineContaining(lines, "Receiving packets again"));
    // The stream-ok marker is written for the first packet too, since the no-stream marker was
    // already out, even though no return is logged or notified.
    EXPECT_TRUE(markerExists(kStreamOkMarkerFile));

    // The next outage is one.
    clock.advanceSeconds(6.0);
    watchdog.tick();
    const auto posted = config.takeNotifications();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].text, "Receiving no Sonmarix packets since 6s");
    EXPECT_EQ(config->arrivalStats.streamState.load(), 2);
}

TEST_F(WatchdogTest, ArmedOutageWarnsOnceAndTheStreamComesBack) {
    markersOn(true);
    watchdog.arm();
    watchdog.packetArrived(clock.now);
    clock.advanceSeconds(5.0);
    watchdog.tick();  // the outage begins
    EXPECT_FALSE(watchdog.isReceiving());
    EXPECT_TRUE(markerExists(kNoStreamMarkerFile));
    auto lines = config.takeLines();
    EXPECT_TRUE(hasLine(lines, kOutage));

    // Later time-outs of the same outage only refresh the notification.
    for (int second = 6; second <= 65; ++second) {
        clock.advanceSeconds(1.0);
        watchdog.tick();
    }
    lines = config.takeLines();
    EXPECT_FALSE(hasLine(lines, kOutage));
    auto posted = config.takeNotifications();
    ASSERT_EQ(posted.size(), 61u);
    EXPECT_EQ(posted.back().text, "Receiving no Sonmarix packets since 1m05s");

    // Datagrams of the followed port that decoded to nothing, then the packet that ends the outage.
    watchdog.countUselessPacket();
    watchdog.countUselessPacket();
    watchdog.countUselessPacket();
    watchdog.packetArrived(clock.now);
    EXPECT_TRUE(watchdog.isReceiving());
    EXPECT_EQ(watchdog.uselessPacketCount(), 0);
    posted = config.takeNotifications();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(
        posted[0].text,
        "Received no Sonmarix packets during 1m5s - Stream is back (received 3 undecodable packets in the meantime)");
    // The return is a new notification with its own id, 2, that takes the place of the outage
    // notification with id 1. Its text gives the seconds without a leading zero, 1m5s, unlike the
    // running text.
    EXPECT_EQ(posted[0].id, 2);
    EXPECT_EQ(posted[0].replaceId, 1);
    EXPECT_EQ(config->arrivalStats.streamState.load(), 1);
    EXPECT_TRUE(markerExists(kStreamOkMarkerFile));
    lines = config.takeLines();
    EXPECT_TRUE(hasLine(lines, "2:Receiving packets again (received 3 undecodable packets in the meantime)."));
    EXPECT_FALSE(hasLine(lines, kFirstPacket));

    // Packets less than five seconds apart keep the watchdog quiet.
    clock.advanceSeconds(4.9);
    watchdog.tick();
    watchdog.packetArrived(clock.now);
    clock.advanceSeconds(4.9);
    watchdog.tick();
    EXPECT_TRUE(config.takeNotifications().empty());
    EXPECT_TRUE(watchdog.isReceiving());
}

// The stream-back message tells the outage from the last packet to the one that ends it, to the nearest
// second, wherever the watchdog's passes fall between the two (here 0.7 s after each whole second).
TEST_F(WatchdogTest, TheStreamBackMessageTellsTheOutageToTheNearestSecond) {
    // In each case the last pass comes before the end of the outage and at a different whole
    // second or fraction. With 14.9 s the last pass is at 14.7 s, so a duration kept from that
    // pass and cut to whole seconds would say 14s instead of 15s. 60.6 s rounds to 61 and is told
    // as 1m1s.
    const struct {
        double outage;
        const char* told;
    } cases[] = {{18.3, "18s"}, {14.9, "15s"}, {8.2, "8s"}, {60.6, "1m1s"}};
    watchdog.arm();
    for (const auto& c : cases) {
        watchdog.packetArrived(clock.now);
        // Drops the stream-back notification that the previous round may have left, so that the
        // last entry read below belongs to this round.
        config.takeNotifications();
        double passed = 0.7;
        clock.advanceSeconds(0.7);
        while (passed + 1.0 < c.outage) {
            clock.advanceSeconds(1.0);
            passed += 1.0;
            watchdog.tick();
        }
        clock.advanceSeconds(c.outage - passed);
        watchdog.packetArrived(clock.now);
        const auto posted = config.takeNotifications();
        ASSERT_FALSE(posted.empty()) << c.outage;
        EXPECT_EQ(posted.back().text, std::string("Received no Sonmarix packets during ") + c.told +
                                          " - Stream is back (received 0 undecodable packets in the meantime)")
            << c.outage;
    }
}

TEST_F(WatchdogTest, MarkerFilesOnlyWhenSwitchedOn) {
    markersOn(false);
    watchdog.arm();
    watchdog.packetArrived(clock.now);
    clock.advanceSeconds(6.0);
    watchdog.tick();
    watchdog.packetArrived(clock.now);
    const auto lines = config.takeLines();
    EXPECT_TRUE(hasLine(lines, kOutage));
    EXPECT_TRUE(hasLineContaining(lines, "Receiving packets again"));
    // One notification for the outage and one for the return: the marker switches govern the files
    // alone, not the log or the notifications.
    EXPECT_EQ(config.takeNotifications().size(), 2u);
    settleMarkers();
    EXPECT_FALSE(markerExists(kNoStreamMarkerFile, false));
    EXPECT_FALSE(markerExists(kStreamOkMarkerFile, false));
}

TEST_F(WatchdogTest, DisarmedWatchdogReportsNoStreamBack) {
    watchdog.arm();
    watchdog.packetArrived(clock.now);
    clock.advanceSeconds(5.0);
    watchdog.tick();
    // Disarmed in the middle of an announced outage. The packet that follows must end it silently,
    // with no notification and no log line.
    watchdog.disarm();
    config.takeNotifications();
    watchdog.packetArrived(clock.now);
    EXPECT_TRUE(config.takeNotifications().empty());
    EXPECT_FALSE(hasLineContaining(config.takeLines(), "Receiving packets again"));
}

TEST(WatchdogThread, TimerThreadPostsAndStopsPromptly) {
    rxtest::TestConfig config;
    config.installStatus();
    nettest::FakeClock clock;
    // The timer thread reads the time while the test changes it, so the clock is an atomic here
    // and FakeClock only supplies the starting value. It is declared outside the inner block so
    // that it outlives the thread.
    std::atomic<int64_t> now{clock.now};
    const auto started = std::chrono::steady_clock::now();
    {
        PacketArrivalWatchDog watchdog(*config,
                                       TimerOptions{[&] { return now.load(); }, std::chrono::milliseconds(2), true});
        watchdog.packetArrived(clock.now);
        // Time jumps once and then stands still, so every later pass sees the same 7 s and the
        // expected text doesn't depend on how the thread is scheduled.
        now.store(now.load() + 7 * kNanosPerSecond);
        EXPECT_TRUE(rxtest::waitUntil([&] {
            for (const auto& entry : config.takeNotifications()) {
                if (entry.text == "Receiving no Sonmarix packets since 7s") {
                    return true;
                }
            }
            return false;
        }));
        EXPECT_EQ(watchdog.elapsedSeconds(), 7u);
    }
    // The destructor wakes the thread instead of waiting out its interval.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST(WatchdogThread, DestructionDoesNotWaitForTheSecond) {
    rxtest::TestConfig config;
    const auto started = std::chrono::steady_clock::now();
    { PacketArrivalWatchDog watchdog(*config); }
    // The bound is below one second, so a destructor that slept through a full one-second interval
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
}

}  // namespace
