#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model/ModelTestSupport.h"
#include "model/SettingsFile.h"
#include "params/IdName.h"
#include "support/TempDir.h"

namespace {

using modeltest::PagedTextParam;
using modeltest::TreeFixture;
using testsupport::readFile;
using testsupport::TempDir;

constexpr int kTexts = 48;
constexpr size_t kPadding = 400;

// Enough text that writing a version takes a while, every value carrying the version number.
struct VersionedTree : TreeFixture {
    VersionedTree() {
        for (int i = 0; i < kTexts; ++i) {
            const std::string name = "Value " + std::to_string(i);
            texts.push_back(addText(100 + i, "", i % 2 == 0 ? "Even" : "Odd", name.c_str()));
        }
    }

    void setVersion(long version) {
        std::string value = "v" + std::to_string(version) + ":" + std::string(kPadding, 'x');
        for (PagedTextParam* text : texts) {
            text->setValue(value.data());
        }
    }

    std::string textOf(long version) {
        setVersion(version);
        return serializeIni(*model, ID_SAVE_TOTALINI, false);
    }

    std::vector<PagedTextParam*> texts;
};

// True when text is exactly what some version of the tree serialises to.
bool isWholeVersion(VersionedTree& tree, const std::string& text) {
    const size_t start = text.find("=v");
    if (start == std::string::npos) {
        return false;
    }
    const long version = std::strtol(text.c_str() + start + 2, nullptr, 10);
    return text == tree.textOf(version);
}

[[noreturn]] void saveForever(VersionedTree& tree, const std::string& path, long firstVersion) {
    ModelSync sync;
    for (long version = firstVersion;; ++version) {
        tree.setVersion(version);
        saveSettings(*tree.model, sync, path.c_str(), nullptr);
    }
}

TEST(SettingsFileCrash, SaveKilledAtAnyMomentLeavesOneWholeVersion) {
    TempDir dir;
    const std::string path = dir.str() + "/Sonmarix_Decoder.ini";
    VersionedTree tree;
    ModelSync sync;
    tree.setVersion(0);
    ASSERT_EQ(saveSettings(*tree.model, sync, path.c_str(), nullptr), 0);

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delayMicros(0, 4000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int kills = 0;
    int withBak = 0;
    long nextVersion = 1;
    // At least kMinimumKills whatever the machine's load (a busy machine forks slowly), more while time is left.
    constexpr int kMinimumKills = 20;
    while (kills < 200 && (kills < kMinimumKills || std::chrono::steady_clock::now() < deadline)) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            saveForever(tree, path, nextVersion);
        }
        nextVersion += 1000000;
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        ++kills;

        // The file itself is never missing, and it and its ".bak" each hold one whole version.
        ASSERT_TRUE(std::filesystem::exists(path)) << "after kill " << kills;
        ASSERT_TRUE(isWholeVersion(tree, readFile(path))) << "after kill " << kills;
        if (std::filesystem::exists(path + ".bak")) {
            ++withBak;
            ASSERT_TRUE(isWholeVersion(tree, readFile(path + ".bak"))) << "after kill " << kills << ", .bak";
        }

        // The reader finds that same version.
        IniMap map;
        ASSERT_TRUE(readIniFile(path.c_str(), map));
        ASSERT_EQ(map["Even"].size() + map["Odd"].size(), static_cast<size_t>(kTexts));
    }
    EXPECT_GE(kills, kMinimumKills);
    RecordProperty("kills", kills);
    RecordProperty("withBak", withBak);

    // A later save recovers from whatever the last kill left, and keeps what the file held as the ".bak".
    const std::string before = readFile(path);
    tree.setVersion(7);
    ASSERT_EQ(saveSettings(*tree.model, sync, path.c_str(), nullptr), 0);
    EXPECT_EQ(readFile(path), tree.textOf(7));
    EXPECT_EQ(readFile(path + ".bak"), before);
    EXPECT_FALSE(std::filesystem::exists(path + ".NEW"));
}

}  // namespace
