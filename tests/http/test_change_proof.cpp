// A change through the web server is carried out, and the widget table handed out, only when the request
// shows that it comes from the decoder's own pages or from a program that asked on purpose; reads need no
// such proof. A browser sends
// neither Origin nor Sec-Fetch-Site for an image, a script, a no-cors fetch, a GET form, a frame or a
// navigation from another site to a plain http:// LAN address or host name, so the table below reaches the
// server by the loopback address and by a second loopback address, as a station reaches it by its LAN
// address, over real TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HttpTestClient.h"
#include "http/GuiSessions.h"
#include "http/HttpServer.h"
#include "params/ApplicationRoot.h"
#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PErrorList.h"
#include "params/PString.h"
#include "params/ParameterModel.h"
#include "support/TimeFactor.h"

namespace {

constexpr int kProofSwitch = 5;
constexpr int kProofText = 7;
constexpr int kProofButton = 11;
constexpr int kProofErrors = 20;

struct ProofRoot : ApplicationRoot {
    void onPress(int /*client*/) { ++presses; }
    std::atomic<int> presses{0};
};

struct ProofFixture {
    ProofFixture() {
        root.model = model.get();
        model->addParam(kProofSwitch, new PBool(&root, model->clientText, kProofSwitch, false, PBool::BOOL_SWITCH,
                                                nullptr, nullptr, nullptr, nullptr),
                        0);
        model->addParam(kProofText, new PString(&root, model->clientText, kProofText, 64, "start", nullptr, nullptr,
                                                nullptr, nullptr),
                        1);
        model->addParam(kProofButton, new PButton(&root, model->clientText, kProofButton,
                                                  static_cast<ApplicationRoot::ButtonCallback>(&ProofRoot::onPress),
                                                  nullptr),
                        2);
        errors = new PArduneKoekError(&root, model->clientText, kProofErrors);
        model->addParam(kProofErrors, errors, 3);
        model->paramCount = 4;
        http::HttpServerOptions o;
        o.port = port = httptest::freePort();
        // On every address, so that the second loopback address reaches it; the whitelist admits the
        // loopback network and nothing else.
        o.loopbackOnly = false;
        o.whitelist = "127.0.0.0/8";
        o.holder.model = model.get();
        o.holder.commitSettings = [this] { ++commits; };
        o.sessionKeys = [this] { return 1000 + ++sessionsOpened; };
        o.holder.waitForData = [this](int) { ++dataWaits; };
        server = std::make_unique<http::HttpServer>(std::move(o));
        EXPECT_TRUE(server->start());
        EXPECT_TRUE(server->waitListening(testsupport::widened(std::chrono::seconds(5))));
    }
    ~ProofFixture() { server->stop(); }

    // One GET to address (which is also the Host header's), with the lines of headers after Host.
    std::string get(const std::string& address, const std::string& target, const std::string& headers) {
        httptest::Client c(port, nullptr, address.c_str());
        c.send("GET " + target + " HTTP/1.1\r\nHost: " + address + ":" + std::to_string(port) + "\r\n" + headers +
               "\r\n");
        return c.readAll();
    }
    // The model as the server's routes leave it (they run under the server mutex).
    bool switchOn() {
        std::lock_guard<platform::TimedMutex> lock(server->mutex());
        return static_cast<PBool*>(model->getParam(kProofSwitch))->value();
    }
    std::string text() {
        std::lock_guard<platform::TimedMutex> lock(server->mutex());
        return static_cast<PString*>(model->getParam(kProofText))->valueText(0);
    }
    int listedMessages() {
        std::lock_guard<platform::TimedMutex> lock(server->mutex());
        return errors->messageCounts[0];
    }
    void listMessage() {
        std::lock_guard<platform::TimedMutex> lock(server->mutex());
        errors->dismissMessage(-1);
        errors->addMessage("a message", 3);
    }

    ProofRoot root;
    std::unique_ptr<ParameterModel> model = std::make_unique<ParameterModel>();
    PArduneKoekError* errors = nullptr;
    int port = 0;
    std::atomic<int> commits{0};
    std::atomic<int> sessionsOpened{0};
    // The update route's wait for fresh display data, which only a session's request reaches.
    std::atomic<int> dataWaits{0};
    std::unique_ptr<http::HttpServer> server;
};

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(ChangeProof, ChangesNeedProofOfTheirOriginReadsDoNot) {
    ProofFixture f;
    const std::string port = std::to_string(f.port);
    struct Row {
        const char* what;
        std::string headers;  // {own} and {other} stand for this address and the other one, with the port
        bool allowed;
        // The request is marked as another site's: it reaches neither reads nor changes of the data routes.
        bool foreign;
    } rows[] = {
        {"no proof at all", "", false, false},
        {"what an image of another site sends", "Accept: image/*\r\nReferer: http://evil.example/\r\n", false, false},
        {"the page's own origin", "Origin: http://{own}\r\n", true, false},
        {"the browser: same origin", "Sec-Fetch-Site: same-origin\r\n", true, false},
        // Sent for an address typed in and for a link opened from another program (a mail, a chat) alike.
        {"the browser: typed or opened from outside", "Sec-Fetch-Site: none\r\n", false, false},
        {"a program's header", "X-Requested-With: XMLHttpRequest\r\n", true, false},
        {"another site's origin", "Origin: http://evil.example\r\n", false, true},
        {"another site's origin with the header", "Origin: http://evil.example:80\r\nX-Requested-With: x\r\n", false,
         true},
        {"the other address's origin", "Origin: http://{other}\r\n", false, true},
        {"an opaque origin", "Origin: null\r\n", false, true},
        {"the browser: cross-site, with the header", "Sec-Fetch-Site: cross-site\r\nX-Requested-With: x\r\n", false,
         true},
        {"the browser: same site", "Sec-Fetch-Site: same-site\r\n", false, true},
    };
    const std::string addresses[] = {"127.0.0.1", "127.0.0.2"};
    int textCounter = 0;
    int pressCounter = 0;
    for (const std::string& address : addresses) {
        const std::string other = address == addresses[0] ? addresses[1] : addresses[0];
        for (const Row& row : rows) {
            std::string headers = row.headers;
            for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{own}", address + ":" + port},
                                              std::pair<std::string, std::string>{"{other}", other + ":" + port}}) {
                const size_t at = headers.find(mark);
                if (at != std::string::npos) {
                    headers.replace(at, mark.size(), value);
                }
            }
            SCOPED_TRACE(address + ", " + row.what);
            f.listMessage();
            const bool switchBefore = f.switchOn();
            const std::string textBefore = f.text();
            const int pressesBefore = f.root.presses.load();
            const int commitsBefore = f.commits.load();
            const std::string newText = "t" + std::to_string(++textCounter);
            const std::string changes[] = {
                "/update-1/" + std::to_string(kProofSwitch) + ",0,0,0,1," + (switchBefore ? "0" : "1") + "/",
                "/json-1/{\"" + std::to_string(kProofText) + "\":{\"new_value\":\"" + newText + "\"}}",
                // Naming a button in the JSON interface presses it; in the update stream a new counter does.
                "/json-1/{\"" + std::to_string(kProofButton) + "\":{}}",
                "/update-1/" + std::to_string(kProofButton) + ",0,0,0,1," + std::to_string(++pressCounter) + "/",
                "/json-1/{\"" + std::to_string(kProofErrors) + "\":{\"new_value\":\"-1\"}}",
                "/instance1/update-1/" + std::to_string(kProofErrors) + ",0,0,0,0,-1/",
            };
            for (const std::string& target : changes) {
                const std::string reply = f.get(address, target, headers);
                if (row.allowed) {
                    EXPECT_TRUE(startsWith(reply, "HTTP/1.0 200 OK\r\n")) << target << "\n" << reply;
                } else {
                    EXPECT_TRUE(startsWith(reply, "HTTP/1.0 403 FORBIDDEN\r\n")) << target << "\n" << reply;
                    // The refusal says what a remote-control program must send, and nothing of the model.
                    EXPECT_TRUE(row.foreign || has(reply, "X-Requested-With")) << target << "\n" << reply;
                    EXPECT_FALSE(has(reply, "start") || has(reply, "enabled")) << target << "\n" << reply;
                }
            }
            const int listed = f.listedMessages();
            if (row.allowed) {
                EXPECT_NE(f.switchOn(), switchBefore);
                EXPECT_EQ(f.text(), newText);
                EXPECT_EQ(f.root.presses.load(), pressesBefore + 2);
                EXPECT_EQ(listed, 0);
                EXPECT_GT(f.commits.load(), commitsBefore);
            } else {
                EXPECT_EQ(f.switchOn(), switchBefore);
                EXPECT_EQ(f.text(), textBefore);
                EXPECT_EQ(f.root.presses.load(), pressesBefore);
                EXPECT_GT(listed, 0) << "the notification was dismissed";
                EXPECT_EQ(f.commits.load(), commitsBefore);
            }
            // The widget table holds every value and opens a session: it needs the same proof as a change.
            const int sessionsBefore = f.sessionsOpened.load();
            const std::string table = f.get(address, "/objects.js", headers);
            if (row.allowed) {
                EXPECT_TRUE(startsWith(table, "HTTP/1.0 200 OK\r\n") && has(table, "GUI_INDEX")) << table;
                EXPECT_EQ(f.sessionsOpened.load(), sessionsBefore + 1);
            } else {
                EXPECT_TRUE(startsWith(table, "HTTP/1.0 403 FORBIDDEN\r\n")) << table;
                EXPECT_FALSE(has(table, "GUI_INDEX")) << table;
                EXPECT_TRUE(row.foreign || has(table, "X-Requested-With")) << table;
                EXPECT_EQ(f.sessionsOpened.load(), sessionsBefore);
            }
            // Reads stay open to whatever is not marked as another site's.
            const std::string json = f.get(address, "/json-1/{\"" + std::to_string(kProofText) + "\":{}}", headers);
            const std::string update = f.get(address, "/update-1/" + std::to_string(kProofSwitch) + ",0,0,0,1/", headers);
            if (row.foreign) {
                EXPECT_TRUE(startsWith(json, "HTTP/1.0 403 FORBIDDEN\r\n")) << json;
                EXPECT_TRUE(startsWith(update, "HTTP/1.0 403 FORBIDDEN\r\n")) << update;
            } else {
                EXPECT_TRUE(startsWith(json, "HTTP/1.0 200 OK\r\n") && has(json, "\"value\": \"" + f.text() + "\""))
                    << json;
                EXPECT_TRUE(startsWith(update, "HTTP/1.0 200 OK\r\n") && update.size() > 30) << update;
            }
        }
        // Pages are no changes: another site may link to them.
        EXPECT_TRUE(has(f.get(address, "/log", ""), "302 Found"));
        EXPECT_TRUE(startsWith(f.get(address, "/st", ""), "HTTP/1.0 200 OK\r\n"));
    }
}

// A page of another site loads the data routes of GUI keys as scripts, images and no-cors fetches, which
// over plain HTTP carry no proof and may withhold their referrer: to the decoder each is a request without
// proof. None of them tells a key in use from any other, neither by the reply (status, head, body) nor by
// the route's wait for fresh display data that a session's request makes before it answers.
TEST(ChangeProof, AForeignPageCannotTellAKeyInUseFromAnother) {
    ProofFixture f;
    const std::string address = "127.0.0.2";
    const std::string proof = "X-Requested-With: XMLHttpRequest\r\n";
    const std::string table = f.get(address, "/objects.js", proof);
    const size_t at = table.find("GUI_INDEX = \"");
    ASSERT_NE(at, std::string::npos) << table;
    const std::string live = std::to_string(http::readGuiKey(table.substr(at + 13)));
    ASSERT_TRUE(startsWith(f.get(address, "/update" + live + "/", proof), "HTTP/1.0 200 OK\r\n"));
    ASSERT_GT(f.dataWaits.load(), 0) << "the session's own request does not wait for display data";
    const std::string unknown = std::to_string(std::stoll(live) + 1);
    const std::string loads[] = {
        "Accept: */*\r\n",                                                            // a script
        "Accept: image/avif,image/webp,image/apng,image/*,*/*;q=0.8\r\n",             // an image
        "Accept: */*\r\nReferer: http://elsewhere.test/\r\nConnection: keep-alive\r\n",  // a no-cors fetch
    };
    const std::string targets[] = {"/update{}/", "/update{}/5,0,0,0,1/", "/instance1/update{}/",
                                   "/json{}/{\"7\":{}}", "/update{}"};
    const int waitsBefore = f.dataWaits.load();
    for (const std::string& headers : loads) {
        for (const std::string& target : targets) {
            auto named = [&](const std::string& key) {
                std::string t = target;
                t.replace(t.find("{}"), 2, key);
                return t;
            };
            const std::string ofLive = f.get(address, named(live), headers);
            SCOPED_TRACE(named(live) + " with " + headers);
            EXPECT_EQ(ofLive, f.get(address, named(unknown), headers));
            EXPECT_EQ(ofLive, f.get(address, named("1"), headers));
            EXPECT_TRUE(startsWith(ofLive, "HTTP/1.0 403 FORBIDDEN\r\n")) << ofLive;
            EXPECT_FALSE(has(ofLive, "Access-Control-Allow-Origin")) << ofLive;
        }
    }
    EXPECT_EQ(f.dataWaits.load(), waitsBefore) << "a request without proof waited for display data";
    // The remote control's key stays open to every site, and the session's own page goes on.
    EXPECT_TRUE(startsWith(f.get(address, "/update-1/", loads[0]), "HTTP/1.0 200 OK\r\n"));
    EXPECT_TRUE(startsWith(f.get(address, "/update" + live + "/", proof), "HTTP/1.0 200 OK\r\n"));
}

// The GUIs' WebSocket: the browser sends the page's origin with the handshake, and the messages of the
// connection may change things; a program's handshake carries no origin at all.
TEST(ChangeProof, AWebSocketOfTheOwnPageChangesSettings) {
    ProofFixture f;
    const std::string port = std::to_string(f.port);
    for (const std::string& origin : {"Origin: http://127.0.0.2:" + port + "\r\n", std::string()}) {
        httptest::Client c(f.port, nullptr, "127.0.0.2");
        c.send("GET /websocket HTTP/1.1\r\nHost: 127.0.0.2:" + port +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + origin +
               "\r\n");
        ASSERT_TRUE(startsWith(c.readHead(), "HTTP/1.1 101 ")) << origin;
        const bool before = f.switchOn();
        c.send(httptest::clientFrame(
            0x81, "/update-1/" + std::to_string(kProofSwitch) + ",0,0,0,1," + (before ? "0" : "1") + "/"));
        EXPECT_FALSE(c.readSome().empty());
        EXPECT_NE(f.switchOn(), before) << origin;
    }
}

}  // namespace
