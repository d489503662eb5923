/*
 * Reports decoding failures to the user as one fixed notification, and a part with an unexpected
 * sample count also as a log line.
 */
#include "codec/CodecReport.h"
#include "codec/EntropyCommon.h"
#include "log/LogRecord.h"

#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"

namespace codec {

void postBitstreamError(SonmarixInstanceConfig& config) {
    postNotificationText(config.notifications, kNotificationKindError, kNotifyIdNone,
                         "Bitstream error - decoding failed. Check the log for details");
}

void reportShortPart(SonmarixInstanceConfig* config, uint32_t expectedCount, uint32_t count, uint64_t bitsRead,
                     uint32_t availableBytes) {
    // Too many samples are reported just like too few.
    if (config == nullptr || count == expectedCount) {
        return;
    }
    postBitstreamError(*config);
    // The bits read are rounded up to whole bytes: 17 bits give (17 + 7) / 8 = 3.
    config->logger().log(1, SonmarixLogger::kError, "Expected {} samples, but decoded {} [used {} bytes of {} available]",
                         expectedCount, count, static_cast<uint32_t>((bitsRead + 7u) / 8u), availableBytes);
}

}  // namespace codec
