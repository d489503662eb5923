#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "net/StreamKeys.h"

namespace {

using nettest::CapturedConfig;

// Expected keys from the reference Argon2 command-line tool, e.g.
//   echo -n password | argon2 Sonmarix-Qelv-01 -i -t 4 -m 15 -p 1 -l 16 -r
// (Argon2i version 1.3, 4 passes, 2^15 KiB = 32 MiB, one lane, 16-byte output, the program's salt).
TEST(StreamKeys, Argon2iDerivationMatchesTheReferenceTool) {
    struct Case {
        std::string password;
        const char* key;
    };
    const Case cases[] = {
        {"password", "d6287192d84ec672476f6051a918fe15"},
        {"correct horse battery staple", "78281888f04dc4de56fec641c9b90cdb"},
        {"Zu\u20acrich \u00fcn\u00efcode", "4f87f9dd2736a7d599ac67a8be2f3e84"},
    };
    for (const auto& c : cases) {
        StreamKeyBytes bytes{};
        ASSERT_TRUE(deriveStreamKeyBytes(c.password, bytes)) << c.password;
        EXPECT_EQ(encodeStreamKeyText(bytes), c.key) << c.password;
    }
}

TEST(StreamKeys, DerivedKeyIsAnnouncedOnceAndBecomesTheNextKey) {
    CapturedConfig config;
    const std::string key = deriveStreamKey(*config, "password");
    EXPECT_EQ(key, "d6287192d84ec672476f6051a918fe15");
    EXPECT_EQ(config->settings.nextStreamKey.get(), key);
    EXPECT_EQ(config->settings.streamKey.get(), "");

    ASSERT_EQ(config.list.entries.size(), 1u);
    const std::string& text = config.list.entries[0].text;
    // "YYYY/MM/DD hh:mm:ss " and no newline at the end
    ASSERT_GT(text.size(), 20u);
    EXPECT_EQ(text[4], '/');
    EXPECT_EQ(text[19], ' ');
    // Every browser reads the notifications: the key shows as the key field shows it, by its last four.
    EXPECT_EQ(text.substr(20), "New authentication key: " + std::string(28, '*') + "fe15" +
                                   "\nThe same password in \"Password to hash\" gives the encoder and the other "
                                   "decoders the same key. It goes into the settings file as \"Stream hash key\" "
                                   "at once.");
    EXPECT_LT(text.size(), 256u) << "the notification list keeps 256 characters";
    EXPECT_EQ(text.find(key.substr(0, 28)), std::string::npos);
    for (const auto& line : config.takeLines()) {
        EXPECT_EQ(line.find(key), std::string::npos) << "the key reached the log: " << line;
    }
}

TEST(StreamKeys, EmptyPasswordStillDerivesAKey) {
    CapturedConfig config;
    const std::string first = deriveStreamKey(*config, "");
    const std::string second = deriveStreamKey(*config, "");
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(config.takeNotifications().size(), 2u);
}

TEST(StreamKeys, TypedKeyCheck) {
    struct Case {
        std::string text;
        bool stored;
        const char* reported;  // the line that says why, or null
    };
    const std::string k = "0123456789abcdefABCDEF0123456789";
    const Case cases[] = {
        {k, true, nullptr},
        {k.substr(0, 31), false, "5:Failed to decode stream protection key: it has 31 hexadecimal digits, a key has 32"},
        {k + "a", false, "5:Failed to decode stream protection key: it has 33 hexadecimal digits, a key has 32"},
        // The settings file's reading would take the first 32 digits of these: typed, they are no key.
        {k + " and more", false,
         "5:Failed to decode stream protection key: character 33 is not a hexadecimal digit (0-9, a-f)"},
        {k + "-", false, "5:Failed to decode stream protection key: character 33 is not a hexadecimal digit (0-9, a-f)"},
        {"x" + k.substr(1), false,
         "5:Failed to decode stream protection key: character 1 is not a hexadecimal digit (0-9, a-f)"},
        {"", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE('"' + c.text + '"');
        CapturedConfig config;
        config->settings.nextStreamKey.set("00000000000000000000000000000000");
        std::string fault = "(none)";
        EXPECT_EQ(setNextStreamKey(*config, c.text, &fault), c.stored);
        EXPECT_EQ(config->settings.nextStreamKey.get(), c.stored ? c.text : "00000000000000000000000000000000");
        const auto lines = config.takeLines();
        EXPECT_EQ(nettest::containsText(lines, "Failed to decode stream protection key"), c.reported != nullptr);
        if (c.reported != nullptr) {
            EXPECT_TRUE(nettest::contains(lines, c.reported));
            // The caller gets the reason in the report's own words, to show where the text was typed.
            const std::string prefix = "5:Failed to decode stream protection key: ";
            EXPECT_EQ(fault, std::string(c.reported).substr(prefix.size()));
        } else {
            EXPECT_EQ(fault, "(none)");
        }
        EXPECT_EQ(config.takeNotifications().size(), c.reported != nullptr ? 1u : 0u);
    }
}

}  // namespace
