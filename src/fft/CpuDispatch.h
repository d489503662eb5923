#pragma once

#include <atomic>
#include <cstdint>

#include "fft/FftStatus.h"

// Processor code levels of the FFT entry points, in dispatch-table order.
enum CpuLevel : int32_t {
    kCpuLevelGeneric = 0,
    kCpuLevelSse2 = 1,
    kCpuLevelSsse3 = 2,
    kCpuLevelSse42 = 3,
    kCpuLevelAvx = 4,
    kCpuLevelAvx2 = 5,
};
constexpr int kCpuLevelCount = 6;

// Processor features as the level choice reads them.
using CpuFeatureMask = uint64_t;
constexpr CpuFeatureMask kCpuMmx = 0x1;
constexpr CpuFeatureMask kCpuSse = 0x2;
constexpr CpuFeatureMask kCpuSse2 = 0x4;
constexpr CpuFeatureMask kCpuSse3 = 0x8;
constexpr CpuFeatureMask kCpuSsse3 = 0x10;
constexpr CpuFeatureMask kCpuMovbe = 0x20;
constexpr CpuFeatureMask kCpuSse41 = 0x40;
constexpr CpuFeatureMask kCpuSse42 = 0x80;
constexpr CpuFeatureMask kCpuAvx = 0x100;
constexpr CpuFeatureMask kCpuOsSavesYmm = 0x200;
constexpr CpuFeatureMask kCpuAvx2Group = 0x8000;  // FMA, AVX2, BMI1, BMI2
constexpr CpuFeatureMask kCpuAvx512F = 0x100000;
constexpr CpuFeatureMask kCpuAvx512Cd = 0x200000;
constexpr CpuFeatureMask kCpuAvx512Er = 0x400000;
constexpr CpuFeatureMask kCpuAvx512Pf = 0x800000;
constexpr CpuFeatureMask kCpuAvx512Bw = 0x1000000;
constexpr CpuFeatureMask kCpuAvx512Dq = 0x2000000;
constexpr CpuFeatureMask kCpuAvx512Vl = 0x4000000;

// The chosen level; -1 until cpuDispatchInit has run.
extern std::atomic<int32_t> cpuLevelIndex;

// Detects the features, chooses the level and stores it in cpuLevelIndex. 0 or a warning (20, 36, 49,
// 51); a level is always chosen.
FftStatus cpuDispatchInit();
// 1 with the (cached) mask written to out; 0 when the processor cannot be asked.
int32_t cpuDetectFeatures(CpuFeatureMask* out);
// The level for a mask; writes it and returns 0, 36, 49 or 51.
FftStatus cpuSelectLevel(CpuFeatureMask mask, CpuLevel* level);
// Size in bytes of the largest data or unified cache, determined once: 0, 36, 37 or -8.
FftStatus cpuGetLargestCacheSize(int32_t* size);

// Tests only: forces the level every dispatched entry point uses (records must be built at the level
// they are used with), at most the detected level; returns the level now in force. A negative value
// returns to the detected level.
int32_t cpuSetLevelForTesting(int32_t level);

// ---- Processor probes, with the CPUID source as a parameter so tests can feed synthetic processors ----
// Fills out with EAX, EBX, ECX, EDX of CPUID (leaf, subleaf).
using CpuidFunction = void (*)(uint32_t out[4], uint32_t leaf, uint32_t subleaf);
// The feature mask from a CPUID source and XCR0 (XCR0 is used only when OSXSAVE and AVX are reported).
CpuFeatureMask cpuFeaturesFrom(CpuidFunction cpuid, uint64_t xcr0);
bool cpuIsGenuineIntelFrom(CpuidFunction cpuid);
// The largest data or unified cache from leaf 4, else the leaf-2 descriptors: 0 with the size, 36 (no
// CPUID leaf 2 or not "GenuineIntel"; size -1) or 37 (nothing found; size 0). Records nothing.
FftStatus cpuLargestCacheFrom(CpuidFunction cpuid, int32_t* size);
// Size of the largest cache of cpuCacheDescriptorTable that leaf 2 reports; -1 for none.
int32_t cpuCacheDescriptorLookup(CpuidFunction cpuid);

// (descriptor, bytes) pairs of the leaf-2 cache descriptors, largest first, ended by a 0 descriptor.
struct CpuCacheDescriptor {
    uint32_t descriptor;
    uint32_t size;
};
extern const CpuCacheDescriptor cpuCacheDescriptorTable[56];
