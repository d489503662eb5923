#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "log/SonmarixInstanceConfig.h"
#include "params/OldSamples.h"

// The interface sample hook: on the sound-card callback it appends each output block, scaled to 16-bit
// full scale, to a sample history that the web interface's scope and spectrum read, tells the client
// slots that fresh samples are there, and adopts a larger ring when a display asked for a longer history.
//
// Nothing on the callback allocates, locks or waits: a larger ring is prepared by the readers' side
// (prepareGrowth, off the callback) and only adopted by the hook; requests are capped at 15 s of samples.

// dst[p + t] = src[srcOffset + t] x 32768 for t < count; *writePos += count. No wrap, no rounding. Each
// sample is stored atomically (relaxed): the displays read the ring while it is written.
void appendScaledSamples(int32_t count, int32_t srcOffset, int32_t* writePos, const float* src, float* dst);
// The same with aligned 4-float steps where source, destination and positions allow; identical results.
void appendScaledSamplesSse(int32_t count, int32_t srcOffset, int32_t* writePos, const float* src, float* dst);

// The ring of one history and its hand-over flags.
struct SampleHistoryRing {
    static constexpr int32_t kMaximumSize = 2'880'000;  // 15 s at 192 kHz: the most a display may ask for
    static constexpr int32_t kGrowthMargin = 28'672;
    static constexpr float kFillValue = 1e-11f;

    explicit SampleHistoryRing(int32_t size);
    ~SampleHistoryRing();

    std::atomic<float*> samples;      // the array in use (capacity >= ringSize)
    std::atomic<int32_t> ringSize;    // wrap length
    std::atomic<int32_t> writePos{0};
    std::atomic<int32_t> wrapCount{0};
    std::atomic<int32_t> readPos{0};
    std::atomic<bool> ringInUse{false};
    std::atomic<bool> commitInProgress{false};
    std::atomic<bool> eventsEnabled{true};
    std::atomic<int32_t> requestedSize{0};
    // Growth: prepared off the callback, adopted by the hook, committed by the readers.
    std::atomic<float*> preparedRing{nullptr};
    std::atomic<int32_t> preparedCapacity{0};
    std::atomic<float*> pendingOldRing{nullptr};
    std::atomic<int32_t> newCapacity{0};
    std::atomic<bool> ringGrown{false};
    // One generation counter per client slot in place of an event: the hook bumps them all per block.
    std::atomic<uint32_t> clientSignals[ClientSlot::kCount] = {};

    // Readers' side (any thread but the callback): allocates the larger ring asked for, if any.
    void prepareGrowth();
    // Readers' side: adopts the grown size and frees the old ring once the hook is not writing.
    // Returns false when the hook was busy (try again later).
    bool commitRingGrowth();
    // Readers' side: waits up to timeoutMs for a block newer than `seen` in slot; returns the newest.
    uint32_t waitForClientData(int32_t slot, uint32_t seen, int timeoutMs);
};

class InterfaceSampleHook : public SampleHook, public HistoryKeeper {
public:
    // display may be null; when given, its ring, size, rate and client positions follow the ring, and the
    // hook is its keeper.
    InterfaceSampleHook(std::shared_ptr<SampleHistoryRing> history, OldSamples* display = nullptr,
                        float rate = 192000.0f);
    ~InterfaceSampleHook() override;
    // The callback's work for one output block.
    void processSamples(const float* samples, int32_t count) override;
    // Readers' side: prepares the larger ring a display asked for, and puts a grown ring in place once no
    // reader of the display is registered.
    void maintainHistory(OldSamples& history) override;
    const std::shared_ptr<SampleHistoryRing>& ring() const { return history; }

private:
    std::shared_ptr<SampleHistoryRing> history;
    OldSamples* display;
    float rate;
};
