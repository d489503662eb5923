#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "codec/DecodedMpxBuffer.h"
#include "mpx/AlignedArray.h"
#include "mpx/RdsGenerator.h"
#include "net/SonmarixReceiver.h"
#include "playout/SpeedMeter.h"

class SonmarixInstanceConfig;

// A decoded block's RDS section in the form the RDS generator takes (at most 63 bits).
mpx::RdsSection toModulatorSection(const RdsSection& section);

class SonmarixPlayer;

// The playout side of the receiver: the body of its playout thread, which takes the decoded blocks in
// timestamp order, drives the player's active modulator and RDS and feeds the output buffer; and what
// the receiver's other threads reach of the player (output buffer state and moves, reset parameters).
//
// Where the receiver keeps the playout state (wake count, jump permission, a move's new position), this
// class takes it over through the receiver's operations; the rest of the state lives here and is used
// by the playout thread alone.
class PlayoutThread final : public PlayoutSide {
public:
    // The largest block the stream decoder writes: 2,048 values per channel, each followed by four
    // zeros of the 192 kHz grid. Blocks are copied and handed to the modulator whole.
    static constexpr uint32_t kMaxBlock = 16384;
    static constexpr int kGainHistory = 12;

    // decoded must outlive this object; the player is shared with the controller.
    PlayoutThread(SonmarixInstanceConfig& config, std::shared_ptr<SonmarixPlayer> player, DecodedMpxBuffer& decoded);
    ~PlayoutThread() override;

    // --- PlayoutSide ---
    void runPlayout(SonmarixReceiver& receiver) override;
    OutputBufferState outputBufferState() override;
    void requestOutputMove(uint32_t position) override;
    void clearOutputBuffer() override;
    void clearDecodedBlocks() override;
    void applyResetParameters(float pilotGain, bool modulatorFlag) override;

    SonmarixPlayer& playerObject() { return *player; }
    Timestamp expected() const { return expectedTimestamp.load(); }
    // Blocks handed to the modulator and fed out so far.
    uint64_t blocksPlayed() const { return playedCount.load(); }

    // How long a pass that holds back at a gap sleeps before it looks again (the playout thread never
    // spins; a test may shorten it).
    int holdBackMicros = 1000;

private:
    // One look at the queue and, while blocks follow in order (or a jump is permitted), plays them.
    // Returns whether the next pass may wait for a wake-up.
    bool pass(SonmarixReceiver& receiver);
    void playBlock(const DecodedBlockInfo& info, uint32_t copied);

    SonmarixInstanceConfig& config;
    std::shared_ptr<SonmarixPlayer> player;
    DecodedMpxBuffer& decoded;

    std::atomic<Timestamp> expectedTimestamp{0};
    std::atomic<uint64_t> playedCount{0};
    bool jumpPermitted = false;
    bool jumpReportSuppressed = false;
    bool speedMeterResetRequested = false;
    std::array<float, kGainHistory> gainHistory{1.0f};
    int gainIndex = 0;
    std::unique_ptr<StreamSpeedMeter> speedMeter;
    mpx::RdsGenerator rdsGenerator;
    mpx::AlignedArray<float> playoutFrames;  // five planes kMaxBlock apart
    alignas(64) float rdsTransferChunk[mpx::RdsGenerator::kChunk] = {};
};
