#include "log/Notification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// No lock of its own: the ring must serialise every call into the list.
class UnlockedRecordingList : public GuiErrorList {
public:
    void addMessage(const char* text, int id) override { calls.emplace_back(text, id); }
    bool replaceMessage(int replaceId, const char* text, int id) override {
        for (auto& call : calls) {
            if (call.second == replaceId) {
                call = {text, id};
                return true;
            }
        }
        return false;
    }

    std::vector<std::pair<std::string, int>> calls;
};

TEST(NotificationRingConcurrency, PostsWhileAttaching) {
    constexpr int kThreads = 4;
    constexpr int kPostsPerThread = 200;
    constexpr int kPrefixLength = 20;

    NotificationRing ring;
    UnlockedRecordingList list;
    std::atomic<int> posted{0};
    std::atomic<bool> go{false};
    std::atomic<bool> attachDone{false};
    std::vector<int> lastPost(kThreads, -1);

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            // Every thread goes on until one of its posts started after the attachment, so the last post of
            // each thread must reach the list.
            int i = 0;
            bool postedAfterAttach = false;
            while (i < kPostsPerThread || !postedAfterAttach) {
                const bool attachedBefore = attachDone.load();
                postNotification(ring, kNotificationKindWarning, kNotifyIdNone, "t{} {}", t, i);
                // A recurring condition per thread exercises the in-place path on both sides of attach.
                postNotification(ring, 100 + t, kNotificationKindWarning, 100 + t, "c{} {}", t, i);
                posted.fetch_add(1);
                postedAfterAttach = attachedBefore;
                ++i;
            }
            lastPost[t] = i - 1;
        });
    }
    std::thread attacher([&] {
        while (posted.load() < kThreads * kPostsPerThread / 4) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(ring.attach(&list));
        attachDone.store(true);
    });
    go.store(true);
    for (std::thread& poster : posters) {
        poster.join();
    }
    attacher.join();

    // Per thread, the plain posts that arrive are a gap-free run ending with the last post, in order: only
    // the oldest posts before attachment can be lost.
    std::vector<std::vector<int>> seen(kThreads);
    std::set<std::string> unique;
    std::vector<int> lastCondition(kThreads, -1);
    for (const auto& [text, id] : list.calls) {
        ASSERT_GE(text.size(), static_cast<size_t>(kPrefixLength));
        EXPECT_TRUE(unique.insert(text.substr(kPrefixLength)).second) << text;
        int t = 0;
        int i = 0;
        if (std::sscanf(text.c_str() + kPrefixLength, "t%d %d", &t, &i) == 2) {
            EXPECT_EQ(id, 0);
            seen[t].push_back(i);
        } else {
            ASSERT_EQ(std::sscanf(text.c_str() + kPrefixLength, "c%d %d", &t, &i), 2) << text;
            EXPECT_EQ(id, 100 + t);
            lastCondition[t] = i;
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_FALSE(seen[t].empty());
        EXPECT_EQ(seen[t].back(), lastPost[t]);
        for (size_t k = 1; k < seen[t].size(); ++k) {
            EXPECT_EQ(seen[t][k], seen[t][k - 1] + 1);
        }
        // Each condition ends as one message carrying its newest text.
        EXPECT_EQ(lastCondition[t], lastPost[t]);
    }
}

}  // namespace
