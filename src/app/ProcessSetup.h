#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

// Process-wide set-up steps that the controller's construction runs: the processor's vector support, the
// operating-system check, PortAudio's diagnostic output and the socket start count.

namespace sonmarix {

struct CpuidRegisters {
    uint32_t eax = 0;
    uint32_t ebx = 0;
    uint32_t ecx = 0;
    uint32_t edx = 0;
};

// One CPUID query (leaf, sub-leaf).
using CpuidQuery = std::function<CpuidRegisters(uint32_t leaf, uint32_t subleaf)>;

struct VectorSupport {
    bool useAvx2 = false;
    bool useSse2 = false;
};

// Set once by the controller's construction, before any signal thread runs; the signal kernels choose
// their code path by them.
extern std::atomic<bool> cpuUseAvx2;
extern std::atomic<bool> cpuUseSse2;

// The processor's own CPUID.
CpuidRegisters readCpuid(uint32_t leaf, uint32_t subleaf);

// Leaf 0 gives the highest standard leaf; from 1 up, leaf 1 EDX bit 26 is SSE2; from 7 up, leaf 7
// sub-leaf 0 EBX bit 5 is AVX2 (below 7 leaf 7 is not asked and AVX2 counts as absent). AVX2 is usable
// only when osSupportsAvx says the processor and the system support AVX.
VectorSupport detectVectorSupport(const CpuidQuery& cpuid, bool osSupportsAvx);

// Asks the system what it is running on. When that fails, prints "Error Detecting Operating System.\n"
// and "Defaulting to 32-bit OS.\n\n" to standard output. The answer itself is not used.
// systemQueryFails stands in for the system in tests; null asks the system.
void checkOperatingSystem(const std::function<bool()>& systemQueryFails = {});

// Installs an empty diagnostic print function in PortAudio, where the library exports the setter; a
// library built without it has no diagnostic output to silence. True when installed.
bool silencePortAudioDiagnostics();

// The socket layer needs no start-up on this system; the count of start-ups is kept so that each start-up
// is matched by one clean-up. Both return the count after the call; a clean-up never goes below 0.
int socketStartup();
int socketCleanup();
int socketStartupCount();

}  // namespace sonmarix
