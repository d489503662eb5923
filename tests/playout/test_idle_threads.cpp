#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "PlayoutTestSupport.h"
#include "playout/BackupFilePlayer.h"
#include "playout/CallbackReports.h"

namespace {

using playouttest::TestConfig;
using playouttest::waitFor;

// A decoder that waits for its sound card has no callback: the player's threads that serve the callback
// must not wake a hundred times a second meanwhile. Waits of a loaded machine only make the looks fewer.
constexpr auto kQuietSpell = std::chrono::seconds(2);

// Without reports the delivering thread looks ever more seldom; a report after the quiet spell is still
// delivered within the longest wait, and the next ones within the short one.
TEST(IdleThreads, TheReportThreadLooksSeldomWithoutReportsAndDeliversTheFirstOneAfterwards) {
    TestConfig config;
    CallbackReports reports(*config);
    reports.startThread();
    std::this_thread::sleep_for(kQuietSpell);
    const uint64_t looks = reports.looks();
    // About 13 looks: the waits double from 10 ms to the longest; a look every 10 ms would be 200.
    EXPECT_LE(looks, 20u);
    reports.post(CallbackEvent::kBackupStarted);
    const auto posted = std::chrono::steady_clock::now();
    const auto delivered = [&](size_t n) {
        const auto texts = config.list.texts();
        return static_cast<size_t>(std::count(texts.begin(), texts.end(), "Started backup file player")) >= n;
    };
    // A loaded machine gets a second beyond the longest wait.
    ASSERT_TRUE(waitFor([&] { return delivered(1); }, CallbackReports::kIdlePollMillis + 1000));
    std::printf("the first report after a quiet spell took %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - posted).count());
    reports.post(CallbackEvent::kBackupStarted);
    EXPECT_TRUE(waitFor([&] { return delivered(2); }, CallbackReports::kIdlePollMillis + 1000));
    reports.stopThread();
}

// An idle backup player (no backup file, or none needed) lets its reader sleep.
TEST(IdleThreads, AnIdleBackupReaderLooksSeldom) {
    TestConfig config;
    BackupFilePlayer player(*config);
    std::this_thread::sleep_for(kQuietSpell);
    // Four looks a second; one every 20 ms would be 100.
    EXPECT_LE(player.idleLooks(), 12u);
}

}  // namespace
