/*
 * Compares the complete list that http::writeLogFileList writes for a folder with an expected
 * text, over real files in a temporary directory. Each test makes its files, captures the list
 * with listOf and builds the expected one from heading, lines and trailer, so an extra, lost or
 * misplaced entry fails it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "http/GuiRoutes.h"
#include "support/TempDir.h"
#include "test_classic_capture.h"

namespace {

const std::string kHeading = "Sonmarix log files:<BR/>\n<BR/>\n";
const std::string kTrailer = "<BR/>\nEnd of list.<BR/>";

std::string listOf(const std::string& folder) {
    return classictest::capture([&](http::ResponseWriter& out) { http::writeLogFileList(out, folder); });
}

// Takes the name already escaped, as link and label carry the same text.
std::string line(const std::string& shown) { return "<a href=\"" + shown + "\">" + shown + "</a><BR/>\n"; }

void touch(const std::filesystem::path& path) { std::ofstream(path) << "x\n"; }

TEST(LogFileList, NewestFirstAndOnlyTheDecodersFiles) {
    testsupport::TempDir dir;
    touch(dir.path() / "sonmarix_2024-01-01_000000.log");
    touch(dir.path() / "sonmarix_2023-12-31_235959.log");
    touch(dir.path() / "sonmarix_2024-01-02_000000.log");
    touch(dir.path() / "sonmarix_notes.txt");  // listed: the name is all that counts
    touch(dir.path() / "other_2024-01-03_000000.log");
    touch(dir.path() / "Sonmarix_2024-01-04_000000.log");
    std::filesystem::create_directory(dir.path() / "sonmarix_old");
    // Names run in falling order, whatever order the files were made in: the n of notes sorts
    // above the digit 2. The capital S, the other prefix and the directory keep their entries out.
    EXPECT_EQ(listOf(dir.str()), kHeading + line("sonmarix_notes.txt") + line("sonmarix_2024-01-02_000000.log") +
                                     line("sonmarix_2024-01-01_000000.log") +
                                     line("sonmarix_2023-12-31_235959.log") + kTrailer);
}

TEST(LogFileList, EmptyMissingAndLongFolders) {
    testsupport::TempDir dir;
    // An empty folder and a missing one give the same answer, with no error text.
    EXPECT_EQ(listOf(dir.str()), kHeading + kTrailer);
    EXPECT_EQ(listOf((dir.path() / "missing").string()), kHeading + kTrailer);
    // A folder deeper than the old 260-character pattern is listed whole, not a shortened path's folder.
    std::filesystem::path deep = dir.path();
    while (deep.string().size() < 300) {
        deep /= "level-of-folders";
    }
    std::filesystem::create_directories(deep);
    touch(deep / "sonmarix_2024-05-01_120000.log");
    EXPECT_EQ(listOf(deep.string()), kHeading + line("sonmarix_2024-05-01_120000.log") + kTrailer);
}

TEST(LogFileList, NamesCannotAddMarkup) {
    testsupport::TempDir dir;
    touch(dir.path() / "sonmarix a&b.log");
    touch(dir.path() / "sonmarix\"><script>x.log");
    // The quote (0x22) sorts above the space (0x20), so the second file made is listed first.
    EXPECT_EQ(listOf(dir.str()), kHeading + line("sonmarix&quot;&gt;&lt;script&gt;x.log") +
                                     line("sonmarix a&amp;b.log") + kTrailer);
}

}  // namespace
