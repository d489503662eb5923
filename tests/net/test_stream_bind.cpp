// The stream port's bind as an operator meets it: a port that another program holds at start, and a
// second program that tries to take a port the decoder listens on.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "StreamSender.h"
#include "net/UdpReceiveThreads.h"
#include "net/UdpSources.h"
#include "test_receiver_support.h"

namespace {

// A socket of another program on the port (0: any free one), bound the way a careless program binds:
// IPv4 wildcard, with address reuse. -1 when the bind was refused.
int otherProgramSocket(int32_t port, int* boundPort = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (boundPort != nullptr) {
        *boundPort = ntohs(address.sin_port);
    }
    return fd;
}

size_t countContaining(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

TEST(StreamBind, AHeldPortIsRetriedUntilItIsFreeWithOneLinePerChange) {
    rxtest::TestConfig config;
    std::atomic<int64_t> now{1'000'000'000};
    auto receiver = std::make_unique<Networking::Receiver>(
        *config, [](UdpPacketSlot&) {}, [&] { return now.load(); });
    int port = 0;
    const int holder = otherProgramSocket(0, &port);
    ASSERT_GE(holder, 0);
    const std::string portText = std::to_string(port);

    const int32_t id = receiver->addSource();
    ASSERT_TRUE(receiver->listenOnPort(id, port));
    receiver->start();
    const auto source = receiver->sourceList().front().source;
    // A source is read under the receiver's source lock, as the receive thread binds it under that lock.
    const auto listening = [&] {
        bool result = false;
        receiver->withSource(id, [&](Networking::UdpSourceEntry& entry) { result = entry.source->listening(); });
        return result;
    };
    // Retries while the port stays held: seconds pass on the receiver's clock, and it says nothing more.
    for (int i = 0; i < 4; ++i) {
        now += Networking::Receiver::kBindRetryNanos;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(source->handle(), -1);
    auto lines = config.takeLines();
    const std::string failure = "Could not bind socket for port " + portText + ": Address already in use (98)";
    EXPECT_EQ(countContaining(lines, failure), 1u);
    auto posted = config.takeNotifications();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].text, failure);
    EXPECT_EQ(posted[0].id, kNotifyIdStreamBind);

    // The holder exits: the next retry binds, and datagrams arrive.
    ::close(holder);
    now += Networking::Receiver::kBindRetryNanos;
    ASSERT_TRUE(rxtest::waitUntil(listening, std::chrono::seconds(10)));
    streamgen::UdpSender sender;
    std::string error;
    ASSERT_TRUE(sender.open("127.0.0.1", static_cast<uint16_t>(port), error)) << error;
    ASSERT_TRUE(rxtest::waitUntil([&] {
        const uint8_t byte = 7;
        sender.send(std::span<const uint8_t>(&byte, 1));
        return receiver->datagramsWritten() > 0;
    }));
    lines = config.takeLines();
    EXPECT_EQ(countContaining(lines, "2:Now listening on port " + portText), 1u);
    EXPECT_EQ(countContaining(lines, "Could not bind"), 0u);
    posted = config.takeNotifications();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].text, "Now listening on port " + portText);
    EXPECT_EQ(posted[0].id, kNotifyIdStreamBind);
    receiver.reset();
}

TEST(StreamBind, ASocketThatNeverBoundIsNotReportedAsStopped) {
    rxtest::TestConfig config;
    int port = 0;
    const int holder = otherProgramSocket(0, &port);
    ASSERT_GE(holder, 0);
    auto receiver = std::make_unique<Networking::Receiver>(*config, [](UdpPacketSlot&) {});
    ASSERT_TRUE(receiver->listenOnPort(receiver->addSource(), port));
    receiver->start();
    receiver->stop();
    receiver.reset();
    ::close(holder);
    const auto lines = config.takeLines();
    EXPECT_EQ(countContaining(lines, "Stopped listening on port"), 0u);
    EXPECT_EQ(countContaining(lines, "Could not bind socket for port " + std::to_string(port)), 1u);
}

TEST(StreamBind, AUnicastPortIsNotSharedWithASecondProgram) {
    rxtest::TestConfig config;
    // The decoder first: a second program asking for reuse is refused the port.
    UdpSource source(*config);
    const int32_t port = rxtest::freeUdpPort();
    source.setPortText(std::to_string(port));
    source.listen();
    ASSERT_TRUE(source.listening());
    EXPECT_LT(otherProgramSocket(port), 0);
    int reuse = -1;
    socklen_t length = sizeof(reuse);
    ASSERT_EQ(getsockopt(source.handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
    EXPECT_EQ(reuse, 0);

    // The other program first: a second decoder (or this one) gets the clear bind error.
    int heldPort = 0;
    const int holder = otherProgramSocket(0, &heldPort);
    ASSERT_GE(holder, 0);
    UdpSource second(*config);
    second.setPortText(std::to_string(heldPort));
    second.listen();
    EXPECT_FALSE(second.listening());
    ::close(holder);
    EXPECT_TRUE(rxtest::hasLine(config.takeLines(), "4:Could not bind socket for port " + std::to_string(heldPort) +
                                                        ": Address already in use (98)"));
}

TEST(StreamBind, AMulticastGroupPortIsShared) {
    rxtest::TestConfig config;
    UdpSource source(*config);
    const int32_t port = rxtest::freeUdpPort();
    source.setPortText(std::to_string(port));
    source.listen();
    ASSERT_TRUE(source.listening());
    // Joining a group reopens the socket with reuse, so that other members may bind the port.
    source.subscribeMulticast("239.1.2.3", "");
    ASSERT_TRUE(source.listening());
    int reuse = 0;
    socklen_t length = sizeof(reuse);
    ASSERT_EQ(getsockopt(source.handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
    EXPECT_NE(reuse, 0);
    const int member = otherProgramSocket(port);
    EXPECT_GE(member, 0);
    if (member >= 0) {
        ::close(member);
    }
}

}  // namespace
