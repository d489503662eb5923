#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/TimedMutex.h"

namespace SonmarixLogger {
class Logger;
}

using TimedLock = platform::TimedMutex;

// The model's lock and flags through which loading and saving the settings file and the web
// interface's update walk keep out of each other's way. They belong with the parameter model; they live
// in this small record beside it until the model carries them itself.
//
// Loading and saving hold the lock for their whole run. loading is raised while a file is applied to the
// parameters (the update walk skips its work then); busy is raised by the update walk while it runs (the
// loader waits up to 100 ms for it to fall).
struct ModelSync {
    TimedLock mutex;
    std::atomic<bool> loading{false};
    std::atomic<bool> busy{false};
    // How long a load or save waits for the lock before it logs that it is still waiting.
    std::chrono::milliseconds reportAfter{10000};
};

// Takes the model lock for `purpose` ("load" or "save"). Two writers of the settings file must never
// interleave, so this never gives up: after reportAfter it logs a warning (when logger is given) and
// goes on waiting.
std::unique_lock<TimedLock> lockModel(ModelSync& sync, SonmarixLogger::Logger* logger, const char* purpose);
