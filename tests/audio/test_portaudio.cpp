#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "JackRecorder.h"
#include "audio/FmOutputChain.h"
#include "audio/PortaudioWrapper.h"
#include "audio/SoundcardLister.h"
#include "audio/SoundcardStream.h"

namespace {

using audiotest::AlsaNullConfig;
using audiotest::CapturedConfig;
using audiotest::FakeSampleSource;
using audiotest::JackDummyServer;
using audiotest::JackRecorder;
using audiotest::waitUntil;

// PortAudio reads the sound servers and the ALSA configuration when it initialises: each test sets its
// environment up and then re-initialises PortAudio (nothing is open between tests, so that is a real
// re-initialisation).
void reinitializeFor(SonmarixInstanceConfig* config) {
    PortaudioWrapper::instance().attachConfig(config);
    PortaudioWrapper::instance().reinitialize();
}

constexpr const char* kJackCard = "system (JACK Audio Connection Kit)";

int findDevice(const std::vector<SoundcardEntry>& list, const std::string& label) {
    for (const auto& entry : list) {
        if (entry.label == label) {
            return entry.id;
        }
    }
    return -1;
}

class PortAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No JACK server and no ALSA card unless the test makes one.
        setenv("JACK_DEFAULT_SERVER", "sonmarix-none", 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        unsetenv("ALSA_CONFIG_PATH");
        config->runtime.streamRetrySeconds.store(0.05f);
        config->runtime.callbackWatchdogSeconds.store(0.5f);
        // A sanitizer build on a loaded machine takes more than the decoder's bound for one library call to
        // initialise PortAudio (every ALSA card looked at, a client of the JACK server opened) or to stop a
        // JACK stream; these tests are not about that bound.
        PortaudioWrapper::instance().setCallTimeoutMs(30000);
    }
    void TearDown() override {
        PortaudioWrapper::instance().setCallTimeoutMs(PortaudioWrapper::kDefaultCallTimeoutMs);
        PortaudioWrapper::instance().attachConfig(nullptr);
    }

    CapturedConfig config;
};

TEST_F(PortAudioTest, WithoutSoundCardsTheListIsEmptyAndThereIsNoDefault) {
    reinitializeFor(config.get());
    SoundcardLister lister(config.get());
    EXPECT_TRUE(lister.listSoundcards(SoundcardLister::kOutput).empty());
    EXPECT_FALSE(lister.wasCutShort()) << "the library answered: there are no cards";
    EXPECT_TRUE(lister.listSoundcards(SoundcardLister::kInput).empty());
    EXPECT_EQ(lister.findDefaultOutputDevice(), -1);
    EXPECT_TRUE(config.waitForLine("Unknown audio device -1"));
    EXPECT_EQ(PortaudioWrapper::instance().getDeviceInfo(9999), nullptr);
    EXPECT_EQ(PortaudioWrapper::instance().getHostApiInfo(9999), nullptr);
    EXPECT_EQ(PortaudioWrapper::instance().postRawCode(77), 0) << "an unknown code only clears the slot";
}

// A stream without a device opens nothing and fails nothing in a loop; naming a device later opens it.
TEST_F(PortAudioTest, StreamWithoutDeviceStaysClosedQuietly) {
    reinitializeFor(config.get());
    PortAudioSoundcardStream stream(config.get(), -1, 1, 192000, StreamDirection::Output);
    stream.start();
    EXPECT_TRUE(stream.enabled);
    EXPECT_FALSE(stream.hasSupervisor());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stream.stop();
    EXPECT_TRUE(config.waitForLine("No sound card is chosen for this output"));
    EXPECT_EQ(config.count("Failed to open soundcard"), 0);
    EXPECT_TRUE(config.list.taken().empty());
}

// What the library answers in full. On a loaded machine a format check on the null device can outlast
// even its long bound: the answer is then cut short and the next calls are refused until the late one is
// back. The decoder lists again later; so does the test, which is about the list, not about that bound.
template <typename Ask>
auto askUntilAnswered(CapturedConfig& config, Ask ask) {
    for (int attempt = 1;; ++attempt) {
        const uint64_t unansweredBefore = PortaudioWrapper::unansweredOnThisThread();
        const int returnedLate = config.count("returned late: requests are served again");
        auto answer = ask();
        if (PortaudioWrapper::unansweredOnThisThread() == unansweredBefore || attempt == 3) {
            return answer;
        }
        std::cout << "a library call was not answered in time (attempt " << attempt << "): asking again\n";
        config.waitForLine("returned late: requests are served again", 300000, returnedLate + 1);
    }
}

TEST_F(PortAudioTest, DeviceListOnAnAlsaNullDevice) {
    AlsaNullConfig alsa;
    reinitializeFor(config.get());
    SoundcardLister lister(config.get());
    const auto outputs = askUntilAnswered(config, [&] { return lister.listSoundcards(SoundcardLister::kOutput); });
    const int id = findDevice(outputs, "sonmarixnull (ALSA)");
    ASSERT_GE(id, 0);
    for (const auto& entry : outputs) {
        EXPECT_EQ(entry.name, entry.label);
    }
    EXPECT_GE(findDevice(askUntilAnswered(config, [&] { return lister.listSoundcards(SoundcardLister::kInput); }),
                         "sonmarixnull (ALSA)"),
              0);
    EXPECT_GE(askUntilAnswered(config, [&] { return lister.findDefaultOutputDevice(); }), 0);

    // A stream plays into it: ALSA devices get 4,096-frame buffers.
    auto source = std::make_shared<FakeSampleSource>();
    FmOutputChain chain = buildFmOutputChain(id, false, *config, source);
    chain.stream->start();
    chain.output->start();
    EXPECT_TRUE(waitUntil([&] { return source->taken.load() > 50000; }));
    chain.stream->stop();
    chain.output->stop();
    EXPECT_TRUE(config.waitForLine("Opening output device #" + std::to_string(id) + " (\"sonmarixnull\" @ ALSA)"));
    EXPECT_LE(source->largestRequest.load(), MpxSampleSource::kMaxRequest);
}

TEST_F(PortAudioTest, DeviceListOnJackDummyAndAStreamPullingAFakeSource) {
    // Synchronous, with long periods: the dummy card then keeps its rate on a busy machine.
    JackDummyServer server("list", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    PortaudioWrapper::instance().attachConfig(config.get());
    const audiotest::ListedCard card = audiotest::waitForListedCard(config.get(), kJackCard);
    const int id = card.device;
    ASSERT_GE(id, 0) << card.describe() << "\n" << config.dump() << server.logTail();
    EXPECT_EQ(SoundcardLister(config.get()).findDefaultOutputDevice(), id);

    auto source = std::make_shared<FakeSampleSource>(1000.0);
    FmOutputChain chain = buildFmOutputChain(id, false, *config, source);
    chain.stream->start();
    chain.output->start();
    ASSERT_TRUE(config.waitForLine("Successfully opened sound card", 30000));
    // The recorder records from its start, silence until it is connected, which on a loaded machine takes
    // seconds: the part judged is the 160,000 frames and more from the connection to the stop.
    JackRecorder recorder(server.name, 192000 * 40);
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(waitUntil([&] { return recorder.connectFrom("PortAudio"); }, 30000));
    const size_t connectedAt = recorder.framesRecorded();
    ASSERT_TRUE(waitUntil([&] { return recorder.framesRecorded() >= connectedAt + 160000; }, 30000))
        << recorder.framesRecorded() - connectedAt << " frames recorded since the connection";
    // The recorder records on while the stream stops, silence once it has, for as long as the stop takes
    // (on a loaded machine a quarter of a second and more): what it holds now is all the stream played.
    const size_t n = recorder.framesRecorded();
    chain.stream->stop();
    chain.output->stop();

    EXPECT_LE(source->largestRequest.load(), MpxSampleSource::kMaxRequest);
    // The recording is the source's 1 kHz sine at amplitude 0.5 (step 1: unmeasured speeds, half-full
    // buffer). Judged per 1,024 frames: their level and their zero crossings. A loaded machine (sanitizers)
    // may make a cycle late now and then: the frames within a period of an xrun the server reported are
    // not judged, and nearly all the others must be right.
    const auto& s = recorder.samples();
    size_t start = connectedAt;
    while (start < n && std::fabs(s[start]) < 1e-6f) {
        ++start;  // silence before the connection
    }
    int periods = 0;
    int good = 0;
    int spoiled = 0;
    for (size_t p = start + 1024; p + 1024 <= n; p += 1024) {
        if (recorder.xrunsBetween(p > 8192 ? p - 8192 : 0, p + 1024 + 8192) > 0) {
            ++spoiled;
            continue;
        }
        double energy = 0.0;
        int crossings = 0;
        for (size_t i = p; i < p + 1024; ++i) {
            energy += static_cast<double>(s[i]) * static_cast<double>(s[i]);
            crossings += (s[i - 1] < 0.0f) != (s[i] < 0.0f) ? 1 : 0;
        }
        const double rms = std::sqrt(energy / 1024.0);
        ++periods;
        good += std::fabs(rms - 0.5 / std::sqrt(2.0)) < 0.02 && crossings >= 10 && crossings <= 12 ? 1 : 0;
    }
    std::printf("%d stretches of 1,024 frames judged, %d left out around xruns; %s\n", periods, spoiled,
                recorder.run().describe().c_str());
    ASSERT_GT(periods, 30);
    EXPECT_GE(good, periods * 8 / 10) << good << " of " << periods << " stretches hold the sine";

    // The stop side: the finished report, then the close, then the supervisor's end.
    ASSERT_TRUE(config.waitForLine("Soundcard callback loop stopped"));
    const auto lines = config.lines();
    auto at = [&](const std::string& part) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }) -
               lines.begin();
    };
    EXPECT_LT(at("Soundcard callback stopped"), at("Closing soundcard stream..."));
    EXPECT_LT(at("Closing soundcard stream..."), at("Soundcard callback loop stopped"));
}

// The server stalls (SIGSTOP): the callbacks stop, the watchdog fires, and once the server runs again the
// supervisor has closed and reopened the stream, which plays on.
TEST_F(PortAudioTest, SupervisorReopensAfterTheCallbacksStop) {
    JackDummyServer server("stall", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    PortaudioWrapper::instance().attachConfig(config.get());
    const audiotest::ListedCard card = audiotest::waitForListedCard(config.get(), kJackCard);
    const int id = card.device;
    ASSERT_GE(id, 0) << card.describe() << "\n" << config.dump() << server.logTail();
    auto source = std::make_shared<FakeSampleSource>();
    FmOutputChain chain = buildFmOutputChain(id, false, *config, source);
    chain.stream->start();
    chain.output->start();
    ASSERT_TRUE(config.waitForLine("Successfully opened sound card", 30000)) << config.dump();
    ASSERT_TRUE(waitUntil([&] { return source->taken.load() > 20000; }));

    ASSERT_TRUE(server.stall()) << "the sound server did not stop";
    const bool fired = config.waitForLine("Audio callback watchdog timeout. No data flow detected for", 10000);
    server.resume();
    ASSERT_TRUE(fired) << config.dump();
    ASSERT_TRUE(config.waitForLine("Successfully opened sound card", 20000, 2)) << config.dump();
    const int64_t before = source->taken.load();
    EXPECT_TRUE(waitUntil([&] { return source->taken.load() > before + 20000; }));
    chain.stream->stop();
    chain.output->stop();
    EXPECT_TRUE(config.list.contains("lost: it has stopped taking samples (none for "));
    EXPECT_TRUE(config.waitForLine("Closing soundcard stream...", 5000, 2));
}

// After four failed opens the library is initialised again and the attempts go on, in one numbering
// with those before: the log counts the card's failures, not the library's initialisations.
TEST_F(PortAudioTest, FourFailedOpensReinitialiseAndTheAttemptsGoOn) {
    reinitializeFor(config.get());
    PortAudioSoundcardStream stream(config.get(), 57, 1, 192000, StreamDirection::Output);
    stream.start();
    ASSERT_TRUE(config.waitForLine("Failed to open soundcard after 8 attempts", 20000)) << config.dump();
    stream.stop();
    for (int attempt = 1; attempt <= 8; ++attempt) {
        EXPECT_EQ(config.count("Failed to open soundcard - attempt #" + std::to_string(attempt) + "\n"), 1) << attempt;
    }
    EXPECT_EQ(config.count("Failed to open soundcard after 4 attempts"), 1);
    EXPECT_GE(config.count("Attempting to re-initialize soundcards"), 2);
    EXPECT_GE(config.count("Invalid device index for output: 57"), 1);
    EXPECT_TRUE(config.waitForLine("Soundcard callback loop stopped"));
    EXPECT_EQ(config.count("Soundcard callback stopped"), 0);
    EXPECT_FALSE(stream.hasSupervisor());
    stream.stop();  // twice: harmless
}

// A listing that a call the library did not answer in time cut short says so, unlike one that found no
// cards: the server stalls (SIGSTOP) while a stream is opened on it, the open waits on it past its bound,
// and the listing after it is refused. Once the late call is back, a listing is answered again.
TEST_F(PortAudioTest, AListingCutShortByACallThatDidNotReturnSaysSo) {
    JackDummyServer server("cutshort", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    PortaudioWrapper::instance().attachConfig(config.get());
    const audiotest::ListedCard card = audiotest::waitForListedCard(config.get(), kJackCard);
    const int id = card.device;
    ASSERT_GE(id, 0) << card.describe() << "\n" << config.dump() << server.logTail();
    SoundcardLister lister(config.get());

    PortaudioWrapper& pa = PortaudioWrapper::instance();
    PaStreamParameters output{};
    output.device = id;
    output.channelCount = 1;
    output.sampleFormat = paFloat32;
    PaStreamCallback* silence = [](const void*, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                                   PaStreamCallbackFlags, void*) {
        std::fill_n(static_cast<float*>(out), frames, 0.0f);
        return static_cast<int>(paContinue);
    };
    PaError opened = paNoError;
    std::vector<SoundcardEntry> refused;
    bool cutShort = false;
    {
        ASSERT_TRUE(server.stall()) << "the sound server did not stop";
        // The server runs on, whatever fails below.
        struct Resume {
            pid_t pid;
            ~Resume() { ::kill(pid, SIGCONT); }
        } resume{server.pid};
        pa.setCallTimeoutMs(300);
        PaStream* stream = nullptr;
        opened = pa.openStream(&stream, nullptr, &output, 192000.0, 1024, paNoFlag, silence, nullptr);
        refused = lister.listSoundcards(SoundcardLister::kOutput);
        cutShort = lister.wasCutShort();
    }
    ASSERT_EQ(opened, paTimedOut) << "the open did not wait on the stalled server";
    EXPECT_TRUE(refused.empty());
    EXPECT_TRUE(cutShort);

    ASSERT_TRUE(config.waitForLine("returned late: requests are served again", 30000)) << config.dump();
    pa.setCallTimeoutMs(30000);
    EXPECT_GE(findDevice(lister.listSoundcards(SoundcardLister::kOutput), kJackCard), 0);
    EXPECT_FALSE(lister.wasCutShort()) << config.dump();
}

// A caller that gives up on a re-initialisation hung on a stalled sound server has its answer within its
// bound. The initialisation holds the wrapper's configuration while it runs, and the caller's report of the
// late call used to wait for that, until the server ran again.
TEST_F(PortAudioTest, ACallerThatGivesUpOnAHungInitialisationReturnsWithinItsBound) {
    JackDummyServer server("hunginit", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    reinitializeFor(config.get());
    PortaudioWrapper& pa = PortaudioWrapper::instance();
    constexpr auto kStalled = std::chrono::seconds(8);
    ASSERT_TRUE(server.stall()) << "the sound server did not stop";
    std::thread resume([&] {
        std::this_thread::sleep_for(kStalled);
        server.resume();
    });
    pa.setCallTimeoutMs(300);
    const auto begun = std::chrono::steady_clock::now();
    const bool initialised = pa.reinitialize();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    resume.join();
    EXPECT_FALSE(initialised);
    EXPECT_TRUE(config.waitForLine("did not return within 300 ms", 1000)) << config.dump();
    // 0.3 s and the wait's slices; a caller held until the server ran again waited 8 s.
    EXPECT_LT(waited, 4.0) << "the caller waited for the stalled server";
    ASSERT_TRUE(config.waitForLine("returned late: requests are served again", 30000)) << config.dump();
    pa.setCallTimeoutMs(30000);
    const audiotest::ListedCard card = audiotest::waitForListedCard(config.get(), kJackCard);
    EXPECT_GE(card.device, 0) << card.describe() << "\n" << config.dump();
}

// The initialisation that ends every test of the sound library holds no JACK client: the environment still
// names the test's server, and a server may run under that name again by then (another test program took
// the pooled name the test gave back). Had PortAudio joined it, its client would be freed by this process's
// next recorder once that server went, and a later re-initialisation would end the freed client.
TEST_F(PortAudioTest, TheInitialisationAtATestsEndJoinsNoServerOfTheNameTheTestLeft) {
    JackDummyServer server("testend", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    audiotest::SoundLibraryTestEnd testEnd;
    testEnd.OnTestStart(*::testing::UnitTest::GetInstance()->current_test_info());
    const audiotest::ListedCard before = audiotest::waitForListedCard(config.get(), kJackCard);
    ASSERT_GE(before.device, 0) << before.describe() << "\n" << config.dump();
    // The test's server goes and a server of its name comes, as another program's would.
    server.stop();
    ASSERT_TRUE(server.start()) << "jackd did not come up again: " << server.logTail();
    testEnd.OnTestEnd(*::testing::UnitTest::GetInstance()->current_test_info());
    PortaudioWrapper& pa = PortaudioWrapper::instance();
    const int count = pa.getDeviceCount();
    ASSERT_GE(count, 0) << "the library did not answer after the test's end";
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* device = pa.getDeviceInfo(i);
        const PaHostApiInfo* hostApi = device != nullptr ? pa.getHostApiInfo(device->hostApi) : nullptr;
        ASSERT_NE(hostApi, nullptr) << "device #" << i;
        EXPECT_NE(hostApi->type, paJACK) << "device #" << i << " \"" << device->name << "\" of the server "
                                         << server.name << ", which the test's end joined";
    }
    EXPECT_STREQ(std::getenv("JACK_DEFAULT_SERVER"), server.name.c_str()) << "the test's environment is given back";
}

// Callers on several threads are served one at a time, each with its own answer.
TEST_F(PortAudioTest, ConcurrentRequestsGetTheirOwnResults) {
    AlsaNullConfig alsa;
    reinitializeFor(config.get());
    PortaudioWrapper& pa = PortaudioWrapper::instance();
    const int count = pa.getDeviceCount();
    ASSERT_GT(count, 0);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if ((t + i) % 2 == 0) {
                    wrong += pa.getDeviceCount() != count ? 1 : 0;
                } else {
                    const PaDeviceInfo* info = pa.getDeviceInfo(0);
                    wrong += info == nullptr || info->name == nullptr ? 1 : 0;
                    wrong += pa.getDeviceInfo(count + 5) != nullptr ? 1 : 0;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// After the worker has ended (process exit) a request fails at once instead of waiting for ever.
TEST(PortAudioWorkerEnd, RequestsAfterTheEndFailAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            PortaudioWrapper& pa = PortaudioWrapper::instance();
            (void)pa.getDeviceCount();
            pa.shutDown();
            const bool failed = pa.getDeviceCount() == paNotInitialized && pa.getDeviceInfo(0) == nullptr &&
                                pa.hasEnded();
            std::_Exit(failed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
