/*
 * Checks a windowed-sinc resampler that reads a ring of 32,768 frames at fractional positions.
 * Samples are appended at writePos; reads advance readPos by step and weight the frames around it
 * with the shared sinc and window tables. The tests pin down the table values, the position
 * arithmetic at the ring's end, exact reproduction at step 1 and channel separation. They then
 * measure the error on sines against libsamplerate and cover weights that sum to zero. Several
 * tests set positions directly to reach the wrap without streaming that far.
 */
#include <gtest/gtest.h>

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "audio/Resample.h"

namespace {

class ResampleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tables come first: the resampler is given a raw pointer to them and still reads through
        // it when it makes output.
        tables = std::make_unique<SincKernelTables>();
        tables->buildSinc();
        resampler = std::make_unique<Resample<2>>(tables.get());
        resampler->buildKernel(6, 192000.0f);
    }

    // Declared before the resampler so that it is destroyed after it. The sinc table alone runs
    // past 264,192 floats, over 1 MB, hence the heap.
    std::unique_ptr<SincKernelTables> tables;
    std::unique_ptr<Resample<2>> resampler;
};

TEST_F(ResampleTest, KernelTablesHoldTheWorkedValues) {
    EXPECT_EQ(resampler->halfLength, 6);
    // The rising half of a 13-point window, sin²(π(j + 1) / 14): j = 0 gives 0.0495 and j = 6
    // gives 1. The ends are not zero, so the outermost taps still count.
    const float window[] = {0.0495156f, 0.1882551f, 0.3887395f, 0.6112605f, 0.8117449f, 0.9504844f, 1.0f};
    for (int j = 0; j <= 6; ++j) {
        EXPECT_NEAR(tables->window[j], window[j], 1e-6) << j;
        EXPECT_NEAR(tables->window[12 - j], window[j], 1e-6) << j;
    }
    // The table's centre is x = 0, with 256 entries per unit of x. Entry 264320 lies 128 further,
    // at x = 0.5, where sin(πx) / (πx) is 2/π = 0.6366; whole x are the zero crossings.
    EXPECT_EQ(tables->sinc[264192], 1.0f);
    EXPECT_NEAR(tables->sinc[264320], 0.6366198f, 1e-6);
    for (int x = 1; x < 20; ++x) {
        EXPECT_NEAR(tables->sinc[264192 + 256 * x], 0.0f, 1e-6) << x;
    }
}

TEST_F(ResampleTest, ConfigureBacklogAndWraps) {
    resampler->configure(192000.0f, 192000.0f / 1.0007f);
    EXPECT_NEAR(resampler->step, 1.0007f, 1e-6);
    EXPECT_NEAR(resampler->cutoff, 1.0f / 1.0007f, 1e-6);
    // An input rate of 0 must fall back to step 1, not give step 0, with which the read position
    // would never advance.
    resampler->configure(0.0f, 192000.0f);
    EXPECT_EQ(resampler->step, 1.0f);
    EXPECT_EQ(resampler->cutoff, 1.0f);

    resampler->writePos = 10;
    resampler->readPos = 32760.5;
    // 10 - 32760.5 is negative, so the ring length is added: 17.5 frames lie ahead. The 6 that the
    // kernel needs beyond the read position are not usable, which leaves 11.5.
    EXPECT_DOUBLE_EQ(resampler->backlog(), 11.5);

    // Appending across the end of the ring continues at frame 0.
    resampler->writePos = 32766;
    const float samples[4] = {1, 2, 3, 4};
    resampler->writeMono(samples, 4);
    EXPECT_EQ(resampler->writePos, 2);
    EXPECT_EQ(resampler->ring[32767][0], 2.0f);
    EXPECT_EQ(resampler->ring[1][0], 4.0f);
    resampler->writeMono(samples, 0);
    EXPECT_EQ(resampler->writePos, 2);
    float out[4];
    EXPECT_EQ(resampler->readMono(out, 0), 0);
}

// At step 1 from position 0 the output is the input, and n appended frames give n - 6 outputs.
TEST_F(ResampleTest, UnitStepReproducesTheInput) {
    std::vector<float> in(1000);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)) + 0.1);
    }
    resampler->writeMono(in.data(), 1000);
    std::vector<float> out(2000);
    // The request exceeds what is buffered, so the read returns a short count. The first outputs
    // match too, although their taps reach before the input: at whole positions the sinc is zero
    // for every tap but the centre one.
    ASSERT_EQ(resampler->readMono(out.data(), 2000), 994);
    for (int i = 0; i < 994; ++i) {
        ASSERT_NEAR(out[i], in[i], 2e-6) << i;
    }
    // Half length 0: one tap, the frame at trunc(readPos).
    resampler->halfLength = 0;
    resampler->readPos = 100.75;
    // The tap is 0.75 frames off centre, yet the frame comes back at full level, because the sum
    // is divided by the weights.
    EXPECT_NEAR(resampler->nextSample(), in[100], 1e-7);
}

TEST_F(ResampleTest, StereoReadKeepsTheChannelsApartAndTheReadPositionWraps) {
    std::vector<float> frames(2 * 600);
    for (int i = 0; i < 600; ++i) {
        frames[2 * i] = 0.5f;
        frames[2 * i + 1] = 0.0f;
    }
    // The 600 frames run from 32500 across the end of the ring to frame 332, so both the write and
    // the read have to wrap.
    resampler->writePos = 32500;
    resampler->readPos = 32500.0;
    resampler->write(frames.data(), 600);
    resampler->configure(192000.0f, 192000.0f / 1.0007f);
    std::vector<float> out(2 * 600);
    const int made = resampler->read(out.data(), 580);
    ASSERT_GT(made, 570);
    // The first outputs have taps on the zeros before frame 32500, so they have not yet reached
    // 0.5.
    for (int q = 7; q < made; ++q) {
        EXPECT_NEAR(out[2 * q], 0.5f, 1e-5) << q;
        EXPECT_EQ(out[2 * q + 1], 0.0f) << q;
    }
    // 580 outputs advance the position by about 580.4, to 33080.4 unwrapped or 312.4 wrapped; the
    // bound of 868 tells the two apart.
    EXPECT_LT(resampler->readPos, 32768.0 - 32500.0 + 600.0);
}

// Resamples a sine by the ratio T with the controller's calling pattern (chunks of 4,096 output frames,
// the input count sized from the backlog); returns the output.
std::vector<float> resampleWithRing(Resample<2>& r, const std::vector<float>& in, float total, int outFrames) {
    r.configure(192000.0f, 192000.0f / total);
    std::vector<float> out;
    size_t used = 0;
    std::vector<float> chunk(4096);
    while (static_cast<int>(out.size()) < outFrames) {
        const double step = static_cast<double>(r.step);
        // This equals 4096 * step - backlog + 1.5, truncated, which leaves at least half a frame
        // to spare so that the read can fill the chunk. At step 1.0007 with a backlog of 10 it is
        // 4090.4, so 4,090 frames. The input must hold them all: nothing here checks its length.
        const int n = static_cast<int>((4096.0 - r.backlog() / step) * step + 1.5);
        r.writeMono(in.data() + used, n);
        used += static_cast<size_t>(n);
        const int made = r.readMono(chunk.data(), 4096);
        EXPECT_EQ(made, 4096);
        out.insert(out.end(), chunk.begin(), chunk.begin() + made);
    }
    out.resize(static_cast<size_t>(outFrames));
    return out;
}

// Error power of a relative to the power of b over [from, to), in dB: -20 means an RMS error of a
// tenth of the signal. b must not be silent in that range.
double rmsDb(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to) {
    double error = 0.0;
    double signal = 0.0;
    for (size_t i = from; i < to; ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        error += d * d;
        signal += static_cast<double>(b[i]) * static_cast<double>(b[i]);
    }
    return 10.0 * std::log10(error / signal);
}

// Against libsamplerate's best sinc converter as the reference, at ratios 1 +- 700 ppm, for tones across
// the multiplex band: the pilot, the stereo subcarrier region and RDS.
TEST_F(ResampleTest, ErrorOnASineAgainstLibsamplerate) {
    struct Row {
        double frequencyHz;
        double maxErrorDb;
    };
    // The limits loosen with frequency, as a 13-tap kernel follows a tone less closely the higher
    // it lies.
    const Row rows[] = {{1000.0, -95.0}, {19000.0, -70.0}, {38000.0, -58.0}, {57000.0, -50.0}};
    const float totals[] = {1.0007f, 1.0f / 1.0007f};
    constexpr int kOut = 6 * 4096;
    for (const Row& row : rows) {
        for (const float total : totals) {
            SCOPED_TRACE(testing::Message() << row.frequencyHz << " Hz, speed " << total);
            std::vector<float> in(kOut * 2);
            for (size_t i = 0; i < in.size(); ++i) {
                in[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * row.frequencyHz * static_cast<double>(i) / 192000.0));
            }
            // A new ring for each case starts at position 0, so output frame j belongs to input
            // position j * step.
            auto ring = std::make_unique<Resample<2>>(tables.get());
            ring->buildKernel(6, 192000.0f);
            const std::vector<float> ours = resampleWithRing(*ring, in, total, kOut);

            // The reference, at the same step as the ring actually used.
            ring->configure(192000.0f, 192000.0f / total);
            // The step is read back, not taken from total, because float rounding in the two
            // divisions may shift it slightly, and that difference is multiplied by j, up to
            // 24,575.
            const double step = static_cast<double>(ring->step);
            std::vector<float> reference(kOut + 1000);
            SRC_DATA data{};
            data.data_in = in.data();
            data.input_frames = static_cast<long>(in.size());
            data.data_out = reference.data();
            data.output_frames = static_cast<long>(reference.size());
            // libsamplerate takes output rate over input rate, the inverse of step.
            data.src_ratio = 1.0 / step;
            data.end_of_input = 1;
            ASSERT_EQ(src_simple(&data, SRC_SINC_BEST_QUALITY, 1), 0);
            ASSERT_GE(data.output_frames_gen, kOut);

            // The exact signal at the positions the ring read.
            std::vector<float> exact(kOut);
            for (int j = 0; j < kOut; ++j) {
                exact[static_cast<size_t>(j)] = static_cast<float>(
                    0.5 * std::sin(2.0 * M_PI * row.frequencyHz * (j * step) / 192000.0));
            }
            // The first frames read zeros before the input from behind the ring's start; leave them out.
            const size_t from = 512;
            const size_t to = static_cast<size_t>(kOut) - 512;
            const double referenceDb = rmsDb(reference, exact, from, to);
            // Printed for diagnosis but not asserted; the limits apply to the reference's own
            // error and to the ring's distance from the reference.
            const double oursDb = rmsDb(ours, exact, from, to);
            const double againstReferenceDb = rmsDb(ours, reference, from, to);
            std::printf("%6.0f Hz speed %.7f: ring %.1f dB, libsamplerate %.1f dB, ring vs libsamplerate %.1f dB\n",
                        row.frequencyHz, static_cast<double>(total), oursDb, referenceDb, againstReferenceDb);
            EXPECT_LT(referenceDb, -90.0) << "the reference itself must be far better than the ring";
            EXPECT_LT(againstReferenceDb, row.maxErrorDb);
        }
    }
}

// Tap weights that cancel out (here a window of zeros) give silence on every path, never a NaN for the card.
TEST_F(ResampleTest, WeightsThatCancelOutGiveSilence) {
    std::vector<float> frames(2 * 200, 0.5f);
    resampler->write(frames.data(), 200);
    Resample<1> mono(tables.get());
    mono.buildKernel(6, 192000.0f);
    mono.writeMono(frames.data(), 200);
    // Both resamplers read these tables, so one fill cancels the weights of the stereo and the
    // mono path.
    std::fill(std::begin(tables->window), std::end(tables->window), 0.0f);

    // Filled with -1 so that a frame the read left untouched cannot pass for silence. A NaN from 0
    // / 0 would fail the comparisons as well.
    std::vector<float> stereo(2 * 100, -1.0f);
    ASSERT_EQ(resampler->read(stereo.data(), 100), 100);
    std::vector<float> single(100, -1.0f);
    ASSERT_EQ(mono.readMono(single.data(), 100), 100);
    for (int q = 0; q < 100; ++q) {
        ASSERT_EQ(stereo[2 * q], 0.0f) << q;
        ASSERT_EQ(stereo[2 * q + 1], 0.0f) << q;
        ASSERT_EQ(single[q], 0.0f) << q;
    }
    EXPECT_EQ(mono.nextSample(), 0.0f);
}

}  // namespace
