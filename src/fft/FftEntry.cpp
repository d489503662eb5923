// Entry points of the real FFT: the generic level's variants and the dispatch stubs that route every call
// to the variant of the chosen processor level.

#include <cstring>

#include "fft/FftInternal.h"
#include "fft/levels/LevelEntries.h"
#include "fft/levels/Levels.h"

namespace {

// Orders 0 to 5 have direct kernels, so up to 32 real samples are transformed without a complex
// stage.
constexpr int32_t kDirectLastOrder = 5;
// Order 6 is 64 real samples, handled as 32 complex points by the half-size kernels.
constexpr int32_t kHalfOrder = 6;
// Order 11 is 2048 real samples, that is 1024 complex points (complex order 10), which is also
// FftRadix4Plan::kMaxPoints.
constexpr int32_t kInCacheLastOrder = 11;

}  // namespace

// The record is tested first because the later tests read its id and its work size. The order
// shows in the status: a null src together with an invalid record gives -17, not -8.
FftStatus fftCheckTransformArguments(const FftRealSpec* spec, const float* src, const float* dst,
                                     const uint8_t* work) {
    if (spec == nullptr) {
        return kFftNullPointer;
    }
    if (spec->id != kFftSpecId) {
        return kFftBadSpec;
    }
    if (src == nullptr || dst == nullptr) {
        return kFftNullPointer;
    }
    // A null work buffer is accepted when the record needs none, which is why this test has to
    // follow the id check: workBufferSize means nothing in an unfinished record.
    if (work == nullptr && spec->workBufferSize > 0) {
        return kFftNullPointer;
    }
    return kFftOk;
}

// Call this only after fftCheckTransformArguments has passed, since it reads spec unchecked. The
// result can lie up to 63 bytes into the buffer. The record's workBufferSize leaves that slack
// out, so the caller's buffer must have the size from the size query, not the one in the record.
uint8_t* fftAlignWorkBuffer(const FftRealSpec* spec, uint8_t* work) {
    if (spec->workBufferSize <= 0) {
        return nullptr;
    }
    const uintptr_t p = reinterpret_cast<uintptr_t>(work);
    // The unsigned negation modulo 64 is the distance to the next multiple of 64. An address
    // ending in 0x10 gives 0x30, so the pointer moves 48 bytes; an aligned address gives 0 and
    // stays put.
    return work + ((0 - p) & 63);
}

namespace {

// The generic level's members for the shared entry points: its in-cache transform is the plain bit
// reversal and radix-4 passes.
struct GenericLevel {
    static constexpr CpuLevel kLevel = kCpuLevelGeneric;
    static constexpr int32_t kLastDirectOrder = kDirectLastOrder;
    static constexpr int32_t kLastHalfOrder = kHalfOrder;
    static constexpr int32_t kLastInCacheOrder = kInCacheLastOrder;

    // Bit reversal comes first and leaves the data in dst, so the radix-4 passes run in place
    // there. With distinct buffers the reordering doubles as the copy; with one buffer the
    // in-place variant is needed, because a plain copy would overwrite elements it has yet to
    // read.
    static void inCacheForward(const float* src, float* dst, int32_t n, const float* twiddles,
                               const int32_t* bitReverseTable, float*) {
        if (src == dst) {
            fftBitReverseInPlace_Generic(dst, n, bitReverseTable);
        } else {
            fftBitReverseCopy_Generic(src, dst, n, bitReverseTable);
        }
        fftComplexRadix4Forward_Generic(dst, n, twiddles);
    }
    // The unnamed source is not read: the complex input must already be in dst, where preInverse
    // writes its result. That is why only the in-place bit reversal is used here.
    static void inCacheInverse(const float*, float* dst, int32_t n, const float* twiddles,
                               const int32_t* bitReverseTable, float*) {
        fftBitReverseInPlace_Generic(dst, n, bitReverseTable);
        fftComplexRadix4Inverse_Generic(dst, n, twiddles);
    }
    static FftStatus scale(float factor, float* data, int32_t count) { return fftScale_Generic(factor, data, count); }
    static void postForward(float* data, int32_t n, int32_t direction, const float* table) {
        fftRealPostForward_Generic(data, n, direction, table);
    }
    static void preInverse(const float* src, float* dst, int32_t n, int32_t direction, const float* table) {
        fftRealPreInverse_Generic(src, dst, n, direction, table);
    }
    static void largeForward(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work) {
        fftComplexLargeForward_Generic(spec, src, dst, m, work);
    }
    // The large inverse kernel takes separate source and destination pointers; passing data twice
    // runs it in place, matching inCacheInverse, which also works on data already in the
    // destination.
    static void largeInverse(const FftRealSpec* spec, float* data, int32_t m, uint8_t* work) {
        fftComplexLargeInverse_Generic(spec, data, data, m, work);
    }
};

}  // namespace

FftStatus fftForwardRealToCcs_Generic(const float* src, float* dst, const FftRealSpec* spec, uint8_t* workBuffer) {
    return entries::forward<GenericLevel>(src, dst, spec, workBuffer);
}

FftStatus fftInverseCcsToReal_Generic(const float* src, float* dst, const FftRealSpec* spec, uint8_t* workBuffer) {
    return entries::inverse<GenericLevel>(src, dst, spec, workBuffer);
}

// Relies on the out-of-place entry accepting src equal to dst. The buffer must hold N + 2 floats,
// because the spectrum is two floats longer than the samples.
FftStatus fftForwardRealToCcsInPlace_Generic(float* srcDst, const FftRealSpec* spec, uint8_t* workBuffer) {
    return fftForwardRealToCcs_Generic(srcDst, srcDst, spec, workBuffer);
}

FftStatus fftInverseCcsToRealInPlace_Generic(float* srcDst, const FftRealSpec* spec, uint8_t* workBuffer) {
    return fftInverseCcsToReal_Generic(srcDst, srcDst, spec, workBuffer);
}

namespace {

using TransformFn = FftStatus (*)(const float*, float*, const FftRealSpec*, uint8_t*);
using InPlaceFn = FftStatus (*)(float*, const FftRealSpec*, uint8_t*);
using GetSizeFn = FftStatus (*)(int32_t, int32_t, int32_t, int32_t*, int32_t*, int32_t*);
using InitFn = FftStatus (*)(FftRealSpec**, int32_t, int32_t, int32_t, uint8_t*, uint8_t*);

// What one level dispatches to. Records and transforms always come from the same level: the set-up
// and the transforms of a level are switched together, here and nowhere else.
struct LevelVariants {
    TransformFn forward;
    TransformFn inverse;
    InPlaceFn forwardInPlace;
    InPlaceFn inverseInPlace;
    // The size query belongs to the same row as init because table sizes differ by level: a block
    // measured by one level may be too small for the tables another level lays out.
    GetSizeFn getSize;
    InitFn init;
};

// The initialisers are positional and must follow the field order of LevelVariants. Forward and
// inverse have the same function type, so swapping them would still compile and silently exchange
// the two directions.
constexpr LevelVariants kGenericVariants{fftForwardRealToCcs_Generic,
                                         fftInverseCcsToReal_Generic,
                                         fftForwardRealToCcsInPlace_Generic,
                                         fftInverseCcsToRealInPlace_Generic,
                                         fftRealGetSize_Generic,
                                         fftRealInit_Generic};
constexpr LevelVariants kSse2Variants{fftForwardRealToCcs_Sse2,
                                      fftInverseCcsToReal_Sse2,
                                      fftForwardRealToCcsInPlace_Sse2,
                                      fftInverseCcsToRealInPlace_Sse2,
                                      fftRealGetSize_Sse2,
                                      fftRealInit_Sse2};
constexpr LevelVariants kSsse3Variants{fftForwardRealToCcs_Ssse3,
                                       fftInverseCcsToReal_Ssse3,
                                       fftForwardRealToCcsInPlace_Ssse3,
                                       fftInverseCcsToRealInPlace_Ssse3,
                                       fftRealGetSize_Ssse3,
                                       fftRealInit_Ssse3};
constexpr LevelVariants kSse42Variants{fftForwardRealToCcs_Sse42,
                                       fftInverseCcsToReal_Sse42,
                                       fftForwardRealToCcsInPlace_Sse42,
                                       fftInverseCcsToRealInPlace_Sse42,
                                       fftRealGetSize_Sse42,
                                       fftRealInit_Sse42};
constexpr LevelVariants kAvxVariants{fftForwardRealToCcs_Avx,
                                     fftInverseCcsToReal_Avx,
                                     fftForwardRealToCcsInPlace_Avx,
                                     fftInverseCcsToRealInPlace_Avx,
                                     fftRealGetSize_Avx,
                                     fftRealInit_Avx};
constexpr LevelVariants kAvx2Variants{fftForwardRealToCcs_Avx2,
                                      fftInverseCcsToReal_Avx2,
                                      fftForwardRealToCcsInPlace_Avx2,
                                      fftInverseCcsToRealInPlace_Avx2,
                                      fftRealGetSize_Avx2,
                                      fftRealInit_Avx2};

// The one place where a level is switched on.
constexpr LevelVariants kLevelVariants[kCpuLevelCount] = {
    kGenericVariants,  // Generic
    kSse2Variants,     // Sse2
    kSsse3Variants,    // Ssse3
    kSse42Variants,    // Sse42
    kAvxVariants,      // Avx
    kAvx2Variants,     // Avx2
};

// Picks one column out of kLevelVariants through a member pointer, giving each entry point its own
// array indexed by level. For example, with &LevelVariants::inverse, slot 4 holds
// fftInverseCcsToReal_Avx.
template <typename F>
constexpr FftDispatchTable<F> dispatchTable(F LevelVariants::*slot) {
    FftDispatchTable<F> table{};
    for (int level = 0; level < kCpuLevelCount; ++level) {
        table.variants[level] = kLevelVariants[level].*slot;
    }
    return table;
}

// These tables are compile-time constants, so the stubs can be called from other static
// initialisers without depending on initialisation order.
constexpr FftDispatchTable<TransformFn> kForwardTable = dispatchTable(&LevelVariants::forward);
constexpr FftDispatchTable<TransformFn> kInverseTable = dispatchTable(&LevelVariants::inverse);
constexpr FftDispatchTable<InPlaceFn> kForwardInPlaceTable = dispatchTable(&LevelVariants::forwardInPlace);
constexpr FftDispatchTable<InPlaceFn> kInverseInPlaceTable = dispatchTable(&LevelVariants::inverseInPlace);
constexpr FftDispatchTable<GetSizeFn> kGetSizeTable = dispatchTable(&LevelVariants::getSize);
constexpr FftDispatchTable<InitFn> kInitTable = dispatchTable(&LevelVariants::init);

// The blocks fftInitAllOrders allocated, so that it releases only its own records.
uint8_t* ownBlocks[kFftLastOrder + 1] = {};

}  // namespace

// cpuCurrentLevel runs the detection first when needed, so an early call still finds a valid
// index. The record must have been built at the level in force now, as its tables are laid out for
// that level's kernels.
FftStatus fftForwardRealToCcs(const float* src, float* dst, const FftRealSpec* spec, uint8_t* workBuffer) {
    return kForwardTable.variants[cpuCurrentLevel()](src, dst, spec, workBuffer);
}

FftStatus fftInverseCcsToReal(const float* src, float* dst, const FftRealSpec* spec, uint8_t* workBuffer) {
    return kInverseTable.variants[cpuCurrentLevel()](src, dst, spec, workBuffer);
}

FftStatus fftForwardRealToCcsInPlace(float* srcDst, const FftRealSpec* spec, uint8_t* workBuffer) {
    return kForwardInPlaceTable.variants[cpuCurrentLevel()](srcDst, spec, workBuffer);
}

FftStatus fftInverseCcsToRealInPlace(float* srcDst, const FftRealSpec* spec, uint8_t* workBuffer) {
    return kInverseInPlaceTable.variants[cpuCurrentLevel()](srcDst, spec, workBuffer);
}

// The answer holds for the current level only. The level must not change between this query and
// the fftRealInit call that uses the sizes.
FftStatus fftRealGetSize(int32_t order, int32_t flag, int32_t hint, int32_t* specSize, int32_t* initBufferSize,
                         int32_t* workBufferSize) {
    return kGetSizeTable.variants[cpuCurrentLevel()](order, flag, hint, specSize, initBufferSize, workBufferSize);
}

FftStatus fftRealInit(FftRealSpec** specOut, int32_t order, int32_t flag, int32_t hint, uint8_t* specMemory,
                      uint8_t* initBuffer) {
    return kInitTable.variants[cpuCurrentLevel()](specOut, order, flag, hint, specMemory, initBuffer);
}

FftRealSpec* fftSpecByOrder[kFftLastOrder + 1] = {};
int32_t fftMaxWorkBufferSize = 0;

bool fftInitAllOrders() {
    // This comes before any size query, so that sizes and records belong to the detected level.
    // The status is dropped because it can only be a warning; a level is chosen in any case.
    cpuDispatchInit();
    bool ok = true;
    int32_t maxWork = 0;
    for (int32_t order = kFftFirstOrder; order <= kFftLastOrder; ++order) {
        int32_t specSize = 0;
        int32_t initSize = 0;
        int32_t workSize = 0;
        // A failed order does not stop the loop: the remaining orders are still built, and the
        // false result reports the gap.
        if (fftRealGetSize(order, kFftScaleInverse, 1, &specSize, &initSize, &workSize) != kFftOk) {
            ok = false;
            continue;
        }
        // The maximum is updated before existing records are skipped, so a repeated call arrives
        // at the same value instead of 0.
        if (workSize > maxWork) {
            maxWork = workSize;
        }
        // A record already in the slot is kept and not entered in ownBlocks, so
        // fftReleaseAllOrders leaves it alone unless an earlier call here built it.
        if (fftSpecByOrder[order] != nullptr) {
            continue;
        }
        auto* block = static_cast<uint8_t*>(alignedMalloc(specSize));
        auto* init = initSize > 0 ? static_cast<uint8_t*>(alignedMalloc(initSize)) : nullptr;
        FftRealSpec* spec = nullptr;
        // Short-circuit evaluation keeps fftRealInit from running unless every buffer it needs was
        // allocated.
        if (block == nullptr || (initSize > 0 && init == nullptr) ||
            fftRealInit(&spec, order, kFftScaleInverse, 1, block, init) != kFftOk) {
            alignedFreeCore(block);
            ok = false;
        } else {
            fftSpecByOrder[order] = spec;
            // The block address is kept separately because the record starts at the first
            // 64-aligned address inside the block; memory must be freed through the block, not
            // through spec.
            ownBlocks[order] = block;
        }
        // The init buffer is scratch for the set-up alone, so it is released after success as well
        // as after failure.
        alignedFreeCore(init);
    }
    // Written even when some order failed; it then covers the orders whose size query succeeded.
    fftMaxWorkBufferSize = maxWork;
    return ok;
}

// No transform may still be using these records. Emptied slots make a second call do nothing and
// let fftInitAllOrders build the records again. fftMaxWorkBufferSize keeps its value.
void fftReleaseAllOrders() {
    for (int32_t order = kFftFirstOrder; order <= kFftLastOrder; ++order) {
        if (ownBlocks[order] != nullptr) {
            fftSpecByOrder[order] = nullptr;
            alignedFreeCore(ownBlocks[order]);
            ownBlocks[order] = nullptr;
        }
    }
}
