/*
 * Wires the log outputs into a tree and then turns the logger on. Records pass from the logger to
 * the repeat summary, which feeds standard output and the tracer; the tracer holds trace records
 * back and passes the rest to the file sink, if there is one.
 */
#include "log/LogSetup.h"

#include <memory>

#include "log/FileLogSink.h"
#include "log/LogTracer.h"
#include "log/RepeatSummary.h"
#include "log/StdoutLogSink.h"

namespace SonmarixLogger {

void setUpLogSinks(Logger& logger, const std::atomic<int32_t>* logLimitMegabytes, std::string logFolder,
                   bool fileLog) {
    auto stdoutSink = std::make_shared<StdoutLogSink>();
    stdoutSink->minLevel = kInfo;
    auto tracer = std::make_shared<LogTracer>();
    // Read before logFolder is moved into the file sink below.
    const bool folderEmpty = logFolder.empty();
    if (fileLog) {
        auto fileSink = std::make_shared<FileLogSink>(logLimitMegabytes, std::move(logFolder), kLogFilePrefix);
        // Trace must pass here, or the tracer's dumps would lose their lines; debug records are
        // still filtered out.
        fileSink->minLevel = kTrace;
        tracer->addSink(fileSink);
    }
    // Repeats are summarised once for both outputs, so that standard output and the file tell the same.
    auto summary = std::make_shared<RepeatSummary>([&logger] { return logger.now(); });
    summary->addSink(stdoutSink);
    summary->addSink(tracer);
    logger.addSink(summary);
    logger.enable();
    if (folderEmpty && fileLog) {
        logger.log(1, kError, "No log folder: log lines are not written to files");
    }
}

}  // namespace SonmarixLogger

#include "log/SonmarixInstanceConfig.h"

// The file sink keeps the address of the limit, so config must outlive it.
void setUpLogSinks(SonmarixInstanceConfig& config, std::string logFolder, bool fileLog) {
    SonmarixLogger::setUpLogSinks(config.logger(), &config.runtime.logLimitMegabytes, std::move(logFolder), fileLog);
}
