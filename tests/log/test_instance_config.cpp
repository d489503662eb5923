/*
 * Checks the state and background work of one SonmarixInstanceConfig block, then whether
 * GuardedString hands out whole texts. Plain values are read straight from a new block, while the
 * teardown and marker file tests depend on work that finishes in its own time, so they wait on a
 * promise or on inotify. The callback given to the constructor serves both: one test uses it as a
 * start signal, the other to point the block at a temporary folder.
 */
#include "log/SonmarixInstanceConfig.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Both sides are double so that integers, flags and floats share one table. Floats and integers up
// to 2^53 convert exactly, so the comparison needs no tolerance.
struct Default {
    const char* name;
    double value;
    double expected;
};

TEST(SonmarixInstanceConfig, FreshBlockDefaults) {
    auto config = std::make_unique<SonmarixInstanceConfig>();
    const InstanceSettings& s = config->settings;
    const InstanceRuntime& r = config->runtime;
    const ArrivalStatistics& a = config->arrivalStats;

    // A float field needs a float literal on the expected side: 0.09f widened to double differs
    // from the double 0.09. The two rate rows belong together, because the integer quotient 5
    // alone would also accept a rate that is not an exact multiple.
    const Default defaults[] = {
        {"streamBitrate", double(r.streamBitrate), 0},
        {"streamVersion", double(r.streamVersion), -1},
        {"pilotGain", double(r.pilotGain), -1.0},
        {"rdsGain", double(r.rdsGain), -1.0},
        {"streamState", double(a.streamState), 0},
        {"arrivalRecorded", double(a.arrivalRecorded), 0},
        {"mpxRate / codecRate", double(r.mpxRate / r.codecRate), 5},
        {"mpxRate % codecRate", double(r.mpxRate % r.codecRate), 0},
        {"logLimitMegabytes", double(r.logLimitMegabytes), 4096},
        {"markResamplerHalfLength", double(r.markResamplerHalfLength), 6},
        {"defaultPilotGain", double(r.defaultPilotGain), double(0.09f)},
        {"streamRetrySeconds", double(r.streamRetrySeconds), 1.0},
        {"callbackWatchdogSeconds", double(r.callbackWatchdogSeconds), 5.0},
        {"outputResetSeconds", double(r.outputResetSeconds), 10.0},
        {"frameVariant", double(r.frameVariant), 0},
        {"singleChannel", double(r.singleChannel), 0},
        {"priorityLowest", double(s.priorityLowest), -2},
        {"priorityNormal", double(s.priorityNormal), 0},
        {"priorityAboveNormal", double(s.priorityAboveNormal), 1},
        {"priorityHighest", double(s.priorityHighest), 2},
        {"backupTimeoutSeconds", double(s.backupTimeoutSeconds), 20},
        {"monitorDevice", double(s.monitorDevice), -1},
        {"gpsSerialPort", double(s.gpsSerialPort), -1},
        {"loopbackChannel[0]", double(s.loopbackChannel[0]), -1},
        {"loopbackChannel[1]", double(s.loopbackChannel[1]), -1},
        {"gpsBaudRate", double(s.gpsBaudRate), 9600},
        {"tiltRc", double(s.tiltRc), 5.0},
        {"outputVolume", double(s.outputVolume), 1.0},
        {"outputDelaySeconds", double(s.outputDelaySeconds), 1.0},
        {"testToneHz", double(s.testToneHz), 400.0},
        {"dropoutWindowSeconds", double(s.dropoutWindowSeconds), 180},
        {"forceOnLevel", double(s.forceOnLevel), 25},
        {"allowOffLevel", double(s.allowOffLevel), 20},
        {"secondsPerDropout", double(s.secondsPerDropout), 5},
        {"minimumDropouts", double(s.minimumDropouts), 2.5},
        {"threadAffinityMask", double(config->threadAffinityMask), 0},
        {"backupLossLevel", double(config->backupLossLevel), 0},
        {"gps secondsSinceReferenceBurst", double(config->gpsStatus.get().secondsSinceReferenceBurst), 3600.0},
        {"gps lockState", double(config->gpsStatus.get().lockState), 0},
    };
    for (const Default& d : defaults) {
        EXPECT_EQ(d.value, d.expected) << d.name;
    }

    // The tray shows "receiving" only for state 1 with an arrival recorded.
    EXPECT_FALSE(a.streamState == 1 && a.arrivalRecorded != 0);

    // Two flags start on. Another flag that defaults to on fails here until it is added to the
    // condition.
    for (int i = 0; i < kSettingFlagCount; ++i) {
        EXPECT_EQ(s.settingFlags[i].load(), i == kFlagSpeedControl || i == kFlagOutputWriter) << "flag " << i;
    }
    EXPECT_EQ(config->fileEventFlag[0], 10);
    EXPECT_EQ(config->fileEventFlag[1], 11);
    for (const ArrivalSlot& slot : a.slots) {
        ASSERT_FALSE(slot.has0 || slot.has1 || slot.has2 || slot.flag);
        ASSERT_EQ(slot.value, 0);
    }
    EXPECT_EQ(s.streamKey.get(), "");
    EXPECT_EQ(config->controller.load(), nullptr);
    EXPECT_EQ(config->getStatus(), nullptr);
    EXPECT_FALSE(config->logger().isEnabled());
}

// Posting goes through the ring owned by the block.
TEST(SonmarixInstanceConfig, NotificationsWaitInTheRing) {
    auto config = std::make_unique<SonmarixInstanceConfig>();
    // No list is attached yet, so the ring has to keep this message until attach() delivers it.
    postNotification(config->notifications, kNotificationKindWarning, kNotifyIdNone, "Cannot retrieve default soundcard");

    struct Count : GuiErrorList {
        void addMessage(const char*, int) override { ++n; }
        bool replaceMessage(int, const char*, int) override { return false; }
        int n = 0;
    } list;
    ASSERT_TRUE(config->notifications.attach(&list));
    EXPECT_EQ(list.n, 1);
}

// Notes its slot number on destruction, so the vector ends up holding the release order. The
// vector is held by reference and must outlive the probes, which is why the test declares it
// before the block.
class HookProbe : public SampleHook {
public:
    HookProbe(int slot_, std::vector<int>& order_) : slot(slot_), order(order_) {}
    ~HookProbe() override { order.push_back(slot); }

private:
    int slot;
    std::vector<int>& order;
};

TEST(SonmarixInstanceConfig, DestroyingWhileTheNotifierWaitsReturnsAndReleasesHooksLastFirst) {
    std::vector<int> order;
    std::promise<void> ready;
    auto config = std::make_unique<SonmarixInstanceConfig>([&ready](SettingsPaths&) { ready.set_value(); });
    for (int i = 0; i < 6; ++i) {
        // The block receives the only owner of each probe, so a probe dies at the moment the block
        // lets go of it.
        config->sampleHooks[i] = std::make_shared<HookProbe>(i, order);
    }
    // Without this wait the block could be destroyed before the callback has run, and the teardown
    // with a started notifier would not be exercised.
    ready.get_future().wait();
    config.reset();
    EXPECT_EQ(order, (std::vector<int>{5, 4, 3, 2, 1, 0}));
}

TEST(SonmarixInstanceConfig, MarkerFileOnlyWhenItsFlagIsOn) {
    // mkdtemp() writes the real name over the six X characters, so the pattern must be a writable
    // string and the folder path is taken from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "sonmarix-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;

    // The watch is in place before the block exists, so no marker can be missed. IN_CLOSE_WRITE
    // reports a file once its writer has closed it, not when it first appears.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE), 0);
    // Waits up to five seconds for a file to be closed and returns its name, or an empty string on
    // timeout or error. Only the first event of a read is used, so callers ask for one file at a
    // time.
    auto nextClosed = [watch]() -> std::string {
        pollfd p{watch, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            return "";
        }
        alignas(inotify_event) char buffer[1024];
        if (read(watch, buffer, sizeof buffer) <= 0) {
            return "";
        }
        return reinterpret_cast<const inotify_event*>(buffer)->name;
    };

    {
        auto config = std::make_unique<SonmarixInstanceConfig>([folder](SettingsPaths& paths) {
            std::strncpy(paths.settingsFolder, folder.c_str(), sizeof paths.settingsFolder - 1);
        });
        config->settings.settingFlags[kFlagMarkerOnStreamOk] = true;

        config->postFileEvent(kFileEventNoStream);  // switched off: nothing is queued
        config->postFileEvent(kFileEventStreamOk);
        // Code 5 must leave no marker either: the next name expected after the stream-ok file is
        // the no-stream one.
        config->postFileEvent(5);
        // Events are written in order, so a queued no-stream event would have shown up first.
        EXPECT_EQ(nextClosed(), kStreamOkMarkerFile);
        EXPECT_FALSE(fs::exists(folder / kNoStreamMarkerFile));

        config->settings.settingFlags[kFlagMarkerOnStreamDrop] = true;
        config->postFileEvent(kFileEventNoStream);
        EXPECT_EQ(nextClosed(), kNoStreamMarkerFile);
    }
    // The block went out of scope above, so its work in the folder is over before the folder is
    // deleted.
    close(watch);
    fs::remove_all(folder);
}

TEST(GuardedString, ReadersSeeWholeTexts) {
    GuardedString text;
    // The texts differ in both letter and length, so a mixture such as 3000 times 'b' followed by
    // 1000 times 'a' equals neither of them.
    const std::string a(4000, 'a');
    const std::string b(3000, 'b');
    // Set before the writer starts, because the reader may run first and would otherwise see the
    // initial empty text.
    text.set(a);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            text.set(i % 2 ? a : b);
        }
        done = true;
    });
    while (!done) {
        const std::string seen = text.get();
        ASSERT_TRUE(seen == a || seen == b);
    }
    writer.join();
}

}  // namespace
