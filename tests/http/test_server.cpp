#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpTestClient.h"
#include "http/GuiRoutes.h"
#include "http/HttpServer.h"
#include "http/UpdateRecords.h"
#include "params/ApplicationRoot.h"
#include "params/PBool.h"
#include "params/PString.h"
#include "params/ParameterModel.h"
#include "support/TimeFactor.h"

namespace {

using httptest::Client;
using httptest::clientFrame;
using httptest::freePort;
using httptest::guarded;
using httptest::request;

constexpr int kBoolId = 5;
constexpr int kPasswordId = 6;
constexpr int kTextId = 7;

// A small model behind a running server on a free loopback port.
struct ServerFixture {
    explicit ServerFixture(std::function<void(http::HttpServerOptions&)> adjust = {}) {
        root.model = model.get();
        model->addParam(kBoolId, new PBool(&root, model->clientText, kBoolId, false, PBool::BOOL_CHECK, nullptr,
                                           nullptr, nullptr, nullptr),
                        0);
        auto* password = new PString(&root, model->clientText, kPasswordId, 64, "hunter2", nullptr, nullptr, nullptr,
                                     nullptr);
        password->setPassword(true);
        model->addParam(kPasswordId, password, 1);
        model->addParam(kTextId, new PString(&root, model->clientText, kTextId, 64, "say \"hi\"", nullptr, nullptr,
                                             nullptr, nullptr),
                        2);
        model->paramCount = 3;
        port = freePort();
        http::HttpServerOptions o;
        o.port = port;
        o.loopbackOnly = true;
        o.whitelist = "";
        o.holder.model = model.get();
        o.holder.commitSettings = [this] { ++commits; };
        o.holder.saveSettings = [this] { return std::function<bool()>([this] { ++saves; return true; }); };
        o.mutexWait = std::chrono::milliseconds(200);
        if (adjust) {
            adjust(o);
        }
        server = std::make_unique<http::HttpServer>(std::move(o));
        EXPECT_TRUE(server->start());
        EXPECT_TRUE(server->waitListening(testsupport::widened(std::chrono::seconds(5))));
    }
    ~ServerFixture() { server->stop(); }

    ApplicationRoot root;
    std::unique_ptr<ParameterModel> model = std::make_unique<ParameterModel>();
    int port = 0;
    std::atomic<int> commits{0};
    std::atomic<int> saves{0};
    std::unique_ptr<http::HttpServer> server;
};

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The fields of a WebSocket handshake after Host (and Origin, where a test sends one).
const std::string kHandshakeFields =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";

TEST(HttpServer, RoutesAndTheirFixedReplies) {
    ServerFixture f;
    struct Case {
        const char* target;
        const char* reply;
    } cases[] = {
        {"/websocket", "HTTP/1.0 500 NO WEBSOCKETS\r\n\r\n"},
        {"/log", "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n"},
        {"/instance2/log", "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n"},
        {"/favicon.ico",
         "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n\r\nPage not found"},
        {"/x.php", "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!"},
        {"/js/encoding.js?v=2",
         "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!"},
        {"/html/x.txt", "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!"},
        {"/html/../secret.html",
         "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!"},
        {"/html//etc/passwd.html",
         "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!"},
        {"/html/a\\b.html",
         "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!"},
        {"/html/missing.html",
         "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nRequested file not found inside "
         "Ardune Sonmarix Decoder subdirectory!"},
        {"/update12345/5,0,0,0,1/",
         "HTTP/1.0 409 SESSION ERROR\r\nContent-Type: text/html\r\n\r\nSession is "
         "no longer active. If you are trying to remotely control Ardune Sonmarix Decoder, use (fake) session ID -1, "
         "so /update-1/..."},
        {"/json-1", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n\r\n{  }\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(request(f.port, c.target), guarded(c.reply)) << c.target;
    }
}

// Every method gets an answer: HEAD the head of the GET's reply (a monitoring tool's check), any method
// but GET, HEAD and POST a 405 that names the methods; each with the frame guard.
TEST(HttpServer, HeadGetsTheHeadOfTheGetAndOtherMethods405) {
    ServerFixture f;
    auto send = [&](const std::string& line) {
        Client c(f.port);
        c.send(line + "Host: 127.0.0.1\r\n\r\n");
        return c.readAll();
    };
    for (const char* target : {"/", "/image/tonquell.png", "/favicon.ico", "/log", "/x.php", "/json-1", "/st"}) {
        const std::string get = send(std::string("GET ") + target + " HTTP/1.0\r\n");
        const size_t headEnd = get.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << target;
        const std::string head = send(std::string("HEAD ") + target + " HTTP/1.0\r\n");
        EXPECT_EQ(head, get.substr(0, headEnd + 4)) << target;
        EXPECT_TRUE(contains(head, "X-Frame-Options: SAMEORIGIN\r\n")) << target;
    }
    const std::string notAllowed = guarded(
        "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
        "Method not allowed: this server answers GET and HEAD.\n");
    for (const char* line : {"OPTIONS / HTTP/1.1\r\n", "PUT / HTTP/1.1\r\nContent-Length: 0\r\n", "DELETE /st HTTP/1.1\r\n",
                             "OPTIONS * HTTP/1.1\r\nOrigin: http://attacker.test\r\nAccess-Control-Request-Method: GET\r\n"
                             "Access-Control-Request-Headers: x-requested-with\r\n",
                             "PATCH /json-1/{} HTTP/1.1\r\n"}) {
        EXPECT_EQ(send(line), notAllowed) << line;
    }
}

TEST(HttpServer, ServesDiskFilesUnderHtmlWithACacheableHead) {
    char folder[] = "/tmp/http-files-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    {
        FILE* file = std::fopen("page.html", "wb");
        std::string body(3000, 'x');
        std::fwrite(body.data(), 1, body.size(), file);
        std::fclose(file);
        ServerFixture f;
        const std::string reply = request(f.port, "/html/page.html");
        EXPECT_EQ(reply, guarded("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: max-age=3600\r\n\r\n" + body));
    }
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
}

TEST(HttpServer, ClientsOutsideTheWhitelistGetTheRefusalPage) {
    ServerFixture f;
    const std::string reply = request(f.port, "/json-1/", {}, "127.0.0.2");
    EXPECT_EQ(reply, http::RequestAdmission::refusalPage("127.0.0.2"));
    EXPECT_TRUE(contains(reply, "<b>Your IP address is: 127.0.0.2</b>"));
    EXPECT_TRUE(contains(reply, "HTTP/1.0 403 FORBIDDEN\r\n"));
    // Whatever it sent.
    Client junk(f.port, "127.0.0.2");
    junk.send("\x01\x02\x03\r\n\r\n");
    EXPECT_EQ(junk.readAll(), http::RequestAdmission::refusalPage("127.0.0.2"));
}

TEST(HttpServer, TheLiveWhitelistTakesEffectAtTheNextConnection) {
    std::mutex m;
    std::string text = "";
    ServerFixture f([&](http::HttpServerOptions& o) {
        o.holder.whitelistText = [&] {
            std::lock_guard<std::mutex> lock(m);
            return text;
        };
    });
    EXPECT_TRUE(contains(request(f.port, "/log", {}, "127.0.0.2"), "Access denied."));
    {
        std::lock_guard<std::mutex> lock(m);
        text = "127.0.0.0/8";
    }
    EXPECT_TRUE(contains(request(f.port, "/log", {}, "127.0.0.2"), "302 Found"));
}

TEST(HttpServer, ForeignOriginIsRefusedOnStateRoutes) {
    ServerFixture f;
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(f.port) + "\r\n";
    EXPECT_TRUE(contains(request(f.port, "/json-1/", own), "200 OK"));
    EXPECT_TRUE(contains(request(f.port, "/json-1/", "Origin: http://evil.example\r\n"), "403 FORBIDDEN"));
    EXPECT_TRUE(contains(request(f.port, "/update-1/", "Origin: http://evil.example\r\n"), "403 FORBIDDEN"));
    EXPECT_TRUE(contains(request(f.port, "/instance1/json-1/", "Origin: null\r\n"), "403 FORBIDDEN"));
    Client ws(f.port);
    ws.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port) +
            "\r\nOrigin: http://evil.example\r\n" + kHandshakeFields + "\r\n");
    EXPECT_TRUE(contains(ws.readAll(), "403 FORBIDDEN"));
    // Pages carry no state: another site may link to them.
    EXPECT_TRUE(contains(request(f.port, "/log", "Origin: http://evil.example\r\n"), "302 Found"));
}

// Another site's page reaches the server through the browser: an image, a no-cors fetch, a rebinding
// name. None of them gets a reply of a route or changes a setting; scripts that send none of the browser's
// headers keep reading, and change things with the header that shows they asked on purpose.
TEST(HttpServer, PagesOfOtherSitesAndRebindingNamesAreRefused) {
    ServerFixture f;
    const std::string port = std::to_string(f.port);
    const std::string set = "/update-1/" + std::to_string(kBoolId) + ",0,0,0,1,1/";
    auto raw = [&](const std::string& target, const std::string& headers) {
        Client c(f.port);
        c.send("GET " + target + " HTTP/1.1\r\n" + headers + "\r\n");
        return c.readAll();
    };
    // Every route refuses what the browser marks as another site's and a rebinding name; the routes that
    // change settings also refuse a foreign origin.
    struct Case {
        std::string headers;
        const char* refusal;
        bool everyRoute;
    } refused[] = {
        {"Host: 127.0.0.1:" + port + "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: image\r\n", "Cross-origin", true},
        {"Host: 127.0.0.1:" + port + "\r\nSec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\n", "Cross-origin", true},
        {"Host: evil.example:" + port + "\r\nOrigin: http://evil.example:" + port + "\r\n", "Unknown host", true},
        {"Host: evil.example:" + port + "\r\n", "Unknown host", true},
        {"Host: 127.0.0.1:" + port + "\r\nOrigin: evil://127.0.0.1:" + port + "\r\n", "Cross-origin", false},
        {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1\r\n", "Cross-origin", false},
    };
    for (const Case& c : refused) {
        const std::vector<std::string> targets =
            c.everyRoute ? std::vector<std::string>{set, "/st", "/json-1/"} : std::vector<std::string>{set, "/json-1/"};
        for (const std::string& target : targets) {
            const std::string reply = raw(target, c.headers);
            EXPECT_EQ(reply.rfind("HTTP/1.0 403 FORBIDDEN\r\n", 0), 0u) << target << " " << c.headers;
            EXPECT_TRUE(contains(reply, c.refusal)) << target << " " << c.headers << reply;
        }
    }
    // A rebinding name is refused on every route, the WebSocket upgrade included.
    EXPECT_TRUE(contains(raw("/log", "Host: evil.example:" + port + "\r\n"), "Unknown host name refused"));
    EXPECT_TRUE(contains(raw("/", "Host: evil.example:" + port + "\r\n" + kHandshakeFields), "Unknown host name refused"));
    EXPECT_FALSE(static_cast<PBool*>(f.model->getParam(kBoolId))->value());
    EXPECT_EQ(f.commits.load(), 0);

    // The browser's own page, by address or by name, and a script without any of the headers reads.
    const std::string okHeaders[] = {
        "Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\nSec-Fetch-Site: same-origin\r\n",
        "Host: localhost:" + port + "\r\nOrigin: http://localhost:" + port + "\r\n",
        "Host: 127.0.0.1:" + port + "\r\nSec-Fetch-Site: none\r\n",
        "Host: 127.0.0.1:" + port + "\r\n",
        "",
    };
    for (const std::string& h : okHeaders) {
        EXPECT_TRUE(contains(raw("/json-1/", h), "HTTP/1.0 200 OK")) << h;
    }
    EXPECT_TRUE(contains(raw(set, ""), "X-Requested-With"));
    EXPECT_EQ(f.commits.load(), 0);
    EXPECT_TRUE(contains(raw(set, "X-Requested-With: script\r\n"), "HTTP/1.0 200 OK"));
    EXPECT_EQ(f.commits.load(), 1);
    EXPECT_TRUE(static_cast<PBool*>(f.model->getParam(kBoolId))->value());
}

TEST(HttpServer, AWorkerThatCannotTakeTheMutexAnswers503) {
    ServerFixture f;
    std::unique_lock<platform::TimedMutex> held(f.server->mutex());
    // The routes that read or change the model and the sessions wait for it, within their bound. A page
    // or frame opened while the server is busy asks again by itself (Chromium follows the Refresh line of
    // a 503 reply): the classic frames otherwise stayed on "Server busy, try again".
    for (const char* route : {"/json-1/", "/update-1/", "/objects.js", "/st", "/left/?1"}) {
        const std::string reply = request(f.port, route);
        EXPECT_TRUE(contains(reply, "HTTP/1.0 503 SERVICE UNAVAILABLE")) << route;
        EXPECT_TRUE(contains(reply.substr(0, reply.find("\r\n\r\n") + 2), "\r\nRefresh: 1\r\n")) << route;
    }
    // Files touch no shared state and do not wait for it: on a busy machine a request that held the mutex
    // for long cost a page one of its scripts, and the page did not load.
    for (const char* file : {"/", "/js/encoding.js", "/image/tonquell.png", "/log/"}) {
        EXPECT_TRUE(contains(request(f.port, file), "HTTP/1.0 200 OK")) << file;
    }
    held.unlock();
    EXPECT_TRUE(contains(request(f.port, "/json-1/"), "200 OK"));
}

TEST(HttpServer, SilentClientsInEveryWorkerTimeOutAndTheServerKeepsServing) {
    ServerFixture f([](http::HttpServerOptions& o) { o.headerTimeout = std::chrono::milliseconds(300); });
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 10; ++i) {
        silent.push_back(std::make_unique<Client>(f.port));
        silent.back()->send("G");  // one byte: each takes a worker and then says nothing
    }
    // Clients that never send a byte wait at the listener and give up their place as well.
    for (int i = 0; i < 20; ++i) {
        silent.push_back(std::make_unique<Client>(f.port));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(request(f.port, "/log"), guarded("HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    for (auto& c : silent) {
        EXPECT_EQ(c->readAll(2000), "") << "a silent client is closed without a reply";
    }
}

// A browser's GUI stays served while every kind of idle client is open at once: 200 connections that
// send nothing or one byte a second, 12 idle WebSockets, and clients from outside the whitelist, which are
// closed at accept.
TEST(HttpServer, TheGuiIsServedWhileIdleAndSlowClientsHoldConnections) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ASSERT_GE(files.rlim_cur, 700u) << "the test needs about 600 descriptors";
    ServerFixture f;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(f.port) + "\r\n";
    const std::string browser =
        host + "Origin: http://127.0.0.1:" + std::to_string(f.port) + "\r\nSec-Fetch-Site: same-origin\r\n";

    std::vector<std::unique_ptr<Client>> idle;
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<Client>(f.port));
        slow.push_back(std::make_unique<Client>(f.port));
        ASSERT_TRUE(idle.back()->connected && slow.back()->connected);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string head = "GET /st HTTP/1.0\r\n";
        for (size_t at = 0; !done.load(); ++at) {
            for (auto& c : slow) {
                c->send(head.substr(at % head.size(), 1));
            }
            for (int i = 0; i < 10 && !done.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    });

    // WebSockets take workers for as long as they are open, but never the last few.
    std::vector<std::unique_ptr<Client>> sockets;
    int upgraded = 0;
    int refused = 0;
    for (int i = 0; i < 12; ++i) {
        sockets.push_back(std::make_unique<Client>(f.port));
        sockets.back()->send("GET / HTTP/1.1\r\n" + browser + kHandshakeFields + "\r\n");
        const std::string reply = sockets.back()->readHead();
        upgraded += contains(reply, "101 Web Socket Protocol Handshake") ? 1 : 0;
        refused += contains(reply, "503 SERVICE UNAVAILABLE") ? 1 : 0;
    }
    EXPECT_EQ(upgraded, 7);
    EXPECT_EQ(refused, 5);

    // Outside the whitelist: the refusal page and the close come at once, without waiting for a request.
    std::vector<std::unique_ptr<Client>> outsiders;
    for (int i = 0; i < 40; ++i) {
        outsiders.push_back(std::make_unique<Client>(f.port, "127.0.0.2"));
    }
    const auto outsidersStart = std::chrono::steady_clock::now();
    for (auto& c : outsiders) {
        EXPECT_EQ(c->readAll(3000), http::RequestAdmission::refusalPage("127.0.0.2"));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - outsidersStart, std::chrono::seconds(3));

    // The browser: the frames page, then its update requests.
    for (int round = 0; round < 5; ++round) {
        auto start = std::chrono::steady_clock::now();
        Client page(f.port);
        page.send("GET /st HTTP/1.1\r\n" + browser + "\r\n");
        const std::string frames = page.readAll();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "round " << round;
        const size_t at = frames.find("left/?");
        ASSERT_NE(at, std::string::npos) << frames;
        const std::string key = frames.substr(at + 6, frames.find('"', at) - at - 6);
        start = std::chrono::steady_clock::now();
        Client update(f.port);
        update.send("GET /update" + key + "/" + std::to_string(kBoolId) + ",0,0,0,1/ HTTP/1.1\r\n" + browser + "\r\n");
        EXPECT_TRUE(contains(update.readAll(), "HTTP/1.0 200 OK")) << "round " << round;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "round " << round;
    }
    done.store(true);
    trickle.join();
}

TEST(HttpServer, HeaderFloodIsCutAtTheRequestLimit) {
    ServerFixture f;
    Client c(f.port);
    std::string flood = "GET /log HTTP/1.0\r\n";
    while (flood.size() < 100000) {
        flood += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    }
    c.send(flood);
    // The head is read up to 32 KiB and answered; the rest is never looked at.
    EXPECT_TRUE(contains(c.readAll(), "302 Found"));
    EXPECT_EQ(request(f.port, "/log"), guarded("HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n"));
}

TEST(HttpServer, StopEndsWorkersBlockedOnIdleConnections) {
    auto f = std::make_unique<ServerFixture>();
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Client>(f->port));
        idle.back()->send("GET");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    f->server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    f.reset();
}

TEST(HttpServer, PortZeroListensNowhere) {
    http::HttpServerOptions o;
    o.port = 65536;
    http::HttpServer s(std::move(o));
    EXPECT_TRUE(s.start());
    EXPECT_FALSE(s.waitListening(std::chrono::milliseconds(50)));
    s.stop();
}

// A page of another site may lay the GUI in a frame under its own and lead the operator's clicks into it:
// every reply, whatever route or refusal wrote it, allows frames of the server's own pages only.
TEST(HttpServer, EveryReplyAllowsFramesOfTheServersOwnPagesOnly) {
    char folder[] = "/tmp/http-frames-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    {
        FILE* file = std::fopen("page.html", "wb");
        std::fputs("<html></html>", file);
        std::fclose(file);
        ServerFixture f;
        const std::string port = std::to_string(f.port);
        struct Case {
            std::string target;
            std::string headers;
        } cases[] = {
            {"/", ""}, {"/st", ""}, {"/fm-output", ""}, {"/html/page.html", ""}, {"/empty/", ""}, {"/log", ""},
            {"/log/", ""}, {"/objects.js", ""}, {"/json-1/", ""}, {"/update-1/", ""}, {"/left/", ""},
            {"/favicon.ico", ""}, {"/x.php", ""}, {"/html/missing.html", ""}, {"/modern/missing.js", ""},
            {"/websocket", ""}, {"/update12345/", ""}, {"/objects.js?999", ""},
            // Refusals: another site's page, a rebinding name, a change or the widget table without proof.
            {"/st", "Sec-Fetch-Site: cross-site\r\n"},
            {"/json-1/", "Origin: http://evil.example\r\n"},
            {"/st", "Host: evil.example:" + port + "\r\n"},
            {"/json-1/{\"5\":{\"new_value\":\"1\"}}", "Sec-Fetch-Site: none\r\n"},
            {"/objects.js", "Sec-Fetch-Site: none\r\n"},
        };
        for (const Case& c : cases) {
            Client client(f.port);
            const std::string host = contains(c.headers, "Host:") ? "" : "Host: 127.0.0.1:" + port + "\r\n";
            const bool proof = c.headers.empty();
            client.send("GET " + c.target + " HTTP/1.0\r\n" + host + (proof ? "X-Requested-With: t\r\n" : "") +
                        c.headers + "\r\n");
            const std::string reply = client.readAll();
            const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
            EXPECT_EQ(head.rfind("HTTP/1.0 ", 0), 0u) << c.target << " " << c.headers << reply;
            EXPECT_TRUE(contains(head, "\r\nContent-Security-Policy: frame-ancestors 'self'\r\n") &&
                        contains(head, "\r\nX-Frame-Options: SAMEORIGIN\r\n"))
                << c.target << " " << c.headers << "\n" << head;
        }
        // The whitelist's refusal page too, and a WebSocket's handshake reply has no need of them.
        EXPECT_TRUE(contains(request(f.port, "/st", {}, "127.0.0.2"), "\r\nX-Frame-Options: SAMEORIGIN\r\n"));
        EXPECT_TRUE(contains(http::RequestAdmission::refusalPage("127.0.0.2"),
                             "\r\nContent-Security-Policy: frame-ancestors 'self'\r\n"));
        Client ws(f.port);
        ws.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + kHandshakeFields + "\r\n");
        const std::string handshake = ws.readHead();
        EXPECT_EQ(handshake.rfind("HTTP/1.1 101 ", 0), 0u) << handshake;
        EXPECT_FALSE(contains(handshake, "X-Frame-Options")) << handshake;
    }
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
}

// The key's text in a plain request (what a page of another site can put into a no-cors fetch's Accept
// value, in a field of its own only through a header a browser does not let it send) opens no WebSocket:
// the request is answered as a plain one and closed, and the WebSocket places stay free for the GUI's own.
TEST(HttpServer, HandshakeTextInAPlainRequestOpensNoWebSocket) {
    ServerFixture f;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(f.port) + "\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
    const std::string heads[] = {
        "GET /log HTTP/1.1\r\n" + host + "Accept: Sec-WebSocket-Key x\r\n\r\n",
        "GET /log HTTP/1.1\r\n" + host + "Accept: " + key + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n",
        "GET /log?Sec-WebSocket-Key:dGhlIHNhbXBsZSBub25jZQ== HTTP/1.1\r\n" + host + "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n",
        "GET /log HTTP/1.1\r\n" + host + "Accept: */*\r\n " + key + "\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
        "GET /log HTTP/1.1\r\n" + host + "Upgrade: websocket\r\nConnection: Upgrade\r\n" + key + "\r\n\r\n",
    };
    for (const std::string& head : heads) {
        Client c(f.port);
        c.send(head);
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = c.readAll(3000);
        // A plain reply (not "HTTP/1.1 101"), and the connection closed.
        EXPECT_EQ(reply.rfind("HTTP/1.0 ", 0), 0u) << head << reply;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << head;
    }
    // A flood of them, each kept open by its client, leaves the GUI's handshake its place.
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 12; ++i) {
        flood.push_back(std::make_unique<Client>(f.port));
        flood.back()->send(heads[i % std::size(heads)]);
    }
    for (auto& c : flood) {
        EXPECT_EQ(c->readHead().rfind("HTTP/1.0 ", 0), 0u);
    }
    Client gui(f.port);
    gui.send("GET / HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:" + std::to_string(f.port) + "\r\n" +
             kHandshakeFields + "\r\n");
    EXPECT_EQ(gui.readHead().rfind("HTTP/1.1 101 ", 0), 0u);
}

TEST(HttpServer, ObjectsScriptOpensASessionThatTheUpdateRouteKnows) {
    ServerFixture f([](http::HttpServerOptions& o) { o.sessionKeys = [] { return 4242; }; });
    const std::string script = request(f.port, "/objects.js");
    EXPECT_TRUE(contains(script, "Cache-Control: no-cache, no-store, must-revalidate\r\n")) << script;
    EXPECT_TRUE(contains(script, "4242"));
    EXPECT_EQ(request(f.port, "/update4242/"), guarded("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"));
    EXPECT_TRUE(contains(request(f.port, "/objects.js?999"), "409 SERVER ERROR"));
}

// The remote control is driven from pages and tools of any site, and a reply that tells nothing of any GUI
// key may be read by them too; a reply about a GUI key, open or not, is for the server's own pages only.
// Otherwise a page of another site could tell a key in use from others by whether it can read the reply.
TEST(HttpServer, OnlyRepliesThatTellNothingOfAGuiKeyAreOpenToEverySite) {
    // A plain update of the remote control holds the server mutex while a GUI key's request, already
    // looked up, waits for fresh data; that request then finds the server busy.
    std::mutex m;
    std::condition_variable changed;
    bool guiWaiting = false;
    bool remoteHolds = false;
    bool release = true;
    ServerFixture f([&](http::HttpServerOptions& o) {
        o.sessionKeys = [] { return 4242; };
        o.holder.waitForData = [&](int slot) {
            std::unique_lock<std::mutex> lock(m);
            if (slot == http::GuiSessions::kRemoteSlot || release) {
                return;
            }
            guiWaiting = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return remoteHolds; });
        };
        o.holder.processGuiChanges = [&](int slot) {
            std::unique_lock<std::mutex> lock(m);
            if (slot != http::GuiSessions::kRemoteSlot || release) {
                return;
            }
            remoteHolds = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        };
    });
    const auto headOf = [](const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 2); };
    ASSERT_TRUE(contains(request(f.port, "/objects.js"), "4242"));
    struct Case {
        const char* target;
        const char* status;
        bool anySite;
    } cases[] = {
        {"/update-1/", "200 OK", true},
        {"/json-1/{}", "200 OK", true},
        {"/favicon.ico", "404 NOT FOUND", true},
        {"/update4242/", "200 OK", false},
        {"/json4242/{}", "200 OK", false},
        {"/update999/5,0,0,0,1/", "409 SESSION ERROR", false},
        {"/json999/{}", "409 SESSION ERROR", false},
        {"/objects.js?999", "409 SERVER ERROR", false},
        {"/objects.js?4242", "200 OK", false},
    };
    for (const Case& c : cases) {
        const std::string head = headOf(request(f.port, c.target));
        EXPECT_TRUE(contains(head, std::string("HTTP/1.0 ") + c.status + "\r\n")) << c.target << ": " << head;
        EXPECT_EQ(contains(head, "\r\nAccess-Control-Allow-Origin: *\r\n"), c.anySite) << c.target << ": " << head;
    }

    // Busy: for a GUI key's request already looked up, the server's own pages only.
    {
        std::lock_guard<std::mutex> lock(m);
        release = false;
    }
    std::string gui;
    std::thread guiRequest([&] { gui = request(f.port, "/update4242/"); });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return guiWaiting; }));
    }
    std::thread remote([&] { request(f.port, "/update-1/"); });
    guiRequest.join();
    // Busy before the key is looked at (the remote control's request still holds the mutex): every site.
    const std::string before = headOf(request(f.port, "/update4242/"));
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    changed.notify_all();
    remote.join();
    EXPECT_TRUE(contains(headOf(gui), "503 SERVICE UNAVAILABLE")) << gui;
    EXPECT_FALSE(contains(headOf(gui), "Access-Control-Allow-Origin")) << gui;
    EXPECT_TRUE(contains(before, "503 SERVICE UNAVAILABLE")) << before;
    EXPECT_TRUE(contains(before, "\r\nAccess-Control-Allow-Origin: *\r\n")) << before;
}

}  // namespace

namespace {

TEST(LogViews, LinesAreColouredByLevelAndEscaped) {
    struct Case {
        const char* line;
        const char* colour;
        bool bold;
    } cases[] = {
        {"2026-12-12 21:58:57.123 critical something", "#FF0000", false},
        {"2026-12-12 21:58:57.123  warning something", "#DF6F00", false},
        {"2026-12-12 21:58:57.123     info something", "#009F00", false},
        {"2026-12-12 21:58:57.123    debug something", "#A0A0A0", false},
        {"2026-12-12 21:58:57.123    trace something", "#808080", false},
        {"2026-12-12 21:58:57.123    error something", "#0000FF", false},
        {"--------Shutdown", "#000000", true},
        {"short", "#0000FF", false},
    };
    for (const Case& c : cases) {
        const http::LogLineStyle s = http::logLineStyle(c.line);
        EXPECT_STREQ(s.colour, c.colour) << c.line;
        EXPECT_EQ(s.bold, c.bold) << c.line;
    }
}

TEST(LogViews, ListAndViewOverTheServer) {
    char folder[] = "/tmp/http-logs-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    {
        FILE* f = std::fopen((dir + "/sonmarix_2026.log").c_str(), "wb");
        std::fputs("2026-12-12 21:58:57.123     info <script>x</script>\r\n\r\n", f);
        std::fputs(std::string(600, 'a').c_str(), f);
        std::fputs("\nunfinished", f);
        std::fclose(f);
        f = std::fopen((dir + "/sonmarix_2025.log").c_str(), "wb");
        std::fclose(f);
        f = std::fopen((dir + "/other.txt").c_str(), "wb");
        std::fclose(f);
    }
    ServerFixture f([&](http::HttpServerOptions& o) { o.holder.logFolder = dir; });
    const std::string noCache =
        guarded("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache, no-store, "
                "must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n");
    EXPECT_EQ(request(f.port, "/log/"),
              noCache + "Sonmarix log files:<BR/>\n<BR/>\n<a href=\"sonmarix_2026.log\">sonmarix_2026.log</a><BR/>\n"
                        "<a href=\"sonmarix_2025.log\">sonmarix_2025.log</a><BR/>\n<BR/>\nEnd of list.<BR/>");
    const std::string a256(256, 'a');
    EXPECT_EQ(request(f.port, "/log/sonmarix_2026.log"),
              noCache + "Log file <b>sonmarix_2026.log</b><BR/>\n<BR/><tt>\n" +
                  "<font color=\"#009F00\">2026-12-12 21:58:57.123     info &lt;script&gt;x&lt;/script&gt;</font><BR/>\n" +
                  "<font color=\"#0000FF\">" + a256 + "</font><BR/>\n" + "<font color=\"#0000FF\">" + a256 +
                  "</font><BR/>\n" + "<font color=\"#0000FF\">" + std::string(88, 'a') + "</font><BR/>\n" +
                  "<BR/>\nEnd of file.<BR/>");
    const std::string forbidden =
        guarded("HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!");
    const std::string missing = request(f.port, "/log/sonmarix_<b>.log");
    EXPECT_NE(missing.find("Log file <b>sonmarix_&lt;b&gt;.log</b>"), std::string::npos) << missing;
    EXPECT_NE(missing.find("File not found"), std::string::npos);
    // The missing file is named, the folder it was looked for in is not.
    EXPECT_EQ(missing.find(dir), std::string::npos) << missing;
    EXPECT_NE(missing.find("File not found</b></font> - sonmarix_&lt;b&gt;.log<BR/>"), std::string::npos) << missing;
    // Names come URL-encoded from a browser; the checks apply to the decoded name.
    EXPECT_EQ(request(f.port, "/log/sonmarix%5F2026%2Elog").find(noCache + "Log file <b>sonmarix_2026.log</b>"), 0u);
    EXPECT_EQ(request(f.port, "/log/%2E%2E%2Fsettings.ini"), forbidden);
    EXPECT_EQ(request(f.port, "/log/%2e%2e"), forbidden);
    EXPECT_EQ(request(f.port, "/log/sub%2Fx.log"), forbidden);
    EXPECT_EQ(request(f.port, "/log/%2Fetc%2Fpasswd"), forbidden);
    EXPECT_EQ(request(f.port, "/log/../settings.ini"), forbidden);
    EXPECT_EQ(request(f.port, "/log//etc/passwd"), forbidden);
    EXPECT_EQ(request(f.port, "/log/sub/x.log"), forbidden);
    EXPECT_EQ(request(f.port, "/log/a%5C..\\x"), forbidden);
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

TEST(HttpServer, ClassicStartPageOpensASession) {
    ServerFixture f([](http::HttpServerOptions& o) { o.sessionKeys = [] { return 31000; }; });
    const std::string page = request(f.port, "/st");
    EXPECT_EQ(page.substr(0, page.find("<html>")),
              guarded("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache, no-store, "
                      "must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n"));
    EXPECT_NE(page.find("<script type=\"text/javascript\">var top_gui_index = -1;var right_gui_index = -1;"),
              std::string::npos);
    // The frameset gives its place back as it is left, kept for the way back or not, with its own key; it
    // asks with it when it is shown again, and its frames take it.
    EXPECT_NE(page.find("  var key = \"31000\";\n  window.SonmarixFrameset = { key: key };\n"), std::string::npos);
    EXPECT_NE(page.find("  window.addEventListener(\"pagehide\", function () {\n    if (navigator.sendBeacon) {\n"
                        "      navigator.sendBeacon(\"leave/?\" + key);\n"),
              std::string::npos);
    EXPECT_NE(page.find("request.open(\"GET\", \"update\" + key + \"/\", true);"), std::string::npos);
    EXPECT_NE(page.find("}());\n</script></head>\n"), std::string::npos);
    EXPECT_NE(page.find("  <FRAME src=\"left/?31000\" frameborder=\"0\""), std::string::npos);
    EXPECT_NE(page.find("    <FRAME src=\"empty/?31000\" frameborder=\"0\""), std::string::npos);
    EXPECT_TRUE(page.size() > 9 && page.substr(page.size() - 8) == "</html>\n");
    EXPECT_EQ(request(f.port, "/update31000/"), guarded("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"));
    EXPECT_EQ(request(f.port, "/stx").find("FRAMESET"), std::string::npos);
    EXPECT_EQ(request(f.port, "/st/x").find("FRAMESET"), std::string::npos);
}

// A page of another site that loads "/update-1/?y..." as images writes no line per load to standard error:
// 400 loads write one line, and one more for each 10 s that they took.
TEST(HttpServer, ImageLoadsWithBadCharactersWriteAFewLines) {
    ServerFixture f;
    http::GuiDiagnostics::instance().forgetBadCharacterLines();
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(request(f.port, "/update-1/?y" + std::to_string(i)).rfind("HTTP/1.0 200 OK", 0), 0U) << i;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const std::string written = testing::internal::GetCapturedStderr();
    const auto lines = std::count(written.begin(), written.end(), '\n');
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 1 + seconds.count() / 10) << written;
    EXPECT_EQ(written.rfind("Bad character in string - ?y0\n", 0), 0U) << written;
    http::GuiDiagnostics::instance().forgetBadCharacterLines();
}

// A link to the classic GUI with a query or a final slash opens the classic GUI: the frames' addresses
// lead back from where the page stands, before any instance prefix.
TEST(HttpServer, TheClassicStartPageAsALinkWritesIt) {
    int32_t next = 32000;
    ServerFixture f([&](http::HttpServerOptions& o) { o.sessionKeys = [&] { return next++; }; });
    const struct {
        const char* target;
        const char* frames;
    } cases[] = {
        {"/st", "left/?"},           {"/st?x", "left/?"},         {"/st?", "left/?"},
        {"/st/", "../left/?"},       {"/st/?from=mail", "../left/?"}, {"/instance2/st/", "../left/?"},
        {"/instance2/st?x", "left/?"},
    };
    for (const auto& c : cases) {
        const int32_t key = next;
        const std::string page = request(f.port, c.target);
        EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0U) << c.target;
        EXPECT_NE(page.find("<FRAMESET"), std::string::npos) << c.target;
        EXPECT_NE(page.find(std::string("<FRAME src=\"") + c.frames + std::to_string(key) + "\""), std::string::npos)
            << c.target << ": " << page;
        const std::string base(c.frames, std::strlen(c.frames) - std::strlen("left/?"));
        EXPECT_NE(page.find("navigator.sendBeacon(\"" + base + "leave/?\" + key);"), std::string::npos) << c.target;
    }
}

}  // namespace

namespace {

TEST(HttpServer, ABrowserChangeIsSavedAfterTheQuietPeriod) {
    ServerFixture f([](http::HttpServerOptions& o) { o.autoSaveQuietPeriod = std::chrono::milliseconds(50); });
    EXPECT_TRUE(contains(request(f.port, "/json-1/{\"5\":{\"new_value\":\"1\"}}"), "\"value\": \"1\""));
    EXPECT_EQ(f.commits.load(), 1);
    for (int i = 0; i < 1000 && f.saves.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(f.saves.load(), 1);
    EXPECT_FALSE(f.server->hasUnsavedChanges());
    // A change of another instance is not this autosave's business.
    request(f.port, "/instance2/json-1/{\"5\":{\"new_value\":\"0\"}}");
    EXPECT_FALSE(f.server->hasUnsavedChanges());
}

}  // namespace
