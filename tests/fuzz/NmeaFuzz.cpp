// The NMEA reader's sentence assembly, fed as the reader thread feeds it: each input is a sequence of
// reads, every read a u8 length (up to 64 bytes, as the serial read), a u16 count of milliseconds since the
// previous read, and the bytes. What must hold: nothing reads or writes out of bounds, and whatever is
// published is a time of day (below 86,400).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "FuzzInput.h"
#include "audio/GpsNmeaTimeReader.h"
#include "log/SonmarixInstanceConfig.h"

namespace {

SonmarixInstanceConfig& sharedConfig() {
    static SonmarixInstanceConfig* config = [] {
        auto* c = new SonmarixInstanceConfig([](SettingsPaths&) {});
        c->logger().addSink(std::make_shared<fuzzing::DiscardingSink>());
        c->logger().enable();
        return c;
    }();
    return *config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::FuzzInput input(data, size);
    GpsNmeaTimeReader reader(sharedConfig());
    reader.resetEstimates();
    int64_t now = 1'000'000'000;
    while (input.remaining() > 0) {
        const size_t length = input.u8() % 65;
        now += static_cast<int64_t>(input.u16()) * 1'000'000;
        const std::vector<uint8_t> bytes = input.bytes(length);
        reader.feed(bytes.data(), bytes.size(), now);
        if (reader.latestTimeOfDay.load() >= GpsNmeaTimeReader::kSecondsPerDay) {
            std::fprintf(stderr, "published time of day %u\n", reader.latestTimeOfDay.load());
            __builtin_trap();
        }
        for (const auto& stamp : reader.timeStamps) {
            if (stamp.valid.load() && stamp.timeOfDay.load() >= GpsNmeaTimeReader::kSecondsPerDay) {
                std::fprintf(stderr, "ring holds time of day %u\n", stamp.timeOfDay.load());
                __builtin_trap();
            }
        }
    }
    return 0;
}
