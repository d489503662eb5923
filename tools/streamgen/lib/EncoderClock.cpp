#include "EncoderClock.h"

#include <cmath>

namespace streamgen {

EncoderClock::EncoderClock(double pilotOffset_Hz, double initialPilotPhase)
    : pilot_Hz(kNominalPilot_Hz + pilotOffset_Hz),
      initialPhase(initialPilotPhase - std::floor(initialPilotPhase)),
      rdsPeriod(kMultiplexRate_Hz * kPilotPerRdsBit / pilot_Hz) {}

double EncoderClock::pilotPhase(uint64_t sample) const {
    // Long double keeps about 30 fractional bits even after days of stream.
    const long double turns =
        static_cast<long double>(initialPhase) + static_cast<long double>(sample) * pilot_Hz / kMultiplexRate_Hz;
    return static_cast<double>(turns - std::floor(turns));
}

uint16_t EncoderClock::pilotPhaseWord(uint64_t sample) const {
    // 0xFFFF stands for a whole turn, which is phase 0 again.
    const long word = std::lround(pilotPhase(sample) * 65535.0);
    return static_cast<uint16_t>(word >= 65535 ? 0 : word);
}

RdsScheduler::RdsScheduler(const EncoderClock& clock, RdsProgramme programme)
    : period(clock.rdsBitPeriod()), source(std::move(programme)) {}

RdsSectionFields RdsScheduler::next(uint64_t startSample, uint32_t duration) {
    const long double end = static_cast<long double>(startSample) + duration;
    const auto endedBits = static_cast<uint64_t>(std::floor(end / period));
    RdsSectionFields fields;
    // A section holds at most 63 bits; packets are far shorter than 63 bit periods (10,185 samples).
    while (bitsSent < endedBits && fields.bits.size() < 63) {
        fields.bits.push_back(source.nextBit());
        ++bitsSent;
    }
    const long double lastBoundary = static_cast<long double>(bitsSent) * period;
    const long double distance = (end - lastBoundary) / period;  // bit periods, [0, 1) in a steady stream
    long word = std::lround(static_cast<double>(distance) * 65536.0);
    if (word < 0) {
        word = 0;
    }
    if (word > 65535) {
        word = 65535;
    }
    fields.phaseWord = static_cast<uint16_t>(word);
    fields.headerBit7 = fields.phaseWord >= 32768;
    fields.headerBit6 = false;
    return fields;
}

}  // namespace streamgen
