/*
 * Turns CPUID answers into a feature mask, the mask into a dispatch level, and the level into the
 * index that entry points use to pick a variant. Detection runs on first use and its results stay
 * in process-wide atomics; a forced level for tests takes precedence over the detected one. The
 * largest cache size is found separately, also on first use. The functions that take a
 * CpuidFunction depend only on the answers it gives, while the others query the real processor.
 */
#include "fft/CpuDispatch.h"

#include "fft/FftInternal.h"
#include "platform/Cpu.h"

// Negative until cpuDispatchInit has stored a level.
std::atomic<int32_t> cpuLevelIndex{-1};

namespace {

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1024 * 1024;

// Features and the level choice are process-wide, computed once; concurrent first calls store the
// same values.
std::atomic<bool> featuresKnown{false};
std::atomic<uint64_t> featureCache{0};
// Negative means that no level is forced.
std::atomic<int32_t> forcedLevel{-1};
// Largest cache: size -1 and status 1 until the first query.
std::atomic<int32_t> largestCacheSize{-1};
std::atomic<int32_t> largestCacheStatus{1};

bool bit(uint32_t reg, int n) {
    return ((reg >> n) & 1u) != 0;
}

// Covers the condition bits of the first four level rows, so clearing it leaves the SSE and
// generic rows as the only candidates.
constexpr CpuFeatureMask kAvxFamily = 0x7F08100;

// A row is chosen when all its condition bits are set. The required bits are compared only
// afterwards and affect the status, not the level.
struct LevelRow {
    CpuFeatureMask condition;
    CpuLevel level;
    CpuFeatureMask required;
};

// Scanned from the top and the first match wins, so more demanding rows must stay above the ones
// they imply.
constexpr LevelRow kLevelRows[] = {
    {0x7300000, kCpuLevelAvx2, 0x73081DF}, {0xF00000, kCpuLevelAvx2, 0xF081DF}, {0x8000, kCpuLevelAvx2, 0x81DF},
    {0x100, kCpuLevelAvx, 0x1DF},          {0x80, kCpuLevelSse42, 0xDF},        {0x40, kCpuLevelSsse3, 0x5F},
    {0x20, kCpuLevelSsse3, 0x3F},          {0x10, kCpuLevelSsse3, 0x1F},        {0x8, kCpuLevelSse2, 0xF},
    {0x4, kCpuLevelSse2, 0x7},             {0x2, kCpuLevelGeneric, 0x3},
};

}  // namespace

// Sorted from largest to smallest and closed by descriptor 0. The lookup relies on both: its first
// hit is the largest cache, and the zero entry ends the scan.
const CpuCacheDescriptor cpuCacheDescriptorTable[56] = {
    {0xEC, 24 * kMiB},  {0xEB, 18 * kMiB},  {0x4D, 16 * kMiB},  {0xEA, 12 * kMiB},  {0x4C, 12 * kMiB},
    {0xE4, 8 * kMiB},   {0xDE, 8 * kMiB},   {0x4B, 8 * kMiB},   {0x47, 8 * kMiB},   {0x4E, 6 * kMiB},
    {0x4A, 6 * kMiB},   {0xE3, 4 * kMiB},   {0xDD, 4 * kMiB},   {0xD8, 4 * kMiB},   {0x49, 4 * kMiB},
    {0x29, 4 * kMiB},   {0x46, 4 * kMiB},   {0x48, 3 * kMiB},   {0xE2, 2 * kMiB},   {0xDC, 2 * kMiB},
    {0xD7, 2 * kMiB},   {0xD2, 2 * kMiB},   {0x25, 2 * kMiB},   {0x7D, 2 * kMiB},   {0x85, 2 * kMiB},
    {0x45, 2 * kMiB},   {0xD6, 1 * kMiB},   {0xD1, 1 * kMiB},   {0x23, 1 * kMiB},   {0x87, 1 * kMiB},
    {0x7C, 1 * kMiB},   {0x78, 1 * kMiB},   {0x84, 1 * kMiB},   {0x44, 1 * kMiB},   {0xD0, 512 * kKiB},
    {0x22, 512 * kKiB}, {0x7B, 512 * kKiB}, {0x80, 512 * kKiB}, {0x86, 512 * kKiB}, {0x3E, 512 * kKiB},
    {0x7F, 512 * kKiB}, {0x83, 512 * kKiB}, {0x43, 512 * kKiB}, {0x3D, 384 * kKiB}, {0x21, 256 * kKiB},
    {0x7A, 256 * kKiB}, {0x82, 256 * kKiB}, {0x3C, 256 * kKiB}, {0x3F, 256 * kKiB}, {0x42, 256 * kKiB},
    {0x3A, 192 * kKiB}, {0x79, 128 * kKiB}, {0x39, 128 * kKiB}, {0x3B, 128 * kKiB}, {0x41, 128 * kKiB},
    {0, 0},
};

CpuFeatureMask cpuFeaturesFrom(CpuidFunction cpuid, uint64_t xcr0) {
    uint32_t r[4];
    cpuid(r, 0, 0);
    const uint32_t maxLeaf = r[0];
    cpuid(r, 1, 0);
    const uint32_t ecx = r[2];
    const uint32_t edx = r[3];
    CpuFeatureMask m = 0;
    if (bit(edx, 23)) m |= kCpuMmx;
    if (bit(edx, 25)) m |= kCpuSse;
    if (bit(edx, 26)) m |= kCpuSse2;
    if (bit(ecx, 0)) m |= kCpuSse3;
    if (bit(ecx, 9)) m |= kCpuSsse3;
    if (bit(ecx, 22)) m |= kCpuMovbe;
    if (bit(ecx, 19)) m |= kCpuSse41;
    if (bit(ecx, 20)) m |= kCpuSse42;
    if (bit(ecx, 28)) m |= kCpuAvx;
    // The OS must have enabled XSAVE (bit 27), and XCR0 must have both bit 1 (XMM state) and bit 2
    // (YMM state) set. An XCR0 of 0x3 fails, because upper register halves would be lost on a
    // context switch.
    if (bit(ecx, 27) && bit(ecx, 28) && (xcr0 & 0x6) == 0x6) {
        m |= kCpuOsSavesYmm;
    }
    // Intel processors answer a leaf above the maximum with data of another leaf, so leaf 7 must
    // not be read without this check.
    if (maxLeaf >= 7) {
        cpuid(r, 7, 0);
        const uint32_t ebx = r[1];
        if (bit(ebx, 16)) m |= kCpuAvx512F;
        if (bit(ebx, 28)) m |= kCpuAvx512Cd;
        if (bit(ebx, 27)) m |= kCpuAvx512Er;
        if (bit(ebx, 26)) m |= kCpuAvx512Pf;
        if (bit(ebx, 30)) m |= kCpuAvx512Bw;
        if (bit(ebx, 17)) m |= kCpuAvx512Dq;
        if (bit(ebx, 31)) m |= kCpuAvx512Vl;
        // ecx still holds leaf 1 (bit 12 is FMA), while ebx is from leaf 7 (AVX2, BMI1, BMI2). The
        // group bit needs all four.
        if (bit(ecx, 12) && bit(ebx, 5) && bit(ebx, 3) && bit(ebx, 8)) {
            m |= kCpuAvx2Group;
        }
    }
    return m;
}

bool cpuIsGenuineIntelFrom(CpuidFunction cpuid) {
    uint32_t r[4];
    cpuid(r, 0, 0);
    // "Genu" "ineI" "ntel" in EBX, EDX, ECX.
    return r[1] == 0x756E6547u && r[3] == 0x49656E69u && r[2] == 0x6C65746Eu;
}

int32_t cpuDetectFeatures(CpuFeatureMask* out) {
    if (!featuresKnown.load(std::memory_order_acquire)) {
        // x86-64 always has CPUID.
        featureCache.store(cpuFeaturesFrom(&platform::cpuidQuery, platform::cpuReadXcr0()), std::memory_order_relaxed);
        // Released after the cache is written, so a thread that sees true through the acquire load
        // also sees the mask.
        featuresKnown.store(true, std::memory_order_release);
    }
    *out = featureCache.load(std::memory_order_relaxed);
    return 1;
}

// For mask 0xDF the 0x80 row matches and its required bits are present, giving SSE4.2 and status
// 0. Mask 0x80 alone gives the same level with kFftMissingFeatures.
FftStatus cpuSelectLevel(CpuFeatureMask mask, CpuLevel* level) {
    FftStatus status = 0;
    if ((mask & kAvxFamily) != 0 && (mask & kCpuOsSavesYmm) == 0) {
        mask &= ~kAvxFamily;
        status = kFftAvxNotSaved;
    }
    FftStatus choice = kFftNoFeatures;
    *level = kCpuLevelGeneric;
    for (const LevelRow& row : kLevelRows) {
        if ((mask & row.condition) == row.condition) {
            *level = row.level;
            choice = (mask & row.required) == row.required ? 0 : kFftMissingFeatures;
            break;
        }
    }
    // An unsaved AVX state is reported ahead of the row's own result, although the level still
    // comes from the reduced mask.
    return status != 0 ? status : choice;
}

FftStatus cpuDispatchInit() {
    CpuFeatureMask mask = 0;
    cpuDetectFeatures(&mask);
    CpuLevel level = kCpuLevelGeneric;
    const FftStatus status = cpuSelectLevel(mask, &level);
    // Stored before the vendor check, so a processor from another vendor still gets its detected
    // level and only the returned status differs.
    cpuLevelIndex.store(level, std::memory_order_relaxed);
    return cpuIsGenuineIntelFrom(&platform::cpuidQuery) ? status : kFftNotGenuineIntel;
}

int32_t cpuCurrentLevel() {
    const int32_t forced = forcedLevel.load(std::memory_order_relaxed);
    if (forced >= 0) {
        return forced;
    }
    int32_t level = cpuLevelIndex.load(std::memory_order_relaxed);
    if (level < 0) {
        cpuDispatchInit();
        level = cpuLevelIndex.load(std::memory_order_relaxed);
    }
    return level;
}

int32_t cpuSetLevelForTesting(int32_t level) {
    if (level < 0) {
        forcedLevel.store(-1, std::memory_order_relaxed);
        return cpuCurrentLevel();
    }
    // Reads the detected level rather than cpuCurrentLevel(), which would return an earlier forced
    // level and cap the new request at it.
    int32_t host = cpuLevelIndex.load(std::memory_order_relaxed);
    if (host < 0) {
        cpuDispatchInit();
        host = cpuLevelIndex.load(std::memory_order_relaxed);
    }
    // A level above the host's would run instructions this processor lacks.
    const int32_t forced = level < host ? level : host;
    forcedLevel.store(forced, std::memory_order_relaxed);
    return forced;
}

// The caller must have checked that leaf 2 exists. Gives -1 when no descriptor is known.
int32_t cpuCacheDescriptorLookup(CpuidFunction cpuid) {
    uint32_t r[4];
    cpuid(r, 2, 0);
    if ((r[0] & 0xFF) != 1) {
        return -1;
    }
    uint8_t bytes[16];
    int count = 0;
    for (int reg = 0; reg < 4; ++reg) {
        // A set top bit marks a register without valid descriptors.
        if ((r[reg] & 0x80000000u) != 0 || r[reg] == 0) {
            continue;
        }
        // The low byte of EAX is the call count tested above, not a descriptor, so at most 15
        // bytes are collected.
        for (int b = reg == 0 ? 1 : 0; b < 4; ++b) {
            bytes[count++] = static_cast<uint8_t>(r[reg] >> (8 * b));
        }
    }
    // The table is the outer loop so that size decides, not register order: with 0x43 and 0x7D
    // present, 0x7D is met first and gives 2 MiB.
    for (const CpuCacheDescriptor* entry = cpuCacheDescriptorTable; entry->descriptor != 0; ++entry) {
        for (int i = 0; i < count; ++i) {
            if (bytes[i] == (entry->descriptor & 0xFF)) {
                return static_cast<int32_t>(entry->size);
            }
        }
    }
    return -1;
}

FftStatus cpuLargestCacheFrom(CpuidFunction cpuid, int32_t* size) {
    uint32_t r[4];
    cpuid(r, 0, 0);
    const uint32_t maxLeaf = r[0];
    if (maxLeaf < 2 || !cpuIsGenuineIntelFrom(cpuid)) {
        *size = -1;
        return kFftNoFeatures;
    }
    int64_t largest = 0;
    if (maxLeaf < 4) {
        largest = cpuCacheDescriptorLookup(cpuid);
    } else {
        // Each subleaf describes one cache and type 0 ends the list; the bound of 32 stops the
        // loop if that end never comes.
        for (uint32_t sub = 0; sub < 32; ++sub) {
            cpuid(r, 4, sub);
            const uint32_t type = r[0] & 0x1F;
            if (type == 0) {
                break;
            }
            if (type == 2) {
                continue;  // instruction cache
            }
            // The fields hold values minus one: 7, 0, 63 and 63 mean 8 ways, 1 partition, 64-byte
            // lines and 64 sets, or 32768 bytes.
            const int64_t ways = ((r[1] >> 22) & 0x3FF) + 1;
            const int64_t partitions = ((r[1] >> 12) & 0x3FF) + 1;
            const int64_t line = (r[1] & 0xFFF) + 1;
            const int64_t sets = static_cast<int64_t>(r[2]) + 1;
            const int64_t bytes = ways * partitions * line * sets;
            if (bytes > largest) {
                largest = bytes;
            }
        }
    }
    // Also catches the -1 of a failed descriptor lookup.
    if (largest <= 0 || largest > INT32_MAX) {
        *size = 0;
        return kFftNoCacheInfo;
    }
    *size = static_cast<int32_t>(largest);
    return 0;
}

FftStatus cpuGetLargestCacheSize(int32_t* size) {
    if (size == nullptr) {
        return kFftNullPointer;
    }
    if (largestCacheStatus.load(std::memory_order_acquire) == 1) {
        int32_t found = -1;
        const FftStatus status = cpuLargestCacheFrom(&platform::cpuidQuery, &found);
        largestCacheSize.store(found, std::memory_order_relaxed);
        // The status goes last with release order, so a reader that no longer sees 1 finds the
        // matching size. Threads racing here repeat the same query.
        largestCacheStatus.store(status, std::memory_order_release);
    }
    const int32_t recorded = largestCacheSize.load(std::memory_order_relaxed);
    const FftStatus status = largestCacheStatus.load(std::memory_order_relaxed);
    *size = recorded >= 0 ? recorded : -1;
    return status;
}
