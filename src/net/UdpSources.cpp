#include "net/UdpSources.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "platform/SystemHelpers.h"

using SonmarixLogger::kError;
using SonmarixLogger::kInfo;
using SonmarixLogger::kWarning;

namespace {

// Converts the first 65 characters of an IPv4 address text; false leaves out untouched.
bool parseIpv4(const std::string& text, in_addr& out) {
    char cut[UdpSource::kAddressTextLimit + 1] = {};
    std::strncpy(cut, text.c_str(), UdpSource::kAddressTextLimit);
    in_addr parsed{};
    if (inet_pton(AF_INET, cut, &parsed) != 1) {
        return false;
    }
    out = parsed;
    return true;
}

// Posts a notification of the kind, in place of the one with replaceId when that is not kNotifyIdNone,
// and logs the same text at the level.
template <typename... Args>
void reportAs(SonmarixInstanceConfig& config, int32_t replaceId, int32_t kind, int level,
              fmt::format_string<Args...> format, const Args&... values) {
    char text[kNotificationTextSize] = {};
    const auto result =
        fmt::vformat_to_n(text, sizeof(text) - 1, fmt::string_view(format), fmt::make_format_args(values...));
    text[std::min(result.size, sizeof(text) - 1)] = '\0';
    if (replaceId == kNotifyIdNone) {
        postNotificationText(config.notifications, kind, kNotifyIdNone, text);
    } else {
        postNotificationText(config.notifications, replaceId, kind, replaceId, text);
    }
    config.logger().log(1, level, "{}", static_cast<const char*>(text));
}

template <typename... Args>
void report(SonmarixInstanceConfig& config, int32_t kind, int level, fmt::format_string<Args...> format,
            const Args&... values) {
    reportAs(config, kNotifyIdNone, kind, level, format, values...);
}

}  // namespace

namespace Networking {

SocketManager::~SocketManager() {
    releaseHandle();
}

void SocketManager::releaseHandle() {
    const int fd = socketHandle.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) {
        ::close(fd);
    }
    isOpen = false;
}

}  // namespace Networking

UdpSource::UdpSource(SonmarixInstanceConfig& config) : SocketManager(config) {}

UdpSource::~UdpSource() {
    if (isJoined) {
        leaveGroup();
    }
    // A source that the receiver's stop already closed said so then; one line per stop.
    if (isOpen) {
        closeSocket();
        managerConfig.logger().log(1, kInfo, "Stopped listening on port {}", portText);
    }
}

bool UdpSource::createSocket(int32_t family) {
    const int fd = ::socket(family == kFamilyIpv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    socketHandle.store(fd, std::memory_order_release);
    isOpen = true;
    return true;
}

void UdpSource::listen() {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = 0;
    hints.ai_family = addressFamily == kFamilyIpv4 ? AF_INET : addressFamily == kFamilyIpv6 ? AF_INET6 : AF_UNSPEC;
    addrinfo* results = nullptr;
    const int lookup = getaddrinfo(nullptr, portText.c_str(), &hints, &results);
    if (lookup != 0) {
        char text[1025] = {};
        std::snprintf(text, sizeof(text), "%s",
                      lookup == EAI_SYSTEM ? platform::systemErrorText(errno) : gai_strerror(lookup));
        platform::trimTrailingLineEnds(text);
        report(managerConfig, kNotificationKindError, kError, "Failed getting address info: {}",
               static_cast<const char*>(text));
        isListening = false;
        return;
    }
    std::vector<const addrinfo*> candidates;
    for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
        if (r->ai_family == AF_INET || r->ai_family == AF_INET6) {
            candidates.push_back(r);
        }
    }
    // The C library lists the IPv4 wildcard first; the IPv6 wildcard goes first so that a socket of
    // unchosen family becomes dual-stack and receives IPv4 and IPv6 alike.
    if (addressFamily == kFamilyUnset) {
        std::stable_partition(candidates.begin(), candidates.end(),
                              [](const addrinfo* r) { return r->ai_family == AF_INET6; });
    }
    if (addressFamily == kFamilyUnset && !candidates.empty()) {
        addressFamily = candidates.front()->ai_family == AF_INET6 ? kFamilyIpv6 : kFamilyIpv4;
    }
    if (addressFamily == kFamilyUnset) {
        addressFamily = kFamilyIpv4;
    }

    if (isOpen) {
        closeSocket();
    }
    bool created = createSocket(addressFamily);
    if (addressFamily == kFamilyIpv6) {
        const int off = 0;
        int error = 0;
        if (!created) {
            error = errno;
        } else if (setsockopt(handle(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
            error = errno;
        }
        if (error != 0) {
            report(managerConfig, kNotificationKindWarning, kWarning,
                   "IPV6_V6ONLY cannot be turned off, switching to IPV4 only. Error {} ({})",
                   platform::systemErrorText(error), error);
            releaseHandle();
            addressFamily = kFamilyIpv4;
            created = createSocket(addressFamily);
        }
    }
    const int on = 1;
    // Address reuse would let a second program bind the same unicast port and take the stream from
    // under us; only a multicast group is meant to be shared.
    boundShared = groupSet;
    if (isOpen && boundShared && setsockopt(handle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        const int error = errno;
        report(managerConfig, kNotificationKindError, kError, "Failed to enable SO_REUSEADDR {} ({})",
               platform::systemErrorText(error), error);
    }
    if (isOpen && setsockopt(handle(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
        const int error = errno;
        report(managerConfig, kNotificationKindError, kError, "Failed to enable SO_BROADCAST {} ({})",
               platform::systemErrorText(error), error);
    }
    if (!isOpen) {
        freeaddrinfo(results);
        report(managerConfig, kNotificationKindError, kError, "Cannot bind socket, socket is not open for port {}",
               portText);
        isListening = false;
        return;
    }
    const int bufferBytes = kReceiveBufferBytes;
    if (setsockopt(handle(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes)) != 0) {
        const int error = errno;
        report(managerConfig, kNotificationKindError, kError,
               "Failed to set socket receive buffer size to {} bytes: {} ({})", kReceiveBufferBytes,
               platform::systemErrorText(error), error);
    } else {
        // The system caps the request at its own limit without failing it; bursts after an outage need
        // the room, so a smaller buffer is worth a line.
        int granted = 0;
        socklen_t grantedLength = sizeof(granted);
        if (getsockopt(handle(), SOL_SOCKET, SO_RCVBUF, &granted, &grantedLength) == 0 && granted / 2 < bufferBytes) {
            managerConfig.logger().log(
                1, kInfo,
                "Socket receive buffer for port {} is {} bytes, less than the {} bytes asked for "
                "(net.core.rmem_max limits it)",
                portText, granted / 2, kReceiveBufferBytes);
        }
    }
    bool bound = false;
    int bindError = EAFNOSUPPORT;  // stands when no address of the socket's family was offered
    const int socketFamily = addressFamily == kFamilyIpv6 ? AF_INET6 : AF_INET;
    for (const addrinfo* r : candidates) {
        // An address of the other family cannot bind this socket; its refusal would only hide the reason
        // the address of the socket's own family gave.
        if (r->ai_family != socketFamily) {
            continue;
        }
        if (::bind(handle(), r->ai_addr, r->ai_addrlen) == 0) {
            bound = true;
            break;
        }
        bindError = errno;
    }
    freeaddrinfo(results);
    if (bound) {
        isListening = true;
        managerConfig.logger().log(1, kInfo, "Now listening on port {}", portText);
        if (lastBindError != 0) {
            // Takes the place of the failure in the operator's list.
            postNotification(managerConfig.notifications, kNotifyIdStreamBind, kNotificationKindInfo,
                             kNotifyIdStreamBind, "Now listening on port {}", portText);
            lastBindError = 0;
        }
        if (groupSet) {
            joinGroup();
        }
    } else {
        isListening = false;
        // A socket that never bound is not kept: nothing listens on it, and its close is no news.
        releaseHandle();
        if (bindError != lastBindError) {
            reportAs(managerConfig, kNotifyIdStreamBind, kNotificationKindError, kError,
                     "Could not bind socket for port {}: {} ({})", portText, platform::systemErrorText(bindError),
                     bindError);
        }
        lastBindError = bindError;
    }
}

bool UdpSource::subscribeMulticast(const std::string& group, const std::string& interfaceAddress) {
    managerConfig.logger().log(1, kInfo, "Subscribing to multicast address {} at interface {}", group,
                               interfaceAddress);
    if (isJoined) {
        leaveGroup();
    }
    if (group.empty()) {
        return true;
    }
    parseIpv4(group, ipv4Membership.imr_multiaddr);
    bool familyChanged = false;
    if (addressFamily != kFamilyIpv4) {
        managerConfig.logger().log(1, kInfo, "Switching to IPV4...");
        addressFamily = kFamilyIpv4;
        familyChanged = true;
    }
    if (interfaceAddress.empty()) {
        ipv4Membership.imr_interface.s_addr = htonl(INADDR_ANY);
    } else {
        parseIpv4(interfaceAddress, ipv4Membership.imr_interface);
    }
    groupSet = true;
    if (!isListening) {
        return true;
    }
    if (familyChanged || !boundShared) {
        // Reopened, so that the socket allows the group's other members on its port.
        closeSocket();
        listen();
    } else if (!joinGroup()) {
        return false;
    }
    managerConfig.logger().log(1, kInfo, "Subscribed to multicast address {} on nic {}", group, interfaceAddress);
    return true;
}

bool UdpSource::joinGroup() {
    if (!groupSet) {
        return false;
    }
    const int result =
        addressFamily == kFamilyIpv4
            ? setsockopt(handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &ipv4Membership, sizeof(ipv4Membership))
            : setsockopt(handle(), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &ipv6Membership, sizeof(ipv6Membership));
    if (result == 0) {
        isJoined = true;
        return true;
    }
    const int error = errno;
    report(managerConfig, kNotificationKindError, kError, "Could not subscribe to multicast address: {} ({})",
           platform::systemErrorText(error), error);
    return false;
}

void UdpSource::leaveGroup() {
    managerConfig.logger().log(1, kInfo, "Unsubscribing multicast");
    groupSet = false;
    const int result =
        addressFamily == kFamilyIpv4
            ? setsockopt(handle(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &ipv4Membership, sizeof(ipv4Membership))
            : setsockopt(handle(), IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, &ipv6Membership, sizeof(ipv6Membership));
    if (result == 0) {
        isJoined = false;
        return;
    }
    const int error = errno;
    report(managerConfig, kNotificationKindError, kError, "Could not leave multicast group: {} ({})",
           platform::systemErrorText(error), error);
}

void UdpSource::closeSocket() {
    const int fd = handle();
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
    releaseHandle();
}

void UdpSource::suspend() {
    if (isOpen) {
        closeSocket();
        managerConfig.logger().log(1, kInfo, "Stopped listening on port {}", portText);
    }
    isListening = false;
    isJoined = false;
}

uint32_t UdpSource::discardWaiting() {
    const int fd = handle();
    if (fd < 0) {
        return 0;
    }
    // The smallest datagram the system keeps takes a few hundred bytes of the buffer.
    constexpr uint32_t kMostWaiting = kReceiveBufferBytes / 256;
    uint32_t dropped = 0;
    char byte = 0;
    while (dropped < kMostWaiting && ::recv(fd, &byte, sizeof(byte), MSG_DONTWAIT | MSG_TRUNC) >= 0) {
        ++dropped;
    }
    return dropped;
}

uint16_t UdpSource::localPort() const {
    const int fd = handle();
    if (fd < 0 || !isListening) {
        return 0;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    return 0;
}
