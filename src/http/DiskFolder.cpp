/*
 * Opens regular files for reading and, for the working folder, accepts only those whose resolved
 * path lies below it. openInsideWorkingFolder opens first and then asks the kernel where the
 * descriptor points, closing it again on refusal. isServableFolderName judges the name alone, and
 * the open does not repeat that test.
 */
#include "http/DiskFolder.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "http/HttpProtocol.h"

namespace http {

namespace {

// The path the kernel gives for an open descriptor: symbolic links resolved, as getcwd gives the folder.
bool pathOfDescriptor(int fd, std::string& out) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX + 1];
    // readlink writes no terminating NUL, so the length must come from its result.
    const ssize_t n = ::readlink(link, target, PATH_MAX);
    if (n <= 0) {
        return false;
    }
    out.assign(target, static_cast<size_t>(n));
    return true;
}

bool liesBelow(const std::string& path, const std::string& folder) {
    // The root already ends in a slash, so the general test would look for a second one.
    if (folder == "/") {
        return path.size() > 1 && path.front() == '/';
    }
    // For the folder /srv/web, /srv/website/a shares the prefix but has an "s" where the slash
    // must be, so it is refused.
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

bool isServableFolderName(std::string_view name) {
    if (!isSafeRelativePath(name)) {
        return false;
    }
    for (size_t start = 0; start < name.size();) {
        if (name[start] == '.') {
            return false;
        }
        const size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return true;
}

int openRegularFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    // A folder opens as well on Linux, and then reads nothing: it is no file to serve.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

FolderFile openInsideWorkingFolder(const std::string& name) {
    const int fd = openRegularFile(name);
    if (fd < 0) {
        return {};
    }
    char folder[PATH_MAX + 1];
    std::string opened;
    if (::getcwd(folder, sizeof folder) == nullptr || !pathOfDescriptor(fd, opened) || !liesBelow(opened, folder)) {
        ::close(fd);
        return {FolderFile::kOutside, -1};
    }
    return {FolderFile::kOpen, fd};
}

}  // namespace http
