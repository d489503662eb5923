#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

class SonmarixInstanceConfig;

namespace Networking {

// Owner of one socket handle.
class SocketManager {
public:
    static constexpr int32_t kFamilyUnset = 0;
    static constexpr int32_t kFamilyIpv4 = 1;
    static constexpr int32_t kFamilyIpv6 = 2;

    explicit SocketManager(SonmarixInstanceConfig& config) : managerConfig(config) {}
    virtual ~SocketManager();
    SocketManager(const SocketManager&) = delete;
    SocketManager& operator=(const SocketManager&) = delete;

    bool open() const { return isOpen; }
    int32_t family() const { return addressFamily; }
    // The handle, -1 while closed. Read atomically: the receive thread polls it while the settings code
    // may close and reopen the socket.
    int handle() const { return socketHandle.load(std::memory_order_acquire); }

protected:
    // Closes the handle when one is held.
    void releaseHandle();

    SonmarixInstanceConfig& managerConfig;
    bool isOpen = false;
    int32_t addressFamily = kFamilyUnset;
    std::atomic<int> socketHandle{-1};
};

}  // namespace Networking

// One UDP destination of the stream: a socket bound to a local port, dual-stack where the system allows
// it, optionally joined to an IPv4 multicast group on a chosen interface. Not thread-safe: the receiver
// calls it under its source lock; only handle() may be read from elsewhere.
class UdpSource : public Networking::SocketManager {
public:
    static constexpr int kReceiveBufferBytes = 4'000'000;
    // Address texts are looked at up to this many characters.
    static constexpr size_t kAddressTextLimit = 65;

    explicit UdpSource(SonmarixInstanceConfig& config);
    // Leaves the group; closes the socket, when it is open, and logs that the port is no longer listened on.
    ~UdpSource() override;

    // The local port as decimal text (the service name looked up when listening).
    // A new port is news: its first failed bind is reported even if the last port failed the same way.
    void setPortText(const std::string& text) {
        if (text != portText) {
            lastBindError = 0;
        }
        portText = text;
    }
    const std::string& port() const { return portText; }

    // Opens and binds the socket for the port text; joins the stored group once bound. Failures are
    // posted and logged and leave the source not listening, without a socket. A failure equal to the one
    // before (a retry that met the same refusal) says nothing again.
    void listen();
    // True after a failed bind until the next successful one: the receiver retries it.
    bool bindFailed() const { return lastBindError != 0; }

    // Stores the multicast group (IPv4 only; the socket is reopened as IPv4 when it was not) and joins it
    // when the source listens. An empty group only leaves the current one. False when the join failed.
    bool subscribeMulticast(const std::string& group, const std::string& interfaceAddress);

    bool joinGroup();
    void leaveGroup();

    // Shuts the socket down and closes it; the listening and joined flags stay as they are.
    void closeSocket();

    // The receiver's stop: closes the socket and forgets that it listened and was joined (closing drops
    // the membership), but keeps the port and the group, so that listen() restores both.
    void suspend();
    // Reads and drops the datagrams that wait in the open socket (at most as many as its receive buffer
    // can hold, so that a sender faster than the reads cannot keep it here); the number dropped.
    uint32_t discardWaiting();

    bool listening() const { return isListening; }
    bool joined() const { return isJoined; }
    bool hasGroup() const { return groupSet; }
    // The port the socket is bound to, 0 when it is not bound.
    uint16_t localPort() const;

private:
    bool createSocket(int32_t family);

    std::string portText;
    // errno of the last failed bind, 0 when the last bind succeeded or none was tried.
    int lastBindError = 0;
    // Whether the open socket was bound with address reuse (only to share a multicast group).
    bool boundShared = false;
    bool isListening = false;
    bool isJoined = false;
    bool groupSet = false;
    ip_mreq ipv4Membership{};
    ipv6_mreq ipv6Membership{};
};
