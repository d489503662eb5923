#include <gtest/gtest.h>

#include <chrono>
#include <map>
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
#include "log/Notification.h"
#include "log/RepeatSummary.h"
#include "support/CaptureSink.h"
#include "support/TimeFactor.h"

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
        {"0/0", 0, 0},                               {"10.0.0.0/8", ip(10, 0, 0, 0), 8},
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
        // A part written with a leading zero is as ambiguous as such a length ("010" is eight to tools that
        // read octal): dropped and named, never read as the decimal it happens to spell.
        {"010.0.0.0/8 127.000.000.003 10.01.0.0/16 192.168.1.07 00.0.0.0/0 010.*.*.*", {},
         {ip(10, 1, 2, 3), ip(8, 1, 2, 3), ip(127, 0, 0, 3), ip(10, 1, 0, 1), ip(192, 168, 1, 7), anywhere},
         {{"010.0.0.0/8", false}, {"127.000.000.003", false}, {"10.01.0.0/16", false}, {"192.168.1.07", false},
          {"00.0.0.0/0", false}, {"010.*.*.*", false}}},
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

// The junk entries of one measured whitelist: its log named 3 of them at start and 2 when the decoder
// stopped within 10 s, as their lines differed only in digits.
const std::vector<std::string> kJunk = {"192.168.1.7/24", "10.0.0.0/08", "192.168.1.0/0", "/08",      "010.0.0.0/8",
                                        "127.000.000.003", "10.0.0.1/33", "1.2.3",        "10.0.0.0//8", "300.0.0.1"};

std::string joined(const std::vector<std::string>& entries) {
    std::string out;
    for (const std::string& e : entries) {
        out += (out.empty() ? "" : " ") + e;
    }
    return out;
}

TEST(Whitelist, OneMessageNamesEveryDroppedEntryWithinItsRoom) {
    Whitelist w;
    std::vector<DroppedWhitelistEntry> dropped;
    w.parse(joined(kJunk) + " 10.0.0.0/8", &dropped);
    ASSERT_EQ(dropped.size(), kJunk.size());
    // The GUIs' error list shows 236 characters of a message after its date and time.
    const std::string message = http::droppedEntriesMessage(dropped, 236);
    EXPECT_EQ(message,
              "Web server whitelist drops 10 entries: unreadable: \"192.168.1.7/24\", \"10.0.0.0/08\", "
              "\"192.168.1.0/0\", \"/08\", \"010.0.0.0/8\", \"127.000.000.003\", \"10.0.0.1/33\", \"1.2.3\", "
              "\"10.0.0.0//8\", \"300.0.0.1\"");

    struct Case {
        std::vector<DroppedWhitelistEntry> dropped;
        size_t room;
        std::string expected;
    };
    const std::string longEntry = std::string(59, '1') + "\xC3\xA9" + std::string(40, '2');
    const Case cases[] = {
        // Grouped by why, each group in text order.
        {{{"a", false}, {"1.2.3.4/3", true}, {"b", false}, {"0/1", false, true}, {"2/8", false, true}},
         510,
         "Web server whitelist drops 5 entries: unreadable: \"a\", \"b\"; past the first 1,024 characters: "
         "\"1.2.3.4/3\"; beyond the 255 it keeps: \"0/1\", \"2/8\""},
        // Too many for the room: as many names as fit, and how many more there are.
        {{{"1.1.1.1/08", false}, {"2.2.2.2/08", false}, {"3.3.3.3/08", false}, {"4.4.4.4/08", false}},
         87,
         "Web server whitelist drops 4 entries: unreadable: \"1.1.1.1/08\", \"2.2.2.2/08\" and 2 more"},
        {{{"1.1.1.1/08", false}, {"2.2.2.2/08", false}, {"3.3.3.3/08", false}, {"4.4.4.4/08", false}},
         86,
         "Web server whitelist drops 4 entries: unreadable: \"1.1.1.1/08\" and 3 more"},
        // A line break, a quote or a control character never reaches the log as itself; a long entry
        // shows its start, never cut inside a character.
        {{{"10.0.0.1\n10.0.0.2", false}, {"a\"b\\c\x01\t", false}, {longEntry, false}},
         510,
         "Web server whitelist drops 3 entries: unreadable: \"10.0.0.1\\n10.0.0.2\", \"a\\\"b\\\\c\\x01\\t\", \"" +
             std::string(59, '1') + "\xC3\xA9...\""},
        {{}, 510, ""},
    };
    for (const Case& c : cases) {
        const std::string m = http::droppedEntriesMessage(c.dropped, c.room);
        EXPECT_EQ(m, c.expected);
        EXPECT_LE(m.size(), c.room);
    }
    EXPECT_EQ(http::everyAddressMessage({"/0"}, 236),
              "Web server admits every IPv4 address to the web interface: whitelist entry \"/0\"");
    EXPECT_EQ(http::everyAddressMessage({"0/0", "*.*.*.*"}, 236),
              "Web server admits every IPv4 address to the web interface: whitelist entries \"0/0\", \"*.*.*.*\"");
    EXPECT_EQ(http::everyAddressMessage({}, 236), "");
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
    o.holder.notify = [&](int32_t id, const std::string& t) {
        std::lock_guard<std::mutex> lock(m);
        if (id == kNotifyIdWhitelistDropped && !t.empty()) {
            notifications.push_back(t);
        }
    };
    o.holder.whitelistText = [&] {
        std::lock_guard<std::mutex> lock(m);
        return text;
    };
    const int port = o.port;
    http::HttpServer server(std::move(o));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitListening(testsupport::widened(std::chrono::seconds(5))));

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
    const std::string kOne = "Web server whitelist drops 1 entry: unreadable: ";
    struct Case {
        std::string text;
        std::string logged;
    } cases[] = {
        {"::/0", kOne + "\"::/0\""},
        {"fe80::/10, fc00::/7", "Web server whitelist drops 2 entries: unreadable: \"fe80::/10\", \"fc00::/7\""},
        {kept, "Web server whitelist drops 1 entry: past the first 1,024 characters: \"127.0.0.1/3\""},
        {"127.0.0.1 10.0.0.0/8junk", kOne + "\"10.0.0.0/8junk\""},
        {"*", kOne + "\"*\""},
        {"127.1, 127.*", "Web server whitelist drops 2 entries: unreadable: \"127.1\", \"127.*\""},
        {"10/0", kOne + "\"10/0\""},
        {"192.168.1.0/0", kOne + "\"192.168.1.0/0\""},
        {"10.9.8.7/00", kOne + "\"10.9.8.7/00\""},
        {"127.000.000.002", kOne + "\"127.000.000.002\""},
        {fullTable, "Web server whitelist drops 1 entry: beyond the 255 it keeps: \"0/1\""},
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
    // Each whitelist's notification names what it dropped, as its log line does.
    {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> expected;
        for (const Case& c : cases) {
            expected.push_back(c.logged);
        }
        EXPECT_EQ(notifications, expected);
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

// The log as the decoder writes it, through the repeat summary, with a whitelist that drops ten entries
// and opens the interface to everyone: one line names every dropped entry and one says that every address
// is admitted, also when the server and the log stop within the summary's 10 s. The notifications say the
// same, once each.
TEST(Whitelist, TheLogNamesEveryDroppedEntryInOneLineThroughTheRepeatSummary) {
    auto capture = std::make_shared<testsupport::CaptureSink>(false);
    SonmarixLogger::Logger logger;
    auto summary = std::make_shared<SonmarixLogger::RepeatSummary>([&logger] { return logger.now(); });
    summary->addSink(capture);
    logger.addSink(summary);
    logger.enable();
    std::mutex m;
    std::vector<std::pair<int32_t, std::string>> notifications;
    http::HttpServerOptions o;
    o.port = httptest::freePort();
    o.loopbackOnly = true;
    o.logger = &logger;
    o.holder.notify = [&](int32_t id, const std::string& t) {
        std::lock_guard<std::mutex> lock(m);
        if (!t.empty()) {
            notifications.emplace_back(id, t);
        }
    };
    const std::string text = joined(kJunk) + " 10.0.0.0/8 /0";
    o.holder.whitelistText = [&] { return text; };
    const int port = o.port;
    {
        http::HttpServer server(std::move(o));
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.waitListening(testsupport::widened(std::chrono::seconds(5))));
        // A connection makes the listener look at the text again; it has not changed, so nothing more is said.
        EXPECT_NE(httptest::request(port, "/log", {}, "127.0.0.2").find("302 Found"), std::string::npos);
        server.stop();
    }
    logger.stop();

    std::vector<std::string> lines;
    for (const auto& r : capture->captured()) {
        const std::string line(r.text);
        if (line.find("Web server") != std::string::npos) {
            lines.push_back(line);
        }
    }
    const std::string open = "Web server admits every IPv4 address to the web interface: whitelist entry \"/0\"";
    ASSERT_EQ(lines.size(), 2U) << ::testing::PrintToString(lines);
    for (const std::string& e : kJunk) {
        EXPECT_NE(lines[0].find('"' + e + '"'), std::string::npos) << e << " not named: " << lines[0];
    }
    EXPECT_EQ(lines[0].find(" more"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], open + "\n");
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(notifications.size(), 2U);
    EXPECT_EQ(notifications[0].first, kNotifyIdWhitelistDropped);
    EXPECT_EQ(notifications[0].second + "\n", lines[0]);
    EXPECT_EQ(notifications[1], std::make_pair(kNotifyIdWhitelistOpen, open));
}

// Each whitelist set while the server runs brings its own notifications: what it drops and that it admits
// every address, each put in the place of the earlier whitelist's or withdrawn when it has none.
TEST(Whitelist, TheNotificationsGoWithTheWhitelistInForce) {
    std::mutex m;
    std::string text = "10.0.0.0/08 /0";
    // The error list as the notifications leave it: one message per id.
    std::map<int32_t, std::string> shown;
    http::HttpServerOptions o;
    o.port = httptest::freePort();
    o.loopbackOnly = true;
    o.holder.notify = [&](int32_t id, const std::string& t) {
        std::lock_guard<std::mutex> lock(m);
        if (t.empty()) {
            shown.erase(id);
        } else {
            shown[id] = t;
        }
    };
    o.holder.whitelistText = [&] {
        std::lock_guard<std::mutex> lock(m);
        return text;
    };
    const int port = o.port;
    http::HttpServer server(std::move(o));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitListening(testsupport::widened(std::chrono::seconds(5))));
    const std::string dropped = "Web server whitelist drops 1 entry: unreadable: ";
    const std::string open = "Web server admits every IPv4 address to the web interface: whitelist ";
    struct Step {
        std::string text;
        std::map<int32_t, std::string> shown;
    } steps[] = {
        {"",
         {{kNotifyIdWhitelistDropped, dropped + "\"10.0.0.0/08\""}, {kNotifyIdWhitelistOpen, open + "entry \"/0\""}}},
        {"127.0.0.0/8", {}},
        {"*.*.*.*, 10.0.0.0/8x", {{kNotifyIdWhitelistDropped, dropped + "\"10.0.0.0/8x\""},
                                  {kNotifyIdWhitelistOpen, open + "entry \"*.*.*.*\""}}},
        {"0/0 0.0.0.0/0 10.0.0.0/8", {{kNotifyIdWhitelistOpen, open + "entries \"0/0\", \"0.0.0.0/0\""}}},
        {"192.168.1.0/0 127.0.0.0/8", {{kNotifyIdWhitelistDropped, dropped + "\"192.168.1.0/0\""}}},
    };
    for (const Step& step : steps) {
        if (!step.text.empty()) {
            std::lock_guard<std::mutex> lock(m);
            text = step.text;
        }
        // The listener re-reads the text at a connection, before it answers it.
        httptest::request(port, "/log", {}, "127.0.0.2");
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(shown, step.shown) << "after \"" << text << '"';
    }
    server.stop();
}

}  // namespace
