#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "log/Logger.h"
#include "log/SettingsPaths.h"

// Codes that producers queue for the marker-file notifier; any other code is taken and ignored.
using FileEvent = int32_t;
inline constexpr FileEvent kFileEventNoStream = 0;
inline constexpr FileEvent kFileEventStreamOk = 1;

inline constexpr const char* kNoStreamMarkerFile = "sonmarix_receiving_no_stream.notify";
inline constexpr const char* kStreamOkMarkerFile = "sonmarix_receiving_stream_ok.notify";

// Tells outside software that the stream stopped or came back by creating an empty marker file in the
// settings folder. The file work runs on the notifier's own thread, so that the stream threads only drop a
// code into a small ring.
class FileEventNotifier {
public:
    static constexpr int kRingSize = 16;  // one slot stays empty: at most 15 events wait
    static constexpr size_t kPathSize = 255;

    // Fills the notifier's path block on its thread; SettingsPaths::init unless given.
    using PathsInit = std::function<void(SettingsPaths&)>;

    explicit FileEventNotifier(SonmarixLogger::Logger& logger, PathsInit pathsInit = {});
    ~FileEventNotifier();
    FileEventNotifier(const FileEventNotifier&) = delete;
    FileEventNotifier& operator=(const FileEventNotifier&) = delete;

    // Queues an event; a full ring drops it with an error line. Never waits longer than the short lock.
    void post(FileEvent event);

    // Wakes and joins the thread. Events still waiting are not written; one already taken is.
    void stop();

    // Why the thread could not be started (the system's refusal of a thread); empty when it runs.
    std::error_code threadRefusal() const { return refusal; }

private:
    void run();
    void writeMarker(FileEvent event);

    SonmarixLogger::Logger& logger;
    PathsInit pathsInit;
    bool running = true;  // guarded by mutex
    std::mutex mutex;
    std::condition_variable wakeup;
    int32_t readIndex = 0;
    int32_t writeIndex = 0;
    FileEvent events[kRingSize] = {};
    SettingsPaths paths;  // only the notifier's thread touches it
    std::error_code refusal;
    std::thread thread;
};
