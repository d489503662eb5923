#include <gtest/gtest.h>
#include <jack/jack.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "audio/PortaudioWrapper.h"
#include "audio/SoundcardLister.h"
#include "audio/SoundcardStream.h"
#include "platform/Clock.h"

namespace {

using audiotest::CapturedConfig;
using audiotest::FakeSampleSource;
using audiotest::JackDummyServer;
using audiotest::waitUntil;

// The device with that saved name, read from the device list without the lister's format checks (each of
// which costs seconds on a null PCM under AddressSanitizer).
int findDevice(SonmarixInstanceConfig*, const std::string& label) {
    PortaudioWrapper& pa = PortaudioWrapper::instance();
    const int count = pa.getDeviceCount();
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* device = pa.getDeviceInfo(i);
        const PaHostApiInfo* hostApi = device != nullptr ? pa.getHostApiInfo(device->hostApi) : nullptr;
        if (hostApi != nullptr && soundcardName(device->name, hostApi->name) == label) {
            return i;
        }
    }
    return -1;
}

// An ALSA configuration of the test's own whose null PCMs can be changed between re-initialisations, as
// cards come and go.
class AlsaCards {
public:
    AlsaCards() {
        file = (dir.path() / "asound.conf").string();
        setenv("ALSA_CONFIG_PATH", file.c_str(), 1);
        PortaudioWrapper::instance().setCallTimeoutMs(audiotest::AlsaNullConfig::kNullDeviceCallTimeoutMs);
    }
    ~AlsaCards() { unsetenv("ALSA_CONFIG_PATH"); }
    void offer(const std::vector<std::string>& names) {
        std::ofstream out(file, std::ios::trunc);
        for (const auto& name : names) {
            out << "pcm." << name << " { type null }\n";
        }
        out << "pcm.!default { type null }\n";
    }

    testsupport::TempDir dir;
    std::string file;
};

// The names of the clients that join a JACK server while it runs, as another client of the server sees them.
class JackClientWatch {
public:
    explicit JackClientWatch(const std::string& serverName) {
        jack_status_t status{};
        client = jack_client_open("sonmarix-watch", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                  &status, serverName.c_str());
        if (client != nullptr &&
            (jack_set_client_registration_callback(client, &JackClientWatch::registered, this) != 0 ||
             jack_activate(client) != 0)) {
            jack_client_close(client);
            client = nullptr;
        }
    }
    ~JackClientWatch() {
        if (client != nullptr) {
            jack_deactivate(client);
            jack_client_close(client);
        }
    }
    bool ok() const { return client != nullptr; }
    std::vector<std::string> joined() {
        std::lock_guard<std::mutex> lock(mutex);
        return names;
    }

private:
    static void registered(const char* name, int joining, void* self) {
        auto* watch = static_cast<JackClientWatch*>(self);
        if (joining != 0 && name != nullptr) {
            std::lock_guard<std::mutex> lock(watch->mutex);
            watch->names.emplace_back(name);
        }
    }

    jack_client_t* client = nullptr;
    std::mutex mutex;
    std::vector<std::string> names;
};

class CardRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("JACK_DEFAULT_SERVER", "sonmarix-none", 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        config->runtime.streamRetrySeconds.store(0.05f);
        config->runtime.callbackWatchdogSeconds.store(0.5f);
        PortaudioWrapper::instance().attachConfig(config.get());
    }
    void TearDown() override {
        PortaudioWrapper::instance().setCallTimeoutMs(PortaudioWrapper::kDefaultCallTimeoutMs);
        PortaudioWrapper::instance().attachConfig(nullptr);
    }

    // The card of the test's JACK server, once the library lists it.
    audiotest::ListedCard jackCard() {
        return audiotest::waitForListedCard(config.get(), "system (JACK Audio Connection Kit)");
    }

    bool plays(const std::shared_ptr<FakeSampleSource>& source) {
        const int64_t before = source->taken.load();
        return waitUntil([&] { return source->taken.load() > before + 50000; }, 30000);
    }

    // Starts the server and a stream on its card, and returns once the stream plays the source.
    void playOnJackCard(JackDummyServer& server, const std::shared_ptr<FakeSampleSource>& source,
                        std::unique_ptr<PortAudioSoundcardStream>& stream) {
        ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
        const audiotest::ListedCard card = jackCard();
        ASSERT_GE(card.device, 0) << card.describe() << "\n" << config.dump() << server.logTail();
        stream = audiotest::sineStream(config.get(), card.device, source);
        stream->start();
        ASSERT_TRUE(config.waitForLine("Successfully opened sound card", 30000)) << config.dump();
        ASSERT_TRUE(plays(source)) << config.dump();
    }

    CapturedConfig config;
};

// A card before ours goes away and PortAudio numbers the devices anew: the stream follows its card by
// name instead of playing into whatever now has its old number. When its own card goes, nothing is
// opened until it is back.
TEST_F(CardRecoveryTest, TheStreamFollowsItsCardByNameAcrossReinitialisations) {
    AlsaCards cards;
    cards.offer({"aaacard", "bbbcard"});
    ASSERT_TRUE(PortaudioWrapper::instance().reinitialize());
    const int first = findDevice(config.get(), "bbbcard (ALSA)");
    ASSERT_GE(first, 0);
    auto source = std::make_shared<FakeSampleSource>();
    auto stream = audiotest::sineStream(config.get(), first, source);
    stream->start();
    ASSERT_TRUE(plays(source)) << config.dump();
    stream->stop();

    cards.offer({"bbbcard"});
    ASSERT_TRUE(PortaudioWrapper::instance().reinitialize());
    const int renumbered = findDevice(config.get(), "bbbcard (ALSA)");
    ASSERT_GE(renumbered, 0);
    ASSERT_NE(renumbered, first) << "the test needs the card to move";
    stream->start();
    ASSERT_TRUE(plays(source)) << config.dump();
    EXPECT_EQ(stream->deviceIndex.load(), renumbered);
    EXPECT_TRUE(config.waitForLine("Sound card \"bbbcard (ALSA)\" is now device #" + std::to_string(renumbered)));
    EXPECT_TRUE(config.waitForLine("Opening output device #" + std::to_string(renumbered) + " (\"bbbcard\" @ ALSA)"));
    stream->stop();

    // The card itself goes: one line and one notification, nothing opened, until it is back.
    cards.offer({"aaacard"});
    ASSERT_TRUE(PortaudioWrapper::instance().reinitialize());
    const int opensBefore = config.count("Opening output device");
    stream->start();
    ASSERT_TRUE(config.waitForLine("Sound card \"bbbcard (ALSA)\" is gone: nothing is played until it is back"));
    EXPECT_TRUE(config.list.contains("Sound card \"bbbcard (ALSA)\" is gone"));
    // Several re-initialisations pass while it is missing: still one line, and no open.
    const uint64_t initialisations = PortaudioWrapper::instance().initialisationCount();
    ASSERT_TRUE(waitUntil([&] { return PortaudioWrapper::instance().initialisationCount() >= initialisations + 2; }));
    EXPECT_EQ(config.count("Opening output device"), opensBefore);
    EXPECT_EQ(config.count("is gone: nothing is played"), 1);

    cards.offer({"aaacard", "bbbcard"});
    EXPECT_TRUE(plays(source)) << config.dump();
    EXPECT_TRUE(config.waitForLine("Sound card \"bbbcard (ALSA)\" is back: playing again"));
    EXPECT_TRUE(config.list.contains("is back: playing again"));
    EXPECT_EQ(stream->deviceIndex.load(), first);
    stream->stop();
}

// A library call that does not come back (a stop on a JACK server that is frozen, so that no process
// cycle acknowledges it): its caller gets paTimedOut after the bound, later requests are refused at once
// instead of queueing behind it, and once the call returns the worker serves again.
TEST_F(CardRecoveryTest, ACallThatHangsIsBoundedAndTheWorkerServesAgainWhenItReturns) {
    JackDummyServer server("hang", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    PortaudioWrapper& pa = PortaudioWrapper::instance();
    const audiotest::ListedCard card = jackCard();
    const int id = card.device;
    ASSERT_GE(id, 0) << card.describe() << "\n" << config.dump() << server.logTail();
    auto source = std::make_shared<FakeSampleSource>();
    auto stream = audiotest::sineStream(config.get(), id, source);
    stream->start();
    ASSERT_TRUE(config.waitForLine("Successfully opened sound card", 30000)) << config.dump();
    ASSERT_TRUE(plays(source));

    pa.setCallTimeoutMs(500);
    ASSERT_TRUE(server.stall()) << "the sound server did not stop";
    // The watchdog closes the stream; the close waits for a process cycle that never comes.
    const bool bounded = config.waitForLine("did not return within 500 ms", 20000);
    EXPECT_TRUE(bounded) << config.dump();
    if (bounded) {
        EXPECT_EQ(pa.getDeviceCount(), paNotInitialized) << "refused while the call hangs";
    }
    // Stopping the stream meanwhile does not wait for the library.
    stream->stop();
    EXPECT_FALSE(stream->hasSupervisor());
    server.resume();
    EXPECT_TRUE(waitUntil([&] { return pa.getDeviceCount() > 0; }, 20000));
    EXPECT_TRUE(config.waitForLine("returned late: requests are served again"));
    stream->start();
    EXPECT_TRUE(plays(source)) << config.dump();
    stream->stop();
}

// PortAudio's JACK host unregisters a stream's ports as it closes it, just after its stop disconnected them.
// The server's latency notices for that disconnection reach the client's notification thread, which walks
// the client's own list of ports without a lock while the unregistration takes a port out of it on the
// closing thread: a test process died in the library (a read of freed memory) as its stream closed. The
// ports stay with the client instead: listed, disconnected, after the close, and the next open plays
// through the same ports under their names, with none added.
TEST_F(CardRecoveryTest, AClosedStreamsPortsStayWithItsClientAndTheNextOpenTakesThemAgain) {
    JackDummyServer server("ports", 8192, true);
    auto source = std::make_shared<FakeSampleSource>();
    std::unique_ptr<PortAudioSoundcardStream> stream;
    playOnJackCard(server, source, stream);
    if (HasFatalFailure()) {
        return;
    }
    jack_status_t status{};
    jack_client_t* const probe = jack_client_open(
        "sonmarix-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, server.name.c_str());
    ASSERT_NE(probe, nullptr) << "no client of the test's server";
    struct Close {
        jack_client_t* client;
        ~Close() { jack_client_close(client); }
    } closeProbe{probe};
    // The ports of the stream's client, and how many connections each has.
    const auto ports = [&] {
        std::vector<std::pair<std::string, int>> found;
        const char** names = jack_get_ports(probe, "^PortAudio:", nullptr, 0);
        for (int i = 0; names != nullptr && names[i] != nullptr; ++i) {
            found.emplace_back(names[i], jack_port_connected(jack_port_by_name(probe, names[i])));
        }
        jack_free(names);
        return found;
    };
    const auto playing = ports();
    ASSERT_FALSE(playing.empty()) << "the stream's client has no ports";
    stream->stop();
    const auto closed = ports();
    ASSERT_EQ(closed.size(), playing.size()) << "the ports after the close";
    for (size_t i = 0; i < closed.size(); ++i) {
        EXPECT_EQ(closed[i].first, playing[i].first);
        EXPECT_EQ(closed[i].second, 0) << closed[i].first << " still connected after the close";
    }
    stream->start();
    ASSERT_TRUE(plays(source)) << config.dump();
    const auto again = ports();
    ASSERT_EQ(again.size(), playing.size()) << "ports added by the next open: " << [&] {
        std::string all;
        for (const auto& [name, connections] : again) {
            all += name + " (" + std::to_string(connections) + ") ";
        }
        return all;
    }();
    for (size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(again[i], playing[i]);
    }
    stream->stop();
}

// From a stop on, the library gets one call bound in all: a call that hangs then is given up when that
// time is over, not a whole bound after it began, and later requests are refused at once although the
// worker is free again; a stop that is over lets the library serve again.
TEST_F(CardRecoveryTest, FromAStopOnTheLibraryGetsOneCallBoundInAll) {
    JackDummyServer server("stopbound", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    PortaudioWrapper& pa = PortaudioWrapper::instance();
    ASSERT_GE(jackCard().device, 0) << config.dump() << server.logTail();
    struct StopEnd {
        PortaudioWrapper& pa;
        JackDummyServer& server;
        ~StopEnd() {
            server.resume();
            pa.endStop();
        }
    } stopEnd{pa, server};
    constexpr int kBoundMs = 2000;
    pa.setCallTimeoutMs(kBoundMs);
    const auto stopped = std::chrono::steady_clock::now();
    pa.beginStop();
    EXPECT_GT(pa.getDeviceCount(), 0) << "served within the stop's time";
    std::this_thread::sleep_for(std::chrono::milliseconds(kBoundMs / 2));
    ASSERT_TRUE(server.stall()) << "the sound server did not stop";
    // Ends the initialisation on the frozen server: the call hangs.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(pa.reinitialize());
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_LT(answered - stopped, std::chrono::milliseconds(kBoundMs + 400))
        << "waited " << std::chrono::duration_cast<std::chrono::milliseconds>(answered - asked).count()
        << " ms for the call asked " << std::chrono::duration_cast<std::chrono::milliseconds>(asked - stopped).count()
        << " ms into the stop";
    EXPECT_TRUE(config.waitForLine("The sound server does not answer: sound library call 12 (re-initialisation)"))
        << config.dump();
    server.resume();
    ASSERT_TRUE(config.waitForLine("returned late: requests are served again", 20000)) << config.dump();
    const auto refusedFrom = std::chrono::steady_clock::now();
    EXPECT_EQ(pa.getDeviceCount(), paNotInitialized) << "served after the stop's time";
    EXPECT_LT(std::chrono::steady_clock::now() - refusedFrom, std::chrono::milliseconds(100));
    pa.endStop();
    EXPECT_TRUE(waitUntil([&] { return pa.getDeviceCount() > 0; }, 20000)) << config.dump();
}

// The sound server is frozen while the card opens: the open does not come back in time and its caller
// gives up. When the server runs again the open returns with a stream that nobody owns: it is closed at
// once, the card opens anew and plays, and once that stream stops nothing is left open (an idle
// re-initialisation, which waits while any stream is open, goes ahead).
TEST_F(CardRecoveryTest, AStreamThatOpensAfterItsCallerGaveUpIsClosed) {
    JackDummyServer server("lateopen", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    PortaudioWrapper& pa = PortaudioWrapper::instance();
    const audiotest::ListedCard card = jackCard();
    const int id = card.device;
    ASSERT_GE(id, 0) << card.describe() << "\n" << config.dump() << server.logTail();
    auto source = std::make_shared<FakeSampleSource>();
    auto stream = audiotest::sineStream(config.get(), id, source);
    pa.setCallTimeoutMs(500);
    ASSERT_TRUE(server.stall()) << "the sound server did not stop";
    stream->start();
    const bool bounded = config.waitForLine("did not return within 500 ms", 20000);
    server.resume();
    ASSERT_TRUE(bounded) << config.dump();
    ASSERT_TRUE(config.waitForLine("returned late: requests are served again", 20000)) << config.dump();
    pa.setCallTimeoutMs(PortaudioWrapper::kDefaultCallTimeoutMs);
    EXPECT_TRUE(plays(source)) << config.dump();
    stream->stop();
    // Starting the library again lists every ALSA device, which takes seconds on a loaded machine: the
    // question here is whether a stream is still open, not how fast the machine lists its devices.
    pa.setCallTimeoutMs(audiotest::AlsaNullConfig::kNullDeviceCallTimeoutMs);
    EXPECT_TRUE(pa.reinitializeWhenIdle()) << "a stream is still open: " << config.dump();
}

// PortAudio's JACK host calls every failed port registration a shortage of memory. With its server gone
// the open says that the server is not there; with the server running (here at its limit of ports) the
// library's own text stays: a real failure is not hidden behind the server.
TEST_F(CardRecoveryTest, AnOpenThatFailsSaysWhetherTheSoundServerIsThere) {
    JackDummyServer server("ports", 8192, true);
    server.serverOptions = {"--port-max", "5"};  // room for the dummy card's own four ports only
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    PortaudioWrapper& pa = PortaudioWrapper::instance();
    const audiotest::ListedCard card = jackCard();
    const int id = card.device;
    ASSERT_GE(id, 0) << card.describe() << "\n" << config.dump() << server.logTail();
    auto source = std::make_shared<FakeSampleSource>();
    auto stream = audiotest::sineStream(config.get(), id, source);
    {
        // Ended before its server is: the watch is a client of this process too.
        JackClientWatch watch(server.name);
        ASSERT_TRUE(watch.ok());
        stream->start();
        ASSERT_TRUE(config.waitForLine("Failed to open soundcard stream: Insufficient memory")) << config.dump();
        stream->stop();
        // The server was asked through PortAudio's own client: once any client of a process has lost its
        // server, libjack's next client open in the process frees every client the process has, PortAudio's
        // among them, and PortAudio's next re-initialisation would end its freed client. A client of the test
        // marks the end of what the watch is to see.
        jack_status_t status{};
        jack_client_t* marker =
            jack_client_open("sonmarix-marker", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                             &status, server.name.c_str());
        ASSERT_NE(marker, nullptr);
        jack_client_close(marker);
        ASSERT_TRUE(waitUntil([&] {
            const std::vector<std::string> names = watch.joined();
            return std::find(names.begin(), names.end(), "sonmarix-marker") != names.end();
        }));
        for (const std::string& name : watch.joined()) {
            EXPECT_TRUE(name.rfind("PortAudio", 0) == 0 || name == "sonmarix-marker")
                << "a client of the decoder's own joined the server: " << name;
        }
    }

    server.kill();
    const uint64_t initialisations = pa.initialisationCount();
    stream->start();
    EXPECT_TRUE(config.waitForLine("Failed to open soundcard stream: the sound server of this device is not there"))
        << config.dump();
    // The supervisor's re-initialisation drops the dead server's client before a server of its name starts
    // again.
    EXPECT_TRUE(waitUntil([&] { return pa.initialisationCount() > initialisations; })) << config.dump();
    stream->stop();
}

// The card's server is gone for longer than a series of attempts: the library is initialised again
// within the series, and its attempts go on in one numbering, #1, #2, … past the four after which that
// happens; the line that ends the failures counts every attempt since the card was lost.
TEST_F(CardRecoveryTest, TheLineThatEndsTheFailuresCountsTheAttemptsOfEverySeries) {
    JackDummyServer server("attempts", 8192, true);
    auto source = std::make_shared<FakeSampleSource>();
    std::unique_ptr<PortAudioSoundcardStream> stream;
    ASSERT_NO_FATAL_FAILURE(playOnJackCard(server, source, stream));
    const std::string failed = "Failed to open soundcard - attempt #";
    const size_t linesBefore = config.lines().size();

    server.kill();
    const std::string pastASeries = failed + std::to_string(PortAudioSoundcardStream::kMaxOpenAttempts + 2);
    ASSERT_TRUE(config.waitForLine(pastASeries, 30000)) << config.dump();
    ASSERT_TRUE(server.start()) << "jackd did not come back: " << server.logTail();
    ASSERT_TRUE(config.waitForLine("Successfully opened sound card", 30000, 2)) << config.dump();
    stream->stop();
    std::vector<int> numbers;
    const std::vector<std::string> lines = config.lines();
    for (size_t i = linesBefore; i < lines.size(); ++i) {
        const size_t at = lines[i].find(failed);
        if (at != std::string::npos) {
            numbers.push_back(std::atoi(lines[i].c_str() + at + failed.size()));
        }
    }
    for (size_t i = 0; i < numbers.size(); ++i) {
        EXPECT_EQ(numbers[i], static_cast<int>(i) + 1) << config.dump();
    }
    const int attempts = static_cast<int>(numbers.size()) + 1;
    EXPECT_EQ(config.count("Successfully opened sound card in " + std::to_string(attempts) + " attempts"), 1)
        << attempts << " attempts: " << config.dump();
}

// The card's server freezes for longer than the watchdog's time: the return counts the time the card was
// lost from its last samples, which it took before the freeze, not from the watchdog's verdict.
TEST_F(CardRecoveryTest, ACardLostToAFrozenServerIsLostFromItsLastSamples) {
    constexpr double kWatchdogSeconds = 2.0;
    constexpr auto kFrozen = std::chrono::milliseconds(4000);
    config->runtime.callbackWatchdogSeconds.store(static_cast<float>(kWatchdogSeconds));
    JackDummyServer server("frozenspan", 8192, true);
    struct Thaw {
        JackDummyServer& server;
        ~Thaw() { server.resume(); }
    } thaw{server};
    auto source = std::make_shared<FakeSampleSource>();
    std::unique_ptr<PortAudioSoundcardStream> stream;
    ASSERT_NO_FATAL_FAILURE(playOnJackCard(server, source, stream));

    const auto freezing = std::chrono::steady_clock::now();
    const int64_t frozenAt = platform::systemTime100ns();
    ASSERT_TRUE(server.stall()) << "the sound server did not stop";
    EXPECT_TRUE(config.waitForLine("Sound card \"system (JACK Audio Connection Kit)\" lost: ", 20000)) << config.dump();
    std::this_thread::sleep_until(freezing + kFrozen);
    server.resume();
    const std::string back = "is back: playing again (lost for ";
    ASSERT_TRUE(config.waitForLine(back, 30000)) << config.dump();
    stream->stop();
    for (const auto& record : config.capture->captured()) {
        const std::string text(record.text);
        const size_t at = text.find(back);
        if (at == std::string::npos) {
            continue;
        }
        const double lostFor = std::atof(text.c_str() + at + back.size());
        // Silent from the freeze (or a period before it) to the return.
        const double silent = static_cast<double>(record.time - frozenAt) / platform::kTicksPerSecond;
        EXPECT_GE(lostFor, silent - 0.15) << text << config.dump();
        EXPECT_LE(lostFor, silent + 1.0) << text << config.dump();
    }
}

// Process exit with the worker stuck in a call: the wrapper's end does not wait for it.
TEST(CardRecoveryExit, TheWrapperEndsWhileItsWorkerIsStuck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    JackDummyServer server("exit", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    const pid_t jack = server.pid;
    EXPECT_EXIT(
        {
            PortaudioWrapper& pa = PortaudioWrapper::instance();
            pa.reinitialize();
            int device = -1;
            for (int i = 0; i < pa.getDeviceCount() && device < 0; ++i) {
                const PaDeviceInfo* info = pa.getDeviceInfo(i);
                device = info != nullptr && info->maxOutputChannels > 0 ? i : -1;
            }
            PaStreamParameters out{};
            out.device = device;
            out.channelCount = 1;
            out.sampleFormat = paFloat32;
            out.suggestedLatency = 0.2;
            PaStream* stream = nullptr;
            static std::atomic<int> cycles{0};
            auto silence = [](const void*, void* o, unsigned long n, const PaStreamCallbackTimeInfo*,
                              PaStreamCallbackFlags, void*) -> int {
                std::fill_n(static_cast<float*>(o), n, 0.0f);
                cycles.fetch_add(1);
                return paContinue;
            };
            if (device < 0 || pa.openStream(&stream, nullptr, &out, 192000, 0, 0, silence, nullptr) != paNoError ||
                pa.startStream(stream) != paNoError) {
                std::_Exit(2);
            }
            // Stopped while it plays: the stop then waits for a process cycle of the frozen server.
            if (!waitUntil([] { return cycles.load() > 2; }, 20000)) {
                std::_Exit(3);
            }
            pa.setCallTimeoutMs(300);
            if (!audiotest::stopProcess(jack)) {
                std::_Exit(6);
            }
            const bool timedOut = pa.stopStream(stream) == paTimedOut;
            const auto before = std::chrono::steady_clock::now();
            pa.shutDown();
            const bool quick = std::chrono::steady_clock::now() - before < std::chrono::seconds(4);
            // The server this process started (the death test runs the test again in a process of its own).
            ::kill(jack, SIGCONT);
            server.stop();
            std::_Exit(!timedOut ? 4 : !quick ? 5 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
