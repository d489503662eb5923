#pragma once

#include <atomic>
#include <string>

#include "log/Logger.h"

class SonmarixInstanceConfig;

namespace SonmarixLogger {

inline constexpr const char* kLogFilePrefix = "sonmarix";

// Builds the sink tree (standard output from info; the trace sink with the dated log file below it) and
// switches logging on as its last step. Called once at start-up while logging is still off.
// Without fileLog (a start refused for its paths) no log file is looked for, and none is said missing.
void setUpLogSinks(Logger& logger, const std::atomic<int32_t>* logLimitMegabytes, std::string logFolder,
                   bool fileLog = true);

}  // namespace SonmarixLogger

void setUpLogSinks(SonmarixInstanceConfig& config, std::string logFolder, bool fileLog = true);
