/*
 * Drives the standalone decoder controller against recording parts and checks what it starts,
 * stops, logs and frees, and in which order. The fixture hands the controller factories whose
 * fakes append to one event log, while a captured logger collects the messages. Requests are
 * carried out by the controller's own thread, so a test posts a request, waits until the pass
 * count shows it was handled, and then takes the events; calls that act on the calling thread are
 * checked at once. Later tests swap in a counting FFT library or the real one, and the last ones
 * check processor detection, the system check and the socket count without a controller.
 */
#include "app/ControllerFamily.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BuildInfo.h"
#include "AppTestSupport.h"
#include "ShellTestSupport.h"
#include "app/FftSetupAdapter.h"
#include "fft/Fft.h"

namespace {

using apptest::LoggedConfig;
using apptest::waitUntil;
using SonmarixLogger::kCritical;
using SonmarixLogger::kError;
using SonmarixLogger::kInfo;
using shelltest::Events;

// Compared with the logged texts as whole strings, so the wording must match the controller's
// messages exactly.
constexpr const char* kEnableRefused = "Attempt to enable Sonmarix without setting sink mode!";
constexpr const char* kDisableRefused = "Attempt to disable Sonmarix without setting sink mode!";

using shelltest::EventLog;

// Sink that records its calls under a name, so that two chains in one test can be told apart. With
// soundcard false it stands for a sink that has no failure mode to set.
class RecordingSink : public SoundcardSink {
public:
    RecordingSink(EventLog& log, std::string name, bool soundcard = true)
        : log(log), name(std::move(name)), soundcard(soundcard) {}
    ~RecordingSink() override { log.add(name + " deleted"); }
    void start() override { log.add(name + " start"); }
    void stop() override { log.add(name + " stop"); }
    // False means the mode does not apply to this kind of sink. Nothing is recorded then, so the
    // controller's message is the one trace of the attempt.
    bool setExitOnFailure(bool exitOnFailure) override {
        if (!soundcard) {
            return false;
        }
        log.add(name + (exitOnFailure ? " exit on failure" : " keep on failure"));
        return true;
    }

private:
    EventLog& log;
    std::string name;
    bool soundcard;
};

class RecordingOutput : public FmOutput {
public:
    RecordingOutput(EventLog& log, std::string name) : log(log), name(std::move(name)) {}
    ~RecordingOutput() override { log.add(name + " deleted"); }
    void start() override { log.add(name + " start"); }
    void stop() override { log.add(name + " stop"); }

private:
    EventLog& log;
    std::string name;
};

// Holds a share of the player, as long as it lives. Its destructor body logs before its members
// are released, so "receiver deleted" comes ahead of "player deleted" even if the controller gives
// up its own share first.
class RecordingReceiver : public ReceiverControl {
public:
    RecordingReceiver(EventLog& log, std::shared_ptr<PlayerControl> player) : log(log), player(std::move(player)) {}
    ~RecordingReceiver() override { log.add("receiver deleted"); }
    void start() override { log.add("receiver start"); }
    void stop() override { log.add("receiver stop"); }

private:
    EventLog& log;
    std::shared_ptr<PlayerControl> player;
};

class RecordingPlayer : public PlayerControl {
public:
    explicit RecordingPlayer(EventLog& log) : log(log) {}
    ~RecordingPlayer() override { log.add("player deleted"); }

private:
    EventLog& log;
};

// A processor with SSE2 and AVX2 and a system that saves the AVX state.
sonmarix::CpuidRegisters fullCpu(uint32_t leaf, uint32_t) {
    sonmarix::CpuidRegisters r;
    if (leaf == 0) {
        // Leaf 0 reports the highest leaf that may be asked; 7 is the least that lets the AVX2 bit
        // be read.
        r.eax = 7;
    } else if (leaf == 1) {
        // Bit 26 of EDX in leaf 1 is SSE2.
        r.edx = 1u << 26;
    } else if (leaf == 7) {
        // Bit 5 of EBX in leaf 7 is AVX2.
        r.ebx = 1u << 5;
    }
    return r;
}

// Owns the configuration and the event log that controllers and fakes refer to by pointer or
// reference. A controller must therefore be gone before the fixture is, which holds as long as it
// is a local of the test body.
class ControllerTest : public ::testing::Test {
protected:
    // Returned by value, so a test can replace single entries before it builds its controller. The
    // factories capture the fixture and record into its event log.
    ControllerParts parts() {
        ControllerParts p;
        p.cpuid = &fullCpu;
        p.osSupportsAvx = [] { return true; };
        p.systemQueryFails = [] { return false; };
        p.makePlayer = [this](SonmarixInstanceConfig&) { return std::make_shared<RecordingPlayer>(events); };
        p.makeReceiver = [this](std::shared_ptr<PlayerControl> player, SonmarixInstanceConfig&) {
            return std::make_unique<RecordingReceiver>(events, std::move(player));
        };
        return p;
    }

    std::unique_ptr<SonmarixStandaloneDecoderController> makeController() {
        return std::make_unique<SonmarixStandaloneDecoderController>(log.config.get(), parts());
    }

    // Puts in a new sink and output with the GPS flag off. The suffix ends up in the event names:
    // "A" gives "sinkA" and "outputA".
    void setChain(SonmarixStandaloneDecoderController& c, const std::string& suffix = "") {
        c.replaceSoundcardChain(std::make_unique<RecordingSink>(events, "sink" + suffix),
                                std::make_unique<RecordingOutput>(events, "output" + suffix), false);
    }

    // The count runs from the controller's construction, so n is the total so far and not the
    // passes since the last wait. A failed assertion here leaves this helper but not the calling
    // test, whose later checks still run.
    static void waitForPasses(SonmarixStandaloneDecoderController& c, uint64_t n) {
        ASSERT_TRUE(waitUntil([&] { return c.passCount() >= n; })) << "passes: " << c.passCount();
    }

    LoggedConfig log;
    EventLog events;
};

TEST_F(ControllerTest, RequestsSwitchTheChainOnceEachWay) {
    auto c = makeController();
    setChain(*c);
    ASSERT_TRUE(c->start());
    c->requestEnable(true);
    c->requestEnable(true);
    // Two requests make two passes. Waiting for both shows that the repeated one was handled and
    // added no second start.
    waitForPasses(*c, 2);
    EXPECT_EQ(events.take(), (Events{"sink start", "output start", "receiver start"}));

    c->requestEnable(false);
    c->requestEnable(false);
    // Four in total: the two passes from above and one for each disable.
    waitForPasses(*c, 4);
    EXPECT_EQ(events.take(), (Events{"sink stop", "output stop", "receiver stop"}));
    EXPECT_TRUE(log.texts(kCritical).empty());
}

TEST_F(ControllerTest, EnableThenDisableBeforeTheWakeDoesNothing) {
    auto c = makeController();
    setChain(*c);
    // Both requests are posted before the thread runs, so its first pass already sees the second.
    c->requestEnable(true);
    c->requestEnable(false);
    // Requests posted before the start are kept: both passes still take place, and each finds the
    // chain off and not wanted.
    ASSERT_TRUE(c->start());
    waitForPasses(*c, 2);
    EXPECT_TRUE(events.take().empty());
}

TEST_F(ControllerTest, EnableWithoutSinkIsRefusedAndTheChainCountsAsOn) {
    auto c = makeController();
    ASSERT_TRUE(c->start());
    c->requestEnable(true);
    waitForPasses(*c, 1);
    c->requestEnable(true);
    // The second enable has been handled by now, yet one refusal is logged: the first, though
    // refused, already counts as switched on.
    waitForPasses(*c, 2);
    EXPECT_EQ(log.texts(kCritical), (std::vector<std::string>{kEnableRefused}));

    c->requestEnable(false);
    // Since the chain counts as on, the disable is tried as well and refused for the same lack of
    // a sink.
    waitForPasses(*c, 3);
    EXPECT_EQ(log.texts(kCritical), (std::vector<std::string>{kEnableRefused, kDisableRefused}));
    EXPECT_TRUE(events.take().empty());
}

TEST_F(ControllerTest, SinkChosenAfterARefusedEnableCompletesIt) {
    auto c = makeController();
    ASSERT_TRUE(c->start());
    c->requestEnable(true);
    waitForPasses(*c, 1);
    EXPECT_TRUE(events.take().empty());

    setChain(*c);
    // One request was posted, so the second pass has to come from putting in the chain while an
    // enable is still wanted.
    waitForPasses(*c, 2);
    EXPECT_EQ(events.take(), (Events{"sink start", "output start", "receiver start"}));
    EXPECT_EQ(log.texts(kCritical), (std::vector<std::string>{kEnableRefused}));
}

TEST_F(ControllerTest, SinkChosenWhileNotRequestedStartsNothing) {
    auto c = makeController();
    ASSERT_TRUE(c->start());
    c->requestEnable(true);
    // Whether the thread sees the enable before this overrides it depends on timing, so a refusal
    // may or may not be logged. For that reason the test leaves the log unchecked.
    c->requestEnable(false);
    waitForPasses(*c, 2);
    setChain(*c);
    // A later request still goes through the thread as usual.
    c->requestEnable(true);
    waitForPasses(*c, 3);
    EXPECT_EQ(events.take(), (Events{"sink start", "output start", "receiver start"}));
}

TEST_F(ControllerTest, ReplacingTheSinkOfARunningChainRestartsOnlyTheSinkAndOutput) {
    auto c = makeController();
    setChain(*c, "A");
    ASSERT_TRUE(c->start());
    c->requestEnable(true);
    waitForPasses(*c, 1);
    // Drops the start events, so that the next check sees the replacement alone.
    events.take();

    c->replaceSoundcardChain(std::make_unique<RecordingSink>(events, "sinkB"),
                             std::make_unique<RecordingOutput>(events, "outputB"), true);
    // Read without waiting, because the swap is done on the calling thread. The old pair is
    // stopped and deleted before the new one starts, and no receiver event appears, so the
    // receiver runs on.
    EXPECT_EQ(events.take(), (Events{"sinkA stop", "outputA stop", "sinkA deleted", "outputA deleted", "sinkB start",
                                     "outputB start"}));
    // Takes the value of the last argument of the replacement, true here.
    EXPECT_TRUE(c->gpsOutputActive.load());
}

TEST_F(ControllerTest, DestructionStopsTheThreadThenDisablesAndDeletesInOrder) {
    auto c = makeController();
    setChain(*c);
    ASSERT_TRUE(c->start());
    c->requestEnable(true);
    waitForPasses(*c, 1);
    events.take();
    // The configuration holds a pointer to the base class; the cast gives both sides the same
    // type.
    EXPECT_EQ(log.config->controller.load(), static_cast<SonmarixStandaloneController*>(c.get()));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c.get()) % 64, 0u);

    c.reset();
    // Stopping comes before any deletion, and the sink goes before the output in both rounds.
    EXPECT_EQ(events.take(), (Events{"sink stop", "output stop", "receiver stop", "sink deleted", "output deleted",
                                     "receiver deleted", "player deleted"}));
    EXPECT_EQ(log.config->controller.load(), nullptr);
}

// Without a card nothing of the chain ran: its end refuses nothing, and says nothing.
TEST_F(ControllerTest, DestructionOfAChainThatNeverHadACardSaysNothingOfIt) {
    auto c = makeController();
    ASSERT_TRUE(c->start());
    c.reset();
    EXPECT_EQ(log.texts(kCritical), (std::vector<std::string>{}));
    EXPECT_EQ(events.take(), (Events{"receiver deleted", "player deleted"}));
}

TEST_F(ControllerTest, StoppedControllerIgnoresLaterRequests) {
    auto c = makeController();
    setChain(*c);
    ASSERT_TRUE(c->start());
    // As the sound-card stream does when it gives up, through the configuration; then the destructor again.
    log.config->controller.load()->stop();
    c->stop();
    // The requests below must come after the thread has left its loop, or they could still be
    // served.
    ASSERT_TRUE(waitUntil([&] { return !c->running.load(); }));
    c->requestEnable(true);
    c->requestEnable(true);
    // After the join the thread can add no more passes or events, so the zero below is final.
    c->thread->join();
    EXPECT_EQ(c->passCount(), 0u);
    EXPECT_TRUE(events.take().empty());
}

TEST_F(ControllerTest, SoundcardFailureModeNeedsASoundcardSink) {
    auto c = makeController();
    c->setSoundcardFailureMode(true);
    // The first call above found no sink at all. This sink exists but turns the mode down, which
    // leads to the second message.
    c->replaceSoundcardChain(std::make_unique<RecordingSink>(events, "file", false),
                             std::make_unique<RecordingOutput>(events, "output"), false);
    c->setSoundcardFailureMode(true);
    setChain(*c);
    // Discards the deletions of the file sink and its output, which the replacement caused.
    events.take();
    c->setSoundcardFailureMode(true);
    EXPECT_EQ(events.take(), (Events{"sink exit on failure"}));
    EXPECT_EQ(log.texts(kCritical),
              (std::vector<std::string>{"Attempt to change soundcard failure mode without setting sink mode!",
                                        "Attempt to set soundcard mode when not using a soundcard!"}));
}

TEST_F(ControllerTest, MissingReceiverRefusesEnable) {
    ControllerParts p = parts();
    // An empty factory is accepted and leaves the controller ready without a receiver. A factory
    // that throws makes it unready, as a later test shows.
    p.makeReceiver = nullptr;
    SonmarixStandaloneDecoderController c(log.config.get(), p);
    EXPECT_TRUE(c.isReady());
    setChain(c);
    // Called directly instead of through a request, so no thread and no wait are needed. The sink
    // and output stay untouched too: the receiver is checked before anything starts.
    c.enable();
    EXPECT_EQ(events.take(), Events{});
    EXPECT_EQ(log.texts(kCritical), (std::vector<std::string>{"Attempt to enable Sonmarix without a receiver!"}));
}

TEST_F(ControllerTest, ConstructionLogsTheStartLineAndSetsTheProcessFlags) {
    ControllerParts p = parts();
    p.cpuid = [](uint32_t leaf, uint32_t subleaf) {
        sonmarix::CpuidRegisters r = fullCpu(leaf, subleaf);
        // Clears the AVX2 bit but leaves SSE2, so the two flags must come out different.
        if (leaf == 7) {
            r.ebx = 0;
        }
        return r;
    };
    // The count belongs to the whole process and may already be above zero, so the test compares
    // with its starting value.
    const int socketsBefore = sonmarix::socketStartupCount();
    SonmarixStandaloneDecoderController c(log.config.get(), p);
    EXPECT_TRUE(c.isReady());
    EXPECT_EQ(log.texts(kInfo), (std::vector<std::string>{std::string("Starting Sonmarix ") + sonmarix::kVersionText +
                                                          " / build " + sonmarix::kBuildId}));
    EXPECT_FALSE(sonmarix::cpuUseAvx2.load());
    EXPECT_TRUE(sonmarix::cpuUseSse2.load());
    EXPECT_EQ(sonmarix::socketStartupCount(), socketsBefore + 1);
    EXPECT_EQ(log.config->controller.load(), static_cast<SonmarixStandaloneController*>(&c));
    EXPECT_FALSE(c.running.load());
    EXPECT_EQ(c.thread, nullptr);
    EXPECT_EQ(c.sink, nullptr);
    EXPECT_EQ(c.output, nullptr);
    EXPECT_FALSE(c.gpsOutputActive.load());
    EXPECT_FALSE(c.enableRequested.load());
}

TEST_F(ControllerTest, FailedPlayerOrReceiverMakesTheControllerUnready) {
    {
        ControllerParts p = parts();
        p.makePlayer = [](SonmarixInstanceConfig&) { return std::shared_ptr<PlayerControl>(); };
        SonmarixStandaloneDecoderController c(log.config.get(), p);
        EXPECT_FALSE(c.isReady());
    }
    {
        ControllerParts p = parts();
        // The return type is spelled out because the body only throws and would otherwise be
        // deduced as void.
        p.makeReceiver = [](std::shared_ptr<PlayerControl>, SonmarixInstanceConfig&) -> std::unique_ptr<ReceiverControl> {
            throw std::bad_alloc();
        };
        SonmarixStandaloneDecoderController c(log.config.get(), p);
        EXPECT_FALSE(c.isReady());
    }
    const std::vector<std::string> errors = log.texts(kError);
    // Both controllers log to the same configuration: one line for the missing player, two for the
    // receiver. The size is asserted because the entries are indexed next.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "Failed to allocate the player, the decoder cannot run");
    // Only the prefix is compared, as the text of std::bad_alloc depends on the standard library.
    EXPECT_EQ(errors[1].rfind("Failed to build the receiver: ", 0), 0u) << errors[1];
    EXPECT_EQ(errors[2], "Failed to build the receiver, the decoder cannot run");
}

// --- FFT records ---

// An FFT library whose sizes follow the order, recording every call.
class FakeFft : public FftSetup {
public:
    int cpuDispatchInit() override { return ++dispatches, 0; }
    int realGetSize(int order, int flag, int hint, int* specSize, int* initSize, int* workSize) override {
        ++sizeQueries;
        // Any other flag or hint fails the query, so a controller passing wrong arguments ends up
        // unready.
        if (flag != kFlagInverseScaled || hint != kHintFast || failingQuery.count(order) != 0) {
            return -8;
        }
        *specSize = 64 * order;
        *initSize = order % 2 == 0 ? 0 : 32 * order;
        *workSize = order == 12 ? 90000 : 100 * order;
        return 0;
    }
    int realInit(void** spec, int order, int, int, void* specMemory, void* initBuffer) override {
        inits.push_back(order);
        if (failingInit.count(order) != 0) {
            *spec = specMemory;
            return -3;
        }
        // Odd orders need an init buffer and even ones must get null. Order 3 reports 96 bytes and
        // expects a block; order 4 reports 0 and expects none.
        if ((order % 2 == 1) != (initBuffer != nullptr)) {
            return -5;
        }
        *spec = specMemory;
        return 0;
    }
    void* alignedMalloc(int size) override {
        if (size < 1) {
            return nullptr;
        }
        void* block = ::operator new(static_cast<size_t>(size), std::align_val_t{64});
        live.insert(block);
        return block;
    }
    void alignedFreeCore(void* block) override {
        if (block == nullptr) {
            return;
        }
        // On an unknown block the assertion returns before the delete, so a double free is
        // reported rather than carried out.
        ASSERT_EQ(live.erase(block), 1u) << "freed a block not allocated or twice";
        ::operator delete(block, std::align_val_t{64});
    }
    void** specByOrder() override { return table; }
    void setMaxWorkBufferSize(int size) override { maxWork = size; }

    int dispatches = 0;
    int sizeQueries = 0;
    std::vector<int> inits;
    std::set<void*> live;
    std::set<int> failingQuery;
    std::set<int> failingInit;
    // Indexed by order, 1 to 16; entry 0 stays null.
    void* table[17] = {};
    int maxWork = -1;
};

TEST_F(ControllerTest, FftRecordsAreBuiltByTheFirstControllerAndFreedByTheLast) {
    FakeFft fft;
    FftRecords records;
    ControllerParts p = parts();
    p.fft = &fft;
    p.fftRecords = &records;

    auto first = std::make_unique<SonmarixStandaloneDecoderController>(log.config.get(), p);
    EXPECT_TRUE(first->isReady());
    EXPECT_EQ(fft.dispatches, 1);
    EXPECT_EQ(fft.inits.size(), 16u);
    // The largest size belongs to order 12, not to the last order, whose 1600 bytes would show up
    // here if the maximum were not kept.
    EXPECT_EQ(fft.maxWork, 90000);
    // Sixteen records remain; the init buffers of the eight odd orders are already freed.
    EXPECT_EQ(fft.live.size(), 16u) << "init buffers must be freed, records kept";
    EXPECT_EQ(fft.table[0], nullptr);
    for (int order = 1; order <= 16; ++order) {
        EXPECT_NE(fft.table[order], nullptr) << order;
    }

    auto second = std::make_unique<SonmarixStandaloneDecoderController>(log.config.get(), p);
    EXPECT_EQ(records.refCount(), 2);
    EXPECT_EQ(fft.dispatches, 1);
    EXPECT_EQ(fft.inits.size(), 16u);

    first.reset();
    EXPECT_EQ(fft.live.size(), 16u);
    second.reset();
    EXPECT_EQ(records.refCount(), 0);
    EXPECT_TRUE(fft.live.empty());
    for (void* slot : fft.table) {
        EXPECT_EQ(slot, nullptr);
    }
}

TEST_F(ControllerTest, RealFftSetUpBuildsTheLibraryRecordsOfOrders1To16) {
    FftRecords records;
    ControllerParts p = parts();
    p.fft = &processFftSetup();
    // A record count of its own keeps this test apart from other users, although the table it
    // fills is global.
    p.fftRecords = &records;
    {
        SonmarixStandaloneDecoderController c(log.config.get(), p);
        EXPECT_TRUE(c.isReady());
        EXPECT_GE(cpuLevelIndex.load(), 0);
        // Order 16's work buffer is the largest: 4160 bytes on the generic level, 262208 on the others.
        int32_t specSize = 0;
        int32_t initSize = 0;
        int32_t workSize = 0;
        ASSERT_EQ(fftRealGetSize(16, kFftScaleInverse, 1, &specSize, &initSize, &workSize), kFftOk);
        EXPECT_EQ(fftMaxWorkBufferSize, workSize);
        for (int order = 1; order <= 16; ++order) {
            const FftRealSpec* spec = fftSpecByOrder[order];
            ASSERT_NE(spec, nullptr) << order;
            EXPECT_EQ(spec->id, kFftSpecId);
            EXPECT_EQ(spec->order, order);
            EXPECT_EQ(spec->inverseScaled, 1);
        }
        // A record the controller built transforms: a constant's spectrum is N at DC only.
        std::vector<float> buf(1024 + 2, 1.0f);
        std::vector<uint8_t> work(fftMaxWorkBufferSize);
        ASSERT_EQ(fftForwardRealToCcsInPlace(buf.data(), fftSpecByOrder[10], work.data()), kFftOk);
        EXPECT_EQ(buf[0], 1024.0f);
        EXPECT_EQ(buf[2], 0.0f);
        ASSERT_EQ(fftInverseCcsToRealInPlace(buf.data(), fftSpecByOrder[10], work.data()), kFftOk);
        EXPECT_EQ(buf[7], 1.0f);
        EXPECT_TRUE(log.texts(kError).empty());
    }
    EXPECT_EQ(records.refCount(), 0);
    for (int order = 1; order <= 16; ++order) {
        EXPECT_EQ(fftSpecByOrder[order], nullptr) << order;
    }
}

TEST_F(ControllerTest, FailedFftOrderIsLoggedAndMakesTheControllerUnready) {
    FakeFft fft;
    fft.failingQuery = {5};
    fft.failingInit = {9};
    FftRecords records;
    ControllerParts p = parts();
    p.fft = &fft;
    p.fftRecords = &records;
    {
        SonmarixStandaloneDecoderController c(log.config.get(), p);
        EXPECT_FALSE(c.isReady());
        EXPECT_EQ(fft.table[5], nullptr);
        EXPECT_EQ(fft.table[9], nullptr);
        EXPECT_NE(fft.table[6], nullptr);
        // Sixteen orders less the two failures. Order 5 fails before its sizes are known; order 9
        // fails in the init call, so its record and init buffer must both be freed again.
        EXPECT_EQ(fft.live.size(), 14u);
        EXPECT_EQ(log.texts(kError), (std::vector<std::string>{"FFT set-up of order 5 failed: size query status -8",
                                                               "FFT set-up of order 9 failed: init status -3"}));
    }
    // An unready controller still frees the records that were built.
    EXPECT_TRUE(fft.live.empty());
}

// --- processor detection ---

struct CpuCase {
    const char* name;
    uint32_t maxLeaf;
    bool sse2;
    bool avx2;
    bool osAvx;
    bool expectAvx2;
    bool expectSse2;
};

TEST(VectorSupport, FollowsTheProcessorAndTheSystem) {
    const CpuCase cases[] = {
        {"SSE2 and AVX2", 7, true, true, true, true, true},
        {"SSE2 without AVX2", 7, true, false, true, false, true},
        {"AVX2 but the system does not save AVX state", 7, true, true, false, false, true},
        {"highest leaf below 7", 6, true, true, true, false, true},
        {"only leaf 0", 0, true, true, true, false, false},
        {"neither", 13, false, false, true, false, false},
    };
    for (const CpuCase& cc : cases) {
        std::map<uint32_t, int> asked;
        const sonmarix::CpuidQuery cpuid = [&](uint32_t leaf, uint32_t subleaf) {
            ++asked[leaf];
            // With a highest leaf of 6, asking leaf 7 at all is an error, whatever the registers
            // hold.
            EXPECT_LE(leaf, cc.maxLeaf) << cc.name << ": asked leaf " << leaf;
            EXPECT_EQ(subleaf, 0u);
            sonmarix::CpuidRegisters r;
            // Bits of neighbouring features set everywhere, so that only the right bit can decide.
            r.eax = leaf == 0 ? cc.maxLeaf : 0xFFFFFFFFu;
            r.ebx = leaf == 7 ? (cc.avx2 ? 0xFFFFFFFFu : ~(1u << 5)) : 0xFFFFFFFFu;
            r.ecx = 0xFFFFFFFFu;
            r.edx = leaf == 1 ? (cc.sse2 ? 0xFFFFFFFFu : ~(1u << 26)) : 0xFFFFFFFFu;
            return r;
        };
        const sonmarix::VectorSupport s = sonmarix::detectVectorSupport(cpuid, cc.osAvx);
        EXPECT_EQ(s.useAvx2, cc.expectAvx2) << cc.name;
        EXPECT_EQ(s.useSse2, cc.expectSse2) << cc.name;
        EXPECT_EQ(asked[0], 1) << cc.name;
    }
}

TEST(OperatingSystemCheck, FailureIsReportedOnStandardOutputOnly) {
    testing::internal::CaptureStdout();
    sonmarix::checkOperatingSystem([] { return false; });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    sonmarix::checkOperatingSystem([] { return true; });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error Detecting Operating System.\nDefaulting to 32-bit OS.\n\n");
}

TEST(SocketStartup, CleanUpsMatchStartUpsAndNeverGoBelowZero) {
    const int before = sonmarix::socketStartupCount();
    EXPECT_EQ(sonmarix::socketStartup(), before + 1);
    EXPECT_EQ(sonmarix::socketStartup(), before + 2);
    EXPECT_EQ(sonmarix::socketCleanup(), before + 1);
    EXPECT_EQ(sonmarix::socketCleanup(), before);
    // Empties the count to reach the lower bound, then the loop at the end restores the start-ups
    // that were there before.
    while (sonmarix::socketStartupCount() > 0) {
        sonmarix::socketCleanup();
    }
    EXPECT_EQ(sonmarix::socketCleanup(), 0);
    for (int i = 0; i < before; ++i) {
        sonmarix::socketStartup();
    }
}

}  // namespace
