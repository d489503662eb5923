#pragma once

#include <cstdint>
#include <memory>

#include "audio/MPXSoundcardOutput.h"
#include "audio/MpxSampleSource.h"
#include "audio/SoundcardStream.h"

class SonmarixInstanceConfig;

// The FM output's sound-card stream and output, built for one device and one clock.
// The stream is declared last so that it goes first: no callback can reach an output being destroyed.
struct FmOutputChain {
    // Null when it could not be allocated (reported); the chain must then not be started.
    std::unique_ptr<MPXSoundcardOutput> output;
    std::unique_ptr<PortAudioSoundcardStream> stream;
};

// Following the stream clock: one output channel at the configuration's multiplex rate and the
// stream-synchronised output. Following GPS time: two duplex channels at 192,000 and the GPS output.
// The output's callback is installed in the stream; nothing is opened or started. A null source plays
// silence.
FmOutputChain buildFmOutputChain(int32_t deviceIndex, bool gpsSynchronised, SonmarixInstanceConfig& config,
                                 std::shared_ptr<MpxSampleSource> source);
