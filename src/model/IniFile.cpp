#include "model/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "log/Logger.h"
#include "params/Labels.h"
#include "platform/SystemHelpers.h"

namespace {

using SonmarixLogger::Logger;

// Says why a save failed: to the caller that tells it itself, else to the log.
void logFailure(Logger* logger, SettingsWriteReport* report, const char* what, const std::string& path, int error) {
    const std::string text = fmt::format("cannot {} {}: {}", what, path, platform::systemErrorText(error));
    if (report != nullptr) {
        report->failure = text;
    } else if (logger != nullptr) {
        logger->log(1, SonmarixLogger::kError, "Settings not saved: {}", text);
    }
}

bool writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// The folder part of a path, for flushing the renames; "." for a bare file name.
std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the renames in the folder durable: until then a power cut can take the new name back. 0 when done,
// else the error.
int flushFolder(const std::string& path) {
    const int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// The file that path names after its symbolic links (as on a read-only root whose settings live on a data
// partition): that file is replaced, beside itself, and the links stay.
std::string followLinks(const std::string& path) { return platform::linkedFile(path); }

// Reads fd to its end a chunk at a time, handing each to take; false on a read error or when take says stop.
template <typename Take>
bool readEach(int fd, Take take) {
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0;
        }
        if (!take(chunk, static_cast<size_t>(n))) {
            return false;
        }
    }
}

bool removeIfPresent(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// A copy of the old file, for a folder that takes no second name for a file.
bool copyFile(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        return false;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    const bool copied = ::fchmod(out, 0600) == 0 &&
                        readEach(in, [out](const char* chunk, size_t n) { return writeAll(out, std::string(chunk, n)); });
    ::close(in);
    if (::close(out) != 0 || !copied) {
        ::unlink(to.c_str());
        return false;
    }
    return true;
}

// Keeps the version about to be replaced as bak, a second name for the same file where the folder allows
// it. The new version matters more than the previous one: a ".bak" that cannot be replaced is said and
// the save goes on. Returns why it could not be kept; empty when it was.
std::string keepPrevious(const std::string& path, const std::string& bak, const struct stat& existing, Logger* logger) {
    int error = 0;
    if (!removeIfPresent(bak)) {
        error = errno;
    } else if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, bak.c_str(), 0) != 0) {
        error = errno;
        // A link to a link would keep the name, not the settings it led to.
        if (!S_ISLNK(existing.st_mode) && copyFile(path, bak)) {
            error = 0;
        }
    }
    if (error == 0) {
        return {};
    }
    std::string reason = fmt::format("{}: {}", bak, platform::systemErrorText(error));
    if (logger != nullptr) {
        logger->log(1, SonmarixLogger::kWarning, "Settings saved without keeping the previous version as {}", reason);
    }
    return reason;
}

// True when path is a file of mode 0600 that holds text already.
bool holdsAlready(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
                st.st_size == static_cast<off_t>(text.size());
    std::string held;
    same = same && readEach(fd, [&held, &text](const char* chunk, size_t n) {
        held.append(chunk, n);
        return held.size() <= text.size();
    });
    ::close(fd);
    return same && held == text;
}

// The last step of a save: the file holds the text, and its name outlasts a power cut once the folder is
// flushed; a failed flush is told as that, not as a save that did not happen.
bool flushFolderOfSave(const std::string& path, Logger* logger, SettingsWriteReport* report) {
    if (const int error = flushFolder(path); error != 0) {
        logFailure(logger, report, "flush the folder of", path, error);
        if (report != nullptr) {
            report->unflushed = true;
        }
        return false;
    }
    return true;
}

std::atomic<const char*> writeStep{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);


// The rename is the one step that changes what the file holds: a stop that tells what the write under way
// has done ends the renames first, under this lock, so that what it tells stays true until the process
// has ended.
std::mutex commitMutex;
std::atomic<bool> commitsEnded{false};

// Marks the step of the write under way, and its end on every way out.
class WriteSteps {
public:
    WriteSteps() = default;
    ~WriteSteps() { writeStep.store(nullptr); }
    WriteSteps(const WriteSteps&) = delete;
    WriteSteps& operator=(const WriteSteps&) = delete;
    void at(const char* step) { writeStep.store(step); }
};

}  // namespace

const char* settingsWriteStep() { return writeStep.load(); }

bool settingsWritesEnded() { return commitsEnded.load(); }

const char* endSettingsWrites(std::chrono::milliseconds within) {
    // Tried in steps rather than with a timed lock, which the race detector's runtime does not follow (it
    // took the lock for never held, and ended the process at its release).
    std::unique_lock<std::mutex> commit(commitMutex, std::defer_lock);
    const auto until = std::chrono::steady_clock::now() + within;
    while (!commit.try_lock()) {
        if (std::chrono::steady_clock::now() >= until) {
            // A rename the system holds: the file holds either version, whichever the rename leaves.
            return kSettingsRenameStep;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    commitsEnded = true;
    return writeStep.load();
}

bool readIniFile(const char* file, IniMap& map, Logger* logger, std::string* previousRead) {
    if (file == nullptr || file[0] == '\0') {
        return false;
    }
    FILE* in = std::fopen(file, "re");
    if (in == nullptr) {
        const int error = errno;
        // Beside a file the save replaces through its links.
        const std::string bak = followLinks(file) + ".bak";
        in = std::fopen(bak.c_str(), "re");
        if (in == nullptr) {
            return false;
        }
        // The settings are those of the version before the last save: the operator must hear of it.
        const std::string told = fmt::format("The settings file {} could not be read ({}): the previous version was read from {}",
                                             file, platform::systemErrorText(error), bak);
        if (logger != nullptr) {
            logger->log(1, SonmarixLogger::kWarning, "{}", told);
        }
        if (previousRead != nullptr) {
            *previousRead = told;
        }
    }
    const auto line = std::make_unique<char[]>(kIniMaxLineLength + 1);
    std::string section;
    while (std::fgets(line.get(), static_cast<int>(kIniMaxLineLength + 1), in) != nullptr) {
        size_t length = std::strlen(line.get());
        while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) {
            --length;
        }
        const std::string_view text(line.get(), length);
        if (!text.empty() && text[0] == '[') {
            const size_t close = text.find(']');
            section = close == std::string_view::npos ? std::string() : std::string(text.substr(1, close - 1));
            continue;
        }
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        map[section][std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    std::fclose(in);
    return true;
}

std::string& escapeBackslashes(std::string& text) {
    for (size_t at = text.find('\\'); at != std::string::npos; at = text.find('\\', at + 2)) {
        text.insert(at, 1, '\\');
    }
    return text;
}

std::string& unescapeBackslashes(std::string& text) {
    size_t out = 0;
    for (size_t in = 0; in < text.size(); ++in) {
        char c = text[in];
        if (c == '\\' && in + 1 < text.size()) {
            if (text[in + 1] == 'n') {
                c = '\n';
                ++in;
            } else if (text[in + 1] == 'r') {
                c = '\r';
                ++in;
            } else if (text[in + 1] == '\\') {
                ++in;
            }
        }
        text[out++] = c;
    }
    text.resize(out);
    return text;
}

std::string& escapeLineBreaks(std::string& text) {
    // The reader ends a line at a line feed and drops returns at its end, so neither may stay raw.
    for (size_t at = text.find_first_of("\r\n"); at != std::string::npos; at = text.find_first_of("\r\n", at + 2)) {
        text.replace(at, 1, text[at] == '\n' ? "\\n" : "\\r");
    }
    return text;
}

std::string formatIniText(const IniMap& map) {
    std::string text;
    for (const auto& [section, keys] : map) {
        text += '[';
        text += section;
        text += "]\n";
        for (const auto& [key, value] : keys) {
            text += key;
            text += '=';
            text += value;
            text += '\n';
        }
    }
    return text;
}

const std::string* findIniValue(const IniMap& map, const std::string& section, const std::string& key) {
    const auto keys = map.find(section);
    if (keys == map.end()) {
        return nullptr;
    }
    const auto value = keys->second.find(key);
    return value == keys->second.end() ? nullptr : &value->second;
}

std::string lookupIniText(const IniMap& map, const std::string& section, const std::string& key,
                          const std::string& defaultText) {
    const std::string* value = findIniValue(map, section, key);
    return value != nullptr ? *value : defaultText;
}

std::string lookupIniValue(const IniMap& map, const NameRecord* section, const NameRecord* key,
                           const std::string& defaultText) {
    if (section == nullptr || key == nullptr) {
        return defaultText;
    }
    return lookupIniText(map, section->displayText(), key->displayText(), defaultText);
}

bool writeSettingsFile(const char* file, const std::string& text, Logger* logger, SettingsWriteReport* report) {
    if (file == nullptr || file[0] == '\0') {
        if (report != nullptr) {
            report->failure = "no settings file path";
        } else if (logger != nullptr) {
            logger->log(1, SonmarixLogger::kError, "Settings not saved: no settings file path");
        }
        return false;
    }
    WriteSteps steps;
    steps.at("its start");
    const std::string path = followLinks(file);
    const std::string tmp = path + ".NEW";
    const std::string bak = path + ".bak";

    // The same text again (an autosave after the key's own save, a start that saves what it read) replaces
    // nothing: ".bak" keeps the version that the last change replaced. The folder is flushed all the same,
    // for a rename whose flush failed before.
    if (holdsAlready(path, text)) {
        steps.at(kSettingsFolderFlushStep);
        return flushFolderOfSave(path, logger, report);
    }

    // A fresh file, so that its mode is ours and not that of a leftover from an interrupted save.
    steps.at("the removal of its leftover \".NEW\"");
    if (!removeIfPresent(tmp)) {
        logFailure(logger, report, "remove", tmp, errno);
        return false;
    }
    steps.at("the creation of its \".NEW\"");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        logFailure(logger, report, "create", tmp, errno);
        return false;
    }
    // The file stays its owner's (a service user's, when the decoder runs as root): where the system lets
    // the decoder give it away, the new version goes to the owner and group of the old one.
    struct stat previous {};
    if (::stat(path.c_str(), &previous) == 0 && S_ISREG(previous.st_mode) &&
        (previous.st_uid != ::geteuid() || previous.st_gid != ::getegid())) {
        (void)::fchown(fd, previous.st_uid, previous.st_gid);
    }
    // The process's umask may have taken more away than it should; the owner must keep read and write.
    steps.at("the write of its \".NEW\"");
    bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, text);
    if (written) {
        steps.at("the flush of its \".NEW\" to disk");
        written = ::fsync(fd) == 0;
    }
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        logFailure(logger, report, "write", tmp, error);
        ::unlink(tmp.c_str());
        return false;
    }

    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) {
            logFailure(logger, report, "replace", path, EISDIR);
            ::unlink(tmp.c_str());
            return false;
        }
        steps.at("keeping its previous version as \".bak\"");
        std::string notKept = keepPrevious(path, bak, existing, logger);
        if (report != nullptr) {
            report->previousNotKept = std::move(notKept);
        }
    }
    // The one step that replaces the file: a start reads either the whole old version or the whole new
    // one, never no file at all.
    steps.at(kSettingsRenameStep);
    {
        const std::lock_guard<std::mutex> commit(commitMutex);
        if (commitsEnded) {
            logFailure(logger, report, "rename", tmp, ECANCELED);
            ::unlink(tmp.c_str());
            return false;
        }
        if (::rename(tmp.c_str(), path.c_str()) != 0) {
            logFailure(logger, report, "rename", tmp, errno);
            return false;
        }
        steps.at(kSettingsFolderFlushStep);
    }
    return flushFolderOfSave(path, logger, report);
}
