// An exception that escapes a thread of the web server ends that thread only (the listener starts
// again), is logged, and leaves the process, sound included, running.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "HttpTestClient.h"
#include "http/AutoSaver.h"
#include "http/HttpServer.h"
#include "log/Logger.h"
#include "support/CaptureSink.h"
#include "support/TimeFactor.h"

namespace {

// Makes real server threads fail by handing them callbacks that throw, then looks for the expected
// line in a captured log. Each test creates the logger and its atomic counter before the AutoSaver
// or HttpServer that uses them through a pointer or reference, so both outlive the threads. The
// log line also tells the test that the failure has happened, so the later checks wait for it.
struct CapturedLogger {
    CapturedLogger() {
        logger.addSink(capture);
        logger.enable();
    }
    ~CapturedLogger() { logger.stop(); }
    // Polls every 5 ms for up to 10 s, because the line comes from another thread. The whole text
    // must match, including the newline that ends a captured record.
    bool waitForLine(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& r : capture->captured()) {
                if (std::string(r.text) == text + "\n") {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Declared before the logger, so it is built first and destroyed last.
    std::shared_ptr<testsupport::CaptureSink> capture = std::make_shared<testsupport::CaptureSink>(false);
    SonmarixLogger::Logger logger;
};

TEST(ThreadGuard, AFailingAutosaveEndsOnlyItsOwnThread) {
    CapturedLogger log;
    std::atomic<int> saves{0};
    http::AutoSaver saver(
        [&]() -> bool {
            ++saves;
            throw std::runtime_error("settings folder is gone");
        },
        std::chrono::milliseconds(10), {}, &log.logger);
    saver.start();
    saver.noteChange();
    EXPECT_TRUE(log.waitForLine("The settings autosave thread ended on an unexpected error: settings folder is gone"));
    // The counter rises before the throw, so the failed attempt itself is the 1.
    EXPECT_EQ(saves.load(), 1);
    saver.stop();  // joins the ended thread
}

TEST(ThreadGuard, AFailingListenerIsLoggedAndStartsAgain) {
    CapturedLogger log;
    std::atomic<int> whitelistReads{0};
    http::HttpServerOptions o;
    o.port = httptest::freePort();
    o.loopbackOnly = true;
    o.logger = &log.logger;
    o.whitelist = "127.0.0.1";
    // Read once at the start and then at every connection: the first connection's read fails.
    o.holder.whitelistText = [&]() -> std::string {
        // fetch_add returns the old count: the read at the start gets 0 and passes, the first
        // connection's gets 1 and throws, later ones get 2 or more and pass.
        if (whitelistReads.fetch_add(1) == 1) {
            throw std::bad_alloc();
        }
        return "127.0.0.1";
    };
    // Copied now, since the options are moved into the server next.
    const int port = o.port;
    http::HttpServer server(std::move(o));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitListening(testsupport::widened(std::chrono::seconds(5))));
    {
        httptest::Client first(port);
        first.send("GET / HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(log.waitForLine("The web server listener thread ended on an unexpected error: std::bad_alloc"));
    }
    // The listener is back on its port and serves.
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // rfind at position 0 tests the prefix; an empty reply fails it and leads to another try. Any
    // HTTP status will do.
    while (reply.rfind("HTTP/1.", 0) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reply = httptest::request(port, "/");
    }
    EXPECT_EQ(reply.rfind("HTTP/1.", 0), 0u) << reply;
    server.stop();
}

}  // namespace
