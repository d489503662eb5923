/*
 * Turns blocks of samples into payloads by running the decoder classes' own begin and finish
 * steps, so the codec state moves on as each index is chosen. The constructor loads a reset block
 * into the state and sets up one of three codecs by version: 0, 1 to 2, or 3 and above. Encoding
 * then quantizes channel 1, channel 2 and the quadrature signal in that order, writes the indices
 * as entropy-coded parts, and updates the gains from the finished packet size. State carries over
 * between calls, so packets must be encoded in stream order. A separate helper wraps a payload and
 * an optional reset block into a packet.
 */
#pragma once

// A small closed-loop encoder for the decoder's tests: it runs the decoder's own prediction and step
// adaptation, picks for every value the index whose reconstruction lies nearest the input, and writes
// the payload sections with the decoder's own code books. It mirrors the decoder; it is no reference.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/BitIo.h"
#include "codec/CodecState.h"
#include "codec/EntropyDecoder.h"
#include "codec/GainControl.h"
#include "codec/LegacyDecoder.h"
#include "codec/LegacyEntropyDecoder.h"
#include "codec/PredictiveDecoder.h"
#include "net/StreamPacket.h"

namespace codectest {

using codec::BitWriter;

// Index whose level (levels[|u|], |u| <= turnover standing for itself) is nearest target.
template <typename T>
int32_t nearestIndex(const T* levels, uint32_t turnover, uint32_t count, double target) {
    // The search works on the magnitude and the sign returns at the end. count must be at least 1,
    // and the levels above turnover must ascend for the binary search.
    const double a = std::fabs(target);
    uint32_t best;
    if (a <= turnover + 0.5) {
        best = static_cast<uint32_t>(std::lround(a));
    } else {
        const T* first = levels + turnover + 1;
        const T* last = levels + count;
        // Finds the first level not below a. With turnover 2, levels[3] = 3.5 and levels[4] = 5, a
        // target of -4.1 lands on index 4, then steps down since 0.6 is less than 0.9, giving -3.
        const T* it = std::lower_bound(first, last, static_cast<T>(a));
        if (it == last) {
            // Beyond the largest level the index saturates, so a very loud input is clipped
            // instead of reading past the table.
            best = count - 1;
        } else {
            best = static_cast<uint32_t>(it - levels);
            // On a tie the strict comparison keeps the higher index.
            if (best > turnover + 1 && a - static_cast<double>(levels[best - 1]) < static_cast<double>(*it) - a) {
                --best;
            }
            // The neighbour below the first table level is turnover itself, which is compared as a
            // plain number and not read from levels. With turnover 2 and levels[3] = 3.5, 2.6 goes
            // back to 2.
            if (best == turnover + 1 && a - turnover < static_cast<double>(*it) - a) {
                best = turnover;
            }
        }
    }
    // Also limits the rounded branch, where a table shorter than turnover + 1 entries could
    // otherwise give an index outside it.
    best = std::min(best, count - 1);
    return target < 0 ? -static_cast<int32_t>(best) : static_cast<int32_t>(best);
}

struct EncodedPacket {
    std::vector<uint8_t> payload;
};

// Builds the reset parameters: five leading bytes, then 18 bytes for each of two channels, so 5 +
// 2 * 18 = 41. Both channels get the same seed, energy and step.
inline std::array<uint8_t, 41> resetBlock(uint16_t bitrate, uint8_t flags, uint8_t seed = 128, uint8_t energy = 20,
                                          uint8_t step = 40) {
    std::array<uint8_t, 41> block{};
    block[0] = 200;
    block[1] = 100;
    // High byte first: a bitrate of 576 (0x0240) is stored as 2, then 64.
    block[2] = static_cast<uint8_t>(bitrate >> 8);
    block[3] = static_cast<uint8_t>(bitrate & 0xFF);
    block[4] = flags;
    for (int c = 0; c < 2; ++c) {
        // Channel 0 fills bytes 5 to 20 with seeds and 21 and 22 with energy and step; channel 1
        // starts at byte 23 and ends at 40.
        for (int k = 0; k < 16; ++k) block[5 + 18 * c + k] = seed;
        block[5 + 18 * c + 16] = energy;
        block[5 + 18 * c + 17] = step;
    }
    return block;
}

class TestEncoder {
public:
    // The block keeps the bitrate as given, while configure receives it capped at 576, or at 1000
    // from version 3. resetState runs first in each branch, so configure works on a state already
    // loaded from the block.
    TestEncoder(uint32_t version, uint16_t bitrate, uint8_t flags = 0) : version(version) {
        block = resetBlock(bitrate, flags);
        state = std::make_unique<codec::StreamCodecState>();
        entropy = std::make_unique<codec::EntropyDecoder>(nullptr);
        legacyEntropy = std::make_unique<codec::LegacyEntropyDecoder>(nullptr);
        const bool single = (flags & 0x08) != 0;
        if (version == 0) {
            legacy = std::make_unique<codec::LegacyDecoder>(nullptr, false);
            legacy->resetState(block.data(), *state);
            legacy->configure(std::min<uint32_t>(bitrate, 576), *state, legacyEntropy.get());
        } else if (version <= 2) {
            dbl = std::make_unique<codec::DoubleDecoder>(nullptr, false);
            dbl->resetState(block.data(), *state);
            // The escape width depends on the configuration, so it is handed to the entropy coder
            // here, before appendPart writes any escaped value.
            entropy->escapeWidth = dbl->configure(std::min<uint32_t>(bitrate, 576), false, false, 1, 0, single, *state);
        } else {
            flt = std::make_unique<codec::FloatDecoder>(nullptr, false);
            flt->resetState(block.data(), *state);
            entropy->escapeWidth = flt->configure(std::min<uint32_t>(bitrate, 1000), (flags & 0x40) != 0, false, 1, 0,
                                                  single, *state);
        }
        state->version = static_cast<int32_t>(version);
    }

    // Encodes m values per signal of (ch1, ch2, quadrature) into one payload.
    std::vector<uint8_t> encode(const float* ch1, const float* ch2, const float* quad, uint32_t m,
                                uint32_t headerLength, bool differenceCoded = false) {
        std::vector<int32_t> r1(m), r2(m), rq(m);
        std::vector<double> s1(m), s2(m);
        float sum1 = 0.0f;
        float sum2 = 0.0f;
        encodeChannel(codec::kChannel1, ch1, m, r1.data(), s1.data(), sum1, nullptr);
        // A single-channel stream sends channel 1 only; the decoder rebuilds channel 2 from its residuals.
        const bool single = version != 0 && state->singleChannel;
        encodeChannel(codec::kChannel2, ch2, m, r2.data(), s2.data(), sum2, single ? r1.data() : nullptr);
        // Quadrature needs the steps both channels had at the same position, so it can only run
        // once s1 and s2 are filled.
        for (uint32_t i = 0; i < m; ++i) rq[i] = encodeQuadrature(quad[i], s1[i], s2[i]);

        BitWriter w;
        w.writeBits(0x1234, 16);
        w.writeBits(0x85, 8);  // headerBit7, 5 RDS bits
        w.writeBits(0x4000, 16);
        w.writeBits(0xA8, 8);
        std::vector<uint8_t> payload = w.take();
        if (single) {
            appendPart(payload, r1, false);
        } else if (differenceCoded) {
            std::vector<int32_t> diff(m);
            // Sends channel 2 as its index distance from channel 1: indices 3 and 5 give a
            // difference of 2. The payload carries no mark of this, so makePacket must be given
            // the same flag.
            for (uint32_t i = 0; i < m; ++i) diff[i] = r2[i] - r1[i];
            appendPart(payload, r1, false);
            appendPart(payload, diff, false);
        } else {
            std::vector<int32_t> both(r1);
            both.insert(both.end(), r2.begin(), r2.end());
            appendPart(payload, both, false);
        }
        appendPart(payload, rq, true);

        // The cast widens the product before the multiplication by a million, which would overflow
        // 32 bits from m = 859. The division truncates: m = 64 gives 1666.
        const uint64_t durationUs = static_cast<uint64_t>(5 * m) * 1000000u / 192000u;
        const uint32_t packetBytes = static_cast<uint32_t>(payload.size()) + headerLength;
        const float sum = sum1 + sum2;
        // Runs after the payload is complete because its size plus headerLength feeds the
        // adaptation, which then affects the next packet. makePacket stamps a header length of 8,
        // so pass 8 here when the two are used together.
        if (version == 0) {
            codec::updateLegacyStepScales(durationUs, packetBytes, sum, 2 * m, *state);
        } else if (version <= 2) {
            dbl->updateGains(durationUs, packetBytes, 2 * m, sum, 2 * m, *state);
        } else {
            flt->updateGains(durationUs, packetBytes, 2 * m, sum, 2 * m, *state);
        }
        return payload;
    }

    // Selects the branch in every method and must not change after construction, as only the codec
    // pointer for the original version is set.
    uint32_t version;
    std::array<uint8_t, 41> block;
    std::unique_ptr<codec::StreamCodecState> state;

private:
    // For each value, begin supplies a prediction and step, the scaled error (x - prediction) /
    // step is quantized, and finish feeds the chosen index back into the state. Input 10 with
    // prediction 4 and step 2 gives a target of 3. When forced is set, its indices are used and x
    // is not read; version 0 ignores forced.
    void encodeChannel(int c, const float* x, uint32_t m, int32_t* r, double* steps, float& sum, const int32_t* forced) {
        for (uint32_t i = 0; i < m; ++i) {
            double v;
            if (version == 0) {
                const auto plan = legacy->beginChannelSample(c, *state);
                const auto& t = legacy->levels();
                r[i] = nearestIndex(t.levels, static_cast<uint32_t>(0), t.count, (x[i] - plan.prediction) / plan.step);
                v = legacy->finishChannelSample(c, *state, plan, r[i]);
                steps[i] = plan.step;
                // The sum is narrowed to float after each value, so adding in double and narrowing
                // once at the end could give a different total.
                sum = static_cast<float>(static_cast<double>(sum) + v * v);
            } else if (version <= 2) {
                const auto plan = dbl->beginChannelSample(c, *state);
                // The band is looked up anew for each value, after begin, because it is part of
                // the state that moves along with the samples.
                const auto& band = dbl->quantizer(c).bands[state->doubleCodec.steps[c].band];
                r[i] = forced ? forced[i]
                              : nearestIndex(band.levels.data(), band.turnover, band.levelCount,
                                             (x[i] - plan.prediction) / plan.step);
                double entry;
                v = dbl->finishChannelSample(c, *state, plan, r[i], entry);
                steps[i] = entry;
                sum = static_cast<float>(static_cast<double>(sum) + v * v);
            } else {
                const auto plan = flt->beginChannelSample(c, *state);
                const auto& band = flt->quantizer(c).bands[state->floatCodec.steps[c].band];
                r[i] = forced ? forced[i]
                              : nearestIndex(band.levels.data(), band.turnover, band.levelCount,
                                             (static_cast<double>(x[i]) - plan.prediction) / plan.step);
                float entry;
                const float fv = flt->finishChannelSample(c, *state, plan, r[i], entry);
                steps[i] = entry;
                sum = sum + fv * fv;
            }
        }
    }

    // Follows the same begin, quantize, finish cycle, but takes the two channel steps as input and
    // uses band 0 throughout.
    int32_t encodeQuadrature(float x, double s1, double s2) {
        int32_t u;
        if (version == 0) {
            const auto plan = legacy->beginQuadratureSample(*state, s1, s2);
            const auto& t = legacy->levels();
            u = nearestIndex(t.levels, 0u, t.count, (x - plan.prediction) / plan.step);
            legacy->finishQuadratureSample(*state, plan, u);
        } else if (version <= 2) {
            const auto plan = dbl->beginQuadratureSample(*state, s1, s2);
            const auto& band = dbl->quantizer(codec::kQuadrature).bands[0];
            u = nearestIndex(band.levels.data(), band.turnover, band.levelCount, (x - plan.prediction) / plan.step);
            dbl->finishQuadratureSample(*state, plan, u);
        } else {
            // Narrowing loses nothing here: from version 3 on, these steps were floats before
            // encodeChannel stored them as doubles.
            const auto plan = flt->beginQuadratureSample(*state, static_cast<float>(s1), static_cast<float>(s2));
            const auto& band = flt->quantizer(codec::kQuadrature).bands[0];
            u = nearestIndex(band.levels.data(), band.turnover, band.levelCount,
                             (static_cast<double>(x) - plan.prediction) / plan.step);
            flt->finishQuadratureSample(*state, plan, u);
        }
        return u;
    }

    // Every magnitude gets a code word (all histogram values at their largest); larger ones escape.
    void appendPart(std::vector<uint8_t>& payload, const std::vector<int32_t>& values, bool quadrature) {
        // Each part has its own writer and is appended as whole bytes, so every part starts on a
        // byte boundary.
        BitWriter w;
        if (version == 0) {
            const int32_t m = legacyEntropy->turnoverPoint;
            // At most 16 entries, so k - 1 fits the 4-bit field. A turnover point of 3 gives k =
            // 4: the field holds 3 and four 4-bit histogram values follow.
            const uint32_t k = static_cast<uint32_t>(std::min(16, m + 1));
            uint32_t h[16];
            std::fill(h, h + 16, 15u);
            legacyEntropy->buildTree(k, h);
            w.writeBits(k - 1, 4);
            for (uint32_t i = 0; i < k; ++i) w.writeBits(h[i], 4);
            for (size_t i = 0; i < values.size(); ++i) {
                const int32_t v = values[i];
                const int32_t a = std::abs(v);
                if (a <= m) {
                    const auto& code = legacyEntropy->codeOf(v);
                    w.writeBits(code.code, code.length);
                } else {
                    // The escape code word carries the sign, so only the magnitude follows, and it
                    // must fit in escapeWidth bits.
                    const auto& code = legacyEntropy->codeOf(v > 0 ? m + 1 : -(m + 1));
                    w.writeBits(code.code, code.length);
                    w.writeBits(static_cast<uint32_t>(a), legacyEntropy->escapeWidth);
                }
                // The last value gets no run bit, since nothing follows it that a run could cover.
                if (quadrature && v == 0 && i + 1 < values.size()) {
                    w.writeBit(0);  // no run
                }
            }
        } else {
            // Sixteen histogram values at their largest: magnitudes of the first bins get code words,
            // the rest escape. The coded parts of a packet of 64 or more values per channel are then
            // long enough for the header check (entries + 2 bytes available).
            const uint32_t width = version < 3 ? 3 : 4;
            // The largest value the field can hold: 7 with 3 bits, 15 with 4.
            const uint32_t top = (1u << width) - 1;
            constexpr uint32_t kEntries = 16;
            std::fill(std::begin(entropy->counts), std::end(entropy->counts), 0u);
            std::fill(entropy->counts, entropy->counts + kEntries, top);
            entropy->escapeCount = top;
            const int32_t bitrate =
                static_cast<int32_t>(state->singleChannel ? 2 * state->bitrate : state->bitrate);
            entropy->buildTree(kEntries, bitrate);
            // The entry count is stored less one, then come 16 histogram values and the escape
            // count, each width bits wide. They must match what buildTree was given, or the reader
            // would build other code words.
            w.writeByte(kEntries - 1);
            for (uint32_t i = 0; i < kEntries; ++i) w.writeBits(top, width);
            w.writeBits(top, width);
            for (const int32_t v : values) {
                const int32_t a = std::abs(v);
                // A code length of 0 means the tree has no word for this value, so it is escaped
                // even though its magnitude is below 255.
                if (a <= 254 && entropy->codeOf(v).length > 0) {
                    const auto& code = entropy->codeOf(v);
                    w.writeBits(code.code, code.length);
                } else {
                    const auto& code = entropy->codeOf(v > 0 ? 255 : -255);
                    w.writeBits(code.code, code.length);
                    w.writeBits(static_cast<uint32_t>(a), entropy->escapeWidth);
                }
            }
        }
        const auto bytes = w.take();
        payload.insert(payload.end(), bytes.begin(), bytes.end());
    }

private:
    // Both entropy coders are always created, but just one of the three codec pointers below is
    // set; the others stay null.
    std::unique_ptr<codec::EntropyDecoder> entropy;
    std::unique_ptr<codec::LegacyEntropyDecoder> legacyEntropy;
    std::unique_ptr<codec::LegacyDecoder> legacy;
    std::unique_ptr<codec::DoubleDecoder> dbl;
    std::unique_ptr<codec::FloatDecoder> flt;
};

inline StreamPacket makePacket(uint32_t version, Timestamp timestamp, uint32_t duration,
                               const std::vector<uint8_t>& payload, const uint8_t* reset = nullptr,
                               bool differenceCoded = false) {
    StreamPacket packet;
    // Clears the packet first, so fields not assigned below, including reset when no block is
    // given, read as zero.
    std::memset(&packet, 0, sizeof(packet));
    std::memcpy(packet.payload, payload.data(), std::min<size_t>(payload.size(), kDatagramCapacity));
    if (reset != nullptr) {
        // Reads 41 bytes, the size of the encoder's block. Passing that block with the first
        // packet hands over the same parameters the encoder started from.
        std::memcpy(packet.resetParameters, reset, 41);
        packet.reset = true;
    }
    packet.version = version;
    packet.headerLength = 8;
    packet.payloadSize = static_cast<uint32_t>(payload.size());
    packet.timestamp = timestamp;
    packet.duration = duration;
    packet.differenceCoded = differenceCoded;
    packet.gain = 1.0f;
    packet.extraFactor = 1;
    return packet;
}

}  // namespace codectest
