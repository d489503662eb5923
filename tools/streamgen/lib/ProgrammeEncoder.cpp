#include "ProgrammeEncoder.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>

#include "LegacyCodeEncoder.h"
#include "TreeCodeEncoder.h"
#include "codec/FloatRules.h"
#include "codec/GainControl.h"
#include "codec/LegacyDecoder.h"
#include "codec/PredictiveDecoder.h"
#include "net/ZQPHeader.h"

namespace streamgen {

namespace {

constexpr uint32_t kDecimation = 5;              // multiplex samples per codec value
constexpr uint32_t kMaxValues = 4096;            // main values of one packet
constexpr double kMultiplexRate = 192000.0;
constexpr size_t kMaxPacketBytes = 4096 - 1;     // a datagram, less the protection byte
constexpr uint8_t kStartEnergyByte = 26;         // about -20 dBFS of residual until the gains adapt
constexpr uint8_t kStartStepByte = 90;
constexpr uint8_t kStartLegacyEnergyByte = 51;
constexpr uint8_t kStartLegacyStepByte = 45;

constexpr double kMaxRdsBitsPerPacket = 63.0;

Bytes failWith(std::string* error, const char* text) {
    if (error != nullptr) {
        *error = text;
    }
    return {};
}

// The decoder's arithmetic is exact only in the default floating-point environment (no flush to zero),
// which it sets on its own threads; the encoder runs its mirror of it in the same one.
class DecodingFloatEnvironment {
public:
    DecodingFloatEnvironment() : saved(_mm_getcsr()) { codec::setDecodingFloatEnvironment(); }
    ~DecodingFloatEnvironment() { _mm_setcsr(saved); }
    DecodingFloatEnvironment(const DecodingFloatEnvironment&) = delete;
    DecodingFloatEnvironment& operator=(const DecodingFloatEnvironment&) = delete;

private:
    unsigned saved;
};

template <typename T>
codec::CodecContext<T>& codecOf(codec::StreamCodecState& state) {
    if constexpr (std::is_same_v<T, float>) {
        return state.floatCodec;
    } else {
        return state.doubleCodec;
    }
}

uint8_t byteOf(double value) {
    if (!(value > 0.0)) {
        return 0;
    }
    return static_cast<uint8_t>(std::min(255.0, std::round(value)));
}

// One interface over the decoders' sample-by-sample calls, so that one loop codes every version.
template <typename T>
struct PredictiveSignals {
    using Value = T;
    using Plan = codec::SamplePlan<T>;
    static constexpr bool kSingleSum = std::is_same_v<T, float>;

    codec::PredictiveDecoder<T>& decoder;
    codec::StreamCodecState& state;

    Plan begin(int channel) { return decoder.beginChannelSample(channel, state); }
    Plan beginQuadrature(T step1, T step2) { return decoder.beginQuadratureSample(state, step1, step2); }
    bool level(int signal, int32_t u, double& out) const {
        T level = 0;
        const bool ok = decoder.levelOf(signal, state, u, level);
        out = static_cast<double>(level);
        return ok;
    }
    // The value the decoder reconstructs for u, in its own arithmetic.
    bool value(int signal, const Plan& plan, int32_t u, T& v) const {
        T level = 0;
        if (!decoder.levelOf(signal, state, u, level)) {
            return false;
        }
        const T b = level * plan.step;
        v = plan.prediction + b;
        return true;
    }
    T finish(int channel, const Plan& plan, int32_t u, T& stepEntry) {
        return decoder.finishChannelSample(channel, state, plan, u, stepEntry);
    }
    T finishQuadrature(const Plan& plan, int32_t u) { return decoder.finishQuadratureSample(state, plan, u); }
};

struct LegacySignals {
    using Value = double;
    using Plan = codec::LegacyDecoder::Plan;
    static constexpr bool kSingleSum = false;

    codec::LegacyDecoder& decoder;
    codec::StreamCodecState& state;

    Plan begin(int channel) { return decoder.beginChannelSample(channel, state); }
    Plan beginQuadrature(double step1, double step2) { return decoder.beginQuadratureSample(state, step1, step2); }
    bool level(int, int32_t u, double& out) const { return decoder.levelOf(u, out); }
    bool value(int, const Plan& plan, int32_t u, double& v) const { return decoder.reconstruct(plan, u, v); }
    double finish(int channel, const Plan& plan, int32_t u, double& stepEntry) {
        stepEntry = plan.step;
        return decoder.finishChannelSample(channel, state, plan, u);
    }
    double finishQuadrature(const Plan& plan, int32_t u) { return decoder.finishQuadratureSample(state, plan, u); }
};

// The index whose reconstruction, computed as the decoder computes it, lies nearest x.
template <typename Signals>
int32_t nearestIndex(const Signals& signals, int signal, const typename Signals::Plan& plan, float x) {
    const double target = (static_cast<double>(x) - static_cast<double>(plan.prediction)) / static_cast<double>(plan.step);
    if (!std::isfinite(target)) {
        return 0;
    }
    const int32_t sign = target < 0.0 ? -1 : 1;
    const double magnitude = std::abs(target);
    // Levels grow with the magnitude: find the largest magnitude whose level does not exceed the target.
    int32_t low = 0;
    int32_t high = 1;
    double level = 0;
    while (high < (1 << 20) && signals.level(signal, high, level) && level <= magnitude) {
        low = high;
        high *= 2;
    }
    while (high - low > 1) {
        const int32_t mid = low + (high - low) / 2;
        if (signals.level(signal, mid, level) && level <= magnitude) {
            low = mid;
        } else {
            high = mid;
        }
    }
    int32_t best = 0;
    double bestError = INFINITY;
    for (int32_t candidate : {sign * low, sign * (low + 1)}) {
        typename Signals::Value v = 0;
        if (!signals.value(signal, plan, candidate, v)) {
            continue;
        }
        const double error = std::abs(static_cast<double>(x) - static_cast<double>(v));
        if (error < bestError) {
            bestError = error;
            best = candidate;
        }
    }
    return best;
}

// The bitrate the reset packets carry. The decoders of versions 1 to 3 raise a bitrate below 320 kbit/s
// (160 in version 3's low-rate mode) to that floor, on both ends of the stream alike. The version-0
// decoder takes what the packets say, down to 64 kbit/s, where its rate control leaves no room for the
// programme (below about 200 kbit/s it is audibly broken): version 0 sends the same floor instead.
uint16_t sentBitrate(const EncoderSettings& settings) {
    constexpr uint16_t kLowestLegacyBitrate = 320;
    return settings.version == 0 ? std::max(settings.bitrate, kLowestLegacyBitrate) : settings.bitrate;
}

}  // namespace

ProgrammeEncoder::ProgrammeEncoder(EncoderSettings settings, AudioSource& source, const EncoderClock& clock,
                                   RdsProgramme programme)
    : settings(settings),
      source(source),
      clock(clock),
      rds(clock, std::move(programme)),
      state(std::make_unique<codec::StreamCodecState>()) {
    if (settings.version == 3) {
        floatDecoder = std::make_unique<codec::PredictiveDecoder<float>>(nullptr, false);
    } else if (settings.version == 1 || settings.version == 2) {
        doubleDecoder = std::make_unique<codec::PredictiveDecoder<double>>(nullptr, false);
    } else if (settings.version == 0) {
        legacyDecoder = std::make_unique<codec::LegacyDecoder>(nullptr, false);
    }
}

ProgrammeEncoder::~ProgrammeEncoder() = default;

bool ProgrammeEncoder::valid(std::string* reason) const {
    if (floatDecoder == nullptr && doubleDecoder == nullptr && legacyDecoder == nullptr) {
        if (reason != nullptr) {
            *reason = "the stream version must be 0 to 3";
        }
        return false;
    }
    if (settings.bitrate == 0) {
        if (reason != nullptr) {
            *reason = "the bitrate must not be 0";
        }
        return false;
    }
    return true;
}

std::array<uint8_t, 41> ProgrammeEncoder::resetBlock() const {
    std::array<uint8_t, 41> block{};
    block[0] = settings.pilotGainByte;
    block[1] = settings.rdsGainByte;
    const uint16_t bitrate = sentBitrate(settings);
    block[2] = static_cast<uint8_t>(bitrate >> 8);
    block[3] = static_cast<uint8_t>(bitrate & 0xFF);
    block[4] = static_cast<uint8_t>((settings.modulatorFlag ? 0x80 : 0) | (settings.lowRateMode ? 0x40 : 0));
    // Version 3 reads 12 seeds (and the compact form sends no more); the others 16.
    const size_t seeds = settings.version == 3 ? 12 : 16;
    for (int c = 0; c < 2; ++c) {
        uint8_t* group = &block[5 + 18 * static_cast<size_t>(c)];
        for (size_t k = 0; k < seeds; ++k) {
            const double x = recentInput[static_cast<size_t>(c)][16 - seeds + k];
            group[k] = static_cast<uint8_t>(std::clamp(std::lround(x * 128.0) + 128, 0L, 255L));
        }
        double energy = 0.0;
        double gain = 0.0;
        if (settings.version == 3) {
            energy = state->floatCodec.steps[c].energy;
            gain = state->floatCodec.steps[c].gain;
        } else {
            energy = state->doubleCodec.steps[c].energy;
            gain = state->doubleCodec.steps[c].gain;
        }
        if (settings.version == 0) {
            // energy = (b/255) x 0.05, gain = (8b/255)^2.
            group[16] = started ? byteOf(energy / 0.05 * 255.0) : kStartLegacyEnergyByte;
            group[17] = started ? byteOf(std::sqrt(gain) / 8.0 * 255.0) : kStartLegacyStepByte;
        } else {
            // energy = (b/255)^2, gain = 2 (b/255)^2.
            group[16] = started ? byteOf(std::sqrt(energy) * 255.0) : kStartEnergyByte;
            group[17] = started ? byteOf(std::sqrt(gain / 2.0) * 255.0) : kStartStepByte;
        }
    }
    return block;
}

template <typename Signals>
void ProgrammeEncoder::encodeSignals(Signals signals, uint32_t m, float& sumOfSquares) {
    using T = typename Signals::Value;
    std::vector<T> steps[2] = {std::vector<T>(m), std::vector<T>(m)};
    std::vector<float>* planes[2] = {&values.channel1, &values.channel2};
    float sums[2] = {0.0f, 0.0f};
    for (int c = 0; c < 2; ++c) {
        const std::vector<float>& input = c == 0 ? inputLeft : inputRight;
        planes[c]->resize(m);
        for (uint32_t i = 0; i < m; ++i) {
            const auto plan = signals.begin(c);
            const int32_t u = nearestIndex(signals, c, plan, input[i]);
            T stepEntry = 0;
            const T v = signals.finish(c, plan, u, stepEntry);
            steps[c][i] = stepEntry;
            residuals[static_cast<size_t>(c) * m + i] = u;
            (*planes[c])[i] = static_cast<float>(v);
            // The sum of squares exactly as the decoder adds it up.
            if constexpr (Signals::kSingleSum) {
                sums[c] = sums[c] + v * v;
            } else {
                sums[c] = static_cast<float>(static_cast<double>(sums[c]) + v * v);
            }
        }
    }
    values.quadrature.resize(m);
    for (uint32_t i = 0; i < m; ++i) {
        const auto plan = signals.beginQuadrature(steps[0][i], steps[1][i]);
        const int32_t u = nearestIndex(signals, codec::kQuadrature, plan, 0.0f);
        quadrature[i] = u;
        values.quadrature[i] = static_cast<float>(signals.finishQuadrature(plan, u));
    }
    sumOfSquares = sums[0] + sums[1];
}

void ProgrammeEncoder::remember(const float* left, const float* right, uint32_t m) {
    for (uint32_t i = 0; i < m; ++i) {
        for (int c = 0; c < 2; ++c) {
            auto& recent = recentInput[static_cast<size_t>(c)];
            std::rotate(recent.begin(), recent.begin() + 1, recent.end());
            recent.back() = c == 0 ? left[i] : right[i];
        }
    }
}

// The main part (both channels, one after the other) and the quadrature part behind it; no quadrature
// part when all its values are 0, which the receiver then takes as given.
Bytes ProgrammeEncoder::codedParts(bool& quadratureSilent, std::string* error) {
    quadratureSilent = std::all_of(quadrature.begin(), quadrature.end(), [](int32_t u) { return u == 0; });
    Bytes mainPart;
    Bytes quadraturePart;
    if (legacyDecoder) {
        LegacyCodeOptions code;
        code.turnover = turnover;
        code.escapeWidth = escapeWidth;
        mainPart = encodeLegacyPart(residuals, code);
        code.quadrature = true;
        if (!quadratureSilent) {
            quadraturePart = encodeLegacyPart(quadrature, code);
        }
    } else {
        // The receiver wants to see enough bytes behind the start of each part, so the last goes first.
        TreeCodeOptions code;
        code.version = settings.version;
        code.bitrate = static_cast<int32_t>(state->bitrate);
        code.escapeWidth = escapeWidth;
        if (!quadratureSilent) {
            quadraturePart = encodeTreeCodePart(quadrature, code);
        }
        code.followingBytes = static_cast<uint32_t>(quadraturePart.size());
        mainPart = encodeTreeCodePart(residuals, code);
    }
    if (mainPart.empty() || (!quadratureSilent && quadraturePart.empty())) {
        return failWith(error, "the residuals cannot be coded");
    }
    mainPart.insert(mainPart.end(), quadraturePart.begin(), quadraturePart.end());
    return mainPart;
}

Bytes ProgrammeEncoder::encodePacket(uint32_t timestamp, uint16_t duration, bool reset, std::string* error) {
    if (!valid(error)) {
        return {};
    }
    const uint32_t m = duration / kDecimation;
    const uint32_t n = 2 * m;
    if (n > kMaxValues) {
        return failWith(error, "a packet carries at most 4,096 values (duration up to 10,240)");
    }
    if (duration >= kMaxRdsBitsPerPacket * clock.rdsBitPeriod()) {
        return failWith(error, "a packet's RDS section holds at most 63 bits (duration up to 10,185)");
    }
    inputLeft.assign(m, 0.0f);
    inputRight.assign(m, 0.0f);
    if (m > 0 && source.read(inputLeft.data(), inputRight.data(), m) == 0) {
        return {};  // the programme has ended
    }
    DecodingFloatEnvironment environment;
    reset = reset || !started;

    std::array<uint8_t, 41> block{};
    if (reset) {
        block = resetBlock();
        const uint32_t bitrate = ZQP::resetBitrate(block.data(), settings.version);
        if (floatDecoder) {
            floatDecoder->resetState(block.data(), *state);
            escapeWidth = floatDecoder->configure(bitrate, settings.lowRateMode, false, 1, 0, false, *state);
        } else if (doubleDecoder) {
            doubleDecoder->resetState(block.data(), *state);
            escapeWidth = doubleDecoder->configure(bitrate, false, false, 1, 0, false, *state);
        } else {
            legacyDecoder->resetState(block.data(), *state);
            const codec::LegacyLevels& levels = legacyDecoder->configure(bitrate, *state, nullptr);
            turnover = levels.turnoverPoint;
            escapeWidth = levels.escapeWidth;
        }
        state->version = settings.version;
        started = true;
    }

    residuals.assign(n, 0);
    quadrature.assign(m, 0);
    float sumOfSquares = 0.0f;
    if (floatDecoder) {
        encodeSignals(PredictiveSignals<float>{*floatDecoder, *state}, m, sumOfSquares);
    } else if (doubleDecoder) {
        encodeSignals(PredictiveSignals<double>{*doubleDecoder, *state}, m, sumOfSquares);
    } else {
        encodeSignals(LegacySignals{*legacyDecoder, *state}, m, sumOfSquares);
    }
    bool quadratureSilent = false;
    const Bytes parts = codedParts(quadratureSilent, error);
    if (parts.empty()) {
        return {};
    }

    Bytes payload;
    // The receiver's pilot tracker steers its carrier to this phase at the packet's end timestamp (its
    // first sample plus the duration), so the word is the pilot's phase there, not at the first sample.
    const uint16_t pilotWord = clock.pilotPhaseWord(position + duration);
    payload.push_back(static_cast<uint8_t>(pilotWord >> 8));
    payload.push_back(static_cast<uint8_t>(pilotWord & 0xFF));
    const Bytes section = writeRdsSection(rds.next(position, duration));
    payload.insert(payload.end(), section.begin(), section.end());
    payload.insert(payload.end(), parts.begin(), parts.end());

    NormalHeaderFields fields;
    fields.version = settings.version;
    fields.noQuadrature = quadratureSilent;
    fields.flag1 = settings.pilot;
    fields.timestamp = timestamp;
    fields.duration = duration;
    if (settings.gpsTimeBase) {
        applyGpsMark(fields, *settings.gpsTimeBase);
    }
    Bytes packet;
    if (reset) {
        ResetBodyFields body;
        body.block = block;
        body.shortForm = settings.version == 3 && settings.lowRateMode;
        packet = buildResetPacket(fields, body, payload);
    } else {
        packet = buildNormalPacket(fields, payload);
    }
    if (packet.size() > kMaxPacketBytes) {
        return failWith(error, "the packet does not fit a datagram; lower the bitrate or the duration");
    }

    // The receiver's gain control sees the header and the payload (not the reset block).
    const uint32_t headerBytes = (normalHeaderBits(fields) + 7) / 8;
    const auto packetBytes = static_cast<uint32_t>(headerBytes + payload.size());
    const uint64_t durationUs = (static_cast<uint64_t>(kDecimation) * m * 1000000u) / static_cast<uint64_t>(kMultiplexRate);
    if (floatDecoder) {
        floatDecoder->updateGains(durationUs, packetBytes, n, sumOfSquares, 2 * m, *state);
    } else if (doubleDecoder) {
        doubleDecoder->updateGains(durationUs, packetBytes, n, sumOfSquares, 2 * m, *state);
    } else {
        codec::updateLegacyStepScales(durationUs, packetBytes, sumOfSquares, 2 * m, *state);
    }

    remember(inputLeft.data(), inputRight.data(), m);
    position += duration;
    ++packets;
    return packet;
}

}  // namespace streamgen
