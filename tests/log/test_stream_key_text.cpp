#include <gtest/gtest.h>

#include <string>

#include "log/StreamKeyText.h"

namespace {

// Which key a text names, as the receiver decodes it: its 32 digits in either case, with what follows a
// character that is not a digit left out. A 33rd digit makes it no key, and texts that are no keys are
// the same only as texts.
TEST(StreamKeyText, TextsAreTheSameKeyWhenTheyDecodeToIt) {
    const std::string key = "00112233445566778899aabbccddeeff";
    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    const Case cases[] = {
        {key, key, true},
        {key, "00112233445566778899AABBCCDDEEFF", true},
        {key, "00112233445566778899AaBbCcDdEeFf x", true},
        {key, "00112233445566778899aabbccddeefe", false},
        {key, key + "0", false},
        {key + "0", key + "0", true},
        {key + "0", key + "1", false},
        {"abc", "ABC", false},
        {"", "", true},
        {"", key, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.a + "' and '" + c.b + "'");
        EXPECT_EQ(sameStreamKey(c.a, c.b), c.same);
        EXPECT_EQ(sameStreamKey(c.b, c.a), c.same);
    }
}

}  // namespace
