#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "WavFile.h"

// The programme of the GPS tests' streams: silence with a click on every marked sample and a tone after it
// naming its second, and the marks of the stream coded from it when the tests are built (BuiltStreams.h).
namespace gpsrig {

constexpr double kCodecRate = 38400.0;
constexpr int kClickHalfLength = 48;  // codec values: a 2.5 ms burst
constexpr double kClickFrequency = 4000.0;
// The tone that names a marked second (its number modulo kNamedSeconds): 100 ms, from 250 ms after the mark.
constexpr int kNamedSeconds = 8;
constexpr double kNameStart = 0.25;
constexpr double kNameLength = 0.1;
inline double nameFrequency(int n) { return 500.0 + 150.0 * n; }

// A mono 16-bit WAV at the codec rate: silence with a 4 kHz burst centred on every marked sample and, where
// asked, a tone after each that names its second (kNamedSeconds of them in turn, the first mark's 0).
inline void writeClickTrack(const std::string& file, int64_t firstMarkTimestamp, int seconds, bool namingTones = false) {
    const auto values = static_cast<size_t>(seconds * kCodecRate);
    std::vector<int16_t> samples(values, 0);
    int mark = 0;
    for (int64_t centre = firstMarkTimestamp / 5; centre + kClickHalfLength < static_cast<int64_t>(values);
         centre += static_cast<int64_t>(kCodecRate), ++mark) {
        for (int i = -kClickHalfLength; i <= kClickHalfLength; ++i) {
            const double w = 0.5 * (1.0 + std::cos(M_PI * i / kClickHalfLength));
            const double v = 0.3 * w * std::sin(2.0 * M_PI * kClickFrequency * i / kCodecRate);
            samples[static_cast<size_t>(centre + i)] = static_cast<int16_t>(std::lround(v * 32767.0));
        }
        if (!namingTones) {
            continue;
        }
        const double hz = nameFrequency(mark % kNamedSeconds);
        const auto from = centre + static_cast<int64_t>(kNameStart * kCodecRate);
        const auto length = static_cast<int64_t>(kNameLength * kCodecRate);
        for (int64_t i = 0; i < length && from + i < static_cast<int64_t>(values); ++i) {
            const double w = std::sin(M_PI * static_cast<double>(i) / static_cast<double>(length));
            const double v = 0.1 * w * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / kCodecRate);
            samples[static_cast<size_t>(from + i)] = static_cast<int16_t>(std::lround(v * 32767.0));
        }
    }
    audiotest::writeMonoWav16(file, samples, kCodecRate);
}

// The GPS tests' stream: its first marked second of the day, the stream sample that begins it (0.5 s into
// the stream), and its length: the steady-clock lock's bound of 150 s and 30 s judged after it, or the stall
// test's lock at a delay of 1 s (up to 60 s), then sixty small stalls and 15 s after them (140 s), seven
// stalls, two stream pauses and three stalls that cost the card (200 s), which on two busy cores took 535 s
// in all where the machine kept the decoder from real time (the stream of 500 s then ended before the last
// stall's window), and a margin for such an attempt.
constexpr uint32_t kFirstMarkedSecond = 43200;
constexpr int64_t kMarkTimestamp = 96000;
constexpr int kSteadyStreamSeconds = 700;

}  // namespace gpsrig
