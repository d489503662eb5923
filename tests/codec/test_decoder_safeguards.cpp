// What the decoders keep safe: a packet with a residual outside its band changes no state, version 0 fills
// its step planes, history counters stop at their top, and decoding runs in the default floating-point
// environment whatever the calling thread has set.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "CodecTestSupport.h"
#include "TestEncoder.h"
#include "codec/DecoderWorker.h"
#include "codec/LegacyDecoder.h"
#include "codec/PredictiveDecoder.h"
#include "codec/SonmarixBlockDecoder.h"

using namespace codectest;

namespace {

constexpr uint32_t kSafeguardValues = 320;
constexpr uint16_t kBitrate = 400;

// Round to nearest, all exceptions masked, no flush-to-zero: the power-on state.
constexpr uint32_t kDefaultMxcsr = 0x1F80;
// What a caller may have set: flush-to-zero, denormals-are-zero and rounding towards zero.
constexpr uint32_t kCallerMxcsr = kDefaultMxcsr | 0x8000 | 0x0040 | 0x6000;

// Restores the thread's MXCSR however the test ends.
class MxcsrScope {
public:
    explicit MxcsrScope(uint32_t value) : saved(_mm_getcsr()) { _mm_setcsr(value); }
    ~MxcsrScope() { _mm_setcsr(saved); }
    MxcsrScope(const MxcsrScope&) = delete;
    MxcsrScope& operator=(const MxcsrScope&) = delete;

private:
    uint32_t saved;
};

// One packet's residuals: small values that every band of every version has a level for.
struct Residuals {
    std::vector<int32_t> ch1, ch2, quad;
    codec::ResidualBlock block() const { return {ch1.data(), ch2.data(), quad.data()}; }
    std::vector<int32_t>& signal(int s) { return s == codec::kChannel1 ? ch1 : (s == codec::kChannel2 ? ch2 : quad); }
};

Residuals smallResiduals(uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> value(-3, 3);
    Residuals r;
    for (uint32_t i = 0; i < kSafeguardValues; ++i) {
        r.ch1.push_back(value(random));
        r.ch2.push_back(value(random));
        r.quad.push_back(value(random) / 2);
    }
    return r;
}

// One decoder family with its stream state, seeded from the same reset block every time.
enum class Family { kLegacy, kDouble, kFloat };

struct Rig {
    explicit Rig(Family family) : family(family), state(std::make_unique<codec::StreamCodecState>()) {
        const auto reset = resetBlock(kBitrate, 0);
        if (family == Family::kLegacy) {
            legacy = std::make_unique<codec::LegacyDecoder>(nullptr, false);
            legacy->resetState(reset.data(), *state);
            legacy->configure(kBitrate, *state, nullptr);
        } else if (family == Family::kDouble) {
            dbl = std::make_unique<codec::DoubleDecoder>(nullptr, false);
            dbl->resetState(reset.data(), *state);
            dbl->configure(kBitrate, false, false, 1, 0, false, *state);
        } else {
            flt = std::make_unique<codec::FloatDecoder>(nullptr, false);
            flt->resetState(reset.data(), *state);
            flt->configure(kBitrate, false, false, 1, 0, false, *state);
        }
    }

    bool process(const Residuals& r) {
        float sum = 0.0f;
        uint32_t count = 0;
        if (family == Family::kLegacy) {
            return legacy->process(r.block(), *out, kSafeguardValues, sum, count, *state);
        }
        if (family == Family::kDouble) {
            return dbl->process(r.block(), *out, kSafeguardValues, sum, count, *state);
        }
        return flt->process(r.block(), *out, kSafeguardValues, sum, count, *state);
    }

    // The smallest magnitude the signal's band has no level for.
    int32_t firstMissingLevel(int signal) const {
        if (family == Family::kLegacy) {
            return static_cast<int32_t>(legacy->levels().count);
        }
        if (family == Family::kDouble) {
            return static_cast<int32_t>(
                dbl->quantizer(signal).bands[state->doubleCodec.steps[signal].band].levelCount);
        }
        return static_cast<int32_t>(flt->quantizer(signal).bands[state->floatCodec.steps[signal].band].levelCount);
    }

    std::vector<uint8_t> stateBytes() const {
        std::vector<uint8_t> bytes(sizeof(codec::StreamCodecState));
        std::memcpy(bytes.data(), state.get(), bytes.size());
        return bytes;
    }

    Family family;
    std::unique_ptr<codec::StreamCodecState> state;
    std::unique_ptr<codec::PlaneOutput> out = std::make_unique<codec::PlaneOutput>();
    std::unique_ptr<codec::LegacyDecoder> legacy;
    std::unique_ptr<codec::DoubleDecoder> dbl;
    std::unique_ptr<codec::FloatDecoder> flt;
};

const char* nameOf(Family f) {
    return f == Family::kLegacy ? "version 0" : (f == Family::kDouble ? "versions 1-2" : "version 3");
}

}  // namespace

// A residual without a level fails the packet before anything is decoded: the stream state is byte for
// byte as before, and the next packet decodes exactly as if the failed one had never come, wherever in
// the packet the bad residual sits.
TEST(DecoderSafeguards, ResidualOutsideItsBandFailsThePacketAndChangesNothing) {
    struct Position {
        int signal;
        uint32_t index;
        int32_t sign;
    };
    const Position positions[] = {{codec::kChannel1, 0, 1}, {codec::kChannel2, kSafeguardValues - 1, -1},
                                  {codec::kQuadrature, kSafeguardValues - 1, 1}};
    for (Family family : {Family::kLegacy, Family::kDouble, Family::kFloat}) {
        for (const Position& at : positions) {
            SCOPED_TRACE(testing::Message() << nameOf(family) << ", signal " << at.signal << ", value " << at.index);
            const Residuals first = smallResiduals(1);
            const Residuals next = smallResiduals(2);
            Rig damaged(family);
            Rig clean(family);
            ASSERT_TRUE(damaged.process(first));
            ASSERT_TRUE(clean.process(first));

            Residuals bad = next;
            bad.signal(at.signal)[at.index] = at.sign * damaged.firstMissingLevel(at.signal);
            const std::vector<uint8_t> before = damaged.stateBytes();
            EXPECT_FALSE(damaged.process(bad));
            EXPECT_TRUE(damaged.stateBytes() == before) << "the stream state changed";

            ASSERT_TRUE(damaged.process(next));
            ASSERT_TRUE(clean.process(next));
            for (int p = 0; p < 5; ++p) {
                EXPECT_EQ(std::memcmp(damaged.out->planes[p], clean.out->planes[p], kSafeguardValues * sizeof(float)), 0)
                    << "plane " << p;
            }
            EXPECT_TRUE(damaged.stateBytes() == clean.stateBytes());
        }
    }
}

// Version 0 writes each sample's channel steps into planes 3 and 4, as the other versions do, instead of
// leaving whatever the planes held.
TEST(DecoderSafeguards, VersionZeroStepPlanesCarryTheChannelSteps) {
    Rig rig(Family::kLegacy);
    Rig twin(Family::kLegacy);
    for (uint32_t packet = 0; packet < 2; ++packet) {
        SCOPED_TRACE(packet);
        const Residuals r = smallResiduals(10 + packet);
        std::fill(rig.out->planes[3], rig.out->planes[3] + kSafeguardValues, -7.0f);
        std::fill(rig.out->planes[4], rig.out->planes[4] + kSafeguardValues, -7.0f);
        ASSERT_TRUE(rig.process(r));
        // The twin steps through the same samples one at a time; each channel's steps depend on that
        // channel alone.
        for (int c : {codec::kChannel1, codec::kChannel2}) {
            const std::vector<int32_t>& values = c == codec::kChannel1 ? r.ch1 : r.ch2;
            for (uint32_t i = 0; i < kSafeguardValues; ++i) {
                const auto plan = twin.legacy->beginChannelSample(c, *twin.state);
                twin.legacy->finishChannelSample(c, *twin.state, plan, values[i]);
                ASSERT_EQ(rig.out->planes[3 + c][i], static_cast<float>(plan.step))
                    << "channel " << c << " value " << i;
            }
        }
    }
}

// A stream that runs for years without a reset: the sample counters of the histories stop at their top
// instead of starting again from 0 (which would make the predictors treat the history as short again).
TEST(DecoderSafeguards, HistoryCountersStopAtTheirTop) {
    for (Family family : {Family::kDouble, Family::kFloat}) {
        SCOPED_TRACE(nameOf(family));
        Rig rig(family);
        for (int c = 0; c < 3; ++c) {
            if (family == Family::kDouble) {
                rig.state->doubleCodec.histories[c].sampleCount = UINT32_MAX - 100;
            } else {
                rig.state->floatCodec.histories[c].sampleCount = UINT32_MAX - 100;
            }
        }
        ASSERT_TRUE(rig.process(smallResiduals(3)));
        for (int c = 0; c < 3; ++c) {
            const uint32_t count = family == Family::kDouble ? rig.state->doubleCodec.histories[c].sampleCount
                                                             : rig.state->floatCodec.histories[c].sampleCount;
            EXPECT_EQ(count, UINT32_MAX) << "signal " << c;
        }
    }
}

namespace {

void recordMxcsr(void* owner) { *static_cast<uint32_t*>(owner) = _mm_getcsr(); }

}  // namespace

// A decoder worker started by a thread with flush-to-zero, denormals-are-zero and another rounding mode
// decodes in the default environment all the same (threads inherit their creator's).
TEST(DecoderFloatEnvironment, WorkerRunsInTheDefaultEnvironment) {
    uint32_t seen = 0;
    MxcsrScope caller(kCallerMxcsr);
    codec::DecoderWorker worker(nullptr, &recordMxcsr, &seen);
    worker.post();
    ASSERT_TRUE(worker.waitDone());
    EXPECT_EQ(seen, kDefaultMxcsr);
    EXPECT_EQ(_mm_getcsr() & ~0x3Fu, kCallerMxcsr);
}

// A silent stream drives the step energies down into the subnormal range. Decoded on a thread with
// flush-to-zero and denormals-are-zero (the worker thread for channel 2 made there too), every state
// value still matches the encoder's, which ran in the default environment; the caller's own environment
// is as it was after every call.
TEST(DecoderFloatEnvironment, PacketsDecodeAsInTheDefaultEnvironmentWhateverTheCallerSet) {
    for (uint32_t version : {1u, 3u}) {
        SCOPED_TRACE(version);
        constexpr uint32_t kLongValues = 2048;
        constexpr uint32_t kDuration = 5 * kLongValues;
        const uint32_t packets = version == 3 ? 4 : 8;
        auto encoder = std::make_unique<TestEncoder>(version, kBitrate);
        std::vector<StreamPacket> stream;
        const std::vector<float> silence(kLongValues, 0.0f);
        for (uint32_t p = 0; p < packets; ++p) {
            const auto payload = encoder->encode(silence.data(), silence.data(), silence.data(), kLongValues, 8);
            stream.push_back(
                makePacket(version, p * kDuration, kDuration, payload, p == 0 ? encoder->block.data() : nullptr));
        }
        const codec::StreamCodecState& expected = *encoder->state;
        const auto energy = [&](int c) {
            return version == 3 ? static_cast<double>(expected.floatCodec.steps[c].energy)
                                : expected.doubleCodec.steps[c].energy;
        };
        const double smallest = version == 3 ? static_cast<double>(std::numeric_limits<float>::min())
                                             : std::numeric_limits<double>::min();
        for (int c = 0; c < 2; ++c) {
            ASSERT_GT(energy(c), 0.0) << c;
            ASSERT_LT(energy(c), smallest) << "channel " << c << " is to reach the subnormal range";
        }

        auto config = quietConfig();
        auto buffer = std::make_unique<DecodedMpxBuffer>();
        MxcsrScope caller(kCallerMxcsr);
        SonmarixBlockDecoder decoder(*config, *buffer, /*withWorkers=*/true);
        DecodingContext context;
        context.index = 0;
        context.free = false;
        context.expectedTimestamp = 0;
        for (const StreamPacket& packet : stream) {
            if (packet.reset) {
                decoder.reset(packet, context);
            } else {
                decoder.decodePacket(packet, context);
            }
            ASSERT_EQ(_mm_getcsr() & ~0x3Fu, kCallerMxcsr);
        }
        ASSERT_FALSE(context.error);
        ASSERT_EQ(decoder.decodedCount(), packets);
        const codec::StreamCodecState& decoded = decoder.streamState(0);
        for (int c = 0; c < 3; ++c) {
            if (version == 3) {
                const auto& a = decoded.floatCodec;
                const auto& b = expected.floatCodec;
                EXPECT_EQ(std::memcmp(&a.steps[c].energy, &b.steps[c].energy, sizeof(float)), 0) << "signal " << c;
                EXPECT_EQ(std::memcmp(a.histories[c].ring, b.histories[c].ring, sizeof(a.histories[c].ring)), 0)
                    << "signal " << c;
            } else {
                const auto& a = decoded.doubleCodec;
                const auto& b = expected.doubleCodec;
                EXPECT_EQ(std::memcmp(&a.steps[c].energy, &b.steps[c].energy, sizeof(double)), 0) << "signal " << c;
                EXPECT_EQ(std::memcmp(a.histories[c].ring, b.histories[c].ring, sizeof(a.histories[c].ring)), 0)
                    << "signal " << c;
            }
        }
    }
}
