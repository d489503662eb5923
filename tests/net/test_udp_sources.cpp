#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "StreamSender.h"
#include "net/UdpSources.h"
#include "test_receiver_support.h"

namespace {

using rxtest::hasLine;
using rxtest::hasLineContaining;

// Waits briefly for one datagram on the socket; its text, or empty.
std::string receiveText(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) {
        return {};
    }
    char buffer[256] = {};
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer) - 1, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

void sendText(const std::string& host, int32_t port, const std::string& text) {
    streamgen::UdpSender sender;
    std::string error;
    ASSERT_TRUE(sender.open(host, static_cast<uint16_t>(port), error)) << error;
    ASSERT_TRUE(sender.send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

class UdpSourceTest : public ::testing::Test {
protected:
    rxtest::TestConfig config;
    std::unique_ptr<UdpSource> source = std::make_unique<UdpSource>(*config);
};

TEST_F(UdpSourceTest, ListensDualStackOnItsPort) {
    const int32_t port = rxtest::freeUdpPort();
    ASSERT_NE(port, 0);
    source->setPortText(std::to_string(port));
    source->listen();
    ASSERT_TRUE(source->listening());
    EXPECT_TRUE(source->open());
    EXPECT_EQ(source->family(), UdpSource::kFamilyIpv6);
    EXPECT_EQ(source->localPort(), port);
    EXPECT_TRUE(hasLine(config.takeLines(), "2:Now listening on port " + std::to_string(port)));

    sendText("127.0.0.1", port, "over ipv4");
    EXPECT_EQ(receiveText(source->handle()), "over ipv4");
    sendText("::1", port, "over ipv6");
    EXPECT_EQ(receiveText(source->handle()), "over ipv6");

    source.reset();
    EXPECT_TRUE(hasLine(config.takeLines(), "2:Stopped listening on port " + std::to_string(port)));
}

TEST_F(UdpSourceTest, BindAndLookupFailuresArePostedAndLogged) {
    // A socket that holds the port without address reuse keeps every other socket off it.
    int32_t held = 0;
    const int holder = rxtest::udpPortHolder(held);
    ASSERT_GE(holder, 0);
    const std::string port = std::to_string(held);

    source->setPortText(port);
    source->listen();
    EXPECT_FALSE(source->listening());
    const std::string expected = "Could not bind socket for port " + port + ": Address already in use (98)";
    EXPECT_TRUE(hasLine(config.takeLines(), "4:" + expected));
    const auto posted = config.takeNotifications();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].text, expected);
    ::close(holder);

    source->setPortText("no-such-service");
    source->listen();
    EXPECT_FALSE(source->listening());
    EXPECT_TRUE(hasLine(config.takeLines(), "4:Failed getting address info: Servname not supported for ai_socktype"));
    EXPECT_EQ(config.takeNotificationTexts(),
              std::vector<std::string>{"Failed getting address info: Servname not supported for ai_socktype"});
}

TEST_F(UdpSourceTest, MulticastGroupSwitchesTheSourceToIpv4AndJoinsAfterTheBind) {
    const int32_t port = rxtest::freeUdpPort();
    source->setPortText(std::to_string(port));
    source->listen();
    ASSERT_TRUE(source->listening());
    ASSERT_EQ(source->family(), UdpSource::kFamilyIpv6);
    config.takeLines();

    EXPECT_TRUE(source->subscribeMulticast("239.255.10.1", "127.0.0.1"));
    EXPECT_EQ(source->family(), UdpSource::kFamilyIpv4);
    EXPECT_TRUE(source->listening());
    EXPECT_TRUE(source->joined());
    const auto lines = config.takeLines();
    EXPECT_TRUE(hasLine(lines, "2:Subscribing to multicast address 239.255.10.1 at interface 127.0.0.1"));
    EXPECT_TRUE(hasLine(lines, "2:Switching to IPV4..."));
    EXPECT_TRUE(hasLine(lines, "2:Subscribed to multicast address 239.255.10.1 on nic 127.0.0.1"));

    // An empty group leaves the joined one and joins nothing.
    EXPECT_TRUE(source->subscribeMulticast("", ""));
    EXPECT_FALSE(source->joined());
    EXPECT_FALSE(source->hasGroup());
    EXPECT_TRUE(hasLine(config.takeLines(), "2:Unsubscribing multicast"));

    // A group stored before the source listens is joined by the next bind.
    auto later = std::make_unique<UdpSource>(*config);
    EXPECT_TRUE(later->subscribeMulticast("239.255.10.2", "127.0.0.1"));
    EXPECT_FALSE(later->joined());
    later->setPortText(std::to_string(rxtest::freeUdpPort()));
    later->listen();
    EXPECT_TRUE(later->listening());
    EXPECT_TRUE(later->joined());
    EXPECT_EQ(later->family(), UdpSource::kFamilyIpv4);

    // A join the system refuses is reported and returns false.
    config.takeNotifications();
    EXPECT_FALSE(later->subscribeMulticast("192.0.2.1", "127.0.0.1"));
    EXPECT_FALSE(later->joined());
    EXPECT_EQ(config.takeNotificationTexts(),
              std::vector<std::string>{"Could not subscribe to multicast address: Invalid argument (22)"});
}

TEST_F(UdpSourceTest, SuspendClosesButListenRestoresPortAndGroup) {
    const int32_t port = rxtest::freeUdpPort();
    source->setPortText(std::to_string(port));
    ASSERT_TRUE(source->subscribeMulticast("239.255.10.3", "127.0.0.1"));
    source->listen();
    ASSERT_TRUE(source->joined());
    source->suspend();
    EXPECT_FALSE(source->open());
    EXPECT_FALSE(source->listening());
    EXPECT_FALSE(source->joined());
    EXPECT_EQ(source->handle(), -1);
    EXPECT_TRUE(hasLine(config.takeLines(), "2:Stopped listening on port " + std::to_string(port)));
    source->listen();
    EXPECT_TRUE(source->listening());
    EXPECT_TRUE(source->joined());
    EXPECT_EQ(source->localPort(), port);
}

}  // namespace
