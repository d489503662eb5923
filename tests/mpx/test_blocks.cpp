/*
 * Checks two building blocks on their own: the base audio block's ring writing and shared buffer
 * layout, and the window and transform stage's sizes, rejected orders and DC result.
 */
#include <gtest/gtest.h>

#include <vector>

#include "MpxTestSupport.h"
#include "fft/Fft.h"
#include "mpx/Audio.h"
#include "mpx/BlackmanHarris.h"

namespace {

TEST(Audio, BaseProcessWrapsTheRingAndSharedBuffers) {
    mpx::Audio block;
    EXPECT_EQ(block.blockValueCount, 14336);
    EXPECT_EQ(block.ringCapacity, 14338);
    std::vector<float> in(14336), ring(14338, -1.0f);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<float>(i);
    }
    block.inputBlock = in.data();
    block.outputRing = ring.data();
    block.ringWritePos = 10;
    block.process();
    EXPECT_EQ(block.ringWritePos, 8);  // 10 + 14,336 wraps at 14,338
    // Input values 0 to 14,327 fill ring indices 10 to 14,337; the last eight values go to indices
    // 0 to 7.
    EXPECT_EQ(ring[14337], 14327.0f);
    EXPECT_EQ(ring[0], 14328.0f);
    std::vector<uint8_t> area(1052800);
    block.setSharedBuffers({area.data(), nullptr});
    EXPECT_EQ(static_cast<uint8_t*>(block.sharedSpectrumA), area.data() + 528384);
    // The two spectra start 262,208 bytes apart, and the same distance beyond B is exactly the end
    // of area.
    EXPECT_EQ(static_cast<uint8_t*>(block.sharedSpectrumB), area.data() + 790592);
    // A null base must give null spectrum pointers, not an offset added to null.
    block.setSharedBuffers({nullptr, nullptr});
    EXPECT_EQ(block.sharedSpectrumA, nullptr);
}

TEST(BlackmanHarris, WindowValuesOrdersAndDcBin) {
    std::vector<uint8_t> work(static_cast<size_t>(fftMaxWorkBufferSize) + 64);
    mpx::BlackmanHarris bh({nullptr, work.data()});
    EXPECT_EQ(bh.fftOrder, 11);
    EXPECT_EQ(bh.frameSize, 2048);
    EXPECT_EQ(bh.taperLength, 1024);
    EXPECT_FLOAT_EQ(bh.window[0], 0.000362799998f);
    EXPECT_NEAR(bh.window[512], 0.226982, 1e-6);
    EXPECT_NEAR(bh.window[1023], 0.999995, 1e-6);
    EXPECT_TRUE(bh.setFftOrder(13));
    EXPECT_EQ(bh.taperLength, 4096);
    EXPECT_EQ(bh.fftMask, 8191);
    EXPECT_EQ(bh.flatFloats, 0);
    EXPECT_EQ(bh.hopFloats, 8192);
    EXPECT_EQ(bh.historySize, 8194);
    EXPECT_NEAR(bh.window[4095], 0.9999996, 1e-7);
    EXPECT_FALSE(bh.setFftOrder(17));  // beyond the window table
    EXPECT_FALSE(bh.setFftOrder(0));
    // Rejected orders must leave the previous design in force.
    EXPECT_EQ(bh.fftOrder, 13);
    // Two signals are interleaved in four-float steps: the first is constant one, the second
    // silent. The second's bins must stay exactly zero, which shows that the signals do not mix.
    for (int i = 0; i < 8192; ++i) {
        bh.frameBuffer[4 * i] = 1.0f;
        bh.frameBuffer[4 * i + 2] = 0.0f;
    }
    bh.process();
    // The DC bin of a constant one is the sum of the window weights. Only half of the symmetric
    // window is stored, hence the factor of two.
    double sum = 0.0;
    for (int i = 0; i < 4096; ++i) {
        sum += 2.0 * bh.window[i];
    }
    EXPECT_NEAR(bh.frameBuffer[0], sum, 1e-2);
    EXPECT_EQ(bh.frameBuffer[1], 0.0f);
    for (int k = 0; k <= 4096; ++k) {
        ASSERT_EQ(bh.frameBuffer[4 * k + 2], 0.0f);
        ASSERT_EQ(bh.frameBuffer[4 * k + 3], 0.0f);
    }
    EXPECT_TRUE(bh.spectrumReady);
    bh.reset();
    EXPECT_FALSE(bh.spectrumReady);
    EXPECT_FALSE(bh.resultReady);
}

}  // namespace
