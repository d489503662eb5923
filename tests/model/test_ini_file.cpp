/*
 * Puts small settings files into a temporary directory, reads them with readIniFile and compares
 * the resulting IniMap, which goes from section to key to value. The parameterized suite takes the
 * parsing of lines one rule at a time; single tests add long lines, the .bak fallback and paths
 * that name nothing. The escaping tests work on strings alone and check that unescapeBackslashes
 * undoes escapeBackslashes followed by escapeLineBreaks. Maps built by hand serve the tests of
 * formatIniText and of the lookups. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/IniFile.h"
#include "model/ModelTestSupport.h"
#include "params/Labels.h"
#include "support/TempDir.h"

namespace {

using modeltest::writeText;
using testsupport::TempDir;

// The whole map is compared, so a section or key too many fails just as a missing one does. The
// name becomes part of the gtest name: it has to be unique in the suite and may hold only letters,
// digits and underscores.
struct ReaderCase {
    const char* name;
    const char* text;
    IniMap expected;
};

class ReaderEdgeCases : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderEdgeCases, ReadsTheMapTheTextDescribes) {
    const ReaderCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.str() + "/settings.ini";
    writeText(path, c.text);
    IniMap map;
    ASSERT_TRUE(readIniFile(path.c_str(), map));
    EXPECT_EQ(map, c.expected);
}

// A section line without its closing bracket still ends the section before it: after "[Name" the
// key b lands under the empty name, not under S. A section that comes again adds to its earlier
// keys, while a key that comes again replaces the earlier value. A line is split at its first
// equals sign, so "k==v" gives the value "=v".
INSTANTIATE_TEST_SUITE_P(
    IniReader, ReaderEdgeCases,
    ::testing::Values(
        ReaderCase{"value_before_any_section", "k=v\n[S]\na=b\n", {{"", {{"k", "v"}}}, {"S", {{"a", "b"}}}}},
        ReaderCase{"open_bracket_without_close_gives_empty_section", "[S]\na=1\n[Name\nb=2\n",
                   {{"S", {{"a", "1"}}}, {"", {{"b", "2"}}}}},
        ReaderCase{"text_after_close_bracket_ignored", "[Name]tail=x\nb=2\n", {{"Name", {{"b", "2"}}}}},
        ReaderCase{"empty_brackets_give_empty_section", "[]\nb=2\n", {{"", {{"b", "2"}}}}},
        ReaderCase{"second_equals_belongs_to_value", "[S]\nk==v\n", {{"S", {{"k", "=v"}}}}},
        ReaderCase{"blanks_belong_to_key_and_value", "[S]\n k = v \n", {{"S", {{" k ", " v "}}}}},
        ReaderCase{"duplicate_key_keeps_second", "[S]\nk=1\nk=2\n", {{"S", {{"k", "2"}}}}},
        ReaderCase{"reopened_section_merges", "[S]\na=1\n[T]\nb=2\n[S]\nc=3\n",
                   {{"S", {{"a", "1"}, {"c", "3"}}}, {"T", {{"b", "2"}}}}},
        ReaderCase{"lines_without_equals_ignored", "[S]\n; comment\nplain\n\nk=v\n", {{"S", {{"k", "v"}}}}},
        ReaderCase{"crlf_and_stray_cr_removed", "[S]\r\nk=v\r\r\nm=\r\n", {{"S", {{"k", "v"}, {"m", ""}}}}},
        ReaderCase{"empty_key", "[S]\n=v\n", {{"S", {{"", "v"}}}}},
        ReaderCase{"no_line_end_at_the_end", "[S]\nk=v", {{"S", {{"k", "v"}}}}},
        ReaderCase{"section_case_is_kept", "[s]\nK=1\n[S]\nk=2\n", {{"s", {{"K", "1"}}}, {"S", {{"k", "2"}}}}},
        ReaderCase{"utf8_bytes_pass_unchanged", "[S]\nGPS precise delay=1.0 \xC2\xB5s\n",
                   {{"S", {{"GPS precise delay", "1.0 \xC2\xB5s"}}}}}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

TEST(IniReader, LongLineIsReadInPiecesEachTakenAsALine) {
    TempDir dir;
    const std::string path = dir.str() + "/long.ini";
    // The first piece holds 32,767 characters: "k=" and 32,765 x; the rest is a line of its own.
    const std::string rest = "=tail";
    // The yy stands right behind the cut and gives the second piece a key of its own, so the rest
    // turns up as yy=tail in S instead of being lost or joined to k.
    writeText(path, "[S]\nk=" + std::string(kIniMaxLineLength - 2, 'x') + "yy" + rest + "\nz=1\n");
    IniMap map;
    ASSERT_TRUE(readIniFile(path.c_str(), map));
    // The size has to be checked before the lookups below, because operator[] adds a missing key
    // and would hide that the reader did not produce it.
    ASSERT_EQ(map["S"].size(), 3u);
    EXPECT_EQ(map["S"]["k"], std::string(kIniMaxLineLength - 2, 'x'));
    EXPECT_EQ(map["S"]["yy"], "tail");
    EXPECT_EQ(map["S"]["z"], "1");
}

TEST(IniReader, FallsBackToBakAndFailsWithoutEither) {
    TempDir dir;
    const std::string path = dir.str() + "/settings.ini";
    IniMap map;
    EXPECT_FALSE(readIniFile(path.c_str(), map));
    EXPECT_TRUE(map.empty());

    // The fallback name is the full path with .bak appended, so settings.ini.bak and not
    // settings.bak.
    writeText(path + ".bak", "[S]\nfrom=bak\n");
    ASSERT_TRUE(readIniFile(path.c_str(), map));
    EXPECT_EQ(map["S"]["from"], "bak");

    // With both present the plain file wins.
    writeText(path, "[S]\nfrom=file\n");
    // A fresh map, because the first one already holds from=bak and could not show what this read
    // alone produced.
    IniMap second;
    ASSERT_TRUE(readIniFile(path.c_str(), second));
    EXPECT_EQ(second["S"]["from"], "file");
}

TEST(IniReader, EmptyOrNullPathReadsNothing) {
    IniMap map;
    EXPECT_FALSE(readIniFile("", map));
    EXPECT_FALSE(readIniFile(nullptr, map));
    EXPECT_TRUE(map.empty());
}

// Both texts are C++ literals, so a backslash in the data is written twice: "\\n" is the two
// characters backslash and n, "\n" a real line break.
struct EscapeCase {
    const char* stored;
    const char* unescaped;
};

// Unescaping has to go through the text once, from left to right. Replacing each backslash n first
// and the pairs afterwards would turn the stored C:\\new into C:\, a line break and ew.
TEST(IniEscaping, UnescapeTable) {
    const EscapeCase cases[] = {
        {"\\n\\\\", "\n\\"},              // backslash n, then two backslashes
        {"a\\\\b", "a\\b"},               // a doubled backslash between two words
        {"a\\b", "a\\b"},                 // a lone backslash before another letter stays
        {"end\\", "end\\"},               // and so does one at the end
        {"\\\\n", "\\n"},                 // the pair is consumed first, the n stays a letter
        {"\\\\\\n", "\\\n"},              // pair, then backslash n
        {"C:\\\\new\\\\x", "C:\\new\\x"},  // a stored Windows path
        {"", ""},
    };
    for (const EscapeCase& c : cases) {
        std::string text = c.stored;
        EXPECT_EQ(unescapeBackslashes(text), c.unescaped) << c.stored;
    }
}

TEST(IniEscaping, EscapedTextsComeBackUnchanged) {
    // Real line ends stand beside the two characters backslash and n, or backslash and r; the
    // round trip must keep them apart.
    const char* texts[] = {"a\\b", "\\", "\\\\", "\\n", "line1\nline2", "C:\\new\\table", "", "plain", "\n\\n\n", "cut at a return\r", "a\r\nb", "\\r"};
    for (const char* original : texts) {
        std::string text = original;
        // Backslashes have to be doubled before the line breaks are escaped, since the second step
        // puts in backslashes of its own. In the other order a line break would become \n, then
        // \\n, and come back as a backslash and the letter n.
        escapeBackslashes(text);
        escapeLineBreaks(text);
        // A raw line end inside a value would end its line in the file, and the remainder would be
        // read as a line of its own.
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << original;
        EXPECT_EQ(unescapeBackslashes(text), original);
    }
    // The function changes its argument, which the loop above relies on, and returns the escaped
    // text as well.
    std::string doubled = "a\\b";
    EXPECT_EQ(escapeBackslashes(doubled), "a\\\\b");
}

// Sorting by byte puts capitals first: B before b, and Z (0x5A) before z (0x7A). A key with an
// empty value keeps its line, "k=", so it is not lost when the text is read again.
TEST(IniWriter, FormatsSectionsAndKeysInByteOrderWithoutBlanks) {
    IniMap map;
    map["b"]["z"] = "1";
    map["b"]["Z"] = "2";
    map["B"]["k"] = "";
    map["\xC3\xA9t\xC3\xA9"]["x"] = "y";  // bytes above 127 sort after ASCII
    EXPECT_EQ(formatIniText(map), "[B]\nk=\n[b]\nZ=2\nz=1\n[\xC3\xA9t\xC3\xA9]\nx=y\n");
}

TEST(IniLookup, FindsByDisplayedNamesAndFallsBackToTheDefault) {
    IniMap map;
    map["Web interface"]["Port"] = "9090";
    NameRecord page;
    page.set("Web interface");
    NameRecord name;
    name.set("Port");
    EXPECT_EQ(lookupIniValue(map, &page, &name, "d"), "9090");
    // Names are matched with their case, so "port" does not find "Port".
    name.set("port");
    EXPECT_EQ(lookupIniValue(map, &page, &name, "d"), "d");
    EXPECT_EQ(lookupIniValue(map, nullptr, &name, "d"), "d");
    EXPECT_EQ(lookupIniText(map, "Missing", "Port", "x"), "x");
    // This lookup takes no default and reports a missing key as a null pointer, so its callers
    // have to check the result.
    EXPECT_EQ(findIniValue(map, "Web interface", "Nope"), nullptr);
}

}  // namespace
