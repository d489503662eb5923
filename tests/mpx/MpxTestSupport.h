#pragma once

#include <cmath>
#include <memory>
#include <vector>

#include "log/SonmarixInstanceConfig.h"
#include "mpx/RdsGenerator.h"

namespace mpxtest {

// A configuration at the fixed multiplex rate; nothing is logged unless a test attaches a sink.
inline std::unique_ptr<SonmarixInstanceConfig> makeConfig() { return std::make_unique<SonmarixInstanceConfig>(); }

// Magnitude and phase (radians) of one frequency in a real signal, measured with FFTW over a
// Blackman-Harris-windowed span whose length makes the frequency an exact bin.
struct Tone {
    double amplitude;
    double phase;
};
Tone measureTone(const float* x, size_t n, double frequency, double rate);

// The reference gate of the refinement, written from the gain stage's contract (scalar form).
void referenceGate(float shrink, float floorThreshold, float floorFactor, float* spectrum, int32_t blockLength,
                   int32_t pass, float* referenceAndFloors, SonmarixInstanceConfig* config, void* context);

// RDS block checkwords (offset words A, B, C, D).
uint16_t rdsCheckword(uint16_t info, int offset);
extern const uint16_t kRdsOffsets[5];

// An encoder-side RDS clock at 1,187.5 bit/s: the bits falling into a block and where the last bit
// boundary lies before the block's end, as a stream would carry them.
class RdsEncoderClock {
public:
    explicit RdsEncoderClock(std::vector<int> bits) : stream(std::move(bits)) {}
    mpx::RdsSection next(uint64_t blockStart, uint32_t count);

private:
    std::vector<int> stream;
    size_t nextBit = 0;
};

}  // namespace mpxtest
