/*
 * Tests the scale, zero, copy and multiply helpers of each CPU level through tables that pair a
 * level with its function. A test walks a table, skips levels the host cannot run, and calls the
 * function on data placed at chosen byte offsets. Results are compared as bit patterns with the
 * generic helper, a scalar loop or a known value. Guard bytes around the data reveal writes
 * outside the requested range. Counts and offsets are chosen around the points where a helper
 * changes its method.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "LevelTestSupport.h"
#include "fft/FftInternal.h"
#include "fft/MemoryPrimitives.h"
#include "fft/levels/Levels.h"

namespace {

using ScaleFn = FftStatus (*)(float, float*, int32_t);
using ZeroFloatsFn = FftStatus (*)(float*, int32_t);
using CopyBytesFn = FftStatus (*)(const uint8_t*, uint8_t*, int32_t);
using MultiplyFn = void (*)(float, float*, int32_t);

// The level travels with the function so that a test can ask hostRuns first; calling a function
// whose instructions the CPU lacks would end the whole test program.
template <typename Fn>
struct Member {
    int32_t level;
    Fn fn;
};

// The generic scale is absent because it supplies the expected values.
const Member<ScaleFn> kScales[] = {{kCpuLevelSse2, fftScale_Sse2},   {kCpuLevelSsse3, fftScale_Ssse3},
                                   {kCpuLevelSse42, fftScale_Sse42}, {kCpuLevelAvx, fftScale_Avx},
                                   {kCpuLevelAvx2, fftScale_Avx2}};
// The generic version is included here, since the expected result is simply zero and needs no
// reference function.
const Member<ZeroFloatsFn> kZeros[] = {{kCpuLevelGeneric, fftZeroFloats_Generic}, {kCpuLevelSse2, fftZeroFloats_Sse2},
                                       {kCpuLevelSsse3, fftZeroFloats_Ssse3},     {kCpuLevelSse42, fftZeroFloats_Sse42},
                                       {kCpuLevelAvx, fftZeroFloats_Avx},         {kCpuLevelAvx2, fftZeroFloats_Avx2}};
const Member<CopyBytesFn> kCopies[] = {{kCpuLevelSse2, fftCopyBytes_Sse2},   {kCpuLevelSsse3, fftCopyBytes_Ssse3},
                                       {kCpuLevelSse42, fftCopyBytes_Sse42}, {kCpuLevelAvx, fftCopyBytes_Avx},
                                       {kCpuLevelAvx2, fftCopyBytes_Avx2}};
const Member<MultiplyFn> kMultiplies[] = {{kCpuLevelSse2, fftMultiplyFloats_Sse2},
                                          {kCpuLevelSsse3, fftMultiplyFloats_Ssse3},
                                          {kCpuLevelSse42, fftMultiplyFloats_Sse42}};

constexpr uint8_t kGuard = 0xA5;

// A float array at any byte offset inside guard bytes; floats are moved with memcpy so that odd
// addresses stay defined.
class FloatBuffer {
public:
    // The 256 spare bytes hold 64 guard bytes in front, up to 63 bytes of alignment and
    // byteOffset, and the rest lies behind. The largest offset used here, 60, still leaves at
    // least 69 guard bytes at the end.
    FloatBuffer(int32_t count, int32_t byteOffset)
        : bytes_(static_cast<size_t>(count) * 4 + 256, kGuard), offset_(64 + byteOffset), count_(count) {
        // 64-aligned base, so that byteOffset is the offset from a 64-byte boundary.
        const uintptr_t base = reinterpret_cast<uintptr_t>(bytes_.data());
        // For a base that is 16 past a boundary this adds 48, so 16 + 48 + 64 = 128 is aligned and
        // byteOffset counts from there. The outer modulo turns 64 into 0 for an aligned base. The
        // result fits this allocation alone; a copied object could have another base.
        offset_ += static_cast<int32_t>((64 - base % 64) % 64);
    }
    float* data() { return reinterpret_cast<float*>(bytes_.data() + offset_); }
    // Copies as many floats as it is given without comparing with count_, so the caller must pass
    // no more than count_ values.
    void set(const std::vector<float>& values) {
        std::memcpy(bytes_.data() + offset_, values.data(), 4 * values.size());
    }
    // Bit patterns tell +0.0 from -0.0 and let NaNs compare equal, which float comparison does
    // not.
    std::vector<uint32_t> bits() const {
        std::vector<uint32_t> out(static_cast<size_t>(count_));
        std::memcpy(out.data(), bytes_.data() + offset_, 4 * out.size());
        return out;
    }
    // Scans the whole allocation, so a stray write is found however far from the data it lands
    // within it.
    bool guardsIntact() const {
        for (size_t i = 0; i < bytes_.size(); ++i) {
            const bool inside = static_cast<int64_t>(i) >= offset_ && static_cast<int64_t>(i) < offset_ + 4 * count_;
            if (!inside && bytes_[i] != kGuard) {
                return false;
            }
        }
        return true;
    }

private:
    std::vector<uint8_t> bytes_;
    int32_t offset_;
    int32_t count_;
};

// A fixed seed gives the same input on each run, so a failure reported by count and offset can be
// reproduced.
std::vector<float> randomFloats(int32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

// Every level's scale equals the generic scale bit for bit, touches only its count of floats, at every
// count around the head, body and tail splits and at every byte offset (odd ones included).
TEST(LevelScale, BitIdenticalToGenericAtEveryCountAndOffset) {
    const float factor = 0.3721f;
    for (const auto& member : kScales) {
        if (!hostRuns(member.level)) {
            continue;
        }
        for (int32_t count = 1; count <= 70; ++count) {
            const std::vector<float> input = randomFloats(count, static_cast<uint32_t>(count));
            std::vector<float> expected = input;
            ASSERT_EQ(fftScale_Generic(factor, expected.data(), count), kFftOk);
            // Offsets 0 to 35 pass through each position within 32 bytes and four beyond, so the
            // start of the data meets each alignment of a 16- or 32-byte vector.
            for (int32_t offset = 0; offset < 36; ++offset) {
                FloatBuffer buffer(count, offset);
                buffer.set(input);
                ASSERT_EQ(member.fn(factor, buffer.data(), count), kFftOk);
                ASSERT_EQ(buffer.bits(), bitsOf(expected))
                    << member.level << " count " << count << " offset " << offset;
                ASSERT_TRUE(buffer.guardsIntact()) << member.level << " count " << count << " offset " << offset;
            }
        }
    }
}

TEST(LevelScale, LargeBlocksAcrossThePrefetchSizes) {
    // 262151 floats are 28 bytes more than 1 MiB. In groups of eight floats the two counts leave 7
    // and 1 over, so the tail code runs after a long body too.
    for (int32_t count : {262151, 300001}) {
        const std::vector<float> input = randomFloats(count, 7);
        std::vector<float> expected = input;
        fftScale_Generic(-1.5f, expected.data(), count);
        for (const auto& member : kScales) {
            if (!hostRuns(member.level)) {
                continue;
            }
            // Offset 4 can be brought to a vector boundary by stepping over whole floats; offset 6
            // cannot, as it is no multiple of 4.
            for (int32_t offset : {0, 4, 6}) {
                FloatBuffer buffer(count, offset);
                buffer.set(input);
                member.fn(-1.5f, buffer.data(), count);
                ASSERT_EQ(buffer.bits(), bitsOf(expected)) << member.level << " offset " << offset;
                ASSERT_TRUE(buffer.guardsIntact());
            }
        }
    }
}

TEST(LevelScale, ChecksAndSpecialFactors) {
    for (const auto& member : kScales) {
        if (!hostRuns(member.level)) {
            continue;
        }
        float data[20];
        for (int i = 0; i < 20; ++i) {
            // No element is zero, so a changed or cleared value can be seen.
            data[i] = -static_cast<float>(i + 1);
        }
        data[3] = NAN;
        data[4] = INFINITY;
        // The order of the checks matters: a null pointer is reported even when the length is bad,
        // and a bad length is reported even when the factor is NaN.
        EXPECT_EQ(member.fn(2.0f, nullptr, 0), kFftNullPointer);
        EXPECT_EQ(member.fn(NAN, data, 0), kFftBadLength);
        EXPECT_EQ(member.fn(2.0f, data, -5), kFftBadLength);
        EXPECT_EQ(data[0], -1.0f);
        // Exactly 1: nothing is touched, NaN and infinity included.
        uint32_t before[20];
        std::memcpy(before, data, sizeof before);
        EXPECT_EQ(member.fn(1.0f, data, 20), kFftOk);
        EXPECT_EQ(0, std::memcmp(before, data, sizeof before));
        // A NaN factor makes every value a NaN.
        float nanned[20];
        // Works on a copy because data, with its NaN and infinity, is needed again for the zero
        // factor below.
        std::memcpy(nanned, data, sizeof nanned);
        EXPECT_EQ(member.fn(NAN, nanned, 20), kFftOk);
        for (float v : nanned) {
            EXPECT_TRUE(std::isnan(v)) << member.level;
        }
        // -0.0 writes +0.0 everywhere, also where the product would be -0.0.
        EXPECT_EQ(member.fn(-0.0f, data, 20), kFftOk);
        for (float v : data) {
            uint32_t b;
            std::memcpy(&b, &v, 4);
            EXPECT_EQ(b, 0u) << member.level;
        }
    }
}

TEST(LevelVectorHelpers, ZeroFloatsChecksAndExactBytes) {
    for (const auto& member : kZeros) {
        if (!hostRuns(member.level)) {
            continue;
        }
        float one = 1.0f;
        EXPECT_EQ(member.fn(nullptr, 0), kFftNullPointer);
        EXPECT_EQ(member.fn(&one, 0), kFftBadLength);
        EXPECT_EQ(member.fn(&one, -5), kFftBadLength);
        EXPECT_EQ(one, 1.0f);
        for (int32_t n = 1; n <= 80; ++n) {
            // Steps of 4 give the 16 float-aligned starts within a 64-byte line.
            for (int32_t offset = 0; offset < 64; offset += 4) {
                FloatBuffer buffer(n, offset);
                buffer.set(randomFloats(n, 3));
                ASSERT_EQ(member.fn(buffer.data(), n), kFftOk);
                ASSERT_EQ(buffer.bits(), std::vector<uint32_t>(static_cast<size_t>(n), 0u))
                    << member.level << " n " << n;
                ASSERT_TRUE(buffer.guardsIntact()) << member.level << " n " << n << " offset " << offset;
            }
        }
        // Both sides of the 2 MiB switch of the Avx levels.
        for (int32_t n : {524288, 524289}) {
            FloatBuffer buffer(n, 4);
            buffer.set(randomFloats(n, 5));
            ASSERT_EQ(member.fn(buffer.data(), n), kFftOk);
            ASSERT_EQ(buffer.bits(), std::vector<uint32_t>(static_cast<size_t>(n), 0u)) << member.level;
            ASSERT_TRUE(buffer.guardsIntact());
        }
    }
}

TEST(LevelVectorHelpers, CopyBytesChecksAndTheSwitchSizes) {
    for (const auto& member : kCopies) {
        if (!hostRuns(member.level)) {
            continue;
        }
        uint8_t a[4] = {1, 2, 3, 4};
        uint8_t b[4] = {9, 9, 9, 9};
        EXPECT_EQ(member.fn(a, nullptr, 100), kFftNullPointer);
        // Null is reported ahead of the bad length for the source as well.
        EXPECT_EQ(member.fn(nullptr, b, 0), kFftNullPointer);
        EXPECT_EQ(member.fn(a, b, 0), kFftBadLength);
        EXPECT_EQ(member.fn(a, b, -1), kFftBadLength);
        EXPECT_EQ(b[0], 9);
        for (int32_t n : {1, 2, 63, 64, 65, 255, 256, 32767, 32768, 32769, 131073, 1048576}) {
            for (int32_t offset : {0, 3, 32}) {
                std::vector<uint8_t> src(static_cast<size_t>(n) + 128);
                for (size_t i = 0; i < src.size(); ++i) {
                    // 31 is odd, so the bytes run through 256 different values before repeating,
                    // and a copy shifted by a few bytes cannot match.
                    src[i] = static_cast<uint8_t>(i * 31 + 7);
                }
                std::vector<uint8_t> dst(static_cast<size_t>(n) + 128, kGuard);
                // The source starts 5 bytes in and the destination moves separately, so the two
                // usually differ in alignment.
                ASSERT_EQ(member.fn(src.data() + 5, dst.data() + 64 + offset, n), kFftOk);
                ASSERT_EQ(0, std::memcmp(dst.data() + 64 + offset, src.data() + 5, static_cast<size_t>(n)))
                    << member.level << " n " << n;
                // The bytes directly before and after the copied range must keep the guard value;
                // the 128 spare bytes leave room for both at the largest offset.
                ASSERT_EQ(dst[63 + offset], kGuard);
                ASSERT_EQ(dst[64 + offset + n], kGuard);
            }
        }
    }
}

// The multiply step stays scalar below 11 floats and aligns to 16 bytes above; every path gives the
// plain product of each float.
TEST(LevelVectorHelpers, MultiplyAtTheScalarLimitAndAnyAddress) {
    for (const auto& member : kMultiplies) {
        if (!hostRuns(member.level)) {
            continue;
        }
        for (int32_t n : {1, 10, 11, 12, 19, 27}) {
            // Offsets 4, 8 and 12 reach a 16-byte boundary after 3, 2 and 1 floats. Offsets 1, 2
            // and 3 never do, so no scalar head can align them.
            for (int32_t offset : {0, 4, 8, 12, 1, 2, 3}) {
                const std::vector<float> input = randomFloats(n, 11);
                FloatBuffer buffer(n, offset);
                buffer.set(input);
                // This helper returns no status, so the data and the guards are the whole
                // evidence.
                member.fn(1.75f, buffer.data(), n);
                std::vector<float> expected = input;
                for (float& x : expected) {
                    x *= 1.75f;
                }
                ASSERT_EQ(buffer.bits(), bitsOf(expected)) << member.level << " n " << n << " offset " << offset;
                ASSERT_TRUE(buffer.guardsIntact());
            }
        }
        // Twelve floats lie above the scalar limit, so an infinite factor goes through the vector
        // path, where 2 * infinity must stay infinity.
        float inf[12];
        for (float& x : inf) {
            x = 2.0f;
        }
        member.fn(INFINITY, inf, 12);
        for (float x : inf) {
            EXPECT_EQ(x, INFINITY);
        }
    }
}

}  // namespace
