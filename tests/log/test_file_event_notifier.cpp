#include "log/FileEventNotifier.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/LogSink.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "sonmarix-notify-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// Keeps every record the logger hands out, for the thread that waits on them.
class RecordWaiter : public SonmarixLogger::LogSink {
public:
    void write(const char*, unsigned) override {}
    bool wantsLine() override { return false; }
    void flush() override {}
    void consume(const SonmarixLogger::LogRecord& record) override {
        std::lock_guard<std::mutex> lock(mutex);
        records.emplace_back(record.level, record.text);
        changed.notify_all();
    }

    // True once a record of the level whose text contains the fragment has arrived.
    bool waitFor(int level, const std::string& fragment, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return countLocked(level, fragment) > 0; });
    }

    int count(int level, const std::string& fragment) {
        std::lock_guard<std::mutex> lock(mutex);
        return countLocked(level, fragment);
    }

private:
    int countLocked(int level, const std::string& fragment) const {
        int n = 0;
        for (const auto& [recordLevel, text] : records) {
            n += recordLevel == level && text.find(fragment) != std::string::npos;
        }
        return n;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, std::string>> records;
};

// The names of files closed after writing in a folder, in the order the kernel reports them.
class CloseWatcher {
public:
    explicit CloseWatcher(const fs::path& folder) {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0) {
            inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE);
        }
    }
    ~CloseWatcher() {
        if (fd >= 0) {
            close(fd);
        }
    }

    std::vector<std::string> waitFor(size_t count, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (names.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            for (ssize_t offset = 0; offset < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                if (event->len > 0) {
                    names.emplace_back(event->name);
                }
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

private:
    int fd = -1;
    std::vector<std::string> names;
};

timespec modificationTime(const fs::path& file) {
    struct stat status {};
    stat(file.c_str(), &status);
    return status.st_mtim;
}

bool newer(const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

void setModificationTime(const fs::path& file, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    utimensat(AT_FDCWD, file.c_str(), times, 0);
}

FileEventNotifier::PathsInit folderInit(const std::string& folder) {
    return [folder](SettingsPaths& paths) {
        std::strncpy(paths.settingsFolder, folder.c_str(), sizeof paths.settingsFolder - 1);
    };
}

class FileEventNotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path.empty());
        logger.addSink(sink);
        logger.enable();
    }
    void TearDown() override { logger.stop(); }

    fs::path noStream() const { return folder.path / kNoStreamMarkerFile; }
    fs::path streamOk() const { return folder.path / kStreamOkMarkerFile; }

    TempFolder folder;
    std::shared_ptr<RecordWaiter> sink = std::make_shared<RecordWaiter>();
    SonmarixLogger::Logger logger;
};

TEST_F(FileEventNotifierTest, DropThenReturnLeavesTwoEmptyFilesTheSecondNewer) {
    CloseWatcher watcher(folder.path);
    FileEventNotifier notifier(logger, folderInit(folder.path.string()));

    notifier.post(7);  // not a marker code: taken and ignored
    notifier.post(kFileEventNoStream);
    ASSERT_EQ(watcher.waitFor(1), std::vector<std::string>{kNoStreamMarkerFile});
    setModificationTime(noStream(), time(nullptr) - 60);

    notifier.post(kFileEventStreamOk);
    ASSERT_EQ(watcher.waitFor(2), (std::vector<std::string>{kNoStreamMarkerFile, kStreamOkMarkerFile}));

    EXPECT_EQ(fs::file_size(noStream()), 0u);
    EXPECT_EQ(fs::file_size(streamOk()), 0u);
    EXPECT_TRUE(newer(modificationTime(streamOk()), modificationTime(noStream())));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 2);
}

TEST_F(FileEventNotifierTest, ExistingFileIsTruncatedAndRenewed) {
    {
        std::ofstream old(streamOk());
        old << "left over from an earlier run";
    }
    setModificationTime(streamOk(), 946684800);  // 2000-01-01
    const timespec before = modificationTime(streamOk());

    CloseWatcher watcher(folder.path);
    FileEventNotifier notifier(logger, folderInit(folder.path.string()));
    notifier.post(kFileEventStreamOk);
    ASSERT_EQ(watcher.waitFor(1).size(), 1u);

    EXPECT_EQ(fs::file_size(streamOk()), 0u);
    EXPECT_TRUE(newer(modificationTime(streamOk()), before));
}

TEST_F(FileEventNotifierTest, FifteenEventsWaitTheSixteenthIsRefused) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const std::string path = folder.path.string();
    CloseWatcher watcher(folder.path);
    FileEventNotifier notifier(logger, [released, path](SettingsPaths& paths) {
        released.wait();
        std::strncpy(paths.settingsFolder, path.c_str(), sizeof paths.settingsFolder - 1);
    });

    std::vector<std::string> expected;
    for (int i = 0; i < 15; ++i) {
        const FileEvent event = i % 2 == 0 ? kFileEventNoStream : kFileEventStreamOk;
        notifier.post(event);
        expected.push_back(event == kFileEventNoStream ? kNoStreamMarkerFile : kStreamOkMarkerFile);
    }
    EXPECT_EQ(sink->count(SonmarixLogger::kError, "too many"), 0);
    notifier.post(kFileEventStreamOk);
    EXPECT_TRUE(sink->waitFor(SonmarixLogger::kError, "Notification execution skipped: too many notifications"));
    EXPECT_FALSE(fs::exists(noStream()));

    release.set_value();
    EXPECT_EQ(watcher.waitFor(15), expected);
    EXPECT_EQ(sink->count(SonmarixLogger::kError, "too many"), 1);
}

TEST_F(FileEventNotifierTest, StopWhileWaitingWritesNothing) {
    std::promise<void> ready;
    const std::string path = folder.path.string();
    auto notifier = std::make_unique<FileEventNotifier>(logger, [&ready, path](SettingsPaths& paths) {
        std::strncpy(paths.settingsFolder, path.c_str(), sizeof paths.settingsFolder - 1);
        ready.set_value();
    });
    ready.get_future().wait();
    notifier->stop();
    notifier->post(kFileEventNoStream);  // nobody takes it any more
    notifier->stop();
    notifier.reset();
    EXPECT_TRUE(fs::is_empty(folder.path));
}

struct RefusalCase {
    const char* name;
    std::string folder;
    const char* fragment;
};

TEST_F(FileEventNotifierTest, UnusablePathsAreRefusedWithAnError) {
    const RefusalCase cases[] = {
        {"no settings folder", "", "Cannot write notification file sonmarix_receiving_no_stream.notify: the settings folder is unknown"},
        {"path too long", "/tmp/" + std::string(215, 'd'), "is too long"},
        {"missing folder", (folder.path / "missing").string(), "Cannot create notification file"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        FileEventNotifier notifier(logger, folderInit(c.folder));
        notifier.post(kFileEventNoStream);
        EXPECT_TRUE(sink->waitFor(SonmarixLogger::kError, c.fragment));
    }
    EXPECT_TRUE(fs::is_empty(folder.path));
}

TEST_F(FileEventNotifierTest, LongestPathThatFitsIsWritten) {
    // folder + "/" + name fills exactly 254 characters.
    const size_t nameLength = std::strlen(kNoStreamMarkerFile);
    fs::path deep = folder.path;
    std::string built = deep.string();
    const size_t target = 254 - nameLength - 1;
    while (built.size() + 1 < target) {
        const size_t remaining = target - built.size();
        const size_t part = remaining > 102 ? 100 : remaining - 1;
        deep /= std::string(part, 'p');
        built = deep.string();
    }
    ASSERT_EQ(built.size(), target);
    fs::create_directories(deep);

    CloseWatcher watcher(deep);
    FileEventNotifier notifier(logger, folderInit(built));
    notifier.post(kFileEventNoStream);
    EXPECT_EQ(watcher.waitFor(1), std::vector<std::string>{kNoStreamMarkerFile});
}

}  // namespace
