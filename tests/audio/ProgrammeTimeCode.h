#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "MultiplexAnalysis.h"
#include "WavFile.h"

// A programme that tells which moment of the stream plays: a sound file for sonmarix-streamgen with a
// 4 kHz time code, and its reader for a recorded multiplex. Each stream second n begins with a 60 ms
// burst (the mark) followed by seven 30 ms bursts or gaps at 150, 250, ... 750 ms: the bits of n, lowest
// first. The file feeds both channels, so the code plays in the multiplex's mono part, where 1 ms blocks
// (192 samples: four whole cycles of 4 kHz, nineteen of the pilot) see it apart from the pilot and the
// carriers. Stream second n begins at stream sample (time stamp) 192,000 n.
namespace audiotest {

constexpr double kTimeCodeRate = 38400.0;  // the codec's rate: streamgen takes the file as it is
constexpr double kTimeCodeHz = 4000.0;
constexpr int kTimeCodeBits = 7;

inline void writeTimeCodeWav(const std::string& path, int seconds) {
    const auto perSecond = static_cast<size_t>(kTimeCodeRate);
    std::vector<int16_t> samples(perSecond * static_cast<size_t>(seconds), 0);
    const auto burst = [&](size_t from, double ms) {
        const auto length = static_cast<size_t>(ms * kTimeCodeRate / 1000.0);
        const auto edge = static_cast<size_t>(0.002 * kTimeCodeRate);  // 2 ms raised-cosine edges
        for (size_t i = 0; i < length && from + i < samples.size(); ++i) {
            double w = 1.0;
            if (i < edge) {
                w = 0.5 * (1.0 - std::cos(kAnalysisPi * static_cast<double>(i) / static_cast<double>(edge)));
            } else if (length - i <= edge) {
                w = 0.5 * (1.0 - std::cos(kAnalysisPi * static_cast<double>(length - i) / static_cast<double>(edge)));
            }
            const double v = 0.4 * w * std::sin(2.0 * kAnalysisPi * kTimeCodeHz * static_cast<double>(i) / kTimeCodeRate);
            samples[from + i] = static_cast<int16_t>(std::lround(v * 32767.0));
        }
    };
    for (int n = 0; n < seconds; ++n) {
        const size_t start = perSecond * static_cast<size_t>(n);
        burst(start, 60.0);
        for (int bit = 0; bit < kTimeCodeBits; ++bit) {
            if (((n >> bit) & 1) != 0) {
                burst(start + static_cast<size_t>((0.150 + 0.1 * bit) * kTimeCodeRate), 30.0);
            }
        }
    }
    writeMonoWav16(path, samples, kTimeCodeRate);
}

// A mark found in a recording: the frame at which stream second `second` began to play.
struct TimeCodeMark {
    size_t frame = 0;
    int second = 0;
    // The stream sample that played at the mark.
    int64_t streamSample() const { return static_cast<int64_t>(second) * static_cast<int64_t>(kMpxRate); }
};

// The marks in x[from, to) whose bits were read in full and whose neighbour a second on reads one more,
// so that a mark cut by the recording's ends or by a jump of the programme is not taken.
inline std::vector<TimeCodeMark> readTimeCode(const std::vector<float>& x, size_t from, size_t to) {
    constexpr size_t kBlock = 192;  // 1 ms
    std::vector<double> level;
    double loudest = 0.0;
    for (size_t at = from; at + kBlock <= to; at += kBlock) {
        double re = 0.0;
        double im = 0.0;
        for (size_t i = 0; i < kBlock; ++i) {
            const double a = 2.0 * kAnalysisPi * kTimeCodeHz * static_cast<double>(i) / kMpxRate;
            re += x[at + i] * std::cos(a);
            im += x[at + i] * std::sin(a);
        }
        level.push_back(2.0 * std::sqrt(re * re + im * im) / static_cast<double>(kBlock));
        loudest = std::max(loudest, level.back());
    }
    const double threshold = 0.5 * loudest;
    const auto on = [&](size_t b) { return b < level.size() && level[b] > threshold; };
    std::vector<TimeCodeMark> found;
    for (size_t b = 1; b + 800 < level.size(); ++b) {
        if (!on(b) || on(b - 1)) {
            continue;
        }
        size_t run = 0;
        while (on(b + run)) {
            ++run;
        }
        if (run < 45 || run > 75) {
            continue;  // a bit's burst, not a mark
        }
        int second = 0;
        bool clean = true;
        for (int bit = 0; bit < kTimeCodeBits; ++bit) {
            const size_t slot = b + 150 + 100 * static_cast<size_t>(bit);
            const bool set = on(slot + 15);
            // A slot is a burst of its full length or silence: anything between is no code.
            clean = clean && on(slot + 5) == set && on(slot + 25) == set && !on(slot - 10) && !on(slot + 40);
            second |= set ? 1 << bit : 0;
        }
        if (!clean) {
            continue;
        }
        // Where the level crossed the threshold within the first block: the mark to a fraction of a block.
        const double rise = (threshold - level[b - 1]) / std::max(level[b] - level[b - 1], 1e-12);
        found.push_back({from + static_cast<size_t>((static_cast<double>(b) - 1.0 + rise) * kBlock), second});
    }
    std::vector<TimeCodeMark> marks;
    for (size_t i = 0; i < found.size(); ++i) {
        const auto neighbour = [&](size_t j) {
            const double apart = (static_cast<double>(found[j].frame) - static_cast<double>(found[i].frame)) / kMpxRate;
            return std::fabs(apart - (found[j].second - found[i].second)) < 0.02 &&
                   std::abs(found[j].second - found[i].second) == 1;
        };
        if ((i > 0 && neighbour(i - 1)) || (i + 1 < found.size() && neighbour(i + 1))) {
            marks.push_back(found[i]);
        }
    }
    return marks;
}

}  // namespace audiotest
