#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "http/HttpTestClient.h"
#include "support/ChildEnvironment.h"
#include "support/DecoderWaits.h"
#include "support/FreePorts.h"

// The real decoder as its own process for the end-to-end runs: a settings file in a home of its own that
// switches the stream on with a playout delay, on a stream port and a web port of its own (so that it runs
// beside a decoder on the default ports), the JACK server of the test as its sound card, and the sanitizer
// options of this process passed on. Output goes to decoder.out in the home, standard error too unless
// it is kept apart (in decoder.err).
namespace audiotest {

// A wait on the decoder's start-up (its card open, its PortAudio port there) in the milliseconds of
// waitUntil: the one limit of every wait on the decoder's start-up or stop.
inline constexpr int kDecoderStartStopMs =
    static_cast<int>(std::chrono::milliseconds(testsupport::kDecoderStartStopLimit).count());

// Settings that name the JACK server's card for the FM output, as the settings a station has saved do: the
// decoder opens that card whenever it is there. Without them a first start takes the default card only if
// the sound library finds one at that moment, and on a loaded machine JACK can refuse the library's client
// then (its own socket timeouts); the card that a later look finds is offered, and waits for an operator.
inline const std::string kFmOutputOnJackCard = "[FM output sound card]\nDevice ID=system (JACK Audio Connection Kit)\n";

// The body of one GET to the decoder's web server on the loopback, empty on failure. It goes with the header
// that scripts send, which a change of a setting needs.
inline std::string httpGet(int port, const std::string& path) {
    const std::string reply = httptest::request(port, path);
    const size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
}

// The value of parameter id in a reply of the JSON interface, as its text; empty when the reply has none.
inline std::string jsonValue(const std::string& reply, int id) {
    const size_t at = reply.find("\"" + std::to_string(id) + "\": {");
    if (at == std::string::npos) {
        return "";
    }
    const size_t value = reply.find("\"value\": \"", at);
    if (value == std::string::npos) {
        return "";
    }
    const size_t end = reply.find('"', value + 10);
    return reply.substr(value + 10, end - value - 10);
}

// The texts (as the JSON interface quotes them) of the decoder's notifications that hold part.
inline std::vector<std::string> notificationsWith(int webPort, const std::string& part) {
    const std::string reply = httpGet(webPort, "/json-1/{\"11086\":{}}");
    std::vector<std::string> texts;
    size_t from = 0;
    while ((from = reply.find(part, from)) != std::string::npos) {
        const size_t begin = reply.rfind('"', from);
        const size_t end = reply.find('"', from);
        texts.push_back(reply.substr(begin == std::string::npos ? 0 : begin, end - begin));
        from = end == std::string::npos ? reply.size() : end;
    }
    return texts;
}

// The slot of the first of the decoder's notifications whose text holds part, -1 when none does.
inline int notificationSlotWith(int webPort, const std::string& part) {
    const std::string reply = httpGet(webPort, "/json-1/{\"11086\":{}}");
    const size_t at = reply.find(part);
    const size_t entry = at == std::string::npos ? at : reply.rfind("\": { \"count\"", at);
    if (entry == std::string::npos || entry == 0) {
        return -1;
    }
    return std::atoi(reply.c_str() + reply.rfind('"', entry - 1) + 1);
}

// Dismisses the notification in slot as the browser's "Dismiss" does.
inline void dismissNotification(int webPort, int slot) {
    (void)httpGet(webPort, "/json-1/{\"11086\":{\"new_value\":\"" + std::to_string(slot) + "\"}}");
}

class DecoderProcess {
public:
    // moreSettings: further sections of the settings file, as written; moreEnvironment: entries of the
    // decoder's environment that come before those the test passes on (an entry there takes precedence);
    // launcher: what the decoder is run through (the server's clientLauncher); settingsHome: the folder of
    // the settings file (and of the decoder's log folder), the decoder's HOME, where it is not the home of
    // the decoder's output (a disk of the test's own).
    DecoderProcess(const std::string& serverName, double delaySeconds, const std::string& moreSettings = {},
                   bool standardErrorApart = false, const std::vector<std::string>& moreEnvironment = {},
                   std::vector<std::string> launcher = {}, std::filesystem::path settingsHome = {})
        : port(testsupport::freeUdpPort()),
          webPort(testsupport::freeTcpPort()),
          settingsFolder(settingsHome.empty() ? home.path() : std::move(settingsHome)),
          launcher(std::move(launcher)) {
        {
            std::ofstream ini(settingsFolder / "Sonmarix_Decoder.ini");
            ini << "[Web interface]\nPort=" << webPort << "\n"
                << "[Ardune Sonmarix Decoder]\nArdune Sonmarix Enabled=1\nArdune Sonmarix Port=" << port
                << "\nDelay=" << delaySeconds << "\n"
                << moreSettings;
        }
        std::vector<std::string> entries = moreEnvironment;
        for (const std::string& entry : {"HOME=" + settingsFolder.string(), std::string("TZ=UTC0"), std::string("PATH=/usr/bin:/bin"),
                                         "JACK_DEFAULT_SERVER=" + serverName, std::string("JACK_NO_START_SERVER=1")}) {
            entries.push_back(entry);
        }
        env = testsupport::childEnvironment(std::move(entries));
        errorApart = standardErrorApart;
        start();
    }
    // Starts the decoder again after a stop, from the settings file it left; its output goes on in the
    // same file.
    void start() {
        if (pid == 0) {
            std::vector<std::string> args = launcher;
            args.emplace_back(SONMARIX_DECODER_PATH);
            pid = spawnTiedProgram(args, outputPath(), &env, errorApart ? errorPath() : std::string());
            launched = !launcher.empty();
        }
    }
    std::string settingsPath() const { return (settingsFolder / "Sonmarix_Decoder.ini").string(); }
    // What the settings file holds now; empty when there is none.
    std::string settingsText() const {
        std::ifstream in(settingsPath());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // What the next start() runs the decoder through (empty: nothing).
    void setLauncher(std::vector<std::string> args) { launcher = std::move(args); }
    // The decoder's own process: the child of the program it was run through, when there is one; 0 when
    // none runs.
    pid_t decoderPid() const {
        if (pid == 0 || !launched) {
            return pid;
        }
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        pid_t child = 0;
        return children >> child ? child : 0;
    }
    // Ends the decoder as a crash or a power cut does (SIGKILL: nothing of its own runs after it), and the
    // program it was run through after it; start() runs it again from the files left behind.
    void crash() {
        if (pid == 0) {
            return;
        }
        const pid_t decoder = decoderPid();
        if (decoder != 0) {
            kill(decoder, SIGKILL);
        }
        // The launcher ends with the program it ran; it gets SIGKILL too when it does not.
        if (decoder == pid || testsupport::waitForProcessExit(pid, testsupport::widened(std::chrono::seconds(10))) == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = 0;
    }
    ~DecoderProcess() { stop(); }
    DecoderProcess(const DecoderProcess&) = delete;
    DecoderProcess& operator=(const DecoderProcess&) = delete;

    bool started() const { return pid != 0; }
    std::string outputPath() const { return (home.path() / "decoder.out").string(); }
    std::string errorPath() const { return (home.path() / "decoder.err").string(); }
    // What the decoder wrote to standard error (kept apart).
    std::string errorText() const {
        std::ifstream errors(errorPath());
        return std::string((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    }
    // The bytes written so far to standard error (kept apart) and to standard output.
    uintmax_t errorBytes() const { return fileBytes(errorPath()); }
    uintmax_t outputBytes() const { return fileBytes(outputPath()); }

    // Runs another program (the stream source) with the decoder's environment, its output in the home.
    pid_t spawnBeside(const std::vector<std::string>& args, const std::string& outputName) {
        return spawnProgram(args, (home.path() / outputName).string(), &env);
    }

    // Runs sonmarix-streamgen with these arguments (after the port) as fast as it can into the relay.
    bool collectStream(CardPacedRelay& relay, const std::vector<std::string>& arguments) {
        std::vector<std::string> args = {SONMARIX_STREAMGEN_PATH, "--port", std::to_string(relay.port)};
        args.insert(args.end(), arguments.begin(), arguments.end());
        const pid_t sender = spawnBeside(args, "streamgen.out");
        if (sender == 0) {
            return false;
        }
        relay.collect(sender);
        return !relay.datagrams.empty();
    }

    // Asks the decoder to end (SIGTERM) and gives it a loaded machine's time; one that does not end fails
    // the test with how far it got, and is killed. Returns its exit status (as waitForProcessExit gives
    // it; a launcher's is the decoder's), -1 when it had to be killed or was not running.
    int stop() {
        if (pid == 0) {
            return -1;
        }
        // To the decoder itself: a launcher need not pass the signal on.
        kill(decoderPid() != 0 ? decoderPid() : pid, SIGTERM);
        return waitForEnd("of SIGTERM");
    }

    // Waits for a decoder that ends by itself (a start it refuses); as stop does otherwise.
    int waitForEnd(const char* since = "of its start") {
        if (pid == 0) {
            return -1;
        }
        const int status = testsupport::waitForProcessExit(pid);
        if (status == -1) {
            ADD_FAILURE() << "the decoder did not end within " << testsupport::kDecoderStartStopLimit.count() << " s "
                          << since << "; " << testsupport::decoderProgress(pid, outputTail());
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = 0;
        return status;
    }

    // The last characters of the decoder's output; without the ALSA library's lines when asked (its search
    // for cards that a test machine does not have fills a screen at every listing).
    std::string outputTail(size_t characters = 1500, bool withoutAlsaSearch = false) const {
        std::ifstream log(outputPath());
        std::string text;
        if (withoutAlsaSearch) {
            std::string line;
            while (std::getline(log, line)) {
                if (line.find("ALSA lib") == std::string::npos) {
                    text += line + "\n";
                }
            }
        } else {
            text.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
        }
        return text.substr(text.size() > characters ? text.size() - characters : 0);
    }

    // Why a run on the card ended early: on a loaded machine it is the server or the decoder that says.
    std::string failureReport(const std::string& what, const JackDummyServer& server) const {
        return what + "; the JACK server's log ends with:\n" + server.logTail() + "\nits ports:\n" + server.portListing() +
               "\nthe decoder's output ends with (the sound libraries' card search left out):\n" + outputTail(5000, true);
    }

    // Each thread's stack, from gdb where the machine has it, for a decoder that says nothing of why it
    // does not do what a test waits for. Bounded, as the decoder may be stuck; it holds the decoder still
    // for seconds, so only a failure that ends the test asks for it, never an attempt made again.
    std::string threadStacks() const {
        if (pid == 0) {
            return "(the decoder has ended)\n";
        }
        if (access("/usr/bin/gdb", X_OK) != 0) {
            return "(no gdb to show them)\n";
        }
        const std::string file = (home.path() / "stacks.txt").string();
        std::remove(file.c_str());
        const pid_t gdb = spawnProgram({"timeout", "-k", "5", "60", "/usr/bin/gdb", "-p", std::to_string(pid), "-batch",
                                        "-ex", "thread apply all bt"},
                                       file);
        int status = 0;
        if (gdb == 0 || waitpid(gdb, &status, 0) != gdb) {
            return "(gdb did not run)\n";
        }
        std::ifstream in(file);
        std::string text;
        for (std::string line; std::getline(in, line);) {
            // Thread headers and frames only: gdb's notes on symbols and the attach say nothing here.
            if (line.rfind("Thread ", 0) == 0 || line.rfind("#", 0) == 0) {
                text += line.substr(0, 200) + "\n";
            }
        }
        if (text.empty()) {
            return "(gdb could not attach)\n";
        }
        return text.size() > 20000 ? text.substr(0, 20000) + "...\n" : text;
    }

    // The lines of the decoder's output that hold part, in the order written.
    std::vector<std::string> linesWith(const std::string& part) const {
        std::ifstream in(outputPath());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (line.find(part) != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // How many lines of the decoder's output hold part.
    int countLines(const std::string& part) const { return static_cast<int>(linesWith(part).size()); }

    // The skips told by the card's starts and returns that place the reader one delay behind the writer:
    // a short loss of the card's time (a sound server kept from a CPU for some milliseconds) is passed over
    // with the fill kept, and told as a return of its own.
    int placementSkipsTold() const {
        int told = 0;
        for (const std::string& line : linesWith("of the stream were skipped")) {
            told += line.find("reading on as far behind the stream as before") == std::string::npos ? 1 : 0;
        }
        return told;
    }

    // How many of the card's returns told since line `fromLine` of those that tell a skip (all lines when 0)
    // were of a gap of at least `leastSeconds`: a test's stall among the short gaps a loaded dummy card makes
    // on its own. A return within 10 s of another is told in the summary of its interval, whose range of
    // gaps tells at least one such gap when its longest is one, and every one when its shortest is.
    int cardReturnsToldOfAtLeast(double leastSeconds, size_t fromLine = 0) const {
        const std::vector<std::string> lines = linesWith("of the stream were skipped");
        int told = 0;
        for (size_t i = fromLine; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            const size_t summary = line.find("repeated ");
            int repeats = 0;
            double least = 0.0;
            double most = 0.0;
            if (summary != std::string::npos &&
                std::sscanf(line.c_str() + summary, "repeated %d times", &repeats) == 1) {
                const size_t range = line.find("gaps of the card ", summary);
                if (range != std::string::npos &&
                    std::sscanf(line.c_str() + range, "gaps of the card %lf to %lf", &least, &most) == 2) {
                    told += least >= leastSeconds ? repeats : (most >= leastSeconds ? 1 : 0);
                }
                continue;
            }
            const size_t head = line.find("Sound card back after ");
            double gap = 0.0;
            if (head != std::string::npos && std::sscanf(line.c_str() + head, "Sound card back after %lf", &gap) == 1 &&
                gap >= leastSeconds) {
                ++told;
            }
        }
        return told;
    }

    // When each line holding part was logged, in seconds of its day (the lines begin "YYYY-MM-DD hh:mm:ss.mmm").
    std::vector<double> lineTimes(const std::string& part) const {
        std::ifstream in(outputPath());
        std::string line;
        std::vector<double> times;
        while (std::getline(in, line)) {
            int hours = 0;
            int minutes = 0;
            double seconds = 0;
            if (line.find(part) != std::string::npos && line.size() > 23 &&
                std::sscanf(line.c_str() + 11, "%2d:%2d:%lf", &hours, &minutes, &seconds) == 3) {
                times.push_back(hours * 3600.0 + minutes * 60.0 + seconds);
            }
        }
        return times;
    }

    // The decoder's warnings and errors, for the log of a run that failed a check; the card's under- and
    // overflow lines of a loaded machine are only counted.
    void printWarnings() const {
        std::ifstream in(outputPath());
        std::string line;
        int printed = 0;
        int glitches = 0;
        while (std::getline(in, line)) {
            if (line.find("ALSA lib") != std::string::npos || line.find(" JACK: ") != std::string::npos) {
                continue;  // the sound libraries looking for cards and servers that a test machine does not have
            }
            if (line.find("flow detected") != std::string::npos) {
                ++glitches;
            } else if ((line.find("warning:") != std::string::npos || line.find("error:") != std::string::npos ||
                        line.find("critical:") != std::string::npos) &&
                       printed++ < 20) {
                std::printf("decoder: %s\n", line.c_str());
            }
        }
        std::printf("decoder: %d sound-card under- or overflow lines\n", glitches);
    }

    // The stream's UDP port and the web interface's TCP port.
    const int port;
    const int webPort;
    pid_t pid = 0;

private:
    static uintmax_t fileBytes(const std::string& path) {
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(path, error);
        return error ? 0 : size;
    }

    testsupport::TempDir home;
    const std::filesystem::path settingsFolder;
    std::vector<std::string> env;
    bool errorApart = false;
    std::vector<std::string> launcher;
    // The running decoder was started through the launcher.
    bool launched = false;
};

// The seconds of the day (UTC, as the decoder's log lines give them under TZ=UTC0) on the wall clock now.
inline double secondsOfDayNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::fmod(std::chrono::duration<double>(now).count(), 86400.0);
}

// The environment entries that preload a library (a test's fault dealer) into a sanitizer-built decoder.
inline std::vector<std::string> preloading(const char* library, std::vector<std::string> more = {}) {
    // The sanitizer runtime need not come first among the libraries of a decoder with a preloaded one.
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    more.insert(more.begin(), {std::string("LD_PRELOAD=") + library,
                               std::string("ASAN_OPTIONS=") + (sanitizerOptions != nullptr ? sanitizerOptions : "") +
                                   ":verify_asan_link_order=0"});
    return more;
}

// The id of the process's thread of that name, 0 when it has none.
inline pid_t threadNamed(pid_t pid, const std::string& name) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        if (readTaskStat(task.path() / "stat").name == name) {
            return static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
        }
    }
    return 0;
}

}  // namespace audiotest
