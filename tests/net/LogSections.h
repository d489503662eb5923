#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "log/SonmarixInstanceConfig.h"

// Every read of the captured log waits for the logger's worker; these helpers let a test mark the steps
// it takes and split one read into the lines of each step.
namespace logsections {

// Marks the start of section n in the log.
inline void markSection(SonmarixInstanceConfig& config, int n) {
    config.logger().log(1, SonmarixLogger::kInfo, "--- section {} ---", n);
}

inline bool isMarker(const std::string& line) { return line.rfind("2:--- section ", 0) == 0; }

// sections[i] holds the lines logged after the i-th mark and before the next one; lines before the first
// mark are left out.
inline std::vector<std::vector<std::string>> splitSections(const std::vector<std::string>& lines) {
    std::vector<std::vector<std::string>> sections;
    for (const std::string& line : lines) {
        if (isMarker(line)) {
            sections.emplace_back();
        } else if (!sections.empty()) {
            sections.back().push_back(line);
        }
    }
    return sections;
}

// The lines after the last mark (all of them when there is none).
inline std::vector<std::string> afterLastSection(const std::vector<std::string>& lines) {
    size_t first = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (isMarker(lines[i])) {
            first = i + 1;
        }
    }
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
}

}  // namespace logsections
