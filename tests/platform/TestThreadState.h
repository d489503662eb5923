#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace platform::test {

// True once the thread sleeps in the kernel (state S in /proc), polled for at most two seconds. A test
// thread that has announced it is about to wait and then sleeps is inside that wait.
inline bool waitUntilSleeping(pid_t tid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(path);
        std::string line;
        std::getline(file, line);
        // The state follows the command name, which is in parentheses and may itself hold spaces.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace platform::test
