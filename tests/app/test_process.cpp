#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BuildInfo.h"
#include "ShellTestSupport.h"
#include "http/HttpTestClient.h"
#include "support/ChildEnvironment.h"
#include "support/DecoderWaits.h"
#include "support/FreePorts.h"
#include "support/ProcNetTable.h"
#include "support/TempDir.h"

using testsupport::readFile;
using testsupport::TempDir;
using shelltest::readLogs;

extern char** environ;

namespace {

// The decoder started with its own HOME, standard output going to a file; with arguments, standard error
// as well.
class DecoderProcess {
public:
    explicit DecoderProcess(const TempDir& home, std::vector<std::string> arguments = {})
        : stdoutPath_(home.path() / "stdout.txt"), stderrPath_(home.path() / "stderr.txt") {
        std::vector<std::string> env =
            testsupport::childEnvironment({"HOME=" + home.str(), "TZ=UTC0", "PATH=/usr/bin:/bin"});
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!arguments.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0644);
        }
        char program[] = SONMARIX_DECODER_PATH;
        std::vector<char*> argv = {program};
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        // The decoder starts with the stop signals at the system's action and unblocked, as a service manager
        // or a terminal starts it, whatever this process got: a test run started as a script's background job
        // ignores SIGINT, and a program started so loses a SIGINT sent before its own code runs.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        for (const int stop : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&stopSignals, stop);
        }
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &stopSignals);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        spawned_ = posix_spawn(&pid_, program, &actions, &attributes, argv.data(), envp.data()) == 0;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~DecoderProcess() {
        if (spawned_ && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool spawned() const { return spawned_; }
    pid_t pid() const { return pid_; }
    void signal(int sig) { kill(pid_, sig); }

    // True once the program's own code runs with the stop signals blocked: from then on a stop signal is
    // the program's to handle (before, during loading, it would still take the system's default action).
    bool waitUntilStopSignalsBlocked(std::chrono::seconds limit = testsupport::kDecoderStartStopLimit) const {
        constexpr unsigned long long kStopMask = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("SigBlk:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & kStopMask) == kStopMask) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }

    // True while a signal sent to the process waits to be taken by one of its threads.
    bool signalPending(int sig) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("ShdPnd:", 0) == 0) {
                return ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1u) != 0;
            }
        }
        return false;
    }

    // Exit status, or -1 when the process has not ended within a loaded machine's time (it is killed when
    // this object goes).
    int waitForExit() {
        const int status = testsupport::waitForProcessExit(pid_);
        reaped_ = status != -1;
        return status;
    }

    // How far the decoder got, for a wait that ran out.
    std::string progress() const { return testsupport::decoderProgress(pid_, standardOutput()); }

    std::string standardOutput() const { return readFile(stdoutPath_); }
    std::string standardError() const { return readFile(stderrPath_); }

private:
    std::filesystem::path stdoutPath_;
    std::filesystem::path stderrPath_;
    pid_t pid_ = -1;
    bool spawned_ = false;
    bool reaped_ = false;
};

// A settings file that gives the decoder a stream port and a web port of its own, so that it runs beside
// another decoder (a second test run, or one on the default ports).
struct OwnPorts {
    int stream = testsupport::freeUdpPort();
    int web = testsupport::freeTcpPort();
};

OwnPorts writeSettingsWithOwnPorts(const TempDir& home) {
    const OwnPorts ports;
    std::ofstream out(home.path() / "Sonmarix_Decoder.ini", std::ios::binary);
    out << "[Ardune Sonmarix Decoder]\nArdune Sonmarix Enabled=1\nArdune Sonmarix Port=" << ports.stream
        << "\n[Web interface]\nPort=" << ports.web << "\n";
    return ports;
}

std::filesystem::path findLogFile(const std::filesystem::path& folder) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        if (shelltest::fitsShape(entry.path().filename().string(), "sonmarix_####-##-##_##-##-##.log")) {
            return entry.path();
        }
    }
    return {};
}

// The ports the process has sockets of a protocol ("udp" or "tcp") bound to.
std::set<int> portsOf(pid_t pid, const std::string& protocol) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ignored)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (target.rfind("socket:[", 0) == 0) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::set<int> ports;
    for (const std::string& table : {"/net/" + protocol, "/net/" + protocol + "6"}) {
        for (const std::vector<std::string>& f : testsupport::procNetRows(proc + table)) {
            if (f.size() > 9 && inodes.count(f[9]) != 0) {
                ports.insert(static_cast<int>(testsupport::procNetHexAfterColon(f[1])));
            }
        }
    }
    return ports;
}

bool waitWithin(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

std::string signalName(int sig) {
    switch (sig) {
        case SIGINT:
            return "Interrupt";
        case SIGTERM:
            return "Terminate";
        case SIGHUP:
            return "HangUp";
        default:
            return "Signal" + std::to_string(sig);
    }
}

// The log of one run: the start line, the interrupt line and the stop line, in that order, the stop line
// last of all.
void expectOrderlyLog(const std::string& log) {
    using shelltest::hasLogLine;
    const std::string start = std::string("    info: Starting Sonmarix ") + sonmarix::kVersionText + " / build " + sonmarix::kBuildId;
    EXPECT_TRUE(hasLogLine(log, start)) << log;
    EXPECT_TRUE(hasLogLine(log, "    info: Received interrupt signal, shutting down")) << log;
    EXPECT_TRUE(hasLogLine(log, "    info: Sonmarix stopping.")) << log;
    EXPECT_LT(log.find("Starting Sonmarix"), log.find("Received interrupt signal"));
    EXPECT_LT(log.find("Received interrupt signal"), log.find("Sonmarix stopping."));
}

// Waits for the dated log file and a line in it.
std::filesystem::path waitForLogLine(const TempDir& home, const std::string& text) {
    const auto logFolder = home.path() / "Sonmarix_Decoder.log";
    std::filesystem::path logFile;
    waitWithin(
        [&] {
            logFile = findLogFile(logFolder);
            return !logFile.empty() && readLogs(logFile.parent_path()).find(text) != std::string::npos;
        },
        testsupport::kDecoderStartStopLimit);
    return logFile;
}

}  // namespace

class DecoderProcessTest : public ::testing::TestWithParam<int> {};

TEST_P(DecoderProcessTest, WritesDatedLogFileListensAndStopsCleanlyOnSignal) {
    TempDir home;
    const OwnPorts ports = writeSettingsWithOwnPorts(home);
    DecoderProcess decoder(home);
    ASSERT_TRUE(decoder.spawned());
    const std::string listening = "Now listening on port " + std::to_string(ports.stream);
    const std::filesystem::path logFile = waitForLogLine(home, listening);
    ASSERT_FALSE(logFile.empty()) << "no log file in " << home.path();
    ASSERT_NE(readLogs(logFile.parent_path()).find(listening), std::string::npos) << readLogs(logFile.parent_path());
    EXPECT_EQ(portsOf(decoder.pid(), "udp").count(ports.stream), 1u);
    EXPECT_TRUE(waitWithin([&] { return portsOf(decoder.pid(), "tcp").count(ports.web) == 1; },
                           testsupport::kDecoderStartStopLimit));

    decoder.signal(GetParam());
    ASSERT_EQ(decoder.waitForExit(), 0) << decoder.progress();

    const std::string log = readLogs(logFile.parent_path());
    expectOrderlyLog(log);
    EXPECT_TRUE(shelltest::hasLogLine(log, "   error: Cannot retrieve default soundcard")) << log;

    // The banner: version and build, then PortAudio's version text and an empty line.
    const std::string out = decoder.standardOutput();
    const std::string banner = std::string("This is Sonmarix ") + sonmarix::kVersionText + "/build " + sonmarix::kBuildId + ".\n";
    EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
    const size_t paLine = banner.size();
    const size_t paEnd = out.find('\n', paLine);
    ASSERT_NE(paEnd, std::string::npos) << out;
    EXPECT_NE(out.substr(paLine, paEnd - paLine).find("PortAudio"), std::string::npos) << out;
    EXPECT_EQ(out.substr(paEnd, 2), "\n\n") << out;
    EXPECT_NE(out.find("    info: Sonmarix stopping.\n"), std::string::npos);
}

// A stop signal that arrives while the process is still starting is kept: the start-up completes, then
// the process shuts down in order.
TEST_P(DecoderProcessTest, SignalDuringStartUpStillEndsInOrder) {
    TempDir home;
    writeSettingsWithOwnPorts(home);
    const std::string settings = readFile(home.path() / "Sonmarix_Decoder.ini");
    DecoderProcess decoder(home);
    ASSERT_TRUE(decoder.spawned());
    ASSERT_TRUE(decoder.waitUntilStopSignalsBlocked()) << decoder.progress();
    decoder.signal(GetParam());
    ASSERT_EQ(decoder.waitForExit(), 0) << decoder.progress();

    const std::filesystem::path logFile = findLogFile(home.path() / "Sonmarix_Decoder.log");
    ASSERT_FALSE(logFile.empty());
    expectOrderlyLog(readLogs(logFile.parent_path()));
    // Nothing changed, so the settings file was not written.
    EXPECT_EQ(readFile(home.path() / "Sonmarix_Decoder.ini"), settings);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Sonmarix_Decoder.ini.bak"));
}

INSTANTIATE_TEST_SUITE_P(StopSignals, DecoderProcessTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return signalName(info.param); });

// Two stop signals, during the start-up and once running: one orderly shut-down, exit code 0.
TEST(DecoderProcessTwiceTest, SecondSignalChangesNothing) {
    for (const bool duringStartUp : {true, false}) {
        TempDir home;
        writeSettingsWithOwnPorts(home);
        DecoderProcess decoder(home);
        ASSERT_TRUE(decoder.spawned());
        if (duringStartUp) {
            ASSERT_TRUE(decoder.waitUntilStopSignalsBlocked()) << decoder.progress();
        } else {
            ASSERT_FALSE(waitForLogLine(home, "Now listening on port").empty());
        }
        decoder.signal(SIGINT);
        decoder.signal(SIGTERM);
        ASSERT_EQ(decoder.waitForExit(), 0) << "during start-up " << duringStartUp << "; " << decoder.progress();
        const std::string log = readLogs(home.path() / "Sonmarix_Decoder.log");
        expectOrderlyLog(log);
        EXPECT_EQ(log.find("Sonmarix stopping."), log.rfind("Sonmarix stopping."));
    }
}

// A settings file is read at start-up and left as it is when nothing changed while running.
TEST(DecoderProcessSettingsTest, FileValuesAreUsedAndTheFileIsLeftUntouched) {
    TempDir home;
    const auto settingsFile = home.path() / "Sonmarix_Decoder.ini";
    const int port = writeSettingsWithOwnPorts(home).stream;
    struct stat before {};
    ASSERT_EQ(stat(settingsFile.c_str(), &before), 0);
    const std::string contents = readFile(settingsFile);

    DecoderProcess decoder(home);
    ASSERT_TRUE(decoder.spawned());
    const std::string line = "Now listening on port " + std::to_string(port);
    const std::filesystem::path logFile = waitForLogLine(home, line);
    ASSERT_FALSE(logFile.empty());
    ASSERT_NE(readLogs(logFile.parent_path()).find(line), std::string::npos) << readLogs(logFile.parent_path());
    const std::set<int> ports = portsOf(decoder.pid(), "udp");
    EXPECT_EQ(ports.count(port), 1u);
    EXPECT_EQ(ports.count(8854), 0u);

    decoder.signal(SIGTERM);
    ASSERT_EQ(decoder.waitForExit(), 0) << decoder.progress();
    struct stat after {};
    ASSERT_EQ(stat(settingsFile.c_str(), &after), 0);
    EXPECT_EQ(readFile(settingsFile), contents);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Sonmarix_Decoder.ini.bak"));
}

// Stop signals at random moments of the first second, from the first instruction of the program's own
// code on: every start ends with 0 and an orderly log, however far it had come.
TEST(DecoderProcessStartStopTest, StopAtAnyMomentOfTheStartUpEndsInOrder) {
    std::mt19937 random(static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> moment(0, 1000);
    for (int start = 0; start < 8; ++start) {
        const int delayMs = moment(random);
        SCOPED_TRACE("start " + std::to_string(start) + ", signal after " + std::to_string(delayMs) + " ms");
        TempDir home;
        writeSettingsWithOwnPorts(home);
        DecoderProcess decoder(home);
        ASSERT_TRUE(decoder.spawned());
        const auto spawned = std::chrono::steady_clock::now();
        // Before its code runs the process is still being loaded, and a signal takes the system's action.
        ASSERT_TRUE(decoder.waitUntilStopSignalsBlocked()) << decoder.progress();
        std::this_thread::sleep_until(spawned + std::chrono::milliseconds(delayMs));
        decoder.signal(SIGINT);
        ASSERT_EQ(decoder.waitForExit(), 0) << decoder.progress();
        const std::filesystem::path logFile = findLogFile(home.path() / "Sonmarix_Decoder.log");
        ASSERT_FALSE(logFile.empty());
        const std::string log = readLogs(logFile.parent_path());
        expectOrderlyLog(log);
        EXPECT_NE(decoder.standardOutput().find("    info: Sonmarix stopping.\n"), std::string::npos);
    }
}

namespace {

// An IPv4 address of this machine as a station on its network reaches it; loopback only when it has no other.
in_addr stationAddress() {
    in_addr found{htonl(INADDR_LOOPBACK)};
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return found;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET && (entry->ifa_flags & IFF_UP) != 0 &&
            (entry->ifa_flags & IFF_LOOPBACK) == 0) {
            found = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
            break;
        }
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

// Junk on the stream port for a few seconds, then a stop: the junk's first line is written at once, its
// repeats are only counted, and the count of the interval the stop cuts short is written before the log
// closes.
TEST(DecoderProcessLogTest, RepeatsCountedBeforeAStopAreWrittenOnTheStop) {
    TempDir home;
    const int port = writeSettingsWithOwnPorts(home).stream;
    DecoderProcess decoder(home);
    ASSERT_TRUE(decoder.spawned());
    const std::filesystem::path logFile = waitForLogLine(home, "Now listening on port " + std::to_string(port));
    ASSERT_FALSE(logFile.empty()) << "no log file in " << home.path();

    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr = stationAddress();
    target.sin_port = htons(static_cast<uint16_t>(port));
    // Datagrams too short for any header, 500 a second for 3 s: well within one summary interval.
    const unsigned char junk[3] = {0x02, 0x11, 0x22};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1500; ++i) {
        sendto(sender, junk, sizeof(junk), 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
        std::this_thread::sleep_until(start + std::chrono::milliseconds(2 * (i + 1)));
    }
    close(sender);
    const std::string first = "   error: Invalid packet received - too small for valid header! Received 3 bytes";
    const std::filesystem::path logFolder = logFile.parent_path();
    ASSERT_TRUE(waitWithin([&] { return shelltest::hasLogLine(readLogs(logFolder), first); }, std::chrono::seconds(10)))
        << readLogs(logFolder);

    decoder.signal(SIGTERM);
    ASSERT_EQ(decoder.waitForExit(), 0) << decoder.progress();
    const std::string log = readLogs(logFile.parent_path());
    expectOrderlyLog(log);
    const std::string repeated = first + " \xE2\x80\xA6 repeated ";
    const size_t summary = log.find(repeated);
    ASSERT_NE(summary, std::string::npos) << log;
    EXPECT_EQ(log.find(repeated, summary + 1), std::string::npos) << log;
    // Most of the junk was counted (a loaded machine may drop some at the socket).
    const long count = std::strtol(log.c_str() + summary + repeated.size(), nullptr, 10);
    EXPECT_GE(count, 100) << log;
    EXPECT_LT(count, 1500) << log;
    EXPECT_GT(summary, log.find("Sonmarix stopping.")) << log;
}

// Stop signals in the first milliseconds after the start, while the program is still being loaded and as
// its own code begins to run: the stop is never lost. Until the program's first instruction the signal
// takes the system's action (the process ends by it); from then on the start-up ends in order with 0.
TEST(DecoderProcessStartStopTest, StopInTheFirstMillisecondsIsNeverLost) {
    // As when the test run is a script's background job: this process ignores SIGINT, which a program it
    // starts keeps unless the start sets it back (a sanitizer's start-up keeps the program from its own code
    // for up to a few hundred milliseconds, in which an ignored SIGINT is dropped).
    struct IgnoredInterrupt {
        IgnoredInterrupt() {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(SIGINT, &ignore, &previous);
        }
        ~IgnoredInterrupt() { sigaction(SIGINT, &previous, nullptr); }
        struct sigaction previous {};
    } ignoredInterrupt;
    struct Moment {
        int delayMs;
        bool fromOwnCode;  // counted from the moment the program's own code runs, else from the spawn
    };
    for (const Moment moment : {Moment{0, false}, Moment{5, false}, Moment{20, false}, Moment{80, false},
                                Moment{150, false}, Moment{0, true}, Moment{10, true}}) {
        SCOPED_TRACE("signal " + std::to_string(moment.delayMs) + " ms after " +
                     (moment.fromOwnCode ? "the program's code began" : "the start"));
        TempDir home;
        writeSettingsWithOwnPorts(home);
        // The spawn returns once the decoder runs, so the signal reaches the decoder and not a copy of this
        // process that has yet to start it.
        DecoderProcess decoder(home);
        ASSERT_TRUE(decoder.spawned());
        if (moment.fromOwnCode) {
            ASSERT_TRUE(decoder.waitUntilStopSignalsBlocked()) << decoder.progress();
        }
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(moment.delayMs));
        decoder.signal(SIGINT);
        // A sanitizer build on a loaded machine can take minutes to finish the start-up that comes before
        // the stop.
        const int status = decoder.waitForExit();
        if (status == -1) {
            const std::filesystem::path log = findLogFile(home.path() / "Sonmarix_Decoder.log");
            const bool taken =
                !log.empty() && readLogs(log.parent_path()).find("Received interrupt signal") != std::string::npos;
            FAIL() << "the stop was lost: the decoder still ran 5 minutes after the signal ("
                   << (decoder.signalPending(SIGINT) ? "still pending" : taken ? "taken, says its log" : "not pending")
                   << "); " << decoder.progress();
        }
        if (status == 128 + SIGINT) {
            continue;  // still being loaded
        }
        ASSERT_EQ(status, 0);
        const std::filesystem::path logFile = findLogFile(home.path() / "Sonmarix_Decoder.log");
        ASSERT_FALSE(logFile.empty());
        expectOrderlyLog(readLogs(logFile.parent_path()));
    }
}

// A hand-edited whitelist with ten entries the decoder cannot read and one that opens the web interface to
// every address, read as it starts and stopped within the log's 10 s repeat summary: one log line names
// every dropped entry and one says that every address is admitted, and the notifications say the same;
// a whitelist set from a browser on the LAN takes both notifications with it.
TEST(DecoderProcessSettingsTest, TheWhitelistsDroppedEntriesAndOpenAccessAreNamedOnceEach) {
    TempDir home;
    const int webPort = testsupport::freeTcpPort();
    const std::vector<std::string> junk = {"192.168.1.7/24", "10.0.0.0/08", "192.168.1.0/0", "/08", "010.0.0.0/8",
                                           "127.000.000.003", "10.0.0.1/33", "1.2.3", "10.0.0.0//8", "300.0.0.1"};
    std::string whitelist;
    for (const std::string& entry : junk) {
        whitelist += entry + " ";
    }
    whitelist += "/0";
    {
        std::ofstream out(home.path() / "Sonmarix_Decoder.ini", std::ios::binary);
        // Switched off: no stream port or sound card is this test's to open.
        out << "[Ardune Sonmarix Decoder]\nArdune Sonmarix Enabled=0\n"
            << "[Web interface]\nPort=" << webPort << "\nWhitelist=" << whitelist << "\n";
    }
    DecoderProcess decoder(home);
    ASSERT_TRUE(decoder.spawned());
    const auto ask = [&](const std::string& target, const std::string& headers = {}) {
        httptest::Client client(webPort, "127.0.0.2", "127.0.0.2");
        client.send("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.2:" + std::to_string(webPort) + "\r\n" + headers +
                    "\r\n");
        return client.readAll();
    };
    const std::string dropped = "Web server whitelist drops 10 entries: unreadable: ";
    const std::string open = "Web server admits every IPv4 address to the web interface: whitelist entry \\\"/0\\\"";
    std::string reply;
    ASSERT_TRUE(waitWithin(
        [&] {
            reply = ask("/json-1/{\"11086\":{}}");
            return reply.find(dropped) != std::string::npos;
        },
        testsupport::kDecoderStartStopLimit))
        << reply << "\n" << decoder.progress();
    for (const std::string& entry : junk) {
        EXPECT_NE(reply.find("\\\"" + entry + "\\\""), std::string::npos) << entry << " not named: " << reply;
    }
    EXPECT_EQ(reply.find(dropped, reply.find(dropped) + 1), std::string::npos) << reply;
    ASSERT_NE(reply.find(open), std::string::npos) << reply;
    EXPECT_EQ(reply.find(open, reply.find(open) + 1), std::string::npos) << reply;

    // Set as a station's own page sets it; the next connection brings the new whitelist into force.
    const std::string set =
        ask("/json-1/{\"4121\":{\"new_value\":\"127.0.0.0%2F8\"}}", "X-Requested-With: XMLHttpRequest\r\n");
    EXPECT_NE(set.find("200 OK"), std::string::npos) << set;
    ask("/json-1/{\"11086\":{}}");
    reply = ask("/json-1/{\"11086\":{}}");
    EXPECT_NE(reply.find("\"11086\""), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Web server whitelist"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Web server admits"), std::string::npos) << reply;

    decoder.signal(SIGTERM);
    ASSERT_EQ(decoder.waitForExit(), 0) << decoder.progress();
    const std::filesystem::path logFile = findLogFile(home.path() / "Sonmarix_Decoder.log");
    ASSERT_FALSE(logFile.empty());
    const std::string log = readLogs(logFile.parent_path());
    std::vector<std::string> droppedLines;
    std::vector<std::string> openLines;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Web server whitelist") != std::string::npos) {
            droppedLines.push_back(line);
        }
        if (line.find("Web server admits") != std::string::npos) {
            openLines.push_back(line);
        }
    }
    ASSERT_EQ(droppedLines.size(), 1U) << log;
    for (const std::string& entry : junk) {
        EXPECT_NE(droppedLines[0].find('"' + entry + '"'), std::string::npos) << entry << " not named: " << log;
    }
    EXPECT_EQ(openLines.size(), 1U) << log;
}

// An argument the decoder does not take (it takes none): one line of usage on standard error and status 2,
// before anything is opened: no banner, no log, no settings written.
TEST(DecoderProcessUsageTest, AnyArgumentGivesOneLineOfUsageAndStatus2) {
    const std::vector<std::vector<std::string>> cases = {{"--help"}, {""}, {"--port", "9000"}};
    for (const auto& arguments : cases) {
        SCOPED_TRACE("first argument \"" + arguments.front() + "\"");
        TempDir home;
        DecoderProcess decoder(home, arguments);
        ASSERT_TRUE(decoder.spawned());
        ASSERT_EQ(decoder.waitForExit(), 2) << decoder.progress();
        const std::string usage = decoder.standardError();
        EXPECT_EQ(usage.rfind("usage: sonmarix-decoder ", 0), 0u) << usage;
        EXPECT_EQ(usage.find('\n'), usage.size() - 1) << usage;
        EXPECT_EQ(decoder.standardOutput(), "");
        EXPECT_FALSE(std::filesystem::exists(home.path() / "Sonmarix_Decoder.log"));
        EXPECT_FALSE(std::filesystem::exists(home.path() / "Sonmarix_Decoder.ini"));
    }
}

// A hand-edited settings file with values the settings cannot take: each value the decoder corrects on
// load (a port beyond 65535, a negative delay, a choice it does not offer) reaches the operator as a
// notification naming the key, the value found and the value used, once per key; the file's valid values
// raise none. Read over the JSON interface from a LAN-like address, as a station's monitoring does.
TEST(DecoderProcessSettingsTest, ValuesCorrectedOnLoadAreNotified) {
    TempDir home;
    const int webPort = testsupport::freeTcpPort();
    {
        std::ofstream out(home.path() / "Sonmarix_Decoder.ini", std::ios::binary);
        // Switched off: the port in force (65535) is not this test's to bind, nor a sound card to open.
        out << "[Ardune Sonmarix Decoder]\nArdune Sonmarix Enabled=0\nArdune Sonmarix Port=80800\nDelay=-5\n"
            << "Backup timeout=45\n"
            << "[Demodulated output sound card]\nDe-emphasis time=60\n"
            << "[Web interface]\nPort=" << webPort << "\nWhitelist=127.0.0.0/8\n";
    }
    DecoderProcess decoder(home);
    ASSERT_TRUE(decoder.spawned());

    // The web server starts after the load, so its first answer already holds what the load raised.
    std::string reply;
    ASSERT_TRUE(waitWithin(
        [&] {
            httptest::Client client(webPort, "127.0.0.2", "127.0.0.2");
            client.send("GET /json-1/{\"11086\":{}} HTTP/1.0\r\nHost: 127.0.0.2:" + std::to_string(webPort) +
                        "\r\n\r\n");
            reply = client.readAll();
            return reply.find("\"11086\"") != std::string::npos;
        },
        testsupport::kDecoderStartStopLimit))
        << reply << "\n" << decoder.progress();

    const std::string expected[] = {
        "Settings file: Ardune Sonmarix Port=80800 in [Ardune Sonmarix Decoder] is not a value it can take; "
        "65535 is used",
        "Settings file: Delay=-5 in [Ardune Sonmarix Decoder] is not a value it can take; 0.022 is used",
        "Settings file: De-emphasis time=60 in [Demodulated output sound card] is not a value it can take; "
        "50 is used",
    };
    // Each a message of its own, raised once, after its date and time ("2026/03/07 14:05:09 ").
    const std::string head = "\"count\": 1, \"text\": \"";
    constexpr size_t kDateLength = 20;
    for (const std::string& text : expected) {
        const size_t at = reply.find(text);
        ASSERT_NE(at, std::string::npos) << text << "\n" << reply;
        EXPECT_EQ(reply.find(text, at + 1), std::string::npos) << "more than once: " << text;
        ASSERT_GE(at, head.size() + kDateLength);
        EXPECT_EQ(reply.substr(at - kDateLength - head.size(), head.size()), head) << reply;
    }
    size_t notices = 0;
    for (size_t at = reply.find("Settings file: "); at != std::string::npos; at = reply.find("Settings file: ", at + 1)) {
        ++notices;
    }
    EXPECT_EQ(notices, std::size(expected)) << reply;

    decoder.signal(SIGTERM);
    ASSERT_EQ(decoder.waitForExit(), 0) << decoder.progress();
}
