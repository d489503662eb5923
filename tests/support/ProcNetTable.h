#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// The system's socket tables (/proc/net/udp, /proc/<pid>/net/tcp6, ...): what a test reads to see which
// ports a process holds and what waits in their queues, where the process offers no way to ask it.
namespace testsupport {

// The rows of a table below its heading, each split at whitespace into its fields; none when the table
// cannot be read (a protocol the kernel was built without has no table).
inline std::vector<std::vector<std::string>> procNetRows(const std::string& table) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) {
            f.push_back(field);
        }
        rows.push_back(std::move(f));
    }
    return rows;
}

// A field of the form address:port with both in hexadecimal, as the local and remote addresses are.
inline unsigned long procNetHexAfterColon(const std::string& field) {
    return std::stoul(field.substr(field.find(':') + 1), nullptr, 16);
}

}  // namespace testsupport
