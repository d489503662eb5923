#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/BlockDecoder.h"
#include "net/DecodingContexts.h"
#include "net/GpsMarkRing.h"
#include "net/MonotonicClock.h"
#include "net/PacketWatchdog.h"
#include "net/RedundancyStore.h"
#include "net/Timestamp.h"
#include "net/UdpReceiveThreads.h"
#include "net/ZQPReceiver.h"

class SonmarixInstanceConfig;
class SonmarixReceiver;
class SonmarixStatus;

// The output buffer's settings and positions as the receiver reads them.
struct OutputBufferState {
    float delaySeconds = 1.0f;
    int32_t sampleRate = 192000;
    uint32_t writePosition = 0;
    uint32_t readPosition = 0;
    // No sound card takes samples from the buffer (none open, or one that stopped or was lost).
    bool readerAway = false;
};

// The longest block a card calls back with: 16,384 frames at 192 kHz. The outputs open PortAudio with
// 4,096 frames on ALSA and the server's own period elsewhere, which is known only once the stream is open;
// JACK at 8,192 frames is the largest in use, and the figure covers that period and as much again of the
// server's jitter.
inline constexpr double kLongestCardBlockSeconds = 16384.0 / 192000.0;

// Two delays: 2 x delay x rate samples, computed in single precision and cut to an integer, at least 1 and
// at most 5,760,000 (15 s at 192 kHz on either side). The fill is judged in it: one delay is where the
// reader stands behind the writer, and the fill and speed controls keep it there within this span.
uint32_t outputBufferDelaySpan(float delaySeconds, int32_t sampleRate);

// One delay in samples: how far behind the writer the reader is placed, and the fill aimed at.
uint32_t outputBufferDelaySamples(float delaySeconds, int32_t sampleRate);

// The output buffer's capacity: two delays, or one delay and a longest card block where that is more. A
// card takes a whole block at once, so a writer that goes on at the card's pace is a delay and a block
// ahead of the reader just before the card's next callback; a ring of two delays shorter than that (0.022 s
// against JACK's 8,192-frame periods) let the writer lap samples still to be played.
uint32_t outputBufferCapacity(float delaySeconds, int32_t sampleRate);

// What the receiver reaches of the playout: the player with its output buffer, the queue of decoded
// blocks, and the body of the playout thread, which runs on the receiver. The playout subsystem
// implements it; the receiver does not own it.
class PlayoutSide {
public:
    virtual ~PlayoutSide() = default;

    // The playout thread's body (started by the receiver's start). It waits for decoded blocks with
    // SonmarixReceiver::waitForPlayoutWork and returns once SonmarixReceiver::playoutRunning is false.
    virtual void runPlayout(SonmarixReceiver& receiver) = 0;

    virtual OutputBufferState outputBufferState() = 0;
    // Asks the output buffer to move its write position to position and its reader to follow.
    virtual void requestOutputMove(uint32_t position) = 0;
    // Marks every output buffer entry empty (the receiver's stop).
    virtual void clearOutputBuffer() = 0;
    // Empties the queue of decoded blocks under its own lock.
    virtual void clearDecodedBlocks() = 0;
    // The pilot gain and modulator flag of the last reset packet, for both modulators and the output buffer.
    virtual void applyResetParameters(float pilotGain, bool modulatorFlag) = 0;
};

struct ReceiverOptions {
    MonotonicClock clock;   // stamps datagrams and paces the processing; the steady clock when empty
    TimerOptions watchdog;  // the packet-arrival watchdog's clock, interval and thread
};

// The stream receiver: UDP sources and the receive and processing threads, the processing of each
// datagram (protection, headers, timestamp window, registry), the redundancy store that rebuilds lost
// packets, the decoding paths, the packet-arrival watchdog and the playout thread's hand-over.
//
// The controller starts and stops it (start, stop: the controller thread); the settings code configures
// its sources (addSource, defaultSourceId, listenOnPort, subscribeMulticast) and hands keys through the
// configuration, where the processing thread picks them up. The status object is the configuration's;
// it must be set before the receiver is built and outlive it.
class SonmarixReceiver final : public PlayoutLink {
public:
    // decoder decodes the packets of each path (the stream decoder); playout may be null while there is
    // no player: then no playout thread runs, the output buffer counts as empty and moves reach nothing
    // beyond the receiver. Both must outlive the receiver.
    SonmarixReceiver(SonmarixInstanceConfig& config, BlockDecoder& decoder, PlayoutSide* playout = nullptr,
                     ReceiverOptions options = {});
    ~SonmarixReceiver() override;
    SonmarixReceiver(const SonmarixReceiver&) = delete;
    SonmarixReceiver& operator=(const SonmarixReceiver&) = delete;

    // Starts the receive and processing threads (listening again on the configured sources), arms the
    // watchdog and starts the playout thread. A start while running changes nothing.
    void start();
    // Stops the UDP side and the playout thread, then clears every packet buffer. The next normal packet
    // after a start defines the timestamp range again. Harmless before any start and a second time.
    void stop();
    bool isRunning() const { return network->isRunning(); }

    // --- Sources (the settings code) ---
    int32_t addSource() { return network->addSource(); }
    int32_t defaultSourceId() { return network->defaultSourceId(); }
    // Sets the source's port and listens on it; false when the source does not exist.
    bool listenOnPort(int32_t sourceId, int32_t port) { return network->listenOnPort(sourceId, port); }
    // Joins (or, with an empty group, leaves) an IPv4 multicast group on the interface with this IPv4
    // address (empty: any). A failed join was reported by the source when this returns.
    Networking::MulticastChange subscribeMulticast(int32_t sourceId, const std::string& group,
                                                   const std::string& interfaceAddress) {
        return network->subscribeMulticast(sourceId, group, interfaceAddress);
    }
    Networking::Receiver& udp() { return *network; }

    // --- PlayoutLink (the packet-processing thread) ---
    Timestamp minimumUsefulTimestamp() override { return minimumUseful.load(std::memory_order_acquire); }
    Timestamp playbackTimestamp() override;
    bool hasBufferedSamples() override;
    void wakePlayout() override;
    void applyResetParameters(float pilotGain, bool modulatorFlag) override;
    void recordArrivalMargin(Timestamp timestamp, uint32_t duration, bool recovered, bool reset) override;
    void moveOutputToTimestamp(Timestamp t) override;

    // --- The playout thread ---
    bool playoutRunning() const { return playoutIsRunning.load(); }
    // Waits until a decoded block was announced or the playout is stopped, and takes one announcement.
    // Returns whether the playout still runs. A wake-up flag alone does not end the wait.
    bool waitForPlayoutWork();
    // The wake-up flag (resynchronise), read and cleared.
    bool takePlayoutWakeFlag() { return playoutWakeFlag.exchange(false); }
    // The output move request of the last timestamp move, read and cleared.
    bool takeMoveRequested() { return moveRequested.exchange(false); }
    // Whether a timestamp move happened since the flag was last cleared; clear tells whether to clear it.
    bool movedSinceLastCheck(bool clear) { return clear ? movedFlag.exchange(false) : movedFlag.load(); }
    // The end of the decoded block just taken (cut to 32 bits) becomes the minimum useful timestamp.
    void setMinimumUsefulTimestamp(Timestamp t);

    // The player, from the sound-card callback: the block at ts of count samples was read, completely or
    // not. Takes no lock.
    void onSamplesPlayed(Timestamp ts, uint32_t count, bool complete);

    // --- Parts, for the status displays and tests ---
    ZQPReceiver& processing() { return *zqp; }
    DecodingContexts& decoding() { return *contexts; }
    RedundancyBlockDecoder& redundancy() { return *store; }
    PacketArrivalWatchDog& watchdog() { return arrivalWatchdog; }
    // The stream's GPS marks, for the GPS-synchronised output (shared: the output may outlive the receiver).
    std::shared_ptr<GpsMarkRing> gpsMarkRing() const { return gpsMarks; }
    uint32_t pendingPlayoutWakeups();

private:
    SonmarixInstanceConfig& config;
    std::shared_ptr<SonmarixStatus> status;
    PlayoutSide* playout;

    std::atomic<bool> movedFlag{false};
    std::mutex rangeMutex;
    std::atomic<Timestamp> minimumUseful{0};  // written under rangeMutex
    std::atomic<bool> moveRequested{false};
    std::atomic<bool> playoutIsRunning{false};
    std::atomic<Timestamp> playbackTimestampValue{0};
    std::mutex playoutMutex;
    std::condition_variable playoutCondition;
    std::atomic<bool> playoutWakeFlag{true};
    uint32_t wakeCount = 0;  // guarded by playoutMutex
    std::thread playoutThread;

    PacketArrivalWatchDog arrivalWatchdog;
    std::shared_ptr<GpsMarkRing> gpsMarks = std::make_shared<GpsMarkRing>();
    std::unique_ptr<RedundancyBlockDecoder> store;
    std::unique_ptr<DecodingContexts> contexts;
    std::unique_ptr<ZQPReceiver> zqp;
    // Last, so that it is destroyed first: its threads call into the parts above.
    std::unique_ptr<Networking::Receiver> network;
};
