#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "http/ResponseWriter.h"
#include "support/FreePorts.h"
#include "support/TimeFactor.h"

// A raw TCP client on loopback, so that the tests see every byte the server sends.
namespace httptest {

// A port that was free a moment ago (testsupport::freePort says why it is not the system's choice).
inline int freePort() { return testsupport::freeTcpPort(); }

class Client {
public:
    // source: the local address to connect from (any 127.x.y.z works on loopback); destination: the
    // address connected to (the loopback address when none is given).
    explicit Client(int port, const char* source = nullptr, const char* destination = nullptr) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (source != nullptr) {
            sockaddr_in s{};
            s.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &s.sin_addr);
            ::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (destination != nullptr) {
            ::inet_pton(AF_INET, destination, &a.sin_addr);
        }
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (connected && connectedToItself()) {
            // Nobody listens on the port yet, and the socket's own port is that very port (any port that
            // was free is in the range sockets take theirs from): Linux connects the socket to itself, and
            // it would read its own request back as the reply. Counted as a failed connect; the socket put
            // in its place is not connected, so that a send or a read fails at once.
            ::close(fd);
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
            connected = false;
        }
    }
    ~Client() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connectedToItself() const {
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localLength = sizeof local;
        socklen_t peerLength = sizeof peer;
        return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
               ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
               local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
    }

    bool send(const std::string& bytes) { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
    bool send(const std::vector<uint8_t>& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // How long a read waits for the server's next bytes unless told: 5 s, widened by the run's factor. (A
    // reply of megabytes built under the race detector on two busy cores took longer than 5 s to begin.)
    static int readBoundMs() {
        return static_cast<int>(testsupport::widened(std::chrono::milliseconds(5000)).count());
    }

    // Everything until the server closes (or the time-out passes).
    std::string readAll(int timeoutMs = readBoundMs()) {
        std::string out;
        while (true) {
            std::string part = readSome(timeoutMs);
            if (part.empty()) {
                return out;
            }
            out += part;
        }
    }
    // What arrives within the time-out; empty at the end or on time-out.
    std::string readSome(int timeoutMs = readBoundMs()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            return {};
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    // Exactly n bytes (fewer on close or time-out).
    std::string readExactly(size_t n, int timeoutMs = readBoundMs()) {
        std::string out;
        while (out.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) {
                break;
            }
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) {
                break;
            }
            out.append(buffer, static_cast<size_t>(got));
        }
        return out;
    }
    // Reads the reply head up to the empty line.
    std::string readHead() {
        std::string out;
        while (out.find("\r\n\r\n") == std::string::npos) {
            const std::string c = readExactly(1);
            if (c.empty()) {
                break;
            }
            out += c;
        }
        return out;
    }

    int fd = -1;
    bool connected = false;
};

// One plain request, the whole reply. It is sent as a remote-control program sends it: with the
// X-Requested-With header that a request which changes something needs.
inline std::string request(int port, const std::string& target, const std::string& extraHeaders = {},
                           const char* source = nullptr) {
    Client c(port, source);
    c.send("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nX-Requested-With: sonmarix-test\r\n" + extraHeaders + "\r\n");
    return c.readAll();
}

// A reply as the server sends it: every reply head carries the frame guard lines behind its status line.
inline std::string guarded(const std::string& reply) {
    const size_t statusEnd = reply.find("\r\n");
    return statusEnd == std::string::npos
               ? reply
               : reply.substr(0, statusEnd + 2) + std::string(http::kFrameGuardLines) + reply.substr(statusEnd + 2);
}

// A masked client frame.
inline std::vector<uint8_t> clientFrame(uint8_t first, const std::string& payload, bool masked = true) {
    std::vector<uint8_t> f{first};
    const size_t n = payload.size();
    const uint8_t mask = masked ? 0x80 : 0;
    if (n <= 125) {
        f.push_back(static_cast<uint8_t>(mask | n));
    } else if (n <= 65535) {
        f.push_back(mask | 126);
        f.push_back(static_cast<uint8_t>(n >> 8));
        f.push_back(static_cast<uint8_t>(n));
    } else {
        f.push_back(mask | 127);
        for (int i = 7; i >= 0; --i) {
            f.push_back(static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * i)));
        }
    }
    const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    if (masked) {
        f.insert(f.end(), key, key + 4);
    }
    for (size_t i = 0; i < n; ++i) {
        f.push_back(static_cast<uint8_t>(payload[i] ^ (masked ? key[i & 3] : 0)));
    }
    return f;
}

}  // namespace httptest
