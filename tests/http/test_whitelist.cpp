#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "HttpTestClient.h"
#include "http/HttpServer.h"
#include "http/Whitelist.h"
#include "log/Logger.h"
#include "support/CaptureSink.h"

namespace http {

void PrintTo(const DroppedWhitelistEntry& d, std::ostream* os) {
    *os << '"' << d.text << '"' << (d.cut ? " (cut)" : "") << (d.tooMany ? " (too many)" : "");
}

}  // namespace http

namespace {

using http::DroppedWhitelistEntry;
using http::Whitelist;

std::vector<std::string> texts(const std::vector<DroppedWhitelistEntry>& dropped) {
    std::vector<std::string> out;
    for (const DroppedWhitelistEntry& d : dropped) {
        out.push_back(d.text);
    }
    return out;
}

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
        {"10.1.*.5", {ip(127, 0, 0, 1)}, {ip(10, 1, 0, 5), ip(10, 1, 1, 5)}},
        {"192.168.1", {ip(127, 0, 0, 1)}, {ip(192, 168, 1, 0), ip(192, 168, 1, 1)}},
        {"192.168/16", {ip(192, 168, 0, 0), ip(192, 168, 255, 255)}, {ip(192, 169, 0, 0)}},
        // An address with bits beyond its prefix length, or a length with a leading zero, is a typo too.
        {"192.168.1.7/24", {ip(127, 0, 0, 1)}, {ip(192, 168, 1, 7), ip(192, 168, 1, 0), ip(192, 168, 2, 0)}},
        {"192.168.1.0/0", {ip(127, 0, 0, 1)}, {anywhere, ip(192, 168, 1, 1)}},
        {"10/0", {ip(127, 0, 0, 1)}, {anywhere, ip(10, 0, 0, 1)}},
        {"10.9.8.7/00", {ip(127, 0, 0, 1)}, {anywhere, ip(10, 9, 8, 7)}},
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
        {"*.*.*.*", 0, 0},                           {"10.*.*.*", ip(10, 0, 0, 0), 8},
        {"0.0.0.0/0", 0, 0},                         {"1.2.3.4/32", ip(1, 2, 3, 4), 32},
        {"10/8", ip(10, 0, 0, 0), 8},                {"/0", 0, 0},
        {"010.001.0.7", ip(10, 1, 0, 7), 32},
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
    std::vector<DroppedWhitelistEntry> dropped;
    w.parse("1.2.3.4.5 1.2.3.4/24.1 10.0.0.1\t10.0.0.2 8.8.8.8 10.0.0.0/ 10.0.0.0/33 256.0.0.1", &dropped);
    EXPECT_EQ(w.count(), 2);
    EXPECT_TRUE(w.allows(ip(8, 8, 8, 8)));
    EXPECT_FALSE(w.allows(ip(10, 0, 0, 1)));
    const std::vector<std::string> expected = {"1.2.3.4.5",  "1.2.3.4/24.1", "10.0.0.1\t10.0.0.2",
                                               "10.0.0.0/", "10.0.0.0/33",  "256.0.0.1"};
    EXPECT_EQ(texts(dropped), expected);
}

// Text that is no IPv4 entry, or an entry the 1,024-character limit cuts, is dropped whole and named:
// neither an IPv6 range read as IPv4 nor a shortened prefix may admit an address nobody listed.
TEST(Whitelist, EntriesThatAreNoIpv4RangeOrAreCutAreDroppedNeverWidened) {
    const uint32_t anywhere = ip(203, 0, 113, 9);
    const uint32_t lanHost = ip(127, 0, 0, 2);
    // 1,013 blanks, then an entry the limit cuts to "127.0.0.1/3", which would admit 96.0.0.0/3.
    const std::string cutByBlanks = std::string(1013, ' ') + "127.0.0.1/32";
    // The measured list: 77 single addresses and one more, far beyond the limit.
    std::string longList;
    for (int i = 0; i < 77; ++i) {
        longList += "127.0.0.1/32, ";
    }
    longList += "10.1.1.1/32";
    const size_t cutStart = 1024 - 1024 % 14;  // the entry that holds the limit
    // Exactly 1,024 characters: what a setting of that capacity keeps of a longer text.
    const std::string fullLength = std::string(1012, ' ') + "127.0.0.1/32";
    struct Case {
        std::string text;
        std::vector<uint32_t> admitted;
        std::vector<uint32_t> refused;
        std::vector<DroppedWhitelistEntry> dropped;
    };
    const Case cases[] = {
        {"::/0", {}, {anywhere, lanHost}, {{"::/0", false}}},
        {"fe80::/10", {}, {ip(80, 0, 0, 1), ip(254, 128, 0, 1)}, {{"fe80::/10", false}}},
        {"fc00::/7", {}, {ip(0, 0, 0, 1), ip(1, 2, 3, 4)}, {{"fc00::/7", false}}},
        {"::ffff:10.0.0.1 ::1", {}, {ip(10, 0, 0, 1), ip(255, 255, 10, 0)}, {{"::ffff:10.0.0.1", false}, {"::1", false}}},
        {"10.0.0.1x 10.0.0.0/8abc 192.168.1.0/24#lan", {}, {ip(10, 0, 0, 1), ip(192, 168, 1, 1)},
         {{"10.0.0.1x", false}, {"10.0.0.0/8abc", false}, {"192.168.1.0/24#lan", false}}},
        {"localhost 10.0.0.5", {ip(10, 0, 0, 5)}, {anywhere}, {{"localhost", false}}},
        {"1* 10.*5.0.0 1.2.3.** 10.0.0.0/8*", {}, {ip(1, 0, 0, 0), ip(10, 5, 0, 0), ip(10, 0, 0, 1)},
         {{"1*", false}, {"10.*5.0.0", false}, {"1.2.3.**", false}, {"10.0.0.0/8*", false}}},
        {". .. /", {}, {anywhere, ip(0, 0, 0, 0)}, {{".", false}, {"..", false}, {"/", false}}},
        // Typos of the listed forms.
        {"10.0.0.0/ 10.0.0.0/33 300.1.1.1 10.0.0.0//8", {}, {anywhere, ip(10, 0, 0, 1), ip(44, 1, 1, 1)},
         {{"10.0.0.0/", false}, {"10.0.0.0/33", false}, {"300.1.1.1", false}, {"10.0.0.0//8", false}}},
        // Anything but a whole dotted quad, a "/" range, trailing "*" parts of a quad or "/0" names other
        // addresses than it seems to (a "*" alone was 0.0.0.0, "127.1" was 127.1.0.0): dropped and named.
        {"* 127.* 127.1 10.1.*.5 *.1.2.3", {}, {anywhere, lanHost, ip(0, 0, 0, 0), ip(127, 1, 0, 0), ip(10, 1, 0, 5)},
         {{"*", false}, {"127.*", false}, {"127.1", false}, {"10.1.*.5", false}, {"*.1.2.3", false}}},
        {".5 ..5 1.2.3. 1..2.3 192.168.1 10.0.0.*/8 /8 */0", {}, {ip(5, 0, 0, 0), ip(0, 5, 0, 0), ip(192, 168, 1, 0), anywhere},
         {{".5", false}, {"..5", false}, {"1.2.3.", false}, {"1..2.3", false}, {"192.168.1", false},
          {"10.0.0.*/8", false}, {"/8", false}, {"*/0", false}}},
        // Bits set beyond the prefix length, or a length written with a leading zero: dropped and named.
        {"192.168.1.0/0 10/0 10.9.8.7/00 192.168.1.7/24 10.0.0.0/08 0.0.0.0/00 128/0 10.0.0.0/0", {},
         {anywhere, lanHost, ip(10, 9, 8, 7), ip(192, 168, 1, 7), ip(10, 0, 0, 1), ip(128, 0, 0, 1)},
         {{"192.168.1.0/0", false}, {"10/0", false}, {"10.9.8.7/00", false}, {"192.168.1.7/24", false},
          {"10.0.0.0/08", false}, {"0.0.0.0/00", false}, {"128/0", false}, {"10.0.0.0/0", false}}},
        {"192.168.1.0/24 10.0.0.0/8 192.168.1.7/32 172.16/12", {ip(192, 168, 1, 9), ip(10, 9, 8, 7), ip(172, 31, 0, 1)},
         {anywhere, ip(172, 32, 0, 0)}, {}},
        // Only an entry that says so admits everyone.
        {"0.0.0.0/0", {anywhere, lanHost}, {}, {}},
        {"127.0.0.1 /0", {anywhere, lanHost}, {}, {}},
        {"*.*.*.*", {anywhere}, {}, {}},
        {cutByBlanks, {}, {lanHost, ip(96, 0, 0, 1)}, {{"127.0.0.1/32", true}}},
        {longList, {}, {lanHost, ip(10, 1, 1, 1), ip(12, 0, 0, 0)}, {{longList.substr(cutStart, 12), true}}},
        {fullLength, {}, {lanHost, ip(96, 0, 0, 1)}, {{"127.0.0.1/32", true}}},
        // A separator right after the limit shows the entry there is whole; one ending before it is whole anyway.
        {fullLength + " 10.1.1.1", {ip(127, 0, 0, 1)}, {lanHost, ip(10, 1, 1, 1)}, {}},
        {fullLength.substr(1), {ip(127, 0, 0, 1)}, {lanHost}, {}},
        {std::string(1011, ' ') + "10.1.1.1/32 ", {ip(10, 1, 1, 1)}, {lanHost}, {}},
    };
    for (const Case& c : cases) {
        const std::string shown = c.text.size() > 1000 ? "..." + c.text.substr(1000, 40) : c.text;
        Whitelist w;
        std::vector<DroppedWhitelistEntry> dropped;
        w.parse(c.text, &dropped);
        EXPECT_TRUE(w.allows(Whitelist::kLoopback)) << shown;
        for (uint32_t a : c.admitted) {
            EXPECT_TRUE(w.allows(a)) << '"' << shown << "\" should admit " << http::dottedAddress(a);
        }
        for (uint32_t a : c.refused) {
            EXPECT_FALSE(w.allows(a)) << '"' << shown << "\" should refuse " << http::dottedAddress(a);
        }
        EXPECT_EQ(dropped, c.dropped) << shown;
    }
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
        shortEntries += "1/8 ";
    }
    std::vector<DroppedWhitelistEntry> dropped;
    w.parse(shortEntries, &dropped);
    EXPECT_EQ(w.count(), 256);
    EXPECT_EQ(dropped.size(), 1U) << "the text beyond 1,024 characters is not looked at";
    // The 256th entry of a list within the limit is named as not taken.
    std::string full;
    for (int i = 0; i < 255; ++i) {
        full += "1/8 ";
    }
    full += "0/1";
    dropped.clear();
    w.parse(full, &dropped);
    EXPECT_EQ(w.count(), 256);
    EXPECT_FALSE(w.allows(ip(127, 0, 0, 3)));
    EXPECT_TRUE(w.allows(ip(1, 2, 3, 4)));
    EXPECT_EQ(dropped, (std::vector<DroppedWhitelistEntry>{{"0/1", false, true}}));
}

// The same forms set while the server runs, with a client on another address of the machine: each is
// refused, and the log names every entry that was dropped.
TEST(Whitelist, TheServerRefusesWhatADroppedEntryWouldHaveAdmittedAndLogsIt) {
    auto capture = std::make_shared<testsupport::CaptureSink>(false);
    SonmarixLogger::Logger logger;
    logger.addSink(capture);
    logger.enable();
    std::mutex m;
    std::string text = "127.0.0.1";
    http::HttpServerOptions o;
    o.port = httptest::freePort();
    o.loopbackOnly = true;
    o.logger = &logger;
    std::vector<std::string> notifications;
    o.holder.notify = [&](const std::string& t) {
        std::lock_guard<std::mutex> lock(m);
        notifications.push_back(t);
    };
    o.holder.whitelistText = [&] {
        std::lock_guard<std::mutex> lock(m);
        return text;
    };
    const int port = o.port;
    http::HttpServer server(std::move(o));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitListening(std::chrono::seconds(5)));

    // The 79th entry starts 11 characters before the limit.
    std::string measured = "10.1.1.1/32 ";
    for (int i = 0; i < 78; ++i) {
        measured += "127.0.0.1/32 ";
    }
    // The settings keep 1,024 characters: the server sees the list as a setting holds it.
    const std::string kept = measured.substr(0, 1024);
    // 255 entries fill the table; the 256th, within the limit, would admit 127.0.0.2.
    std::string fullTable;
    for (int i = 0; i < 255; ++i) {
        fullTable += "1/8 ";
    }
    fullTable += "0/1";
    const std::string kNotTaken = "Web server whitelist keeps 255 entries: 1 more not taken: \"0/1\"";
    struct Case {
        std::string text;
        std::string logged;
    } cases[] = {
        {"::/0", "Web server whitelist entry \"::/0\" cannot be read, dropped"},
        {"fe80::/10, fc00::/7", "Web server whitelist entry \"fc00::/7\" cannot be read, dropped"},
        {kept, "Web server whitelist entry \"127.0.0.1/3\" runs past the first 1,024 characters, dropped"},
        {"127.0.0.1 10.0.0.0/8junk", "Web server whitelist entry \"10.0.0.0/8junk\" cannot be read, dropped"},
        {"*", "Web server whitelist entry \"*\" cannot be read, dropped"},
        {"127.1, 127.*", "Web server whitelist entry \"127.*\" cannot be read, dropped"},
        {"10/0", "Web server whitelist entry \"10/0\" cannot be read, dropped"},
        {"192.168.1.0/0", "Web server whitelist entry \"192.168.1.0/0\" cannot be read, dropped"},
        {"10.9.8.7/00", "Web server whitelist entry \"10.9.8.7/00\" cannot be read, dropped"},
        {fullTable, kNotTaken},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(m);
            text = c.text;
        }
        const std::string reply = httptest::request(port, "/log", {}, "127.0.0.2");
        EXPECT_NE(reply.find("Access denied."), std::string::npos) << c.logged << ": " << reply;
        bool found = false;
        for (int i = 0; i < 1000 && !found; ++i) {
            for (const auto& r : capture->captured()) {
                found = found || std::string(r.text).find(c.logged) != std::string::npos;
            }
            if (!found) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        EXPECT_TRUE(found) << c.logged;
    }
    // The notifications name the entries not taken, and only those.
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(notifications, std::vector<std::string>{kNotTaken});
    }
    // The documented form still opens the list.
    {
        std::lock_guard<std::mutex> lock(m);
        text = "0.0.0.0/0";
    }
    EXPECT_NE(httptest::request(port, "/log", {}, "127.0.0.2").find("302 Found"), std::string::npos);
    server.stop();
    logger.stop();
}

}  // namespace
