#include "log/StdoutLogSink.h"

#include <cstdio>

namespace SonmarixLogger {

void StdoutLogSink::write(const char* line, unsigned /*length*/) {
    std::fputs(line, stdout);
    std::fflush(stdout);
}

}  // namespace SonmarixLogger
