#pragma once

#include <cstdint>

namespace mpx {

// The shared work area and FFT work buffer a signal block may be attached to.
struct SharedArea {
    void* base = nullptr;
    void* fftWork = nullptr;
};

// Base of the frame-based signal blocks: the block geometry of an FFT processor (order and the sizes
// derived from it), the attached work buffers, and a small output ring that the base's own processing
// fills. Blocks change their order with setFftOrder; the geometry follows.
class Audio {
public:
    Audio() = default;
    virtual ~Audio() = default;
    Audio(const Audio&) = delete;
    Audio& operator=(const Audio&) = delete;

    // Clears the run state.
    virtual void reset();
    // Appends blockValueCount values of inputBlock to outputRing, wrapping at ringCapacity.
    virtual void process();

    void setSharedBuffers(const SharedArea& area);

    float sampleRate = 0.0f;
    int32_t hopShift = 0;
    int32_t blockValueCount = 14336;
    int32_t runCount0 = 0;
    int32_t runCount1 = 0;
    int32_t fftOrder = 13;
    void* workBuffer = nullptr;
    void* sharedSpectrumA = nullptr;
    void* sharedSpectrumB = nullptr;
    void* sharedBase = nullptr;
    int32_t fftSize = 8192;
    int32_t hopSize = 1024;
    int32_t fftMask = 8191;
    int32_t halfSize = 4096;
    int32_t halfMask = 4095;
    int32_t ringCapacity = 14338;
    bool runFlag = false;
    int32_t runValue = 0;
    const float* inputBlock = nullptr;
    float* outputRing = nullptr;
    int32_t ringWritePos = 0;
};

}  // namespace mpx
