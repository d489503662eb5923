#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "audio/PortaudioWrapper.h"
#include "audio/SoundLibraryMessages.h"
#include "support/TempDir.h"

namespace {

using audiotest::CapturedConfig;

// Standard error goes to a file while the object lives.
class StandardErrorCapture {
public:
    StandardErrorCapture() : file((dir.path() / "stderr").string()) {
        std::fflush(stderr);
        saved = dup(STDERR_FILENO);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StandardErrorCapture() { restore(); }
    // Puts standard error back and returns what was written meanwhile.
    std::string restore() {
        if (saved >= 0) {
            std::fflush(stderr);
            dup2(saved, STDERR_FILENO);
            close(saved);
            saved = -1;
        }
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    testsupport::TempDir dir;
    std::string file;
    int saved = -1;
};

// What a machine without the card or the server makes the libraries say, twice, as every listing of the
// devices does: ALSA for a device its configuration does not know, JACK for a server that does not run.
void complainTwice() {
    for (int round = 0; round < 2; ++round) {
        snd_pcm_t* pcm = nullptr;
        if (snd_pcm_open(&pcm, "sonmarix_no_such_device", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) == 0) {
            snd_pcm_close(pcm);
        }
        jack_status_t status{};
        if (jack_client_t* client = jack_client_open("sonmarix-probe", JackNoStartServer, &status)) {
            jack_client_close(client);
        }
    }
}

// The levels of the log records whose text holds part, in their order.
std::vector<int> levelsOf(CapturedConfig& config, const std::string& part) {
    std::vector<int> levels;
    for (const auto& record : config.capture->captured()) {
        if (std::string(record.text).find(part) != std::string::npos) {
            levels.push_back(record.level);
        }
    }
    return levels;
}

// Said once: the first record a warning, every later one at debug.
std::vector<int> saidOnce(size_t records) {
    std::vector<int> levels(records, SonmarixLogger::kDebug);
    if (!levels.empty()) {
        levels[0] = SonmarixLogger::kWarning;
    }
    return levels;
}

// The libraries' complaints go to the log of the configuration PortAudio reports to: the first of each
// kind as a warning, its repeats at debug (which no output shows); none reaches standard error.
TEST(SoundLibraryMessages, ComplaintsOfAlsaAndJackReachTheLogOnceEachAndNeverStandardError) {
    setenv("JACK_DEFAULT_SERVER", "sonmarix-none", 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    CapturedConfig config;
    soundlibrary::forgetKinds();
    StandardErrorCapture standardError;
    {
        const audiotest::AttachedConfig attached(config.get());
        // The wrapper routes the libraries' messages when it initialises PortAudio.
        PortaudioWrapper::instance().reinitialize();
        complainTwice();
    }
    const std::string written = standardError.restore();
    EXPECT_EQ(written, "");

    ASSERT_TRUE(config.waitForLine("Unknown PCM sonmarix_no_such_device", 10000, 2)) << config.dump();
    EXPECT_EQ(levelsOf(config, "Unknown PCM sonmarix_no_such_device"), saidOnce(2)) << config.dump();
    // PortAudio's initialisations ask JACK for its server too. The log takes each record on a thread of its
    // own, so every complaint is waited for, not only the first of the pair JACK prints.
    for (const char* complaint : {"JACK: Cannot connect to server socket", "JACK: jack server is not running"}) {
        ASSERT_TRUE(config.waitForLine(complaint, 10000, 3)) << complaint << "\n" << config.dump();
        const std::vector<int> levels = levelsOf(config, complaint);
        EXPECT_GE(levels.size(), 3u) << complaint;
        EXPECT_EQ(levels, saidOnce(levels.size())) << complaint;
    }
}

// Without a log (before the decoder has one, after it has stopped) a message is printed as the library
// would print it.
TEST(SoundLibraryMessages, WithoutALogAMessageGoesToStandardError) {
    StandardErrorCapture standardError;
    soundlibrary::setLogger(nullptr);
    soundlibrary::takeMessage(soundlibrary::Source::JackError, "a message without a log");
    EXPECT_EQ(standardError.restore(), "a message without a log\n");
}

// Prints as a library other than the sound library's does: through vfprintf.
[[gnu::format(printf, 2, 3)]] void printThroughVfprintf(FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    (void)vfprintf(stream, format, arguments);
    va_end(arguments);
}

// PortAudio's prints are taken from its way to standard error; a print of any other code on that way still
// reaches standard error as it was, and the log does not have it.
TEST(SoundLibraryMessages, APrintToStandardErrorThatIsNotTheSoundLibrarysStaysThere) {
    CapturedConfig config;
    soundlibrary::routeMessages();
    soundlibrary::setLogger(&config->logger());
    StandardErrorCapture standardError;
    printThroughVfprintf(stderr, "not the sound library's: %d %s\n", 7, "words");
    std::fflush(stderr);
    const std::string written = standardError.restore();
    soundlibrary::setLogger(nullptr);
    EXPECT_EQ(written, "not the sound library's: 7 words\n");
    config->logger().stop();
    EXPECT_EQ(config.count("not the sound library's"), 0) << config.dump();
}

// The libraries call in on threads of their own at any time, also while the log they report to is being
// replaced and destroyed (the decoder's shut-down): the replacement waits for a message that holds the old
// log, so that the old log may go as soon as it returns.
std::atomic<int> hookStage{0};

void holdTheMessage() {
    hookStage.store(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hookStage.load() != 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(SoundLibraryMessages, AReplacedLogIsLetGoOnlyOnceNoMessageHoldsIt) {
    auto logger = std::make_unique<SonmarixLogger::Logger>();
    logger->enable();
    soundlibrary::setLogger(logger.get());
    hookStage.store(0);
    soundlibrary::setPassingHook(&holdTheMessage);
    std::thread library([] { soundlibrary::takeMessage(soundlibrary::Source::JackError, "held on its way"); });
    ASSERT_TRUE(audiotest::waitUntil([] { return hookStage.load() == 1; }, 10000));
    soundlibrary::setPassingHook(nullptr);
    std::atomic<bool> replaced{false};
    std::thread replacer([&replaced] {
        soundlibrary::setLogger(nullptr);
        replaced.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(replaced.load()) << "the log was let go while a message still held it";
    hookStage.store(2);
    library.join();
    replacer.join();
    EXPECT_TRUE(replaced.load());
    logger.reset();
}

// The configuration PortAudio reports to goes without being taken back (its owner left early): a JACK
// thread that complains afterwards writes to standard error, as without a log, and reaches nothing of the
// configuration that went.
TEST(SoundLibraryMessages, ALogThatGoesWithoutBeingTakenBackIsNeverReached) {
    setenv("JACK_NO_START_SERVER", "1", 1);
    soundlibrary::routeMessages();
    soundlibrary::forgetKinds();
    StandardErrorCapture standardError;
    {
        // The wrapper's own pointer is no part of this: it is taken back once the library has spoken.
        struct TakeBack {
            ~TakeBack() { PortaudioWrapper::instance().attachConfig(nullptr); }
        } takeBack;
        {
            CapturedConfig config;
            PortaudioWrapper::instance().attachConfig(config.get());
        }
        std::thread library([] {
            jack_status_t status{};
            if (jack_client_t* client = jack_client_open(
                    "sonmarix-late", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                    "sonmarix-none")) {
                jack_client_close(client);
            }
        });
        library.join();
    }
    const std::string written = standardError.restore();
    EXPECT_NE(written.find("jack server is not running"), std::string::npos) << written;
}

// The same under a load of messages from several threads, many times over (for the sanitizers).
TEST(SoundLibraryMessages, ALogThatWasReplacedIsNeverReachedAgain) {
    StandardErrorCapture standardError;  // messages between two logs go there
    std::atomic<bool> stop{false};
    std::vector<std::thread> libraryThreads;
    for (int t = 0; t < 3; ++t) {
        libraryThreads.emplace_back([&stop, t] {
            char text[64];
            for (int n = 0; !stop.load(); ++n) {
                std::snprintf(text, sizeof text, "complaint %d of kind %d", n, (n + t) % 7);
                soundlibrary::takeMessage(soundlibrary::Source::AlsaError, text);
            }
        });
    }
    for (int round = 0; round < 30; ++round) {
        auto logger = std::make_unique<SonmarixLogger::Logger>();
        logger->enable();
        soundlibrary::setLogger(logger.get());
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        soundlibrary::setLogger(nullptr);
        logger.reset();
    }
    stop.store(true);
    for (auto& thread : libraryThreads) {
        thread.join();
    }
    (void)standardError.restore();
}

}  // namespace
