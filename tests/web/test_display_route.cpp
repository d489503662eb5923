// Display records through the real update route: a browser's request on loopback, the reply decoded.
#include <memory>
#include <string>
#include <vector>

#include "http/HttpTestClient.h"
#include "test_display_support.h"
#include "fft/Fft.h"
#include "http/HttpServer.h"
#include "params/PDisplay.h"
#include "support/TimeFactor.h"
#include "web/DisplayRecords.h"
#include "web/GuiContentProvider.h"

namespace {

using displaytest::Feed;

const std::string kRouteHead = httptest::guarded(
    "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nAccess-Control-Allow-Origin: *\r\n\r\n");

// The wave display (id 100) and the multiplex display (id 101) over one feed of a square wave, served on
// loopback.
struct DisplayServer {
    explicit DisplayServer(int64_t samples) {
        feed.push(samples, [](int64_t i) { return i % 2400 < 600 ? 0.5f : -0.5f; });
        m.model->addParam(100, new PWave(&m.root, m.text(), 100, &feed.history, nullptr, false, 0.025f, true, nullptr,
                                         nullptr, nullptr),
                          0);
        m.model->addParam(101, new PMpx(&m.root, m.text(), 101, &feed.history), 1);
        m.model->paramCount = 2;
        http::HttpServerOptions o;
        o.port = port;
        o.loopbackOnly = true;
        o.holder.model = m.model.get();
        o.holder.content = &content;
        server = std::make_unique<http::HttpServer>(std::move(o));
    }

    bool fftReady = (fftInitAllOrders(), true);
    ModelFixture m;
    Feed feed{262144};
    web::GuiContentProvider content;
    const int port = httptest::freePort();
    std::unique_ptr<http::HttpServer> server;
};

TEST(DisplayRoute, WaveAndMultiplexRecordsReachTheBrowser) {
    DisplayServer rig(100000);
    http::HttpServer& server = *rig.server;
    const int port = rig.port;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitListening(testsupport::widened(std::chrono::seconds(5))));

    // Remote control (key -1): every group is forced. A wave of 200 x 100 with a zoom of 0 steps, then the
    // multiplex at 300 x 50.
    const std::string reply = httptest::request(port, "/update-1/100,0,200,100,0,32768/101,0,300,50,0/");
    ASSERT_EQ(reply.rfind(kRouteHead, 0), 0u);
    std::vector<int> w;
    for (size_t i = std::string(kRouteHead).size(); i + 1 < reply.size(); i += 2) {
        w.push_back(static_cast<uint8_t>(reply[i]) | (static_cast<uint8_t>(reply[i + 1]) << 8));
    }
    const size_t wave = 9 + 8 * 200;
    ASSERT_EQ(w.size(), (wave + 4) + (5 + 6 * 300 + 4));
    EXPECT_EQ(std::vector<int>(w.begin(), w.begin() + 12), (std::vector<int>{1, 1609, 100, 0, 200, 100, 1, 3, 1, 196, 0, 51}));
    EXPECT_EQ(w[wave + 3], 9999);
    const size_t mpx = wave + 4;
    EXPECT_EQ(std::vector<int>(w.begin() + static_cast<std::ptrdiff_t>(mpx), w.begin() + static_cast<std::ptrdiff_t>(mpx) + 8),
              (std::vector<int>{2, 5 + 6 * 300, 101, 0, 300, 50, 1, 3}));
    EXPECT_EQ(w.back(), 9999);
    server.stop();
}

// While nothing is played into the history (its card closed or lost), both displays send an empty picture
// flagged as such, instead of the last samples played; once the card plays again, a picture of the samples.
TEST(DisplayRoute, NothingPlayedGivesAnEmptyFlaggedPicture) {
    DisplayServer rig(100000);
    http::HttpServer& server = *rig.server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitListening(testsupport::widened(std::chrono::seconds(5))));
    struct Shown {
        int waveFlags;
        int mpxFlags;
        bool waveDrawn;
        bool mpxDrawn;
    };
    auto fetch = [&] {
        const std::string reply = httptest::request(rig.port, "/update-1/100,0,200,100,0,32768/101,0,300,50,0/");
        std::vector<int> w;
        for (size_t i = std::string(kRouteHead).size(); i + 1 < reply.size(); i += 2) {
            w.push_back(static_cast<uint8_t>(reply[i]) | (static_cast<uint8_t>(reply[i + 1]) << 8));
        }
        Shown s{-1, -1, false, false};
        const size_t wave = 9 + 8 * 200;
        if (w.size() != (wave + 4) + (5 + 6 * 300 + 4)) {
            ADD_FAILURE() << "reply of " << w.size() << " words";
            return s;
        }
        s.waveFlags = w[7];
        // A band row inside the picture's 100 rows is a trace.
        for (size_t c = 0; c < 200; ++c) {
            for (size_t k = 0; k < 6; ++k) {
                s.waveDrawn = s.waveDrawn || w[12 + 8 * c + k] < 100;
            }
        }
        const size_t mpx = wave + 4;
        s.mpxFlags = w[mpx + 7];
        for (size_t c = 0; c < 300; ++c) {
            for (size_t k = 0; k < 6; ++k) {
                s.mpxDrawn = s.mpxDrawn || w[mpx + 8 + 6 * c + k] < 50;
            }
        }
        return s;
    };
    const Shown playing = fetch();
    EXPECT_EQ(playing.waveFlags, 3);
    EXPECT_EQ(playing.mpxFlags, 3);
    EXPECT_TRUE(playing.waveDrawn);
    EXPECT_TRUE(playing.mpxDrawn);

    rig.feed.history.nothingPlayed.store(true);
    const Shown quiet = fetch();
    EXPECT_EQ(quiet.waveFlags, 3 | web::kNothingPlayedFlag);
    EXPECT_EQ(quiet.mpxFlags, 3 | web::kNothingPlayedFlag);
    EXPECT_FALSE(quiet.waveDrawn);
    EXPECT_FALSE(quiet.mpxDrawn);

    rig.feed.history.nothingPlayed.store(false);
    const Shown back = fetch();
    EXPECT_EQ(back.waveFlags, 3);
    EXPECT_TRUE(back.waveDrawn);
    EXPECT_TRUE(back.mpxDrawn);
    server.stop();
}

// Every number of a group is the browser's: the 32-bit extremes in every place, on both display kinds,
// for the remote control and a view index far off, are answered (the sanitizer build stops on any
// overflow in between) and the server goes on serving.
TEST(DisplayRoute, ExtremeNumbersOfAGroupAreAnswered) {
    DisplayServer rig(50000);
    http::HttpServer& server = *rig.server;
    const int port = rig.port;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitListening(testsupport::widened(std::chrono::seconds(5))));

    std::vector<std::string> targets = {"/update-1/100,0,0,0,0,-2147483648/", "/update-1/100,2147483647,0,0,1/",
                                        "/update-1/101,2147483647,0,0,1/", "/update-1/100,-2147483648,0,0,1/"};
    for (const char* id : {"100", "101"}) {
        for (int place = 1; place <= 7; ++place) {
            for (const char* extreme : {"-2147483648", "2147483647"}) {
                std::string group = id;
                for (int i = 1; i <= 7; ++i) {
                    group += ',';
                    group += i == place ? extreme : i == 2 ? "20" : i == 3 ? "10" : "1";
                }
                targets.push_back("/update-1/" + group + "/");
            }
        }
    }
    for (const std::string& target : targets) {
        EXPECT_EQ(httptest::request(port, target).rfind(kRouteHead, 0), 0u) << target;
    }
    EXPECT_EQ(httptest::request(port, "/update-1/100,0,200,100,0,32768/").rfind(kRouteHead, 0), 0u);
    server.stop();
}

}  // namespace
