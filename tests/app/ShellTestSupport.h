#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/DecoderFront.h"
#include "log/SettingsPaths.h"
#include "support/TempDir.h"

namespace shelltest {

using Events = std::vector<std::string>;

// What the decoder's parts did, in order, across threads.
class EventLog {
public:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    Events take() {
        std::lock_guard<std::mutex> lock(mutex);
        Events out;
        out.swap(events);
        return out;
    }
    Events peek() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

private:
    std::mutex mutex;
    Events events;
};

class RecordingReceiver : public StreamReceiver {
public:
    static constexpr int32_t kSourceId = 7;

    explicit RecordingReceiver(EventLog& log) : log(log) {}
    void start() override { log.add("receiver start"); }
    void stop() override { log.add("receiver stop"); }
    int32_t defaultSourceId() override { return kSourceId; }
    bool listenOnPort(int32_t sourceId, int32_t port) override {
        log.add("listen " + std::to_string(sourceId) + " " + std::to_string(port));
        return true;
    }
    bool subscribeMulticast(int32_t sourceId, const std::string& group, const std::string& nic) override {
        log.add("subscribe " + std::to_string(sourceId) + " '" + group + "' '" + nic + "'");
        return true;
    }

private:
    EventLog& log;
};

class RecordingSink : public SoundcardSink {
public:
    RecordingSink(EventLog& log, std::string name) : log(log), name(std::move(name)) {}
    ~RecordingSink() override { log.add(name + " deleted"); }
    void start() override { log.add(name + " start"); }
    void stop() override { log.add(name + " stop"); }
    bool changeDevice(int deviceIndex) override {
        log.add(name + " device " + std::to_string(deviceIndex));
        return true;
    }

private:
    EventLog& log;
    std::string name;
};

class RecordingOutput : public FmOutput {
public:
    RecordingOutput(EventLog& log, std::string name) : log(log), name(std::move(name)) {}
    ~RecordingOutput() override { log.add(name + " deleted"); }
    void start() override { log.add(name + " start"); }
    void stop() override { log.add(name + " stop"); }

private:
    EventLog& log;
    std::string name;
};

// Parts that record into log: the receiver, and a sound-card pair per build named "sink<n>"/"output<n>"
// after the device and the clock ("gps" or "clock").
inline DecoderFrontParts recordingParts(EventLog& log) {
    DecoderFrontParts parts;
    parts.makeReceiver = [&log](std::shared_ptr<PlayerControl>, SonmarixInstanceConfig&) {
        return std::make_unique<RecordingReceiver>(log);
    };
    parts.makeSoundcardChain = [&log](int32_t device, bool gps, SonmarixInstanceConfig&) {
        const std::string tag = std::to_string(device) + (gps ? " gps" : " clock");
        log.add("build " + tag);
        SoundcardChain chain;
        chain.sink = std::make_unique<RecordingSink>(log, "sink " + tag);
        chain.output = std::make_unique<RecordingOutput>(log, "output " + tag);
        return chain;
    };
    return parts;
}

// Settings paths under a temporary home, as the process finds them there.
inline std::function<void(SettingsPaths&)> pathsIn(const testsupport::TempDir& home) {
    const std::string homePath = home.str();
    const std::string common = (home.path() / "etc").string();
    return [homePath, common](SettingsPaths& paths) {
        paths.initFrom(homePath.c_str(), common.c_str(), "/usr/bin/sonmarix-decoder");
    };
}

// Whether text has the shape: '#' stands for a decimal digit, every other character for itself.
inline bool fitsShape(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == '#' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The local date and time that starts every log line, with its milliseconds.
inline constexpr const char* kLogStampShape = "####-##-## ##:##:##.### ";

// Whether the log has a whole line made of the time stamp and then exactly rest (the level name
// right-aligned to eight characters, ": " and the text).
inline bool hasLogLine(const std::string& log, const std::string& rest) {
    const std::string stampShape = kLogStampShape;
    size_t begin = 0;
    while (begin < log.size()) {
        size_t end = log.find('\n', begin);
        if (end == std::string::npos) {
            end = log.size();
        }
        const std::string line = log.substr(begin, end - begin);
        if (line.size() >= stampShape.size() && fitsShape(line.substr(0, stampShape.size()), stampShape) &&
            line.substr(stampShape.size()) == rest) {
            return true;
        }
        begin = end + 1;
    }
    return false;
}

// The text of every log file in the folder, in name order.
inline std::string readLogs(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        if (entry.path().extension() == ".log") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files) {
        text += testsupport::readFile(file);
    }
    return text;
}

}  // namespace shelltest
