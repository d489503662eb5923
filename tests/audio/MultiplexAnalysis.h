#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Measurements on a recorded 192 kHz multiplex, all taken from the recording's own pilot: the pilot's
// level, frequency and phase in 10 ms blocks, stereo decoding with the 38 kHz subcarrier at twice the
// pilot's phase, and RDS decoding with the 57 kHz carrier at three times its phase and the bit clock at
// one bit per 16 pilot cycles. The carriers follow the pilot as the modulator makes them: pilot sin(t),
// stereo difference on sin(2t), RDS on sin(3t). Costs a few table look-ups per sample and per carrier.
namespace audiotest {

constexpr double kAnalysisPi = 3.14159265358979323846;
constexpr double kMpxRate = 192000.0;
constexpr double kPilotHz = 19000.0;

inline double wrapPhase(double a) { return std::remainder(a, 2.0 * kAnalysisPi); }

// e^{-j 2 pi k cycles / period} for k = 0 .. period-1: a carrier whose period is a whole number of
// samples, without drift over millions of samples.
inline std::vector<std::complex<double>> carrierTable(int cycles, int period) {
    std::vector<std::complex<double>> table(static_cast<size_t>(period));
    for (int k = 0; k < period; ++k) {
        table[static_cast<size_t>(k)] = std::polar(1.0, -2.0 * kAnalysisPi * cycles * k / period);
    }
    return table;
}

// The pilot over x[start, start + blocks * kBlock): per block its amplitude, its cosine phase relative
// to a nominal 19 kHz carrier counted from `start` (unwrapped), and its frequency offset from 19 kHz.
struct PilotTrack {
    static constexpr size_t kBlock = 1920;  // 10 ms: 190 cycles of 19 kHz

    size_t start = 0;
    std::vector<double> amplitude;
    std::vector<double> phase;
    std::vector<double> offsetHz;  // from the phase step to the previous block (0 for the first)

    // The pilot's cosine phase at sample start + i, interpolated between block centres.
    double pilotPhaseAt(size_t i) const {
        const double position = (static_cast<double>(i) - 0.5 * static_cast<double>(kBlock)) / kBlock;
        const size_t last = phase.size() - 1;
        const size_t b = position <= 0.0 ? 0 : std::min(static_cast<size_t>(position), last > 0 ? last - 1 : 0);
        const double frac = last > 0 ? position - static_cast<double>(b) : 0.0;
        const double relative = last > 0 ? phase[b] + frac * (phase[b + 1] - phase[b]) : phase[0];
        return 2.0 * kAnalysisPi * kPilotHz / kMpxRate * static_cast<double>(i) + relative;
    }
};

inline PilotTrack trackPilot(const std::vector<float>& x, size_t start, size_t blocks) {
    static const std::vector<std::complex<double>> pilot = carrierTable(19, 192);
    PilotTrack track;
    track.start = start;
    for (size_t b = 0; b < blocks; ++b) {
        std::complex<double> sum = 0.0;
        const size_t from = b * PilotTrack::kBlock;
        for (size_t i = from; i < from + PilotTrack::kBlock; ++i) {
            sum += static_cast<double>(x[start + i]) * pilot[i % 192];
        }
        sum *= 2.0 / static_cast<double>(PilotTrack::kBlock);
        track.amplitude.push_back(std::abs(sum));
        const double raw = std::arg(sum);
        if (b == 0) {
            track.phase.push_back(raw);
            track.offsetHz.push_back(0.0);
        } else {
            const double step = wrapPhase(raw - track.phase.back());
            track.phase.push_back(track.phase.back() + step);
            track.offsetHz.push_back(step / (2.0 * kAnalysisPi) * kMpxRate / PilotTrack::kBlock);
        }
    }
    return track;
}

// The 1 and 3 kHz tones in the left and right channels after stereo decoding of the track's samples
// [from, from + span).
struct StereoTones {
    double left1k = 0.0;
    double left3k = 0.0;
    double right1k = 0.0;
    double right3k = 0.0;
    // Complex amplitude (cosine phase) of the 1 kHz tone in the multiplex, counted from the track's start.
    std::complex<double> mono1k;
};

inline StereoTones decodeStereo(const std::vector<float>& x, const PilotTrack& track, size_t from,
                                size_t span = 19200) {
    static const std::vector<std::complex<double>> tone1k = carrierTable(1, 192);
    static const std::vector<std::complex<double>> tone3k = carrierTable(1, 64);
    std::complex<double> mono1 = 0.0, mono3 = 0.0, side1 = 0.0, side3 = 0.0;
    for (size_t i = from; i < from + span; ++i) {
        const double m = x[track.start + i];
        // sin(2 * pilot angle) with the pilot at sin: minus sin(2 * cosine phase).
        const double s = -2.0 * m * std::sin(2.0 * track.pilotPhaseAt(i));
        mono1 += m * tone1k[i % 192];
        mono3 += m * tone3k[i % 64];
        side1 += s * tone1k[i % 192];
        side3 += s * tone3k[i % 64];
    }
    const double scale = 2.0 / static_cast<double>(span);
    return {std::abs(mono1 + side1) * scale, std::abs(mono3 + side3) * scale, std::abs(mono1 - side1) * scale,
            std::abs(mono3 - side3) * scale, mono1 * scale};
}

// The pilot's phase in every millisecond of x[start, end) (192 samples: 19 whole cycles, and whole cycles of
// the programme's 1 and 3 kHz tones and of the stereo sidebands), and the largest change between
// neighbouring milliseconds in which the pilot is at least `minimum` strong. A pilot 2 Hz off turns by
// 0.7 degrees a millisecond; a step where one pilot hands over to another shows as tens of degrees.
struct PilotPhaseStep {
    double degrees = 0.0;
    size_t at = 0;  // sample where the later millisecond starts
    size_t milliseconds = 0;  // neighbouring pairs compared
};

inline PilotPhaseStep largestPilotPhaseStep(const std::vector<float>& x, size_t start, size_t end, double minimum) {
    static const std::vector<std::complex<double>> pilot = carrierTable(19, 192);
    PilotPhaseStep worst;
    bool havePrevious = false;
    double previous = 0.0;
    for (size_t from = start; from + 192 <= end; from += 192) {
        std::complex<double> sum = 0.0;
        for (size_t i = 0; i < 192; ++i) {
            sum += static_cast<double>(x[from + i]) * pilot[i];
        }
        sum *= 2.0 / 192.0;
        if (std::abs(sum) < minimum) {
            havePrevious = false;
            continue;
        }
        const double phase = std::arg(sum);
        if (havePrevious) {
            const double step = std::fabs(wrapPhase(phase - previous)) * 180.0 / kAnalysisPi;
            ++worst.milliseconds;
            if (step > worst.degrees) {
                worst.degrees = step;
                worst.at = from;
            }
        }
        previous = phase;
        havePrevious = true;
    }
    return worst;
}

// What the checks of a recording look at, over the whole track.
struct PilotSummary {
    double lowest = 1.0;       // smallest block amplitude
    double highest = 0.0;      // largest block amplitude
    double worstOffset = 0.0;  // largest |frequency offset| from 19 kHz, Hz
    double worstTurn = 0.0;    // largest change of the phase step between neighbouring blocks, rad
};

inline PilotSummary summarisePilot(const PilotTrack& track) {
    const double blockStep = 2.0 * kAnalysisPi * PilotTrack::kBlock / kMpxRate;
    PilotSummary s;
    for (size_t b = 0; b < track.phase.size(); ++b) {
        s.lowest = std::min(s.lowest, track.amplitude[b]);
        s.highest = std::max(s.highest, track.amplitude[b]);
        s.worstOffset = std::max(s.worstOffset, std::fabs(track.offsetHz[b]));
        if (b >= 2) {
            // The frequency changes slowly; a lost or repeated sample turns the phase at once.
            s.worstTurn = std::max(s.worstTurn, std::fabs((track.offsetHz[b] - track.offsetHz[b - 1]) * blockStep));
        }
    }
    return s;
}

struct ProgrammeSummary {
    double weakest = 1.0;        // smallest level of a tone in its own channel
    size_t weakestBlock = 0;     // the 0.1 s block that holds it, counted from the track's start
    double worstLeak = 0.0;      // largest level of a tone in the other channel, relative
    double worstLockMove = 0.0;  // largest change of (pilot phase - 19 x 1 kHz phase), rad
};

// Stereo decoding of every 0.1 s of the track, 1 kHz expected left and 3 kHz right. 19 kHz is 19 times
// the 1 kHz tone, so the pilot's phase minus 19 times the tone's (both unwrapped, relative to their
// nominal carriers) stays where it is whatever the resampling, unless the pilot drifted or slipped
// against the programme.
inline ProgrammeSummary summariseProgramme(const std::vector<float>& x, const PilotTrack& track) {
    constexpr size_t kSpan = 19200;
    ProgrammeSummary s;
    const size_t blocks = track.phase.size() * PilotTrack::kBlock / kSpan;
    double firstLock = 0.0;
    double tonePhase = 0.0;
    for (size_t b = 0; b < blocks; ++b) {
        const StereoTones t = decodeStereo(x, track, b * kSpan);
        if (std::min(t.left1k, t.right3k) < s.weakest) {
            s.weakest = std::min(t.left1k, t.right3k);
            s.weakestBlock = b;
        }
        s.worstLeak = std::max({s.worstLeak, t.right1k / t.left1k, t.left3k / t.right3k});
        const double raw = std::arg(t.mono1k);
        tonePhase = b == 0 ? raw : tonePhase + wrapPhase(raw - tonePhase);
        const size_t centre = b * kSpan + kSpan / 2;
        const double pilotPhase =
            track.pilotPhaseAt(centre) - 2.0 * kAnalysisPi * kPilotHz / kMpxRate * static_cast<double>(centre);
        const double lock = pilotPhase - 19.0 * tonePhase;
        if (b == 0) {
            firstLock = lock;
        }
        s.worstLockMove = std::max(s.worstLockMove, std::fabs(lock - firstLock));
    }
    return s;
}

// The limits a played-out multiplex meets: the pilot at its level (byte 128 of 255 at 18 %: 0.0903);
// its frequency within what the speed control may stretch it (1 + 1/1900 + 1/4750 at most, 14 Hz); no
// phase turn (one lost sample turns it by 0.62 rad); tones at half of full scale at least 30 dB apart.
// A frequency error beyond the offset that the 10 ms blocks can tell (50 Hz) takes the level down.
constexpr double kPilotLevelLow = 0.08;
constexpr double kPilotLevelHigh = 0.1;
constexpr double kPilotOffsetLimitHz = 15.0;
constexpr double kPhaseTurnLimit = 0.15;
constexpr double kToneLevelLow = 0.3;
constexpr double kLeakLimit = 0.03;
constexpr double kLockMoveLimit = 0.2;

// The RDS groups found in the track: coherent demodulation, integration over half bits on the pilot's
// bit clock, differential decoding, then blocks whose checkword and offset word agree.
struct RdsGroup {
    uint16_t pi = 0;
    unsigned segment = 0;
    char ps[2] = {0, 0};
};

struct RdsResult {
    size_t bits = 0;
    std::vector<RdsGroup> groups;
    std::string ps() const {  // the programme-service name from the last group of each segment
        std::string name(8, '?');
        for (const RdsGroup& g : groups) {
            name[2 * g.segment] = g.ps[0];
            name[2 * g.segment + 1] = g.ps[1];
        }
        return name;
    }
};

inline uint16_t rdsSyndromeCheck(uint16_t information) {
    uint32_t v = static_cast<uint32_t>(information) << 10;
    for (int bit = 25; bit >= 10; --bit) {
        if ((v >> bit) & 1u) {
            v ^= 0x5B9u << (bit - 10);  // x^10 + x^8 + x^7 + x^5 + x^4 + x^3 + 1
        }
    }
    return static_cast<uint16_t>(v & 0x3FF);
}

// True when the 26 bits from `at` form a block with this offset word; its information goes to `word`.
inline bool rdsBlockAt(const std::vector<uint8_t>& bits, size_t at, uint16_t offsetWord, uint16_t& word) {
    uint32_t v = 0;
    for (size_t i = 0; i < 26; ++i) {
        v = (v << 1) | bits[at + i];
    }
    word = static_cast<uint16_t>(v >> 10);
    return ((rdsSyndromeCheck(word) ^ offsetWord) & 0x3FFu) == (v & 0x3FFu);
}

inline RdsResult decodeRds(const std::vector<float>& x, const PilotTrack& track) {
    // The baseband summed into quarter-cycle bins of the pilot: any half bit (8 cycles) on any quarter-cycle
    // clock phase is then the difference of two prefix sums.
    constexpr double kBinsPerCycle = 4.0;
    constexpr size_t kBinsPerHalfBit = 32;
    const size_t length = track.phase.size() * PilotTrack::kBlock;
    const double firstCycle = track.pilotPhaseAt(0) / (2.0 * kAnalysisPi);
    std::vector<double> prefix(1, 0.0);
    double bin = 0.0;
    size_t binIndex = 0;
    for (size_t i = 0; i < length; ++i) {
        const double psi = track.pilotPhaseAt(i);
        const double position = (psi / (2.0 * kAnalysisPi) - firstCycle) * kBinsPerCycle;
        const size_t index = position > 0.0 ? static_cast<size_t>(position) : 0;
        while (binIndex < index) {
            prefix.push_back(prefix.back() + bin);
            bin = 0.0;
            ++binIndex;
        }
        // sin(3 * pilot angle) with the pilot at sin: minus cos(3 * cosine phase).
        bin += -2.0 * x[track.start + i] * std::cos(3.0 * psi);
    }
    const size_t bins = prefix.size() - 1;
    auto half = [&](size_t from) { return prefix[from + kBinsPerHalfBit] - prefix[from]; };
    // Symbols of a clock whose bit k starts at origin + 64 k bins. The clock phase is found again in every
    // window of 128 bits, where the halves of the bits differ most, and kept continuous with the window
    // before (a bit clock that drifts against the pilot, or RDS that comes back after a pause).
    constexpr int64_t kBinsPerBit = 2 * kBinsPerHalfBit;
    constexpr int64_t kWindowBits = 128;
    const int64_t totalBins = static_cast<int64_t>(bins);
    auto metric = [&](int64_t origin, int64_t firstBit) {
        double m = 0.0;
        for (int64_t k = firstBit; k < firstBit + kWindowBits; ++k) {
            const int64_t at = origin + k * kBinsPerBit;
            if (at < 0 || at + kBinsPerBit > totalBins) {
                continue;
            }
            m += std::fabs(half(static_cast<size_t>(at)) - half(static_cast<size_t>(at + kBinsPerHalfBit)));
        }
        return m;
    };
    std::vector<uint8_t> coded;
    int64_t origin = 0;
    for (int64_t k = 0; origin + k * kBinsPerBit + kBinsPerBit <= totalBins; k += kWindowBits) {
        int64_t chosen = 0;
        double best = -1.0;
        for (int64_t o = 0; o < kBinsPerBit; ++o) {
            const double m = metric(o, k);
            if (m > best) {
                best = m;
                chosen = o;
            }
        }
        // The candidate a whole number of bits away that lies nearest the previous clock phase.
        chosen += kBinsPerBit * static_cast<int64_t>(std::llround(static_cast<double>(origin - chosen) / kBinsPerBit));
        origin = chosen;
        for (int64_t j = k; j < k + kWindowBits; ++j) {
            const int64_t at = origin + j * kBinsPerBit;
            if (at < 0) {
                continue;
            }
            if (at + kBinsPerBit > totalBins) {
                break;
            }
            const size_t first = static_cast<size_t>(at);
            coded.push_back(half(first) - half(first + kBinsPerHalfBit) > 0.0 ? 1 : 0);
        }
    }
    RdsResult result;
    std::vector<uint8_t> data;
    for (size_t k = 1; k < coded.size(); ++k) {
        data.push_back(coded[k] ^ coded[k - 1]);
    }
    result.bits = data.size();
    constexpr uint16_t kOffsetA = 0x0FC, kOffsetB = 0x198, kOffsetC = 0x168, kOffsetD = 0x1B4;
    for (size_t at = 0; at + 104 <= data.size();) {
        uint16_t a = 0, b = 0, c = 0, d = 0;
        if (rdsBlockAt(data, at, kOffsetA, a) && rdsBlockAt(data, at + 26, kOffsetB, b) &&
            rdsBlockAt(data, at + 52, kOffsetC, c) && rdsBlockAt(data, at + 78, kOffsetD, d)) {
            RdsGroup group;
            group.pi = a;
            group.segment = b & 3u;
            group.ps[0] = static_cast<char>(d >> 8);
            group.ps[1] = static_cast<char>(d & 0xFF);
            result.groups.push_back(group);
            at += 104;
        } else {
            ++at;
        }
    }
    return result;
}

}  // namespace audiotest
