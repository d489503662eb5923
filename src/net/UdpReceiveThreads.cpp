#include "net/UdpReceiveThreads.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "net/ReceiverStatus.h"
#include "net/ThreadSetup.h"
#include "platform/Threads.h"

using SonmarixLogger::kCritical;
using SonmarixLogger::kDebug;
using SonmarixLogger::kInfo;
using SonmarixLogger::kWarning;

namespace Networking {

Receiver::Receiver(SonmarixInstanceConfig& config, SlotHandler handler, MonotonicClock clock)
    : config(config),
      handler(std::move(handler)),
      clock(clock ? std::move(clock) : defaultMonotonicClock()),
      slots(std::make_unique<std::array<UdpPacketSlot, kSlotCount>>()),
      wakeupFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Receiver::~Receiver() {
    stop();
    {
        std::lock_guard<std::mutex> lock(sourcesMutex);
        sources.clear();
    }
    if (wakeupFd >= 0) {
        ::close(wakeupFd);
    }
}

// --- Sources ---------------------------------------------------------------------------------------

int32_t Receiver::addSource() {
    auto source = std::make_shared<UdpSource>(config);
    std::lock_guard<std::mutex> lock(sourcesMutex);
    const int32_t id = nextSourceId++;
    sources.insert(sources.begin(), UdpSourceEntry{id, std::move(source), 0});
    return id;
}

int32_t Receiver::defaultSourceId() {
    {
        std::lock_guard<std::mutex> lock(sourcesMutex);
        if (!sources.empty()) {
            return sources.front().id;
        }
    }
    addSource();
    std::lock_guard<std::mutex> lock(sourcesMutex);
    return sources.front().id;
}

bool Receiver::withSource(int32_t id, const std::function<void(UdpSourceEntry&)>& action) {
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(sourcesMutex);
        for (UdpSourceEntry& entry : sources) {
            if (entry.id == id) {
                action(entry);
                found = true;
                break;
            }
        }
    }
    if (found) {
        // A socket may have been opened, closed or replaced: the receive thread polls the new set now.
        wakeReceiveThread();
    }
    return found;
}

bool Receiver::listenOnPort(int32_t id, int32_t port) {
    if (port < 0 || port > 65535) {
        return false;
    }
    return withSource(id, [port](UdpSourceEntry& entry) {
        entry.source->setPortText(std::to_string(port));
        entry.source->closeSocket();
        entry.source->listen();
        entry.port = port;
    });
}

MulticastChange Receiver::subscribeMulticast(int32_t id, const std::string& group,
                                             const std::string& interfaceAddress) {
    bool subscribed = false;
    const bool found = withSource(
        id, [&](UdpSourceEntry& entry) { subscribed = entry.source->subscribeMulticast(group, interfaceAddress); });
    if (!found) {
        return MulticastChange::noSuchSource;
    }
    return subscribed ? MulticastChange::applied : MulticastChange::joinFailed;
}

std::vector<UdpSourceEntry> Receiver::sourceList() const {
    std::lock_guard<std::mutex> lock(sourcesMutex);
    return sources;
}

// --- Threads ---------------------------------------------------------------------------------------

void Receiver::wakeReceiveThread() {
    if (wakeupFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeupFd, &one, sizeof(one));
    }
}

void Receiver::drainWakeup() {
    if (wakeupFd >= 0) {
        uint64_t value = 0;
        [[maybe_unused]] const ssize_t n = ::read(wakeupFd, &value, sizeof(value));
    }
}

void Receiver::start() {
    std::lock_guard<std::mutex> runLock(runMutex);
    if (running.load()) {
        return;
    }
    freeSlots.reset(kSlotCount);
    filledSlots.reset(0);
    for (UdpPacketSlot& slot : *slots) {
        slot.length.exchange(0);
    }
    writePosition = 0;
    written.store(0, std::memory_order_relaxed);
    drainWakeup();
    {
        // Sources closed by the last stop listen again on their port (and rejoin their group). A source
        // that was open while nothing received (bound before the first start, or through a start that the
        // system refused a thread) holds what came meanwhile: taken now, as a burst, it would put the
        // playout seconds ahead of the stream as it arrives, and lap the output buffer. The reception
        // starts with what comes from its start on, as it does on a socket that listens again.
        std::lock_guard<std::mutex> lock(sourcesMutex);
        for (UdpSourceEntry& entry : sources) {
            if (entry.source->open()) {
                (void)entry.source->discardWaiting();
            } else if (!entry.source->port().empty()) {
                entry.source->listen();
            }
        }
    }
    running.exchange(true);
    receiveThread = std::thread(&Receiver::receiveLoop, this);
    applyThreadSettings(config, receiveThread, config.settings.priorityAboveNormal.load(), "UDP receive");
    processThread = std::thread(&Receiver::processLoop, this);
    applyThreadSettings(config, processThread, config.settings.priorityHighest.load(), "packet processing");
}

void Receiver::stop() {
    std::lock_guard<std::mutex> runLock(runMutex);
    if (!running.exchange(false)) {
        return;
    }
    wakeReceiveThread();
    // Both semaphores stay cancelled until the next start, so a thread that reaches its wait only after
    // the cancel leaves it at once as well.
    freeSlots.cancel();
    if (receiveThread.joinable()) {
        receiveThread.join();
    }
    filledSlots.cancel();
    if (processThread.joinable()) {
        processThread.join();
    }
    std::lock_guard<std::mutex> lock(sourcesMutex);
    for (UdpSourceEntry& entry : sources) {
        entry.source->suspend();
    }
}

void Receiver::receiveLoop() {
    platform::setCurrentThreadName("udp receive");
    std::vector<UdpSourceEntry> entries;
    std::vector<pollfd> polled;
    std::vector<int32_t> ports;
    while (running.load()) {
        // The list is copied under its lock on every pass: the settings code may change it meanwhile,
        // and each copy keeps its sources alive while the pass uses them.
        {
            std::lock_guard<std::mutex> lock(sourcesMutex);
            retryFailedBinds();
            entries = sources;
        }
        polled.clear();
        ports.clear();
        for (const UdpSourceEntry& entry : entries) {
            const int fd = entry.source->handle();
            if (fd < 0 || static_cast<int>(polled.size()) >= kMaxSockets) {
                continue;
            }
            const bool present =
                std::any_of(polled.begin(), polled.end(), [fd](const pollfd& p) { return p.fd == fd; });
            if (!present) {
                polled.push_back(pollfd{fd, POLLIN, 0});
                ports.push_back(entry.port);
            }
        }
        const size_t socketCount = polled.size();
        polled.push_back(pollfd{wakeupFd, POLLIN, 0});
        // Without a socket this is the one-second pause of an idle receiver, cut short by a new source.
        const int result = ::poll(polled.data(), polled.size(), kSelectTimeoutMs);
        if (result == 0) {
            if (!running.load()) {
                break;
            }
            continue;
        }
        if (result < 0) {
            if (errno != EINTR) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        if (polled.back().revents != 0) {
            drainWakeup();
        }
        for (size_t i = 0; i < socketCount && running.load(); ++i) {
            if ((polled[i].revents & (POLLIN | POLLERR)) == 0) {
                continue;
            }
            const int32_t n = receiveDatagram(polled[i].fd);
            if (n < 0) {
                const int error = errno;
                postNotification(config.notifications, kNotificationKindWarning, kNotifyIdNone,
                                 "Error on receiving packet, bytes read = {}, error code {}, port {}", n, error,
                                 ports[i]);
                config.logger().log(1, kWarning, "Error on receiving packet, bytes read = {}, error code {}, port {}",
                                    n, error, ports[i]);
            }
        }
    }
    entries.clear();
    config.logger().log(1, kInfo, "Stopped receiving messages - running is false.");
}

void Receiver::retryFailedBinds() {
    const int64_t now = clock();
    for (UdpSourceEntry& entry : sources) {
        if (!entry.source->bindFailed()) {
            entry.bindRetryAt = 0;
            continue;
        }
        if (entry.bindRetryAt == 0) {
            entry.bindRetryAt = now + kBindRetryNanos;
            continue;
        }
        if (now >= entry.bindRetryAt) {
            // Says nothing while the refusal stays the same; the bind that succeeds logs and posts it.
            entry.source->listen();
            entry.bindRetryAt = entry.source->bindFailed() ? now + kBindRetryNanos : 0;
        }
    }
}

int32_t Receiver::receiveDatagram(int socket) {
    if (freeSlots.wait(-1) != platform::Semaphore::Acquired) {
        return 0;
    }
    UdpPacketSlot& slot = (*slots)[writePosition % kSlotCount];
    if (slot.length.load() != 0) {
        postNotification(config.notifications, kNotificationKindFailure, kNotifyIdNone,
                         "UDP packets not processed in time - buffer full");
        config.logger().log(1, kCritical, "UDP packets not processed in time - buffer full");
        return -1;
    }
    sockaddr_storage sender{};
    socklen_t senderLength = sizeof(sender);
    ssize_t n = 0;
    int32_t port = 0;
    {
        // The socket is read only while a source still holds it: the settings code may have closed it
        // since the poll (a new port, a bind refused), and its number may now be another file's, a web
        // client's connection or one of the settings' files, whose bytes are not ours to take. Closes
        // happen under this lock, so what is found here stays open through the read.
        std::lock_guard<std::mutex> lock(sourcesMutex);
        const auto holder = std::find_if(sources.begin(), sources.end(),
                                         [socket](const UdpSourceEntry& e) { return e.source->handle() == socket; });
        if (holder == sources.end()) {
            freeSlots.release();
            return 0;
        }
        port = holder->port;
        // MSG_TRUNC reports the datagram's full length, so one longer than a slot is seen (and dropped by
        // the processing step) instead of passing cut short.
        n = ::recvfrom(socket, slot.data, kDatagramCapacity, MSG_TRUNC | MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&sender), &senderLength);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        // Nothing to read after all (the poll saw a datagram the system then discarded): the slot stays free.
        freeSlots.release();
        return 0;
    }
    const int64_t now = clock();
    const uint32_t length = n > 0 ? static_cast<uint32_t>(std::min<ssize_t>(n, UINT32_MAX)) : 0;
    slot.length.exchange(length);
    slot.receiveTime = static_cast<uint64_t>(now);
    slot.port = port;
    ++writePosition;
    written.store(writePosition, std::memory_order_relaxed);
    if (n >= 0 && senderLength >= sizeof(sa_family_t)) {
        if (const auto status = config.getStatus()) {
            status->recordSource(reinterpret_cast<const sockaddr*>(&sender),
                                 std::min<size_t>(senderLength, sizeof(sender)));
        }
    }
    filledSlots.release();
    return static_cast<int32_t>(std::min<uint32_t>(length, INT32_MAX));
}

void Receiver::processLoop() {
    platform::setCurrentThreadName("packet process");
    uint64_t readPosition = 0;
    while (running.load()) {
        if (filledSlots.wait(-1) != platform::Semaphore::Acquired) {
            break;
        }
        UdpPacketSlot& slot = (*slots)[readPosition % kSlotCount];
        if (handler) {
            handler(slot);
        }
        slot.length.exchange(0);
        ++readPosition;
        freeSlots.release();
    }
    config.logger().log(1, kDebug, "Stopping receiver process loop, not running");
}

}  // namespace Networking
