#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/MonotonicClock.h"
#include "net/StreamPacket.h"
#include "net/UdpSources.h"
#include "platform/Semaphore.h"

class SonmarixInstanceConfig;

namespace Networking {

// What a multicast change on a source came to. A failed join is reported by the source itself; only a
// source that does not exist is the caller's to report.
enum class MulticastChange { applied, joinFailed, noSuchSource };

// One entry of the receiver's source list. port is the port number the settings code gave the source
// (0 until then); every datagram read from the source is stamped with it.
struct UdpSourceEntry {
    int32_t id = 0;
    std::shared_ptr<UdpSource> source;
    int32_t port = 0;
    // When the receive thread tries a failed bind again (receiver clock), 0 while none is due.
    int64_t bindRetryAt = 0;
};

// The network end of the receiver: the list of UDP sources and two threads joined by a ring of 1,024
// datagram slots. The receive thread waits on every open socket and reads each datagram into the next
// free slot; the processing thread hands the filled slots, in order, to the slot handler and frees them.
// Two counting semaphores pass the slots back and forth.
class Receiver {
public:
    static constexpr int kSlotCount = 1024;
    static constexpr int kMaxSockets = 64;
    static constexpr int kSelectTimeoutMs = 1000;
    // A port that another program holds is tried again this often until the bind succeeds.
    static constexpr int64_t kBindRetryNanos = 3 * kNanosPerSecond;

    // Runs on the processing thread for each filled slot; the slot is freed afterwards.
    using SlotHandler = std::function<void(UdpPacketSlot&)>;

    Receiver(SonmarixInstanceConfig& config, SlotHandler handler, MonotonicClock clock = defaultMonotonicClock());
    // Stops the threads and closes every socket.
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // --- Sources (the settings code) ---
    // A new source, not open; its entry goes to the front of the list. Returns its id.
    int32_t addSource();
    // The id of the newest source, creating one when there is none.
    int32_t defaultSourceId();
    // Sets the port of the source, closes its socket and listens again; false when the id is unknown or
    // the number is no port (then nothing changes).
    // The port is stored whether or not the bind succeeds (its failure is posted and logged).
    bool listenOnPort(int32_t id, int32_t port);
    // The multicast group of the source (see UdpSource::subscribeMulticast).
    MulticastChange subscribeMulticast(int32_t id, const std::string& group, const std::string& interfaceAddress);
    // Runs action on the entry under the source lock; false when the id is unknown.
    bool withSource(int32_t id, const std::function<void(UdpSourceEntry&)>& action);
    // Copies of the entries, newest first.
    std::vector<UdpSourceEntry> sourceList() const;

    // --- Threads (the receiver's start and stop, on the controller thread) ---
    // Empties the ring, listens again on the sources that a stop closed, and starts both threads. A
    // second start while running changes nothing.
    void start();
    // Wakes and joins both threads, then closes the sockets of the sources; the sources keep their ports
    // and groups for the next start. Harmless when not running.
    void stop();
    bool isRunning() const { return running.load(); }

    // Reads one datagram from socket into the next free slot, stamped with the port of the source that
    // holds the socket, and hands the slot on; the slot's length, 0 when the read failed, or -1 when no
    // slot was free. 0 as well, with nothing read, when a stop interrupted the wait for a slot, the
    // datagram had gone, or no source holds the socket any more. Runs on the receive thread.
    int32_t receiveDatagram(int socket);

    // Datagrams written into the ring since the last start.
    uint64_t datagramsWritten() const { return written.load(std::memory_order_relaxed); }

private:
    void receiveLoop();
    // Binds again the sources whose bind failed and whose retry is due; called with the source lock held.
    void retryFailedBinds();
    void processLoop();
    // Makes a poll of the receive thread return at once (a stop, or a source that changed).
    void wakeReceiveThread();
    void drainWakeup();

    SonmarixInstanceConfig& config;
    SlotHandler handler;
    MonotonicClock clock;

    int32_t nextSourceId = 0;
    std::vector<UdpSourceEntry> sources;  // newest first
    mutable std::mutex sourcesMutex;

    uint64_t writePosition = 0;  // receive thread only (and start, while no thread runs)
    std::atomic<uint64_t> written{0};
    std::atomic<bool> running{false};
    std::thread receiveThread;
    std::mutex runMutex;
    std::unique_ptr<std::array<UdpPacketSlot, kSlotCount>> slots;
    platform::Semaphore freeSlots{0, kSlotCount};
    platform::Semaphore filledSlots{0, kSlotCount};
    std::thread processThread;
    int wakeupFd = -1;
};

}  // namespace Networking
