#pragma once

#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// The environment of a program a test starts: the entries given, and the sanitizer options of the test
// itself (the leak suppressions included, so that a library's known leak in the child is not reported).
inline std::vector<std::string> childEnvironment(std::vector<std::string> entries) {
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        for (const char* name : {"ASAN_OPTIONS=", "LSAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS="}) {
            if (entry.rfind(name, 0) == 0) {
                entries.push_back(entry);
            }
        }
    }
    return entries;
}

}  // namespace testsupport
