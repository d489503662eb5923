#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "HttpTestClient.h"
#include "http/AutoSaver.h"
#include "http/GuiSessions.h"
#include "http/HttpServer.h"
#include "params/ApplicationRoot.h"
#include "params/PBool.h"
#include "params/ParameterModel.h"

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
    // Nobody used anything: entry 0, created first, goes.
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

// A tab opens its session and asks for its first update a moment later: sessions opened meanwhile by
// other tabs replace the older idle ones first.
TEST(GuiSessions, ANewSessionOutlivesEveryOlderIdleOne) {
    int next = 1;
    GuiSessions s([&] { return next++; });
    for (int i = 0; i < 100; ++i) {
        s.create();
    }
    const GuiSessions::Created a = s.create();
    const GuiSessions::Created b = s.create();
    EXPECT_EQ(s.lookup(a.key), a.clientSlot);
    EXPECT_EQ(s.lookup(b.key), b.clientSlot);
    EXPECT_NE(a.clientSlot, b.clientSlot);
    // Used now, A outlives twelve newer sessions; B, idle, is the least recent of them.
    s.lookup(a.key);
    for (int i = 0; i < 12; ++i) {
        s.create();
    }
    EXPECT_EQ(s.lookup(a.key), a.clientSlot);
    EXPECT_EQ(s.lookup(b.key), -1);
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

// The key of the classic frames that a "/st" reply names.
int32_t classicKey(const std::string& reply) {
    const size_t at = reply.find("left/?");
    return at == std::string::npos ? -2 : std::stoi(reply.substr(at + 6));
}

// A stream of "/st" (a monitoring script, a reloading tab) does not lock the classic GUI out: two tabs
// opened after it each change a setting on their first update. The server is reached from another
// address of the machine, as a station's browser reaches it.
TEST(GuiSessions, ClassicTabsOpenedAfterAStreamOfStartPagesCanUpdate) {
    constexpr int kSwitchId = 5;
    ApplicationRoot root;
    ParameterModel model;
    root.model = &model;
    model.addParam(kSwitchId,
                   new PBool(&root, model.clientText, kSwitchId, false, PBool::BOOL_CHECK, nullptr, nullptr, nullptr,
                             nullptr),
                   0);
    model.paramCount = 1;
    http::HttpServerOptions o;
    o.port = httptest::freePort();
    o.loopbackOnly = true;
    o.whitelist = "127.0.0.0/8";
    o.holder.model = &model;
    const int port = o.port;
    http::HttpServer server(std::move(o));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitListening(std::chrono::seconds(5)));
    auto get = [&](const std::string& target) {
        return httptest::request(port, target, "X-Requested-With: XMLHttpRequest\r\n", "127.0.0.2");
    };
    for (int i = 0; i < 100; ++i) {
        ASSERT_GE(classicKey(get("/st")), 0);
    }
    const int32_t a = classicKey(get("/st"));
    const int32_t b = classicKey(get("/st"));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    int value = 1;
    for (const int32_t key : {a, b, a}) {
        const std::string reply =
            get("/update" + std::to_string(key) + "/" + std::to_string(kSwitchId) + ",0,0,0,1," + std::to_string(value) + "/");
        EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0U) << "session " << key << ": " << reply.substr(0, 60);
        EXPECT_EQ(static_cast<PBool*>(model.getParam(kSwitchId))->value(), value != 0) << "session " << key;
        value = 1 - value;
    }
    server.stop();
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
