#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>

// Ports that were free a moment ago, for a server started by a test (a decoder's stream and web interface,
// a test's own server): with its own ports it runs beside another test's decoder and beside one on the
// default ports.
//
// They are never the system's own choice. A port the system hands out (a bind to port 0) belongs to the
// range it also takes every connection's local port from, and between the test's look and the server's
// bind, any connection of any test can take it: a browser's flood of requests makes thousands a second.
// Below that range nobody but the tests takes ports, and each takes one at random and checks it.
namespace testsupport {

// The lowest port of the range the system takes local ports from (32768 unless configured otherwise).
inline int systemPortRangeStart() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return range >> low && low > 0 ? low : 32768;
}

// Whether a socket of `type` (SOCK_DGRAM, SOCK_STREAM) can be bound to `port` on every address now; 0 asks
// the system to choose, and the chosen port is returned. 0 when none could be bound.
inline int bindablePort(int type, int port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof(address);
    int bound = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        bound = ntohs(address.sin_port);
    }
    ::close(fd);
    return bound;
}

// type: SOCK_DGRAM for the stream, SOCK_STREAM for the web interface. A port free for both kinds, so that
// either can be given it. 0 when none was found.
inline int freePort(int type) {
    constexpr int kLowest = 10000;
    const int end = systemPortRangeStart();
    if (end - kLowest < 1000) {
        // No room below the system's range: its own choice, as the last resort.
        return bindablePort(type, 0);
    }
    // Each test process draws its own sequence, so that tests started together do not try the same ports.
    static std::atomic<uint64_t> state{static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                                       static_cast<uint64_t>(::time(nullptr))};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        uint64_t x = state.fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        x ^= x >> 31;
        const int port = kLowest + static_cast<int>(x % static_cast<uint64_t>(end - kLowest));
        if (bindablePort(SOCK_STREAM, port) == port && bindablePort(SOCK_DGRAM, port) == port) {
            return port;
        }
    }
    return 0;
}

inline int freeUdpPort() { return freePort(SOCK_DGRAM); }
inline int freeTcpPort() { return freePort(SOCK_STREAM); }

}  // namespace testsupport
