/*
 * Checks how the paths of the settings file, its folder, the log folder and the machine-wide file
 * are worked out from three inputs: HOME, a common folder and the path of the executable. Most
 * tests call initFrom with made-up values and a temporary common folder, so that they depend on
 * neither the real environment nor the machine's own files; the last one calls init and compares
 * with the running process. A machine-wide file has to be written before initFrom, which takes the
 * redirect from it. Further tests cover length bounds, linked settings files and copies.
 */
#include "log/SettingsPaths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/SystemHelpers.h"

namespace {

namespace fs = std::filesystem;

// Owns a fresh temporary folder for the length of a scope and deletes it with its content at the
// end.
class CommonFolder {
public:
    CommonFolder() {
        // mkdtemp replaces the six X in place, so it needs a writable string. When it fails, path
        // stays empty.
        std::string pattern = (fs::temp_directory_path() / "sonmarix-paths-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~CommonFolder() {
        std::error_code ignored;
        // The overload with an error code reports a failed deletion without throwing, as an
        // exception leaving a destructor would end the process.
        fs::remove_all(path, ignored);
    }
    void write(const std::string& name, const std::string& content) const {
        // Binary mode keeps the bytes as given, since some cases depend on CR LF and control bytes
        // reaching the reader unchanged.
        std::ofstream file(path / name, std::ios::binary);
        file << content;
    }
    fs::path path;
};

// One row of inputs, from home to redirectContent, followed by the values expected from them.
// baseName serves twice: it is an expected value and also names the machine-wide file that the
// test writes.
struct PathCase {
    const char* name;
    const char* home;              // nullptr: unset
    const char* executable;        // nullptr: unreadable
    const char* redirectContent;   // nullptr: no machine-wide file
    const char* settingsFile;
    const char* settingsFolder;
    const char* logFolder;
    const char* baseName;
};

// In the "redirect" row the executable gives the base name "Studio A", so "Studio A.ini" in the
// common folder is read. Its value /srv/cfg/decoder.ini becomes the settings file, the part before
// the last slash the folder, and the same path with .log the log folder. The base name still comes
// from the executable, not from the redirect.
const PathCase kCases[] = {
    {"profile folder", "/home/op", "/opt/x/Studio A.exe", nullptr,
     "/home/op/Studio A.ini", "/home/op", "/home/op/Studio A.log", "Studio A"},
    {"redirect", "/home/op", "/opt/x/Studio A.exe", "UserPath=/srv/cfg/decoder.ini\n",
     "/srv/cfg/decoder.ini", "/srv/cfg", "/srv/cfg/decoder.log", "Studio A"},
    {"redirect with backslashes and CR LF", "/home/op", "/opt/x/Studio A.exe", "UserPath=D:\\cfg\\decoder.ini\r\n",
     "D:\\cfg\\decoder.ini", "D:\\cfg", "D:\\cfg\\decoder.log", "Studio A"},
    {"trailing control and non-ASCII bytes dropped", "/home/op", "/opt/x/Studio A.exe",
     "UserPath=/srv/cfg/d.ini\xE9\x01\t",
     "/srv/cfg/d.ini", "/srv/cfg", "/srv/cfg/d.log", "Studio A"},
    {"key with one character is ignored", "/home/op", "/opt/x/Studio A.exe", "UserPath=x",
     "/home/op/Studio A.ini", "/home/op", "/home/op/Studio A.log", "Studio A"},
    {"key with two characters is taken", "/home/op", "/opt/x/Studio A.exe", "UserPath=xy",
     "xy", "xy", "xy", "Studio A"},
    {"key on the second line is ignored", "/home/op", "/opt/x/Studio A.exe", "[Paths]\nUserPath=/srv/cfg/decoder.ini\n",
     "/home/op/Studio A.ini", "/home/op", "/home/op/Studio A.log", "Studio A"},
    {"line end inside the value stays", "/home/op", "/opt/x/Studio A.exe", "UserPath=/srv/a.ini\n/srv/b.ini\n",
     "/srv/a.ini\n/srv/b.ini", "/srv/a.ini\n/srv", "/srv/a.ini\n/srv/b.log", "Studio A"},
    {"redirect to the same file keeps the folder", "/home/op", "/opt/x/Studio A.exe", "UserPath=/home/op/Studio A.ini",
     "/home/op/Studio A.ini", "/home/op", "/home/op/Studio A.log", "Studio A"},
    {"redirect into the root leaves no folder", "/home/op", "/opt/x/Studio A.exe", "UserPath=/decoder.ini",
     "/decoder.ini", "", "/decoder.log", "Studio A"},
    {"name without a dot", "/home/op", "/usr/bin/sonmarix-decoder", nullptr,
     "/home/op/Sonmarix_Decoder.ini", "/home/op", "/home/op/Sonmarix_Decoder.log", "Sonmarix_Decoder"},
    {"dot only in a folder name", "/home/op", "/opt/v1.2/decoder", nullptr,
     "/home/op/Sonmarix_Decoder.ini", "/home/op", "/home/op/Sonmarix_Decoder.log", "Sonmarix_Decoder"},
    {"maker's program name", "/home/op", "/opt/x/sonmarix-decoder.exe", nullptr,
     "/home/op/Sonmarix_Decoder.ini", "/home/op", "/home/op/Sonmarix_Decoder.log", "Sonmarix_Decoder"},
    {"unreadable module path", "/home/op", nullptr, nullptr,
     "/home/op/Sonmarix_Decoder.ini", "/home/op", "/home/op/Sonmarix_Decoder.log", "Sonmarix_Decoder"},
    {"hidden file name", "/home/op", "/opt/x/.decoder", nullptr,
     "/home/op/Sonmarix_Decoder.ini", "/home/op", "/home/op/Sonmarix_Decoder.log", "Sonmarix_Decoder"},
    {"home unset", nullptr, "/opt/x/decoder", nullptr,
     "Sonmarix_Decoder.ini", "", "Sonmarix_Decoder.log", "Sonmarix_Decoder"},
    {"home empty", "", "/opt/x/Studio A.exe", nullptr,
     "Studio A.ini", "", "Studio A.log", "Studio A"},
};

TEST(SettingsPaths, WorkedValues) {
    for (const PathCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row: many rows share the base name "Studio A", and a redirect left
        // by one would change the result of the next.
        CommonFolder common;
        // Stops the test here, because with an empty path the write below would land in the
        // working directory.
        ASSERT_FALSE(common.path.empty());
        if (c.redirectContent != nullptr) {
            common.write(std::string(c.baseName) + ".ini", c.redirectContent);
        }
        auto paths = std::make_unique<SettingsPaths>();
        paths->initFrom(c.home, common.path.c_str(), c.executable);
        EXPECT_STREQ(paths->settingsFile, c.settingsFile);
        EXPECT_STREQ(paths->settingsFolder, c.settingsFolder);
        EXPECT_STREQ(paths->logFolder, c.logFolder);
        EXPECT_STREQ(paths->baseName, c.baseName);
        // Without a usable HOME the common folder is dropped as well, although it is passed in:
        // the machine-wide file is then a bare name.
        if (c.home != nullptr && c.home[0] != '\0') {
            EXPECT_EQ(std::string(paths->machineWideFile), (common.path / c.baseName).string() + ".ini");
            EXPECT_EQ(std::string(paths->commonDataFolder), common.path.string());
        } else {
            EXPECT_EQ(std::string(paths->machineWideFile), std::string(c.baseName) + ".ini");
            EXPECT_STREQ(paths->commonDataFolder, "");
        }
        // The module path is kept as given even where the base name falls back to the default, as
        // for /opt/v1.2/decoder.
        EXPECT_STREQ(paths->modulePath, c.executable != nullptr ? c.executable : "");
    }
}

// Long inputs are used whole or refused with their reason, never cut to some other path.
TEST(SettingsPaths, LongPathsAreUsedWholeOrRefused) {
    CommonFolder common;
    auto paths = std::make_unique<SettingsPaths>();

    // A module path that the system would not give counts as unreadable.
    const std::string longModule = "/" + std::string(SettingsPaths::kModuleSize, 'm') + "/a.exe";
    // The path is seven characters longer than kModuleSize, so it gives the default base name and
    // an empty module path.
    paths->initFrom("/home/op", common.path.c_str(), longModule.c_str());
    EXPECT_STREQ(paths->baseName, "Sonmarix_Decoder");
    EXPECT_STREQ(paths->modulePath, "");

    struct Case {
        const char* name;
        std::string home;
        bool usable;
        const char* reason;  // part of the refusal
    };
    // 200 characters stay below the bound of 255 for a single name, so these homes test the length
    // of the whole path alone.
    const std::string folder200(200, 'h');
    const std::string deep = "/" + folder200 + "/" + folder200 + "/" + folder200;
    // Folders of 200 characters to the length asked.
    const auto homeOf = [&](size_t length) {
        std::string home;
        while (home.size() < length) {
            // Each round adds a slash and up to 200 letters. For 4056, twenty rounds give 4020
            // characters and the last adds a slash and 35 letters, which meets the length exactly.
            home += "/" + folder200.substr(0, std::min<size_t>(200, length - home.size() - 1));
        }
        return home;
    };
    // "/a.log" takes 6 characters and the longest file in that folder 33 more: a home of 4056
    // gives 4056 + 6 + 33 = 4095, which just fits, and 4057 gives 4096. A home of 4060 fits by
    // itself but is refused for the log's files.
    const Case cases[] = {
        {"618 characters in three folders", deep, true, ""},
        {"room left for the log's files", homeOf(4000), true, ""},
        {"over the system's bound", homeOf(4100), false, "more than the system's 4095"},
        {"the log's files beyond the system's bound", homeOf(4060), false, "the log folder's path"},
        // The log folder's path and its longest file's name, 33 characters with the slash, to the system's 4095.
        {"the longest log file the system takes", homeOf(4095 - 6 - 33), true, ""},
        {"a log file a character longer", homeOf(4095 - 6 - 33 + 1), false, "the log folder's path"},
        {"a folder name longer than the system takes", "/" + std::string(256, 'h'), false, "more than the system's 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same object serves all rows, so each call must clear the refusal and the paths that
        // the row before left behind.
        paths->initFrom(c.home.c_str(), common.path.c_str(), "/opt/x/a.exe");
        if (c.usable) {
            EXPECT_EQ(paths->refusal, "");
            EXPECT_EQ(std::string(paths->settingsFile), c.home + "/a.ini");
            EXPECT_EQ(std::string(paths->logFolder), c.home + "/a.log");
            EXPECT_EQ(std::string(paths->settingsFolder), c.home);
        } else {
            EXPECT_NE(paths->refusal.find(c.reason), std::string::npos) << paths->refusal;
            EXPECT_STREQ(paths->settingsFile, "");
            EXPECT_STREQ(paths->logFolder, "");
        }
    }

    // A settings file named by the machine-wide file is used whole too.
    const std::string redirected = deep + "/elsewhere/a.ini";
    // Written only after the loop, whose rows use the same base name "a" and would otherwise all
    // be redirected.
    common.write("a.ini", "UserPath=" + redirected + "\n");
    paths->initFrom("/home/op", common.path.c_str(), "/opt/x/a.exe");
    EXPECT_EQ(paths->refusal, "");
    EXPECT_EQ(std::string(paths->settingsFile), redirected);
    EXPECT_EQ(std::string(paths->settingsFolder), deep + "/elsewhere");
}

// A settings file that is a link is saved beside the file it names: a name there that the system would not
// take with the save's ".NEW" is refused at the start, as one from HOME is.
TEST(SettingsPaths, ALinkedSettingsFileIsRefusedWhereItsSavesCouldNotBeMade) {
    CommonFolder common;
    const fs::path home = common.path / "home";
    fs::create_directories(home / "data");
    auto paths = std::make_unique<SettingsPaths>();
    struct Case {
        const char* name;
        size_t nameLength;
        bool usable;
    };
    const Case cases[] = {
        {"a name the system takes with \".NEW\"", 251, true},
        {"a name too long with \".NEW\"", 252, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path link = home / "a.ini";
        // Removes the link itself, not what it names, and does nothing in the first round. Without
        // it, creating the second link would fail because the name is taken.
        fs::remove(link);
        // The relative target is resolved from the link's own folder, hence home/data. The target
        // file is never created, so the name is judged without the file existing.
        fs::create_symlink(fs::path("data") / std::string(c.nameLength, 'n'), link);
        paths->initFrom(home.c_str(), common.path.c_str(), "/opt/x/a.exe");
        if (c.usable) {
            EXPECT_EQ(paths->refusal, "");
            // The settings file stays the link's path; it is not replaced by the target's.
            EXPECT_EQ(std::string(paths->settingsFile), link.string());
        } else {
            EXPECT_NE(paths->refusal.find("is a link to a file that cannot be used"), std::string::npos) << paths->refusal;
            // The length that is too long: the name's with its ".NEW".
            EXPECT_NE(paths->refusal.find("is 256 characters long with the save's \".NEW\", more than the system's 255"),
                      std::string::npos)
                << paths->refusal;
            EXPECT_STREQ(paths->settingsFile, "");
        }
    }
}

// baseName points into the object's own moduleName buffer, so a copy has to point into its own
// buffer, not into that of the original.
TEST(SettingsPaths, CopyKeepsItsOwnBaseName) {
    CommonFolder common;
    auto original = std::make_unique<SettingsPaths>();
    original->initFrom("/home/op", common.path.c_str(), "/opt/x/Studio A.exe");
    const SettingsPaths copy(*original);
    // The original goes first, so that the checks below cannot rely on its storage.
    original.reset();
    EXPECT_STREQ(copy.baseName, "Studio A");
    EXPECT_TRUE(copy.baseName >= copy.moduleName && copy.baseName < copy.moduleName + SettingsPaths::kModuleSize);
    EXPECT_STREQ(copy.settingsFile, "/home/op/Studio A.ini");
}

TEST(SettingsPaths, InitReadsThisProcess) {
    auto paths = std::make_unique<SettingsPaths>();
    paths->init();
    EXPECT_EQ(std::string(paths->modulePath), platform::modulePath());
    EXPECT_EQ(std::string(paths->machineWideFile), std::string("/etc/") + paths->baseName + ".ini");
    const char* home = std::getenv("HOME");
    // A machine-wide file present on this computer could redirect the settings, so the paths under
    // HOME are checked only when there is none.
    if (home != nullptr && home[0] != '\0' && !std::filesystem::exists(paths->machineWideFile)) {
        EXPECT_EQ(std::string(paths->settingsFile), std::string(home) + "/" + paths->baseName + ".ini");
        EXPECT_STREQ(paths->settingsFolder, home);
    }
}

}  // namespace
