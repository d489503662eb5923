// One second of stream per iteration, for every stream version: reset packet plus data packets through
// the block decoder with its worker thread (two threads), beside libFLAC decoding one second of the same
// kind of material at 192 kHz (two channels). Real-time factor = 1 s / time per iteration.
#include <benchmark/benchmark.h>

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/CodecTestSupport.h"
#include "codec/SonmarixBlockDecoder.h"
#include "codec/TestEncoder.h"

namespace {

// These three must agree: 1600 / 5 = 320 values per channel and 192000 / 1600 = 120 packets, so
// 120 * 320 = 38400 values make up one second. Both divisions have to stay exact, or the packets
// no longer add up to a second.
constexpr uint32_t kDuration = 1600;              // samples at 192 kHz per packet
constexpr uint32_t kValues = kDuration / 5;       // per channel
constexpr uint32_t kPacketsPerSecond = 192000 / kDuration;

// The phase comes from the absolute index i, so the tones run on without a jump from one packet to
// the next. The amplitudes add up to at most 0.45, which leaves headroom when the FLAC benchmark
// scales to integers.
float programme(uint32_t channel, uint64_t i, double rate) {
    const double t = static_cast<double>(i) / rate;
    const double base = channel == 0 ? 440.0 : 523.25;
    return static_cast<float>(0.3 * std::sin(2 * M_PI * base * t) + 0.1 * std::sin(2 * M_PI * 3 * base * t) +
                              0.05 * std::sin(2 * M_PI * 4100.0 * t + channel));
}

// One encoder serves the whole sequence, and its packets are kept in stream order because the
// benchmark feeds element 0 to reset and the others to decodePacket.
std::vector<StreamPacket> oneSecond(uint32_t version) {
    const uint16_t bitrate = version == 3 ? 1000 : 576;
    codectest::TestEncoder encoder(version, bitrate);
    std::vector<StreamPacket> packets;
    std::vector<float> ch1(kValues), ch2(kValues), quad(kValues);
    for (uint32_t p = 0; p < kPacketsPerSecond; ++p) {
        for (uint32_t i = 0; i < kValues; ++i) {
            // Index over the whole second: p = 1, i = 0 gives 320, and 320 / 38400 s is the same
            // instant as timestamp 1600 at 192 kHz.
            const uint64_t n = static_cast<uint64_t>(p) * kValues + i;
            ch1[i] = programme(0, n, 38400.0);
            ch2[i] = programme(1, n, 38400.0);
            quad[i] = 0.02f * programme(0, n, 38400.0);
        }
        const auto payload = encoder.encode(ch1.data(), ch2.data(), quad.data(), kValues, 8);
        // Timestamps run 0, 1600, up to 190400. Only packet 0 is given the encoder's block, which
        // makes it the reset packet.
        packets.push_back(codectest::makePacket(version, static_cast<uint64_t>(p) * kDuration, kDuration, payload,
                                                p == 0 ? encoder.block.data() : nullptr));
    }
    return packets;
}

// Encoding and construction happen before the timed loop. The decoder holds on to work that refers
// to config and buffer, so both are declared first and destroyed after it.
void BM_StreamDecoderOneSecond(benchmark::State& state) {
    const uint32_t version = static_cast<uint32_t>(state.range(0));
    auto config = codectest::quietConfig();
    auto buffer = std::make_unique<DecodedMpxBuffer>();
    auto decoder = std::make_unique<SonmarixBlockDecoder>(*config, *buffer, /*withWorkers=*/true);
    const auto packets = oneSecond(version);
    for (auto _ : state) {
        // The same packets are replayed in each iteration and their timestamps start again at 0,
        // so the context has to start afresh too.
        DecodingContext context;
        context.index = 0;
        context.free = false;
        context.expectedTimestamp = 0;
        decoder->reset(packets[0], context);
        for (size_t p = 1; p < packets.size(); ++p) {
            decoder->decodePacket(packets[p], context);
        }
        // Empties what this second produced before the next one is written; the cost is part of
        // the measured time.
        buffer->clearQueue();
        if (context.error) {
            state.SkipWithError("a packet failed to decode");
            break;
        }
    }
    // Each iteration decodes one second, so iterations per elapsed second is the real-time factor:
    // 10 ms per iteration gives 100.
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time is needed because part of the decoding runs on a worker thread, whose CPU time the
// main thread's clock does not include.
BENCHMARK(BM_StreamDecoderOneSecond)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// libFLAC: one second of two-channel 24-bit audio at 192 kHz, encoded once, decoded per iteration.
struct FlacMemory {
    // Client data shared by the encoder and decoder callbacks: bytes is filled once, while
    // position and samples are rewound for each decode.
    std::vector<uint8_t> bytes;
    size_t position = 0;
    uint64_t samples = 0;
};

FLAC__StreamEncoderWriteStatus writeCallback(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                             uint32_t, uint32_t, void* client) {
    auto* memory = static_cast<FlacMemory*>(client);
    memory->bytes.insert(memory->bytes.end(), buffer, buffer + bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamDecoderReadStatus readCallback(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                           void* client) {
    auto* memory = static_cast<FlacMemory*>(client);
    // Hands out at most what is left: with 5000 bytes left and 8192 requested it gives 5000, and
    // the next call reports the end of the stream.
    const size_t left = memory->bytes.size() - memory->position;
    if (left == 0) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    *bytes = std::min(*bytes, left);
    std::memcpy(buffer, memory->bytes.data() + memory->position, *bytes);
    memory->position += *bytes;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus frameCallback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                             const FLAC__int32* const[], void* client) {
    // blocksize counts samples per channel, so a full second adds up to 192000, not 384000. The
    // decoded audio itself is ignored.
    static_cast<FlacMemory*>(client)->samples += frame->header.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC refuses to initialise a decoder without an error callback, so an empty one is supplied.
void errorCallback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

void BM_FlacOneSecond(benchmark::State& state) {
    FlacMemory memory;
    {
        FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
        FLAC__stream_encoder_set_channels(encoder, 2);
        FLAC__stream_encoder_set_bits_per_sample(encoder, 24);
        FLAC__stream_encoder_set_sample_rate(encoder, 192000);
        FLAC__stream_encoder_set_compression_level(encoder, 5);
        FLAC__stream_encoder_init_stream(encoder, writeCallback, nullptr, nullptr, nullptr, &memory);
        std::vector<FLAC__int32> interleaved(2 * 192000);
        for (uint32_t i = 0; i < 192000; ++i) {
            // Scales to the 24-bit range, whose largest value is 8388607; a peak of 0.45 becomes
            // about 3.77 million.
            interleaved[2 * i] = static_cast<FLAC__int32>(programme(0, i, 192000.0) * 8388607.0f);
            interleaved[2 * i + 1] = static_cast<FLAC__int32>(programme(1, i, 192000.0) * 8388607.0f);
        }
        FLAC__stream_encoder_process_interleaved(encoder, interleaved.data(), 192000);
        // Pushes the last, partly filled block through writeCallback; until then memory.bytes
        // lacks the end of the second.
        FLAC__stream_encoder_finish(encoder);
        FLAC__stream_encoder_delete(encoder);
    }
    for (auto _ : state) {
        // Without this rewind the second iteration would find no bytes left and decode nothing.
        memory.position = 0;
        memory.samples = 0;
        FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
        FLAC__stream_decoder_init_stream(decoder, readCallback, nullptr, nullptr, nullptr, nullptr, frameCallback,
                                         nullptr, errorCallback, &memory);
        FLAC__stream_decoder_process_until_end_of_stream(decoder);
        FLAC__stream_decoder_delete(decoder);
        if (memory.samples != 192000) {
            state.SkipWithError("FLAC decoded the wrong number of samples");
            break;
        }
    }
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes"] = static_cast<double>(memory.bytes.size());
}
BENCHMARK(BM_FlacOneSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
