#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <complex>
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "PlayoutTestSupport.h"
#include "playout/CallbackReports.h"
#include "playout/MPXOutputBuffer.h"

namespace {

using playouttest::TestConfig;

constexpr double kPilotPhaseStep = 19000.0 / 192000.0;
constexpr float kGain = 0.09f;
constexpr uint32_t kRead = 4096;

// Streams whose multiplex is their bare pilot, at a phase offset of their own (in turns).
struct PilotStream {
    double offset;
    double phase(Timestamp t) const {
        const double p = static_cast<double>(t) * kPilotPhaseStep + offset;
        return p - std::floor(p);
    }
};

class PilotHandover : public ::testing::Test {
protected:
    PilotHandover() {
        config->settings.outputDelaySeconds.store(0.5f);  // half a buffer: 96,000 samples
        fresh();
    }
    void fresh() {
        buffer = std::make_unique<MPXOutputBuffer>(*config, &reports);
        buffer->setPilotGain(kGain);
        buffer->setFillControl(false);
        played.clear();
        reads.clear();
    }

    void write(const PilotStream& s, Timestamp ts, uint32_t count) {
        std::vector<float> mpx(count);
        std::vector<float> phase(count);
        for (uint32_t i = 0; i < count; ++i) {
            phase[i] = static_cast<float>(s.phase(ts + i));
            mpx[i] = kGain * static_cast<float>(std::sin(2.0 * std::numbers::pi * phase[i]));
        }
        buffer->write(ts, mpx.data(), phase.data(), count);
    }
    void read(uint32_t count) {
        std::vector<float> out(count);
        Timestamp first = 0;
        const uint32_t taken = buffer->read(out.data(), count, &first);
        if (taken == count) {
            reads.emplace_back(first, played.size());
        }
        played.insert(played.end(), out.begin(), out.end());
    }

    TestConfig config;
    CallbackReports reports{*config};
    std::unique_ptr<MPXOutputBuffer> buffer;
    std::vector<float> played;
    std::vector<std::pair<Timestamp, size_t>> reads;  // complete reads: first timestamp, where in played
};

// The pilot's phase in every millisecond (19 whole cycles) of what was played, relative to a nominal
// 19 kHz carrier, and the largest change between neighbouring milliseconds, in degrees.
double largestPhaseStepDegrees(const std::vector<float>& x, size_t* where) {
    double worst = 0.0;
    double previous = 0.0;
    for (size_t b = 0; (b + 1) * 192 <= x.size(); ++b) {
        std::complex<double> sum = 0.0;
        for (size_t i = b * 192; i < (b + 1) * 192; ++i) {
            sum += static_cast<double>(x[i]) * std::polar(1.0, -2.0 * std::numbers::pi * 19.0 * static_cast<double>(i % 192) / 192.0);
        }
        const double phase = std::arg(sum);
        if (b > 0) {
            const double step = std::fabs(std::remainder(phase - previous, 2.0 * std::numbers::pi)) * 180.0 / std::numbers::pi;
            if (step > worst) {
                worst = step;
                *where = b;
            }
        }
        previous = phase;
    }
    return worst;
}

// A stream starts half a buffer ahead of the reader, plays, stops, and the buffer plays its own pilot
// on; another stream with a pilot of another phase starts half a buffer ahead of the reader. The generated pilot turns, over that half buffer, to the
// phase the new stream brings: no step where it takes over (receivers' stereo decoders lose their lock
// on one), less than 1 Hz away from 19 kHz on the way, and the new stream plays exactly as written.
TEST_F(PilotHandover, GeneratedPilotMeetsTheNextStreamWithoutAStep) {
    for (double offset : {0.37, -0.46, 0.125}) {
        SCOPED_TRACE(testing::Message() << "offset " << offset);
        fresh();
        const PilotStream first{0.0};
        const PilotStream second{offset};
        Timestamp ts = 0;
        // The first stream starts: the buffer takes its delay at the first read and places the reader
        // half a buffer behind it, so the buffer's own pilot plays first and hands over to this stream.
        write(first, ts, 8192);
        ts += 8192;
        for (int k = 0; k < 30; ++k) {
            read(kRead);
            write(first, ts, kRead);
            ts += kRead;
        }
        // It stops: the reader drains the buffer and plays the buffer's own pilot for a while.
        for (int k = 0; k < 28; ++k) {
            read(kRead);
        }
        // The next stream starts somewhere else: its first chunk lands half a buffer ahead of the reader.
        Timestamp next = 50'000'000 + static_cast<Timestamp>(offset * 1000.0 + 1000.0);
        buffer->requestWriteMove(next);
        for (int k = 0; k < 60; ++k) {
            write(second, next, kRead);
            next += kRead;
            read(kRead);
        }
        size_t where = 0;
        const double worst = largestPhaseStepDegrees(played, &where);
        std::printf("offset %+.3f: largest step %.3f degrees at %zu ms of %zu\n", offset, worst, where,
                    played.size() / 192);
        EXPECT_LT(worst, 1.0) << "at millisecond " << where;
        // Once the second stream's entries are reached, every sample is the one written.
        int compared = 0;
        int differing = 0;
        for (const auto& [stamp, at] : reads) {
            if (stamp < 50'000'000 || at < played.size() - 40 * kRead) {
                continue;
            }
            for (uint32_t i = 0; i < kRead; ++i) {
                const float phase = static_cast<float>(second.phase(stamp + i));
                differing += played[at + i] != kGain * static_cast<float>(std::sin(2.0 * std::numbers::pi * phase)) ? 1 : 0;
                ++compared;
            }
        }
        EXPECT_GT(compared, 20 * static_cast<int>(kRead));
        EXPECT_EQ(differing, 0);
    }
}

}  // namespace
