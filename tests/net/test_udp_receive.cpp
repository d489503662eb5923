#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "StreamSender.h"
#include "net/UdpReceiveThreads.h"
#include "test_receiver_support.h"

namespace {

using streamgen::Bytes;

// What the processing thread was handed, slot by slot.
struct Handed {
    const UdpPacketSlot* slot;
    uint32_t length;
    int32_t port;
    Bytes head;  // the first bytes of the slot's data
};

class UdpReceiveTest : public ::testing::Test {
protected:
    void SetUp() override { config.installStatus(); }
    void TearDown() override {
        // A test that failed with the gate closed leaves the processing thread in the handler.
        setGate(false);
        receiver.reset();
    }

    void handle(UdpPacketSlot& slot) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return !gateClosed; });
            const uint32_t length = slot.length.load();
            const size_t kept = std::min<size_t>(std::min<uint32_t>(length, kDatagramCapacity), 16);
            handed.push_back({&slot, length, slot.port, Bytes(slot.data, slot.data + kept)});
        }
        changed.notify_all();
    }

    size_t handedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return handed.size();
    }
    bool waitForHanded(size_t n) {
        return rxtest::waitUntil([&] { return handedCount() >= n; });
    }
    std::vector<Handed> handedCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return handed;
    }
    void setGate(bool closed) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            gateClosed = closed;
        }
        changed.notify_all();
    }

    // A new source listening on a free port; returns the port.
    int32_t listeningSource() {
        const int32_t port = rxtest::freeUdpPort();
        EXPECT_TRUE(receiver->listenOnPort(receiver->addSource(), port));
        return port;
    }

    static void send(streamgen::UdpSender& sender, const Bytes& datagram) { ASSERT_TRUE(sender.send(datagram)); }
    // With the gate closed, sends datagrams to port until every slot is filled and the socket still holds
    // more: the receive thread waits for a free slot, the processing thread in the handler.
    std::unique_ptr<streamgen::UdpSender> fillTheRing(int32_t port) {
        setGate(true);
        receiver->start();
        auto sender = senderTo("127.0.0.1", port);
        for (int i = 0; i < 1100; ++i) {
            send(*sender, Bytes{1});
        }
        EXPECT_TRUE(rxtest::waitUntil([&] { return receiver->datagramsWritten() == 1024; }));
        return sender;
    }
    static std::unique_ptr<streamgen::UdpSender> senderTo(const std::string& host, int32_t port) {
        auto sender = std::make_unique<streamgen::UdpSender>();
        std::string error;
        EXPECT_TRUE(sender->open(host, static_cast<uint16_t>(port), error)) << error;
        return sender;
    }

    rxtest::TestConfig config;
    std::mutex mutex;
    std::condition_variable changed;
    bool gateClosed = false;
    std::vector<Handed> handed;
    std::unique_ptr<Networking::Receiver> receiver =
        std::make_unique<Networking::Receiver>(*config, [this](UdpPacketSlot& slot) { handle(slot); });
};

TEST_F(UdpReceiveTest, DatagramsFromIpv4AndIpv6AreStampedWithTheSourcePort) {
    const int32_t first = listeningSource();
    const int32_t second = listeningSource();
    receiver->start();
    auto v4 = senderTo("127.0.0.1", first);
    auto v6 = senderTo("::1", second);
    send(*v4, Bytes{1, 2, 3});
    ASSERT_TRUE(waitForHanded(1));
    send(*v6, Bytes{4, 5});
    ASSERT_TRUE(waitForHanded(2));
    const auto got = handedCopy();
    EXPECT_EQ(got[0].port, first);
    EXPECT_EQ(got[0].head, (Bytes{1, 2, 3}));
    EXPECT_EQ(got[1].port, second);
    EXPECT_EQ(got[1].head, (Bytes{4, 5}));
    // The senders were recorded by the status object.
    const auto status = config->getStatus();
    std::set<std::string> senders;
    for (int i = 0; i < kSourceEntryCount; ++i) {
        char text[65];
        const SourceEntry entry = status->sourceEntry(i);
        if (entry.active) {
            SonmarixStatus::addressText(entry.address, text);
            senders.insert(text);
        }
    }
    EXPECT_EQ(senders, (std::set<std::string>{"::ffff:127.0.0.1", "::1"}));
}

TEST_F(UdpReceiveTest, LengthsAtAndBeyondTheSlot) {
    const int32_t port = listeningSource();
    receiver->start();
    auto sender = senderTo("127.0.0.1", port);
    Bytes full(4096, 0x5A);
    Bytes over(4097, 0xA5);
    send(*sender, full);
    send(*sender, over);
    send(*sender, Bytes{});
    ASSERT_TRUE(waitForHanded(3));
    const auto got = handedCopy();
    EXPECT_EQ(got[0].length, 4096u);
    // The full length of a datagram too long for the slot reaches the processing step, which drops it.
    EXPECT_EQ(got[1].length, 4097u);
    EXPECT_EQ(got[1].head.front(), 0xA5);
    EXPECT_EQ(got[2].length, 0u);
}

TEST_F(UdpReceiveTest, RestartEmptiesTheRingAndStartsAtSlotZero) {
    const int32_t port = listeningSource();
    receiver->start();
    auto sender = senderTo("127.0.0.1", port);
    for (int i = 0; i < 1500; ++i) {
        send(*sender, Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
        if (i % 200 == 199) {
            // Keeps the socket buffer from overflowing on a slow machine.
            ASSERT_TRUE(waitForHanded(static_cast<size_t>(i) + 1));
        }
    }
    ASSERT_TRUE(waitForHanded(1500));
    EXPECT_EQ(receiver->datagramsWritten(), 1500u);
    const UdpPacketSlot* slotZero = handedCopy()[0].slot;
    EXPECT_EQ(handedCopy()[1024].slot, slotZero);

    receiver->stop();
    EXPECT_FALSE(receiver->isRunning());
    // The stop closed the socket: nothing is received until the next start listens again.
    EXPECT_EQ(receiver->sourceList().front().source->handle(), -1);
    receiver->start();
    EXPECT_EQ(receiver->datagramsWritten(), 0u);
    send(*sender, Bytes{0xEE});
    ASSERT_TRUE(waitForHanded(1501));
    const auto got = handedCopy();
    EXPECT_EQ(got[1500].slot, slotZero);
    EXPECT_EQ(got[1500].head, Bytes{0xEE});
}

// A source that listens while the receiver is stopped (bound before the first start, or through a start
// the system refused a thread, or by the settings between a stop and a start) holds what came meanwhile:
// the start hands on only what comes from then on, as it does on a socket that the last stop closed.
TEST_F(UdpReceiveTest, AStartHandsOnOnlyWhatComesFromItsStartOn) {
    const int32_t port = listeningSource();
    auto sender = senderTo("127.0.0.1", port);
    const auto waiting = [&] {
        int bytes = 0;
        return ioctl(receiver->sourceList().front().source->handle(), FIONREAD, &bytes) == 0 && bytes > 0;
    };
    for (const uint8_t marker : {0xE1, 0xE2}) {
        SCOPED_TRACE(marker == 0xE1 ? "bound before the first start" : "bound again after a stop");
        if (marker == 0xE2) {
            receiver->stop();
            ASSERT_TRUE(receiver->listenOnPort(receiver->defaultSourceId(), port));
        }
        for (uint8_t i = 1; i <= 3; ++i) {
            send(*sender, Bytes{i});
        }
        ASSERT_TRUE(rxtest::waitUntil(waiting)) << "the datagrams did not reach the socket";
        const size_t before = handedCount();
        receiver->start();
        send(*sender, Bytes{marker});
        // The ring hands datagrams on in the order they came: one that waited would come first.
        ASSERT_TRUE(waitForHanded(before + 1));
        EXPECT_EQ(handedCopy()[before].head, Bytes{marker});
    }
}

TEST_F(UdpReceiveTest, StopWithAFullRingDoesNotHang) {
    auto sender = fillTheRing(listeningSource());
    ASSERT_FALSE(HasFailure());
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        receiver->stop();
        stopped.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    setGate(false);
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_FALSE(rxtest::hasLineContaining(config.takeLines(), "buffer full"));
    // A second stop and a start after it work as usual.
    receiver->stop();
    receiver->start();
    send(*sender, Bytes{2});
    ASSERT_TRUE(rxtest::waitUntil([&] { return receiver->datagramsWritten() >= 1; }));
}

// The settings close a source's socket while the receive thread, having seen a datagram on it, waits for
// a free slot, and the number is a web client's or a file's before that thread reads: it reads nothing that
// is not a source's, and what the other file holds stays there for its owner.
TEST_F(UdpReceiveTest, ASocketClosedWhileItsDatagramWaitsForASlotIsNotReadOnceItsNumberIsAnotherFiles) {
    const int32_t id = receiver->addSource();
    const int32_t port = rxtest::freeUdpPort();
    ASSERT_TRUE(receiver->listenOnPort(id, port));
    int polledFd = -1;
    receiver->withSource(id, [&](Networking::UdpSourceEntry& entry) { polledFd = entry.source->handle(); });
    ASSERT_GE(polledFd, 0);
    // The receive thread waits for a slot to read the next datagram from the socket it polled.
    auto sender = fillTheRing(port);
    ASSERT_FALSE(HasFailure());

    // A port that another program holds: the source's socket is closed and its bind refused.
    int32_t heldPort = 0;
    const int held = rxtest::udpPortHolder(heldPort);
    int other[2] = {-1, -1};
    const auto closeAll = [&] {
        setGate(false);
        receiver->stop();
        for (const int fd : {held, other[0], other[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    };
    if (held < 0) {
        closeAll();
        FAIL() << "the test could not hold a port";
    }
    ASSERT_TRUE(receiver->listenOnPort(id, heldPort));
    int openFd = 0;
    receiver->withSource(id, [&](Networking::UdpSourceEntry& entry) { openFd = entry.source->handle(); });
    if (openFd >= 0) {
        closeAll();
        FAIL() << "the bind on a held port was not refused";
    }
    // The closed number becomes another file's: a connection with a message waiting for its reader.
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, other) != 0 || ::dup2(other[0], polledFd) != polledFd) {
        closeAll();
        FAIL() << "no connection could take the socket's number";
    }
    if (other[0] != polledFd) {
        ::close(other[0]);
        other[0] = polledFd;
    }
    const uint8_t message[] = {0x5A, 0x5A, 0x5A};
    ASSERT_EQ(::send(other[1], message, sizeof(message), 0), static_cast<ssize_t>(sizeof(message))) << errno;

    setGate(false);
    // The ring empties: the 1,024 datagrams read before the close are handed on, nothing after them.
    ASSERT_TRUE(waitForHanded(1024));
    uint8_t kept[8] = {};
    const ssize_t left = ::recv(other[0], kept, sizeof(kept), MSG_DONTWAIT);
    receiver->stop();
    closeAll();
    EXPECT_EQ(left, static_cast<ssize_t>(sizeof(message))) << "the receiver took the other file's message";
    for (const Handed& h : handedCopy()) {
        EXPECT_EQ(h.port, port);
        EXPECT_EQ(h.head, Bytes{1});
    }
}

TEST_F(UdpReceiveTest, IdleReceiverStopsPromptly) {
    receiver->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto started = std::chrono::steady_clock::now();
    receiver->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_TRUE(rxtest::hasLine(config.takeLines(), "2:Stopped receiving messages - running is false."));
}

TEST_F(UdpReceiveTest, SourceAddedWhileRunningIsServedAtOnce) {
    receiver->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int32_t port = listeningSource();
    auto sender = senderTo("127.0.0.1", port);
    const auto started = std::chrono::steady_clock::now();
    send(*sender, Bytes{9});
    ASSERT_TRUE(waitForHanded(1));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
}

TEST_F(UdpReceiveTest, AtMost64SocketsAreWaitedOn) {
    std::vector<int32_t> ports;
    for (int i = 0; i < 65; ++i) {
        ports.push_back(listeningSource());
    }
    receiver->start();
    for (const int32_t port : ports) {
        auto sender = senderTo("127.0.0.1", port);
        send(*sender, Bytes{static_cast<uint8_t>(port & 0xFF)});
    }
    ASSERT_TRUE(waitForHanded(64));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::set<int32_t> served;
    for (const Handed& h : handedCopy()) {
        served.insert(h.port);
    }
    EXPECT_EQ(served.size(), 64u);
    // The list is newest first, so the oldest source is the one left out.
    EXPECT_EQ(served.count(ports.front()), 0u);
}

TEST_F(UdpReceiveTest, SourcesAreFoundByIdAndPortsChecked) {
    EXPECT_FALSE(receiver->listenOnPort(42, 1234));
    EXPECT_EQ(receiver->subscribeMulticast(42, "239.1.1.1", ""), Networking::MulticastChange::noSuchSource);
    const int32_t id = receiver->defaultSourceId();
    EXPECT_EQ(receiver->defaultSourceId(), id);
    const int32_t newer = receiver->addSource();
    EXPECT_EQ(receiver->defaultSourceId(), newer);
    EXPECT_FALSE(receiver->listenOnPort(id, 70000));
    EXPECT_FALSE(receiver->listenOnPort(id, -1));
    EXPECT_EQ(receiver->sourceList().back().port, 0);
}

TEST_F(UdpReceiveTest, FailedJoinOnAnExistingSourceIsNotAMissingSource) {
    listeningSource();
    const int32_t id = receiver->defaultSourceId();
    EXPECT_EQ(receiver->subscribeMulticast(id, "239.255.10.9", "127.0.0.1"), Networking::MulticastChange::applied);
    config.takeNotifications();
    // 192.0.2.1 is no group: the system refuses the join, which the source reports.
    EXPECT_EQ(receiver->subscribeMulticast(id, "192.0.2.1", "127.0.0.1"), Networking::MulticastChange::joinFailed);
    EXPECT_EQ(config.takeNotificationTexts(),
              std::vector<std::string>{"Could not subscribe to multicast address: Invalid argument (22)"});
    EXPECT_EQ(receiver->subscribeMulticast(id + 1, "239.255.10.9", ""), Networking::MulticastChange::noSuchSource);
}

TEST_F(UdpReceiveTest, StoppedListeningIsLoggedOncePerStop) {
    const int32_t first = listeningSource();
    const int32_t second = listeningSource();
    const auto stoppedLines = [this](int32_t port) {
        const std::string line = "2:Stopped listening on port " + std::to_string(port);
        const auto lines = config.takeLines();
        return std::count(lines.begin(), lines.end(), line);
    };
    receiver->start();
    receiver->stop();
    receiver->start();
    receiver->stop();
    // Two stops, then the shut-down of sources the last stop closed already.
    receiver.reset();
    const auto lines = config.takeLines();
    for (const int32_t port : {first, second}) {
        const std::string line = "2:Stopped listening on port " + std::to_string(port);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 2) << port;
    }
    // A source still listening when the receiver goes says so once.
    receiver = std::make_unique<Networking::Receiver>(*config, [this](UdpPacketSlot& slot) { handle(slot); });
    const int32_t open = listeningSource();
    config.takeLines();
    receiver.reset();
    EXPECT_EQ(stoppedLines(open), 1);
}

}  // namespace
