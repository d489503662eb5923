/*
 * Steers the quantizer step gains so that packet sizes follow the configured bitrate. The
 * configure functions clamp the rates, choose the band and set the minimum steps that the float
 * and double updates read later, so they have to run first. After a packet, targetBits moves the
 * bit reservoir and gives a target, whose excess over the budget per value becomes the exponent of
 * a power of two that scales both channels' gains. The legacy update works additively on the gains
 * in doubleCodec and keeps its reservoir with the opposite sign.
 */
#include "codec/GainControl.h"

#include <algorithm>
#include <cmath>

#include "codec/FloatRules.h"

namespace codec {

// Single-precision steps of 2^(k/64). Interpolation reads entries i and i + 1, and i can reach 64:
// a tiny negative fraction plus 1 rounds to exactly 1, which is why the table goes on past 2.0 to
// entry 65.
const float kPowerTable[66] = {
    1.0f,
    1.0108892917633057f,
    1.0218971967697144f,
    1.0330249071121216f,
    1.0442737340927124f,
    1.055645227432251f,
    1.0671404600143433f,
    1.0787607431411743f,
    1.0905077457427979f,
    1.1023825407028198f,
    1.114386796951294f,
    1.1265215873718262f,
    1.1387885808944702f,
    1.1511892080307007f,
    1.1637248992919922f,
    1.1763969659805298f,
    1.1892070770263672f,
    1.2021567821502686f,
    1.215247392654419f,
    1.228480577468872f,
    1.2418577671051025f,
    1.2553807497024536f,
    1.2690509557724f,
    1.2828700542449951f,
    1.2968395948410034f,
    1.3109612464904785f,
    1.3252366781234741f,
    1.339667558670044f,
    1.3542555570602417f,
    1.3690024614334106f,
    1.3839099407196045f,
    1.398979663848877f,
    1.4142135381698608f,
    1.4296133518218994f,
    1.4451807737350464f,
    1.4609178304672241f,
    1.4768261909484863f,
    1.4929077625274658f,
    1.5091644525527954f,
    1.525598168373108f,
    1.5422108173370361f,
    1.5590044260025024f,
    1.5759809017181396f,
    1.5931421518325806f,
    1.610490322113037f,
    1.6280274391174316f,
    1.6457555294036865f,
    1.6636766195297241f,
    1.6817928552627563f,
    1.7001063823699951f,
    1.7186193466186523f,
    1.73733389377594f,
    1.7562521696090698f,
    1.7753764390945435f,
    1.7947090864181519f,
    1.8142521381378174f,
    1.8340080976486206f,
    1.8539791107177734f,
    1.8741676807403564f,
    1.8945759534835815f,
    1.9152065515518188f,
    1.9360617399215698f,
    1.9571441411972046f,
    1.9784560203552246f,
    2.0f,
    2.0217785835266113f
};

namespace {

// 32-bit two's complement arithmetic of the control, without undefined overflow.
inline int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Nearest doubles to 2^(k/64), k = 0..65.
const double kDoublePowerTable[66] = {
    1.0,
    1.0108892860517005,
    1.0218971486541166,
    1.0330248790212284,
    1.0442737824274138,
    1.0556451783605572,
    1.0671404006768237,
    1.0787607977571199,
    1.0905077326652577,
    1.102382583307841,
    1.1143867425958924,
    1.1265216186082418,
    1.1387886347566916,
    1.1511892299529827,
    1.1637248587775775,
    1.1763969916502812,
    1.189207115002721,
    1.202156731452703,
    1.215247359980469,
    1.22848053610687,
    1.241857812073484,
    1.255380757024691,
    1.2690509571917332,
    1.2828700160787783,
    1.2968395546510096,
    1.3109612115247644,
    1.3252366431597413,
    1.339667524053303,
    1.3542555469368927,
    1.3690024229745905,
    1.383909881963832,
    1.3989796725383112,
    1.4142135623730951,
    1.42961333839197,
    1.4451808069770467,
    1.460917794180647,
    1.4768261459394993,
    1.4929077282912648,
    1.5091644275934228,
    1.5255981507445384,
    1.5422108254079407,
    1.559004400237837,
    1.5759808451078865,
    1.593142151342267,
    1.6104903319492543,
    1.6280274218573478,
    1.645755478153965,
    1.6636765803267364,
    1.681792830507429,
    1.7001063537185235,
    1.718619298122478,
    1.7373338352737062,
    1.7562521603732995,
    1.7753764925265212,
    1.7947090750031072,
    1.8142521755003989,
    1.8340080864093424,
    1.8539791250833855,
    1.8741676341103,
    1.8945759815869656,
    1.9152065613971474,
    1.9360617934922943,
    1.9571441241754002,
    1.978456026387951,
    2.0,
    2.021778572103401
};

// The target bit count of the packet, moving the reservoir.
int32_t targetBits(uint64_t durationUs, uint32_t packetBytes, StreamCodecState& state, int32_t& budget) {
    const uint32_t rate = state.rateExtension ? state.extensionBitrate : state.bitrate;
    // Microseconds times kilobits per second, over 1000, gives bits: 1000 us at 320 is a budget of
    // 320 bits.
    const int64_t b64 = static_cast<int64_t>(durationUs) * static_cast<int64_t>(rate) / 1000;
    const int32_t b = wrap32(b64);
    const int32_t u = wrap32(static_cast<int64_t>(8) * packetBytes);
    budget = b;
    const int32_t cap = wrap32(static_cast<int64_t>(10) * rate);
    // Bits saved count as positive and overspent bits as negative. Savings are capped at ten
    // milliseconds' worth of the rate; the debt has no such limit here.
    int32_t reservoir = std::min(wrap32(static_cast<int64_t>(state.bitReservoir) + wrap32(static_cast<int64_t>(b) - u)), cap);
    if (state.version < 2) {
        state.bitReservoir = reservoir;
        // At a budget of 320 bits, a packet of 400 turns an empty reservoir into -80 and the
        // target into 480. However large the savings, the target stays at three quarters of the
        // packet or more.
        return std::max(wrap32(static_cast<int64_t>(u) - reservoir), wrap32(static_cast<int64_t>(3) * u) / 4);
    }
    if (state.rateExtension && reservoir > 0) {
        // With the rate extension, savings are not carried over to later packets; debt is.
        reservoir = 0;
    }
    state.bitReservoir = reservoir;
    const int32_t r = reservoir;
    const int32_t negB = wrap32(-static_cast<int64_t>(b));
    // Debt is cut into slices of at most one budget, and each further slice weighs twice as much
    // as the one before. With b = 320 and r = -800 the slices are -320, -320 and -160, so d = -10
    // - 20 - 20 = -50 and the target is u + 50. Debt beyond five budgets adds nothing. Savings
    // fall wholly into c1, at 1/32.
    const int32_t c1 = std::max(r, negB);
    const int32_t c2 = std::max(wrap32(static_cast<int64_t>(r) - c1), negB);
    const int32_t c3 = std::max(wrap32(static_cast<int64_t>(r) - c1 - c2), negB);
    const int32_t c4 = std::max(wrap32(static_cast<int64_t>(r) - c1 - c2 - c3), negB);
    const int32_t c5 = std::max(wrap32(static_cast<int64_t>(r) - c1 - c2 - c3 - c4), negB);
    const int32_t d = wrap32(static_cast<int64_t>(c1 / 32) + c2 / 16 + c3 / 8 + c4 / 4 + c5 / 2);
    // Savings soften an overlong packet, but not below the budget: r = 640 and u = 400 give d = 20
    // and a target of 380.
    if (r > 0 && u > b) {
        return std::max(wrap32(static_cast<int64_t>(u) - d), b);
    }
    if (r < 0) {
        return wrap32(static_cast<int64_t>(u) - d);
    }
    return u;
}

// |k| above 31 has no defined power; such exponents only arise from packets of a handful of samples.
template <typename T>
inline T limitExponent(T x) {
    // The negated comparison also catches NaN, which becomes 31; converting NaN to an integer in
    // the callers would be undefined.
    if (!(x < T(32))) {
        return T(31);
    }
    if (!(x > T(-32))) {
        return T(-31);
    }
    return x;
}

template <typename T>
inline T powerOfIntegerPart(int32_t k) {
    if (k > 0) {
        // The shift is unsigned because k may be 31, which a signed 1 could not hold.
        return static_cast<T>(1u << k);
    }
    if (k < 0) {
        return T(1) / static_cast<T>(1u << -k);
    }
    return T(1);
}

}  // namespace

// Expects the rate of a channel pair, so the configure functions double a single channel's rate
// first. Bounds belong to the upper band: 327 gives band 2 and 328 gives band 3.
int32_t bandForBitrate(uint32_t h) {
    if (h < 200) return 0;
    if (h < 264) return 1;
    if (h < 328) return 2;
    if (h < 424) return 3;
    if (h < 528) return 4;
    if (h < 616) return 5;
    if (h < 712) return 6;
    return 7;
}

float floatGainFactor(float x) {
    x = limitExponent(x);
    const int32_t k = static_cast<int32_t>(x);
    float f = x - static_cast<float>(k);
    float p = powerOfIntegerPart<float>(k);
    // The cast to k truncates towards zero, so a negative x leaves a negative fraction that cannot
    // index the table. For x = -0.25, p becomes 0.5 and f becomes 0.75, which selects entry 48 and
    // gives 0.5 * 1.6818 = 0.8409.
    if (f < 0.0f) {
        p = p * 0.5f;
        f = f + 1.0f;
    }
    const float y = f * 64.0f;
    const int32_t i = static_cast<int32_t>(y);
    const float fr = y - static_cast<float>(i);
    // The first product is formed in double and the second in float before the sum is rounded.
    // Evaluating both in one precision can change the last bit, and with it the gains of the
    // packets that follow.
    const float t = static_cast<float>((1.0 - static_cast<double>(fr)) * static_cast<double>(kPowerTable[i]) +
                                       static_cast<double>(fr * kPowerTable[i + 1]));
    return p * t;
}

double doubleGainFactor(double x) {
    x = limitExponent(x);
    const double* table = kDoublePowerTable;
    const int32_t k = static_cast<int32_t>(x);
    double f = x - static_cast<double>(k);
    double p = powerOfIntegerPart<double>(k);
    if (f < 0.0) {
        p = p * 0.5;
        f = f + 1.0;
    }
    const double y = f * 64.0;
    const int32_t i = static_cast<int32_t>(y);
    // The table position is computed in double, but its fraction is rounded to single precision
    // before it weights the entries.
    const double fr = static_cast<double>(static_cast<float>(y - static_cast<double>(i)));
    const double t = (1.0 - fr) * table[i] + fr * table[i + 1];
    return p * t;
}

float floatGainFloor(uint32_t h, bool rateExtension) {
    // configureFloatCodec passes an h of at least 160, so x is at least about 1.73 and the
    // fraction needs no correction for negative values. For h = 320, x is 3.817, r is about 14.1
    // and the floor is about 0.284.
    const float x = (static_cast<float>(1000u * h) / 38400.0f) * 0.5f - 0.35f;
    const int32_t m = static_cast<int32_t>(x);
    const float f = x - static_cast<float>(m);
    const float u = f * 64.0f;
    const int32_t k = static_cast<int32_t>(u);
    const float t = u - static_cast<float>(k);
    const float q = static_cast<float>((1.0 - static_cast<double>(t)) * static_cast<double>(kPowerTable[k]) +
                                       static_cast<double>(t * kPowerTable[k + 1]));
    const float r = powerOfIntegerPart<float>(m) * q;
    const int32_t hs = static_cast<int32_t>(h);
    // Three ramps that set in above 320, 576 and 688 and add up: at h = 800 they are 0.2, 0.25 and
    // 0.3, a factor of 1.75. The signed hs lets the differences go negative below those points,
    // where formatMax cuts them to 0.
    const float r1 = formatMax(0.0f, (static_cast<float>(hs - 320) * 0.2f) / 480.0f);
    const float r2 = formatMax(0.0f, (static_cast<float>(hs - 576) * 0.25f) / 224.0f);
    const float r3 = formatMax(0.0f, (static_cast<float>(hs - 688) * 0.3f) / 112.0f);
    float g = (4.0f / r) * (((r1 + 1.0f) + r2) + r3);
    if (h < 320) {
        // A cubic in h, read as a percentage on top of 1: at h = 160 it comes to about 11, so the
        // floor rises by a factor of about 1.11.
        const float a = static_cast<float>(h * h * h) * -3.25849e-6f;
        const double c = static_cast<double>(static_cast<float>(h * h)) * 0.00291719;
        const float d = static_cast<float>(h) * 0.872836f;
        float correction = static_cast<float>(
            1.0 + ((((static_cast<double>(a) + c) - static_cast<double>(d)) + 90.35299682617188) - 1.016270637512207) /
                      100.0);
        if (rateExtension) {
            correction = correction + (static_cast<float>(std::max(0, hs - 77)) * 0.065f) / 211.0f;
        }
        g = g * correction;
    }
    return g;
}

uint32_t configureFloatCodec(uint32_t bitrate, bool flagsBit6, bool rateExtension, int32_t stepCode,
                             uint32_t extensionBitrate, bool singleChannel, StreamCodecState& state,
                             Quantizer<float, 1>& channel1, Quantizer<float, 1>& channel2) {
    const uint32_t base = flagsBit6 ? 160u : 320u;
    const uint32_t floorRate = singleChannel ? base / 2 : base;
    // The lower limit is applied last. A single channel has half the limit of a pair, so h below
    // is never less than base.
    const uint32_t b = std::max(std::min(bitrate, 1000u), floorRate);
    const uint32_t e = std::max(std::min(extensionBitrate, 1000u), floorRate);
    state.bitrate = b;
    state.rateExtension = rateExtension;
    state.extensionBitrate = e;
    state.singleChannel = singleChannel;
    const uint32_t h = singleChannel ? 2 * b : b;
    const int32_t band = bandForBitrate(h);
    const float gainFloor = floatGainFloor(h, rateExtension);
    Quantizer<float, 1>* quantizers[2] = {&channel1, &channel2};
    for (int c = 0; c < 2; ++c) {
        ChannelStepState<float>& step = state.floatCodec.steps[c];
        step.band = band;
        quantizers[c]->gainFloor = gainFloor;
        // Raises a gain that lies under the new floor and keeps a higher one, so reconfiguring
        // does not reset the control.
        step.gain = formatMax(step.gain, gainFloor);
        // The step code counts units of 2^-15: a code of 4 gives a minimum step of 2^-13.
        quantizers[c]->minStep = rateExtension ? static_cast<float>(stepCode) * 0x1p-15f : 0x1p-15f;
    }
    return channel1.bands[band].levelBits;
}

uint32_t configureDoubleCodec(uint32_t bitrate, bool singleChannel, StreamCodecState& state,
                              Quantizer<double, 1>& channel1, Quantizer<double, 1>& channel2) {
    const uint32_t floorRate = singleChannel ? 160u : 320u;
    const uint32_t b = std::max(std::min(bitrate, 576u), floorRate);
    // Not used for the budget while rateExtension is false; targetBits then takes state.bitrate.
    state.extensionBitrate = floorRate;
    state.bitrate = b;
    state.rateExtension = false;
    state.singleChannel = singleChannel;
    const uint32_t h = singleChannel ? 2 * b : b;
    const int32_t band = bandForBitrate(h);
    Quantizer<double, 1>* quantizers[2] = {&channel1, &channel2};
    for (int c = 0; c < 2; ++c) {
        state.doubleCodec.steps[c].band = band;
        quantizers[c]->minStep = 0x1p-15;
    }
    return channel1.bands[band].levelBits;
}

namespace {

// Both precisions of the control: T is the precision of the exponent, factor and gains; the level is
// always formed in single precision. The double form uses the minimum step as the gain floor.
template <typename T>
void updateGains(uint64_t durationUs, uint32_t packetBytes, uint32_t n, float sumOfSquares, uint32_t sampleCount,
                 StreamCodecState& state, CodecContext<T>& codec, const Quantizer<T, 1>* quantizers[2]) {
    int32_t budget = 0;
    // Comes before the exit for n == 0, so that an empty packet still moves the reservoir.
    const int32_t target = targetBits(durationUs, packetBytes, state, budget);
    const float level = std::sqrt(sumOfSquares / static_cast<float>(std::max(sampleCount, 1u)));
    if (n == 0) {
        return;  // no values, no exponent: the gains stay
    }
    // Bits over budget per value: a target of 480 against 320 with n = 96 gives 1.67 and a factor
    // of about 3.2. A positive exponent makes the steps coarser.
    const T x = static_cast<T>(wrap32(static_cast<int64_t>(target) - budget)) / static_cast<T>(n);
    T factor;
    if constexpr (sizeof(T) == 4) {
        factor = formatMax(floatGainFactor(x), 0.75f);
    } else {
        factor = formatMax(doubleGainFactor(x), 0.75);
    }
    // The part above 6 counts double, so a factor of 8 becomes 10. Together with the lower limit
    // of 0.75, gains can grow much faster in one packet than they shrink.
    factor = factor + formatMax(T(0), factor - T(6));
    for (int c = 0; c < 2; ++c) {
        ChannelStepState<T>& step = codec.steps[c];
        const T minStep = quantizers[c]->minStep;
        const T floor = sizeof(T) == 4 ? quantizers[c]->gainFloor : minStep;
        // Growth is applied regardless of the signal. A gain shrinks when the signal is loud
        // enough or the channel's current step is above the minimum; in near silence at the
        // minimum step it is left as it is.
        if (factor > T(1) || static_cast<double>(level) >= static_cast<double>(0.0001f) ||
            formatMax(std::sqrt(step.energy) * step.gain, minStep) > minStep) {
            step.gain = formatMax(step.gain * factor, floor);
        }
    }
}

}  // namespace

void updateFloatGains(uint64_t durationUs, uint32_t packetBytes, uint32_t n, float sumOfSquares, uint32_t sampleCount,
                      StreamCodecState& state, const Quantizer<float, 1>& channel1,
                      const Quantizer<float, 1>& channel2) {
    const Quantizer<float, 1>* quantizers[2] = {&channel1, &channel2};
    updateGains(durationUs, packetBytes, n, sumOfSquares, sampleCount, state, state.floatCodec, quantizers);
}

void updateDoubleGains(uint64_t durationUs, uint32_t packetBytes, uint32_t n, float sumOfSquares,
                       uint32_t sampleCount, StreamCodecState& state, const Quantizer<double, 1>& channel1,
                       const Quantizer<double, 1>& channel2) {
    const Quantizer<double, 1>* quantizers[2] = {&channel1, &channel2};
    updateGains(durationUs, packetBytes, n, sumOfSquares, sampleCount, state, state.doubleCodec, quantizers);
}

void updateLegacyStepScales(uint64_t durationUs, uint32_t packetBytes, float sumOfSquares, uint32_t sampleCount,
                            StreamCodecState& state) {
    const uint32_t budget = static_cast<uint32_t>(static_cast<uint64_t>(durationUs) * state.bitrate / 1000u);
    const uint32_t used = 8u * packetBytes;
    // Here overspent bits count as positive, unlike in targetBits, and the limit of ten
    // milliseconds therefore bounds the savings from below.
    int32_t reservoir = wrap32(static_cast<int64_t>(state.bitReservoir) + used - budget);
    reservoir = std::max(reservoir, wrap32(-10 * static_cast<int64_t>(state.bitrate)));
    state.bitReservoir = reservoir;
    const int32_t usedSigned = static_cast<int32_t>(used);
    // Limiting the reservoir to -usedSigned keeps the sum from going negative, which the cast to
    // unsigned would turn into a huge count.
    const uint32_t inner = static_cast<uint32_t>(usedSigned + std::max(reservoir, -usedSigned));
    const uint32_t effective = std::max(inner, 3u * (used / 4u));
    const float level = std::sqrt(sumOfSquares / static_cast<float>(std::max(sampleCount, 1u)));
    if (budget == 0) {
        return;  // a packet shorter than one codec value has no budget to measure against
    }
    const double r = static_cast<double>(effective) / static_cast<double>(budget);
    for (int c = 0; c < 2; ++c) {
        double& qs = state.doubleCodec.steps[c].gain;
        if (effective >= budget) {
            // Amounts to qs + (r - 1): an effective 480 bits against a budget of 320 raise the
            // scale by 0.5.
            qs = 0.5 * qs + 0.5 * (qs + (r - 1.0) * 2.0);
        } else if (static_cast<double>(level) >= 0.0001) {
            // Falls at half the speed of the rise: r = 0.8 lowers the scale by 0.1, and it stops
            // at 0. Below the level threshold the scale is held.
            qs = formatMax(0.5 * qs + 0.5 * (qs - (1.0 - r)), 0.0);
        }
    }
}

}  // namespace codec
