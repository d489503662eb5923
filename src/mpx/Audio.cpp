/*
 * Clears run state, appends blocks to a ring whose write position carries over between calls, and
 * attaches outside work memory that is never freed here.
 */
#include "mpx/Audio.h"

#include <cstdint>

namespace mpx {

void Audio::reset() {
    runCount0 = 0;
    runCount1 = 0;
    runFlag = false;
    runValue = 0;
}

void Audio::process() {
    const int32_t n = blockValueCount;
    if (n <= 0 || inputBlock == nullptr || outputRing == nullptr || ringCapacity <= 0) {
        return;
    }
    int32_t pos = ringWritePos;
    for (int32_t i = 0; i < n; ++i) {
        outputRing[pos] = inputBlock[i];
        if (++pos == ringCapacity) {
            pos = 0;
        }
    }
    ringWritePos = pos;
}

void Audio::setSharedBuffers(const SharedArea& area) {
    sharedBase = area.base;
    uint8_t* base = static_cast<uint8_t*>(area.base);
    // The spectra start 262,144 bytes apart; a null base leaves both null, which BlackmanHarris
    // takes as the cue to use its own storage.
    sharedSpectrumA = base != nullptr ? base + 528384 : nullptr;
    sharedSpectrumB = base != nullptr ? base + 790592 : nullptr;
    workBuffer = area.fftWork;
}

}  // namespace mpx
