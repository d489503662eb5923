/*
 * Gives the playout tests their surroundings: a real configuration whose log, status reports and
 * GUI messages are recorded, generated sound files, and player options with short intervals.
 * TestConfig ties the recorders to the configuration, so a test drives a player and then reads
 * back what it reported. Because the player works on its own threads, results are awaited with
 * waitFor or, for log records, fenced off by a marker in takeLines.
 */
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "net/ReceiverStatus.h"
#include "playout/SonmarixPlayer.h"
#include "support/CaptureSink.h"
#include "support/TempDir.h"

namespace playouttest {

// Polls done every millisecond until it holds (true) or ms have passed (false).
inline bool waitFor(const std::function<bool()>& done, int ms = 5000) {
    // The condition is tested before the time, so it is looked at once even with ms = 0. It runs
    // on the calling thread while other threads work, so what it reads must be atomic or locked.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What reached the GUI error list, without the date prefix. Posters run on the player's threads.
class RecordingList : public GuiErrorList {
public:
    void addMessage(const char* text, int) override {
        std::string t(text);
        std::lock_guard<std::mutex> lock(mutex);
        // The prefix is taken to be 20 characters long: a text of 25 characters keeps its last 5,
        // one of 20 or fewer is kept whole.
        entries.push_back(t.size() > 20 ? t.substr(20) : t);
    }
    // A replacement is appended like a new message, so texts() shows the earlier text as well as
    // the later one.
    bool replaceMessage(int, const char* text, int id) override {
        addMessage(text, id);
        return true;
    }
    // Returns a copy made under the lock, which the caller can walk through while posters go on
    // adding.
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }

private:
    std::mutex mutex;
    std::vector<std::string> entries;
};

// A status object that records the playout's reports.
class RecordingStatus : public SonmarixStatus {
public:
    using SonmarixStatus::SonmarixStatus;
    // These recorders take no lock, unlike RecordingList. A test must read them on the reporting
    // thread or after that thread's work is known to be done.
    void outputBufferFull() override { ++fullReports; }
    void bufferOutOfRange(float fillMs, float capacityMs) override { outOfRange.push_back({fillMs, capacityMs}); }
    void silencePlayed(float ms, Timestamp t) override { silences.push_back({ms, static_cast<float>(t)}); }
    void startLossRecord(Timestamp start, Timestamp end) override { losses.push_back({start, end}); }
    int fullReports = 0;
    std::vector<std::pair<float, float>> outOfRange;
    std::vector<std::pair<float, float>> silences;
    std::vector<std::pair<Timestamp, Timestamp>> losses;
};

// A configuration with a captured log (levels and texts), a recording status and notification list.
class TestConfig {
public:
    // The empty function leaves the settings paths as they are handed to it.
    TestConfig() : config(std::make_unique<SonmarixInstanceConfig>([](SettingsPaths&) {})) {
        capture = std::make_shared<testsupport::CaptureSink>(/*lines=*/false);
        // The sink is added before logging is enabled, so that the first records are captured too.
        config->logger().addSink(capture);
        config->logger().enable();
        config->notifications.attach(&list);
        status = std::make_shared<RecordingStatus>(*config);
        config->status = status;
    }
    ~TestConfig() {
        // The status was built from the configuration, so the configuration gives up its reference
        // while it still exists. The status member below goes before config too, since members are
        // destroyed in reverse order of declaration.
        config->status.reset();
        config->logger().stop();
    }

    SonmarixInstanceConfig& operator*() { return *config; }
    SonmarixInstanceConfig* operator->() { return config.get(); }

    // "level:text" of every record logged since the last call (a marker closes the batch).
    std::vector<std::string> takeLines() {
        // The number makes the marker unique, so one left from an earlier call cannot end this
        // batch.
        const std::string marker = "--- marker " + std::to_string(++markers) + " ---";
        // A marker that has not shown up after about 100 ms is logged again with the same text, up
        // to 50 times, which makes about 5 seconds in all.
        for (int attempt = 0; attempt < 50; ++attempt) {
            config->logger().log(1, SonmarixLogger::kInfo, "{}", marker);
            for (int wait = 0; wait < 100; ++wait) {
                const auto all = capture->captured();
                for (size_t i = consumed; i < all.size(); ++i) {
                    if (std::string(all[i].text) == marker + "\n") {
                        std::vector<std::string> lines;
                        for (size_t j = consumed; j < i; ++j) {
                            std::string text(all[j].text);
                            // Repeated markers that arrive after their batch was closed land in
                            // the next one and are dropped here.
                            if (text.rfind("--- marker ", 0) == 0) {
                                continue;
                            }
                            if (!text.empty() && text.back() == '\n') {
                                text.pop_back();
                            }
                            lines.push_back(std::to_string(all[j].level) + ":" + text);
                        }
                        // Steps over the marker itself: with consumed at 3 and the marker at index
                        // 6, records 3 to 5 are returned and the next batch begins at 7.
                        consumed = i + 1;
                        return lines;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // consumed has not moved here, so the undelivered batch remains for a later call.
        ADD_FAILURE() << "the logger did not deliver a marker";
        return {};
    }

    size_t countLines(const std::vector<std::string>& lines, const std::string& part) {
        size_t n = 0;
        for (const auto& l : lines) {
            // A line counts once, however often it contains the part.
            n += l.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    std::unique_ptr<SonmarixInstanceConfig> config;
    std::shared_ptr<testsupport::CaptureSink> capture;
    std::shared_ptr<RecordingStatus> status;
    RecordingList list;

private:
    // Index in the capture of the first record not yet returned; it relies on the capture keeping
    // its older records.
    size_t consumed = 0;
    int markers = 0;
};

// The library is loaded here as the player loads it, so that the suite needs no link-time dependency.
struct SndfileWriter {
    SndfileWriter() {
        // If the library is missing, the three function pointers stay null; the caller must test
        // them before use.
        module = dlopen("libsndfile.so.1", RTLD_NOW);
        if (module != nullptr) {
            open = reinterpret_cast<decltype(open)>(dlsym(module, "sf_open"));
            write = reinterpret_cast<decltype(write)>(dlsym(module, "sf_writef_float"));
            close = reinterpret_cast<decltype(close)>(dlsym(module, "sf_close"));
        }
    }
    ~SndfileWriter() {
        if (module != nullptr) {
            dlclose(module);
        }
    }
    void* module = nullptr;
    decltype(&sf_open) open = nullptr;
    decltype(&sf_writef_float) write = nullptr;
    decltype(&sf_close) close = nullptr;
};

// Writes a float file whose frame i carries (i % 1000) / 1000 + channel / 10 in each channel.
inline std::string writeSoundFile(const testsupport::TempDir& dir, const std::string& name, int channels, int rate,
                           int frames) {
    const std::string path = (dir.path() / name).string();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SndfileWriter lib;
    if (lib.open == nullptr || lib.write == nullptr || lib.close == nullptr) {
        // Marks the test as failed but lets it go on; an ASSERT would not compile in a function
        // that returns a value.
        ADD_FAILURE() << "libsndfile.so.1 is needed to write the test files";
        return path;
    }
    SNDFILE* file = lib.open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr);
    std::vector<float> data(static_cast<size_t>(frames * channels));
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Channels are interleaved: in a stereo file frame 3, channel 1 is element 7 and holds
            // 0.003 + 0.1 = 0.103. The known ramp lets a test compute which frame it hears.
            data[static_cast<size_t>(i * channels + c)] = static_cast<float>(i % 1000) / 1000.0f + 0.1f * c;
        }
    }
    // The count is in frames, not in single samples.
    lib.write(file, data.data(), frames);
    // Closing completes the header with the final length, so it has to come before the path is
    // handed out for reading.
    lib.close(file);
    return path;
}

// A player for tests: the given steady clock, no monitor player, the callback's reports delivered by the
// test, and backup threads that look often.
inline SonmarixPlayer::Options testPlayerOptions(MonotonicClock clock) {
    SonmarixPlayer::Options options;
    options.clock = std::move(clock);
    options.withMonitor = false;
    // Reports then wait until the test asks for their delivery.
    options.reportThread = false;
    options.backup.controlIntervalMs = 50;
    options.backup.readerPollMs = 2;
    return options;
}

}  // namespace playouttest
