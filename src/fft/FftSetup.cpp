/*
 * Computes how many bytes a real transform needs for its spec, init and work buffers, and builds
 * the generic spec in memory the caller supplies. A spec is a 64-byte aligned record followed by
 * its tables, which the record finds by byte offset. The size functions and the builders walk the
 * same order limits and split table, so a change to a table's layout must be made on both sides. A
 * caller asks for the sizes, allocates, then runs the init with the same order. The init clears
 * the record and picks a quarter-wave sine table, then derives the complex tables and the two
 * real-split tables from it.
 */
#include <cmath>
#include <cstring>

#include "fft/FftInternal.h"
#include "fft/MemoryPrimitives.h"
#include "fft/VectorMath.h"

namespace {

constexpr int32_t kMaxOrder = 30;
constexpr int32_t kRecordBytes = static_cast<int32_t>(sizeof(FftRealSpec));

// Rounds up to a multiple of 64: 65 becomes 128, while 64 stays 64.
constexpr int64_t r64(int64_t x) {
    return (x + 63) & ~int64_t{63};
}

// Moves a pointer forward by at most 63 bytes. It is used on the caller's buffers, which need not
// be aligned, and after each table to find the start of the next.
uint8_t* align64(uint8_t* p) {
    const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t{63};
    return reinterpret_cast<uint8_t*>(a);
}

// The pointer must not lie before the record. The offset fits in 32 bits because realGetSizeAt
// refuses any spec larger than INT32_MAX bytes.
uint32_t offsetIn(const FftRealSpec* rec, const uint8_t* p) {
    return static_cast<uint32_t>(p - reinterpret_cast<const uint8_t*>(rec));
}

// Where each level switches paths (orders are real orders, m complex orders).
struct LevelLimits {
    int32_t highestOrder;
    // Up to this order the spec is the record alone, with no tables and no init or work buffer.
    int32_t lastDirectOrder;
    // Up to this order only the two real-split tables are built, with no bit-reversal or twiddle
    // tables.
    int32_t lastHalfOrder;
    int32_t firstInCacheM;
    // Largest complex order served by one bit-reversal table and one twiddle table; above it the
    // sizes come from the large scheme.
    int32_t lastInCacheM;
    // From this real order on, the split table is stored as a fine and a coarse part. The generic
    // value must agree with the literal 19 in the real table builders and with kTwoLevelPoints in
    // the split code, which counts complex points: 2^18 = 262144.
    int32_t twoLevelOrder;
    int32_t tiledM;  // above every order: no tiled tables
    // Whether the in-cache path also asks for a work buffer of one whole complex transform.
    bool inCacheWork;
};

// Rows are indexed by the CPU level constants, so their order must follow those constants.
constexpr LevelLimits kLimits[kCpuLevelCount] = {
    {28, 5, 6, 6, 10, 19, 99, false},  // Generic
    {29, 4, 6, 6, 15, 19, 17, true},   // Sse2
    {29, 4, 6, 6, 17, 19, 19, true},   // Ssse3
    {29, 4, 6, 6, 17, 20, 19, true},   // Sse42
    {29, 4, 7, 7, 18, 18, 19, true},   // Avx
    {29, 4, 7, 7, 18, 18, 19, true},   // Avx2
};

// Byte counts are kept in 64 bits so that the sums for the largest orders can pass INT32_MAX and
// be rejected at the end instead of wrapping.
struct Sizes {
    int64_t spec = 0;
    int64_t init = 0;
    int64_t work = 0;
};

// Follows the same three cases as fftBuildLargeStage_Generic: segments of up to 1024 points,
// block-scheme segments, or another split. Each depth then adds its own column twiddles and
// matrix.
Sizes complexStepGeneric(int32_t k) {
    const int32_t s = fftSplitOrderTable[kCpuLevelGeneric][k];
    const int32_t e = k - s;
    const int64_t bigS = int64_t{1} << s;
    Sizes inner;
    if (e <= 10) {
        inner.spec = r64(8 * (int64_t{1} << e) + 8);
    } else if (fftSplitOrderTable[kCpuLevelGeneric][e] == 0) {
        // A quarter of the segment's points as 8-byte join twiddles, plus 8256 bytes, which equals
        // r64(8 * 1024 + 8), the room the case above gives for e = 10.
        inner.spec = r64(8 * (int64_t{1} << e) / 4) + 8256;
    } else {
        inner = complexStepGeneric(e);
    }
    // The matrix holds one 8-byte complex factor for each of the 2^k points.
    inner.spec += r64(8 * bigS + 8) + 8 * (int64_t{1} << k);
    inner.init += r64(4 * (bigS / 4 + 1)) + 32 * bigS;
    // Work is a maximum and not a sum, because nested steps use the buffer one after another. Four
    // columns of bigS complex values take 4 * 8 * bigS bytes.
    if (inner.work < 32 * bigS) {
        inner.work = 32 * bigS;
    }
    return inner;
}

// Sizes the split for the other levels, recursing until a segment fits in cache. The split table
// must hold a positive entry for each order above lastInCacheM, otherwise e would equal k and the
// recursion would not end.
Sizes complexStepLevel(int32_t level, int32_t k) {
    const int32_t s = fftSplitOrderTable[level][k];
    const int32_t b = fftBlockOrderTable[level][k];
    const int32_t e = k - s;
    Sizes inner;
    if (e <= kLimits[level].lastInCacheM) {
        inner.spec = r64(8 * (int64_t{1} << e) + 8);
        inner.work = r64(8 * (int64_t{1} << e));
    } else {
        inner = complexStepLevel(level, e);
    }
    inner.spec += 8 * (int64_t{1} << (k - 1));
    if (inner.work < 8 * (int64_t{1} << b)) {
        inner.work = 8 * (int64_t{1} << b);
    }
    return inner;
}

FftStatus realGetSizeAt(int32_t level, int32_t order, int32_t flag, int32_t* specSize, int32_t* initSize,
                        int32_t* workSize) {
    // The unsigned comparison also catches negative orders: -1 becomes 4294967295. The order must
    // be known to be in range before it is used in a shift or as a table index.
    if (static_cast<uint32_t>(order) > static_cast<uint32_t>(kMaxOrder)) {
        return kFftBadOrder;
    }
    if (specSize == nullptr || initSize == nullptr || workSize == nullptr) {
        return kFftNullPointer;
    }
    if (flag != kFftScaleForward && flag != kFftScaleInverse && flag != kFftScaleBoth && flag != kFftScaleNone) {
        return kFftBadFlag;
    }
    const LevelLimits& lim = kLimits[level];
    if (order > lim.highestOrder) {
        return kFftBadOrder;
    }
    Sizes sizes;
    if (order <= lim.lastDirectOrder) {
        sizes.spec = 152;
    } else {
        const int64_t n = int64_t{1} << order;
        const int32_t m = order - 1;
        const int64_t bigM = int64_t{1} << m;
        // One-level tables hold a pair for each of n/4 bins, two-level ones 1024 fine and n/4096
        // coarse pairs. For order 19 that is 1024 + 128 pairs, or 9216 bytes, where the one-level
        // form would take 1048576.
        const int64_t table = order < lim.twoLevelOrder ? r64(8 * (n / 4)) : r64(8 * (1024 + n / 4096));
        Sizes complex;
        if (order <= lim.lastHalfOrder) {
            // no complex tables
        } else if (m <= lim.lastInCacheM) {
            // Twiddles first, then the bit-reversal list of bigM / 4 + 1 integers.
            complex.spec = r64(8 * bigM + 8) + r64(4 * (bigM / 4 + 1));
            complex.work = lim.inCacheWork ? r64(8 * bigM) : 0;
        } else {
            fftComplexGetSize_Level(level, m, &complex.spec, &complex.init, &complex.work);
        }
        // The forward and inverse split tables have the same size, hence the factor 2. In the
        // small orders whose tables start 128 bytes into the record, 192 leaves 64 bytes for
        // moving the record to an aligned address.
        sizes.spec = complex.spec + 2 * table + 192;
        // Orders up to 10 read the static sine table and need no init buffer, which matches the
        // order >= 11 test in fftRealInitStart. Order 11 needs 513 floats, or 2052 bytes, rounded
        // to 2112, plus 64 for alignment.
        sizes.init = order <= 10 ? 0 : r64(4 * (n / 4 + 1)) + 64 + complex.init;
        // A size of 0 means that no work buffer is needed, so the extra 64 bytes are added only to
        // a real request.
        sizes.work = complex.work > 0 ? complex.work + 64 : 0;
    }
    // The outputs are written only after this check, so a failing call leaves them untouched.
    if (sizes.spec > INT32_MAX || sizes.init > INT32_MAX || sizes.work > INT32_MAX) {
        return kFftBadOrder;
    }
    *specSize = static_cast<int32_t>(sizes.spec);
    *initSize = static_cast<int32_t>(sizes.init);
    *workSize = static_cast<int32_t>(sizes.work);
    return kFftOk;
}

}  // namespace

// Columns are complex orders 0 to 30. An entry b makes complexStepLevel ask for at least 8 * 2^b
// bytes of work: 9 gives 4096. The zeros in the lower rows cover the orders those levels handle in
// cache, and the generic row is all zero because its step sizes work from the split alone.
const int8_t fftBlockOrderTable[kCpuLevelCount][31] = {
    {0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 10, 10, 13, 13, 13, 14, 14, 14, 14, 14, 14, 14, 14, 14},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 10, 12, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 10, 10, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 10, 10, 10, 14, 14, 14, 14, 14, 14, 14, 14},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 10, 10, 10, 14, 14, 14, 14, 14, 14, 14, 14},
};

// Entry j is sin(2 pi j / 1024) for j = 0 to 256, a quarter wave with both ends included. Shorter
// periods read it with a stride, so it serves every order up to 10.
const float staticSineTable[257] = {
    0.0f, 0.00613588467f, 0.0122715384f, 0.0184067301f, 0.024541229f, 0.030674804f, 0.0368072242f, 0.0429382585f,
    0.0490676761f, 0.0551952459f, 0.061320737f, 0.0674439222f, 0.0735645667f, 0.0796824396f, 0.0857973099f, 0.0919089541f,
    0.0980171412f, 0.104121633f, 0.110222206f, 0.116318628f, 0.122410677f, 0.128498107f, 0.134580702f, 0.140658244f,
    0.146730468f, 0.152797192f, 0.15885815f, 0.164913118f, 0.170961887f, 0.177004218f, 0.183039889f, 0.18906866f,
    0.195090324f, 0.201104641f, 0.207111374f, 0.213110313f, 0.219101235f, 0.225083917f, 0.231058106f, 0.237023607f,
    0.242980182f, 0.248927608f, 0.254865646f, 0.260794103f, 0.266712755f, 0.272621363f, 0.27851969f, 0.284407526f,
    0.290284663f, 0.296150893f, 0.302005947f, 0.307849646f, 0.313681751f, 0.319502026f, 0.32531029f, 0.331106305f,
    0.336889863f, 0.342660725f, 0.348418683f, 0.354163527f, 0.359895051f, 0.365612984f, 0.371317208f, 0.377007425f,
    0.382683426f, 0.388345033f, 0.393992037f, 0.399624199f, 0.405241311f, 0.410843164f, 0.416429549f, 0.422000259f,
    0.427555084f, 0.433093816f, 0.438616246f, 0.444122136f, 0.449611336f, 0.455083579f, 0.460538715f, 0.465976506f,
    0.471396744f, 0.47679922f, 0.482183784f, 0.487550169f, 0.492898196f, 0.498227656f, 0.50353837f, 0.50883013f,
    0.514102757f, 0.519356012f, 0.524589658f, 0.529803634f, 0.534997642f, 0.540171444f, 0.545324981f, 0.550457954f,
    0.555570245f, 0.560661554f, 0.565731823f, 0.570780754f, 0.575808167f, 0.580813944f, 0.585797846f, 0.590759695f,
    0.59569931f, 0.600616455f, 0.605511069f, 0.610382795f, 0.615231574f, 0.620057225f, 0.624859512f, 0.629638255f,
    0.634393275f, 0.639124453f, 0.643831551f, 0.64851439f, 0.653172851f, 0.657806695f, 0.662415802f, 0.666999936f,
    0.671558976f, 0.676092684f, 0.680601001f, 0.685083687f, 0.689540565f, 0.693971455f, 0.698376238f, 0.702754736f,
    0.707106769f, 0.711432219f, 0.715730846f, 0.720002532f, 0.724247098f, 0.728464365f, 0.732654274f, 0.736816585f,
    0.740951121f, 0.745057762f, 0.749136388f, 0.753186822f, 0.757208824f, 0.761202395f, 0.765167236f, 0.769103348f,
    0.773010433f, 0.77688849f, 0.780737221f, 0.784556568f, 0.78834641f, 0.792106569f, 0.795836926f, 0.799537241f,
    0.803207517f, 0.806847572f, 0.81045717f, 0.81403631f, 0.817584813f, 0.8211025f, 0.824589312f, 0.82804507f,
    0.831469595f, 0.834862888f, 0.838224709f, 0.841554999f, 0.84485358f, 0.848120332f, 0.851355195f, 0.854557991f,
    0.857728601f, 0.860866964f, 0.863972843f, 0.867046237f, 0.870086968f, 0.873094976f, 0.876070082f, 0.879012227f,
    0.881921291f, 0.884797096f, 0.887639642f, 0.890448749f, 0.893224299f, 0.895966232f, 0.898674488f, 0.901348829f,
    0.903989315f, 0.906595707f, 0.909168005f, 0.91170603f, 0.914209783f, 0.916679084f, 0.919113874f, 0.921514034f,
    0.923879504f, 0.926210225f, 0.928506076f, 0.93076694f, 0.932992816f, 0.935183525f, 0.937339008f, 0.939459205f,
    0.941544056f, 0.943593442f, 0.945607305f, 0.947585583f, 0.949528158f, 0.95143503f, 0.953306019f, 0.955141187f,
    0.956940353f, 0.958703458f, 0.960430503f, 0.962121427f, 0.963776052f, 0.965394437f, 0.966976464f, 0.968522072f,
    0.970031261f, 0.971503913f, 0.972939968f, 0.974339366f, 0.975702107f, 0.977028131f, 0.97831738f, 0.979569793f,
    0.980785251f, 0.981963873f, 0.983105481f, 0.984210074f, 0.985277653f, 0.986308098f, 0.987301409f, 0.988257587f,
    0.989176512f, 0.990058184f, 0.990902662f, 0.991709769f, 0.992479563f, 0.993211925f, 0.993906975f, 0.994564593f,
    0.99518472f, 0.995767415f, 0.996312618f, 0.996820271f, 0.997290432f, 0.997723043f, 0.998118103f, 0.998475552f,
    0.99879545f, 0.999077737f, 0.999322355f, 0.999529421f, 0.999698818f, 0.999830604f, 0.999924719f, 0.999981165f,
    1.0f,
};

void fftComplexGetSize_Generic(int32_t m, int64_t* spec, int64_t* init, int64_t* work) {
    const int64_t bigM = int64_t{1} << m;
    Sizes sizes;
    if (fftSplitOrderTable[kCpuLevelGeneric][m] == 0) {
        // Join twiddles, block twiddles and the bit-reversal list.
        sizes.spec = r64(8 * bigM / 4) + 8256 + r64(4 * (bigM / 4 + 1));
    } else {
        sizes = complexStepGeneric(m);
        // The bit-reversal list is added here and not in the recursive step, because the whole
        // array is reversed once, before any splitting.
        sizes.spec += r64(4 * (bigM / 4 + 1));
    }
    *spec = sizes.spec;
    *init = sizes.init;
    *work = sizes.work;
}

void fftComplexGetSize_Level(int32_t level, int32_t m, int64_t* spec, int64_t* init, int64_t* work) {
    // The generic level has its own split scheme, so it must branch off before complexStepLevel is
    // reached.
    if (level == kCpuLevelGeneric) {
        fftComplexGetSize_Generic(m, spec, init, work);
        return;
    }
    Sizes sizes = complexStepLevel(level, m);
    if (m >= kLimits[level].tiledM) {
        // Room for the tiled bit-reversal tables; the tile passes need 64 KiB of work buffer.
        sizes.spec += 4 * (int64_t{1} << (m - 12)) + 4160;
        if (sizes.work < 65536) {
            sizes.work = 65536;
        }
    } else {
        sizes.spec += r64(4 * ((int64_t{1} << m) / 4 + 1));
    }
    *spec = sizes.spec;
    *init = 0;
    *work = sizes.work;
}

// The hint is ignored for sizing. The entry points for the six levels differ only in the row of
// limits they pass on.
FftStatus fftRealGetSize_Generic(int32_t order, int32_t flag, int32_t, int32_t* specSize, int32_t* initSize,
                                 int32_t* workSize) {
    return realGetSizeAt(kCpuLevelGeneric, order, flag, specSize, initSize, workSize);
}
FftStatus fftRealGetSize_Sse2(int32_t order, int32_t flag, int32_t, int32_t* specSize, int32_t* initSize,
                              int32_t* workSize) {
    return realGetSizeAt(kCpuLevelSse2, order, flag, specSize, initSize, workSize);
}
FftStatus fftRealGetSize_Ssse3(int32_t order, int32_t flag, int32_t, int32_t* specSize, int32_t* initSize,
                               int32_t* workSize) {
    return realGetSizeAt(kCpuLevelSsse3, order, flag, specSize, initSize, workSize);
}
FftStatus fftRealGetSize_Sse42(int32_t order, int32_t flag, int32_t, int32_t* specSize, int32_t* initSize,
                               int32_t* workSize) {
    return realGetSizeAt(kCpuLevelSse42, order, flag, specSize, initSize, workSize);
}
FftStatus fftRealGetSize_Avx(int32_t order, int32_t flag, int32_t, int32_t* specSize, int32_t* initSize,
                             int32_t* workSize) {
    return realGetSizeAt(kCpuLevelAvx, order, flag, specSize, initSize, workSize);
}
FftStatus fftRealGetSize_Avx2(int32_t order, int32_t flag, int32_t, int32_t* specSize, int32_t* initSize,
                              int32_t* workSize) {
    return realGetSizeAt(kCpuLevelAvx2, order, flag, specSize, initSize, workSize);
}

// ---- Quarter-wave table lookups ----

float fftTableSin(const float* sine, int32_t sineOrder, int64_t k, int32_t p) {
    // Returns sin(2 pi k / 2^p) from a table of order sineOrder. p must not exceed sineOrder, or
    // the stride shift would be negative. With sineOrder 10 and p = 4 the stride is 64, so k = 3
    // reads entry 192, which is 0.92388.
    const int64_t period = int64_t{1} << p;
    const int64_t d = int64_t{1} << (sineOrder - p);
    // Wraps k into one period, so multiples such as 3 * i may run past it.
    k &= period - 1;
    if (k <= period / 4) {
        return sine[k * d];
    }
    // The other three quarters are folded onto the first. With period 16, k = 6 reads step 2, k =
    // 11 reads step 3 negated, and k = 14 reads step 2 negated.
    if (k <= period / 2) {
        return sine[(period / 2 - k) * d];
    }
    if (k <= 3 * period / 4) {
        return -sine[(k - period / 2) * d];
    }
    return -sine[(period - k) * d];
}

float fftTableCos(const float* sine, int32_t sineOrder, int64_t k, int32_t p) {
    // Cosine is the sine a quarter period ahead, so both come from the same stored entries. p must
    // be at least 2 for that quarter to be a whole number of steps.
    const int64_t period = int64_t{1} << p;
    return fftTableSin(sine, sineOrder, (k + period / 4) & (period - 1), p);
}

// ---- Builders ----

uint8_t* fftBuildSineTableWith(int32_t order, uint8_t* buffer, VectorMathFn sine, VectorMathFn cosine) {
    // Writes n/4 + 1 floats and returns the next aligned address after them. The buffer must
    // already be aligned, since the table starts at its first byte.
    const int64_t n = int64_t{1} << order;
    float* table = reinterpret_cast<float*>(buffer);
    // The angles are computed in double and rounded to float only once, so no error builds up
    // along the table.
    const double step = 2.0 * M_PI / static_cast<double>(n);
    // Sine below pi/4, cosine of the complement above: both in their most accurate octant.
    for (int64_t j = 0; j <= n / 8; ++j) {
        table[j] = static_cast<float>(static_cast<double>(j) * step);
    }
    // Uses sin(x) = cos(pi/2 - x). The last entry, j = n/4, gets the argument 0.
    for (int64_t j = n / 8 + 1; j <= n / 4; ++j) {
        table[j] = static_cast<float>(static_cast<double>(n / 4 - j) * step);
    }
    // The table first holds the angles and is then overwritten in place, so both functions must
    // accept the same array as input and output. For order 11 they handle 257 and 256 entries, 513
    // in all.
    sine(table, table, static_cast<int32_t>(n / 8 + 1));
    cosine(table + n / 8 + 1, table + n / 8 + 1, static_cast<int32_t>(n / 8));
    return align64(buffer + 4 * (n / 4 + 1));
}

uint8_t* fftBuildSineTable_Generic(int32_t order, uint8_t* buffer) {
    return fftBuildSineTableWith(order, buffer, vsSin_Generic, vsCos_Generic);
}

uint8_t* fftBuildBitReverseTable_Generic(int32_t m, uint8_t* out) {
    // Below four points there is no list, and nothing is written.
    if (m < 2) {
        return out;
    }
    // Only k = 2^(m-2) indices are listed, because the walker derives four positions from each.
    // Entries are stored as 4 * i and halved by the walker to the even complex index 2 * i.
    const int32_t k = 1 << (m - 2);
    const int32_t bits = m - 2;
    int32_t* table = reinterpret_cast<int32_t*>(out);
    int32_t front = 0;
    int32_t back = k - 1;
    for (int32_t i = 1; i < k; ++i) {
        int32_t j = 0;
        for (int32_t b = 0; b < bits; ++b) {
            j |= ((i >> b) & 1) << (bits - 1 - b);
        }
        // A swapped pair is recorded once, from its smaller index; the larger one falls through
        // both tests. Pairs fill the list from the front and self-mapped indices from the back.
        // For m = 5 the result is 4, 16, 12, 24, 0, 28, 20, 8, 0.
        if (i < j) {
            table[front++] = 4 * i;
            table[front++] = 4 * j;
        } else if (i == j) {
            table[back--] = 4 * i;
        }
    }
    // The front and back fills take k - 1 slots together, so exactly one slot is left between them
    // for this zero, and the list ends with the second.
    table[front] = 0;
    table[k] = 0;
    return align64(out + 4 * (k + 1));
}

// Stores W^i, W^2i and W^3i as six floats for i from 0 to a quarter of the size inclusive. One
// table serves all passes of that order, as shorter spans read it with a stride. For k = 4 there
// are 5 entries, 120 bytes.
uint8_t* fftBuildRadix4Twiddles_Generic(int32_t k, const float* sine, int32_t sineOrder, uint8_t* out) {
    const int64_t count = (int64_t{1} << k) / 4 + 1;
    float* t = reinterpret_cast<float*>(out);
    for (int64_t i = 0; i < count; ++i) {
        for (int64_t mult = 1; mult <= 3; ++mult) {
            *t++ = fftTableCos(sine, sineOrder, mult * i, k);
            *t++ = -fftTableSin(sine, sineOrder, mult * i, k);
        }
    }
    return align64(out + 24 * count);
}

namespace {

// W^k = (cos, -sin) of 2 pi k / 2^p for k = 0..count-1.
uint8_t* buildQuarterPairs(int64_t count, int64_t stride, int32_t p, const float* sine, int32_t sineOrder,
                           uint8_t* out) {
    // Entry i is W^(i * stride), so a stride of 1 gives consecutive powers and 1024 gives the
    // coarse half of a two-level table.
    float* t = reinterpret_cast<float*>(out);
    for (int64_t i = 0; i < count; ++i) {
        *t++ = fftTableCos(sine, sineOrder, i * stride, p);
        *t++ = -fftTableSin(sine, sineOrder, i * stride, p);
    }
    return align64(out + 8 * count);
}

uint8_t* buildBlockScheme(FftRealSpec* rec, int32_t k, const float* sine, int32_t sineOrder, uint8_t* out) {
    rec->twiddles = offsetIn(rec, out);
    out = fftBuildRadix4Twiddles_Generic(10, sine, sineOrder, out);
    rec->blockTwiddles = offsetIn(rec, out);
    // A quarter of the powers is enough: the join gets the second half of each butterfly group by
    // multiplying with -i or +i.
    return buildQuarterPairs((int64_t{1} << k) / 4, 1, k, sine, sineOrder, out);
}

}  // namespace

// Builds the tables from the innermost segments outwards, while depth counts from the outermost
// split. The case order and depth must stay in line with the step that runs the transform, which
// picks its tables by the same depth.
uint8_t* fftBuildLargeStage_Generic(FftRealSpec* rec, int32_t k, const float* sine, int32_t sineOrder, int32_t depth,
                                    uint8_t* out, uint8_t* scratch) {
    const int32_t s = fftSplitOrderTable[kCpuLevelGeneric][k];
    const int32_t e = k - s;
    const int64_t bigS = int64_t{1} << s;
    const int64_t rows = int64_t{1} << e;
    if (e <= 10) {
        rec->twiddles = offsetIn(rec, out);
        out = fftBuildRadix4Twiddles_Generic(e, sine, sineOrder, out);
    } else if (fftSplitOrderTable[kCpuLevelGeneric][e] == 0) {
        out = buildBlockScheme(rec, e, sine, sineOrder, out);
    } else {
        out = fftBuildLargeStage_Generic(rec, e, sine, sineOrder, depth + 1, out, scratch);
    }
    rec->stageTwiddles[depth] = offsetIn(rec, out);
    out = fftBuildRadix4Twiddles_Generic(s, sine, sineOrder, out);
    rec->stageMatrices[depth] = offsetIn(rec, out);
    // The matrix is read strictly in gather order: column group, segment (bit-reversed), leg.
    float* matrix = reinterpret_cast<float*>(out);
    const int64_t mask = (int64_t{1} << k) - 1;
    for (int64_t g = 0; g < rows / 4; ++g) {
        for (int64_t c = 0; c < bigS; ++c) {
            // After the bit reversal, segment c holds the input points whose index is j modulo
            // bigS, with j the bit-reversed c. Its twiddles must therefore step by j: with s = 3,
            // segment 1 uses the powers 0, 4, 8, 12 and so on.
            int64_t j = 0;
            for (int32_t b = 0; b < s; ++b) {
                j |= ((c >> b) & 1) << (s - 1 - b);
            }
            for (int64_t t = 0; t < 4; ++t) {
                const int64_t angle = ((4 * g + t) * j) & mask;
                *matrix++ = fftTableCos(sine, sineOrder, angle, k);
                *matrix++ = -fftTableSin(sine, sineOrder, angle, k);
            }
        }
    }
    // Keeps the largest need of all depths. The record was cleared at the start of the init, so
    // the first comparison is against 0.
    if (rec->workBufferSize < 32 * bigS) {
        rec->workBufferSize = static_cast<int32_t>(32 * bigS);
    }
    // No rounding is needed: a matrix of 8 * 2^k bytes is a multiple of 64 from k = 3 on, so an
    // aligned start gives an aligned end.
    return out + 8 * (int64_t{1} << k);
}

uint8_t* fftBuildLargeTables_Generic(FftRealSpec* rec, int32_t m, const float* sine, int32_t sineOrder, uint8_t* out,
                                     uint8_t* scratch) {
    rec->bitReverseTable = offsetIn(rec, out);
    out = fftBuildBitReverseTable_Generic(m, out);
    if (fftSplitOrderTable[kCpuLevelGeneric][m] == 0) {
        return buildBlockScheme(rec, m, sine, sineOrder, out);
    }
    return fftBuildLargeStage_Generic(rec, m, sine, sineOrder, 0, out, scratch);
}

uint8_t* fftBuildForwardRealTable_Generic(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out) {
    const int64_t n = int64_t{1} << order;
    // Bin k is later rebuilt as coarse entry k >> 10 times fine entry k & 1023: k = 2500 combines
    // W^2048 and W^452. The coarse part follows directly after the 1024 fine pairs, where the
    // reader expects it.
    if (order >= 19) {
        uint8_t* next = buildQuarterPairs(1024, 1, order, sine, sineOrder, out);
        buildQuarterPairs(n / 4096, 1024, order, sine, sineOrder, out + 8 * 1024);
        (void)next;
        return align64(out + 8 * (1024 + n / 4096));
    }
    float* t = reinterpret_cast<float*>(out);
    // This one-level form has the factor 0.5 of the split folded in. The two-level form holds
    // plain powers, so its reader applies the 0.5 itself.
    for (int64_t k = 0; k < n / 4; ++k) {
        *t++ = 0.5f * fftTableCos(sine, sineOrder, k, order);
        *t++ = 0.5f - 0.5f * fftTableSin(sine, sineOrder, k, order);
    }
    return align64(out + 8 * (n / 4));
}

uint8_t* fftBuildInverseRealTable_Generic(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out) {
    const int64_t n = int64_t{1} << order;
    // At these orders both directions read the same plain powers, so the inverse gets its own copy
    // of the forward layout. Below them the inverse table holds plain powers without the folded
    // 0.5.
    if (order >= 19) {
        return fftBuildForwardRealTable_Generic(order, sine, sineOrder, out);
    }
    return buildQuarterPairs(n / 4, 1, order, sine, sineOrder, out);
}

FftStatus fftRealInitStart(const FftSetupSteps& steps, FftRealSpec** specOut, int32_t order, int32_t flag,
                           int32_t hint, uint8_t* specMemory, uint8_t* initBuffer, FftSetupStart* start) {
    if (specOut == nullptr) {
        return kFftNullPointer;
    }
    if (static_cast<uint32_t>(order) > static_cast<uint32_t>(kMaxOrder) || order > steps.highestOrder) {
        return kFftBadOrder;
    }
    if (specMemory == nullptr) {
        return kFftNullPointer;
    }
    // The record may start up to 63 bytes into the caller's memory, so the spec pointer handed out
    // can differ from the pointer that was allocated.
    uint8_t* base = align64(specMemory);
    FftRealSpec* rec = reinterpret_cast<FftRealSpec*>(base);
    // Clearing comes before any field is set. The unscaled case, the flag of a direction that is
    // not scaled and the running maximum of the work size all rely on starting from zero.
    steps.zeroBytes(base, kRecordBytes);
    rec->hint = hint;
    rec->order = order;
    rec->reserved[0] = 0;
    const double n = std::ldexp(1.0, order);
    switch (flag) {
        case kFftScaleNone:
            rec->id = kFftSpecId;
            break;
        case kFftScaleBoth:
            rec->id = kFftSpecId;
            rec->forwardScaled = 1;
            rec->inverseScaled = 1;
            // Each direction takes 1 / sqrt(n), so a round trip is scaled by 1 / n in total. For
            // order 4 that is 0.25 each way, where a single scaled direction uses 0.0625.
            rec->scale = static_cast<float>(1.0 / steps.squareRoot(n));
            break;
        case kFftScaleForward:
            rec->id = kFftSpecId;
            rec->forwardScaled = 1;
            rec->scale = static_cast<float>(1.0 / n);
            break;
        case kFftScaleInverse:
            rec->id = kFftSpecId;
            rec->inverseScaled = 1;
            rec->scale = static_cast<float>(1.0 / n);
            break;
        default:
            rec->id = 0;
            return kFftBadFlag;
    }
    start->rec = rec;
    start->sine = staticSineTable;
    start->sineOrder = 10;
    start->scratch = nullptr;
    start->complete = false;
    // Small orders end here with the finished record. The complete flag tells the caller to return
    // without building tables.
    if (order <= steps.lastDirectOrder) {
        rec->workBufferSize = 0;
        *specOut = rec;
        start->complete = true;
        return kFftOk;
    }
    // The static table has only 1024 steps per period, too few for these orders, so a
    // full-resolution one is built in the init buffer. That buffer must stay valid until the last
    // table has been derived from it.
    if (order >= 11) {
        if (initBuffer == nullptr) {
            return kFftNullPointer;
        }
        uint8_t* table = align64(initBuffer);
        start->scratch = steps.buildSineTable(order, table);
        start->sine = reinterpret_cast<const float*>(table);
        start->sineOrder = order;
    }
    return kFftOk;
}

FftStatus fftRealInit_Generic(FftRealSpec** specOut, int32_t order, int32_t flag, int32_t hint, uint8_t* specMemory,
                              uint8_t* initBuffer) {
    const FftSetupSteps steps = {fftZeroBytes_Generic, fftSqrtDouble_Generic, fftBuildSineTable_Generic,
                                 kLimits[kCpuLevelGeneric].highestOrder, kLimits[kCpuLevelGeneric].lastDirectOrder};
    FftSetupStart start;
    const FftStatus status = fftRealInitStart(steps, specOut, order, flag, hint, specMemory, initBuffer, &start);
    // A completed small order leaves here with kFftOk, its spec pointer already set by the start
    // step.
    if (status != kFftOk || start.complete) {
        return status;
    }
    FftRealSpec* rec = start.rec;
    uint8_t* base = reinterpret_cast<uint8_t*>(rec);
    const float* sine = start.sine;
    const int32_t sineOrder = start.sineOrder;
    uint8_t* scratch = start.scratch;
    const int32_t m = order - 1;
    uint8_t* next = nullptr;
    // For the generic limits this is order 6 alone. Its real-split tables start 128 bytes after
    // the record's start, and the complex offsets stay 0.
    if (order <= kLimits[kCpuLevelGeneric].lastHalfOrder) {
        rec->workBufferSize = 0;
        next = base + 128;
    } else {
        uint8_t* out = base + kRecordBytes;
        if (m <= kLimits[kCpuLevelGeneric].lastInCacheM) {
            rec->bitReverseTable = offsetIn(rec, out);
            out = fftBuildBitReverseTable_Generic(m, out);
            rec->twiddles = offsetIn(rec, out);
            out = fftBuildRadix4Twiddles_Generic(m, sine, sineOrder, out);
            rec->workBufferSize = 0;
        } else {
            out = fftBuildLargeTables_Generic(rec, m, sine, sineOrder, out, scratch);
        }
        // The real-split tables come after whatever complex tables were built, so their start is
        // known only now.
        next = align64(out);
    }
    rec->forwardRealTable = offsetIn(rec, next);
    next = fftBuildForwardRealTable_Generic(order, sine, sineOrder, next);
    // The second table starts where the first builder stopped, so the forward table must be built
    // first. The caller's pointer is set only once both are filled.
    rec->inverseRealTable = offsetIn(rec, next);
    fftBuildInverseRealTable_Generic(order, sine, sineOrder, next);
    *specOut = rec;
    return kFftOk;
}
