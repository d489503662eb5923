// The monitor demodulator on signals: block accounting, the driver, the pilot stage, the loop behind the
// pilot mask, and a stereo multiplex built here from its textbook definition.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ModulatorRig.h"
#include "fft/Fft.h"
#include "log/SonmarixInstanceConfig.h"
#include "mpx/MPXD.h"
#include "mpx/test_mpxd_support.h"
#include "support/CaptureSink.h"

namespace {

using mpxdtest::kRate;
using mpxdtest::kTwoPi;
using mpxdtest::turnDistance;

using mpx::MPXD;

// A stereo multiplex by its textbook definition: (L + R)/2 + A·sin ψ + (L − R)/2·sin 2ψ + m·sin 3ψ (or
// m·cos 3ψ), with ψ the pilot phase.
struct Multiplex {
    double pilotHz = 19000.0;
    double pilotAmplitude = 0.09;
    double pilotStartTurns = 0.1;
    std::function<double(double)> left = [](double) { return 0.0; };
    std::function<double(double)> right = [](double) { return 0.0; };
    std::function<double(double)> rds = [](double) { return 0.0; };
    bool rdsOnCosine = false;

    double pilotTurns(uint64_t n) const {
        return std::fmod(pilotStartTurns + pilotHz * static_cast<double>(n) / kRate, 1.0);
    }
    float sample(uint64_t n) const {
        const double t = static_cast<double>(n) / kRate;
        const double psi = kTwoPi * pilotTurns(n);
        const double l = left(t);
        const double r = right(t);
        const double m = rds(t);
        return static_cast<float>((l + r) / 2.0 + pilotAmplitude * std::sin(psi) + (l - r) / 2.0 * std::sin(2.0 * psi) +
                                  m * (rdsOnCosine ? std::cos(3.0 * psi) : std::sin(3.0 * psi)));
    }
};

std::function<double(double)> tone(double hz, double amplitude, double phase = 0.0) {
    return [=](double t) { return amplitude * std::sin(kTwoPi * hz * t + phase); };
}

struct Output {
    std::vector<float> left, right, quadrature, pilotPhase, rds, raw;
};

// Feeds the demodulator in chunks of 4,096 as the playout feed does and drains it after each.
Output demodulate(MPXD& d, const std::function<float(uint64_t)>& source, uint64_t samples) {
    Output out;
    std::vector<float> chunk(4096);
    std::vector<mpx::MPXDFrame> frames(4096);
    for (uint64_t start = 0; start < samples; start += chunk.size()) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk.size(), samples - start));
        for (uint32_t i = 0; i < n; ++i) {
            chunk[i] = source(start + i);
        }
        d.inputBuffer.write(chunk.data(), n);
        for (uint32_t c; (c = d.pullFrames(frames.data(), 4096)) > 0;) {
            for (uint32_t i = 0; i < c; ++i) {
                out.left.push_back(frames[i].left);
                out.right.push_back(frames[i].right);
                out.quadrature.push_back(frames[i].quadrature);
                out.pilotPhase.push_back(frames[i].pilotPhase);
                out.rds.push_back(frames[i].rds);
                out.raw.push_back(frames[i].raw);
            }
        }
    }
    return out;
}

// Amplitude of one frequency over [start, start + length), by projection on sine and cosine.
double amplitudeAt(const std::vector<float>& x, double hz, size_t start, size_t length) {
    double s = 0.0;
    double c = 0.0;
    for (size_t n = start; n < start + length; ++n) {
        const double a = kTwoPi * hz * static_cast<double>(n) / kRate;
        s += x[n] * std::sin(a);
        c += x[n] * std::cos(a);
    }
    return 2.0 * std::sqrt(s * s + c * c) / static_cast<double>(length);
}

double peakFrom(const std::vector<float>& x, size_t start) {
    double peak = 0.0;
    for (size_t n = start; n < x.size(); ++n) {
        peak = std::max(peak, std::fabs(static_cast<double>(x[n])));
    }
    return peak;
}

class MPXDSignal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fftInitAllOrders());
        d = std::make_unique<MPXD>(nullptr);
        d->setSampleRate(192000);
    }
    std::unique_ptr<MPXD> d;
};

TEST_F(MPXDSignal, BlockAccounting) {
    std::vector<float> zeros(10000, 0.0f);
    d->inputBuffer.write(zeros.data(), 4095);
    d->processBlock();
    EXPECT_EQ(d->inputBuffer.available(), 4095u);
    EXPECT_EQ(d->leftReconstructionBuffer.available(), 0u);
    d->inputBuffer.write(zeros.data(), 1);
    d->processBlock();
    EXPECT_EQ(d->inputBuffer.available(), 1024u);
    for (const mpx::SlidingWindowBuffer* ring :
         {&d->leftReconstructionBuffer, &d->rightReconstructionBuffer, &d->pilotOutputBuffer,
          &d->rdsReconstructionBuffer, &d->quadReconstructionBuffer}) {
        EXPECT_EQ(ring->available(), 3072u) << ring->name();
    }
    EXPECT_EQ(d->pilotReconstructionBuffer.available(), 0u);
    EXPECT_EQ(d->pilotReconstructionBuffer.writeCount(), 3072u);
    // One block per call, however much waits: 10,000 gives 6,928, then 3,856, then nothing more.
    MPXD fresh(nullptr);
    fresh.setSampleRate(192000);
    fresh.inputBuffer.write(zeros.data(), 10000);
    for (uint32_t left : {6928u, 3856u, 3856u}) {
        fresh.processBlock();
        EXPECT_EQ(fresh.inputBuffer.available(), left);
    }
    EXPECT_EQ(fresh.pilotReconstructionBuffer.readCount(), 2u * 3072u);
}

TEST_F(MPXDSignal, DriverHandsOutEveryFinishedPositionWithItsRawSample) {
    std::vector<mpx::MPXDFrame> frames(4096);
    EXPECT_EQ(d->pullFrames(frames.data(), 4096), 0u);
    EXPECT_EQ(frames[0].raw, 0.0f);
    std::vector<float> ramp(4096 + 3072);
    for (size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = static_cast<float>(i) * 1e-5f;
    }
    d->inputBuffer.write(ramp.data(), static_cast<uint32_t>(ramp.size()));
    for (uint32_t b = 0; b < 2; ++b) {
        ASSERT_EQ(d->pullFrames(frames.data(), 4096), 3072u) << b;
        for (uint32_t i = 0; i < 3072; ++i) {
            ASSERT_EQ(frames[i].raw, ramp[3072 * b + i]) << b << " " << i;
        }
        EXPECT_EQ(d->leftReconstructionBuffer.available(), 0u);
        EXPECT_EQ(d->quadReconstructionBuffer.available(), 0u);
        EXPECT_EQ(d->pilotOutputBuffer.available(), 0u);
    }
    EXPECT_EQ(d->pullFrames(frames.data(), 4096), 0u);
}

// Without a pilot the loop follows whatever noise the pilot band holds; its jittering carrier would fold the
// programme into the difference signal (up to 1.4e-2 of full scale at some tone phases), so the output is
// mono. Several phases of the programme, since the noise the loop follows depends on them.
TEST_F(MPXDSignal, MonoWithoutPilotComesOutOnBothChannels) {
    for (double phase : {0.0, 0.01, 0.5, 1.3, 2.5}) {
        MPXD demod(nullptr);
        demod.setSampleRate(192000);
        Multiplex m;
        m.pilotAmplitude = 0.0;
        m.left = [phase](double t) {
            return 0.3 * std::sin(kTwoPi * 1000.0 * t + phase) + 0.1 * std::sin(kTwoPi * 5000.0 * t);
        };
        m.right = m.left;
        const Output out = demodulate(demod, [&](uint64_t n) { return m.sample(n); }, 8 * 4096);
        double worst = 0.0;
        double worstQuad = 0.0;
        for (size_t n = 3072; n < out.left.size(); ++n) {
            worst = std::max(worst, std::fabs(static_cast<double>(out.left[n] - m.sample(n))));
            worst = std::max(worst, std::fabs(static_cast<double>(out.right[n] - m.sample(n))));
            worstQuad = std::max({worstQuad, std::fabs(static_cast<double>(out.quadrature[n])),
                                  std::fabs(static_cast<double>(out.rds[n]))});
        }
        EXPECT_LT(worst, 1e-4) << phase;
        EXPECT_LT(worstQuad, 1e-3) << phase;  // below -50 dB of the programme
        EXPECT_FALSE(demod.pilotPresent) << phase;
        if (phase == 0.0) {
            // The first 1,024 positions after construction fade in with the crossfade.
            const float* a = demod.overlapWindow.analysisWindow.data();
            const float* s = demod.overlapWindow.synthesisWindow.data();
            EXPECT_NEAR(out.left[0], a[0] * s[0] * m.sample(0), 1e-6);
        }
    }
}

// A pilot that goes away takes the output to mono, and stereo comes back with it; one near the threshold
// does not switch at every hop.
TEST_F(MPXDSignal, StereoFollowsThePilotsPresence) {
    MPXD demod(nullptr);
    demod.setSampleRate(192000);
    Multiplex m;
    m.left = tone(1000.0, 0.4);
    m.right = tone(1000.0, 0.0);
    struct Step {
        double pilotAmplitude;
        bool present;
    };
    // 0.007 lies between the two thresholds: it keeps what was decided before.
    uint64_t position = 0;
    for (const Step& step : {Step{0.09, true}, Step{0.007, true}, Step{0.0, false}, Step{0.007, false},
                             Step{0.09, true}}) {
        m.pilotAmplitude = step.pilotAmplitude;
        std::vector<float> x(3072 * 4);
        for (float& v : x) {
            v = m.sample(position++);
        }
        demod.inputBuffer.write(x.data(), static_cast<uint32_t>(x.size()));
        // The hops of the previous step still in the frame are through after the second block.
        for (int b = 0; b < 4; ++b) {
            demod.processBlock();
            if (b >= 2) {
                ASSERT_EQ(demod.pilotPresent, step.present) << step.pilotAmplitude << " block " << b;
            }
        }
    }
}

// The loop behind the pilot mask: a clean pilot between 18,990 and 19,100 Hz, present from the first
// sample, is within a thousandth of a turn after about 1,200 samples of the first block and stays there.
TEST_F(MPXDSignal, LocksToACleanPilotThroughThePilotMask) {
    for (double hz : {18990.0, 19000.0, 19050.0, 19100.0}) {
        for (double amplitude : {0.09, 1.0}) {
            MPXD demod(nullptr);
            demod.setSampleRate(192000);
            Multiplex m;
            m.pilotHz = hz;
            m.pilotAmplitude = amplitude;
            std::vector<float> x(4096 + 3072 * 4);
            for (size_t n = 0; n < x.size(); ++n) {
                x[n] = m.sample(n);
            }
            demod.inputBuffer.write(x.data(), static_cast<uint32_t>(x.size()));
            double worst = 0.0;
            for (uint32_t b = 0; b < 5; ++b) {
                demod.processBlock();
                for (uint32_t i = b == 0 ? 1300 : 0; i < 3072; ++i) {
                    worst = std::max(worst, turnDistance(demod.pilotPhase[i], m.pilotTurns(3072 * b + i)));
                }
            }
            EXPECT_LT(worst, 0.001) << hz << " " << amplitude;
            EXPECT_NEAR(demod.pilotLoop.frequency * kRate / kTwoPi, hz, 1.0) << hz;
        }
    }
}

TEST_F(MPXDSignal, PilotStagePassesThePilotBandInPhase) {
    struct Case {
        double hz;
        double bound;  // largest difference from the input from the second block on
        bool passes;   // otherwise: largest output
    };
    const Case cases[] = {
        {19000.0, 0.005, true}, {18900.0, 0.006, true}, {19100.0, 0.006, true},
        {18000.0, 0.001, false}, {20000.0, 0.001, false}, {1000.0, 1e-5, false},
    };
    for (const Case& c : cases) {
        MPXD demod(nullptr);
        demod.setSampleRate(192000);
        std::vector<float> x(4096 + 3072 * 3);
        for (size_t n = 0; n < x.size(); ++n) {
            x[n] = static_cast<float>(std::sin(kTwoPi * c.hz * static_cast<double>(n) / kRate + 0.4));
        }
        demod.inputBuffer.write(x.data(), static_cast<uint32_t>(x.size()));
        double worst = 0.0;
        double largest = 0.0;
        for (uint32_t b = 0; b < 4; ++b) {
            ASSERT_TRUE(demod.readFrame());
            demod.reconstructPilot();
            const float* p = demod.pilotFrame.data();
            if (b == 0 && c.hz == 19000.0) {
                const float* a = demod.overlapWindow.analysisWindow.data();
                const float* s = demod.overlapWindow.synthesisWindow.data();
                for (uint32_t i = 0; i < 64; ++i) {
                    EXPECT_LT(std::fabs(p[i]), 0.001) << i;
                }
                for (uint32_t i = 0; i < 1024; ++i) {
                    EXPECT_NEAR(p[i], a[i] * s[i] * x[i], 0.003) << i;
                }
            }
            for (uint32_t i = b == 0 ? 1024 : 0; i < 3072; ++i) {
                worst = std::max(worst, std::fabs(static_cast<double>(p[i]) - x[3072 * b + i]));
                largest = std::max(largest, std::fabs(static_cast<double>(p[i])));
            }
        }
        if (c.passes) {
            EXPECT_LT(worst, c.bound) << c.hz;
            EXPECT_LE(largest, 1.005) << c.hz;
        } else {
            EXPECT_LT(largest, c.bound) << c.hz;
        }
    }
}

struct StereoCase {
    double leftAmplitude;
    double rightAmplitude;
    double pilotAmplitude;
};

TEST_F(MPXDSignal, StereoToneOnOneSideIsSeparatedByMoreThan40dB) {
    for (const StereoCase& c : {StereoCase{0.4, 0.0, 0.09}, StereoCase{0.0, 0.4, 0.09}, StereoCase{0.45, 0.0, 0.1}}) {
        MPXD demod(nullptr);
        demod.setSampleRate(192000);
        Multiplex m;
        m.pilotAmplitude = c.pilotAmplitude;
        m.left = tone(1000.0, c.leftAmplitude);
        m.right = tone(1000.0, c.rightAmplitude);
        m.rds = tone(1187.5, 0.03);
        const Output out = demodulate(demod, [&](uint64_t n) { return m.sample(n); }, 40 * 3072);
        // After lock: 400 whole cycles of the tone.
        const size_t start = 5 * 3072;
        const size_t length = 76800;
        const double l = amplitudeAt(out.left, 1000.0, start, length);
        const double r = amplitudeAt(out.right, 1000.0, start, length);
        const double wanted = std::max(c.leftAmplitude, c.rightAmplitude);
        const double crosstalk = std::min(l, r);
        EXPECT_NEAR(std::max(l, r), wanted, 0.001 * wanted);
        EXPECT_GT(20.0 * std::log10(wanted / crosstalk), 40.0) << c.leftAmplitude << " " << c.rightAmplitude;
        RecordProperty("separation_dB", std::to_string(20.0 * std::log10(wanted / crosstalk)));
        EXPECT_EQ(l > r, c.leftAmplitude > c.rightAmplitude);
        EXPECT_LT(peakFrom(out.quadrature, start), 0.01 * wanted);
        // The predicted pilot phase is one sample ahead of the true one.
        for (size_t n = start; n < start + 3072; ++n) {
            ASSERT_LT(turnDistance(out.pilotPhase[n], m.pilotTurns(n + 1)), 0.001) << n;
        }
    }
}

TEST_F(MPXDSignal, RdsPhaseChoiceFollowsTheSubcarrier) {
    for (bool onCosine : {false, true}) {
        MPXD demod(nullptr);
        demod.setSampleRate(192000);
        Multiplex m;
        m.rds = tone(1187.5, 0.04);
        m.rdsOnCosine = onCosine;
        const Output out = demodulate(demod, [&](uint64_t n) { return m.sample(n); }, 12 * 3072);
        EXPECT_EQ(demod.rdsUsesCosine, onCosine);
        // Half the subcarrier's amplitude comes back.
        const size_t start = 5 * 3072;
        EXPECT_NEAR(amplitudeAt(out.rds, 1187.5, start, 3 * 3072), 0.02, 0.0005) << onCosine;
    }
    // Silence gives equal energies and keeps the sine path.
    MPXD silent(nullptr);
    silent.setSampleRate(192000);
    silent.rdsUsesCosine = true;
    demodulate(silent, [](uint64_t) { return 0.0f; }, 4096);
    EXPECT_FALSE(silent.rdsUsesCosine);
}

// De-emphasis gains of both time constants on left and right, at tones that sit on a bin.
TEST_F(MPXDSignal, DeemphasisResponse) {
    struct Case {
        int32_t mode;
        double tauSeconds;
    };
    for (const Case& c : {Case{1, 50e-6}, Case{2, 75e-6}}) {
        for (double hz : {1031.25, 3000.0, 15000.0}) {
            MPXD demod(nullptr);
            demod.setSampleRate(192000);
            demod.setDeemphasis(c.mode);
            Multiplex m;
            m.left = tone(hz, 0.4);
            m.right = tone(hz, 0.2);
            const Output out = demodulate(demod, [&](uint64_t n) { return m.sample(n); }, 20 * 3072);
            const double w = kTwoPi * hz * c.tauSeconds;
            const double expected = 1.0 / std::sqrt(1.0 + w * w);
            const size_t start = 5 * 3072;
            const size_t length = 3 * 3072 * 4;
            EXPECT_NEAR(amplitudeAt(out.left, hz, start, length) / 0.4, expected, 0.005 * expected)
                << c.mode << " " << hz;
            EXPECT_NEAR(amplitudeAt(out.right, hz, start, length) / 0.2, expected, 0.005 * expected)
                << c.mode << " " << hz;
        }
    }
}

TEST_F(MPXDSignal, DeemphasisOffMakesLeftAndRightTheExactMatrix) {
    Multiplex m;
    m.left = tone(700.0, 0.3);
    m.right = tone(2500.0, 0.2);
    std::vector<float> x(4096);
    for (size_t n = 0; n < x.size(); ++n) {
        x[n] = m.sample(n);
    }
    d->inputBuffer.write(x.data(), 4096);
    ASSERT_TRUE(d->readFrame());
    d->separateMono();
    d->reconstructPilot();
    d->trackPilot();
    d->demodulateProducts();
    d->filterProducts();
    d->finishBlock();
    for (uint32_t n = 1024; n < 3072; ++n) {  // the part the synthesis window leaves alone
        ASSERT_EQ(d->leftFrame[n], d->monoFrame[n] + d->differenceFrame[n]) << n;
        ASSERT_EQ(d->rightFrame[n], d->monoFrame[n] - d->differenceFrame[n]) << n;
    }
}

// A ring that cannot take a frame refuses it whole, logs, and the other rings still take theirs.
TEST(MPXDRings, OutputRingAcceptsUpTo187904ReadableAndRefusesOneMore) {
    ASSERT_TRUE(fftInitAllOrders());
    auto config = std::make_unique<SonmarixInstanceConfig>([](SettingsPaths&) {});
    auto capture = std::make_shared<testsupport::CaptureSink>(false);
    config->logger().addSink(capture);
    config->logger().enable();
    for (uint32_t held : {187904u, 187905u}) {
        MPXD demod(config.get());
        demod.setSampleRate(192000);
        std::vector<float> zeros(held, 0.0f);
        demod.leftReconstructionBuffer.write(zeros.data(), held);
        demod.inputBuffer.write(zeros.data(), 4096);
        demod.processBlock();
        const bool accepted = held == 187904u;
        EXPECT_EQ(demod.leftReconstructionBuffer.writeCount(), held + (accepted ? 3072u : 0u)) << held;
        EXPECT_EQ(demod.rightReconstructionBuffer.writeCount(), 3072u);
        EXPECT_EQ(demod.quadReconstructionBuffer.writeCount(), 3072u);
    }
    ASSERT_TRUE(capture->waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto records = capture->captured();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(std::string(records[0].text),
              "Buffer too full: cannot write 4096 samples in sliding window @ MPXD.leftReconstructionBuffer\n");
    config->logger().stop();
}

// Loopback: the modulator's multiplex, demodulated, gives back the decoded planes' programme.
template <int32_t N>
void expectLoopback(double leftAmplitude, double rightAmplitude) {
    mpxtest::ModulatorRig<N> rig;
    const auto left = tone(1000.0, leftAmplitude);
    const auto right = tone(1000.0, rightAmplitude);
    for (int b = 0; b < 60; ++b) {
        rig.block(4096, left, right);
    }
    ASSERT_GT(rig.mpx.size(), 160000u);
    MPXD demod(nullptr);
    demod.setSampleRate(192000);
    const Output out = demodulate(demod, [&](uint64_t n) { return rig.mpx[n]; }, rig.mpx.size());
    const size_t start = 8 * 3072;
    const size_t length = 96000;  // 500 cycles
    ASSERT_GT(out.left.size(), start + length);
    const double l = amplitudeAt(out.left, 1000.0, start, length);
    const double r = amplitudeAt(out.right, 1000.0, start, length);
    const double wanted = std::max(leftAmplitude, rightAmplitude);
    EXPECT_NEAR(std::max(l, r), wanted, 0.01 * wanted) << N;
    EXPECT_GT(20.0 * std::log10(std::max(l, r) / std::min(l, r)), 40.0) << N << " " << l << " " << r;
    EXPECT_EQ(l > r, leftAmplitude > rightAmplitude);
    // The regenerated pilot is followed: the loop settles at 19 kHz.
    EXPECT_NEAR(demod.pilotLoop.frequency * kRate / kTwoPi, 19000.0, 0.5);
}

TEST(MPXDLoopback, ModulatorOutputGivesBackTheProgramme) {
    ASSERT_TRUE(fftInitAllOrders());
    expectLoopback<8192>(0.3, 0.0);
    expectLoopback<8192>(0.0, 0.3);
    expectLoopback<1024>(0.3, 0.0);
}

// A caller with room for fewer frames than a block finishes gets at most that many per call, and the
// positions come out in order, the same as in whole pulls, each with the raw sample of its own position.
TEST_F(MPXDSignal, PullsOfAnySizeGiveEveryPositionWithItsRawSample) {
    Multiplex m;
    m.left = tone(1000.0, 0.3);
    m.right = tone(3000.0, 0.2);
    std::vector<float> input(3 * 4096);
    for (size_t n = 0; n < input.size(); ++n) {
        input[n] = m.sample(n);
    }
    MPXD whole(nullptr);
    whole.setSampleRate(192000);
    whole.inputBuffer.write(input.data(), static_cast<uint32_t>(input.size()));
    std::vector<mpx::MPXDFrame> reference;
    std::vector<mpx::MPXDFrame> frames(4096);
    for (uint32_t c; (c = whole.pullFrames(frames.data(), 4096)) > 0;) {
        reference.insert(reference.end(), frames.begin(), frames.begin() + c);
    }
    ASSERT_EQ(reference.size(), 3u * 3072u);
    for (size_t i = 0; i < reference.size(); ++i) {
        ASSERT_EQ(reference[i].raw, input[i]) << i;
    }

    for (uint32_t room : {1u, 1000u, 2048u, 3071u, 3072u, 4095u}) {
        SCOPED_TRACE(room);
        MPXD small(nullptr);
        small.setSampleRate(192000);
        small.inputBuffer.write(input.data(), static_cast<uint32_t>(input.size()));
        // Exactly the room asked for: a write past it is a heap overflow under the address sanitizer.
        std::vector<mpx::MPXDFrame> piece(room);
        std::vector<mpx::MPXDFrame> got;
        for (uint32_t c; (c = small.pullFrames(piece.data(), room)) > 0;) {
            ASSERT_LE(c, room);
            got.insert(got.end(), piece.begin(), piece.begin() + c);
        }
        ASSERT_EQ(got.size(), reference.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].left, reference[i].left) << i;
            ASSERT_EQ(got[i].right, reference[i].right) << i;
            ASSERT_EQ(got[i].quadrature, reference[i].quadrature) << i;
            ASSERT_EQ(got[i].pilotPhase, reference[i].pilotPhase) << i;
            ASSERT_EQ(got[i].rds, reference[i].rds) << i;
            ASSERT_EQ(got[i].raw, input[i]) << i;
        }
    }
}

}  // namespace
