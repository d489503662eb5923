#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "http/HttpServer.h"
#include "http/HttpTestClient.h"
#include "support/TimeFactor.h"
#include "web/GuiContentProvider.h"

namespace webtest {

// A running server on loopback that carries the decoder's GUI content over the model of Fixture (any
// fixture with a `model` smart pointer), asked as a browser asks.
template <typename Fixture>
struct ContentServer {
    ContentServer() {
        port = httptest::freePort();
        http::HttpServerOptions o;
        o.port = port;
        o.loopbackOnly = true;
        o.whitelist = "";
        o.holder.model = fixture.model.get();
        o.holder.content = &content;
        o.mutexWait = std::chrono::milliseconds(2000);
        server = std::make_unique<http::HttpServer>(std::move(o));
        EXPECT_TRUE(server->start());
        EXPECT_TRUE(server->waitListening(testsupport::widened(std::chrono::seconds(5))));
    }
    ~ContentServer() { server->stop(); }

    std::string get(const std::string& target) { return httptest::request(port, target); }

    Fixture fixture;
    web::GuiContentProvider content;
    int port = 0;
    std::unique_ptr<http::HttpServer> server;
};

}  // namespace webtest
