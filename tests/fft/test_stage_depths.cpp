#include <gtest/gtest.h>

#include "LevelTestSupport.h"
#include "SetupTestSupport.h"
#include "fft/FftInternal.h"
#include "fft/levels/Levels.h"

namespace {

struct DepthLevel {
    int32_t level;
    int32_t splitRow;  // the Avx2 level builds by the Avx row
    int32_t lastInCacheM;
    SetupSizeFn getSize;
    SetupInitFn init;
};

const DepthLevel kDepthLevels[] = {
    {kCpuLevelSse2, kCpuLevelSse2, 15, fftRealGetSize_Sse2, fftRealInit_Sse2},
    {kCpuLevelSsse3, kCpuLevelSsse3, 17, fftRealGetSize_Ssse3, fftRealInit_Ssse3},
    {kCpuLevelSse42, kCpuLevelSse42, 17, fftRealGetSize_Sse42, fftRealInit_Sse42},
    {kCpuLevelAvx, kCpuLevelAvx, 18, fftRealGetSize_Avx, fftRealInit_Avx},
    {kCpuLevelAvx2, kCpuLevelAvx, 18, fftRealGetSize_Avx2, fftRealInit_Avx2},
};

// The count is not vacuous: rows left above a short in-cache range would need a fourth depth, and a split
// of 0 above it would never end.
static_assert(fftFourStepDepths(kCpuLevelSse2, 15, 24) == 2);
static_assert(fftFourStepDepths(kCpuLevelSse2, 15, 15) == 0);
static_assert(!fftStageDepthsFit(kCpuLevelSse2, 6, 29));
static_assert(fftFourStepDepths(kCpuLevelAvx, 10, 15) == kFftStageDepths + 1);

int32_t depthsInRecord(const FftRealSpec& spec) {
    int32_t depths = 0;
    for (uint32_t offset : spec.stageMatrices) {
        depths += offset != 0 ? 1 : 0;
    }
    return depths;
}

// The bound each level asserts at compile time counts the depths by the rule its set-up follows: every
// order up to 29 fits the record, and where a record is cheap to build (up to order 20, past the first
// order of every level with a four-step depth) the set-up fills exactly the counted stage matrices. The
// first order with two depths (25 at the Sse2 level, counted above) is built in the Sse2 set-up tests.
TEST(FourStepDepths, EveryOrderFitsAndTheSetUpFillsTheCountedDepths) {
    for (const DepthLevel& l : kDepthLevels) {
        for (int32_t order = 1; order <= 29; ++order) {
            SCOPED_TRACE(testing::Message() << "level " << l.level << " order " << order);
            const int32_t counted = fftFourStepDepths(l.splitRow, l.lastInCacheM, order - 1);
            EXPECT_LE(counted, kFftStageDepths);
            if (order > 20 || !hostRuns(l.level)) {
                continue;
            }
            SetupRecord record(l.getSize, l.init, order, kFftScaleInverse);
            ASSERT_EQ(record.status, kFftOk);
            EXPECT_EQ(depthsInRecord(*record.spec), counted);
        }
    }
}

}  // namespace
