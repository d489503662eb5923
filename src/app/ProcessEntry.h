#pragma once

namespace sonmarix {

// The process from start-up to its orderly end on SIGINT, SIGTERM or SIGHUP. Returns the exit code.
int runProcess();

}  // namespace sonmarix
