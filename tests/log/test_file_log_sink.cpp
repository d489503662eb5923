#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "log/FileLogSink.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

using SonmarixLogger::FileLogSink;
using testsupport::fileNames;
using testsupport::localTicks;
using testsupport::readFile;
using testsupport::ScopedTimeZone;
using testsupport::TempDir;

namespace {

std::atomic<int64_t> fakeNow{0};
int64_t fakeClock() { return fakeNow.load(); }

constexpr int64_t kHour = 3600 * platform::kTicksPerSecond;

void writeLine(FileLogSink& sink, const std::string& line) { sink.write(line.c_str(), static_cast<unsigned>(line.size())); }

// A file of the given size without using the disk, with its modification time set.
void makeSparseFile(const std::filesystem::path& path, int64_t size, int64_t mtimeSeconds) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    const timespec times[2] = {{mtimeSeconds, 0}, {mtimeSeconds, 0}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

}  // namespace

// Outside the anonymous namespace: the test classes derived from it are not, and a unity build would
// otherwise warn that they have a base of internal linkage.
class FileLogSinkTest : public ::testing::Test {
protected:
    ScopedTimeZone zone{testsupport::kCentralEurope};
    TempDir temp;
    std::string folder = (temp.path() / "Sonmarix_Decoder.log").string();
    std::atomic<int32_t> limitMegabytes{4096};
};

TEST_F(FileLogSinkTest, RotatesAtTheFirstLineAndAfter0300EachDay) {
    FileLogSink sink(&limitMegabytes, folder, "sonmarix");
    sink.setClock(&fakeClock);

    fakeNow = localTicks(2021, 3, 4, 2, 0, 0);
    writeLine(sink, "early\n");
    const std::string first = folder + "/sonmarix_2021-03-04_02-00-00.log";
    EXPECT_EQ(sink.currentPath(), first);
    EXPECT_EQ(sink.nextRotationTime(), localTicks(2021, 3, 4, 3, 0, 0));

    fakeNow = localTicks(2021, 3, 4, 2, 59, 59);
    writeLine(sink, "before three\n");
    fakeNow = localTicks(2021, 3, 4, 3, 0, 12);
    writeLine(sink, "after three\n");
    EXPECT_EQ(sink.currentPath(), folder + "/sonmarix_2021-03-04_03-00-12.log");
    EXPECT_EQ(sink.nextRotationTime(), localTicks(2021, 3, 5, 3, 0, 0));

    fakeNow = localTicks(2021, 3, 5, 2, 59, 59);
    writeLine(sink, "same day file\n");
    sink.flush();

    EXPECT_EQ(readFile(first), "early\nbefore three\nRotating log...\n");
    EXPECT_EQ(readFile(folder + "/sonmarix_2021-03-04_03-00-12.log"), "after three\nsame day file\n");
}

TEST_F(FileLogSinkTest, NextRotationFollowsTheCalendarAcrossDaylightSavingChanges) {
    FileLogSink sink(&limitMegabytes, folder, "sonmarix");
    sink.setClock(&fakeClock);
    // Summer time starts on 28 March 2021: from 03:00 on the 27th to 03:00 on the 28th is 23 hours.
    fakeNow = localTicks(2021, 3, 27, 3, 30, 0);
    writeLine(sink, "x\n");
    EXPECT_EQ(sink.nextRotationTime() - localTicks(2021, 3, 27, 3, 0, 0), 23 * kHour);
    // It ends on 31 October 2021: that day has 25 hours.
    fakeNow = localTicks(2021, 10, 30, 4, 0, 0);
    writeLine(sink, "y\n");
    EXPECT_EQ(sink.nextRotationTime() - localTicks(2021, 10, 30, 3, 0, 0), 25 * kHour);
}

TEST_F(FileLogSinkTest, PruningCountsOnlyOwnLogFilesWith64BitSizes) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const int64_t base = 1'600'000'000;
    // 2^31 + 1 bytes would wrap to a negative size in 32 bits.
    makeSparseFile(folder + "/sonmarix_2020-01-01_00-00-00.log", (int64_t{1} << 31) + 1, base);
    makeSparseFile(folder + "/sonmarix_2020-01-02_00-00-00.log", (int64_t{1} << 31), base + 10);
    makeSparseFile(folder + "/operator-notes.txt", int64_t{1} << 33, base - 100);
    ASSERT_EQ(::mkdir((folder + "/sonmarix_sub.log").c_str(), 0755), 0);

    {
        // 4,294,967,297 bytes of log files against 4,096 MB: the oldest goes.
        FileLogSink sink(&limitMegabytes, folder, "sonmarix");
        sink.setClock(&fakeClock);
        fakeNow = localTicks(2021, 3, 4, 12, 0, 0);
        writeLine(sink, "x\n");
    }
    auto names = fileNames(folder);
    EXPECT_EQ(names.count("sonmarix_2020-01-01_00-00-00.log"), 0u);
    EXPECT_EQ(names.count("sonmarix_2020-01-02_00-00-00.log"), 1u);
    EXPECT_EQ(names.count("operator-notes.txt"), 1u);
    EXPECT_EQ(names.count("sonmarix_sub.log"), 1u);

    // Exactly 4,294,967,296 bytes is left alone (the file just written holds 2 bytes).
    makeSparseFile(folder + "/sonmarix_2020-01-03_00-00-00.log", (int64_t{1} << 31) - 2, base + 20);
    {
        FileLogSink sink(&limitMegabytes, folder, "sonmarix");
        sink.setClock(&fakeClock);
        fakeNow = localTicks(2021, 3, 4, 12, 0, 1);
        writeLine(sink, "y\n");
    }
    names = fileNames(folder);
    EXPECT_EQ(names.count("sonmarix_2020-01-02_00-00-00.log"), 1u);
    EXPECT_EQ(names.count("sonmarix_2020-01-03_00-00-00.log"), 1u);
}

TEST_F(FileLogSinkTest, PruningRemovesOldestFirstOnePerPassAtMost100) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const int64_t base = 1'600'000'000;
    for (int i = 0; i < 150; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "/sonmarix_old_%03d.log", i);
        makeSparseFile(folder + name, 1, base + i);
    }
    limitMegabytes = 0;
    FileLogSink sink(&limitMegabytes, folder, "sonmarix");
    sink.setClock(&fakeClock);
    fakeNow = localTicks(2021, 3, 4, 12, 0, 0);
    writeLine(sink, "x\n");
    const auto names = fileNames(folder);
    EXPECT_EQ(names.size(), 50u + 1u);
    EXPECT_EQ(names.count("sonmarix_old_099.log"), 0u);
    EXPECT_EQ(names.count("sonmarix_old_100.log"), 1u);
}

TEST_F(FileLogSinkTest, TheFileBeingWrittenIsNeverRemoved) {
    limitMegabytes = 0;
    FileLogSink sink(&limitMegabytes, folder, "sonmarix");
    sink.setClock(&fakeClock);
    // Real files carry the real modification time; a clock a day ahead makes them all old.
    fakeNow = platform::systemTime100ns() + 24 * kHour;
    writeLine(sink, "first file\n");
    const std::string first = sink.currentPath();
    ASSERT_FALSE(first.empty());
    sink.flush();
    fakeNow = fakeNow + 25 * kHour;  // past the next rotation: the first file is open during pruning
    writeLine(sink, "second file\n");
    const std::string second = sink.currentPath();
    EXPECT_NE(first, second);
    EXPECT_EQ(readFile(first), "first file\nRotating log...\n");
}

TEST_F(FileLogSinkTest, EmptyFolderOrOverlongNameWritesNothing) {
    FileLogSink noFolder(&limitMegabytes, "", "sonmarix");
    noFolder.setClock(&fakeClock);
    fakeNow = localTicks(2021, 3, 4, 12, 0, 0);
    testing::internal::CaptureStderr();
    writeLine(noFolder, "x\n");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Log folder is empty"), std::string::npos);
    EXPECT_EQ(noFolder.currentPath(), "");
    EXPECT_FALSE(std::filesystem::exists("/sonmarix_2021-03-04_12-00-00.log"));

    const std::string deep = temp.str() + "/" + std::string(PATH_MAX, 'd');
    FileLogSink tooLong(&limitMegabytes, deep, "sonmarix");
    tooLong.setClock(&fakeClock);
    testing::internal::CaptureStderr();
    writeLine(tooLong, "x\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to create folder for log files"), std::string::npos);
    EXPECT_NE(err.find("Log file name too long"), std::string::npos);
    EXPECT_EQ(tooLong.currentPath(), "");
}

TEST_F(FileLogSinkTest, OpenFailureIsReportedAndLinesWaitForTheNextRotation) {
    // A regular file where the folder should be: the folder cannot be made and the open fails.
    { std::ofstream blocker(folder); }
    FileLogSink sink(&limitMegabytes, folder, "sonmarix");
    sink.setClock(&fakeClock);
    fakeNow = localTicks(2021, 3, 4, 12, 0, 0);
    testing::internal::CaptureStderr();
    writeLine(sink, "lost\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to open file " + folder + "/sonmarix_2021-03-04_12-00-00.log: 20 / Not a directory"),
              std::string::npos)
        << err;
    EXPECT_EQ(sink.nextRotationTime(), localTicks(2021, 3, 5, 3, 0, 0));
}
