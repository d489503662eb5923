// Decoders with worker threads made and destroyed at any moment: the stop is never lost, the join returns.
#include <gtest/gtest.h>

#include <vector>

#include "CodecTestSupport.h"
#include "codec/DecoderWorker.h"
#include "codec/LegacyDecoder.h"
#include "codec/PredictiveDecoder.h"

namespace {

// Counts worker jobs through an untyped owner pointer, for tests that destroy workers and decoders
// when idle, just used or still busy. The test waits for a job or leaves the scope before reading
// results, so the plain int needs no lock.
void countJob(void* owner) { ++*static_cast<int*>(owner); }

}  // namespace

TEST(DecoderWorker, StopsWhetherWaitingStartingOrBusy) {
    for (int round = 0; round < 200; ++round) {
        // Declared outside the worker's scope so that it outlives the thread that writes to it,
        // and read only after the destructor has returned.
        int jobs = 0;
        {
            codec::DecoderWorker worker(nullptr, &countJob, &jobs);
            if (round % 3 == 1) {
                worker.post();
                EXPECT_TRUE(worker.waitDone());
            } else if (round % 3 == 2) {
                worker.post();  // destroyed with the job possibly still running
            }
        }
        EXPECT_LE(jobs, 1);
    }
}

TEST(DecoderWorker, DecodersComeAndGoWithAndWithoutPackets) {
    auto config = codectest::quietConfig();
    auto out = std::make_unique<codec::PlaneOutput>();
    auto state = std::make_unique<codec::StreamCodecState>();
    uint8_t block[41] = {};
    std::vector<int32_t> zeros(64, 0);
    const codec::ResidualBlock residuals{zeros.data(), zeros.data(), zeros.data()};
    // Odd rounds destroy the decoders before they have seen a packet. In even rounds the three
    // take turns on one shared state, so each resets and configures it before processing.
    for (int round = 0; round < 30; ++round) {
        auto f = std::make_unique<codec::FloatDecoder>(config.get(), true);
        auto d = std::make_unique<codec::DoubleDecoder>(config.get(), true);
        auto l = std::make_unique<codec::LegacyDecoder>(config.get(), true);
        if (round % 2 == 0) {
            float sum = 0;
            uint32_t count = 0;
            f->resetState(block, *state);
            f->configure(400, false, false, 1, 0, false, *state);
            EXPECT_TRUE(f->process(residuals, *out, round % 4 == 0 ? 0 : 64, sum, count, *state));
            d->resetState(block, *state);
            d->configure(400, false, false, 1, 0, false, *state);
            EXPECT_TRUE(d->process(residuals, *out, 64, sum, count, *state));
            l->resetState(block, *state);
            l->configure(200, *state, nullptr);
            EXPECT_TRUE(l->process(residuals, *out, 64, sum, count, *state));
            // The last process call sets this count rather than adding to it, since it is 128
            // whether the float decoder was given 0 or 64 samples.
            EXPECT_EQ(count, 128u);
        }
    }
}
