#pragma once

#include <cstdint>

namespace codec {

// The part of a reset block that sets the decoder's output as a whole rather than one decoding path: the
// pilot and RDS levels and the flags that choose the RDS carrier, the modulator's frame variant and a
// single channel. Garbage that passes as a reset packet (a wrong key meets the 8-bit check once in 256
// packets; an unprotected port takes any datagram that parses) must not reach the transmitter, so a
// change is taken only when two consecutive reset packets bring it. The first reset packet the decoder
// sees is taken as it comes: there is nothing to keep yet.
struct OutputParameters {
    static constexpr uint8_t kFlagMask = 0x80 | 0x40 | 0x08;

    uint8_t pilotByte = 0;
    uint8_t rdsByte = 0;
    uint8_t flags = 0;  // only the bits of kFlagMask

    static OutputParameters fromBlock(const uint8_t* block) {
        return {block[0], block[1], static_cast<uint8_t>(block[4] & kFlagMask)};
    }
    bool operator==(const OutputParameters&) const = default;
};

class ResetAgreement {
public:
    enum class Verdict { kKept, kFirst, kHeld, kChanged };

    // Judges the parameters of one reset packet; inForce() holds what the output uses afterwards.
    Verdict offer(const OutputParameters& offered);
    const OutputParameters& inForce() const { return current; }

private:
    bool known = false;
    OutputParameters current;
    OutputParameters previous;  // of the last reset packet offered
};

}  // namespace codec
