#pragma once

#include <cstdint>

namespace platform {

// 1 when AVX instructions may be used: the processor has them and the operating system saves the
// wider register state on a thread switch, else 0.
int cpuHasAvx();

// The same decision from CPUID leaf 1 ECX and XCR0 (pass 0 for XCR0 when OSXSAVE is clear, as it
// cannot be read then).
int cpuHasAvxFrom(uint32_t cpuidLeaf1Ecx, uint64_t xcr0);

// AVX2 counts only where AVX itself may be used.
bool cpuHasAvx2();

// Sets flush-to-zero and denormals-are-zero for the calling thread. Each thread running signal code
// calls it itself: a new thread starts with the default floating-point control state.
void enableFlushToZero();

}  // namespace platform
