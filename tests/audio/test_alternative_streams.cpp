#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "audio/FakeSoundcardStream.h"
#include "audio/JitterCorrectedSoundcardStream.h"
#include "platform/Clock.h"

namespace {

using audiotest::CapturedConfig;

constexpr uint32_t kStreamRate = 192000;
constexpr unsigned long kFrames = 1024;

TEST(RunningAverage, WeightsSkipsAndReciprocals) {
    RunningAverage plain(false, 0.5, 1.0, 2);
    plain.add(100.0);  // skipped
    plain.add(100.0);  // skipped
    EXPECT_EQ(plain.value(), 0.0) << "no weight yet";
    plain.add(2.0);
    plain.add(4.0);
    // Weights 0.5 and 1: (2 * 0.5 + 4) / 1.5.
    EXPECT_DOUBLE_EQ(plain.value(), 5.0 / 1.5);

    // The reciprocal average of rates 2 and 4 with equal weight is their harmonic mean; a 0 is dropped.
    RunningAverage rates(true, 1.0, 1.0, 0);
    rates.add(2.0);
    rates.add(0.0);
    rates.add(4.0);
    EXPECT_DOUBLE_EQ(rates.value(), 2.0 / (0.5 + 0.25));
}

// Drives the stream's callback as PortAudio would: buffer times from a device clock at `deviceRate`, plus
// optional jitter on the reported times.
class JitterStreamTest : public ::testing::Test {
protected:
    JitterStreamTest() : stream(config.get(), 0, 1, kStreamRate, StreamDirection::Duplex) {
        stream.running.store(true);
        stream.isFirstCallback.store(true);
        stream.setCallback([this](const float*, float*, unsigned long) {
            ++clientCalls;
            return int64_t{0};
        });
    }

    // One callback of `frames` frames whose buffers truly start at trueTime; returns PortAudio's result.
    int callback(double reportedOutput, double reportedInput, unsigned long frames = kFrames) {
        PaStreamCallbackTimeInfo info{};
        info.outputBufferDacTime = reportedOutput;
        info.inputBufferAdcTime = reportedInput;
        return stream.onPortAudioCallback(in.data(), out.data(), frames, &info, 0);
    }
    // Runs `count` callbacks of a device at deviceRate from device time `from`; returns the time after them.
    double run(double from, double deviceRate, int count) {
        double t = from;
        for (int i = 0; i < count; ++i) {
            callback(t, t - 0.002);
            t += static_cast<double>(kFrames) / deviceRate;
        }
        return t;
    }

    CapturedConfig config;
    JitterCorrectedSoundcardStream stream;
    std::vector<float> in = std::vector<float>(kFrames);
    std::vector<float> out = std::vector<float>(kFrames);
    int clientCalls = 0;
};

TEST_F(JitterStreamTest, MeasuresTheDeviceRatesAndRunsTheClientAsTheBaseDoes) {
    const double deviceRate = kStreamRate * (1.0 + 150e-6);
    const double t = run(10.0, deviceRate, 3000);
    EXPECT_EQ(clientCalls, 3000);
    EXPECT_FALSE(stream.isFirstCallback.load());
    EXPECT_NEAR(stream.outputRate(), deviceRate, 0.01);
    EXPECT_NEAR(stream.inputRate(), deviceRate, 0.01);
    // Exact stamps: the corrected times are the buffer times.
    const double last = t - static_cast<double>(kFrames) / deviceRate;
    EXPECT_NEAR(stream.correctedOutputTime(), last, 1e-6);
    EXPECT_NEAR(stream.correctedInputTime(), last - 0.002, 1e-6);
    EXPECT_EQ(callback(t, t), paContinue);
    stream.running.store(false);
    EXPECT_EQ(callback(t, t), paComplete);
}

// Stamps with up to ±0.4 ms of noise: the corrected output time follows the device's true time far closer
// than the stamps do.
TEST_F(JitterStreamTest, CorrectedTimeIsSmootherThanTheReportedStamps) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> noise(-0.0004, 0.0004);
    double rawError = 0.0;
    double correctedError = 0.0;
    int measured = 0;
    for (int i = 0; i < 6000; ++i) {
        const double truth = 5.0 + i * static_cast<double>(kFrames) / kStreamRate;
        callback(truth + noise(rng), truth + noise(rng));
        if (i >= 3000) {
            rawError += 0.0004 * 0.0004 / 3.0;  // variance of the uniform noise
            correctedError += (stream.correctedOutputTime() - truth) * (stream.correctedOutputTime() - truth);
            ++measured;
        }
    }
    EXPECT_NEAR(stream.outputRate(), kStreamRate, 0.001 * kStreamRate);
    EXPECT_LT(std::sqrt(correctedError / measured), 0.25 * std::sqrt(rawError / measured));
}

// An input clock off by 1 Hz is reported once as critical, and once as fine when it comes back.
TEST_F(JitterStreamTest, InputRateWarningIsGivenOnceEachWay) {
    double t = run(1.0, kStreamRate + 1.0, 400);
    ASSERT_TRUE(stream.inputRateBad());
    t = run(t, kStreamRate + 1.0, 400);
    t = run(t, kStreamRate, 4000);
    EXPECT_FALSE(stream.inputRateBad());
    ASSERT_TRUE(config.waitForLine("this is OK"));
    EXPECT_EQ(config.count("Input sample rate deviates too much, measured rate is"), 1);
    EXPECT_EQ(config.count("instead of 192000Hz"), 1);
    EXPECT_EQ(config.count("Measured sample rate is now"), 1);
    int critical = 0;
    for (const auto& record : config.capture->captured()) {
        critical += std::string(record.text).find("deviates") != std::string::npos &&
                    record.level == SonmarixLogger::kCritical;
    }
    EXPECT_EQ(critical, 1);
}

// A callback of no frames adds no rate sample and keeps the last buffer time: a stray stamp in it
// disturbs nothing.
TEST_F(JitterStreamTest, ZeroFrameCallbackLeavesTheMeasurementAlone) {
    double t = run(2.0, kStreamRate, 500);
    const double outputRate = stream.outputRate();
    const double inputRate = stream.inputRate();
    callback(t + 7.0, t - 7.0, 0);
    EXPECT_EQ(stream.outputRate(), outputRate);
    EXPECT_EQ(stream.inputRate(), inputRate);
    run(t, kStreamRate, 1);
    EXPECT_NEAR(stream.outputRate(), kStreamRate, 1e-3);
    EXPECT_NEAR(stream.inputRate(), kStreamRate, 1e-3);
    EXPECT_FALSE(stream.inputRateBad());
    EXPECT_EQ(clientCalls, 502);
}

// A clock the test moves: sleeping advances it, and the client may make a call late.
struct FakeClock {
    int64_t now = 0;
    int sleeps = 0;
    FakeSoundcardStream::Pacing pacing() {
        return {[this] { return now; }, [this](int64_t ns) {
                    ++sleeps;
                    now += ns;
                }};
    }
};

TEST(FakeSoundcardStream, PacesTheClientAt187AndAHalfCallsPerSecondAndCatchesUp) {
    CapturedConfig config;
    FakeClock clock;
    FakeSoundcardStream stream(config.get(), 1, kStreamRate, clock.pacing());
    constexpr int kCalls = 375;  // two seconds
    std::vector<int> sleepsBefore;
    bool sameBuffer = true;
    bool firstClear = true;
    stream.setCallback([&](const float* input, float* output, unsigned long frames) {
        sameBuffer = sameBuffer && input == output && frames == FakeSoundcardStream::kFramesPerCall;
        firstClear = firstClear && (sleepsBefore.size() > 0 || output[0] == 0.0f);
        output[0] = 1.0f;
        sleepsBefore.push_back(clock.sleeps);
        if (sleepsBefore.size() == 100) {
            clock.now += 50'000'000;  // a call that took 50 ms
        }
        if (sleepsBefore.size() == kCalls) {
            stream.stop();  // from the stream's own thread: only asks it to end
        }
        return int64_t{0};
    });
    stream.start();
    ASSERT_TRUE(audiotest::waitUntil([&] { return !stream.running.load(); }));
    stream.stop();
    ASSERT_EQ(sleepsBefore.size(), static_cast<size_t>(kCalls));
    EXPECT_TRUE(sameBuffer);
    EXPECT_TRUE(firstClear);
    // 375 calls of 1,024 frames are two seconds: the clock ends there to the truncated nanosecond.
    EXPECT_NEAR(static_cast<double>(clock.now), 2e9, 1000.0);
    // The 50 ms late call and the eight after it go on without sleeping (9 * 5.33 ms = 48 ms made up);
    // the ninth after it is due ahead of the clock again.
    EXPECT_EQ(sleepsBefore[99], 99);
    for (int i = 100; i < 109; ++i) {
        EXPECT_EQ(sleepsBefore[static_cast<size_t>(i)], 99) << i;
    }
    EXPECT_EQ(sleepsBefore[109], 100);
    ASSERT_TRUE(config.waitForLine("THIS IS FOR DEBUGGING PURPOSES ONLY."));
    EXPECT_EQ(config.count("Running fake soundcard - you won't hear any audio."), 1);
}

TEST(FakeSoundcardStream, RunsOnTheRealClockAndStopsCleanly) {
    CapturedConfig config;
    FakeSoundcardStream stream(config.get(), 2, kStreamRate);
    std::atomic<int> calls{0};
    stream.setCallback([&](const float*, float* output, unsigned long frames) {
        std::fill(output, output + frames * 2, 0.25f);  // two channels fit
        calls.fetch_add(1);
        return int64_t{0};
    });
    stream.start();
    EXPECT_TRUE(stream.enabled);
    ASSERT_TRUE(audiotest::waitUntil([&] { return calls.load() >= 5; }));
    const int64_t stamp = stream.lastCallbackNs.load();
    EXPECT_GT(stamp, 0);
    stream.stop();
    const int after = calls.load();
    EXPECT_FALSE(stream.running.load());
    EXPECT_FALSE(stream.enabled);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.load(), after) << "no call after stop";

    FakeSoundcardStream silent(config.get(), 1, 0);
    silent.start();
    EXPECT_FALSE(silent.running.load()) << "a stream without a rate cannot be paced";
}

// A glitch PortAudio reports with one callback reaches the client as a hiccup on the next callback (the
// client of the glitched one has already run), and on that one only; each glitch is logged with its kind
// and the time of its callback on the decoder's clock, which goes on while the library's stream time
// stands still (as it did across a JACK card's xruns). A card that only plays has no input: the input
// glitch the library reports for it is said as what it is for that card, its output running dry. The
// jitter-corrected stream runs the same callback path.
TEST(SoundcardGlitches, AFlagOnOneCallbackIsAHiccupOnTheNext) {
    struct Case {
        bool jitterCorrected;
        StreamDirection direction;
        PaStreamCallbackFlags flag;
        const char* line;
    };
    const Case cases[] = {
        {false, StreamDirection::Duplex, paInputOverflow, "Soundcard input overflow detected @ "},
        {false, StreamDirection::Duplex, paInputUnderflow, "Soundcard input underflow detected @ "},
        {false, StreamDirection::Duplex, paOutputOverflow, "Soundcard output overflow detected @ "},
        {false, StreamDirection::Duplex, paOutputUnderflow, "Soundcard output underflow detected @ "},
        {true, StreamDirection::Duplex, paOutputUnderflow, "Soundcard output underflow detected @ "},
        {false, StreamDirection::Output, paInputOverflow, "Soundcard output underflow detected @ "},
        {false, StreamDirection::Output, paInputUnderflow, "Soundcard output underflow detected @ "},
        {false, StreamDirection::Output, paInputOverflow | paOutputUnderflow, "Soundcard output underflow detected @ "},
        {true, StreamDirection::Output, paInputOverflow, "Soundcard output underflow detected @ "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.line << c.flag << (c.direction == StreamDirection::Output ? ", output only" : "")
                                        << (c.jitterCorrected ? ", jitter-corrected" : ""));
        CapturedConfig config;
        std::unique_ptr<PortAudioSoundcardStream> stream;
        if (c.jitterCorrected) {
            stream = std::make_unique<JitterCorrectedSoundcardStream>(config.get(), 0, 1, kStreamRate, c.direction);
        } else {
            stream = std::make_unique<PortAudioSoundcardStream>(config.get(), 0, 1, kStreamRate, c.direction);
        }
        stream->running.store(true);
        std::vector<bool> seen;
        stream->setCallback([&](const float*, float*, unsigned long) {
            seen.push_back(stream->hasHadHickup.load());
            return int64_t{0};
        });
        std::vector<float> in(kFrames);
        std::vector<float> out(kFrames);
        PaStreamCallbackTimeInfo info{};
        info.currentTime = 2.5;
        std::vector<double> glitchedAt;  // seconds on the decoder's clock around each glitched callback
        for (PaStreamCallbackFlags flags : {PaStreamCallbackFlags{0}, c.flag, PaStreamCallbackFlags{0}, c.flag,
                                            PaStreamCallbackFlags{0}}) {
            info.outputBufferDacTime += 0.005;
            info.inputBufferAdcTime += 0.005;
            if (flags != 0) {
                // The clock's resolution is finer than the three decimals shown: the callbacks lie apart.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                glitchedAt.push_back(static_cast<double>(platform::monotonicNanos()) / 1e9);
            }
            stream->onPortAudioCallback(in.data(), out.data(), kFrames, &info, flags);
            if (flags != 0) {
                glitchedAt.push_back(static_cast<double>(platform::monotonicNanos()) / 1e9);
            }
        }
        EXPECT_EQ(seen, (std::vector<bool>{false, false, true, false, true}));
        ASSERT_TRUE(config.waitForLine(c.line, 10000, 2));
        EXPECT_EQ(config.count("detected @"), 2) << config.dump();
        std::vector<double> said;
        for (const std::string& line : config.lines()) {
            const size_t at = line.find(c.line);
            if (at != std::string::npos) {
                said.push_back(std::stod(line.substr(at + std::strlen(c.line))));
                EXPECT_NE(line.find(" s", at + std::strlen(c.line)), std::string::npos) << line;
            }
        }
        ASSERT_EQ(said.size(), 2U);
        for (size_t i = 0; i < said.size(); ++i) {
            EXPECT_GE(said[i], glitchedAt[2 * i] - 0.001) << i;
            EXPECT_LE(said[i], glitchedAt[2 * i + 1] + 0.001) << i;
        }
        EXPECT_GT(said[1], said[0]);
    }
}

// A callback that is still running when its stream goes (the close of a dead sound server did not come
// back, or the library could not join its thread): the stream's teardown waits for it, so that neither the
// stream nor what its callback uses goes while it runs.
TEST(SoundcardTeardown, WaitsForACallbackThatIsStillRunning) {
    CapturedConfig config;
    auto stream = std::make_unique<PortAudioSoundcardStream>(config.get(), 0, 1, kStreamRate, StreamDirection::Output);
    stream->running.store(true);
    auto played = std::make_unique<std::vector<float>>(kFrames);
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    stream->setCallback([&, target = played.get()](const float*, float* out, unsigned long frames) {
        entered.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::copy(out, out + frames, target->begin());
        returned.store(true);
        return int64_t{0};
    });
    std::vector<float> out(kFrames, 0.25f);
    PaStreamCallbackTimeInfo info{};
    std::thread library([&, userData = stream.get()] {
        portAudioStreamCallback(nullptr, out.data(), kFrames, &info, 0, userData);
    });
    while (!entered.load()) {
        std::this_thread::yield();
    }
    stream.reset();
    EXPECT_TRUE(returned.load()) << "the stream went while its callback ran";
    played.reset();
    library.join();
}

}  // namespace
