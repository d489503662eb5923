#include "codec/SampleHook.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <thread>
#include <xmmintrin.h>

namespace {

constexpr float kScale = 32768.0f;

float* allocateRing(int32_t capacity) {
    auto* block = static_cast<float*>(::operator new(static_cast<size_t>(capacity) * sizeof(float), std::align_val_t{64},
                                                     std::nothrow));
    if (block != nullptr) {
        std::fill(block, block + capacity, SampleHistoryRing::kFillValue);
    }
    return block;
}

// The display readers load the ring's samples while this writer stores them, and find out afterwards
// whether the writer came round to what they copied: both sides go through atomic accesses, so such a
// copy is only thrown away, never undefined behaviour. Relaxed stores of a float are plain moves on x86-64.
inline void storeHistorySample(float& slot, float value) {
    std::atomic_ref<float>(slot).store(value, std::memory_order_relaxed);
}

void freeRing(float* block) {
    if (block != nullptr) {
        ::operator delete(block, std::align_val_t{64});
    }
}

}  // namespace

void appendScaledSamples(int32_t count, int32_t srcOffset, int32_t* writePos, const float* src, float* dst) {
    const int32_t p = *writePos;
    for (int32_t t = 0; t < count; ++t) {
        storeHistorySample(dst[p + t], src[srcOffset + t] * kScale);
    }
    *writePos = p + count;
}

void appendScaledSamplesSse(int32_t count, int32_t srcOffset, int32_t* writePos, const float* src, float* dst) {
    const int32_t p = *writePos;
    const bool aligned = (reinterpret_cast<uintptr_t>(src) % 16) == 0 && (reinterpret_cast<uintptr_t>(dst) % 16) == 0 &&
                         count % 4 == 0 && p % 4 == 0 && srcOffset % 4 == 0;
    if (!aligned) {
        appendScaledSamples(count, srcOffset, writePos, src, dst);
        return;
    }
    const __m128 scale = _mm_set1_ps(kScale);
    for (int32_t t = 0; t < count; t += 4) {
        const __m128 v = _mm_mul_ps(_mm_load_ps(src + srcOffset + t), scale);
        // One store per sample: the readers load single samples.
        float* out = dst + p + t;
        storeHistorySample(out[0], _mm_cvtss_f32(v));
        storeHistorySample(out[1], _mm_cvtss_f32(_mm_shuffle_ps(v, v, 1)));
        storeHistorySample(out[2], _mm_cvtss_f32(_mm_movehl_ps(v, v)));
        storeHistorySample(out[3], _mm_cvtss_f32(_mm_shuffle_ps(v, v, 3)));
    }
    *writePos = p + count;
}

SampleHistoryRing::SampleHistoryRing(int32_t size) : samples(allocateRing(std::max(size, 16))), ringSize(std::max(size, 16)) {
    if (samples.load() == nullptr) {
        throw std::bad_alloc();
    }
}

SampleHistoryRing::~SampleHistoryRing() {
    freeRing(samples.load());
    freeRing(preparedRing.load());
    freeRing(pendingOldRing.load());
}

void SampleHistoryRing::prepareGrowth() {
    const int32_t requested = std::min(requestedSize.load(), kMaximumSize);
    if (requested <= ringSize.load() || preparedRing.load() != nullptr || ringGrown.load()) {
        return;
    }
    const int32_t capacity = ((requested + 16) & ~15) + kGrowthMargin;
    float* block = allocateRing(capacity);
    if (block == nullptr) {
        return;  // tried again at the next call
    }
    preparedCapacity.store(capacity);
    preparedRing.store(block);
}

bool SampleHistoryRing::commitRingGrowth() {
    if (!ringGrown.load()) {
        return true;
    }
    commitInProgress.store(true);
    if (ringInUse.load()) {
        commitInProgress.store(false);
        return false;
    }
    float* old = pendingOldRing.exchange(nullptr);
    ringSize.store(newCapacity.load());
    ringGrown.store(false);
    commitInProgress.store(false);
    freeRing(old);
    return true;
}

uint32_t SampleHistoryRing::waitForClientData(int32_t slot, uint32_t seen, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint32_t now = clientSignals[slot].load();
    while (now == seen && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = clientSignals[slot].load();
    }
    return now;
}

InterfaceSampleHook::InterfaceSampleHook(std::shared_ptr<SampleHistoryRing> history, OldSamples* display, float rate)
    : history(std::move(history)), display(display), rate(rate) {
    if (display != nullptr) {
        display->historySize.store(this->history->ringSize.load(), std::memory_order_relaxed);
        display->ring.store(this->history->samples.load(), std::memory_order_release);
        display->keeper.store(this, std::memory_order_release);
    }
}

InterfaceSampleHook::~InterfaceSampleHook() {
    if (display != nullptr) {
        HistoryKeeper* self = this;
        display->keeper.compare_exchange_strong(self, nullptr);
    }
}

void InterfaceSampleHook::maintainHistory(OldSamples& shown) {
    SampleHistoryRing& h = *history;
    h.prepareGrowth();
    if (!h.ringGrown.load() || !shown.beginReplace()) {
        return;
    }
    if (h.commitRingGrowth()) {
        shown.historySize.store(h.ringSize.load(), std::memory_order_release);
    }
    shown.endReplace();
}

void InterfaceSampleHook::processSamples(const float* samples, int32_t count) {
    SampleHistoryRing& h = *history;
    h.ringInUse.store(true);
    int32_t appended = 0;
    if (!h.commitInProgress.load() && count > 0) {
        int32_t i = 0;
        while (i < count) {
            const int32_t size = h.ringSize.load();
            int32_t position = h.writePos.load();
            const int32_t run = std::min(count - i, size - position);
            appendScaledSamplesSse(run, i, &position, samples, h.samples.load());
            i += run;
            if (position >= size) {
                position = 0;
                h.wrapCount.fetch_add(1);
            }
            h.writePos.store(position);
        }
        appended = count;
    }
    h.ringInUse.store(false);
    if (h.eventsEnabled.load()) {
        for (auto& signal : h.clientSignals) {
            signal.fetch_add(1);
        }
    }
    // Adopt a ring the readers' side prepared: a copy, no allocation.
    float* prepared = h.preparedRing.load();
    if (prepared != nullptr && h.pendingOldRing.load() == nullptr && !h.ringGrown.load()) {
        float* old = h.samples.load();
        std::copy(old, old + h.ringSize.load(), prepared);
        h.pendingOldRing.store(old);
        h.newCapacity.store(h.preparedCapacity.load());
        h.samples.store(prepared);
        // Readers see the new block before the old one can be released: the release needs ringGrown.
        if (display != nullptr) {
            display->ring.store(prepared, std::memory_order_release);
        }
        h.preparedRing.store(nullptr);
        h.ringGrown.store(true);
    }
    h.readPos.store(h.writePos.load());
    if (display != nullptr) {
        display->historySize.store(h.ringSize.load(), std::memory_order_relaxed);
        display->rate.store(rate, std::memory_order_relaxed);
        display->samplesWritten.store(display->samplesWritten.load(std::memory_order_relaxed) + static_cast<uint32_t>(appended),
                                      std::memory_order_release);
        const int32_t newest = (h.writePos.load() + h.ringSize.load() - 1) % h.ringSize.load();
        for (int32_t s = 0; s < ClientSlot::kCount; ++s) {
            // Release: a reader that loads the position also sees the samples behind it.
            display->clientPos[s].store(newest, std::memory_order_release);
            int32_t advance = display->clientAdvance[s].load(std::memory_order_relaxed);
            const int32_t next = advance < 0 ? appended : std::min(advance + appended, h.ringSize.load());
            display->clientAdvance[s].compare_exchange_strong(advance, next, std::memory_order_relaxed);
        }
        h.requestedSize.store(std::max(h.requestedSize.load(), display->requestedLength.load(std::memory_order_relaxed)));
    }
}
