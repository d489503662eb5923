#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "MultiplexAnalysis.h"
#include "audio/MpxSampleSource.h"
#include "audio/PortaudioWrapper.h"
#include "audio/SoundcardLister.h"
#include "audio/SoundcardStream.h"
#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "support/CaptureSink.h"
#include "support/CapturedConfig.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TimeFactor.h"

extern char** environ;

namespace audiotest {

// Collects what reaches the GUI error list; posts may come from any thread.
class RecordingList : public GuiErrorList {
public:
    void addMessage(const char* text, int id) override {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back({text, id});
    }
    bool replaceMessage(int, const char* text, int id) override {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back({text, id});
        return true;
    }
    std::vector<std::pair<std::string, int>> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
    bool contains(const std::string& part) {
        for (const auto& e : taken()) {
            if (e.first.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> entries;
};

// The captured configuration of the sound-card tests, with waits for log lines.
class CapturedConfig : public testsupport::CapturedConfigBase<RecordingList> {
public:

    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& r : capture->captured()) {
            out.emplace_back(r.text);
        }
        return out;
    }
    // Every line, each after the milliseconds since the first: where a failure shows the log, it shows
    // what came when.
    std::string dump() {
        std::string all;
        const auto records = capture->captured();
        for (const auto& r : records) {
            all += "+" + std::to_string((r.time - records.front().time) / 10000) + " ms " + r.text;
        }
        return all;
    }
    int count(const std::string& part) {
        int n = 0;
        for (const auto& line : lines()) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // Waits until a logged line holds part (the log is written asynchronously).
    bool waitForLine(const std::string& part, int timeoutMs = 10000, int times = 1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(part) >= times) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

};

// A player stand-in: a sine of the given frequency at 192 kHz with running time stamps; counts the
// requests and remembers the largest one.
class FakeSampleSource final : public MpxSampleSource {
public:
    explicit FakeSampleSource(double frequencyHz = 1000.0) : frequency(frequencyHz) {}

    int64_t getSamples(float* out, int count) override {
        largestRequest.store(std::max(largestRequest.load(), count));
        calls.fetch_add(1);
        const int64_t first = position;
        for (int i = 0; i < count; ++i) {
            out[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * frequency * static_cast<double>(position) / 192000.0));
            ++position;
        }
        taken.fetch_add(count);
        return first;
    }
    double getStreamSpeed() const override { return streamSpeed.load(); }
    uint32_t getFill() const override { return fill.load(); }
    int32_t bufferSampleRate() const override { return 192000; }
    void setFillControl(bool on) override { fillControl.store(on ? 1 : 0); }
    void placeReaderBehindWriter(double gapSeconds) override {
        lastPlacementGap.store(gapSeconds);
        placementRequests.fetch_add(1);
    }
    void skipLostCardTime(uint32_t samples, double lostSeconds) override {
        skippedSamples.fetch_add(samples);
        lastSkipSeconds.store(lostSeconds);
        skipRequests.fetch_add(1);
    }
    uint32_t readerPlacements() const override { return placements.load(); }

    double frequency;
    int64_t position = 0;
    std::atomic<int> largestRequest{0};
    std::atomic<int64_t> calls{0};
    std::atomic<int64_t> taken{0};
    std::atomic<double> streamSpeed{-1.0};
    std::atomic<uint32_t> fill{192000};
    std::atomic<int> fillControl{-1};
    // The gap the last placement was asked for after (0: a start of the card).
    std::atomic<double> lastPlacementGap{-1.0};
    std::atomic<int> placementRequests{0};
    std::atomic<uint32_t> placements{0};
    // The card's lost time the reader was asked to pass over.
    std::atomic<uint64_t> skippedSamples{0};
    std::atomic<double> lastSkipSeconds{0.0};
    std::atomic<int> skipRequests{0};
};

// A one-channel 192 kHz output stream on the device that plays the source's sine: the card as the
// recovery tests watch it (the source's taken count), without an FM output in between. Not started.
inline std::unique_ptr<PortAudioSoundcardStream> sineStream(SonmarixInstanceConfig* config, int32_t device,
                                                            std::shared_ptr<FakeSampleSource> source) {
    auto stream = std::make_unique<PortAudioSoundcardStream>(config, device, 1, 192000, StreamDirection::Output);
    stream->setCallback([source](const float*, float* out, unsigned long frames) {
        return source->getSamples(out, static_cast<int>(frames));
    });
    return stream;
}

// Waits for the sign of a state: timeoutMs is widened by the run's time factor (support/TimeFactor.h).
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::widened(std::chrono::milliseconds(timeoutMs));
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The configuration PortAudio reports to for as long as this lives: the wrapper and the sound libraries'
// messages are let go of it on every way out of the test, an ASSERT's early return included. Declared
// after the configuration, so that it goes first.
class AttachedConfig {
public:
    explicit AttachedConfig(SonmarixInstanceConfig* config) { PortaudioWrapper::instance().attachConfig(config); }
    ~AttachedConfig() { PortaudioWrapper::instance().attachConfig(nullptr); }
    AttachedConfig(const AttachedConfig&) = delete;
    AttachedConfig& operator=(const AttachedConfig&) = delete;
};

// How long a test waits for a card to be listed. The first listings after a sound server started can
// take longer than the bound of one library call (3 s) on a sanitized build with two busy cores, and the
// library then refuses calls until the late one is back; the decoder looks again, and so does the test.
inline constexpr int kCardListingWaitMs = 60000;

// What a wait for a listed card saw: the device (-1: never listed) and each listing's time.
struct ListedCard {
    int device = -1;
    struct Listing {
        double seconds = 0.0;
        bool initialised = false;  // the library was initialised again first
        bool cutShort = false;     // a library call of the listing was not answered in time
    };
    std::vector<Listing> listings;
    double waitedSeconds = 0.0;

    std::string describe() const {
        std::ostringstream out;
        out << std::fixed << std::setprecision(3);
        out << "the card was " << (device >= 0 ? "listed" : "not listed") << " after " << listings.size()
            << " listings in " << waitedSeconds << " s; each took (s):";
        for (const Listing& l : listings) {
            out << ' ' << l.seconds << (l.initialised ? " (initialised)" : "") << (l.cutShort ? " (cut short)" : "");
        }
        return out.str();
    }
};

// Lists the cards until one of the direction with that label shows, within boundMs, as the decoder looks
// again for a card it lacks. The library is initialised again until an initialisation made during the wait
// has ended (also one that came back after its caller gave up on it), so that the listing sees a sound
// server started before the wait; after that only the list is asked for: an initialisation that outlasts
// the call's bound every time would otherwise keep the library busy for the whole wait.
inline ListedCard waitForListedCard(SonmarixInstanceConfig* config, const std::string& label,
                                    int direction = SoundcardLister::kOutput,
                                    int boundMs = kCardListingWaitMs) {
    PortaudioWrapper& pa = PortaudioWrapper::instance();
    ListedCard card;
    const auto begun = std::chrono::steady_clock::now();
    const auto deadline = begun + std::chrono::milliseconds(boundMs);
    const uint64_t initialisationsBefore = pa.initialisationCount();
    for (;;) {
        ListedCard::Listing listing;
        const auto started = std::chrono::steady_clock::now();
        const uint64_t unansweredBefore = PortaudioWrapper::unansweredOnThisThread();
        if (pa.initialisationCount() == initialisationsBefore) {
            listing.initialised = true;
            (void)pa.reinitialize();
        }
        SoundcardLister lister(config);
        for (const SoundcardEntry& entry : lister.listSoundcards(direction)) {
            if (entry.label == label) {
                card.device = entry.id;
            }
        }
        const auto ended = std::chrono::steady_clock::now();
        listing.seconds = std::chrono::duration<double>(ended - started).count();
        listing.cutShort = PortaudioWrapper::unansweredOnThisThread() != unansweredBefore;
        card.listings.push_back(listing);
        card.waitedSeconds = std::chrono::duration<double>(ended - begun).count();
        if (card.device >= 0 || ended >= deadline) {
            return card;
        }
        // A library that refuses calls while a late one is out answers at once: no need to ask it faster.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// A process the test started, ended (SIGKILL) and reaped on every way out of the test.
class ChildGuard {
public:
    ChildGuard() = default;
    explicit ChildGuard(pid_t pid) : pid(pid) {}
    ~ChildGuard() { end(); }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    void end() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            (void)waitpid(pid, &status, 0);
            pid = 0;
        }
    }
    // The process ended by itself and was reaped elsewhere.
    void release() { pid = 0; }
    pid_t pid = 0;
};

// Runs a program with arguments (a name is looked up in PATH) and, when env is given, that environment
// instead of this process's; returns its pid (0 on failure). Output goes to the given file.
// Standard output and standard error go to outputFile, or standard error to errorFile when one is given.
inline pid_t spawnProgram(const std::vector<std::string>& args, const std::string& outputFile,
                          const std::vector<std::string>* env = nullptr, const std::string& errorFile = {}) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (env != nullptr) {
        for (const auto& e : *env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (errorFile.empty()) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    pid_t pid = 0;
    const int rc =
        posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env != nullptr ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : 0;
}

// JACK keeps at most eight servers in a registry that outlives them, and frees the entry of a server that
// ended without its own shut-down (killed, or killed after a stop it did not finish in time) only when a
// server of the same name starts again. The tests' servers therefore take their names from a small pool,
// each name held by a lock for the life of its JackDummyServer: whatever a killed server left behind is
// taken over by the next server of its name, and the registry never fills up with the names of dead ones.
class PooledJackName {
public:
    static constexpr int kPoolSize = 5;

    PooledJackName() {
        for (int round = 0; round < 1200 && fd < 0; ++round) {
            for (int n = 0; n < kPoolSize && fd < 0; ++n) {
                const std::string path =
                    "/tmp/sonmarix-jack-" + std::to_string(getuid()) + "-" + std::to_string(n) + ".lock";
                const int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                if (f >= 0 && flock(f, LOCK_EX | LOCK_NB) == 0) {
                    fd = f;
                    name = "sonmarix-test-" + std::to_string(n);
                } else if (f >= 0) {
                    ::close(f);
                }
            }
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        if (fd < 0) {
            // Every name busy for two minutes: a name of its own still runs the test.
            name = "sonmarix-test-" + std::to_string(getpid());
        }
    }
    ~PooledJackName() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    PooledJackName(const PooledJackName&) = delete;
    PooledJackName& operator=(const PooledJackName&) = delete;

    std::string name;

private:
    int fd = -1;
};

// One stat line of a process or a thread (/proc/<pid>/stat, /proc/<pid>/task/<tid>/stat): its name, its
// state and the user plus system CPU seconds it has had. ok is false when the line could not be read (the
// process or thread has ended).
struct TaskStat {
    bool ok = false;
    std::string name;
    char state = '?';
    double cpuSeconds = 0.0;
};

inline TaskStat readTaskStat(const std::filesystem::path& file) {
    // Read with the system call: a thread that ends between the open and the read makes the read fail with
    // ESRCH, which a stream buffer read through an iterator throws past every caller.
    TaskStat stat;
    std::string line;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return stat;
    }
    char buffer[1024];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        line.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    if (got < 0) {
        return stat;
    }
    // The name is in parentheses and may hold any character: the fields follow the last ')'.
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return stat;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    std::string skip;
    double user = 0.0;
    double system = 0.0;
    fields >> state;
    for (int field = 4; field <= 13; ++field) {
        fields >> skip;
    }
    if (state.empty() || !(fields >> user >> system)) {
        return stat;
    }
    stat.ok = true;
    stat.name = line.substr(open + 1, close - open - 1);
    stat.state = state[0];
    stat.cpuSeconds = (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return stat;
}

// True when every thread of the process is stopped (by a signal or a tracer).
inline bool allThreadsStopped(pid_t pid) {
    std::error_code error;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const TaskStat stat = readTaskStat(task.path() / "stat");
        if (!stat.ok || (stat.state != 'T' && stat.state != 't')) {
            return false;
        }
        any = true;
    }
    return !error && any;
}

// Stops a process and waits until it has stopped. kill() only asks: the threads stop when they next run,
// and on a busy machine one of them can go on long enough to answer one more request of a client.
inline bool stopProcess(pid_t pid, int timeoutMs = 10000) {
    ::kill(pid, SIGSTOP);
    return waitUntil([pid] { return allThreadsStopped(pid); }, timeoutMs);
}

// Runs a program that must not outlive the test, however the test ends (killed at its time limit, or
// crashed): the program gets SIGKILL when the thread that started it ends, so start it from the test's own
// thread. A decoder left running would join the next JACK server of its pooled name as that server's first
// PortAudio client, and a later test would hear it instead of its own decoder.
inline pid_t spawnTiedProgram(std::vector<std::string> args, const std::string& outputFile,
                              const std::vector<std::string>* env = nullptr, const std::string& errorFile = {}) {
    args.insert(args.begin(), {"setpriv", "--pdeathsig", "KILL"});
    return spawnProgram(args, outputFile, env, errorFile);
}

// A JACK server with the dummy driver at 192 kHz, started and stopped by the test. JACK_DEFAULT_SERVER is
// set to its name for the clients of this process (PortAudio included). The server ends with this process
// however the process ends, so a test that CTest stops leaves no server behind.
// The dummy driver's clock loses the time of every late cycle, which on a loaded machine makes it run
// several per cent slow with short periods; long periods (16,384 frames) and synchronous mode, where a
// late client delays the cycle instead of missing it, keep it within a few hundred ppm.
class JackDummyServer {
public:
    explicit JackDummyServer(const std::string& tag, int periodFrames = 1024, bool synchronous = false)
        : name(pooledName.name), period(periodFrames), sync(synchronous) {
        log = (dir.path() / ("jackd-" + tag + ".log")).string();
        setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
    }
    ~JackDummyServer() { stop(); }

    // Starts the server and waits until a client can reach it. On a loaded machine a server can be slow to
    // come up, or give up at start; it is given time, and started again when it ended.
    bool start() {
        stop();
        removeLeftovers();
        for (int launch = 0; launch < 3; ++launch) {
            // Killed with this process: a server that a test froze (stall) takes no other signal, and one
            // left frozen by a test that crashed would hold its pooled name for every later test run.
            std::vector<std::string> args = {"setpriv", "--pdeathsig", "KILL", "jackd", "--no-realtime", "-n", name};
            if (sync) {
                args.push_back("--sync");
            }
            args.insert(args.end(), serverOptions.begin(), serverOptions.end());
            for (const char* a : {"-d", "dummy", "-r", "192000", "-p"}) {
                args.emplace_back(a);
            }
            args.push_back(std::to_string(period));
            if (!privateDatabaseConfig.empty()) {
                // A mount namespace of the server's own, whose /dev/shm holds the database's folder (named
                // after the user) with the configuration in it before any client opens the database.
                args.insert(args.begin(),
                            {"unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                             "mount -t tmpfs tmpfs /dev/shm && mkdir -p /dev/shm/jack_db-$(id -u) && "
                             "printf '%s' \"$0\" >/dev/shm/jack_db-$(id -u)/DB_CONFIG && exec \"$@\"",
                             privateDatabaseConfig});
            }
            pid = spawnProgram(args, log);
            if (pid == 0) {
                return false;
            }
            if (!privateDatabaseConfig.empty()) {
                // No client may enter before the database's configuration is in place: the first to open
                // the database makes it, as it is configured then.
                const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
                for (int wait = 0; wait < 500; ++wait) {
                    std::ifstream in(comm);
                    std::string program;
                    if (!(in >> program) || program == "jackd") {
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            if (waitUntilRunning()) {
                return true;
            }
            stop();
        }
        return false;
    }

    // The end of the server's log, for a test that reports why it could not run.
    std::string logTail() const {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.size() > 600 ? text.substr(text.size() - 600) : text;
    }

    // The clients' ports and connections that the server has now (jack_lsp), for a test that reports why a
    // connection it waited for never came. A server that no longer answers its clients holds jack_lsp too:
    // waited for without a bound, it held a failure's report, and the whole run, for over half an hour.
    std::string portListing() const {
        const std::string file = (dir.path() / "ports.log").string();
        std::remove(file.c_str());
        int status = 0;
        const pid_t lister = spawnProgram(beside({"jack_lsp", "-s", name, "-c"}), file);
        if (lister == 0) {
            return "(jack_lsp did not run)";
        }
        const auto bound = testsupport::widened(std::chrono::seconds(10));
        if (!reapWithin(lister, std::chrono::steady_clock::now() + bound, status)) {
            return "(the server did not answer jack_lsp within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s)";
        }
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.size() > 1500 ? text.substr(0, 1500) : text;
    }

    // True once jack_wait reaches the server; false when the server ended or did not answer in 15 s (widened
    // by the run's factor). A client's open can hang on a server that hung in its own start (one was seen
    // for 12 minutes, the server's one thread waiting on a futex): jack_wait is ended at the bound, and the
    // server is then started again.
    bool waitUntilRunning() {
        const std::string wait = (dir.path() / "wait.log").string();
        const auto deadline = std::chrono::steady_clock::now() + testsupport::widened(std::chrono::seconds(15));
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = 0;
                return false;
            }
            std::remove(wait.c_str());
            const pid_t waiter = spawnProgram(beside({"jack_wait", "-s", name, "-c"}), wait);
            if (waiter != 0 && reapWithin(waiter, deadline, status) && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                std::ifstream in(wait);
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (text.find("not running") == std::string::npos && text.find("running") != std::string::npos) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Reaps the child by the deadline, or kills it there; whether it ended on its own, with its status.
    static bool reapWithin(pid_t child, std::chrono::steady_clock::time_point deadline, int& status) {
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t ended = waitpid(child, &status, WNOHANG);
            if (ended == child) {
                return true;
            }
            if (ended < 0) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return false;
    }

    // What a client program of the server is run through (nothing unless the server has a database of
    // its own: then its mount namespace), and a client's command line so run.
    std::vector<std::string> clientLauncher() const {
        if (privateDatabaseConfig.empty()) {
            return {};
        }
        return {"nsenter", "-t", std::to_string(pid), "-m", "--"};
    }
    std::vector<std::string> beside(std::vector<std::string> args) const {
        std::vector<std::string> launcher = clientLauncher();
        args.insert(args.begin(), launcher.begin(), launcher.end());
        return args;
    }

    // Freezes the server, as a machine too busy for it does, and returns once it answers nothing more.
    bool stall() const { return stopProcess(pid); }
    void resume() const { ::kill(pid, SIGCONT); }

    // Ends the server (SIGKILL: the way a crashed server goes) and reaps it.
    void kill() {
        if (pid != 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            pid = 0;
        }
    }
    // Asks the server to end, which frees its registry entry; one that does not end in 10 s is killed.
    void stop() {
        if (pid != 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 500; ++i) {
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    pid = 0;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            kill();
        }
    }

private:
    // A killed server and its killed clients leave their semaphores and shared memory behind under the
    // server's name; the name is this object's alone now, so nothing of them is in use.
    void removeLeftovers() const {
        const std::string semaphores = "jack_sem." + std::to_string(getuid()) + "_" + name + "_";
        const std::string segments = "jack_" + name + "_";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
            const std::string file = entry.path().filename().string();
            if (file.rfind(semaphores, 0) == 0 || file.rfind(segments, 0) == 0) {
                std::filesystem::remove(entry.path(), error);
            }
        }
    }

    PooledJackName pooledName;  // first: the name below is taken from it

public:
    std::string name;
    int period;
    bool sync;
    // Further options of the server itself (before its driver), set before start.
    std::vector<std::string> serverOptions;
    // Set before start: the metadata database that JACK's clients keep beside the server is the server's
    // own, in a /dev/shm of its own, with this text as its configuration (DB_CONFIG), so that a test can
    // make it small. Its clients reach it only through clientLauncher.
    std::string privateDatabaseConfig;
    testsupport::TempDir dir;
    std::string log;
    pid_t pid = 0;
};

// An ALSA configuration of the test's own with one null PCM, selected through ALSA_CONFIG_PATH.
class AlsaNullConfig {
public:
    AlsaNullConfig() {
        file = (dir.path() / "asound.conf").string();
        std::ofstream out(file);
        // PortAudio's ALSA device scan needs a default PCM beside the named one.
        out << "pcm.sonmarixnull { type null }\npcm.!default { type null }\n";
        setenv("ALSA_CONFIG_PATH", file.c_str(), 1);
        PortaudioWrapper::instance().setCallTimeoutMs(kNullDeviceCallTimeoutMs);
    }
    ~AlsaNullConfig() {
        unsetenv("ALSA_CONFIG_PATH");
        PortaudioWrapper::instance().setCallTimeoutMs(PortaudioWrapper::kDefaultCallTimeoutMs);
    }

    // A null PCM asks for a buffer of gigabytes, which AddressSanitizer fills for seconds at every open
    // or format check: the library calls get far more time than a real card needs.
    static constexpr int kNullDeviceCallTimeoutMs = 300000;

    testsupport::TempDir dir;
    std::string file;
};

// The datagrams of a whole stream, collected from sonmarix-streamgen running as fast as it can, then sent
// on to the decoder on the sound card's clock: datagram i once the card has played i / count of the
// stream's duration. Paced by the card, the stream keeps the card's rate, as a stream locked to the
// station's clock would, however late the dummy card's cycles come on a loaded machine.
class CardPacedRelay {
public:
    CardPacedRelay() {
        socketFd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        const int size = 8 << 20;
        setsockopt(socketFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        const timeval timeout{0, 200000};
        setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        if (bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~CardPacedRelay() { close(socketFd); }
    CardPacedRelay(const CardPacedRelay&) = delete;
    CardPacedRelay& operator=(const CardPacedRelay&) = delete;

    // Receives until the sender has ended and nothing came for 200 ms.
    void collect(pid_t sender) {
        std::vector<uint8_t> buffer(65536);
        bool senderDone = false;
        while (true) {
            const ssize_t n = recv(socketFd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                datagrams.emplace_back(buffer.begin(), buffer.begin() + n);
                continue;
            }
            if (senderDone) {
                return;
            }
            int status = 0;
            senderDone = waitpid(sender, &status, WNOHANG) == sender;
        }
    }

    // Sends every datagram to the port as the card's frame count passes its share of the duration (the
    // count at the call is the stream's start). Gives up when the card stops for 5 s or when keepGoing
    // turns false; false then.
    bool play(int targetPort, double seconds, double rate, const std::function<int64_t()>& cardFrames,
              const std::atomic<bool>& keepGoing) const {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(static_cast<uint16_t>(targetPort));
        const int64_t first = cardFrames();
        const double framesPerDatagram = seconds * rate / static_cast<double>(std::max<size_t>(datagrams.size(), 1));
        int64_t lastFrames = first;
        auto lastMove = std::chrono::steady_clock::now();
        for (size_t i = 0; i < datagrams.size(); ++i) {
            const double due = static_cast<double>(first) + framesPerDatagram * static_cast<double>(i);
            while (static_cast<double>(cardFrames()) < due) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (!keepGoing.load()) {
                    return false;
                }
                if (cardFrames() != lastFrames) {
                    lastFrames = cardFrames();
                    lastMove = std::chrono::steady_clock::now();
                } else if (std::chrono::steady_clock::now() - lastMove > std::chrono::seconds(5)) {
                    return false;
                }
            }
            lateSeconds = std::max(lateSeconds, (static_cast<double>(cardFrames()) - due) / rate);
            sendto(socketFd, datagrams[i].data(), datagrams[i].size(), 0, reinterpret_cast<const sockaddr*>(&target),
                   sizeof(target));
        }
        return true;
    }

    // How far behind its frame the latest datagram of the plays so far was sent: a test starved by a
    // loaded machine sends late.
    mutable double lateSeconds = 0.0;
    int socketFd = -1;
    int port = 0;
    std::vector<std::vector<uint8_t>> datagrams;
};

// Sends a stream collected before (CardPacedRelay::collect) to a port on the wall clock from its start, as
// a studio's encoder on another machine sends whatever the card does: a test's own encoder made live beside
// a sanitized decoder takes almost half a core, which a busy machine of two cores cannot spare. The sending
// thread stops and is joined on every way out.
class WallClockSender {
public:
    WallClockSender(const CardPacedRelay& stream, int port, double seconds) {
        const auto start = std::chrono::steady_clock::now();
        try {
            thread = std::thread([this, &stream, port, seconds, start] {
                stream.play(port, seconds, kMpxRate,
                            [start] {
                                return static_cast<int64_t>(
                                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() *
                                    kMpxRate);
                            },
                            keepGoing);
            });
        } catch (const std::system_error& e) {
            refusal = e.what();
        }
    }
    ~WallClockSender() {
        keepGoing = false;
        if (thread.joinable()) {
            thread.join();
        }
    }
    WallClockSender(const WallClockSender&) = delete;
    WallClockSender& operator=(const WallClockSender&) = delete;

    bool started() const { return thread.joinable(); }
    // Why the sending thread could not be started (empty when it runs).
    const std::string& whyNotStarted() const { return refusal; }

private:
    std::atomic<bool> keepGoing{true};
    std::thread thread;
    std::string refusal;
};

// An NMEA 0183 sentence: "$", the body, "*", its checksum (the XOR of the body's bytes) and the line end.
inline std::string nmeaSentence(const std::string& body) {
    uint8_t sum = 0;
    for (const char c : body) {
        sum ^= static_cast<uint8_t>(c);
    }
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

// libjack closes and frees every client of a process at the next client open after one of them has lost
// its server. A test that left PortAudio's JACK client on a server it stopped would have that client freed
// by a later test's recorder, and PortAudio would end the freed client at its next initialisation. Each
// test that initialised the sound library in this process therefore ends with an initialisation made after
// its servers are gone, which holds no client of theirs, nor of any server: the environment still names
// the test's server, whose pooled name the test has given back, and another test program that took the
// name at once had its server joined by that initialisation. When that server went, the next recorder of
// this process freed PortAudio's client all the same, and a re-initialisation tests later never came back
// from ending it.
class SoundLibraryTestEnd : public ::testing::EmptyTestEventListener {
public:
    // The JACK server the initialisation at a test's end looks for: none runs under this name.
    static constexpr const char* kNoServer = "sonmarix-none";

    void OnTestStart(const ::testing::TestInfo&) override {
        initialisations = PortaudioWrapper::instance().initialisationCount();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        PortaudioWrapper& pa = PortaudioWrapper::instance();
        if (pa.hasEnded() || pa.initialisationCount() == initialisations) {
            return;
        }
        const testsupport::ScopedEnv server("JACK_DEFAULT_SERVER", kNoServer);
        const testsupport::ScopedEnv noStart("JACK_NO_START_SERVER", "1");
        const int callTimeoutMs = pa.callTimeout();
        pa.setCallTimeoutMs(60000);
        (void)pa.reinitialize();
        pa.setCallTimeoutMs(callTimeoutMs);
    }

private:
    uint64_t initialisations = 0;
};

inline const bool kSoundLibraryTestEndListens = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SoundLibraryTestEnd);
    return true;
}();

}  // namespace audiotest
