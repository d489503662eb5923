#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "support/TempDir.h"

namespace audiotest {

// The real decoder in a home folder of its own, playing into the given JACK server: its settings file
// enables reception on a port of the test's and sets the playout delay. The sanitizer options of the
// test go with it. Stopped (SIGTERM, then reaped) by stop or the destructor.
class DecoderRun {
public:
    DecoderRun(const std::string& jackServer, double delaySeconds)
        : port(21000 + static_cast<int>(getpid() % 20000)) {
        std::ofstream ini(home.path() / "Sonmarix_Decoder.ini");
        ini << "[Ardune Sonmarix Decoder]\nArdune Sonmarix Enabled=1\nArdune Sonmarix Port=" << port
            << "\nDelay=" << delaySeconds << "\n";
        env = {"HOME=" + home.str(), "TZ=UTC0", "PATH=/usr/bin:/bin", "JACK_DEFAULT_SERVER=" + jackServer,
               "JACK_NO_START_SERVER=1"};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            if (entry.rfind("ASAN_OPTIONS=", 0) == 0 || entry.rfind("UBSAN_OPTIONS=", 0) == 0 ||
                entry.rfind("TSAN_OPTIONS=", 0) == 0) {
                env.push_back(entry);
            }
        }
    }
    ~DecoderRun() { stop(); }
    DecoderRun(const DecoderRun&) = delete;
    DecoderRun& operator=(const DecoderRun&) = delete;

    bool start() {
        pid = spawnProgram({SONMARIX_DECODER_PATH}, outputPath(), &env);
        return pid != 0;
    }
    void stop() {
        if (pid != 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            pid = 0;
        }
    }

    // Runs sonmarix-streamgen with these arguments (after the port) as fast as it can into the relay.
    bool collectStream(CardPacedRelay& relay, const std::vector<std::string>& arguments) {
        std::vector<std::string> args = {SONMARIX_STREAMGEN_PATH, "--port", std::to_string(relay.port)};
        args.insert(args.end(), arguments.begin(), arguments.end());
        const pid_t sender = spawnProgram(args, (home.path() / "streamgen.out").string(), &env);
        if (sender == 0) {
            return false;
        }
        relay.collect(sender);
        return !relay.datagrams.empty();
    }

    std::string outputPath() const { return (home.path() / "decoder.out").string(); }
    std::string outputTail(size_t length) const {
        std::ifstream log(outputPath());
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        return text.substr(text.size() > length ? text.size() - length : 0);
    }

    testsupport::TempDir home;
    int port;
    std::vector<std::string> env;
    pid_t pid = 0;
};

}  // namespace audiotest
