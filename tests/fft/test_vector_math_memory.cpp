/*
 * Checks float sine and cosine, byte zeroing and copying, cache size lookup and double square root
 * against exact expected results. The memory tests draw function pointers from zeroMembers and
 * copyMembers, so one set of checks runs over the variants for several instruction set levels.
 * checkZero and checkCopy fill the destination with 0xEE first and then compare it byte by byte,
 * which shows both missed bytes and writes outside the range. Sizes grow from test to test: small
 * ones at many alignments, then values around powers of two, then blocks of up to about 4 MiB.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "LevelTestSupport.h"
#include "fft/MemoryPrimitives.h"
#include "fft/VectorMath.h"
#include "platform/Cpu.h"

namespace {

TEST(VectorMath, ChecksAndSpecialValues) {
    float one = 1.0f;
    // With null pointers and a zero length together, the length is the error reported.
    EXPECT_EQ(vsSin_Generic(nullptr, nullptr, 0), kFftBadLength);
    EXPECT_EQ(vsCos_Generic(&one, nullptr, 1), kFftNullPointer);
    EXPECT_EQ(vsSin(nullptr, &one, 1), kFftNullPointer);
    EXPECT_EQ(one, 1.0f);

    // The sine of so small a number rounds to the number itself, so the bits must come back
    // unchanged; flushing denormals to zero would fail here.
    const float denormal = std::numeric_limits<float>::denorm_min() * 3;
    const float quarterPi = 0.785398185253143310546875f;
    const float src[] = {0.0f, -0.0f, quarterPi, denormal, NAN, INFINITY, 2.0f, -INFINITY};
    float s[8];
    float c[8];
    // The NaN stands before the first infinity, yet the status reports the infinity, and the
    // elements after it still get results.
    EXPECT_EQ(vsSin_Generic(src, s, 8), kFftInfiniteElement);
    EXPECT_EQ(vsCos_Generic(src, c, 8), kFftInfiniteElement);
    EXPECT_EQ(bitsOf(s[0]), 0u);
    // Compared by bits because -0.0f == 0.0f holds, so a lost sign would otherwise pass.
    EXPECT_EQ(bitsOf(s[1]), 0x80000000u);
    EXPECT_EQ(c[0], 1.0f);
    EXPECT_EQ(c[1], 1.0f);
    EXPECT_EQ(bitsOf(s[2]), 0x3F3504F3u);
    EXPECT_EQ(bitsOf(c[2]), 0x3F3504F3u);
    EXPECT_EQ(bitsOf(s[3]), bitsOf(denormal));
    EXPECT_EQ(c[3], 1.0f);
    EXPECT_TRUE(std::isnan(s[4]));
    EXPECT_TRUE(std::isnan(s[5]));
    EXPECT_TRUE(std::isnan(c[7]));
    EXPECT_EQ(s[6], static_cast<float>(std::sin(2.0)));  // finite elements after an infinity are computed
    // In place equals separate arrays.
    float same[8];
    std::memcpy(same, src, sizeof same);
    vsSin_Generic(same, same, 8);
    // Covers 4 floats of 4 bytes, elements 0 to 3. Elements 4, 5 and 7 give NaN, whose bits need
    // not match, so of the rest only element 6 is compared, by value.
    EXPECT_EQ(0, std::memcmp(same, s, 4 * 4));
    EXPECT_EQ(same[6], s[6]);
}

TEST(VectorMath, CallersFloatingPointFlagsAreLeftAsTheyWere) {
    // Starts from clear flags so that one found set afterwards comes from the call. The cosine of
    // an infinity would ordinarily raise FE_INVALID. Inexact and underflow are outside the tested
    // mask.
    std::feclearexcept(FE_ALL_EXCEPT);
    const float src[2] = {INFINITY, 1e30f};
    float dst[2];
    EXPECT_EQ(vsCos_Generic(src, dst, 2), kFftInfiniteElement);
    EXPECT_EQ(std::fetestexcept(FE_INVALID | FE_OVERFLOW | FE_DIVBYZERO), 0);
}

TEST(VectorMath, LargeArgumentsAreCorrectlyRounded) {
    // The values sit on both sides of 2^17 (131072) and 2^23 (8388608, from which every float is a
    // whole number), then run up to the largest float, where reducing the argument needs many more
    // digits of pi than a double holds.
    for (float x : {131071.99f, 131072.0f, 131072.02f, 8388607.5f, 8388608.0f, 1073741824.0f, 1.0e30f,
                    std::numeric_limits<float>::max(), -3.0e38f}) {
        float s;
        float c;
        vsSin_Generic(&x, &s, 1);
        vsCos_Generic(&x, &c, 1);
        EXPECT_EQ(s, static_cast<float>(sinl(static_cast<long double>(x)))) << x;
        EXPECT_EQ(c, static_cast<float>(cosl(static_cast<long double>(x)))) << x;
    }
}

using ZeroMember = uint8_t* (*)(uint8_t*, int32_t);
using CopyMember = uint8_t* (*)(const uint8_t*, uint8_t*, int32_t);

// Gives the string variant the ZeroMember signature by returning dst, so it can stand in the same
// list as the others.
uint8_t* zeroString(uint8_t* dst, int32_t n) {
    fftZeroMemoryString_Avx(dst, n);
    return dst;
}
uint8_t* copyString(const uint8_t* src, uint8_t* dst, int32_t n) {
    fftCopyMemoryString_Avx(src, dst, n);
    return dst;
}

// Positions in this list are the member numbers printed on failure, so reordering it changes what
// those messages mean.
std::vector<ZeroMember> zeroMembers() {
    std::vector<ZeroMember> members = {fftZeroMemory_Generic, fftZeroMemory_Sse2, fftZeroMemory_Ssse3,
                                       fftZeroMemory_Sse42};
    // The test binary must also run on processors without AVX, where calling these would stop it
    // with an illegal instruction.
    if (platform::cpuHasAvx() == 1) {
        members.insert(members.end(), {fftZeroMemory_Avx, fftZeroMemoryVector_Avx, zeroString, fftZeroMemory_Avx2});
    }
    return members;
}

std::vector<CopyMember> copyMembers() {
    std::vector<CopyMember> members = {fftCopyMemory_Sse2, fftCopyMemory_Ssse3, fftCopyMemory_Sse42};
    if (platform::cpuHasAvx() == 1) {
        members.insert(members.end(), {fftCopyMemoryVector_Avx, copyString, fftCopyBlock_Avx2});
    }
    return members;
}

// Every member writes exactly dst[0..n-1] (and copies read only src[0..n-1]), whatever the alignment.
void checkZero(ZeroMember zero, int32_t n, int offset, size_t member) {
    // The 192 spare bytes are 64 in front, up to 63 for the offset and at least 65 behind. With n
    // = 1 and offset 63, dst is byte 127 and bytes 128 to 192 remain as guard.
    std::vector<uint8_t> buffer(static_cast<size_t>(n) + 192, 0xEE);
    uint8_t* dst = buffer.data() + 64 + offset;
    zero(dst, n);
    for (size_t i = 0; i < buffer.size(); ++i) {
        const bool inside = buffer.data() + i >= dst && buffer.data() + i < dst + n;
        // A failed ASSERT leaves only this helper; the calling test goes on with its next case.
        ASSERT_EQ(buffer[i], inside ? 0 : 0xEE) << "zero member " << member << " n " << n << " offset " << offset;
    }
}

void checkCopy(CopyMember copy, int32_t n, int dstOffset, int srcOffset, size_t member) {
    std::vector<uint8_t> source(static_cast<size_t>(n) + 192);
    for (size_t i = 0; i < source.size(); ++i) {
        // 7 is odd, so the pattern repeats only after 256 bytes and a copy shifted by fewer bytes
        // than that shows as a mismatch.
        source[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(n) + 192, 0xEE);
    uint8_t* dst = buffer.data() + 64 + dstOffset;
    const uint8_t* src = source.data() + 64 + srcOffset;
    copy(src, dst, n);
    for (size_t i = 0; i < buffer.size(); ++i) {
        const uint8_t* p = buffer.data() + i;
        const bool inside = p >= dst && p < dst + n;
        ASSERT_EQ(*p, inside ? src[p - dst] : 0xEE)
            << "copy member " << member << " n " << n << " dst " << dstOffset << " src " << srcOffset;
    }
}

TEST(MemoryPrimitives, ExactBytesForEverySizeAndAlignment) {
    const std::vector<ZeroMember> zeros = zeroMembers();
    const std::vector<CopyMember> copies = copyMembers();
    // Steps by 1 up to 300, then by 7, so the last size tried is 594.
    for (int32_t n = 1; n <= 600; n += (n < 300 ? 1 : 7)) {
        // Below 80 bytes, 64 successive offsets reach every alignment modulo 64 wherever the
        // vector's storage begins. Larger sizes take eight offsets, 0 to 63 in steps of 9, to
        // limit the run time.
        for (int offset = 0; offset < 64; offset += (n < 80 ? 1 : 9)) {
            for (size_t m = 0; m < zeros.size(); ++m) {
                checkZero(zeros[m], n, offset, m);
            }
            for (size_t m = 0; m < copies.size(); ++m) {
                // Varies the source offset separately from the destination's: n = 10 and offset 3
                // give (15 + 10) % 64 = 25.
                checkCopy(copies[m], n, offset, (offset * 5 + n) % 64, m);
            }
        }
    }
}

TEST(MemoryPrimitives, SwitchSizesAndPageOffsets) {
    const std::vector<ZeroMember> zeros = zeroMembers();
    const std::vector<CopyMember> copies = copyMembers();
    for (int32_t n : {15, 16, 63, 64, 127, 128, 255, 256, 16383, 16384, 32767, 32768, 32769, 131072, 131073}) {
        for (size_t m = 0; m < zeros.size(); ++m) {
            checkZero(zeros[m], n, 3, m);
        }
        for (size_t m = 0; m < copies.size(); ++m) {
            checkCopy(copies[m], n, 5, 5, m);
            checkCopy(copies[m], n, 0, 0, m);
        }
    }
    // Destination page offsets from 3937 below to 161 above the source's: both copy directions.
    for (int diff : {-3937, -3936, 0, 1, 159, 160, 161}) {
        // Runs from 63 to 4161, so d[-1] stays inside the buffer. At the far end, 4095 bytes of
        // page alignment plus 4161 is below the 12288 spare bytes, which keeps d[n] inside too.
        const int dstOffset = 4000 + diff;
        for (size_t m = 0; m < copies.size(); ++m) {
            for (int32_t n : {40000, 70001}) {
                std::vector<uint8_t> src(static_cast<size_t>(n) + 8192 + 4096);
                std::vector<uint8_t> dst(static_cast<size_t>(n) + 8192 + 4096, 0xEE);
                for (size_t i = 0; i < src.size(); ++i) {
                    src[i] = static_cast<uint8_t>(i * 11);
                }
                // Page-aligned bases so that the offsets within the page are the ones named.
                const uint8_t* s = src.data() + (4096 - reinterpret_cast<uintptr_t>(src.data()) % 4096) % 4096 + 4000;
                uint8_t* d = dst.data() + (4096 - reinterpret_cast<uintptr_t>(dst.data()) % 4096) % 4096 + dstOffset;
                copies[m](s, d, n);
                ASSERT_EQ(0, std::memcmp(s, d, static_cast<size_t>(n))) << m << " diff " << diff;
                ASSERT_EQ(d[-1], 0xEE);
                ASSERT_EQ(d[n], 0xEE);
            }
        }
    }
}

TEST(MemoryPrimitives, LargeBlocksAcrossTheStreamingSizes) {
    for (int32_t n : {524288, 524289, 1048575, 1048576, 4194304, 4194305}) {
        std::vector<uint8_t> src(n + 64), dst(n + 64, 0xEE);
        for (size_t i = 0; i < src.size(); ++i) {
            src[i] = static_cast<uint8_t>(i * 13);
        }
        for (CopyMember copy : copyMembers()) {
            // Refilled for each member, since the bytes left by the previous copy would let one
            // that wrote nothing pass.
            std::fill(dst.begin(), dst.end(), 0xEE);
            copy(src.data() + 3, dst.data() + 1, n);
            EXPECT_EQ(dst[0], 0xEE);
            EXPECT_EQ(0, std::memcmp(dst.data() + 1, src.data() + 3, n)) << n;
            EXPECT_EQ(dst[n + 1], 0xEE);
        }
        for (ZeroMember zero : zeroMembers()) {
            std::fill(dst.begin(), dst.end(), 0xEE);
            zero(dst.data() + 1, n);
            EXPECT_EQ(dst[0], 0xEE);
            EXPECT_EQ(dst[n + 1], 0xEE);
            // The bytes are unsigned, so a maximum of 0 means that all n of them are zero.
            EXPECT_EQ(*std::max_element(dst.begin() + 1, dst.begin() + 1 + n), 0);
        }
    }
}

TEST(MemoryPrimitives, CacheDescriptorsAndServices) {
    const uint32_t both[4] = {0x00430001, 0x49, 0, 0};
    EXPECT_EQ(cacheSizeFromDescriptorRegisters(true, both), 4 * 1024 * 1024);
    // The same two descriptor bytes with their places exchanged: the result must not depend on
    // which comes first.
    const uint32_t reversed[4] = {0x00490001, 0x43, 0, 0};
    EXPECT_EQ(cacheSizeFromDescriptorRegisters(true, reversed), 4 * 1024 * 1024);
    const uint32_t unlisted[4] = {0x0D2C0001, 0, 0, 0};
    EXPECT_EQ(cacheSizeFromDescriptorRegisters(true, unlisted), 0);
    // A register with its top bit set holds no valid descriptors, so its 0x49 is not counted.
    const uint32_t flagged[4] = {0x00000001, 0x80000049, 0, 0};
    EXPECT_EQ(cacheSizeFromDescriptorRegisters(true, flagged), 0);
    EXPECT_EQ(cacheSizeFromDescriptorRegisters(false, both), 0);
    // Differs from the first case only in the low byte, 2 instead of 1, and that alone turns the
    // result to 0.
    const uint32_t twoCalls[4] = {0x00430002, 0x49, 0, 0};
    EXPECT_EQ(cacheSizeFromDescriptorRegisters(true, twoCalls), 0);

    uint8_t byte = 7;
    // Here the null pointer wins over the bad length, the reverse of the order in vsSin_Generic.
    EXPECT_EQ(fftZeroBytes_Generic(nullptr, 0), kFftNullPointer);
    EXPECT_EQ(fftZeroBytes_Generic(&byte, 0), kFftBadLength);
    EXPECT_EQ(fftCopyBytes_Sse2(&byte, nullptr, 1), kFftNullPointer);
    EXPECT_EQ(fftCopyBytes_Sse2(&byte, &byte + 0, -1), kFftBadLength);
    // The refused calls must not have written to their destination.
    EXPECT_EQ(byte, 7);
}

TEST(MemoryPrimitives, SquareRoot) {
    EXPECT_EQ(fftSqrtDouble_Generic(0.0), 0.0);
    // EXPECT_EQ treats both zeros as equal, so the sign is checked separately.
    EXPECT_FALSE(std::signbit(fftSqrtDouble_Generic(0.0)));
    EXPECT_TRUE(std::signbit(fftSqrtDouble_Generic(-0.0)));
    EXPECT_EQ(fftSqrtDouble_Generic(INFINITY), INFINITY);
    EXPECT_TRUE(std::isnan(fftSqrtDouble_Generic(-1.0)));
    EXPECT_TRUE(std::isnan(fftSqrtDouble_Sse2(-INFINITY)));
    EXPECT_TRUE(std::isnan(fftSqrtDouble_Generic(NAN)));
    // Only even exponents have a root that is itself a power of two, so equality can be exact: k =
    // -1000 gives 2^-500.
    for (int k = -1000; k <= 1000; k += 2) {
        EXPECT_EQ(fftSqrtDouble_Generic(std::ldexp(1.0, k)), std::ldexp(1.0, k / 2));
    }
}

}  // namespace
