#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpProtocol.h"
#include "http/ResponseWriter.h"
#include "web/ClassicOutput.h"

namespace classictest {

// Everything a writer sends through a connection's ResponseWriter, read from the other end of a socket
// pair while it is written.
inline std::string capture(const std::function<void(http::ResponseWriter&)>& write) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return "socketpair failed";
    }
    std::string got;
    std::thread reader([&] {
        char chunk[65536];
        ssize_t n;
        while ((n = ::read(fds[1], chunk, sizeof chunk)) > 0) {
            got.append(chunk, static_cast<size_t>(n));
        }
    });
    {
        std::vector<uint8_t> buffer(http::kSendBufferSize);
        std::atomic<bool> stop{false};
        http::ResponseWriter out(fds[0], buffer, stop, std::chrono::seconds(10));
        write(out);
    }
    ::shutdown(fds[0], SHUT_WR);
    ::close(fds[0]);
    reader.join();
    ::close(fds[1]);
    return got;
}

// The same for a classic page writer, which is finished after the call.
inline std::string captureClassic(const std::function<void(web::ClassicOutput&)>& write) {
    return capture([&](http::ResponseWriter& out) {
        web::ClassicOutput page(out);
        write(page);
        page.finish();
    });
}

inline bool containsText(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

}  // namespace classictest
