#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/SampleHook.h"
#include "http/HttpProtocol.h"
#include "http/ResponseWriter.h"
#include "http/UpdateRecords.h"
#include "params/OldSamples.h"
#include "params/ParamTestSupport.h"
#include "web/DisplayRecords.h"

namespace displaytest {

// A history written by the decoder's own sample hook, from a signal given per sample index (full scale 1).
struct Feed {
    explicit Feed(int32_t ringSize) : ring(std::make_shared<SampleHistoryRing>(ringSize)), hook(ring, &history) {}

    void push(int32_t count, const std::function<float(int64_t)>& signal, int32_t block = 1024) {
        std::vector<float> samples(static_cast<size_t>(block));
        while (count > 0) {
            const int32_t n = std::min(count, block);
            for (int32_t i = 0; i < n; ++i) {
                samples[static_cast<size_t>(i)] = signal(written + i);
            }
            hook.processSamples(samples.data(), n);
            written += n;
            count -= n;
        }
    }

    OldSamples history;
    std::shared_ptr<SampleHistoryRing> ring;
    InterfaceSampleHook hook;
    int64_t written = 0;
};

// Records written into a response writer's stream area, read back as words; the area starts filled with
// 0xFFFF words, a type no record has.
struct RecordCapture {
    RecordCapture() { std::fill(buffer.begin(), buffer.end(), 0xFF); }

    int word(size_t i) const {
        const uint8_t* p = out.streamData() + 2 * i;
        return p[0] | (p[1] << 8);
    }
    // Writes the record of one group as the update route does, and reads it back.
    std::vector<int> write(Param& p, const http::Group& g) {
        web::writeDisplayRecord(web::displayBuilder(), records, p, g);
        records.finishRecord();
        return record();
    }
    // The record at the start: its words without the terminator; empty when none was written.
    std::vector<int> record() const {
        if (word(0) == 0xFFFF) {
            return {};
        }
        std::vector<int> words;
        const size_t total = static_cast<size_t>(word(1)) + 3;
        for (size_t i = 0; i < total; ++i) {
            words.push_back(word(i));
        }
        EXPECT_EQ(word(total), 9999) << "terminator";
        return words;
    }

    std::vector<uint8_t> buffer = std::vector<uint8_t>(http::kSendBufferSize);
    std::atomic<bool> stop{false};
    mutable http::ResponseWriter out{-1, buffer, stop, std::chrono::milliseconds(100)};
    http::RecordStream records{out};
};

// A group as the update route hands it on: numbers 0 .. last, the session's slot and the view's slot.
struct GroupNumbers {
    std::vector<int32_t> n;
    http::Group group(int clientSlot, bool changed, int viewSlot) const {
        return http::Group{n.data(), static_cast<int>(n.size()) - 1, clientSlot, n.size() > 4 && n[4] != 0, changed,
                           viewSlot};
    }
};

}  // namespace displaytest
