// The rebuilding side of the redundancy store: the block layout of normal packets, the decision when a
// row set can be rebuilt, the erasure decoding and the hand-back of the rebuilt packets.

#include <array>
#include <cstring>

#include "fec/CauchyMatrices.h"
#include "fec/GaloisField.h"
#include "fec/XorKernels.h"
#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "net/RedundancyStore.h"

using SonmarixLogger::kCritical;
using SonmarixLogger::kError;
using SonmarixLogger::kInfo;
using SonmarixLogger::kTrace;
using SonmarixLogger::kWarning;

void RedundancyBlockDecoder::padToBlockLength(StoredPacketSlot& slot, const RedundancyContext& context) {
    padPacketToBlock(slot.data, slot.length, context.blockLength);
}

void RedundancyBlockDecoder::checkDecoderDelay(uint64_t start, uint64_t end) {
    const float rate = static_cast<float>(config.runtime.mpxRate.load(std::memory_order_relaxed));
    const float delayProduct = config.settings.outputDelaySeconds.load(std::memory_order_relaxed) * rate;
    // Truncated like a conversion to an unsigned count; values outside its range are held at its ends.
    uint32_t delay = 0;
    if (delayProduct >= 4294967295.0f) {
        delay = UINT32_MAX;
    } else if (delayProduct > 0.0f) {
        delay = static_cast<uint32_t>(delayProduct);
    }
    if (delay != lastDelaySamples) {
        delayWarned = false;
        lastDelaySamples = delay;
    }
    const uint64_t span = end - start;
    if (span <= delay) {
        delayWarned = false;
        return;
    }
    if (delayWarned) {
        return;
    }
    const float seconds = static_cast<float>(span) / rate;
    postNotification(config.notifications, kNotificationKindWarning, kNotifyIdNone,
                     "The decoder delay is too short for the error correction userSettings. Increase the decoder delay "
                     "to at least {:.3f} seconds or decrease the error correction delay in the encoder.",
                     seconds);
    config.logger().log(1, kWarning,
                        "The decoder delay is too short for the error correction userSettings. Increase the decoder "
                        "delay to at least {:.3f} seconds or decrease the error correction delay in the encoder.",
                        seconds);
    delayWarned = true;
}

// The first `entries` of blocks hold the filled normal rows, then the filled recovery rows by index; the
// set has at least k of them and misses at least one normal row. Returns 0 when the first k entries then
// hold the k normal packets, each with its row; otherwise nothing was changed.
int32_t RedundancyBlockDecoder::rebuild(RedundancyContext& context, int32_t entries) {
    const int32_t k = context.k;
    const int32_t m = context.m;
    const uint32_t blockBytes = context.blockLength;
    if (entries < k || blockBytes > kStoredPacketBytes) {
        return -1;
    }
    if (k == 1) {
        // A set of one packet: every recovery packet carries that packet itself, whatever its index.
        blocks[0].row = 0;
        return 0;
    }
    if (m == 1) {
        // One recovery packet is the XOR of the set; the one missing packet is the XOR of the others.
        fec::ErasureBlock& target = blocks[k - 1];
        int32_t missing = -1;
        for (int32_t row = 0; row < k; ++row) {
            if (context.rows[row].isEmpty()) {
                missing = row;
                break;
            }
        }
        if (missing < 0 || target.row != k) {
            return -1;
        }
        const fec::XorKernels& kernels = fec::activeXorKernels();
        for (int32_t i = 0; i < k - 1; ++i) {
            kernels.xorInto(target.data, blocks[i].data, static_cast<int32_t>(blockBytes));
        }
        target.row = static_cast<uint8_t>(missing);
        return 0;
    }
    if (!workArea) {
        return -1;
    }
    return fec::erasureDecode(workArea.get(), k, m, blocks, static_cast<int32_t>(blockBytes));
}

void RedundancyBlockDecoder::logRowsAfterRecovery(const RedundancyContext& context) {
    for (unsigned i = 0; i < context.k; ++i) {
        const RecoveryRow& row = context.rows[i];
        if (row.isEmpty()) {
            config.logger().log(1, kTrace, "After recovery: Row {} of normal packets is missing", i);
        } else {
            config.logger().log(1, kTrace, "After recovery: Row {} of normal packets is version {}", i, row.data[0]);
        }
    }
    for (unsigned j = 0; j < context.m; ++j) {
        const RecoveryRow& row = context.rows[context.k + j];
        if (row.isEmpty()) {
            config.logger().log(1, kTrace, "After recovery: Row {} of recovery packets is missing", j);
        } else {
            config.logger().log(1, kTrace, "After recovery: Row {} of recovery packets first byte {}", j, row.data[0]);
        }
    }
}

void RedundancyBlockDecoder::tryRecover(RedundancyContext& context) {
    const uint32_t k = context.k;
    const uint32_t m = context.m;
    if (context.normalCount >= k || context.done || context.normalCount + context.recoveryCount < k) {
        return;
    }
    // The copies below are being handed back; an attempt started from inside a hand-back waits for the
    // next packet of its set.
    if (handingBack) {
        return;
    }
    config.logger().log(1, kTrace, "Starting recovery of range {} - {}", context.start, context.end);

    int32_t entries = 0;
    for (uint32_t i = 0; i < k; ++i) {
        const RecoveryRow& row = context.rows[i];
        if (row.isEmpty()) {
            config.logger().log(1, kTrace, "Row {} of normal packets is missing", i);
        } else {
            blocks[entries++] = fec::ErasureBlock{row.data, static_cast<uint8_t>(i)};
            config.logger().log(1, kTrace, "Row {} of normal packets is version {}", i, row.data[0]);
        }
    }
    for (uint32_t j = 0; j < m; ++j) {
        const RecoveryRow& row = context.rows[k + j];
        if (row.isEmpty()) {
            config.logger().log(1, kTrace, "Row {} of recovery packets is missing", j);
        } else {
            blocks[entries++] = fec::ErasureBlock{row.data, static_cast<uint8_t>(k + j)};
        }
    }
    config.logger().log(1, kTrace, "Restoring packets (k = {}, m = {}; has {} / {})", k, m, context.normalCount,
                        context.recoveryCount);

    if (rebuild(context, entries) != 0) {
        config.logger().log(1, kWarning, "Failed to restore data from redundant blocks");
        return;
    }

    const uint32_t blockBytes = context.blockLength;
    uint32_t count = 0;
    for (uint32_t position = context.normalCount; position < k; ++position) {
        const fec::ErasureBlock& block = blocks[position];
        if (block.data[0] > ZQP::kNewestVersion) {
            logRowsAfterRecovery(context);
            config.logger().log(1, kCritical, "An error occurred while trying to recover packets");
        }
        const uint32_t length = rebuiltPacketLength(block.data, blockBytes);
        if (length == 0) {
            config.logger().log(1, kError,
                                "Rebuilt packet of row {} dropped - its padding count does not fit the block of {} bytes",
                                static_cast<unsigned>(block.row), blockBytes);
            continue;
        }
        std::memcpy(rebuilt[count].data, block.data, length);
        rebuilt[count].length = length;
        ++count;
    }
    const int32_t port = context.port;
    const uint32_t recovered = k - context.normalCount;
    context.done = true;
    for (fec::ErasureBlock& block : blocks) {
        block = fec::ErasureBlock{};
    }
    config.logger().log(1, kInfo, "Recovered {} blocks", recovered);

    handingBack = true;
    for (uint32_t i = 0; i < count; ++i) {
        ZQP::Header header;
        if (callback) {
            callback(rebuilt[i].data, rebuilt[i].length, true, now(), header, port);
        }
    }
    handingBack = false;
}
