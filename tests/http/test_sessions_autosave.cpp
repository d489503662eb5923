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
    EXPECT_EQ(s.lookup(105), 13);
    // The replaced session's page never asked with its key: when it does, the key takes the place of the
    // least recent session not in use (entry 1), as a new session would.
    EXPECT_EQ(s.lookup(100), 5);
    EXPECT_EQ(s.lookup(100), 5);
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

// The sessions' clock, moved by the test.
struct SessionClock {
    std::chrono::steady_clock::time_point t{};
    GuiSessions::Clock clock() {
        return [this] { return t; };
    }
};

// A tab opens its session and asks for its first update a moment later: sessions opened meanwhile by
// other tabs replace the older idle ones first.
TEST(GuiSessions, ANewSessionOutlivesEveryOlderIdleOne) {
    int next = 1;
    SessionClock clock;
    GuiSessions s([&] { return next++; }, clock.clock());
    for (int i = 0; i < 100; ++i) {
        s.create();
    }
    const GuiSessions::Created a = s.create();
    const GuiSessions::Created b = s.create();
    EXPECT_EQ(s.lookup(a.key), a.clientSlot);
    EXPECT_EQ(s.lookup(b.key), b.clientSlot);
    EXPECT_NE(a.clientSlot, b.clientSlot);
    // Both left idle; then A is used again: A outlives twelve newer sessions, B is the least recent.
    clock.t += GuiSessions::kInUseWindow;
    s.lookup(a.key);
    clock.t += GuiSessions::kInUseWindow;
    for (int i = 0; i < 12; ++i) {
        s.create();
    }
    EXPECT_EQ(s.lookup(a.key), a.clientSlot);
    EXPECT_EQ(s.lookup(b.key), -1);
}

// A request without proof never ends a session in use: one whose page asked within the window, or one
// that an open WebSocket holds. A session only opened (its page never asked) is not in use. When every
// place holds a session in use, such a request gets no session; a proven one takes the least recent.
TEST(GuiSessions, ARequestWithoutProofNeverReplacesASessionInUse) {
    int next = 1000;
    SessionClock clock;
    GuiSessions s([&] { return next++; }, clock.clock());
    const GuiSessions::Created asking = s.create(false);
    const GuiSessions::Created socket = s.create(false);
    ASSERT_GE(asking.clientSlot, 0);
    s.lookup(asking.key);
    s.lookup(socket.key);
    GuiSessions::Hold hold;
    s.hold(hold, socket.key);
    // A page of another site opens sessions without end: only the places of unused sessions turn over.
    for (int i = 0; i < 500; ++i) {
        ASSERT_GE(s.create(false).clientSlot, 0) << i;
        if (i % 50 == 0) {
            clock.t += std::chrono::seconds(1);
            s.lookup(asking.key);
        }
    }
    EXPECT_EQ(s.lookup(asking.key), asking.clientSlot);
    EXPECT_EQ(s.lookup(socket.key), socket.clientSlot);
    // Past the window only the socket keeps its session; the one that stopped asking goes.
    clock.t += GuiSessions::kInUseWindow;
    EXPECT_TRUE(s.inUse(socket.key));
    EXPECT_FALSE(s.inUse(asking.key));
    for (int i = 0; i < 12; ++i) {
        s.create(false);
    }
    EXPECT_EQ(s.lookup(asking.key), -1);
    EXPECT_TRUE(s.inUse(socket.key));

    // Every place in use: no session without proof, and none ends; a proven request takes a place.
    std::vector<int32_t> keys;
    for (int i = 0; i < 40 && static_cast<int>(keys.size()) < GuiSessions::kCount - 1; ++i) {
        const GuiSessions::Created c = s.create(false);
        if (c.key >= 0 && s.lookup(c.key) >= 0) {
            keys.push_back(c.key);
        }
    }
    ASSERT_EQ(keys.size(), static_cast<size_t>(GuiSessions::kCount - 1));
    const GuiSessions::Created refused = s.create(false);
    EXPECT_EQ(refused.key, -1);
    EXPECT_EQ(refused.clientSlot, -1);
    int32_t zero = 0;
    EXPECT_EQ(s.openOrLookup(zero, false), GuiSessions::kNoPlace);
    EXPECT_EQ(zero, 0);
    for (const int32_t k : keys) {
        EXPECT_TRUE(s.inUse(k)) << k;
    }
    EXPECT_TRUE(s.inUse(socket.key));
    const GuiSessions::Created proven = s.create(true);
    EXPECT_GE(proven.clientSlot, 0);
    EXPECT_EQ(s.lookup(socket.key), -1) << "the least recently used of all goes for a proven request";
    // The hold of the replaced session lets go of nothing: its place's new session is not held.
    s.release(hold);
    clock.t += GuiSessions::kInUseWindow;
    EXPECT_FALSE(s.inUse(proven.key));
}

// Sessions that requests without proof open (a settings frame loaded without a key, as a page of another
// site loads it as an image) are not in use, however many: a typed start page still gets a place, and when
// its frames ask with its key it is in use, even if such requests took its place before they asked.
TEST(GuiSessions, SessionsOpenedWithoutProofNeverFillThePlaces) {
    int next = 1;
    SessionClock clock;
    GuiSessions s([&] { return next++; }, clock.clock());
    auto openWithoutProof = [&](int count) {
        for (int i = 0; i < count; ++i) {
            int32_t key = 0;
            const int slot = s.openOrLookup(key, false);
            ASSERT_GE(slot, 3) << i;
            ASSERT_FALSE(s.inUse(key)) << i;
        }
    };
    openWithoutProof(100);
    const GuiSessions::Created typed = s.create(false);
    ASSERT_GE(typed.clientSlot, 0);
    EXPECT_FALSE(s.inUse(typed.key));
    openWithoutProof(500);
    const int slot = s.lookup(typed.key);
    EXPECT_GE(slot, 3) << "the frames of a start page whose place was taken before they asked";
    EXPECT_TRUE(s.inUse(typed.key));
    openWithoutProof(500);
    EXPECT_EQ(s.lookup(typed.key), slot);
    EXPECT_EQ(s.lookup(typed.key + 100000), -1) << "a key never handed out";
    // Its page stops asking: past the window its place may be taken, and its key is not given one again.
    clock.t += GuiSessions::kInUseWindow;
    openWithoutProof(13);
    EXPECT_EQ(s.lookup(typed.key), -1);
}

// Each session has its classic page; a key no session has selects nothing for anyone.
TEST(GuiSessions, EachSessionHasItsOwnClassicPage) {
    int next = 1;
    GuiSessions s([&] { return next++; });
    const GuiSessions::Created a = s.create(false);
    const GuiSessions::Created b = s.create(false);
    s.setClassicPageId(a.key, 11030);
    s.setClassicPageId(4711, 10184);
    EXPECT_EQ(s.classicPageId(a.key), 11030);
    EXPECT_EQ(s.classicPageId(b.key), ID_SUBLEVEL_GLOBAL);
    EXPECT_EQ(s.classicPageId(4711), ID_SUBLEVEL_GLOBAL);
    EXPECT_EQ(s.classicPageId(-1), ID_SUBLEVEL_GLOBAL);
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

// The server of the session tests on a free port, open to every loopback address: the tests reach it from
// 127.0.0.2, as a station's browser reaches it from another address of the machine.
struct SessionServer {
    explicit SessionServer(ParameterModel& model) : port(httptest::freePort()), server(options(model, port)) {}
    static http::HttpServerOptions options(ParameterModel& model, int port) {
        http::HttpServerOptions o;
        o.port = port;
        o.loopbackOnly = true;
        o.whitelist = "127.0.0.0/8";
        o.holder.model = &model;
        return o;
    }
    const int port;
    http::HttpServer server;
};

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
    SessionServer served(model);
    http::HttpServer& server = served.server;
    const int port = served.port;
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

// Start pages asked for without proof (as a page of another site loads them as images over a plain
// http:// name, with neither Origin nor Sec-Fetch-*) never end a session that its page uses; once every
// place holds a session in use they get a page that says so, with the frame guard, and a GUI's own
// request still gets a place.
TEST(GuiSessions, StartPagesWithoutProofNeverEndASessionInUse) {
    ApplicationRoot root;
    ParameterModel model;
    root.model = &model;
    SessionServer served(model);
    http::HttpServer& server = served.server;
    const int port = served.port;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitListening(std::chrono::seconds(5)));
    const std::string proof = "X-Requested-With: XMLHttpRequest\r\n";
    const std::string image = "Accept: image/avif,image/webp,*/*\r\nReferer: http://attacker.test/\r\n";
    auto ok = [](const std::string& reply) { return reply.rfind("HTTP/1.0 200 OK\r\n", 0) == 0; };
    // A request as a browser sends an image load or a typed address: no proof of where it comes from.
    auto bare = [&](const std::string& target, const std::string& headers) {
        httptest::Client c(port, "127.0.0.2");
        c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(port) + "\r\n" + headers + "\r\n");
        return c.readAll();
    };
    auto poll = [&](int32_t key) { return ok(httptest::request(port, "/update" + std::to_string(key) + "/", proof, "127.0.0.2")); };

    const int32_t gui = classicKey(bare("/st", "Accept: text/html\r\nUpgrade-Insecure-Requests: 1\r\n"));
    ASSERT_GE(gui, 0);
    ASSERT_TRUE(poll(gui));
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(ok(bare("/st", image))) << i;
    }
    EXPECT_TRUE(poll(gui)) << "the GUI's session was ended by start pages without proof";

    // Twelve more GUIs in use fill the places.
    std::vector<int32_t> guis{gui};
    for (int i = 0; i < 12; ++i) {
        const int32_t key = classicKey(bare("/st", {}));
        ASSERT_GE(key, 0) << i;
        ASSERT_TRUE(poll(key)) << i;
        guis.push_back(key);
    }
    const std::string full = bare("/st", image);
    EXPECT_EQ(full.rfind("HTTP/1.0 503 SERVICE UNAVAILABLE\r\n", 0), 0U) << full.substr(0, 80);
    EXPECT_NE(full.find("X-Frame-Options: SAMEORIGIN\r\n"), std::string::npos);
    EXPECT_NE(full.find("All GUI places are in use"), std::string::npos);
    EXPECT_EQ(classicKey(full), -2);
    for (const int32_t key : guis) {
        EXPECT_TRUE(poll(key)) << key;
    }
    // The decoder's own page (or a program) shows proof: it takes the place least recently used.
    EXPECT_GE(classicKey(httptest::request(port, "/st", proof, "127.0.0.2")), 0);
    EXPECT_FALSE(poll(guis.front()));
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
