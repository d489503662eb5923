#include "platform/Cpu.h"

#include <cpuid.h>
#include <xmmintrin.h>

namespace platform {

namespace {

constexpr uint32_t kLeaf1EcxOsxsave = 1u << 27;
constexpr uint32_t kLeaf1EcxAvx = 1u << 28;
constexpr uint64_t kXcr0SseState = 1u << 1;
constexpr uint64_t kXcr0AvxState = 1u << 2;
constexpr uint32_t kLeaf7EbxAvx2 = 1u << 5;

constexpr unsigned kMxcsrDenormalsAreZero = 1u << 6;
constexpr unsigned kMxcsrFlushToZero = 1u << 15;

// Inline, so that this file needs no -mxsave of its own. Only valid when OSXSAVE is set.
uint64_t readXcr0() {
    uint32_t low = 0;
    uint32_t high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<uint64_t>(high) << 32) | low;
}

}  // namespace

int cpuHasAvxFrom(uint32_t cpuidLeaf1Ecx, uint64_t xcr0) {
    if ((cpuidLeaf1Ecx & kLeaf1EcxOsxsave) == 0 || (cpuidLeaf1Ecx & kLeaf1EcxAvx) == 0) {
        return 0;
    }
    const uint64_t needed = kXcr0SseState | kXcr0AvxState;
    return (xcr0 & needed) == needed ? 1 : 0;
}

int cpuHasAvx() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return 0;
    }
    const uint64_t xcr0 = (ecx & kLeaf1EcxOsxsave) != 0 ? readXcr0() : 0;
    return cpuHasAvxFrom(ecx, xcr0);
}

bool cpuHasAvx2() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return (ebx & kLeaf7EbxAvx2) != 0 && cpuHasAvx() == 1;
}

void cpuidQuery(uint32_t out[4], uint32_t leaf, uint32_t subleaf) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(leaf, subleaf, &eax, &ebx, &ecx, &edx) == 0) {
        eax = ebx = ecx = edx = 0;
    }
    out[0] = eax;
    out[1] = ebx;
    out[2] = ecx;
    out[3] = edx;
}

uint64_t cpuReadXcr0() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx) == 0 || (ecx & kLeaf1EcxOsxsave) == 0) {
        return 0;
    }
    return readXcr0();
}

void enableFlushToZero() {
    _mm_setcsr(_mm_getcsr() | kMxcsrFlushToZero | kMxcsrDenormalsAreZero);
}

}  // namespace platform
