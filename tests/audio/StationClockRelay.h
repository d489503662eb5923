#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "BuiltStreams.h"
#include "JackRecorder.h"
#include "MultiplexAnalysis.h"
#include "support/ProcNetTable.h"

namespace audiotest {

// What the system holds for the decoder's stream socket: bytes received that the decoder has not read yet,
// and datagrams dropped because its receive buffer was full (a decoder starved by a loaded machine).
struct SocketQueue {
    bool found = false;
    unsigned long unread = 0;
    unsigned long drops = 0;
};

inline SocketQueue streamSocket(int port) {
    SocketQueue q;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        for (const std::vector<std::string>& f : testsupport::procNetRows(table)) {
            if (f.size() < 13 || static_cast<int>(testsupport::procNetHexAfterColon(f[1])) != port) {
                continue;
            }
            q.found = true;
            q.unread += testsupport::procNetHexAfterColon(f[4]);
            q.drops += std::stoul(f.back());
        }
    }
    return q;
}

// The card's frames as the relay counts them across the sound server's restarts: the frames of the
// recorder that records now, continued from where the one before it left off, and standing still while
// none records. Read on the relay's thread while the test changes the recorder: a reader never sees the
// count of the new recorder on the old offset, which would move the clock back.
class CardClock {
public:
    explicit CardClock(const JackRecorder* recorder) : current(recorder) {}

    int64_t frames() const {
        std::lock_guard<std::mutex> lock(mutex);
        return framesLocked();
    }
    // The recorder goes (before the kill of its server): the count stands where it is.
    void leave() {
        std::lock_guard<std::mutex> lock(mutex);
        offset = framesLocked();
        current = nullptr;
    }
    // The recorder that counts from now on; its frames up to `from` were not the card's clock.
    void follow(const JackRecorder& recorder, size_t from) {
        std::lock_guard<std::mutex> lock(mutex);
        offset = framesLocked() - static_cast<int64_t>(from);
        current = &recorder;
    }

private:
    int64_t framesLocked() const {
        return offset + (current != nullptr ? static_cast<int64_t>(current->framesRecorded()) : 0);
    }

    mutable std::mutex mutex;
    const JackRecorder* current;
    int64_t offset = 0;
};

// Sends collected datagrams on a clock that is the card's frames while the card plays and the wall clock
// while it stands still for longer than a second (a lost sound server: the station's stream goes on).
// Where the test says when the card's server is away, only then: a card that stands still while its
// server runs is a loaded machine's late cycle, and a station clock running on would feed the decoder
// more stream than its card can play.
// Jitter: datagrams held back and sent in bursts, and some of them sent late, in order.
class StationClockRelay {
public:
    struct Jitter {
        int burst = 1;
        double lateRate = 0.0;
        double lateSeconds = 0.0;
    };

    // cardFrames may change its source while playing (a new recorder after the server's restart). While
    // *paused is true the station's stream stands still: nothing is sent and the clock does not advance.
    bool play(const audiotest::CardPacedRelay& stream, int port, double seconds, const Jitter& jitter,
              const std::function<int64_t()>& cardFrames, const std::atomic<bool>& keepGoing,
              const std::atomic<bool>* paused = nullptr, const std::atomic<bool>* cardAway = nullptr) {
        const size_t count = stream.datagrams.size();
        const double perDatagram = seconds * audiotest::kMpxRate / static_cast<double>(std::max<size_t>(count, 1));
        std::vector<double> due(count);
        std::mt19937 random(11);
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        for (size_t i = 0; i < count; ++i) {
            const size_t last = std::min(count, (i / static_cast<size_t>(jitter.burst) + 1) * static_cast<size_t>(jitter.burst)) - 1;
            due[i] = perDatagram * static_cast<double>(last) +
                     (chance(random) < jitter.lateRate ? jitter.lateSeconds * audiotest::kMpxRate : 0.0);
            if (i > 0) {
                due[i] = std::max(due[i], due[i - 1]);
            }
        }
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(static_cast<uint16_t>(port));
        double clock = 0.0;
        int64_t lastFrames = cardFrames();
        auto lastMove = std::chrono::steady_clock::now();
        auto lastLook = lastMove;
        for (size_t i = 0; i < count; ++i) {
            while (clock < due[i]) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (!keepGoing.load()) {
                    return false;
                }
                const auto now = std::chrono::steady_clock::now();
                const int64_t frames = cardFrames();
                const bool pausedNow = paused != nullptr && paused->load();
                if (pausedNow) {
                    lastMove = now;
                } else if (frames > lastFrames) {
                    clock += static_cast<double>(frames - lastFrames);
                    lastMove = now;
                } else if (now - lastMove > std::chrono::seconds(1)) {
                    if (cardAway == nullptr || cardAway->load()) {
                        clock += std::chrono::duration<double>(now - lastLook).count() * audiotest::kMpxRate;
                    } else if (lastLook - lastMove <= std::chrono::seconds(1)) {
                        stallsWaitedFor.fetch_add(1);
                    }
                }
                if (frames < lastFrames || now - lastMove > std::chrono::seconds(60)) {
                    return false;
                }
                lastFrames = frames;
                lastLook = now;
                standingStill.store(pausedNow);
            }
            // The clock moves in the card's cycles: a relay that keeps up is behind by at most one.
            lateSeconds = std::max(lateSeconds, (clock - due[i]) / audiotest::kMpxRate);
            sendto(stream.socketFd, stream.datagrams[i].data(), stream.datagrams[i].size(), 0,
                   reinterpret_cast<const sockaddr*>(&target), sizeof(target));
            sent.store(i + 1);
        }
        return true;
    }

    // The datagrams sent so far.
    std::atomic<size_t> sent{0};
    // True once play() has seen *paused and sends nothing more until it is let go: sent is then final.
    std::atomic<bool> standingStill{false};
    // Times the card stood still for more than a second while the test said its server was there.
    std::atomic<int> stallsWaitedFor{0};
    // How far behind its moment on the station's clock the latest datagram was sent (read once play()
    // has returned): a test starved by a loaded machine sends late.
    double lateSeconds = 0.0;
};

// Stops and joins a relay's sending thread on every way out of a test, a failed assertion's too.
struct StopRelayOnExit {
    std::atomic<bool>& keepGoing;
    std::thread& sender;
    ~StopRelayOnExit() {
        keepGoing = false;
        if (sender.joinable()) {
            sender.join();
        }
    }
};

}  // namespace audiotest
