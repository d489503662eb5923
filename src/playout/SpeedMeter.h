#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

// Measures stream seconds per steady-clock second over a window of N blocks, averaged again over the
// last N answers. Used by one thread only; no heap memory, constant cost per block.
template <int N>
class SpeedMeter {
public:
    static constexpr int32_t kBlocksToSkip = 128;
    // The most blocks leaveOut looks back over.
    static constexpr int32_t kLeaveOutBlocks = 4096;

    // seconds: the block's length; clockNs: its steady-clock time; onTime: count it as exactly on time.
    void addBlock(double seconds, const int64_t& clockNs, bool onTime) {
        double elapsed = 0.0;
        if (onTime) {
            elapsed = seconds;
            lastClockNs += static_cast<int64_t>(seconds * 1'000'000'000.0);
        } else {
            elapsed = static_cast<double>(clockNs - lastClockNs) / 1'000'000'000.0;
            lastClockNs = clockNs;
        }
        if (blocksToSkip > 0) {
            --blocksToSkip;
            hasNewBlock = true;
            return;
        }
        double stream = streamSecondsSum.load(std::memory_order_relaxed);
        double clock = elapsedSecondsSum.load(std::memory_order_relaxed);
        if (blocksFilled) {
            stream -= blocks[blockIndex].streamSeconds;
            clock -= blocks[blockIndex].elapsedSeconds;
        }
        blocks[blockIndex] = Block{seconds, elapsed};
        streamSecondsSum.store(stream + seconds, std::memory_order_relaxed);
        elapsedSecondsSum.store(clock + elapsed, std::memory_order_relaxed);
        if (blockIndex + 1 == N) {
            blockIndex = 0;
            blocksFilled = true;
        } else {
            ++blockIndex;
        }
        hasNewBlock = true;
    }

    // The speed, or -1 until both windows have filled.
    double getSpeed() {
        if (!blocksFilled) {
            return -1.0;
        }
        const double r = elapsedSecondsSum.load(std::memory_order_relaxed) /
                         std::max(0.00001, streamSecondsSum.load(std::memory_order_relaxed));
        double sum = ratioSum.load(std::memory_order_relaxed);
        if (ratiosFilled) {
            sum -= ratios[ratioIndex];
        }
        ratios[ratioIndex] = r;
        ratioSum.store(r + sum, std::memory_order_relaxed);
        if (ratioIndex + 1 == N) {
            ratioIndex = 0;
            ratiosFilled = true;
        } else {
            ++ratioIndex;
            if (!ratiosFilled) {
                return -1.0;
            }
        }
        return static_cast<double>(N) / std::max(1.0, ratioSum.load(std::memory_order_relaxed));
    }

    // Starts the measurement again; the clock reference survives.
    void reset() {
        hasNewBlock = false;
        blocksFilled = false;
        ratiosFilled = false;
        blocksToSkip = kBlocksToSkip;
        blockIndex = 0;
        ratioIndex = 0;
        streamSecondsSum.store(0.0, std::memory_order_relaxed);
        elapsedSecondsSum.store(0.0, std::memory_order_relaxed);
        ratioSum.store(0.0, std::memory_order_relaxed);
        lastSpeed = 0.0;
    }

    // Takes seconds out of the elapsed time of the latest blocks, newest first: a gap of the clock's
    // source (a card that stood still) that is no measure of its pace. A gap found a few blocks after it
    // came lies in one of them; the window's sum is right at once, and the blocks leave it together.
    void leaveOut(double seconds) {
        if (!blocksFilled && blockIndex == 0) {
            return;  // nothing in the window yet (the skipped blocks only moved the clock reference)
        }
        double clock = elapsedSecondsSum.load(std::memory_order_relaxed);
        const int32_t written = blocksFilled ? N : blockIndex;
        int32_t index = blockIndex;
        for (int32_t k = 0; k < std::min(written, kLeaveOutBlocks) && seconds > 0.0; ++k) {
            index = index == 0 ? N - 1 : index - 1;
            const double taken = std::min(seconds, blocks[index].elapsedSeconds);
            if (taken > 0.0) {
                blocks[index].elapsedSeconds -= taken;
                clock -= taken;
                seconds -= taken;
            }
        }
        elapsedSecondsSum.store(clock, std::memory_order_relaxed);
    }

    // The owners' protocol: a fresh speed once per new block, the cached one otherwise.
    double currentSpeed() {
        if (hasNewBlock) {
            hasNewBlock = false;
            lastSpeed = getSpeed();
        }
        return lastSpeed;
    }

    bool hasNewBlock = false;
    int64_t lastClockNs = 0;
    double lastSpeed = 0.0;
    int32_t blocksToSkip = kBlocksToSkip;

private:
    struct Block {
        double streamSeconds = 0.0;
        double elapsedSeconds = 0.0;
    };

    Block blocks[N] = {};
    std::atomic<double> streamSecondsSum{0.0};
    std::atomic<double> elapsedSecondsSum{0.0};
    int32_t blockIndex = 0;
    bool blocksFilled = false;
    double ratios[N] = {};
    std::atomic<double> ratioSum{0.0};
    int32_t ratioIndex = 0;
    bool ratiosFilled = false;
};

using StreamSpeedMeter = SpeedMeter<65536>;
using SoundcardSpeedMeter = SpeedMeter<32768>;
