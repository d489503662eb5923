#pragma once

#include <cstdint>

#include "Rds.h"

// The clock of the test encoder: the 19 kHz pilot of its stereo coder and the RDS bit clock locked to it
// (1,187.5 bit/s is the pilot frequency / 16), both running at a chosen offset from the nominal
// frequency as a real coder's crystal does. Positions are multiplex samples (192 kHz) since the stream's
// first sample, so the clock never depends on the 32-bit timestamps wrapping.
namespace streamgen {

class EncoderClock {
public:
    static constexpr double kMultiplexRate_Hz = 192000.0;
    static constexpr double kNominalPilot_Hz = 19000.0;
    static constexpr double kPilotPerRdsBit = 16.0;

    explicit EncoderClock(double pilotOffset_Hz = 0.0, double initialPilotPhase = 0.0);

    double pilotFrequency_Hz() const { return pilot_Hz; }
    // The pilot phase in turns, in [0, 1), at a sample position.
    double pilotPhase(uint64_t sample) const;
    // The pilot-phase word for a sample position: the decoder divides it by 65,535. A packet carries the
    // word of its end position (first sample + duration), where the receiver's tracker compares phases.
    uint16_t pilotPhaseWord(uint64_t sample) const;
    // Length of one RDS bit, in multiplex samples.
    double rdsBitPeriod() const { return rdsPeriod; }

private:
    double pilot_Hz;
    double initialPhase;
    double rdsPeriod;
};

// Cuts the RDS bit stream into the sections of consecutive packets: a packet carries the bits whose end
// falls into its span, and its phase says how far (in bit periods) the last of those ends lies before the
// packet's end. The half-bit flags are chosen so that the decoder places that boundary exactly there
// and keeps the polarity (bit 7 set when the phase is half a bit or more, bit 6 clear).
class RdsScheduler {
public:
    RdsScheduler(const EncoderClock& clock, RdsProgramme programme);

    // The section of the packet covering [startSample, startSample + duration); packets must follow each
    // other without a gap.
    RdsSectionFields next(uint64_t startSample, uint32_t duration);

private:
    double period;
    RdsBitSource source;
    uint64_t bitsSent = 0;
};

}  // namespace streamgen
