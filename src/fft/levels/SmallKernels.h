/*
 * Each processor level gets two constant blocks, one per direction, that gather the addresses of
 * its small transform kernels so that a kernel can be picked by row and order instead of by name.
 * The position in a row is log2 of the size: index 3 means 8 real values in the real rows and 8
 * complex values in the complex rows. A level without its own member for a slot lists one that
 * another level declares, so a change to one kernel can reach several blocks. The factor is an
 * argument of the call, so one scaled kernel serves every normalisation.
 */
#pragma once

// The small kernels of the processor levels Sse2 to Avx2 and the blocks of fftSmallKernelTable they
// fill. A member shared by several levels exists once, named after the lowest level that uses it (or
// without a suffix when every level does); each block below names the members its level runs.
//
// Real direct kernels (orders 0..5, N = 1..32 real values), scalar code on every level:
//   forward: N samples in, the FftPackedSpectrum out; inverse: the packed spectrum in, the N samples of
//   the unnormalised inverse out. The scaled members multiply the first-stage values by the factor.
//   Levels Sse2 to Avx give the same bits; Avx2 fuses the rotations of orders 4 and 5.
// Complex kernels of the Avx and Avx2 levels (P = 1..64 interleaved complex values, natural order in and
// out, any float alignment): the forward DFT (e^(-2 pi i nk/P)) and the unnormalised inverse
// (e^(+2 pi i nk/P)), times the factor in the scaled members. The 128-bit levels' complex kernels are
// declared with their level members.
// Every kernel may run with src == dst; no other overlap is allowed.

#include "fft/FftInternal.h"
#include "fft/levels/Levels.h"

// ---- Shared by every level: one real value (the one complex value is fftComplexForward1) ----
void fftRealForward1(const float* src, float* dst);

// ---- Real direct kernels, forward ----
void fftRealForwardScaled1_Sse2(const float* src, float* dst, float scale);
// The factor enters once per call, so only one call of a forward and inverse pair should carry
// 1/N. With 0.5 in both, (3, 5) becomes (4, -1) and then (1.5, 2.5), half the input; with 0.5 in
// one and the plain member for the other, (3, 5) comes back.
void fftRealForwardScaled2_Sse2(const float* src, float* dst, float scale);
void fftRealForwardScaled4_Sse2(const float* src, float* dst, float scale);
void fftRealForwardScaled8_Sse2(const float* src, float* dst, float scale);
void fftRealForwardScaled16_Sse2(const float* src, float* dst, float scale);
void fftRealForwardScaled32_Sse2(const float* src, float* dst, float scale);
// For N = 2 the spectrum is the sum and the difference, both real, and the same step undoes itself
// up to the factor 2: (3, 5) gives (8, -2), which gives (6, 10). That is why the inverse blocks
// can hold this member. The sum has to stay in the first place, or the second run would no longer
// return the samples. The Sse42 blocks run this member as well, so it is limited to what the Sse2
// level offers.
void fftRealForward2_Sse2(const float* src, float* dst);
// A 4-point real transform needs only sums and differences, since its roots are 1, -i, -1 and i:
// the samples 1, 2, 3, 4 give X0 = 10, X1 = -2 + 2i and X2 = -2; X3 is the conjugate of X1 and
// carries no new information. The forward Ssse3 block runs this member too.
void fftRealForward4_Sse2(const float* src, float* dst);
void fftRealForward8_Sse2(const float* src, float* dst);
void fftRealForward16_Sse2(const float* src, float* dst);
void fftRealForward32_Sse2(const float* src, float* dst);

// This group has no scaled member for N = 1 and no plain one for N = 4; the forward Ssse3 block
// fills those slots with the Sse2 members. Declaring one here changes nothing until the block
// names it.
void fftRealForwardScaled2_Ssse3(const float* src, float* dst, float scale);
void fftRealForwardScaled4_Ssse3(const float* src, float* dst, float scale);
void fftRealForwardScaled8_Ssse3(const float* src, float* dst, float scale);
void fftRealForwardScaled16_Ssse3(const float* src, float* dst, float scale);
void fftRealForwardScaled32_Ssse3(const float* src, float* dst, float scale);
void fftRealForward2_Ssse3(const float* src, float* dst);
void fftRealForward8_Ssse3(const float* src, float* dst);
void fftRealForward16_Ssse3(const float* src, float* dst);
void fftRealForward32_Ssse3(const float* src, float* dst);

// The plain N = 2 member is absent here, and the Sse42 blocks fall back to the Sse2 one, not to
// the Ssse3 one. A change to fftRealForward2_Ssse3 therefore reaches the Ssse3 blocks only.
void fftRealForwardScaled2_Sse42(const float* src, float* dst, float scale);
void fftRealForwardScaled4_Sse42(const float* src, float* dst, float scale);
void fftRealForwardScaled8_Sse42(const float* src, float* dst, float scale);
void fftRealForwardScaled16_Sse42(const float* src, float* dst, float scale);
void fftRealForwardScaled32_Sse42(const float* src, float* dst, float scale);
void fftRealForward4_Sse42(const float* src, float* dst);
void fftRealForward8_Sse42(const float* src, float* dst);
void fftRealForward16_Sse42(const float* src, float* dst);
void fftRealForward32_Sse42(const float* src, float* dst);

// The members for N = 1, 2 and 4 in this group also fill slots of the Avx2 blocks, so an edit to
// them affects both levels. From N = 8 on, the two levels run separate code.
void fftRealForwardScaled1_Avx(const float* src, float* dst, float scale);
void fftRealForwardScaled2_Avx(const float* src, float* dst, float scale);
void fftRealForwardScaled4_Avx(const float* src, float* dst, float scale);
void fftRealForwardScaled8_Avx(const float* src, float* dst, float scale);
void fftRealForwardScaled16_Avx(const float* src, float* dst, float scale);
void fftRealForwardScaled32_Avx(const float* src, float* dst, float scale);
void fftRealForward2_Avx(const float* src, float* dst);
void fftRealForward4_Avx(const float* src, float* dst);
void fftRealForward8_Avx(const float* src, float* dst);
void fftRealForward16_Avx(const float* src, float* dst);
void fftRealForward32_Avx(const float* src, float* dst);

// The group starts at N = 8 because the Avx2 blocks take the smaller forward sizes from the Avx
// group.
void fftRealForwardScaled8_Avx2(const float* src, float* dst, float scale);
// N = 16 is the first real size whose roots have unequal parts, such as cos(pi/8) = 0.9239 and
// sin(pi/8) = 0.3827, so a rotation needs a sum of two different products. Fusing drops the
// rounding of one of them, so the last bits may differ from those of the lower levels; comparisons
// across levels need a tolerance for N = 16 and 32.
void fftRealForwardScaled16_Avx2(const float* src, float* dst, float scale);
void fftRealForwardScaled32_Avx2(const float* src, float* dst, float scale);
void fftRealForward8_Avx2(const float* src, float* dst);
void fftRealForward16_Avx2(const float* src, float* dst);
void fftRealForward32_Avx2(const float* src, float* dst);

// ---- Real direct kernels, inverse (N = 4..32; N = 1 and 2 are the forward members) ----
void fftRealSmallInverse4Scaled_Sse2(const float* src, float* dst, float scale);
// The packed input holds half the spectrum, so each bin between 0 and N/2 stands for itself and
// its conjugate and counts twice, while bins 0 and N/2 are real and count once.
void fftRealSmallInverse8Scaled_Sse2(const float* src, float* dst, float scale);
void fftRealSmallInverse16Scaled_Sse2(const float* src, float* dst, float scale);
void fftRealSmallInverse32Scaled_Sse2(const float* src, float* dst, float scale);
// Traced for N = 4 with X0 = 10, X1 = -2 + 2i, X2 = -2, the spectrum of 1, 2, 3, 4: the first
// output is 10 - 2 + 2 * (-2) = 4, which is N times the sample 1. A caller that wants the samples
// back uses the scaled member with 0.25, or scales the forward call.
void fftRealSmallInverse4_Sse2(const float* src, float* dst);
void fftRealSmallInverse8_Sse2(const float* src, float* dst);
void fftRealSmallInverse16_Sse2(const float* src, float* dst);
void fftRealSmallInverse32_Sse2(const float* src, float* dst);

// Unlike the forward group, the inverse sizes from 4 to 32 are complete for this level, scaled and
// plain, so its inverse block borrows only for N = 1 and for the one complex point.
void fftRealSmallInverse4Scaled_Ssse3(const float* src, float* dst, float scale);
void fftRealSmallInverse8Scaled_Ssse3(const float* src, float* dst, float scale);
void fftRealSmallInverse16Scaled_Ssse3(const float* src, float* dst, float scale);
void fftRealSmallInverse32Scaled_Ssse3(const float* src, float* dst, float scale);
void fftRealSmallInverse4_Ssse3(const float* src, float* dst);
void fftRealSmallInverse8_Ssse3(const float* src, float* dst);
void fftRealSmallInverse16_Ssse3(const float* src, float* dst);
void fftRealSmallInverse32_Ssse3(const float* src, float* dst);

void fftRealSmallInverse4Scaled_Sse42(const float* src, float* dst, float scale);
void fftRealSmallInverse8Scaled_Sse42(const float* src, float* dst, float scale);
void fftRealSmallInverse16Scaled_Sse42(const float* src, float* dst, float scale);
void fftRealSmallInverse32Scaled_Sse42(const float* src, float* dst, float scale);
void fftRealSmallInverse4_Sse42(const float* src, float* dst);
void fftRealSmallInverse8_Sse42(const float* src, float* dst);
void fftRealSmallInverse16_Sse42(const float* src, float* dst);
void fftRealSmallInverse32_Sse42(const float* src, float* dst);

// The Avx level's scaled 4-point slot holds fftRealSmallInverse4Scaled_Avx2, which fuses nothing and is
// built for AVX.
void fftRealSmallInverse8Scaled_Avx(const float* src, float* dst, float scale);
void fftRealSmallInverse16Scaled_Avx(const float* src, float* dst, float scale);
void fftRealSmallInverse32Scaled_Avx(const float* src, float* dst, float scale);
// Only the scaled 4-point inverse is shared with the Avx2 level; this plain one is the Avx level's
// own, and fftRealSmallInverse4_Avx2 is a separate member.
void fftRealSmallInverse4_Avx(const float* src, float* dst);
void fftRealSmallInverse8_Avx(const float* src, float* dst);
void fftRealSmallInverse16_Avx(const float* src, float* dst);
void fftRealSmallInverse32_Avx(const float* src, float* dst);

// Despite its suffix, this member also runs on processors that offer AVX but not AVX2, through
// fftKernelsInverse_Avx. An AVX2 or fused instruction in its body would fault there, so such a
// change needs a separate Avx member first.
void fftRealSmallInverse4Scaled_Avx2(const float* src, float* dst, float scale);
void fftRealSmallInverse8Scaled_Avx2(const float* src, float* dst, float scale);
void fftRealSmallInverse16Scaled_Avx2(const float* src, float* dst, float scale);
void fftRealSmallInverse32Scaled_Avx2(const float* src, float* dst, float scale);
void fftRealSmallInverse4_Avx2(const float* src, float* dst);
void fftRealSmallInverse8_Avx2(const float* src, float* dst);
void fftRealSmallInverse16_Avx2(const float* src, float* dst);
void fftRealSmallInverse32_Avx2(const float* src, float* dst);

// ---- Complex kernels of the Avx and Avx2 levels, forward (1 and 2 points serve both directions) ----
void fftComplexForwardScaled1_Avx(const float* src, float* dst, float scale);
// The only root of a 2-point transform besides 1 is e^(-pi i) = e^(+pi i) = -1, so both directions
// are the same sum and difference. From 4 points on, the roots -i and +i tell the directions apart
// and separate inverse members are needed.
void fftComplexForwardScaled2_Avx(const float* src, float* dst, float scale);
void fftComplexForward2_Avx(const float* src, float* dst);
void fftComplexForwardScaled4_Avx(const float* src, float* dst, float scale);
void fftComplexForwardScaled8_Avx(const float* src, float* dst, float scale);
void fftComplexForwardScaled16_Avx(const float* src, float* dst, float scale);
void fftComplexForwardScaled32_Avx(const float* src, float* dst, float scale);
// The number in a complex kernel's name counts points, not floats: 64 points are 128 floats, or
// 512 bytes, at src and at dst.
void fftComplexForwardScaled64_Avx(const float* src, float* dst, float scale);
void fftComplexForward4_Avx(const float* src, float* dst);
void fftComplexForward8_Avx(const float* src, float* dst);
void fftComplexForward16_Avx(const float* src, float* dst);
void fftComplexForward32_Avx(const float* src, float* dst);
void fftComplexForward64_Avx(const float* src, float* dst);

// The group starts at 4 points; the Avx2 blocks use the Avx members for 1 and 2 points in both
// directions.
void fftComplexForwardScaled4_Avx2(const float* src, float* dst, float scale);
void fftComplexForwardScaled8_Avx2(const float* src, float* dst, float scale);
void fftComplexForwardScaled16_Avx2(const float* src, float* dst, float scale);
void fftComplexForwardScaled32_Avx2(const float* src, float* dst, float scale);
void fftComplexForwardScaled64_Avx2(const float* src, float* dst, float scale);
void fftComplexForward4_Avx2(const float* src, float* dst);
void fftComplexForward8_Avx2(const float* src, float* dst);
void fftComplexForward16_Avx2(const float* src, float* dst);
void fftComplexForward32_Avx2(const float* src, float* dst);
void fftComplexForward64_Avx2(const float* src, float* dst);

// ---- Complex kernels of the Avx and Avx2 levels, inverse ----
void fftComplexSmallInverse4Scaled_Avx(const float* src, float* dst, float scale);
void fftComplexSmallInverse8Scaled_Avx(const float* src, float* dst, float scale);
void fftComplexSmallInverse16Scaled_Avx(const float* src, float* dst, float scale);
void fftComplexSmallInverse32Scaled_Avx(const float* src, float* dst, float scale);
void fftComplexSmallInverse64Scaled_Avx(const float* src, float* dst, float scale);
// The direction shows in the sign of i: the points 0, 1, 0, 0 give 1, i, -1, -i here, while
// fftComplexForward4_Avx gives 1, -i, -1, i. Exchanging the two would still look right for input
// whose transform is symmetric, such as a constant, so a test needs a shifted impulse like this
// one.
void fftComplexSmallInverse4_Avx(const float* src, float* dst);
void fftComplexSmallInverse8_Avx(const float* src, float* dst);
void fftComplexSmallInverse16_Avx(const float* src, float* dst);
void fftComplexSmallInverse32_Avx(const float* src, float* dst);
void fftComplexSmallInverse64_Avx(const float* src, float* dst);

void fftComplexSmallInverse4Scaled_Avx2(const float* src, float* dst, float scale);
void fftComplexSmallInverse8Scaled_Avx2(const float* src, float* dst, float scale);
void fftComplexSmallInverse16Scaled_Avx2(const float* src, float* dst, float scale);
void fftComplexSmallInverse32Scaled_Avx2(const float* src, float* dst, float scale);
void fftComplexSmallInverse64Scaled_Avx2(const float* src, float* dst, float scale);
void fftComplexSmallInverse4_Avx2(const float* src, float* dst);
void fftComplexSmallInverse8_Avx2(const float* src, float* dst);
void fftComplexSmallInverse16_Avx2(const float* src, float* dst);
void fftComplexSmallInverse32_Avx2(const float* src, float* dst);
void fftComplexSmallInverse64_Avx2(const float* src, float* dst);

// ---- The kernel blocks of the levels (rows: scaled real, real, scaled complex, complex) ----

inline constexpr FftKernelBlock fftKernelsForward_Sse2{
    {fftRealForwardScaled1_Sse2, fftRealForwardScaled2_Sse2, fftRealForwardScaled4_Sse2, fftRealForwardScaled8_Sse2,
     fftRealForwardScaled16_Sse2, fftRealForwardScaled32_Sse2},
    {fftRealForward1, fftRealForward2_Sse2, fftRealForward4_Sse2, fftRealForward8_Sse2, fftRealForward16_Sse2,
     fftRealForward32_Sse2},
    {fftComplexForwardScaled1_Sse2, fftComplexForwardScaled2_Sse2, fftComplexForwardScaled4_Sse2,
     fftComplexForwardScaled8_Sse2, fftComplexForwardScaled16_Sse2, fftComplexForwardScaled32_Sse2},
    {fftComplexForward1, fftComplexForward2_Sse2, fftComplexForward4_Sse2, fftComplexForward8_Sse2,
     fftComplexForward16_Sse2, fftComplexForward32_Sse2},
};
// Slots 0 and 1 of every row repeat the forward block, since sizes 1 and 2 are their own inverse
// up to the factor; the inverse members begin at slot 2. The complex rows end at slot 5, 32
// points, one slot earlier than in the Avx blocks, and inCacheSse2 takes sizes from 64 points up.
inline constexpr FftKernelBlock fftKernelsInverse_Sse2{
    {fftRealForwardScaled1_Sse2, fftRealForwardScaled2_Sse2, fftRealSmallInverse4Scaled_Sse2,
     fftRealSmallInverse8Scaled_Sse2, fftRealSmallInverse16Scaled_Sse2, fftRealSmallInverse32Scaled_Sse2},
    {fftRealForward1, fftRealForward2_Sse2, fftRealSmallInverse4_Sse2, fftRealSmallInverse8_Sse2,
     fftRealSmallInverse16_Sse2, fftRealSmallInverse32_Sse2},
    {fftComplexForwardScaled1_Sse2, fftComplexForwardScaled2_Sse2, fftComplexSmallInverse4Scaled_Sse2,
     fftComplexSmallInverse8Scaled_Sse2, fftComplexSmallInverse16Scaled_Sse2, fftComplexSmallInverse32Scaled_Sse2},
    {fftComplexForward1, fftComplexForward2_Sse2, fftComplexSmallInverse4_Sse2, fftComplexSmallInverse8_Sse2,
     fftComplexSmallInverse16_Sse2, fftComplexSmallInverse32_Sse2},
};

// All entries of a row share one signature, and the real and complex rows of a kind share it too,
// so the compiler accepts a wrong size, direction or level. Only mixing scaled and plain members
// is caught by their differing parameters. After an edit, check that slot k names size 2^k.
inline constexpr FftKernelBlock fftKernelsForward_Ssse3{
    {fftRealForwardScaled1_Sse2, fftRealForwardScaled2_Ssse3, fftRealForwardScaled4_Ssse3, fftRealForwardScaled8_Ssse3,
     fftRealForwardScaled16_Ssse3, fftRealForwardScaled32_Ssse3},
    {fftRealForward1, fftRealForward2_Ssse3, fftRealForward4_Sse2, fftRealForward8_Ssse3, fftRealForward16_Ssse3,
     fftRealForward32_Ssse3},
    {fftComplexForwardScaled1_Ssse3, fftComplexForwardScaled2_Ssse3, fftComplexForwardScaled4_Ssse3,
     fftComplexForwardScaled8_Ssse3, fftComplexForwardScaled16_Ssse3, fftComplexForwardScaled32_Ssse3},
    {fftComplexForward1, fftComplexForward2_Ssse3, fftComplexForward4_Ssse3, fftComplexForward8_Ssse3,
     fftComplexForward16_Ssse3, fftComplexForward32_Ssse3},
};
// The plain 4-point real slot holds an Ssse3 member here, although the forward block uses the Sse2
// one in the same place.
inline constexpr FftKernelBlock fftKernelsInverse_Ssse3{
    {fftRealForwardScaled1_Sse2, fftRealForwardScaled2_Ssse3, fftRealSmallInverse4Scaled_Ssse3,
     fftRealSmallInverse8Scaled_Ssse3, fftRealSmallInverse16Scaled_Ssse3, fftRealSmallInverse32Scaled_Ssse3},
    {fftRealForward1, fftRealForward2_Ssse3, fftRealSmallInverse4_Ssse3, fftRealSmallInverse8_Ssse3,
     fftRealSmallInverse16_Ssse3, fftRealSmallInverse32_Ssse3},
    {fftComplexForwardScaled1_Ssse3, fftComplexForwardScaled2_Ssse3, fftComplexSmallInverse4Scaled_Ssse3,
     fftComplexSmallInverse8Scaled_Ssse3, fftComplexSmallInverse16Scaled_Ssse3, fftComplexSmallInverse32Scaled_Ssse3},
    {fftComplexForward1, fftComplexForward2_Ssse3, fftComplexSmallInverse4_Ssse3, fftComplexSmallInverse8_Ssse3,
     fftComplexSmallInverse16_Ssse3, fftComplexSmallInverse32_Ssse3},
};

// The plain 2-point slots, real and complex, come from Sse2, while the scaled 2-point slots have
// Sse42 members; the two rows need not come from the same level.
inline constexpr FftKernelBlock fftKernelsForward_Sse42{
    {fftRealForwardScaled1_Sse2, fftRealForwardScaled2_Sse42, fftRealForwardScaled4_Sse42, fftRealForwardScaled8_Sse42,
     fftRealForwardScaled16_Sse42, fftRealForwardScaled32_Sse42},
    {fftRealForward1, fftRealForward2_Sse2, fftRealForward4_Sse42, fftRealForward8_Sse42, fftRealForward16_Sse42,
     fftRealForward32_Sse42},
    {fftComplexForwardScaled1_Sse42, fftComplexForwardScaled2_Sse42, fftComplexForwardScaled4_Sse42,
     fftComplexForwardScaled8_Sse42, fftComplexForwardScaled16_Sse42, fftComplexForwardScaled32_Sse42},
    {fftComplexForward1, fftComplexForward2_Sse2, fftComplexForward4_Sse42, fftComplexForward8_Sse42,
     fftComplexForward16_Sse42, fftComplexForward32_Sse42},
};
// The borrowed entries are the same as in the forward block, because they all sit in slots 0 and
// 1, which both directions share.
inline constexpr FftKernelBlock fftKernelsInverse_Sse42{
    {fftRealForwardScaled1_Sse2, fftRealForwardScaled2_Sse42, fftRealSmallInverse4Scaled_Sse42,
     fftRealSmallInverse8Scaled_Sse42, fftRealSmallInverse16Scaled_Sse42, fftRealSmallInverse32Scaled_Sse42},
    {fftRealForward1, fftRealForward2_Sse2, fftRealSmallInverse4_Sse42, fftRealSmallInverse8_Sse42,
     fftRealSmallInverse16_Sse42, fftRealSmallInverse32_Sse42},
    {fftComplexForwardScaled1_Sse42, fftComplexForwardScaled2_Sse42, fftComplexSmallInverse4Scaled_Sse42,
     fftComplexSmallInverse8Scaled_Sse42, fftComplexSmallInverse16Scaled_Sse42, fftComplexSmallInverse32Scaled_Sse42},
    {fftComplexForward1, fftComplexForward2_Sse2, fftComplexSmallInverse4_Sse42, fftComplexSmallInverse8_Sse42,
     fftComplexSmallInverse16_Sse42, fftComplexSmallInverse32_Sse42},
};

// The complex rows have a seventh entry, slot 6, for 64 points; the real rows still end at slot 5,
// N = 32. A bound on the order must therefore depend on the kind of transform as well as on the
// level.
inline constexpr FftKernelBlock fftKernelsForward_Avx{
    {fftRealForwardScaled1_Avx, fftRealForwardScaled2_Avx, fftRealForwardScaled4_Avx, fftRealForwardScaled8_Avx,
     fftRealForwardScaled16_Avx, fftRealForwardScaled32_Avx},
    {fftRealForward1, fftRealForward2_Avx, fftRealForward4_Avx, fftRealForward8_Avx, fftRealForward16_Avx,
     fftRealForward32_Avx},
    {fftComplexForwardScaled1_Avx, fftComplexForwardScaled2_Avx, fftComplexForwardScaled4_Avx,
     fftComplexForwardScaled8_Avx, fftComplexForwardScaled16_Avx, fftComplexForwardScaled32_Avx,
     fftComplexForwardScaled64_Avx},
    {fftComplexForward1, fftComplexForward2_Avx, fftComplexForward4_Avx, fftComplexForward8_Avx,
     fftComplexForward16_Avx, fftComplexForward32_Avx, fftComplexForward64_Avx},
};
inline constexpr FftKernelBlock fftKernelsInverse_Avx{
    {fftRealForwardScaled1_Avx, fftRealForwardScaled2_Avx, fftRealSmallInverse4Scaled_Avx2,
     fftRealSmallInverse8Scaled_Avx, fftRealSmallInverse16Scaled_Avx, fftRealSmallInverse32Scaled_Avx},
    {fftRealForward1, fftRealForward2_Avx, fftRealSmallInverse4_Avx, fftRealSmallInverse8_Avx,
     fftRealSmallInverse16_Avx, fftRealSmallInverse32_Avx},
    {fftComplexForwardScaled1_Avx, fftComplexForwardScaled2_Avx, fftComplexSmallInverse4Scaled_Avx,
     fftComplexSmallInverse8Scaled_Avx, fftComplexSmallInverse16Scaled_Avx, fftComplexSmallInverse32Scaled_Avx,
     fftComplexSmallInverse64Scaled_Avx},
    {fftComplexForward1, fftComplexForward2_Avx, fftComplexSmallInverse4_Avx, fftComplexSmallInverse8_Avx,
     fftComplexSmallInverse16_Avx, fftComplexSmallInverse32_Avx, fftComplexSmallInverse64_Avx},
};

// Building this block only takes addresses, so it may exist in a program running on a processor
// without AVX2; calling an _Avx2 entry is what needs the instructions, so the level must be chosen
// before a kernel is taken from here.
inline constexpr FftKernelBlock fftKernelsForward_Avx2{
    {fftRealForwardScaled1_Avx, fftRealForwardScaled2_Avx, fftRealForwardScaled4_Avx, fftRealForwardScaled8_Avx2,
     fftRealForwardScaled16_Avx2, fftRealForwardScaled32_Avx2},
    {fftRealForward1, fftRealForward2_Avx, fftRealForward4_Avx, fftRealForward8_Avx2, fftRealForward16_Avx2,
     fftRealForward32_Avx2},
    {fftComplexForwardScaled1_Avx, fftComplexForwardScaled2_Avx, fftComplexForwardScaled4_Avx2,
     fftComplexForwardScaled8_Avx2, fftComplexForwardScaled16_Avx2, fftComplexForwardScaled32_Avx2,
     fftComplexForwardScaled64_Avx2},
    {fftComplexForward1, fftComplexForward2_Avx, fftComplexForward4_Avx2, fftComplexForward8_Avx2,
     fftComplexForward16_Avx2, fftComplexForward32_Avx2, fftComplexForward64_Avx2},
};
// The real rows switch to Avx2 members at slot 2, one slot earlier than in the forward block,
// where the 4-point members are still the Avx ones. The complex rows switch at slot 2 in both
// directions.
inline constexpr FftKernelBlock fftKernelsInverse_Avx2{
    {fftRealForwardScaled1_Avx, fftRealForwardScaled2_Avx, fftRealSmallInverse4Scaled_Avx2,
     fftRealSmallInverse8Scaled_Avx2, fftRealSmallInverse16Scaled_Avx2, fftRealSmallInverse32Scaled_Avx2},
    {fftRealForward1, fftRealForward2_Avx, fftRealSmallInverse4_Avx2, fftRealSmallInverse8_Avx2,
     fftRealSmallInverse16_Avx2, fftRealSmallInverse32_Avx2},
    {fftComplexForwardScaled1_Avx, fftComplexForwardScaled2_Avx, fftComplexSmallInverse4Scaled_Avx2,
     fftComplexSmallInverse8Scaled_Avx2, fftComplexSmallInverse16Scaled_Avx2, fftComplexSmallInverse32Scaled_Avx2,
     fftComplexSmallInverse64Scaled_Avx2},
    {fftComplexForward1, fftComplexForward2_Avx, fftComplexSmallInverse4_Avx2, fftComplexSmallInverse8_Avx2,
     fftComplexSmallInverse16_Avx2, fftComplexSmallInverse32_Avx2, fftComplexSmallInverse64_Avx2},
};
