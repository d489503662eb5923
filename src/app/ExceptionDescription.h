#pragma once

#include <cstddef>
#include <cstdint>

// The last-chance description of a fault: what happened, where, in which module, a reference address
// inside this program and the version, written to standard error. Everything here that a fault handler
// reaches is async-signal-safe: no allocation, no stdio, no locks.

namespace sonmarix {

inline constexpr size_t kLastErrorTextSize = 1024;

// The process's last error description. Cleared at start-up; written by describeException.
extern char lastErrorText[kLastErrorTextSize];
void clearLastErrorText();

enum class ExceptionKind {
    AccessViolation,        // a memory access that failed
    ModuleNotFound,         // a module loaded on first use was not found
    ModuleVersionMismatch,  // a function of a module loaded on first use was not found
    Other,
};

struct ExceptionInfo {
    ExceptionKind kind = ExceptionKind::Other;
    // The signal number for faults caught by the handler.
    uint32_t code = 0;
    // The instruction that failed.
    uint64_t address = 0;
    // Access violations only: 0 read, 1 write, 8 execute, and the address whose access failed.
    uint64_t accessKind = 0;
    uint64_t accessAddress = 0;
};

// Formats the description into out, at most size - 1 characters and a terminating zero. Returns the
// length written.
size_t formatExceptionDescription(char* out, size_t size, const char* threadName, const ExceptionInfo& info,
                                  const char* moduleName, uint64_t referenceAddress);

// The file name of the module mapped at address, at most size - 1 characters: the executable's own name
// when no module is mapped there. False, with out holding "-\n", when no name can be read.
bool moduleNameForAddress(uint64_t address, char* out, size_t size);

// The run-time address of a fixed point of this program's code, the same for every call.
uint64_t exceptionReferenceAddress();

// Looks up the module, formats the description into lastErrorText (at most 1,022 characters) and writes
// it to standard error followed by a line break, in one write. Returns 1. Concurrent callers all reach
// standard error; only one at a time fills lastErrorText.
int describeException(const char* threadName, const ExceptionInfo& info);

// Installs the description for SIGSEGV, SIGBUS, SIGFPE and SIGILL: after writing it, the fault takes the
// signal's default action, so the process still ends by the signal. False when an install failed.
bool installExceptionDescription();

// The name the description shows for the calling thread (at most 63 characters kept). A thread that set
// none is shown by its system thread name.
void setExceptionThreadName(const char* name);

}  // namespace sonmarix
