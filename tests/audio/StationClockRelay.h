#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "MultiplexAnalysis.h"

namespace audiotest {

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
                if (paused != nullptr && paused->load()) {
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
            }
            sendto(stream.socketFd, stream.datagrams[i].data(), stream.datagrams[i].size(), 0,
                   reinterpret_cast<const sockaddr*>(&target), sizeof(target));
            sent.store(i + 1);
        }
        return true;
    }

    // The datagrams sent so far.
    std::atomic<size_t> sent{0};
    // Times the card stood still for more than a second while the test said its server was there.
    std::atomic<int> stallsWaitedFor{0};
};

}  // namespace audiotest
