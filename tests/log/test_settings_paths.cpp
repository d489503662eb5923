#include "log/SettingsPaths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/SystemHelpers.h"

namespace {

namespace fs = std::filesystem;

class CommonFolder {
public:
    CommonFolder() {
        std::string pattern = (fs::temp_directory_path() / "sonmarix-paths-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~CommonFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    void write(const std::string& name, const std::string& content) const {
        std::ofstream file(path / name, std::ios::binary);
        file << content;
    }
    fs::path path;
};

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
        CommonFolder common;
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
        if (c.home != nullptr && c.home[0] != '\0') {
            EXPECT_EQ(std::string(paths->machineWideFile), (common.path / c.baseName).string() + ".ini");
            EXPECT_EQ(std::string(paths->commonDataFolder), common.path.string());
        } else {
            EXPECT_EQ(std::string(paths->machineWideFile), std::string(c.baseName) + ".ini");
            EXPECT_STREQ(paths->commonDataFolder, "");
        }
        EXPECT_STREQ(paths->modulePath, c.executable != nullptr ? c.executable : "");
    }
}

TEST(SettingsPaths, OverlongInputs) {
    CommonFolder common;
    auto paths = std::make_unique<SettingsPaths>();

    // A module path that fills all 260 characters counts as unreadable.
    const std::string longModule = "/" + std::string(255, 'm') + "/a.exe";
    ASSERT_GE(longModule.size(), 260u);
    paths->initFrom("/home/op", common.path.c_str(), longModule.c_str());
    EXPECT_STREQ(paths->baseName, "Sonmarix_Decoder");
    EXPECT_EQ(std::strlen(paths->modulePath), 260u);

    // A profile folder longer than the folder field gives no folder rather than a cut one.
    const std::string longHome = "/" + std::string(300, 'h');
    paths->initFrom(longHome.c_str(), common.path.c_str(), "/opt/x/a.exe");
    EXPECT_STREQ(paths->settingsFolder, "");
    EXPECT_EQ(std::string(paths->settingsFile), longHome + "/a.ini");

    // A home so long that the file name no longer fits: every append stops at 511 characters.
    const std::string hugeHome = "/" + std::string(600, 'h');
    paths->initFrom(hugeHome.c_str(), common.path.c_str(), "/opt/x/a.exe");
    EXPECT_EQ(std::strlen(paths->settingsFile), 511u);
    EXPECT_EQ(std::strlen(paths->logFolder), 511u);
}

TEST(SettingsPaths, AppendInstanceSuffixStaysWithinTheField) {
    struct Case {
        size_t length;
        std::string expectedTail;
    };
    const Case cases[] = {{10, "a.ini"}, {507, "a.ini"}, {509, "a.i"}, {511, "a"}};
    for (const Case& c : cases) {
        char path[SettingsPaths::kPathSize] = {};
        std::memset(path, 'a', c.length);
        SettingsPaths::appendInstanceSuffix(path);
        const std::string result(path);
        EXPECT_LE(result.size(), 511u) << c.length;
        EXPECT_EQ(result.substr(result.size() - c.expectedTail.size()), c.expectedTail) << c.length;
        EXPECT_EQ(result.size(), std::min<size_t>(c.length + 4, 511)) << c.length;
    }
}

TEST(SettingsPaths, CopyKeepsItsOwnBaseName) {
    CommonFolder common;
    auto original = std::make_unique<SettingsPaths>();
    original->initFrom("/home/op", common.path.c_str(), "/opt/x/Studio A.exe");
    const SettingsPaths copy(*original);
    original.reset();
    EXPECT_STREQ(copy.baseName, "Studio A");
    EXPECT_TRUE(copy.baseName >= copy.moduleName && copy.baseName < copy.moduleName + SettingsPaths::kModuleSize);
    EXPECT_STREQ(copy.settingsFile, "/home/op/Studio A.ini");
}

TEST(SettingsPaths, InitReadsThisProcess) {
    auto paths = std::make_unique<SettingsPaths>();
    paths->init();
    EXPECT_EQ(std::string(paths->modulePath), platform::modulePath().substr(0, 260));
    EXPECT_EQ(std::string(paths->machineWideFile), std::string("/etc/") + paths->baseName + ".ini");
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0' && !std::filesystem::exists(paths->machineWideFile)) {
        EXPECT_EQ(std::string(paths->settingsFile), std::string(home) + "/" + paths->baseName + ".ini");
        EXPECT_STREQ(paths->settingsFolder, home);
    }
}

}  // namespace
