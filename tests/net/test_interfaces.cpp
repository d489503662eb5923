/*
 * Feeds hand-built address lists to buildInterfaceList and checks the records it returns, then
 * reads the machine's real interfaces through NetworkInterfaceList. The fake list owns the names,
 * addresses and nodes, and joins the nodes only when head() is called, so the entries must be
 * added first and the object must outlive the call. The last test needs a host with a loopback
 * interface named lo.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "net/NetworkInterfaces.h"

namespace {

// A getifaddrs-shaped list built by hand, in the order entries are added.
class FakeAddresses {
public:
    void link(const char* name) { add(name, nullptr); }
    void ipv4(const char* name, const char* text) {
        // A deque keeps references to its elements valid while it grows at the end, so the pointer
        // stored in the node still holds after later additions. A vector could move the address
        // away. The new element starts zeroed, which leaves the port and other unset fields at 0.
        sockaddr_storage& s = storage.emplace_back();
        auto& a = reinterpret_cast<sockaddr_in&>(s);
        a.sin_family = AF_INET;
        inet_pton(AF_INET, text, &a.sin_addr);
        add(name, reinterpret_cast<sockaddr*>(&s));
    }
    void ipv6(const char* name, const char* text, uint32_t scope = 0) {
        sockaddr_storage& s = storage.emplace_back();
        auto& a = reinterpret_cast<sockaddr_in6&>(s);
        a.sin6_family = AF_INET6;
        a.sin6_scope_id = scope;
        inet_pton(AF_INET6, text, &a.sin6_addr);
        add(name, reinterpret_cast<sockaddr*>(&s));
    }
    const ifaddrs* head() {
        // Writing the bound as i + 1 keeps an empty list from wrapping size() - 1. The last node
        // keeps the null ifa_next that add() gave it, which ends the walk.
        for (size_t i = 0; i + 1 < entries.size(); ++i) {
            entries[i].ifa_next = &entries[i + 1];
        }
        return entries.empty() ? nullptr : &entries.front();
    }

private:
    void add(const char* name, sockaddr* address) {
        names.emplace_back(name);
        ifaddrs& entry = entries.emplace_back();
        std::memset(&entry, 0, sizeof(entry));
        entry.ifa_name = names.back().data();
        entry.ifa_addr = address;
    }
    std::deque<std::string> names;
    std::deque<sockaddr_storage> storage;
    std::deque<ifaddrs> entries;
};

TEST(NetworkInterfaces, OneRecordPerInterfaceWithItsFirstAddresses) {
    FakeAddresses list;
    list.link("eth0");
    list.link("v6only");
    list.ipv4("eth0", "192.0.2.10");
    list.ipv6("v6only", "2001:db8::5");
    list.ipv4("eth0", "192.0.2.11");
    list.ipv6("eth0", "fe80::1", 4);  // link-local: written without its zone
    list.ipv6("eth0", "2001:db8::10");
    list.link("bare");
    const std::map<std::string, uint32_t> indexes{{"eth0", 4}, {"v6only", 7}, {"bare", 9}};
    // The eight entries must fold into three records, ordered by first appearance. at() throws for
    // a name outside the map, so a garbled name fails the test instead of getting index 0.
    const auto result = buildInterfaceList(list.head(), [&](const char* name) { return indexes.at(name); });
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0].name, "eth0");
    EXPECT_EQ(result[0].ipv4Address, "192.0.2.10");
    EXPECT_EQ(result[0].ipv6Address, "fe80::1");
    EXPECT_EQ(result[0].index, 4u);
    // Only IPv6: listed, but with no IPv4 address it cannot carry a multicast membership.
    EXPECT_EQ(result[1].name, "v6only");
    EXPECT_EQ(result[1].ipv4Address, "");
    EXPECT_EQ(result[1].ipv6Address, "2001:db8::5");
    EXPECT_EQ(result[2].name, "bare");
    EXPECT_EQ(result[2].ipv4Address, "");
    EXPECT_EQ(result[2].ipv6Address, "");
    EXPECT_EQ(result[2].index, 9u);
}

TEST(NetworkInterfaces, UnindexedInterfaceTakesItsIpv6Scope) {
    FakeAddresses list;
    list.ipv6("gone0", "fe80::2", 12);
    // A lookup result of 0 means no index, as with if_nametoindex, so the record falls back to
    // scope 12 of its IPv6 address.
    const auto result = buildInterfaceList(list.head(), [](const char*) { return 0u; });
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].index, 12u);
    EXPECT_TRUE(buildInterfaceList(nullptr, {}).empty());
}

TEST(NetworkInterfaces, ListIsFilledOnceAndAnswersOutsidePositions) {
    NetworkInterfaceList list;
    EXPECT_FALSE(list.filled);
    const int32_t count = list.count();
    EXPECT_TRUE(list.filled);
    EXPECT_EQ(count, static_cast<int32_t>(list.entries.size()));
    // The loopback interface is there with its own index and address.
    bool loopback = false;
    for (int32_t i = 0; i < count; ++i) {
        const NetworkInterfaceInfo info = list.entry(i);
        if (info.name == "lo") {
            loopback = true;
            EXPECT_EQ(info.ipv4Address, "127.0.0.1");
            EXPECT_EQ(info.index, if_nametoindex("lo"));
        }
    }
    EXPECT_TRUE(loopback);
    // These are the positions just outside 0 to count - 1. The placeholder record returns the
    // position as its index, so -1 comes back as 4294967295.
    for (const int32_t position : {-1, count}) {
        const NetworkInterfaceInfo invalid = list.entry(position);
        EXPECT_EQ(invalid.name, "Invalid index");
        EXPECT_EQ(invalid.ipv4Address, "0.0.0.0");
        EXPECT_EQ(invalid.ipv6Address, "::0");
        EXPECT_EQ(invalid.index, static_cast<uint32_t>(position));
    }
    // Never read again once filled.
    list.entries.clear();
    EXPECT_EQ(list.count(), 0);
}

}  // namespace
