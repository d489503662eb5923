// The settings saves of a real decoder, as a station meets them: a disk that fills up, a run of changes, a
// disk slow to flush, a settings file that is a link or another user's, and one that is missing with its
// previous version beside it. Keys are activated over JSON, as the GUIs and scripts do.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "DecoderProcess.h"
#include "app/ProcessEntry.h"
#include "support/TempDir.h"
#include "support/TimeFactor.h"

namespace {

namespace fs = std::filesystem;
using audiotest::waitUntil;

const std::string kKey1 = "00112233445566778899aabbccdd1111";
const std::string kKey2 = "a1b2c3d4e5f60718293a4b5c6d7e2222";
const std::string kKey3 = "0f1e2d3c4b5a69788796a5b4c3d23333";
constexpr const char* kNotSaved = "Settings not saved";
constexpr const char* kSavedAgain = "Settings saved again";
// A save that fails is tried again every 3 s: a few seconds, a loaded machine's time besides.
constexpr int kRetriedMs = 10000;
// The monitor's volume, a setting that a browser changes and the autosave writes.
constexpr int kMonitorVolume = 6674;

std::string protectedBy(const std::string& key) { return "Password protect stream=1\nStream hash key=" + key + "\n"; }
std::string keyLine(const std::string& key) { return "\nStream hash key=" + key + "\n"; }
std::string alone(const std::string& key) { return std::string(28, '*') + key.substr(28); }
std::string beside(const std::string& inUse, const std::string& next) {
    return "****" + inUse.substr(28) + " (next ****" + next.substr(28) + " waiting)";
}

std::string textOf(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string activeHash(const audiotest::DecoderProcess& decoder) {
    return audiotest::jsonValue(audiotest::httpGet(decoder.webPort, "/json-1/{\"5350\":{}}"), 5350);
}
bool answers(const audiotest::DecoderProcess& decoder) {
    return waitUntil([&] { return !activeHash(decoder).empty(); }, audiotest::kDecoderStartStopMs);
}
// "New hash" and "Activate hash" in one request, as a browser sends a key typed and pressed at once.
void activate(const audiotest::DecoderProcess& decoder, const std::string& key) {
    audiotest::httpGet(decoder.webPort, "/json-1/{\"11286\":{\"new_value\":\"" + key + "\"},\"11287\":{}}");
}
void setMonitorVolume(const audiotest::DecoderProcess& decoder, const std::string& value) {
    audiotest::httpGet(decoder.webPort, "/json-1/{\"" + std::to_string(kMonitorVolume) + "\":{\"new_value\":\"" + value +
                                            "\"}}");
}
// The monitor's volume as the settings file holds it (as a float prints it), -1 when it has none.
double savedMonitorVolume(const audiotest::DecoderProcess& decoder) {
    const std::string text = decoder.settingsText();
    const size_t section = text.find("[Demodulated output sound card]\n");
    const size_t at = section == std::string::npos ? section : text.find("\nVolume=", section);
    return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + 8);
}

// A tmpfs of the test's own on a folder, unmounted on every way out.
class SmallDisk {
public:
    SmallDisk(const fs::path& folder, const std::string& options) : folder(folder) {
        fs::create_directories(folder);
        mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted) {
            ::umount2(folder.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Fills what is left of the disk with one file; false when the disk never said it was full.
    bool fill() const {
        const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            return false;
        }
        const std::vector<char> block(4096, 'x');
        bool full = false;
        for (size_t size = block.size(); size > 0 && !full; size /= 2) {
            while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
            }
            full = errno == ENOSPC && size == 1;
        }
        ::close(fd);
        return full;
    }
    void free() const { fs::remove(folder / "filler"); }

    const fs::path folder;
    bool mounted = false;
};

// The settings folder on a disk of 256 KiB (the decoder's log folder on a disk of its own, the decoder's
// output elsewhere), for a disk that fills up; the decoder plays under K1.
class OnASmallDisk {
public:
    OnASmallDisk()
        : disk(base.path() / "home", "size=256k,mode=0755"), logDisk(disk.folder / "Sonmarix_Decoder.log", "size=64m,mode=0755") {}

    // Null (the test skipped or failed) where the disks cannot be mounted.
    std::unique_ptr<audiotest::DecoderProcess> start(bool standardErrorApart = false) {
        if (!disk.mounted || !logDisk.mounted) {
            ADD_FAILURE() << "tmpfs not mounted: " << std::strerror(errno);
            return nullptr;
        }
        auto decoder = std::make_unique<audiotest::DecoderProcess>("none", 0.5, protectedBy(kKey1), standardErrorApart,
                                                                   std::vector<std::string>{},
                                                                   std::vector<std::string>{}, disk.folder);
        if (!answers(*decoder) || activeHash(*decoder) != alone(kKey1)) {
            ADD_FAILURE() << "the decoder does not answer with K1 in use\n" << decoder->outputTail();
            return nullptr;
        }
        return decoder;
    }

    testsupport::TempDir base;
    const SmallDisk disk;
    const SmallDisk logDisk;
};

// K2 activated on a full disk: the reply and "Active hash" show K2 waiting, the file cannot take it, and
// both GUIs' notifications say why and that the change is held in memory. The disk freed, the file holds
// K2 a few seconds later without a further request, the notification is withdrawn, and the log has said
// each once.
TEST(SettingsSaves, AKeySaveThatFailsIsToldAndTriedAgainUntilTheDiskHasRoom) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounts a small disk of its own for the settings: needs root";
    }
    OnASmallDisk place;
    const auto decoder = place.start();
    ASSERT_NE(decoder, nullptr);

    ASSERT_TRUE(place.disk.fill());
    activate(*decoder, kKey2);
    EXPECT_TRUE(waitUntil([&] { return activeHash(*decoder) == beside(kKey1, kKey2); }, 10000)) << activeHash(*decoder);
    ASSERT_TRUE(waitUntil([&] { return !audiotest::notificationsWith(decoder->webPort, kNotSaved).empty(); }, kRetriedMs))
        << "no notification of the failed save\n" << decoder->outputTail();
    const std::string told = audiotest::notificationsWith(decoder->webPort, kNotSaved).front();
    EXPECT_NE(told.find("No space left on device"), std::string::npos) << told;
    EXPECT_NE(told.find("held in memory"), std::string::npos) << told;
    EXPECT_EQ(decoder->settingsText().find(keyLine(kKey2)), std::string::npos) << decoder->settingsText();

    place.disk.free();
    EXPECT_TRUE(waitUntil([&] { return decoder->settingsText().find(keyLine(kKey2)) != std::string::npos; }, kRetriedMs))
        << "the key is not saved once the disk has room\n" << decoder->settingsText() << decoder->outputTail();
    EXPECT_TRUE(waitUntil([&] { return audiotest::notificationsWith(decoder->webPort, kNotSaved).empty(); }, 5000))
        << "the notification stays after the save";
    EXPECT_EQ(decoder->countLines(kNotSaved), 1) << decoder->outputTail(4000);
    EXPECT_EQ(decoder->countLines(kSavedAgain), 1) << decoder->outputTail(4000);
}

// A web change whose autosave fails on a full disk, the disk freed and the decoder stopped at once: the
// file it leaves holds the change.
TEST(SettingsSaves, AStopAfterAFailedAutosaveSavesTheChange) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounts a small disk of its own for the settings: needs root";
    }
    OnASmallDisk place;
    const auto decoder = place.start();
    ASSERT_NE(decoder, nullptr);
    ASSERT_TRUE(place.disk.fill());
    setMonitorVolume(*decoder, "0.5");
    ASSERT_TRUE(waitUntil([&] { return decoder->countLines(kNotSaved) == 1; }, 50000))
        << "the autosave did not fail on the full disk\n" << decoder->outputTail(4000);
    place.disk.free();
    decoder->stop();
    EXPECT_NEAR(savedMonitorVolume(*decoder), 0.5, 1e-6) << decoder->settingsText() << decoder->outputTail(4000);
    EXPECT_EQ(decoder->countLines("could not be saved at the stop"), 0) << decoder->outputTail(4000);
}

// Web changes 20 s apart, and a crash 2 s after the fourth: the file holds the second change or a later
// one, since no change waits more than 30 s from the moment it was made, however many follow it.
TEST(SettingsSaves, ARunOfWebChangesIsSavedWithinThirtySecondsOfItsFirst) {
    audiotest::DecoderProcess decoder("none", 0.5, protectedBy(kKey1));
    ASSERT_TRUE(answers(decoder)) << decoder.outputTail();
    for (int change = 1; change <= 4; ++change) {
        if (change > 1) {
            // The operator's pace, not a wait for the decoder.
            std::this_thread::sleep_for(std::chrono::seconds(20));
        }
        setMonitorVolume(decoder, "0." + std::to_string(change));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    decoder.crash();
    const double saved = savedMonitorVolume(decoder);
    EXPECT_GT(saved, 0.15) << "the second change or a later one is lost\n" << decoder.settingsText();
    EXPECT_LT(saved, 0.45) << decoder.settingsText();
}

// The saving thread's first flush held 5 s by strace: requests are answered as usual meanwhile, each
// within a second, a key activated while the save waits is saved by one more save after it, and the
// file then holds that key.
TEST(SettingsSaves, ASaveThatWaitsForTheDiskHoldsNoRequest) {
    ASSERT_EQ(access("/usr/bin/strace", X_OK), 0) << "strace holds the flush; scripts/setup.sh installs it";
    audiotest::DecoderProcess decoder("none", 0.5, protectedBy(kKey1), false, {},
                                      {"/usr/bin/strace", "-f", "--seccomp-bpf", "-qq", "-o", "/dev/null", "-e",
                                       "trace=fsync", "-e", "inject=fsync:delay_enter=5000000:when=1", "setpriv",
                                       "--pdeathsig", "KILL"});
    ASSERT_TRUE(answers(decoder)) << decoder.outputTail();
    activate(decoder, kKey2);
    const auto held = [&] {
        const pid_t saver = audiotest::threadNamed(decoder.decoderPid(), "Key saver");
        return saver != 0 && audiotest::readTaskStat("/proc/" + std::to_string(decoder.decoderPid()) + "/task/" +
                                                     std::to_string(saver) + "/stat")
                                     .state == 't';
    };
    ASSERT_TRUE(waitUntil(held, 10000)) << "no save held at its flush\n" << decoder.outputTail();
    activate(decoder, kKey3);
    int asked = 0;
    while (held() && asked < 40) {
        const auto sent = std::chrono::steady_clock::now();
        const std::string reply = httptest::request(decoder.webPort, "/json-1/{\"5350\":{}}");
        const auto took = std::chrono::steady_clock::now() - sent;
        ++asked;
        EXPECT_EQ(reply.rfind("HTTP/1.", 0), 0u) << reply;
        EXPECT_NE(reply.substr(0, reply.find('\r')).find(" 200"), std::string::npos)
            << "request " << asked << " answered " << reply.substr(0, reply.find("\r\n")) << " while the save waited";
        EXPECT_LE(took, testsupport::widened(std::chrono::seconds(1))) << "request " << asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(asked, 10) << "the save was held for less than the requests took";
    EXPECT_TRUE(waitUntil([&] { return decoder.settingsText().find(keyLine(kKey3)) != std::string::npos; }, 10000))
        << decoder.settingsText();
    EXPECT_NE(decoder.settingsText().find("\nStream hash key in use=" + kKey1 + "\n"), std::string::npos)
        << decoder.settingsText();
}

// What the decoder's log files in its log folder hold, one after the other.
std::string logFilesText(const audiotest::DecoderProcess& decoder) {
    const fs::path folder = fs::path(decoder.settingsPath()).replace_extension(".log");
    std::string text;
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ignored)) {
        std::ifstream in(entry.path());
        text.append(std::istreambuf_iterator<char>(in), {});
    }
    return text;
}

// A key save held at a flush to disk, and a stop 1 s into it. Held at the flush of its ".NEW" until after
// the stop's own bound, the stop waits for it: the status is 0 and the file holds the key. Held there for
// good, the stop ends at the time the service manager gives a stop, less its margin: a status other than 0,
// and standard error and the log say that the settings were not saved, and at what. Held for good at the
// flush of the folder after its rename, the file holds the key, and the stop says so and that its new name
// may not outlast a power cut: nothing it says calls the change lost. With the Delay changed and K3
// activated while the save of K2 is held, each answered, and the save given back just after the stop may no
// longer wait for it, or after the decoder has ended: the status is 0 only where the file holds K3 and the
// new Delay; otherwise standard error and the log say that changes are lost, nothing says that they are
// saved or that the file holds them, and the last line of standard error names the bound that ended the stop.
TEST(SettingsSaves, AStopWaitsForTheSaveUnderWayOrSaysWhatTheFileHolds) {
    using std::chrono::milliseconds;
    // Past the stop's own bound, within the bound of a stop that waits for a save.
    const milliseconds pastTheStop = std::min<milliseconds>(sonmarix::kStopBound + milliseconds(2000),
                                                            sonmarix::kSavingStopBound - milliseconds(2000));
    // Changes made while the save is held: the judged outcome is what the file holds of them.
    enum class Outcome { kSaved, kNotSaved, kRenamed, kNewerChanges };
    struct Case {
        const char* name;
        const char* cue;
        // From the hold's start; from the stop's for kNewerChanges.
        milliseconds hold;
        Outcome outcome;
    };
    const Case cases[] = {
        {"held past the stop's own bound", "SONMARIX_TEST_HELD_FLUSH", pastTheStop, Outcome::kSaved},
        {"held for good", "SONMARIX_TEST_HELD_FLUSH", milliseconds(600000), Outcome::kNotSaved},
        {"held for good after the rename", "SONMARIX_TEST_HELD_FOLDER_FLUSH", milliseconds(600000), Outcome::kRenamed},
        {"the folder's flush given back just after the time for a save, newer changes made",
         "SONMARIX_TEST_HELD_FOLDER_FLUSH", sonmarix::kSavingStopBound + milliseconds(80), Outcome::kNewerChanges},
        {"the folder's flush given back after the end, newer changes made", "SONMARIX_TEST_HELD_FOLDER_FLUSH",
         milliseconds(20000), Outcome::kNewerChanges},
        {"the rename given back just after the time for a save, newer changes made", "SONMARIX_TEST_HELD_RENAME",
         sonmarix::kSavingStopBound + milliseconds(100), Outcome::kNewerChanges},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir cues;
        const std::string held = (cues.path() / "flush-held").string();
        audiotest::DecoderProcess decoder("none", 0.5, protectedBy(kKey1), true,
                                          audiotest::preloading(SONMARIX_THREAD_FAULTS_PATH,
                                                                {std::string(c.cue) + "=" + held}));
        ASSERT_TRUE(answers(decoder)) << decoder.outputTail();
        std::ofstream(held).close();
        activate(decoder, kKey2);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(held + ".held"); }, 10000)) << "no save held\n" << decoder.outputTail();
        const auto holdBegan = std::chrono::steady_clock::now();
        const bool newer = c.outcome == Outcome::kNewerChanges;
        if (newer) {
            // The operator's pace, not a wait for the decoder; each change answered.
            std::this_thread::sleep_for(milliseconds(300));
            ASSERT_NE(audiotest::httpGet(decoder.webPort, "/json-1/{\"4648\":{\"new_value\":\"0.7\"}}")
                          .find("4648"),
                      std::string::npos)
                << "the Delay's change was not answered";
            std::this_thread::sleep_for(milliseconds(300));
            activate(decoder, kKey3);
            ASSERT_TRUE(waitUntil([&] { return activeHash(decoder) == beside(kKey1, kKey3); }, 5000))
                << activeHash(decoder);
        }
        // The operator's pace, not a wait for the decoder.
        std::this_thread::sleep_until(holdBegan + (newer ? milliseconds(1100) : milliseconds(1000)));
        const auto stopped = std::chrono::steady_clock::now();
        const auto releasedAt = (newer ? stopped : holdBegan) + c.hold;
        // The disk gives the flush back after the hold; a thread of the test's, as the stop waits meanwhile.
        std::thread disk([&] {
            while (fs::exists(held) && std::chrono::steady_clock::now() < releasedAt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            fs::remove(held);
        });
        struct Join {
            std::thread& thread;
            const std::string& cue;
            ~Join() {
                fs::remove(cue);
                thread.join();
            }
        } joined{disk, held};
        const int status = decoder.stop();
        const auto took = std::chrono::steady_clock::now() - stopped;
        const std::string errors = decoder.errorText();
        if (c.outcome == Outcome::kSaved) {
            EXPECT_EQ(status, 0) << errors << decoder.outputTail(4000);
            EXPECT_NE(decoder.settingsText().find(keyLine(kKey2)), std::string::npos)
                << "the key is lost\n" << decoder.settingsText() << errors << decoder.outputTail(4000);
            EXPECT_FALSE(fs::exists(decoder.settingsPath() + ".NEW"));
            EXPECT_EQ(errors.find("Settings not saved"), std::string::npos) << errors;
            continue;
        }
        EXPECT_NE(status, -1) << "the stop went on past the service manager's time\n" << decoder.outputTail(4000);
        // The decoder gives the save up at kSavingStopBound; the rest (its log line, the process's end) has
        // the room left of the service manager's time, which a sanitized decoder on a loaded machine needs
        // widened.
        EXPECT_LT(took, sonmarix::kSavingStopBound +
                            testsupport::widened(sonmarix::kServiceStopTimeout - sonmarix::kSavingStopBound))
            << errors;
        const std::string logged = logFilesText(decoder);
        if (newer) {
            const std::string file = decoder.settingsText();
            const bool holdsAll =
                file.find(keyLine(kKey3)) != std::string::npos && file.find("\nDelay=0.7\n") != std::string::npos;
            if (status == 0) {
                EXPECT_TRUE(holdsAll) << "status 0 with changes lost\n" << file << errors;
            } else {
                for (const std::string& said : {errors, logged}) {
                    EXPECT_TRUE(said.find(" lost") != std::string::npos || said.find("not saved") != std::string::npos)
                        << said.substr(0, 4000);
                    EXPECT_EQ(said.find("Settings saved"), std::string::npos) << said.substr(0, 4000);
                    EXPECT_EQ(said.find("holds the changes"), std::string::npos) << said.substr(0, 4000);
                    // The stop's own save, refused once the bound has ended the writes, is not told as a
                    // failure of its own.
                    EXPECT_EQ(said.find("Operation canceled"), std::string::npos) << said.substr(0, 4000);
                }
            }
            // One end, named by its bound, said last.
            const size_t lastLine = errors.rfind('\n', errors.size() >= 2 ? errors.size() - 2 : 0);
            const std::string last = errors.substr(lastLine == std::string::npos ? 0 : lastLine + 1);
            EXPECT_NE(last.find("the stop took longer than"), std::string::npos) << errors;
            EXPECT_EQ(errors.find("the stop took longer than"), errors.rfind("the stop took longer than"))
                << "more than one end\n" << errors;
            const size_t endLogged = logged.rfind("the stop took longer than");
            EXPECT_NE(endLogged, std::string::npos) << logged.substr(0, 4000);
            if (endLogged != std::string::npos) {
                EXPECT_EQ(logged.find("Sonmarix stopping.", endLogged), std::string::npos) << logged.substr(endLogged);
                EXPECT_EQ(logged.find("Settings", endLogged), std::string::npos) << logged.substr(endLogged);
            }
            continue;
        }
        if (c.outcome == Outcome::kNotSaved) {
            EXPECT_NE(status, 0) << errors;
            EXPECT_NE(errors.find("Settings not saved: the stop had to end after"), std::string::npos) << errors;
            EXPECT_NE(errors.find(decoder.settingsPath() + " held at the flush of its \".NEW\" to disk"),
                      std::string::npos)
                << errors;
            EXPECT_NE(logged.find("Settings not saved: the stop had to end after"), std::string::npos)
                << logged.substr(0, 4000);
            EXPECT_EQ(decoder.settingsText().find(keyLine(kKey2)), std::string::npos) << decoder.settingsText();
        } else {
            EXPECT_NE(decoder.settingsText().find(keyLine(kKey2)), std::string::npos)
                << decoder.settingsText() << errors << decoder.outputTail(4000);
            EXPECT_NE(errors.find("the stop had to end after"), std::string::npos) << errors;
            EXPECT_NE(errors.find("The file holds the changes; its new name may not outlast a power cut"),
                      std::string::npos)
                << errors;
            EXPECT_NE(logged.find("The file holds the changes; its new name may not outlast a power cut"),
                      std::string::npos)
                << logged.substr(0, 4000);
            for (const std::string& said : {errors, logged, decoder.outputTail(100000)}) {
                EXPECT_EQ(said.find(" lost"), std::string::npos) << said.substr(0, 4000);
                EXPECT_EQ(said.find("not saved"), std::string::npos) << said.substr(0, 4000);
            }
        }
    }
}

// A key activated on a full disk, its save failed, and a stop. The disk freed 0.5 s into the stop: the
// stop's save, tried again, takes the key, and the status is 0. The disk full to the end: the stop tries as
// long as it may wait for a save, then ends with a status other than 0, and standard error and the log say
// that the settings were not saved, and why.
TEST(SettingsSaves, AStopOnAFullDiskTriesItsSaveAgainOrSaysWhyItIsNotSaved) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounts a small disk of its own for the settings: needs root";
    }
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        bool freed;
    };
    const Case cases[] = {{"the disk freed 0.5 s into the stop", true}, {"the disk full to the end", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnASmallDisk place;
        const auto decoder = place.start(true);
        ASSERT_NE(decoder, nullptr);
        ASSERT_TRUE(place.disk.fill());
        activate(*decoder, kKey2);
        ASSERT_TRUE(waitUntil([&] { return decoder->countLines(kNotSaved) == 1; }, kRetriedMs))
            << "the key's save did not fail on the full disk\n" << decoder->outputTail(4000);
        const auto stopped = std::chrono::steady_clock::now();
        int status = -1;
        {
            // The operator frees the disk while the decoder stops.
            const std::jthread operatorAtTheDisk([&] {
                if (c.freed) {
                    std::this_thread::sleep_until(stopped + milliseconds(500));
                    place.disk.free();
                }
            });
            status = decoder->stop();
        }
        const auto took = std::chrono::steady_clock::now() - stopped;
        const std::string errors = decoder->errorText();
        if (c.freed) {
            EXPECT_EQ(status, 0) << errors << decoder->outputTail(4000);
            EXPECT_NE(decoder->settingsText().find(keyLine(kKey2)), std::string::npos)
                << "the key is not saved\n" << decoder->settingsText() << errors << decoder->outputTail(4000);
            EXPECT_EQ(errors.find("not saved"), std::string::npos) << errors;
            continue;
        }
        EXPECT_NE(status, 0) << errors << decoder->outputTail(4000);
        EXPECT_NE(status, -1) << "the stop went on past the service manager's time\n" << decoder->outputTail(4000);
        EXPECT_LT(took, sonmarix::kSavingStopBound +
                            testsupport::widened(sonmarix::kServiceStopTimeout - sonmarix::kSavingStopBound))
            << errors;
        const std::string notSaved = "Settings not saved at the stop: cannot write " + decoder->settingsPath() +
                                     ".NEW: No space left on device";
        EXPECT_NE(errors.find(notSaved), std::string::npos) << errors;
        EXPECT_NE(logFilesText(*decoder).find(notSaved), std::string::npos) << logFilesText(*decoder).substr(0, 4000);
        EXPECT_EQ(decoder->settingsText().find(keyLine(kKey2)), std::string::npos) << decoder->settingsText();
    }
}

// A key save held at its flush to disk, a stop 1 s into it, and the thread that carries the stop out kept
// from running meanwhile: the save given back just before the stop may no longer wait for it, the stop
// ends at that bound and says so, naming it, on standard error and in the log, after the stop's own lines.
TEST(SettingsSaves, AStopThatASaveHeldToItsEndNamesTheBoundThatEndedIt) {
    testsupport::TempDir cues;
    const std::string held = (cues.path() / "flush-held").string();
    // The stop's bound ends the process with the main worker still held, and the key saver it would have
    // joined ended but not joined: the race detector tells that thread as leaked at the exit and ends the
    // process with its own status in place of the stop's, which is what is judged here.
    const char* raceOptions = std::getenv("TSAN_OPTIONS");
    audiotest::DecoderProcess decoder(
        "none", 0.5, protectedBy(kKey1), true,
        audiotest::preloading(SONMARIX_THREAD_FAULTS_PATH,
                              {"SONMARIX_TEST_HELD_FLUSH=" + held, "SONMARIX_TEST_HOLD_SECONDS=60",
                               std::string("TSAN_OPTIONS=") + (raceOptions != nullptr ? raceOptions : "") +
                                   ":report_thread_leaks=0"}));
    ASSERT_TRUE(answers(decoder)) << decoder.outputTail();
    std::ofstream(held).close();
    struct Removed {
        const std::string& cue;
        ~Removed() { fs::remove(cue); }
    } removed{held};
    activate(decoder, kKey2);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(held + ".held"); }, 10000)) << "no save held\n" << decoder.outputTail();
    const pid_t pid = decoder.decoderPid();
    const pid_t worker = audiotest::threadNamed(pid, "Main worker");
    ASSERT_NE(worker, 0);
    const auto inCall = [&](const char* call) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(worker) + "/syscall");
        std::string number;
        return static_cast<bool>(in >> number) && number == call;
    };
    const auto stopped = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    // The worker waits for the saver (futex, system call 202), then sleeps in the preloaded library's hold
    // (clock_nanosleep, 230).
    ASSERT_TRUE(waitUntil([&] { return inCall("202"); }, 10000)) << "the stop does not wait for the save";
    ASSERT_EQ(syscall(SYS_tgkill, pid, worker, SIGUSR2), 0);
    ASSERT_TRUE(waitUntil([&] { return inCall("230"); }, 10000)) << "the main worker was not held";
    std::this_thread::sleep_until(stopped + sonmarix::kSavingStopBound - std::chrono::milliseconds(1000));
    fs::remove(held);
    const int status = decoder.waitForEnd("of SIGTERM");
    const std::string errors = decoder.errorText();
    // The settings are saved: the stop's bound ends it with status 0.
    EXPECT_EQ(status, 0) << errors << decoder.outputTail(4000);
    EXPECT_NE(decoder.settingsText().find(keyLine(kKey2)), std::string::npos) << decoder.settingsText();
    // (A build whose stop has a bound of its own past that time, the race detector's, ends there.)
    const std::string bound =
        sonmarix::kStopBound < sonmarix::kSavingStopBound
            ? "the stop took longer than " + std::to_string(sonmarix::kSavingStopBound.count()) +
                  " ms, the time it may wait for a settings save"
            : "the stop took longer than " + std::to_string(sonmarix::kStopBound.count()) + " ms: the process ends now";
    EXPECT_NE(errors.find(bound), std::string::npos) << errors;
    const std::string logged = logFilesText(decoder);
    const size_t signalled = logged.find("Received interrupt signal, shutting down");
    EXPECT_NE(signalled, std::string::npos) << logged.substr(0, 4000);
    EXPECT_NE(logged.find(bound, signalled), std::string::npos) << logged.substr(0, 4000);
}

// A key activated, and the autosave run after it (the settings file opened once more, or renamed over once
// more, as strace sees it), then a start while the key waits: ".bak" still holds the version before the
// key, K1 without K2.
TEST(SettingsSaves, ThePreviousVersionIsTheOneTheLastChangeReplaced) {
    ASSERT_EQ(access("/usr/bin/strace", X_OK), 0) << "strace sees the saves; scripts/setup.sh installs it";
    testsupport::TempDir traced;
    const std::string trace = (traced.path() / "saves.strace").string();
    audiotest::DecoderProcess decoder("none", 0.5, protectedBy(kKey1), false, {},
                                      {"/usr/bin/strace", "-f", "--seccomp-bpf", "-qq", "-o", trace, "-e", "signal=none",
                                       "-e", "trace=openat,rename", "setpriv", "--pdeathsig", "KILL"});
    ASSERT_TRUE(answers(decoder)) << decoder.outputTail();
    // The saves made since the trace began: a save opens the file to compare (O_NOFOLLOW, which the read at
    // the start does not use) or renames its ".NEW" over it.
    const auto saves = [&] {
        std::ifstream in(trace);
        int count = 0;
        for (std::string line; std::getline(in, line);) {
            const bool compared = line.find("Sonmarix_Decoder.ini\", O_RDONLY") != std::string::npos &&
                                  line.find("O_NOFOLLOW") != std::string::npos;
            const bool renamed = line.find("rename(") != std::string::npos && line.find(".ini.NEW\"") != std::string::npos;
            count += compared || renamed ? 1 : 0;
        }
        return count;
    };
    const std::string bak = decoder.settingsPath() + ".bak";
    const auto bakHoldsK1Alone = [&] {
        std::ifstream in(bak);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        return text.find(keyLine(kKey1)) != std::string::npos && text.find(kKey2) == std::string::npos;
    };
    activate(decoder, kKey2);
    ASSERT_TRUE(waitUntil([&] { return decoder.settingsText().find(keyLine(kKey2)) != std::string::npos; }, 10000))
        << decoder.outputTail();
    const int keySaves = saves();
    // The autosave comes 30 s after the change.
    ASSERT_TRUE(waitUntil([&] { return saves() > keySaves; }, 60000)) << "no autosave seen\n" << decoder.outputTail();
    EXPECT_TRUE(bakHoldsK1Alone()) << "after the autosave: " << textOf(bak);

    decoder.stop();
    decoder.start();
    ASSERT_TRUE(answers(decoder)) << decoder.outputTail();
    EXPECT_EQ(activeHash(decoder), beside(kKey1, kKey2));
    // A start while a key waits saves the file it read (strace's record begins anew with it); a start that
    // saves nothing leaves ".bak" as it was all the same.
    (void)waitUntil([&] { return saves() > 0; }, 10000);
    EXPECT_TRUE(bakHoldsK1Alone()) << "after a start: " << textOf(bak);
}

// The home folder 600 characters long and more: its own settings file is read and written, and nothing
// is written beside the path cut short (where a file of other settings waits); one longer than the system
// allows is refused at the start, with its reason.
TEST(SettingsSaves, ALongHomeFolderIsUsedWholeOrRefused) {
    testsupport::TempDir trial;
    const std::string part(200, 'h');
    const fs::path above = trial.path() / part / part;
    const fs::path home = above / part;
    fs::create_directories(home);
    ASSERT_GT(home.string().size(), 600u);
    // Where a cut path would lead: another settings file, whose web port is not the decoder's.
    const std::string cut = (home / "Sonmarix_Decoder.ini").string().substr(0, 511);
    ASSERT_EQ(fs::path(cut).parent_path(), above);
    const int otherPort = testsupport::freeTcpPort();
    std::ofstream(cut) << "[Web interface]\nPort=" << otherPort << "\n";
    {
        audiotest::DecoderProcess decoder("none", 0.5, protectedBy(kKey1), false, {}, {}, home);
        ASSERT_TRUE(answers(decoder)) << "the home folder's settings are not read\n" << decoder.outputTail();
        activate(decoder, kKey2);
        EXPECT_TRUE(waitUntil([&] { return decoder.settingsText().find(keyLine(kKey2)) != std::string::npos; }, 10000))
            << decoder.outputTail();
        EXPECT_TRUE(fs::exists(decoder.settingsPath() + ".bak"));
        EXPECT_TRUE(fs::is_directory(home / "Sonmarix_Decoder.log"));
        decoder.stop();
    }
    std::set<std::string> beside;
    for (const fs::directory_entry& entry : fs::directory_iterator(above)) {
        beside.insert(entry.path().filename().string());
    }
    EXPECT_EQ(beside, (std::set<std::string>{part, fs::path(cut).filename().string()})) << "written beside the home";
    EXPECT_EQ(textOf(cut), "[Web interface]\nPort=" + std::to_string(otherPort) + "\n");

    // Longer than the system takes a path: refused, with its reason on standard error.
    const std::string tooLong = home.string() + std::string(4000, 'x').replace(0, 1, "/").replace(200, 1, "/");
    audiotest::DecoderProcess refused("none", 0.5, "", true, {"HOME=" + tooLong});
    EXPECT_NE(refused.waitForEnd(), 0);
    EXPECT_NE(refused.errorText().find("Sonmarix cannot start: the settings file's path from HOME cannot be used"),
              std::string::npos)
        << refused.errorText();
    // Only the reason.
    EXPECT_EQ(refused.errorText().find("Log folder"), std::string::npos) << refused.errorText();
}

// A save that cannot keep the version it replaces (a folder where ".bak" should be) tells both GUIs.
TEST(SettingsSaves, ASaveThatCannotKeepThePreviousVersionIsToldInTheGuis) {
    audiotest::DecoderProcess decoder("none", 0.5, protectedBy(kKey1));
    ASSERT_TRUE(answers(decoder)) << decoder.outputTail();
    fs::create_directories(decoder.settingsPath() + ".bak/in-the-way");
    activate(decoder, kKey2);
    EXPECT_TRUE(waitUntil([&] { return decoder.settingsText().find(keyLine(kKey2)) != std::string::npos; }, 10000))
        << decoder.outputTail();
    EXPECT_TRUE(waitUntil([&] {
        return !audiotest::notificationsWith(decoder.webPort, "without keeping the previous version").empty();
    }, 5000)) << decoder.outputTail();
}

// The folder's flush after the rename fails: both GUIs say that the file holds the change but may lose its
// new name at a power cut, not that the change is held in memory only; once the folder can be flushed,
// the flush tried again succeeds and the notification goes. Failing again at the stop, standard error says
// it as it says a flush the stop had to leave held.
TEST(SettingsSaves, AFolderThatCannotBeFlushedIsToldAsWhatItIs) {
    testsupport::TempDir cues;
    const std::string failing = (cues.path() / "folder-flush-fails").string();
    std::ofstream(failing).close();
    audiotest::DecoderProcess decoder("none", 0.5, protectedBy(kKey1), true,
                                      audiotest::preloading(SONMARIX_THREAD_FAULTS_PATH,
                                                            {"SONMARIX_TEST_FAILED_FOLDER_FLUSH=" + failing}));
    ASSERT_TRUE(answers(decoder)) << decoder.outputTail();
    activate(decoder, kKey2);
    ASSERT_TRUE(waitUntil([&] { return !audiotest::notificationsWith(decoder.webPort, kNotSaved).empty() ||
                                       !audiotest::notificationsWith(decoder.webPort, "power cut").empty(); },
                          kRetriedMs))
        << "no notification of the failed flush\n" << decoder.outputTail();
    EXPECT_TRUE(audiotest::notificationsWith(decoder.webPort, kNotSaved).empty())
        << audiotest::notificationsWith(decoder.webPort, kNotSaved).front();
    const auto told = audiotest::notificationsWith(decoder.webPort, "The file holds the changes");
    ASSERT_EQ(told.size(), 1u) << decoder.outputTail();
    EXPECT_NE(told.front().find("Input/output error"), std::string::npos) << told.front();
    EXPECT_NE(decoder.settingsText().find(keyLine(kKey2)), std::string::npos) << decoder.settingsText();

    fs::remove(failing);
    EXPECT_TRUE(waitUntil([&] { return audiotest::notificationsWith(decoder.webPort, "power cut").empty(); }, kRetriedMs))
        << "the flush is not tried again\n" << decoder.outputTail();
    // The log's line comes within the logger's poll.
    EXPECT_TRUE(waitUntil([&] { return decoder.countLines(kSavedAgain) == 1; }, 5000)) << decoder.outputTail(4000);

    std::ofstream(failing).close();
    activate(decoder, kKey3);
    ASSERT_TRUE(waitUntil([&] { return !audiotest::notificationsWith(decoder.webPort, "power cut").empty(); }, kRetriedMs))
        << decoder.outputTail();
    decoder.stop();
    const std::string errors = decoder.errorText();
    EXPECT_NE(errors.find("Sonmarix: Settings written to " + decoder.settingsPath() + ", but not yet safe from a power cut"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("The file holds the changes; its new name may not outlast a power cut"), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("Input/output error"), std::string::npos) << errors;
}

// A settings file that is a symbolic link (relative, into a folder of its own): the save replaces the file
// the link names, beside it, and the link stays.
TEST(SettingsSaves, ASaveReplacesTheFileALinkNames) {
    testsupport::TempDir linked;
    fs::create_directories(linked.path() / "data");
    fs::create_symlink("data/settings.ini", linked.path() / "Sonmarix_Decoder.ini");
    {
        // The settings are written through the link.
        audiotest::DecoderProcess decoder("none", 0.5, protectedBy(kKey1), false, {}, {}, linked.path());
        ASSERT_TRUE(answers(decoder)) << decoder.outputTail();
        activate(decoder, kKey2);
        const fs::path file = linked.path() / "data" / "settings.ini";
        EXPECT_TRUE(waitUntil([&] {
            std::ifstream in(file);
            return std::string(std::istreambuf_iterator<char>(in), {}).find(keyLine(kKey2)) != std::string::npos;
        }, 10000)) << "the linked file does not hold the key\n" << decoder.outputTail();
        ASSERT_TRUE(fs::is_symlink(linked.path() / "Sonmarix_Decoder.ini")) << "the link was replaced";
        EXPECT_EQ(fs::read_symlink(linked.path() / "Sonmarix_Decoder.ini"), "data/settings.ini");
        EXPECT_TRUE(fs::exists(file.string() + ".bak")) << "no previous version beside the linked file";
        EXPECT_FALSE(fs::exists(linked.path() / "Sonmarix_Decoder.ini.bak"));
        EXPECT_FALSE(fs::exists(linked.path() / "Sonmarix_Decoder.ini.NEW"));
    }
}

// A settings file of another user (a service user's, the decoder run as root): the file keeps its owner
// and group, with mode 0600.
TEST(SettingsSaves, ASaveKeepsTheFilesOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a file of another user needs root to be made";
    }
    testsupport::TempDir owned;
    const fs::path file = owned.path() / "Sonmarix_Decoder.ini";
    std::ofstream(file).close();
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    audiotest::DecoderProcess decoder("none", 0.5, protectedBy(kKey1), false, {}, {}, owned.path());
    ASSERT_TRUE(answers(decoder)) << decoder.outputTail();
    activate(decoder, kKey2);
    ASSERT_TRUE(waitUntil([&] { return decoder.settingsText().find(keyLine(kKey2)) != std::string::npos; }, 10000))
        << decoder.outputTail();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The settings file is missing and its previous version is there, as an older build left it: the start
// reads it, and the log says so and names the file it read.
TEST(SettingsSaves, APreviousVersionReadInTheFilesPlaceIsSaid) {
    audiotest::DecoderProcess decoder("none", 0.5, protectedBy(kKey1));
    ASSERT_TRUE(answers(decoder)) << decoder.outputTail();
    decoder.stop();
    const std::string bak = decoder.settingsPath() + ".bak";
    fs::rename(decoder.settingsPath(), bak);
    {
        std::ifstream in(bak);
        std::string text(std::istreambuf_iterator<char>(in), {});
        const size_t at = text.find(keyLine(kKey1));
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, keyLine(kKey1).size(), keyLine(kKey2));
        std::ofstream(bak) << text;
    }
    decoder.start();
    ASSERT_TRUE(answers(decoder)) << decoder.outputTail();
    EXPECT_EQ(activeHash(decoder), alone(kKey2));
    EXPECT_EQ(decoder.countLines("the previous version was read from " + bak), 1) << decoder.outputTail();
    EXPECT_EQ(audiotest::notificationsWith(decoder.webPort, "the previous version was read from").size(), 1u)
        << "not told in the GUIs";
}

}  // namespace
