/*
 * Drives the server's WebSocket side over real loopback connections and compares the replies byte
 * for byte. A test builds a WsFixture, which starts a server on a free port with a one-parameter
 * model, and mostly gets its connection from open(), which checks the handshake first. Requests
 * are then sent as client frames and the expected replies are spelled out with bytes(). The tests
 * cover control frames, routed messages, refused frames, the unframed variant, a server stop and a
 * Python client.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "HttpTestClient.h"
#include "http/HttpServer.h"
#include "params/ApplicationRoot.h"
#include "params/PBool.h"
#include "params/ParameterModel.h"
#include "support/TimeFactor.h"

namespace {

using httptest::Client;
using httptest::clientFrame;
using httptest::freePort;

struct WsFixture {
    WsFixture() {
        root.model = model.get();
        model->addParam(5, new PBool(&root, model->clientText, 5, false, PBool::BOOL_CHECK, nullptr, nullptr, nullptr,
                                     nullptr),
                        0);
        model->paramCount = 1;
        http::HttpServerOptions o;
        // The port is kept in the fixture as well, because the options are moved into the server
        // below.
        o.port = port = freePort();
        o.loopbackOnly = true;
        o.holder.model = model.get();
        server = std::make_unique<http::HttpServer>(std::move(o));
        server->start();
        // Without this wait a test's client could connect before the listener is up.
        server->waitListening(testsupport::widened(std::chrono::seconds(5)));
    }
    // A connection after the handshake.
    std::unique_ptr<Client> open(const std::string& extra = {}) {
        auto c = std::make_unique<Client>(port);
        // The accept value expected below belongs to this fixed key, so the two change together.
        // Lines in extra need their own CRLF, as the blank line that ends the head follows them
        // directly.
        c->send("GET /anything HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extra +
                "\r\n");
        // The connection's replies tell of GUI keys: like every other such reply, the handshake's lets no
        // page of another site read it (no Access-Control-Allow-Origin).
        EXPECT_EQ(c->readHead(),
                  "HTTP/1.1 101 Web Socket Protocol Handshake\r\nContent-Type: application/json\r\n"
                  "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
                  "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
        return c;
    }

    // Members are destroyed in reverse order: the server goes first, while the model and root it
    // was given pointers to still exist.
    ApplicationRoot root;
    std::unique_ptr<ParameterModel> model = std::make_unique<ParameterModel>();
    int port = 0;
    std::unique_ptr<http::HttpServer> server;
};

// Takes ints so that values such as 0x8A need no cast at the call, and appends one at a time so
// that zero bytes are kept.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) {
        s += static_cast<char>(v);
    }
    return s;
}

TEST(WebSocket, PingPongAndCloseEcho) {
    WsFixture f;
    auto c = f.open();
    c->send(clientFrame(0x89, "abc"));
    EXPECT_EQ(c->readExactly(5), bytes({0x8A, 0x03, 'a', 'b', 'c'}));
    c->send(clientFrame(0x8A, "x"));  // an unasked pong is ignored
    c->send(clientFrame(0x88, bytes({0x03, 0xE8})));
    // 0x03E8 is 1000, the normal close code, sent back unchanged. As this is all that is left to
    // read, it also shows that the pong got no answer.
    EXPECT_EQ(c->readAll(), bytes({0x88, 0x02, 0x03, 0xE8}));
}

TEST(WebSocket, MessagesAreRoutedAndAnsweredInFrames) {
    WsFixture f;
    auto c = f.open();
    c->send(clientFrame(0x81, "/json-1/{\"5\":{}}"));
    const std::string body = "{ \"5\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"0\", \"text\": \"\" } }\n";
    // The body must stay below 126 bytes, as its length is expected in the single length byte.
    EXPECT_EQ(c->readExactly(2 + body.size()), bytes({0x81, static_cast<int>(body.size())}) + body);
    // A binary message is routed like text; an empty one gets the framed 404.
    c->send(clientFrame(0x82, ""));
    // The payload is 16 bytes: 0x0194, which is 404 with the high byte first, then the 14
    // characters of text.
    EXPECT_EQ(c->readExactly(2 + 2 + 14), bytes({0x82, 16, 0x01, 0x94}) + std::string("Page not found", 14));
    // The update stream answers with a binary message that starts with its status word (0), then the
    // switch record: type 11, N 6, id 5, view 0, width 0, height 0, enabled 1, flags 3, value 0, 9999.
    c->send(clientFrame(0x81, "/update-1/5,0,0,0,1/"));
    // These words have the low byte first, unlike the 404 above: 0x0F, 0x27 is 0x270F, or 9999.
    // Eleven words make the 22 payload bytes.
    EXPECT_EQ(c->readExactly(24), bytes({0x82, 22, 0, 0, 11, 0, 6, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3, 0, 0, 0, 0x0F,
                                         0x27}));
    c->send(clientFrame(0x81, "/update-1/"));
    EXPECT_EQ(c->readExactly(4), bytes({0x82, 2, 0, 0})) << "no groups: the status word alone";
    // 200 bytes in the 16-bit length form are read whole.
    c->send(clientFrame(0x81, "/json-1/" + std::string(192, ' ')));
    // The path's 8 characters and 192 blanks make 200, more than the 125 a short length can hold.
    // Blanks name no parameter, so the object comes back empty.
    EXPECT_EQ(c->readExactly(2 + 5), bytes({0x81, 5}) + "{  }\n");
    // A plain HTTP route's raw text goes into the stream as it is (the frame guard belongs to HTTP replies).
    c->send(clientFrame(0x81, "/websocket"));
    EXPECT_EQ(c->readExactly(30), "HTTP/1.0 500 NO WEBSOCKETS\r\n\r\n");
}

TEST(WebSocket, HostileFramesAreRefusedAndTheServerKeepsServing) {
    WsFixture f;
    struct Case {
        const char* name;
        // Raw bytes let a case announce more than it delivers: in "truncated", 0x85 promises 5
        // masked bytes, but only half of the 4-byte mask follows.
        std::vector<uint8_t> frame;
        // Everything the server sends before the connection ends, here one close frame: 0x03EA is
        // 1002 (protocol error), 0x03F1 is 1009 (message too big), and a length of 0 carries no
        // code.
        std::string reply;
    } cases[] = {
        {"unmasked", clientFrame(0x81, "/json-1/", false), bytes({0x88, 0x02, 0x03, 0xEA})},
        {"longer than the buffer", clientFrame(0x81, std::string(40000, 'a')), bytes({0x88, 0x02, 0x03, 0xF1})},
        {"64-bit length", {0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4},
         bytes({0x88, 0x02, 0x03, 0xF1})},
        {"continuation", clientFrame(0x80, "x"), bytes({0x88, 0x00})},
        {"reserved opcode", clientFrame(0x83, "x"), bytes({0x88, 0x00})},
        {"long ping", clientFrame(0x89, std::string(126, 'p')), bytes({0x88, 0x02, 0x03, 0xEA})},
        {"truncated", {0x81, 0x85, 1, 2}, bytes({0x88, 0x00})},
    };
    for (const Case& c : cases) {
        // A refused frame ends its connection, so each case opens a new one to the same server.
        auto ws = f.open();
        ws->send(c.frame);
        // Closing only the sending side tells the server that no more bytes will come, while the
        // reply can still be read.
        if (std::string(c.name) == "truncated") {
            ::shutdown(ws->fd, SHUT_WR);
        }
        EXPECT_EQ(ws->readAll(), c.reply) << c.name;
    }
    EXPECT_EQ(httptest::request(f.port, "/log"), httptest::guarded("HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n"));
}

TEST(WebSocket, FakeWebSocketReadsFourteenByteFrames) {
    WsFixture f;
    // Connects directly instead of through open(), as this variant has no upgrade handshake.
    Client c(f.port);
    c.send(std::string("GET FAKEWEBSOCKET HTTP/1.0\r\n\r\n"));
    // An 8-byte request, unmasked, and its unframed reply.
    c.send(bytes({0x81, 0x00, 0, 0, 0, 0}) + "/json-1/");
    // The first bytes read are already the JSON, so the opening request got no reply of its own.
    // The frame's length byte was 0, yet the 8 characters after its 6-byte header were taken as
    // the request.
    EXPECT_EQ(c.readExactly(5), "{  }\n");
    ::shutdown(c.fd, SHUT_WR);
    EXPECT_EQ(c.readAll(), bytes({0x88, 0x00}));
}

TEST(WebSocket, StopEndsAnOpenWebSocketWithACloseFrame) {
    WsFixture f;
    auto c = f.open();
    f.server->stop();
    EXPECT_EQ(c->readAll(), bytes({0x88, 0x00}));
}

// A real client library: Python's websockets drives the JSON interface and a ping.
TEST(WebSocket, PythonWebsocketsClient) {
    // The import is tried in a separate process first, so a machine without the module skips the
    // test instead of failing it.
    if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-websockets is not installed";
    }
    WsFixture f;
    const std::string script =
        "import asyncio, sys, websockets\n"
        "async def main():\n"
        "    async with websockets.connect('ws://127.0.0.1:" + std::to_string(f.port) + "/') as ws:\n"
        "        pong = await ws.ping()\n"
        "        await asyncio.wait_for(pong, 5)\n"
        "        await ws.send('/json-1/{\"5\":{\"new_value\":\"1\"}}')\n"
        "        reply = await asyncio.wait_for(ws.recv(), 5)\n"
        "        sys.stdout.write(reply)\n"
        "asyncio.run(main())\n";
    // The port in the name keeps test runs going on at the same time from overwriting each other's
    // script.
    const std::string path = "/tmp/http-ws-client-" + std::to_string(f.port) + ".py";
    FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(script.c_str(), file);
    std::fclose(file);
    FILE* p = ::popen(("/usr/bin/python3 " + path).c_str(), "r");
    std::string out;
    char buffer[512];
    size_t n;
    // Reads up to the end of the output before pclose, so the script can finish writing.
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) {
        out.append(buffer, n);
    }
    // A timeout or other uncaught exception in the script ends it with a nonzero status, which
    // shows up here.
    EXPECT_EQ(::pclose(p), 0);
    std::remove(path.c_str());
    EXPECT_EQ(out, "{ \"5\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"1\", \"text\": \"\" } }\n");
    // Setting the value from 0 to 1 over the WebSocket must also mark the settings as changed.
    EXPECT_TRUE(f.server->hasUnsavedChanges());
}

}  // namespace
