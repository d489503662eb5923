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

// Runs CPUID with the given leaf and subleaf; out receives EAX, EBX, ECX, EDX (zeros for a leaf above the
// highest one the processor reports).
void cpuidQuery(uint32_t out[4], uint32_t leaf, uint32_t subleaf);

// XCR0 as XGETBV reads it; 0 when the operating system has not enabled XSAVE (OSXSAVE clear).
uint64_t cpuReadXcr0();

// Sets flush-to-zero and denormals-are-zero for the calling thread. Each thread running signal code
// calls it itself: a new thread starts with the default floating-point control state.
void enableFlushToZero();

}  // namespace platform
