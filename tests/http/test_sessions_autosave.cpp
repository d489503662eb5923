#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http/AutoSaver.h"
#include "http/GuiSessions.h"

namespace {

using http::AutoSaver;
using http::GuiSessions;

TEST(GuiSessions, ThirteenSessionsThenTheOldestIsReplaced) {
    int next = 100;
    GuiSessions s([&] { return next++; });
    for (int i = 0; i < 13; ++i) {
        const GuiSessions::Created c = s.create();
        EXPECT_EQ(c.clientSlot, 2 * i + 3);
        EXPECT_EQ(c.key, 100 + i);
    }
    // Nobody looked anything up: the ages tie and entry 0 goes.
    EXPECT_EQ(s.create().clientSlot, 3);
    EXPECT_EQ(s.lookup(100), -1) << "the replaced key is unknown";
    EXPECT_EQ(s.lookup(105), 13);
}

TEST(GuiSessions, APollingSessionIsNeverReplacedWhileAnotherIsIdle) {
    int next = 1;
    GuiSessions s([&] { return next++; });
    for (int i = 0; i < 13; ++i) {
        s.create();
    }
    for (int i = 0; i < 5; ++i) {
        s.lookup(1);  // entry 0 keeps polling
    }
    EXPECT_EQ(s.create().clientSlot, 5) << "entry 1 is the oldest among the idle ones";
    EXPECT_EQ(s.lookup(1), 3);
}

TEST(GuiSessions, DrawnKeysAreUniqueAndClicksOfTheSlotsAreForgotten) {
    GuiSessions s([] { return 7; });
    EXPECT_EQ(s.lastClick(3), -1);
    s.setLastClick(3, 42);
    const auto a = s.create();
    const auto b = s.create();
    EXPECT_EQ(a.key, 7);
    EXPECT_EQ(b.key, 8) << "a clash is raised by one";
    EXPECT_EQ(s.lastClick(3), 0);
    EXPECT_EQ(s.lastClick(4), 0);
    EXPECT_EQ(s.lastClick(29), -1);
}

TEST(GuiSessions, RealKeysComeFromTheSystemGenerator) {
    GuiSessions s;
    const auto a = s.create();
    const auto b = s.create();
    EXPECT_NE(a.key, b.key);
    EXPECT_GE(a.key, 0);
    EXPECT_EQ(s.lookup(a.key), 3);
    EXPECT_EQ(s.lookup(-1), -1);
}

struct FakeClock {
    AutoSaver::Clock::time_point t{};
    void advance(int seconds) { t += std::chrono::seconds(seconds); }
};

TEST(AutoSaver, SavesThirtySecondsAfterTheLastChange) {
    FakeClock clock;
    int saves = 0;
    AutoSaver saver([&] { ++saves; return true; }, AutoSaver::kQuietPeriod, [&] { return clock.t; });
    EXPECT_FALSE(saver.poll()) << "nothing changed";
    saver.noteChange();
    EXPECT_TRUE(saver.hasUnsavedChanges());
    clock.advance(29);
    EXPECT_FALSE(saver.poll());
    clock.advance(1);
    EXPECT_TRUE(saver.poll());
    EXPECT_EQ(saves, 1);
    EXPECT_FALSE(saver.hasUnsavedChanges());
    clock.advance(100);
    EXPECT_FALSE(saver.poll()) << "one change, one save";
}

TEST(AutoSaver, EveryChangeRestartsTheQuietPeriod) {
    FakeClock clock;
    int saves = 0;
    AutoSaver saver([&] { ++saves; return true; }, AutoSaver::kQuietPeriod, [&] { return clock.t; });
    for (int i = 0; i < 5; ++i) {
        saver.noteChange();
        clock.advance(20);
        EXPECT_FALSE(saver.poll());
    }
    clock.advance(10);
    EXPECT_TRUE(saver.poll());
    EXPECT_EQ(saves, 1);
}

TEST(AutoSaver, ThreadSavesAfterItsQuietPeriodAndStopsWithoutSaving) {
    std::atomic<int> saves{0};
    {
        AutoSaver saver([&] { ++saves; return true; }, std::chrono::milliseconds(20));
        saver.start();
        saver.noteChange();
        for (int i = 0; i < 500 && saves.load() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(saves.load(), 1);
        saver.noteChange();
        saver.stop();
        EXPECT_TRUE(saver.hasUnsavedChanges()) << "the shut-down saves what is left";
    }
    EXPECT_EQ(saves.load(), 1);
}

}  // namespace
