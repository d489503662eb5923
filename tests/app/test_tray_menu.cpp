/*
 * Checks what each tray menu command does and which address reaches the browser. A script named
 * xdg-open is put first on PATH and writes its arguments to a file, so no real browser starts and
 * the tests can read back what was passed. The display variables are set in each test that opens a
 * page, because nothing is started without a display.
 */
#include "app/TrayMenu.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "AppTestSupport.h"
#include "app/WebDialog.h"
#include "model/SonmarixParameters.h"
#include "support/TempDir.h"

namespace {

using apptest::ScopedEnv;
using apptest::waitUntil;
using testsupport::TempDir;

namespace fs = std::filesystem;

// Returns an empty string when the file cannot be opened.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder on PATH whose xdg-open writes its argument count and its arguments, one per line, to a file.
class FakeBrowser {
public:
    // Both initialisers use the folder's path, so folder must stay declared before the two
    // variables. The system folders stay on PATH because the script calls mv.
    FakeBrowser() : path_("PATH", (folder.str() + ":/usr/bin:/bin").c_str()), out_("FAKE_XDG_OPEN_OUT", outFile().c_str()) {
        const fs::path script = folder.path() / "xdg-open";
        // The argument count is written first, which tells one argument with spaces from several.
        // The output goes to a temporary name and is then renamed, so takeOpened(), which waits
        // just for the file to exist, cannot read half of it.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }"
                                 " > \"$FAKE_XDG_OPEN_OUT.tmp\"\n"
                                 "mv \"$FAKE_XDG_OPEN_OUT.tmp\" \"$FAKE_XDG_OPEN_OUT\"\n";
        // A file made by ofstream is not executable, and without this the script could not be
        // started from PATH.
        chmod(script.c_str(), 0755);
    }

    std::string outFile() const { return (folder.path() / "opened.txt").string(); }

    // What the last start wrote, waiting for it; empty when nothing came.
    std::string takeOpened(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        waitUntil([&] { return fs::exists(outFile()); }, limit);
        std::string text = fs::exists(outFile()) ? readAll(outFile()) : std::string();
        // Removed so that the next call waits for a new start and does not return this one again.
        fs::remove(outFile());
        return text;
    }

private:
    TempDir folder;
    ScopedEnv path_;
    ScopedEnv out_;
};

TEST(TrayMenu, EntriesInTheirOrder) {
    const auto& entries = TrayMenu::entries();
    // The command numbers are literals on purpose of the comparison: set against TrayMenu's own
    // constants, a changed number would go unnoticed.
    const std::vector<std::pair<int, std::string>> expected = {
        {30977, "Open web interface"}, {30979, "Configure web interface"}, {30981, "View log files"}, {0, ""},
        {30980, "About Sonmarix"},     {0, ""},                            {30978, "Exit"},
    };
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].command, expected[i].first);
        EXPECT_EQ(entries[i].text, expected[i].second);
    }
}

TEST(TrayMenu, NothingIsStartedWithoutADisplay) {
    FakeBrowser browser;
    ScopedEnv display("DISPLAY", nullptr);
    // An empty variable counts as no display, just like one that is not set.
    ScopedEnv wayland("WAYLAND_DISPLAY", "");
    EXPECT_EQ(openInBrowser("http://127.0.0.1:8080/"), -1);

    std::atomic<int32_t> port{8080};
    TrayMenu menu(port, nullptr, {});
    menu.leftClick();
    // True says that the command is known, not that a page was opened.
    EXPECT_TRUE(menu.command(TrayMenu::kViewLogFiles));
    // The full limit is always spent when nothing comes, hence 100 ms here and not the default
    // five seconds.
    EXPECT_EQ(browser.takeOpened(std::chrono::milliseconds(100)), "");
}

TEST(TrayMenu, PagesOpenInTheBrowserWithTheAddressAsOneArgument) {
    FakeBrowser browser;
    ScopedEnv display("DISPLAY", ":7");
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    std::atomic<int32_t> port{8123};
    TrayMenu menu(port, nullptr, {});

    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { menu.leftClick(); }, "http://127.0.0.1:8123/"},
        {[&] { menu.command(TrayMenu::kOpenWebInterface); }, "http://127.0.0.1:8123/"},
        {[&] { menu.command(TrayMenu::kViewLogFiles); }, "http://127.0.0.1:8123/log/"},
        {[&] { menu.command(TrayMenu::kAboutSonmarix); }, "http://127.0.0.1:8123/files/AboutSonmarixDecoder.html"},
    };
    for (const auto& [action, url] : cases) {
        action();
        // Taking the output after each action also keeps the starts apart, so a page cannot be
        // credited to the wrong command.
        EXPECT_EQ(browser.takeOpened(), "1\n" + url + "\n");
    }

    // A port changed later is used at the next opening.
    port = 9000;
    menu.openWebInterface();
    EXPECT_EQ(browser.takeOpened(), "1\nhttp://127.0.0.1:9000/\n");
}

TEST(TrayMenu, AddressIsNeverSeenByAShell) {
    FakeBrowser browser;
    ScopedEnv display("WAYLAND_DISPLAY", "wayland-0");
    // A shell would split this at the space and the semicolon and run what follows. Passed
    // directly, it arrives as one argument, unchanged.
    const std::string url = "http://127.0.0.1:1/a b;touch pwned $(id) `id`";
    const pid_t pid = openInBrowser(url);
    // Must stop the test on failure: waitpid() with -1 would wait for any child.
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(browser.takeOpened(), "1\n" + url + "\n");
    // A touch run by a shell would have left this file in the current folder.
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(TrayMenu, ExitConfigureAndUnknownCommands) {
    std::atomic<int32_t> port{8080};
    int quits = 0;
    CommonBase settings([](SettingsPaths&) {});
    ActiveWebServer server(nullptr);
    WebDialog dialog(settings, server, {});
    TrayMenu menu(port, &dialog, [&] { ++quits; });

    EXPECT_TRUE(menu.command(TrayMenu::kConfigureWebInterface));
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(menu.command(TrayMenu::kExit));
    EXPECT_EQ(quits, 1);
    // Unknown numbers are refused and leave the quit count alone; 0, which the list uses for its
    // entries without text, is one of them.
    EXPECT_FALSE(menu.command(1));
    EXPECT_FALSE(menu.command(0));
    EXPECT_EQ(quits, 1);

    // With neither a dialog nor a quit callback, both commands are still recognised and simply
    // have nothing to call.
    TrayMenu withoutDialog(port, nullptr, nullptr);
    EXPECT_TRUE(withoutDialog.command(TrayMenu::kConfigureWebInterface));
    EXPECT_TRUE(withoutDialog.command(TrayMenu::kExit));
}

}  // namespace
