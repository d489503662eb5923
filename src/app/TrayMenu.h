#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class WebDialog;

// The web interface's address on this machine: "http://127.0.0.1:<port>" followed by path.
std::string webInterfaceAddress(int port, const char* path);

// Opens url in the desktop's browser: runs xdg-open, found on PATH, directly (no shell) with the url as
// its one argument. Does nothing where there is no display (neither DISPLAY nor WAYLAND_DISPLAY set).
// Returns the started process's id, or -1 when nothing was started.
pid_t openInBrowser(const std::string& url);

// The icon's clicks and its menu. The operations run on the thread that handles the tray (the main
// thread).
class TrayMenu {
public:
    // Menu command ids.
    static constexpr int kOpenWebInterface = 30977;
    static constexpr int kExit = 30978;
    static constexpr int kConfigureWebInterface = 30979;
    static constexpr int kAboutSonmarix = 30980;
    static constexpr int kViewLogFiles = 30981;

    static constexpr const char* kStartPage = "/";
    static constexpr const char* kLogListPage = "/log/";
    static constexpr const char* kAboutPage = "/files/AboutSonmarixDecoder.html";

    // One menu line; command 0 is a separator.
    struct Entry {
        int command;
        const char* text;
    };
    // The menu in its order, separators included.
    static const std::array<Entry, 7>& entries();

    // webPort is the settings object's web port, read at each page opened. dialog may be null (no dialog
    // to show). requestQuit ends the process: it sets the quit flag and signals the quit event.
    TrayMenu(const std::atomic<int32_t>& webPort, WebDialog* dialog, std::function<void()> requestQuit);
    // Collects the browser starters that have ended; those still running are left to the system.
    ~TrayMenu();

    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

    // A left click on the icon opens the start page.
    void leftClick();
    // A menu command; false for an id that is not in the menu.
    bool command(int id);

    void openWebInterface();
    void configureWebInterface();
    void viewLogFiles();
    void aboutSonmarix();
    void exit();

private:
    void openPage(const char* path);
    // Collects the browser starters that have ended, without waiting.
    void reapBrowsers();

    const std::atomic<int32_t>& webPort;
    WebDialog* dialog;
    std::function<void()> requestQuit;
    std::mutex childrenMutex;
    std::vector<pid_t> children;
};
