// Cost of one log call on the producer's side, our asynchronous logger beside spdlog's.
//
// Cases, each with 1 and 4 producer threads:
//   Overflow  a tight loop: our worker polls every 100 ms and holds 256 records, so most calls find the
//             queue full and drop their record; spdlog (256 slots, overrun_oldest) evicts the oldest.
//   Paced     batches of 200 calls in all; between batches, with the clock paused, the worker empties the
//             queue, so every call finds room.
//   Off       our logger before enable() against spdlog with its level set to off.
// Both loggers format the same text with the same fmt and hand it to a sink that does no work.

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

#include "log/LogSink.h"
#include "log/Logger.h"

namespace {

using SonmarixLogger::LogRecord;
using SonmarixLogger::LogSink;
using SonmarixLogger::Logger;

constexpr int kChannel = 1;
constexpr int kLevel = SonmarixLogger::kInfo;
constexpr size_t kSpdlogQueue = 256;  // the same room as ours
constexpr int kBatch = 200;           // calls per paced batch over all threads; below both queues' room
constexpr double kSpeed = 1234.567891;
constexpr const char* kFrom = "192.168.10.20";
constexpr char kPacketFormat[] = "Packet {} speed {:.6f} from {}";

// Counts what the worker hands over and does nothing else.
class CountingSink : public LogSink {
public:
    void write(const char*, unsigned) override { consumed.fetch_add(1, std::memory_order_relaxed); }
    void consume(const LogRecord&) override { consumed.fetch_add(1, std::memory_order_relaxed); }
    bool wantsLine() override { return false; }
    void flush() override {}

    std::atomic<uint64_t> consumed{0};
};

// Our worker flushes its sinks each time it has emptied the queue. This sink holds it there until the
// next batch is queued, so a paced batch neither waits out the 100 ms idle poll nor races a draining
// worker: the producers always meet an idle worker and an empty queue, as after a quiet spell.
class ParkingSink : public CountingSink {
public:
    void flush() override {
        const uint32_t seen = released.load(std::memory_order_acquire);
        parked.fetch_add(1, std::memory_order_release);
        while (!opened.load(std::memory_order_acquire) && released.load(std::memory_order_acquire) == seen) {
            released.wait(seen, std::memory_order_acquire);
        }
    }

    void release() {
        released.fetch_add(1, std::memory_order_release);
        released.notify_all();
    }

    // A worker that stopped flushing after each drain would leave the benchmark waiting for ever: fail
    // loudly instead.
    void waitParked(uint32_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (parked.load(std::memory_order_acquire) < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "bench_logger: the worker did not flush its sinks after draining the queue\n");
                std::abort();
            }
            std::this_thread::yield();
        }
    }

    // Lets the worker run freely again, for its stop.
    void open() {
        opened.store(true, std::memory_order_release);
        release();
    }

private:
    std::atomic<uint32_t> parked{0};
    std::atomic<uint32_t> released{0};
    std::atomic<bool> opened{false};
};

class SpdlogCountingSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    std::atomic<uint64_t> consumed{0};

protected:
    void sink_it_(const spdlog::details::log_msg&) override { consumed.fetch_add(1, std::memory_order_relaxed); }
    void flush_() override {}
};

// Each logger lives for the whole run of the binary, created by the first benchmark that needs it.

struct SonmarixFlood {
    SonmarixFlood() {
        logger.addSink(sink);
        logger.enable();
    }
    void log(int packet) { logger.log(kChannel, kLevel, kPacketFormat, packet, kSpeed, kFrom); }
    uint64_t progress() const { return sink->consumed.load(std::memory_order_relaxed); }
    double kept(uint64_t before, double calls) const { return static_cast<double>(progress() - before) / calls; }

    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
    Logger logger;
};

struct SonmarixPaced {
    SonmarixPaced() {
        logger.addSink(sink);
        logger.enable();
        // The first record brings the worker out of its idle poll and into the parking flush.
        log(0);
        sink->waitParked(++parks);
    }
    ~SonmarixPaced() {
        sink->open();
        logger.stop();
    }
    void log(int packet) { logger.log(kChannel, kLevel, kPacketFormat, packet, kSpeed, kFrom); }
    // Only after at least one call since the last drain: a worker released onto an empty queue would go
    // back to its idle poll and wake in the middle of a later batch.
    void drain(int /*calls*/) {
        sink->release();
        sink->waitParked(++parks);
    }
    uint64_t progress() const { return sink->consumed.load(std::memory_order_relaxed); }
    double kept(uint64_t before, double calls) const { return static_cast<double>(progress() - before) / calls; }

    std::shared_ptr<ParkingSink> sink = std::make_shared<ParkingSink>();
    Logger logger;
    uint32_t parks = 0;
};

struct SonmarixOff {
    void log(int packet) { logger.log(kChannel, kLevel, kPacketFormat, packet, kSpeed, kFrom); }

    Logger logger;  // never enabled
};

// Overflow and Off hand spdlog's records to its null sink; Paced counts them to see the queue drained.
struct SpdlogHarness {
    SpdlogHarness(spdlog::level::level_enum level, spdlog::sink_ptr sink) :
        logger(std::make_shared<spdlog::async_logger>("bench", std::move(sink), pool,
                                                      spdlog::async_overflow_policy::overrun_oldest)) {
        logger->set_level(level);
    }
    void log(int packet) { logger->info(kPacketFormat, packet, kSpeed, kFrom); }

    // Members are destroyed in reverse: the logger goes before its pool, which joins its worker.
    std::shared_ptr<spdlog::details::thread_pool> pool =
        std::make_shared<spdlog::details::thread_pool>(kSpdlogQueue, 1);
    std::shared_ptr<spdlog::async_logger> logger;
};

struct SpdlogFlood : SpdlogHarness {
    SpdlogFlood() : SpdlogHarness(spdlog::level::info, std::make_shared<spdlog::sinks::null_sink_mt>()) {}
    uint64_t progress() const { return pool->overrun_counter(); }
    // Calls whose message was not evicted from the queue (the last ones may still be queued).
    double kept(uint64_t before, double calls) const {
        return 1.0 - static_cast<double>(progress() - before) / calls;
    }
};

struct SpdlogPaced : SpdlogHarness {
    SpdlogPaced() : SpdlogPaced(std::make_shared<SpdlogCountingSink>()) {}
    explicit SpdlogPaced(std::shared_ptr<SpdlogCountingSink> counting) :
        SpdlogHarness(spdlog::level::info, counting), sink(std::move(counting)) {}
    uint64_t progress() const { return sink->consumed.load(std::memory_order_relaxed); }
    double kept(uint64_t before, double calls) const { return static_cast<double>(progress() - before) / calls; }
    // Every posted message is either handed to the sink or counted as overrun.
    void drain(int calls) {
        posted += static_cast<uint64_t>(calls);
        while (sink->consumed.load(std::memory_order_relaxed) + pool->overrun_counter() < posted) {
            std::this_thread::yield();
        }
    }

    std::shared_ptr<SpdlogCountingSink> sink;
    uint64_t posted = 0;
};

struct SpdlogOff : SpdlogHarness {
    SpdlogOff() : SpdlogHarness(spdlog::level::off, std::make_shared<spdlog::sinks::null_sink_mt>()) {}
};

template <typename Harness>
Harness& shared() {
    static Harness harness;
    return harness;
}

// "kept" is the share of a run's calls whose record survived the overflow policy, read from counters
// at the run's ends: a rough picture, since records of the run before or still queued blur it.
template <typename Harness>
void runFlood(benchmark::State& state) {
    Harness& harness = shared<Harness>();
    const uint64_t before = state.thread_index() == 0 ? harness.progress() : 0;
    int packet = 0;
    for (auto _ : state) {
        harness.log(packet++);
    }
    if (state.thread_index() == 0) {
        const double calls = static_cast<double>(state.iterations()) * state.threads();
        state.counters["kept"] = harness.kept(before, calls);
    }
}

template <typename Harness>
void runPaced(benchmark::State& state) {
    static std::optional<std::barrier<>> batchBarrier;
    Harness& harness = shared<Harness>();
    const int threads = state.threads();
    const int perThread = kBatch / threads;
    // Seen by the other threads after the start barrier of the timing loop.
    if (state.thread_index() == 0) {
        batchBarrier.emplace(threads);
    }
    const uint64_t before = state.thread_index() == 0 ? harness.progress() : 0;
    int packet = 0;
    int inBatch = 0;
    for (auto _ : state) {
        harness.log(packet++);
        if (++inBatch == perThread) {
            inBatch = 0;
            state.PauseTiming();
            if (threads > 1) {
                batchBarrier->arrive_and_wait();
            }
            if (state.thread_index() == 0) {
                harness.drain(perThread * threads);
            }
            if (threads > 1) {
                batchBarrier->arrive_and_wait();
            }
            state.ResumeTiming();
        }
    }
    // Every thread ran the same number of iterations, so every one left the same partial batch.
    if (state.thread_index() == 0) {
        if (inBatch > 0) {
            harness.drain(inBatch * threads);
        }
        const double calls = static_cast<double>(state.iterations()) * threads;
        state.counters["kept"] = harness.kept(before, calls);
    }
}

template <typename Harness>
void runOff(benchmark::State& state) {
    Harness& harness = shared<Harness>();
    int packet = 0;
    for (auto _ : state) {
        harness.log(packet++);
    }
}

void BM_Sonmarix_Overflow(benchmark::State& state) { runFlood<SonmarixFlood>(state); }
void BM_Spdlog_Overflow(benchmark::State& state) { runFlood<SpdlogFlood>(state); }
void BM_Sonmarix_Paced(benchmark::State& state) { runPaced<SonmarixPaced>(state); }
void BM_Spdlog_Paced(benchmark::State& state) { runPaced<SpdlogPaced>(state); }
void BM_Sonmarix_Off(benchmark::State& state) { runOff<SonmarixOff>(state); }
void BM_Spdlog_Off(benchmark::State& state) { runOff<SpdlogOff>(state); }

BENCHMARK(BM_Sonmarix_Overflow)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Spdlog_Overflow)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Sonmarix_Paced)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Spdlog_Paced)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Sonmarix_Off)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Spdlog_Off)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
