#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/Whitelist.h"

namespace {

using http::Whitelist;

uint32_t ip(int a, int b, int c, int d) {
    return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) |
           static_cast<uint32_t>(d);
}

struct AdmitCase {
    const char* text;
    std::vector<uint32_t> admitted;
    std::vector<uint32_t> refused;
};

TEST(Whitelist, AdmitsWhatTheListenerTableSays) {
    const uint32_t anywhere = ip(203, 0, 113, 9);
    const AdmitCase cases[] = {
        {"", {ip(127, 0, 0, 1)}, {ip(127, 0, 0, 2), ip(10, 0, 0, 1)}},
        {"/0", {anywhere, ip(10, 1, 2, 3)}, {}},
        {"*.*.*.*", {anywhere}, {}},
        {"0.0.0.0/0", {anywhere}, {}},
        // Typos never open the list: each leaves loopback only.
        {"10.0.0.0/", {ip(127, 0, 0, 1)}, {anywhere, ip(10, 0, 0, 1)}},
        {"10.0.0.0/33", {ip(127, 0, 0, 1)}, {anywhere, ip(10, 0, 0, 1)}},
        {"garbage ; ;; ///", {ip(127, 0, 0, 1)}, {anywhere}},
        {"10.0.0.0//8 10.0.0.0/8/8 10.0.0.0/*", {ip(127, 0, 0, 1)}, {anywhere, ip(10, 0, 0, 1)}},
        {"300.1.1.1 10.0.0.0/4294967296", {ip(127, 0, 0, 1)}, {ip(44, 1, 1, 1), anywhere}},
        {"10.*.*.*", {ip(10, 0, 0, 0), ip(10, 255, 255, 255)}, {ip(11, 0, 0, 0), ip(9, 255, 255, 255)}},
        {"10.1.*.5", {ip(10, 1, 0, 5)}, {ip(10, 1, 1, 5), ip(10, 1, 0, 6)}},
        {"192.168.1", {ip(192, 168, 1, 0)}, {ip(192, 168, 1, 1)}},
        {"192.168/16", {ip(192, 168, 0, 0), ip(192, 168, 255, 255)}, {ip(192, 169, 0, 0)}},
        {"192.168.1.7/24", {ip(192, 168, 1, 0), ip(192, 168, 1, 255)}, {ip(192, 168, 2, 0)}},
        {"1.2.3.4.5, 10.0.0.0/8.1, 10.1.2.3", {ip(10, 1, 2, 3)}, {ip(1, 2, 3, 4), ip(10, 0, 0, 1)}},
        {"10.1.2.3;10.1.2.4 10.1.2.5,,10.1.2.6",
         {ip(10, 1, 2, 3), ip(10, 1, 2, 4), ip(10, 1, 2, 5), ip(10, 1, 2, 6)},
         {ip(10, 1, 2, 7)}},
        {"10.0.0.1\n10.0.0.2", {ip(127, 0, 0, 1)}, {ip(10, 0, 0, 1), ip(10, 0, 0, 2)}},
        {"127.0.0.1 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16",
         {ip(10, 9, 8, 7), ip(172, 31, 255, 255), ip(192, 168, 4, 4), ip(127, 0, 0, 1)},
         {ip(172, 32, 0, 0), ip(8, 8, 8, 8), ip(127, 0, 0, 2)}},
    };
    for (const AdmitCase& c : cases) {
        Whitelist w;
        w.parse(c.text);
        for (uint32_t a : c.admitted) {
            EXPECT_TRUE(w.allows(a)) << '"' << c.text << "\" should admit " << http::dottedAddress(a);
        }
        for (uint32_t a : c.refused) {
            EXPECT_FALSE(w.allows(a)) << '"' << c.text << "\" should refuse " << http::dottedAddress(a);
        }
    }
}

struct EntryCase {
    const char* text;
    uint32_t address;
    int32_t prefix;
};

TEST(Whitelist, ParsesEntriesIntoAddressAndPrefix) {
    const EntryCase cases[] = {
        {"192.168.1.0/24", ip(192, 168, 1, 0), 24}, {"192.168.1/24", ip(192, 168, 1, 0), 24},
        {"192.168.1.*", ip(192, 168, 1, 0), 24},    {"192.168.*.*", ip(192, 168, 0, 0), 16},
        {"*.*.*.*", 0, 0},                           {"10.*", ip(10, 0, 0, 0), 32},
        {"10.0.0.0/0", ip(10, 0, 0, 0), 0},          {"1.2.3.4/32", ip(1, 2, 3, 4), 32},
        {".5", ip(5, 0, 0, 0), 32},                  {"..5", ip(0, 5, 0, 0), 32},
    };
    for (const EntryCase& c : cases) {
        Whitelist w;
        w.parse(c.text);
        ASSERT_EQ(w.count(), 2) << c.text;
        EXPECT_EQ(w.entry(0).address, Whitelist::kLoopback);
        EXPECT_EQ(w.entry(0).prefixLength, 32);
        EXPECT_EQ(w.entry(1).address, c.address) << c.text;
        EXPECT_EQ(w.entry(1).prefixLength, c.prefix) << c.text;
    }
}

TEST(Whitelist, UnreadableEntriesAreDroppedAndReported) {
    Whitelist w;
    std::vector<std::string> dropped;
    w.parse("1.2.3.4.5 1.2.3.4/24.1 10.0.0.1\t10.0.0.2 8.8.8.8 10.0.0.0/ 10.0.0.0/33 256.0.0.1", &dropped);
    EXPECT_EQ(w.count(), 2);
    EXPECT_TRUE(w.allows(ip(8, 8, 8, 8)));
    EXPECT_FALSE(w.allows(ip(10, 0, 0, 1)));
    const std::vector<std::string> expected = {"1.2.3.4.5",  "1.2.3.4/24.1", "10.0.0.1\t10.0.0.2",
                                               "10.0.0.0/", "10.0.0.0/33",  "256.0.0.1"};
    EXPECT_EQ(dropped, expected);
}

TEST(Whitelist, KeepsAtMost255EntriesOfTheFirst1024Characters) {
    std::string text;
    for (int i = 0; i < 300; ++i) {
        text += "1.1.1." + std::to_string(i % 250) + " ";
    }
    Whitelist w;
    w.parse(text);
    // 1,024 characters hold fewer than 255 of these entries: the cut comes first.
    EXPECT_LT(w.count(), 256);
    std::string shortEntries;
    for (int i = 0; i < 300; ++i) {
        shortEntries += "1 ";
    }
    w.parse(shortEntries);
    EXPECT_EQ(w.count(), 256);
}

}  // namespace
