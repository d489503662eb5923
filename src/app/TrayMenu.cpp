/*
 * Turns tray clicks and menu commands into actions: a page of the local web interface opened in a
 * browser, the dialog shown, or the quit callback called. A page's path is joined to the port read
 * at that moment, and the address goes to a child process that is not waited for. Its id is kept
 * under a lock, and ended children are collected before the next page and at destruction.
 */
#include "app/TrayMenu.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "app/WebDialog.h"

extern char** environ;

namespace {

bool hasDisplay() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

}  // namespace

std::string webInterfaceAddress(int port, const char* path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// The strings are local copies because the spawn call takes writable argument pointers.
pid_t openInBrowser(const std::string& url) {
    if (!hasDisplay()) {
        return -1;
    }
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    // Reports failure by a nonzero error number, not by -1.
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    return pid;
}

// A new line here also needs a case in command() and a larger array size.
const std::array<TrayMenu::Entry, 7>& TrayMenu::entries() {
    static const std::array<Entry, 7> menu = {{
        {kOpenWebInterface, "Open web interface"},
        {kConfigureWebInterface, "Configure web interface"},
        {kViewLogFiles, "View log files"},
        {0, ""},
        {kAboutSonmarix, "About Sonmarix"},
        {0, ""},
        {kExit, "Exit"},
    }};
    return menu;
}

TrayMenu::TrayMenu(const std::atomic<int32_t>& webPort, WebDialog* dialog, std::function<void()> requestQuit)
    : webPort(webPort), dialog(dialog), requestQuit(std::move(requestQuit)) {}

TrayMenu::~TrayMenu() { reapBrowsers(); }

void TrayMenu::leftClick() { openWebInterface(); }

// True means the id is known, not that something happened: without a dialog,
// kConfigureWebInterface still gives true. A separator's 0 ends in the default case.
bool TrayMenu::command(int id) {
    switch (id) {
    case kOpenWebInterface:
        openWebInterface();
        return true;
    case kExit:
        exit();
        return true;
    case kConfigureWebInterface:
        configureWebInterface();
        return true;
    case kAboutSonmarix:
        aboutSonmarix();
        return true;
    case kViewLogFiles:
        viewLogFiles();
        return true;
    default:
        return false;
    }
}

void TrayMenu::openWebInterface() { openPage(kStartPage); }

void TrayMenu::configureWebInterface() {
    if (dialog != nullptr) {
        dialog->show();
    }
}

void TrayMenu::viewLogFiles() { openPage(kLogListPage); }

void TrayMenu::aboutSonmarix() { openPage(kAboutPage); }

void TrayMenu::exit() {
    if (requestQuit) {
        requestQuit();
    }
}

void TrayMenu::openPage(const char* path) {
    reapBrowsers();
    // A browser that cannot be started is not reported.
    const pid_t pid = openInBrowser(webInterfaceAddress(webPort.load(), path));
    if (pid > 0) {
        std::lock_guard<std::mutex> lock(childrenMutex);
        children.push_back(pid);
    }
}

void TrayMenu::reapBrowsers() {
    std::lock_guard<std::mutex> lock(childrenMutex);
    std::erase_if(children, [](pid_t pid) {
        // With WNOHANG, 0 means still running, so the id stays. A negative result means there is
        // no such child to collect, and the id is dropped too.
        const pid_t result = waitpid(pid, nullptr, WNOHANG);
        return result == pid || result < 0;
    });
}
