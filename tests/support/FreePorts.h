#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Ports that were free a moment ago (the system chose them), for a decoder started by a test: with its
// own ports it runs beside another test's decoder and beside one on the default ports.
namespace testsupport {

// type: SOCK_DGRAM for the stream, SOCK_STREAM for the web interface. 0 when the system gave none.
inline int freePort(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

inline int freeUdpPort() { return freePort(SOCK_DGRAM); }
inline int freeTcpPort() { return freePort(SOCK_STREAM); }

}  // namespace testsupport
