#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "LevelTestSupport.h"
#include "fft/AlignedAllocTesting.h"
#include "fft/FftInternal.h"

namespace {

struct SelectRow {
    CpuFeatureMask mask;
    CpuLevel level;
    FftStatus status;
};

constexpr CpuFeatureMask kBase = 0x1DF | kCpuOsSavesYmm;  // MMX..SSE4.2, AVX, YMM saved

TEST(CpuSelectLevel, TableOfSyntheticMasks) {
    const SelectRow rows[] = {
        {kBase | kCpuAvx2Group, kCpuLevelAvx2, 0},
        {kBase | kCpuAvx2Group | 0x7300000, kCpuLevelAvx2, 0},
        {kBase | 0x7300000, kCpuLevelAvx2, kFftMissingFeatures},  // AVX-512 without the AVX2 group
        {kBase | kCpuAvx2Group | 0xF00000, kCpuLevelAvx2, 0},
        {kBase, kCpuLevelAvx, 0},
        // AVX and AVX2 reported, YMM state not saved: ignored, SSE4.2 chosen.
        {0xDF | kCpuAvx | kCpuAvx2Group, kCpuLevelSse42, kFftAvxNotSaved},
        {0xDF, kCpuLevelSse42, 0},
        {0x5F, kCpuLevelSsse3, 0},                 // SSE4.1 without SSE4.2
        {0x1F | kCpuMovbe, kCpuLevelSsse3, 0},     // MOVBE with SSSE3, no SSE4.1
        {0xF | kCpuMovbe, kCpuLevelSsse3, kFftMissingFeatures},  // MOVBE without SSSE3
        {0x1F, kCpuLevelSsse3, 0},
        {0xF, kCpuLevelSse2, 0},
        {0x7, kCpuLevelSse2, 0},                   // SSE2 without SSE3
        {0x3, kCpuLevelGeneric, 0},
        {0x2, kCpuLevelGeneric, kFftMissingFeatures},  // SSE without MMX
        {0x0, kCpuLevelGeneric, kFftNoFeatures},
        {0x1, kCpuLevelGeneric, kFftNoFeatures},
        {0xDF | 0x40, kCpuLevelSse42, 0},
        {0x9F, kCpuLevelSse42, kFftMissingFeatures},  // SSE4.2 without SSE4.1
    };
    for (const SelectRow& row : rows) {
        CpuLevel level = static_cast<CpuLevel>(-1);
        EXPECT_EQ(cpuSelectLevel(row.mask, &level), row.status) << std::hex << row.mask;
        EXPECT_EQ(level, row.level) << std::hex << row.mask;
    }
}

// A synthetic processor for the CPUID probes.
struct FakeCpu {
    uint32_t maxLeaf = 7;
    bool intel = true;
    uint32_t leaf1Ecx = 0;
    uint32_t leaf1Edx = 0;
    uint32_t leaf7Ebx = 0;
    uint32_t leaf2[4] = {};
    uint32_t leaf4[4][4] = {};  // subleaves, EAX EBX ECX EDX
};
FakeCpu fake;

void fakeCpuid(uint32_t out[4], uint32_t leaf, uint32_t subleaf) {
    std::memset(out, 0, 16);
    if (leaf > fake.maxLeaf) {
        return;
    }
    switch (leaf) {
        case 0:
            out[0] = fake.maxLeaf;
            out[1] = fake.intel ? 0x756E6547u : 0x68747541u;
            out[3] = fake.intel ? 0x49656E69u : 0x69746E65u;
            out[2] = fake.intel ? 0x6C65746Eu : 0x444D4163u;
            break;
        case 1:
            out[2] = fake.leaf1Ecx;
            out[3] = fake.leaf1Edx;
            break;
        case 2:
            std::memcpy(out, fake.leaf2, 16);
            break;
        case 4:
            if (subleaf < 4) {
                std::memcpy(out, fake.leaf4[subleaf], 16);
            }
            break;
        case 7:
            out[1] = fake.leaf7Ebx;
            break;
        default:
            break;
    }
}

// A modern processor: MMX, SSE, SSE2 (EDX 23, 25, 26); SSE3, SSSE3, FMA, SSE4.1, SSE4.2, MOVBE,
// OSXSAVE, AVX (ECX 0, 9, 12, 19, 20, 22, 27, 28); AVX2, BMI1, BMI2 (leaf 7 EBX 5, 3, 8).
void setModernCpu() {
    fake = FakeCpu{};
    fake.leaf1Edx = (1u << 23) | (1u << 25) | (1u << 26);
    fake.leaf1Ecx = 1u | (1u << 9) | (1u << 12) | (1u << 19) | (1u << 20) | (1u << 22) | (1u << 27) | (1u << 28);
    fake.leaf7Ebx = (1u << 5) | (1u << 3) | (1u << 8);
}

TEST(CpuFeatures, DetectedFromCpuidAndXcr0) {
    setModernCpu();
    EXPECT_EQ(cpuFeaturesFrom(fakeCpuid, 0x7), 0x83FFu);
    // The operating system does not save the YMM state.
    EXPECT_EQ(cpuFeaturesFrom(fakeCpuid, 0x3), 0x81FFu);
    CpuLevel level;
    EXPECT_EQ(cpuSelectLevel(cpuFeaturesFrom(fakeCpuid, 0x3), &level), kFftAvxNotSaved);
    EXPECT_EQ(level, kCpuLevelSse42);
    // Below leaf 7 there are no leaf-7 bits, so at most the AVX level.
    fake.maxLeaf = 6;
    EXPECT_EQ(cpuSelectLevel(cpuFeaturesFrom(fakeCpuid, 0x7), &level), 0);
    EXPECT_EQ(level, kCpuLevelAvx);
    // AVX-512 F, CD, BW, DQ, VL.
    fake.maxLeaf = 7;
    fake.leaf7Ebx |= (1u << 16) | (1u << 28) | (1u << 30) | (1u << 17) | (1u << 31);
    EXPECT_EQ(cpuFeaturesFrom(fakeCpuid, 0x7) & 0x7F00000, 0x7300000u);
    EXPECT_TRUE(cpuIsGenuineIntelFrom(fakeCpuid));
    fake.intel = false;
    EXPECT_FALSE(cpuIsGenuineIntelFrom(fakeCpuid));
}

TEST(CpuFeatures, LargestCacheFromLeaf4IgnoresInstructionCaches) {
    setModernCpu();
    auto cache = [](uint32_t type, uint32_t ways, uint32_t line, uint32_t sets, uint32_t* r) {
        r[0] = type;
        r[1] = ((ways - 1) << 22) | ((line - 1) & 0xFFF);
        r[2] = sets - 1;
    };
    cache(1, 8, 64, 64, fake.leaf4[0]);      // 32 KiB data
    cache(2, 16, 64, 8192, fake.leaf4[1]);   // 8 MiB instruction (ignored)
    cache(3, 16, 64, 2048, fake.leaf4[2]);   // 2 MiB unified
    int32_t size = 0;
    EXPECT_EQ(cpuLargestCacheFrom(fakeCpuid, &size), 0);
    EXPECT_EQ(size, 2 * 1024 * 1024);
    // Leaf 2 or 3 only: the descriptor table (0x49 is 4 MiB, 0x43 512 KiB; the larger wins).
    fake.maxLeaf = 3;
    fake.leaf2[0] = 0x00430001;
    fake.leaf2[1] = 0x49;
    EXPECT_EQ(cpuLargestCacheFrom(fakeCpuid, &size), 0);
    EXPECT_EQ(size, 4 * 1024 * 1024);
    fake.leaf2[1] = 0x80000049;  // bit 31: no descriptors in this register
    EXPECT_EQ(cpuLargestCacheFrom(fakeCpuid, &size), 0);
    EXPECT_EQ(size, 512 * 1024);
    fake.leaf2[0] = 0x0D2C0001;
    fake.leaf2[1] = 0;
    EXPECT_EQ(cpuLargestCacheFrom(fakeCpuid, &size), kFftNoCacheInfo);
    EXPECT_EQ(size, 0);
    fake.intel = false;
    EXPECT_EQ(cpuLargestCacheFrom(fakeCpuid, &size), kFftNoFeatures);
    EXPECT_EQ(size, -1);
    fake.intel = true;
    fake.maxLeaf = 1;
    EXPECT_EQ(cpuLargestCacheFrom(fakeCpuid, &size), kFftNoFeatures);
}

TEST(CpuFeatures, LargestCacheOfThisMachineIsRecordedOnce) {
    int32_t first = 0;
    int32_t second = 0;
    const FftStatus status = cpuGetLargestCacheSize(&first);
    EXPECT_EQ(cpuGetLargestCacheSize(&second), status);
    EXPECT_EQ(first, second);
    EXPECT_EQ(cpuGetLargestCacheSize(nullptr), kFftNullPointer);
}

TEST(CpuDispatch, InitChoosesALevelAndTheOverrideForcesOne) {
    const FftStatus status = cpuDispatchInit();
    EXPECT_TRUE(status == 0 || status == kFftNotGenuineIntel || status == kFftMissingFeatures) << status;
    // x86-64 always has SSE2, so the generic level is never chosen by itself.
    EXPECT_GE(cpuLevelIndex.load(), kCpuLevelSse2);
    EXPECT_EQ(cpuCurrentLevel(), cpuLevelIndex.load());
    cpuSetLevelForTesting(kCpuLevelGeneric);
    EXPECT_EQ(cpuCurrentLevel(), kCpuLevelGeneric);
    cpuSetLevelForTesting(-1);
    EXPECT_EQ(cpuCurrentLevel(), cpuLevelIndex.load());
}

// A forced level above the processor's would run instructions it lacks: the processor's own level runs
// instead, on this machine and on one that stops at Sse2 (its detected level stood in for).
TEST(CpuDispatch, ForcedLevelNeverExceedsTheProcessors) {
    cpuDispatchInit();
    const int32_t detected = cpuLevelIndex.load();
    for (int32_t host : {int32_t{kCpuLevelSse2}, detected}) {
        cpuLevelIndex.store(host);
        for (int32_t level = kCpuLevelGeneric; level <= kCpuLevelCount; ++level) {
            SCOPED_TRACE(testing::Message() << "host " << host << " level " << level);
            const int32_t expected = level < host ? level : host;
            EXPECT_EQ(cpuSetLevelForTesting(level), expected);
            EXPECT_EQ(cpuCurrentLevel(), expected);
        }
        // The dispatched set-up follows: its size query is the host level's.
        cpuSetLevelForTesting(kCpuLevelAvx2);
        int32_t sizes[3];
        int32_t levelSizes[3];
        EXPECT_EQ(fftRealGetSize(20, kFftScaleInverse, 1, &sizes[0], &sizes[1], &sizes[2]), kFftOk);
        using SizeQuery = FftStatus (*)(int32_t, int32_t, int32_t, int32_t*, int32_t*, int32_t*);
        const SizeQuery queries[kCpuLevelCount] = {fftRealGetSize_Generic, fftRealGetSize_Sse2,
                                                   fftRealGetSize_Ssse3,   fftRealGetSize_Sse42,
                                                   fftRealGetSize_Avx,     fftRealGetSize_Avx2};
        EXPECT_EQ(queries[host](20, kFftScaleInverse, 1, &levelSizes[0], &levelSizes[1], &levelSizes[2]), kFftOk);
        EXPECT_EQ(std::vector<int32_t>(sizes, sizes + 3), std::vector<int32_t>(levelSizes, levelSizes + 3));
    }
    cpuLevelIndex.store(detected);
    EXPECT_EQ(cpuSetLevelForTesting(-1), detected);
    EXPECT_EQ(cpuCurrentLevel(), detected);
}

TEST(CpuDispatch, EveryLevelTransformsThroughTheDispatchedEntries) {
    for (int level = 0; level < kCpuLevelCount; ++level) {
        if (!hostRuns(level)) {
            continue;  // a level's own transforms need its instructions
        }
        cpuSetLevelForTesting(level);
        int32_t specSize, initSize, workSize;
        ASSERT_EQ(fftRealGetSize(10, kFftScaleInverse, 1, &specSize, &initSize, &workSize), kFftOk);
        auto* block = static_cast<uint8_t*>(alignedMalloc(specSize));
        std::vector<uint8_t> work(static_cast<size_t>(workSize));
        FftRealSpec* spec = nullptr;
        ASSERT_EQ(fftRealInit(&spec, 10, kFftScaleInverse, 1, block, nullptr), kFftOk);
        float buf[1026];
        for (int i = 0; i < 1024; ++i) {
            buf[i] = static_cast<float>(i % 7) - 3.0f;
        }
        float copy[1024];
        std::memcpy(copy, buf, sizeof copy);
        ASSERT_EQ(fftForwardRealToCcsInPlace(buf, spec, work.data()), kFftOk);
        ASSERT_EQ(fftInverseCcsToRealInPlace(buf, spec, work.data()), kFftOk);
        for (int i = 0; i < 1024; ++i) {
            ASSERT_NEAR(buf[i], copy[i], 1e-5) << level;
        }
        alignedFree(block);
    }
    cpuSetLevelForTesting(-1);
}

// ---- Aligned allocator ----

size_t lastRequest = 0;
void* heapBlock = nullptr;
int frees = 0;
void* recordingAlloc(size_t n) {
    lastRequest = n;
    return nullptr;  // refuse: the request size is what the test looks at
}
void* servingAlloc(size_t n) {
    lastRequest = n;
    heapBlock = std::malloc(n);
    return heapBlock;
}
void countingFree(void* p) {
    EXPECT_EQ(p, heapBlock);
    ++frees;
    std::free(p);
}

TEST(AlignedAlloc, EdgeCases) {
    void* one = alignedMalloc(1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(one) & 63, 0u);
    static_cast<uint8_t*>(one)[0] = 1;
    alignedFree(one);
    EXPECT_EQ(alignedMalloc(0), nullptr);
    EXPECT_EQ(alignedMalloc(-5), nullptr);
    EXPECT_EQ(alignedMallocCore(INT32_MIN), nullptr);
    alignedFree(nullptr);
    alignedFreeCore(nullptr);

    alignedAllocSetHeapForTesting(recordingAlloc, nullptr);
    lastRequest = 0;
    EXPECT_EQ(alignedMalloc(kAlignedMallocLimit - 1), nullptr);
    EXPECT_EQ(lastRequest, static_cast<size_t>(INT32_MAX));
    lastRequest = 0;
    EXPECT_EQ(alignedMalloc(kAlignedMallocLimit), nullptr);
    EXPECT_EQ(lastRequest, 0u);  // refused without asking the heap
    EXPECT_EQ(alignedMalloc(INT32_MAX), nullptr);
    EXPECT_EQ(lastRequest, 0u);

    // The heap pointer sits in the word before the block and goes back to the heap on release.
    alignedAllocSetHeapForTesting(servingAlloc, countingFree);
    for (int32_t size : {1, 63, 64, 100, 4096}) {
        frees = 0;
        void* block = size % 2 == 0 ? alignedMalloc(size) : alignedMallocCore(size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(lastRequest, static_cast<size_t>(size) + 72);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) & 63, 0u);
        void* stored;
        std::memcpy(&stored, static_cast<uint8_t*>(block) - sizeof(void*), sizeof stored);
        EXPECT_EQ(stored, heapBlock);
        const auto gap = static_cast<uint8_t*>(block) - static_cast<uint8_t*>(heapBlock);
        EXPECT_GE(gap, 8);
        EXPECT_LE(gap, 71);
        std::memset(block, 0x5A, static_cast<size_t>(size));  // the whole block is inside the request
        if (size % 2 == 0) {
            alignedFree(block);
        } else {
            alignedFreeCore(block);
        }
        EXPECT_EQ(frees, 1);
    }
    alignedAllocSetHeapForTesting(nullptr, nullptr);
}

}  // namespace
