#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "AudioTestSupport.h"
#include "audio/DeferredNotices.h"

namespace {

using audiotest::CapturedConfig;

constexpr int32_t kLockId = kNotifyIdGpsLock;

// The text of the last message the list received.
std::string lastText(CapturedConfig& config) {
    const auto entries = config.list.taken();
    return entries.empty() ? std::string() : entries.back().first;
}

// A state change made while the queue is full (the supervisor did not run for a while) must still reach
// the list, and after the messages queued before it; messages without a replace id are only counted as lost.
TEST(DeferredNotices, AStateChangeSurvivesAFullQueue) {
    CapturedConfig config;
    auto notices = std::make_unique<DeferredNotices>();
    for (int i = 0; i < DeferredNotices::kSlots; ++i) {
        EXPECT_TRUE(notices->defer(kNotificationKindWarning, kLockId, kLockId, "No GPS lock {}", i));
    }
    EXPECT_FALSE(notices->defer(kNotificationKindWarning, kNotifyIdNone, 0, "plain message"));
    EXPECT_FALSE(notices->defer(kNotificationKindInfo, kLockId, kLockId, "Acquired GPS lock"));
    notices->postPending(config->notifications);
    EXPECT_NE(lastText(config).find("Acquired GPS lock"), std::string::npos) << lastText(config);
    EXPECT_FALSE(config.list.contains("plain message"));
    const size_t posted = config.list.taken().size();
    EXPECT_EQ(posted, static_cast<size_t>(DeferredNotices::kSlots) + 1);
    notices->postPending(config->notifications);
    EXPECT_EQ(config.list.taken().size(), posted) << "a kept state is posted once";

    // Kept while full, then superseded by a queued message: the older kept state must not follow it.
    for (int i = 0; i < DeferredNotices::kSlots; ++i) {
        notices->defer(kNotificationKindInfo, kNotifyIdNone, 0, "filler {}", i);
    }
    EXPECT_FALSE(notices->defer(kNotificationKindInfo, kLockId, kLockId, "Acquired GPS lock again"));
    notices->postPending(config->notifications);
    EXPECT_NE(lastText(config).find("Acquired GPS lock again"), std::string::npos);
    for (int i = 0; i < DeferredNotices::kSlots; ++i) {
        notices->defer(kNotificationKindInfo, kNotifyIdNone, 0, "filler {}", i);
    }
    EXPECT_FALSE(notices->defer(kNotificationKindInfo, kLockId, kLockId, "Acquired GPS lock, stale"));
    notices->postPending(config->notifications);
    EXPECT_TRUE(notices->defer(kNotificationKindWarning, kLockId, kLockId, "No GPS lock, newest"));
    notices->postPending(config->notifications);
    EXPECT_NE(lastText(config).find("No GPS lock, newest"), std::string::npos) << lastText(config);
}

// A callback thread and a supervisor thread at once: whatever the interleaving, the last state the
// callback set is the last one the list shows.
TEST(DeferredNotices, TheLastStateWinsAcrossThreads) {
    CapturedConfig config;
    auto notices = std::make_unique<DeferredNotices>();
    std::atomic<bool> done{false};
    std::thread supervisor([&] {
        while (!done.load()) {
            notices->postPending(config->notifications);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        notices->defer(kNotificationKindInfo, kNotifyIdNone, 0, "filler {}", i);
        notices->defer(kNotificationKindWarning, kLockId, kLockId, "state {}", i);
    }
    done.store(true);
    supervisor.join();
    notices->postPending(config->notifications);
    std::string last;
    for (const auto& entry : config.list.taken()) {
        if (entry.first.find("state ") != std::string::npos) {
            last = entry.first;
        }
    }
    EXPECT_NE(last.find("state 1999"), std::string::npos) << last;
}

}  // namespace
