#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/SonmarixInstanceConfig.h"
#include "support/CaptureSink.h"
#include "support/ScopedEnv.h"
#include "support/TimeFactor.h"

namespace apptest {

// Waits for the sign of a state: limit is widened by the run's time factor (support/TimeFactor.h).
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::widened(limit);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// A configuration block whose logger hands every record to a capture.
struct LoggedConfig {
    LoggedConfig() {
        config->logger().addSink(capture);
        config->logger().enable();
    }

    // Every record logged so far: a marker is logged and waited for, so nothing logged before is missed.
    std::vector<SonmarixLogger::LogRecord> records() {
        static int markers = 0;
        const std::string marker = "marker " + std::to_string(++markers) + "\n";
        config->logger().log(1, SonmarixLogger::kDebug, "{}", marker.substr(0, marker.size() - 1));
        std::vector<SonmarixLogger::LogRecord> out;
        waitUntil([&] {
            out = capture->captured();
            for (const auto& r : out) {
                if (marker == r.text) {
                    return true;
                }
            }
            return false;
        });
        std::vector<SonmarixLogger::LogRecord> withoutMarkers;
        for (const auto& r : out) {
            if (std::string(r.text).rfind("marker ", 0) != 0) {
                withoutMarkers.push_back(r);
            }
        }
        return withoutMarkers;
    }

    // The texts logged at a level, without their line ends.
    std::vector<std::string> texts(int level) {
        std::vector<std::string> out;
        for (const auto& r : records()) {
            if (r.level == level) {
                std::string t(r.text);
                if (!t.empty() && t.back() == '\n') {
                    t.pop_back();
                }
                out.push_back(t);
            }
        }
        return out;
    }

    std::unique_ptr<SonmarixInstanceConfig> config = std::make_unique<SonmarixInstanceConfig>();
    std::shared_ptr<testsupport::CaptureSink> capture = std::make_shared<testsupport::CaptureSink>(false);
};

using testsupport::ScopedEnv;

}  // namespace apptest
