/*
 * Plays the decoded blocks in timestamp order. runPlayout repeats pass, which compares the head of
 * the decoded queue with the expected timestamp and then plays the block, sleeps at a gap or jumps
 * over it. playBlock sends the block through the modulator of the current frame size, adds RDS and
 * lets the player drain the result into its output buffer. The expected timestamp ties these steps
 * together: playBlock advances it, and a move of the stream overwrites it.
 */
#include "playout/PlayoutThread.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "log/SonmarixInstanceConfig.h"
#include "net/ReceiverStatus.h"
#include "playout/SonmarixPlayer.h"

using SonmarixLogger::kWarning;

// Element i of the section becomes bit i of a 64-bit word: three elements 1, 0, 1 give bits = 5
// and bitCount = 3. Elements past the 63rd are dropped.
mpx::RdsSection toModulatorSection(const RdsSection& section) {
    mpx::RdsSection out;
    const uint32_t count = std::min<uint32_t>(section.count, 63);
    for (uint32_t i = 0; i < count; ++i) {
        if (section.bits[i]) {
            out.bits |= uint64_t{1} << i;
        }
    }
    out.bitCount = static_cast<int32_t>(count);
    out.phase = section.phase;
    out.halfBitFlag1 = section.headerBit7;
    out.halfBitFlag2 = section.headerBit6;
    return out;
}

PlayoutThread::PlayoutThread(SonmarixInstanceConfig& config, std::shared_ptr<SonmarixPlayer> player,
                             DecodedMpxBuffer& decoded)
    : config(config),
      player(std::move(player)),
      decoded(decoded),
      speedMeter(std::make_unique<StreamSpeedMeter>()),
      rdsGenerator(&config),
      playoutFrames(size_t{kMpxPlaneCount} * kMaxBlock) {}

PlayoutThread::~PlayoutThread() = default;

// --- what the receiver reaches ------------------------------------------------------------------------------

OutputBufferState PlayoutThread::outputBufferState() {
    // The fields are read one after another with no lock held here, so together they are not a
    // snapshot of a single instant.
    OutputBufferState state;
    state.delaySeconds = config.settings.outputDelaySeconds.load(std::memory_order_relaxed);
    state.sampleRate = config.runtime.mpxRate.load(std::memory_order_relaxed);
    state.writePosition = player->outputBuffer().writePosition();
    state.readPosition = player->outputBuffer().readPosition();
    state.readerAway = player->outputBuffer().isReaderAway();
    return state;
}

void PlayoutThread::requestOutputMove(uint32_t position) { player->outputBuffer().requestWriteMove(position); }

void PlayoutThread::clearOutputBuffer() { player->outputBuffer().clear(); }

void PlayoutThread::clearDecodedBlocks() { decoded.clearQueue(); }

void PlayoutThread::applyResetParameters(float pilotGain, bool modulatorFlag) {
    player->applyResetParameters(pilotGain, modulatorFlag);
}

// --- the thread -----------------------------------------------------------------------------------------------

void PlayoutThread::runPlayout(SonmarixReceiver& receiver) {
    // The first round does not wait, so blocks queued before the thread started are found without
    // a wake-up.
    bool mayWait = false;
    while (true) {
        if (mayWait) {
            if (!receiver.waitForPlayoutWork()) {
                return;
            }
        } else if (!receiver.playoutRunning()) {
            return;
        }
        mayWait = pass(receiver);
    }
}

// Returns true only when the queue is empty. After a hold-back or a queue emptied in between it
// returns false, so runPlayout merely checks that playout still runs and looks again.
bool PlayoutThread::pass(SonmarixReceiver& receiver) {
    while (true) {
        // A move to a new stream position (taken over from the receiver): the next gap is skipped at once
        // and silently, and the speed measurement starts over.
        if (receiver.movedSinceLastCheck(true)) {
            expectedTimestamp.store(receiver.minimumUsefulTimestamp());
            speedMeterResetRequested = true;
        }
        if (receiver.takeMoveRequested()) {
            jumpReportSuppressed = true;
        }
        // The permission outlasts an empty queue and even a jump; only a block that arrives
        // exactly as expected withdraws it. Two gaps in a row can therefore be jumped on one
        // wake-up.
        if (receiver.takePlayoutWakeFlag()) {
            jumpPermitted = true;
        }
        Timestamp head = 0;
        if (!decoded.peekTimestamp(head)) {
            return true;
        }
        const Timestamp expected = expectedTimestamp.load();
        if (head == expected) {
            jumpPermitted = false;
            // The silence of a move covers the gap at the move only: once the stream plays in step, a gap
            // is a loss again (an outage after a start would otherwise go untold).
            jumpReportSuppressed = false;
        } else if (!jumpPermitted) {
            // Hold back until the missing block arrives or the output side runs short; look again soon.
            std::this_thread::sleep_for(std::chrono::microseconds(holdBackMicros));
            return false;
        } else {
            if (!jumpReportSuppressed) {
                config.logger().log(1, kWarning, "Buffer empty: had to jump from {} to {}", expected, head);
                if (auto status = config.getStatus()) {
                    status->startLossRecord(expected, head);
                }
                // The time lost in the gap would distort the measured speed, so measuring starts
                // afresh with the block played next.
                speedMeterResetRequested = true;
            }
            jumpReportSuppressed = false;
        }
        DecodedBlockInfo info;
        const std::array<float*, kMpxPlaneCount> planes{playoutFrames.data(), playoutFrames.data() + kMaxBlock,
                                                        playoutFrames.data() + 2 * kMaxBlock,
                                                        playoutFrames.data() + 3 * kMaxBlock,
                                                        playoutFrames.data() + 4 * kMaxBlock};
        if (!decoded.takeBlock(info, planes, kMaxBlock)) {
            return false;  // emptied meanwhile: look again at once
        }
        playBlock(info, std::min(info.sampleCount, kMaxBlock));
        // Reported after playBlock has returned, so this call does not move the receiver's limit
        // past a block still being played.
        receiver.setMinimumUsefulTimestamp(info.endTimestamp);
    }
}

void PlayoutThread::playBlock(const DecodedBlockInfo& info, uint32_t copied) {
    SonmarixPlayer& p = *player;
    // The level is the largest gain of the last twelve blocks. Gains 0.5, 0.8, 0.6 from the start
    // give levels 0.5, 0.8, 0.8, and the 0.8 counts until its slot is overwritten twelve blocks
    // later.
    gainHistory[static_cast<size_t>(gainIndex)] = info.gain;
    float level = 0.0f;
    for (float g : gainHistory) {
        level = std::max(level, g);
    }
    gainIndex = (gainIndex + 1) % kGainHistory;
    // Advances by the block's full sampleCount, not by copied: for a count of 20000 the modulator
    // would get 16384 samples, yet the next block would still be expected 20000 further on.
    expectedTimestamp.store(timestampAdd(info.timestamp, info.sampleCount));

    if (speedMeterResetRequested) {
        speedMeter->reset();
        speedMeterResetRequested = false;
    }
    const float rate = static_cast<float>(config.runtime.mpxRate.load(std::memory_order_relaxed));
    const int64_t receiveTime = static_cast<int64_t>(info.receiveTime);
    // The duration comes from the sample count, so 1920 samples at a rate of 192000 count as 0.01
    // s, set against the receive time.
    speedMeter->addBlock(static_cast<double>(static_cast<float>(info.sampleCount) / rate), receiveTime, info.recovered);
    p.streamSpeed.store(speedMeter->currentSpeed());

    const bool large = config.runtime.frameVariant.load(std::memory_order_relaxed);
    // A change of frame size asks for quiet RDS alignment on two blocks: quiet is 2 on the block
    // that switches, 1 on the next and 0 from the third on. The new variant is stored before drive
    // runs, because feedOutputChunk picks the modulator to drain by it.
    int32_t quiet = p.quietRdsBlocks;
    if (large != p.useModulator8192.load(std::memory_order_relaxed)) {
        p.useModulator8192.store(large, std::memory_order_relaxed);
        quiet = 2;
    }
    // Both modulators get these settings, so the idle one already has them when the frame size
    // changes.
    p.modulator1024().setQuietRdsAlignment(quiet > 0);
    p.modulator8192().setQuietRdsAlignment(quiet > 0);
    p.quietRdsBlocks = std::max(quiet - 1, 0);
    p.modulator1024().setPilotEnabled(info.flag1);
    p.modulator8192().setPilotEnabled(info.flag1);

    const auto drive = [&](auto& modulator) {
        modulator.process(info.timestamp, playoutFrames.data(), kMaxBlock, copied, static_cast<double>(info.pilotPhase),
                          info.endTimestamp, level);
        rdsGenerator.generate(toModulatorSection(info.rds), info.rdsGain, info.timestamp, info.sampleCount);
        uint32_t n = 0;
        // A full chunk means more RDS samples may follow, and a shorter one ends the loop. If the
        // samples fill exactly two chunks, a third round with n = 0 finds the end. Feeding inside
        // the loop lets the output drain in step with the RDS.
        do {
            uint64_t stamp = 0;
            n = rdsGenerator.take(rdsTransferChunk, &stamp);
            modulator.addRdsSamples(rdsTransferChunk, n, stamp, level);
            p.feedOutputChunk();
        } while (n == mpx::RdsGenerator::kChunk);
    };
    if (large) {
        drive(p.modulator8192());
    } else {
        drive(p.modulator1024());
    }
    playedCount.fetch_add(1);
}
