#include "codec/RdsSection.h"

#include "codec/BitIo.h"
#include "codec/CodecReport.h"
#include "log/LogRecord.h"
#include "log/SonmarixInstanceConfig.h"

using namespace SonmarixLogger;

bool RdsSectionReader::read(const uint8_t* data, uint32_t size, uint32_t& used, RdsSection& section) {
    if (size < 3) {
        codec::postBitstreamError(config);
        config.logger().log(1, kError, "Error decoding RDS: not enough bytes, received {}", size);
        return false;
    }
    const uint8_t header = data[0];
    const uint32_t count = header & 0x3Fu;
    const uint32_t phaseWord = (static_cast<uint32_t>(data[1]) << 8) | data[2];
    const uint32_t expected = sectionBytes(count);

    // Bits go to a scratch set first, so a failure leaves the caller's record untouched.
    codec::BitReader reader(data, size, 24);
    std::bitset<100> bits;
    uint32_t read = 0;
    for (; read < count; ++read) {
        uint32_t b = 0;
        if (!reader.readBit(b)) {
            break;
        }
        bits[read] = b != 0;
    }
    used = static_cast<uint32_t>(reader.bytesUsed());
    if (used != expected) {
        codec::postBitstreamError(config);
        config.logger().log(1, kError, "Error decoding RDS data, byte mismatch (expected {} bytes, used {})", expected,
                            used);
        return false;
    }
    for (uint32_t j = 0; j < read; ++j) {
        section.bits[j] = bits[j];
    }
    section.count = read;
    section.phase = static_cast<float>(phaseWord) * (1.0f / 65536.0f);
    section.headerBit7 = (header & 0x80u) != 0;
    section.headerBit6 = (header & 0x40u) != 0;
    return true;
}
