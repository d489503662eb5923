#pragma once

#include <cstdint>

#include "net/ResetAgreement.h"

namespace codec {

// The part of a reset block that sets the decoder's output as a whole rather than one decoding path: the
// pilot and RDS levels and the flags that choose the RDS carrier, the modulator's frame variant and a
// single channel. Held to the agreement of two consecutive reset packets like the stream's version and
// bitrate; a reset packet held here is still decoded with its own flags.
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

using OutputAgreement = ResetAgreement<OutputParameters>;

}  // namespace codec
