// sonmarix-streamgen: sends a test stream of Sonmarix datagrams to a host and port, paced like an
// encoder, with optional protection, recovery rows and faults on demand.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "AudioSource.h"
#include "Capture.h"
#include "EncoderClock.h"
#include "ProgrammeEncoder.h"
#include "StreamSender.h"

namespace {

std::atomic<bool> stopRequested{false};

void onSignal(int) {
    stopRequested.store(true);
}

void printUsage(FILE* out) {
    std::fputs(
        "Usage: sonmarix-streamgen [options]\n"
        "Sends a Sonmarix stream over UDP (IPv4, IPv6 or multicast): coded programme (tones or a sound file)\n"
        "or a synthetic payload pattern.\n"
        "\n"
        "Target:\n"
        "  --host ADDRESS        target address or name (default 127.0.0.1); a multicast group sends multicast\n"
        "  --port N              target port (default 8854)\n"
        "  --interface ADDRESS   IPv4 address of the interface that sends multicast\n"
        "  --ttl N               multicast hop limit (default 1)\n"
        "  --capture FILE        write the datagrams to FILE (length-prefixed, in send order) instead of sending\n"
        "                        them; no pacing\n"
        "Stream:\n"
        "  --packets N           normal packets to send (default 1000)\n"
        "  --seconds S           send for S seconds of stream time instead\n"
        "  --version V           stream version 0..3 (default 2)\n"
        "  --duration N          samples per packet (default 2040)\n"
        "  --payload N           payload bytes per packet (default 400)\n"
        "  --reset-every N       a reset packet every N packets, 0 for the first only (default 50)\n"
        "  --start-timestamp T   timestamp of the first packet (default 0)\n"
        "  --gps-base T:S        GPS marks: the sample at timestamp T begins GPS second S of the day\n"
        "  --key HEX             protect every datagram with this 32-digit key\n"
        "  --k K --m M           recovery rows: M recovery packets after every K normal packets\n"
        "Programme (coded by the closed-loop encoder; without one of these the payload is a synthetic pattern):\n"
        "  --tones L,R           a sine of L Hz on the left and R Hz on the right channel\n"
        "  --wav FILE            a sound file (WAV or any format libsndfile reads); sent to its end unless\n"
        "                        --packets or --seconds say otherwise\n"
        "  --level A             amplitude of the tones, 0..1 (default 0.5)\n"
        "  --bitrate N           coded bitrate in kbit/s, sent in the reset packets (default 256); a stream\n"
        "                        codes at least 320 (160 with --low-rate on version 3)\n"
        "  --low-rate            set the low-rate flag (version 3 then sends the compact reset form)\n"
        "  --pilot-offset HZ     frequency offset of the encoder clock's 19 kHz pilot (default 0)\n"
        "  --pilot-level N       pilot level byte 0..255, 255 = 18 % (default 128)\n"
        "  --no-pilot            mark every packet as sent without pilot\n"
        "  --rds-level N         RDS level byte 0..255, 255 = 9 % (default 128)\n"
        "  --pi HEX              RDS programme identification (default C0DE)\n"
        "  --ps NAME             RDS programme-service name, up to 8 characters (default SONMARIX)\n"
        "Pacing:\n"
        "  --no-pacing           send as fast as possible\n"
        "  --speed F             pace F times faster than real time (default 1)\n"
        "Faults:\n"
        "  --loss R              drop datagrams with probability R\n"
        "  --drop LIST           drop these normal packets (comma-separated indexes from 0)\n"
        "  --drop-recovery       random drops may also hit recovery packets\n"
        "  --reorder R           swap a datagram with the next with probability R\n"
        "  --duplicate R         send a datagram twice with probability R\n"
        "  --delay R --delay-ms MS  send a datagram MS milliseconds late with probability R\n"
        "  --burst N             hold datagrams back and send them in bursts of N\n"
        "  --foreign-port P --foreign R  also send a copy to port P with probability R\n"
        "  --garbage R           put a random datagram before a datagram with probability R\n"
        "  --garbage-min N --garbage-max N  lengths of the random datagrams (default 0..4096)\n"
        "  --seed N              seed of the faults (default 1)\n"
        "  --quiet               no summary\n",
        out);
}

bool parseUnsigned(std::string_view text, uint64_t max, uint64_t& out) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    const std::string copy(text);
    errno = 0;
    const unsigned long long value = std::strtoull(copy.c_str(), &end, 10);
    if (errno != 0 || end == copy.c_str() || *end != '\0' || value > max || copy[0] == '-') {
        return false;
    }
    out = value;
    return true;
}

bool parseRate(std::string_view text, double& out) {
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end == copy.c_str() || *end != '\0' || !(value >= 0.0 && value <= 1.0)) {
        return false;
    }
    out = value;
    return true;
}

bool parsePositive(std::string_view text, double& out) {
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end == copy.c_str() || *end != '\0' || !(value > 0.0 && value < 1e9)) {
        return false;
    }
    out = value;
    return true;
}

bool parseNumber(std::string_view text, double low, double high, double& out) {
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end == copy.c_str() || *end != '\0' || !(value >= low && value <= high)) {
        return false;
    }
    out = value;
    return true;
}

// "L,R": two tone frequencies below the codec's Nyquist frequency.
bool parseTones(std::string_view text, double& left, double& right) {
    const size_t comma = text.find(',');
    return comma != std::string_view::npos && parseNumber(text.substr(0, comma), 1.0, 19000.0, left) &&
           parseNumber(text.substr(comma + 1), 1.0, 19000.0, right);
}

bool parseProgrammeService(std::string_view text, std::string& out) {
    if (text.empty() || text.size() > 8) {
        return false;
    }
    for (char c : text) {
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    out = text;
    return true;
}

bool parseList(std::string_view text, std::set<uint64_t>& out) {
    while (!text.empty()) {
        const size_t comma = text.find(',');
        uint64_t value = 0;
        if (!parseUnsigned(text.substr(0, comma), UINT64_MAX, value)) {
            return false;
        }
        out.insert(value);
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    uint64_t port = 8854;
    std::string multicastInterface;
    uint64_t ttl = 1;
    std::string capturePath;
    uint64_t packets = 1000;
    double seconds = 0.0;
    bool quiet = false;
    streamgen::StreamOptions stream;
    streamgen::FaultOptions faults;
    streamgen::RunOptions run;
    streamgen::EncoderSettings encoding;
    streamgen::RdsProgramme programme;
    bool packetsGiven = false;
    bool tones = false;
    double toneLeft = 1000.0;
    double toneRight = 1500.0;
    double toneLevel = 0.5;
    std::string wavPath;
    double pilotOffset = 0.0;

    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            printUsage(stdout);
            return 0;
        }
        const auto flag = [&](std::string_view name) { return option == name; };
        if (flag("--no-pacing")) {
            run.paced = false;
            continue;
        }
        if (flag("--drop-recovery")) {
            faults.dropRecovery = true;
            continue;
        }
        if (flag("--quiet")) {
            quiet = true;
            continue;
        }
        if (flag("--low-rate")) {
            encoding.lowRateMode = true;
            continue;
        }
        if (flag("--no-pilot")) {
            encoding.pilot = false;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "sonmarix-streamgen: unknown option or missing value: %s\n", argv[i]);
            printUsage(stderr);
            return 2;
        }
        const std::string_view value = argv[++i];
        uint64_t number = 0;
        bool ok = true;
        if (flag("--host")) {
            host = value;
        } else if (flag("--port")) {
            ok = parseUnsigned(value, 65535, port) && port != 0;
        } else if (flag("--interface")) {
            multicastInterface = value;
        } else if (flag("--ttl")) {
            ok = parseUnsigned(value, 255, ttl);
        } else if (flag("--capture")) {
            capturePath = value;
            ok = !capturePath.empty();
        } else if (flag("--packets")) {
            ok = parseUnsigned(value, UINT64_MAX, packets);
            packetsGiven = true;
        } else if (flag("--seconds")) {
            ok = parsePositive(value, seconds);
            packetsGiven = true;
        } else if (flag("--tones")) {
            ok = parseTones(value, toneLeft, toneRight);
            tones = true;
        } else if (flag("--wav")) {
            wavPath = value;
            ok = !wavPath.empty();
        } else if (flag("--level")) {
            ok = parseNumber(value, 0.0, 1.0, toneLevel);
        } else if (flag("--bitrate")) {
            ok = parseUnsigned(value, 1000, number) && number != 0;
            encoding.bitrate = static_cast<uint16_t>(number);
        } else if (flag("--pilot-offset")) {
            ok = parseNumber(value, -100.0, 100.0, pilotOffset);
        } else if (flag("--pilot-level")) {
            ok = parseUnsigned(value, 255, number);
            encoding.pilotGainByte = static_cast<uint8_t>(number);
        } else if (flag("--rds-level")) {
            ok = parseUnsigned(value, 255, number);
            encoding.rdsGainByte = static_cast<uint8_t>(number);
        } else if (flag("--pi")) {
            char* end = nullptr;
            const std::string copy(value);
            const unsigned long pi = std::strtoul(copy.c_str(), &end, 16);
            ok = !copy.empty() && *end == '\0' && pi <= 0xFFFF && copy[0] != '-';
            programme.pi = static_cast<uint16_t>(pi);
        } else if (flag("--ps")) {
            ok = parseProgrammeService(value, programme.ps);
        } else if (flag("--version")) {
            ok = parseUnsigned(value, 3, number);
            stream.version = static_cast<uint8_t>(number);
        } else if (flag("--duration")) {
            ok = parseUnsigned(value, 65535, number) && number != 0;
            stream.duration = static_cast<uint16_t>(number);
        } else if (flag("--payload")) {
            ok = parseUnsigned(value, 4096, number);
            stream.payloadBytes = number;
        } else if (flag("--reset-every")) {
            ok = parseUnsigned(value, UINT32_MAX, number);
            stream.resetEvery = static_cast<uint32_t>(number);
        } else if (flag("--start-timestamp")) {
            ok = parseUnsigned(value, UINT32_MAX, number);
            stream.startTimestamp = static_cast<uint32_t>(number);
        } else if (flag("--gps-base")) {
            const auto base = streamgen::parseGpsTimeBase(value);
            ok = base.has_value();
            stream.gpsTimeBase = base;
            encoding.gpsTimeBase = base;
        } else if (flag("--key")) {
            stream.key = streamgen::keyFromHex(value);
            ok = stream.key.has_value();
        } else if (flag("--k")) {
            ok = parseUnsigned(value, 255, number);
            stream.k = static_cast<int>(number);
        } else if (flag("--m")) {
            ok = parseUnsigned(value, 255, number);
            stream.m = static_cast<int>(number);
        } else if (flag("--speed")) {
            ok = parsePositive(value, run.speed);
        } else if (flag("--loss")) {
            ok = parseRate(value, faults.lossRate);
        } else if (flag("--drop")) {
            ok = parseList(value, faults.dropPackets);
        } else if (flag("--reorder")) {
            ok = parseRate(value, faults.reorderRate);
        } else if (flag("--duplicate")) {
            ok = parseRate(value, faults.duplicateRate);
        } else if (flag("--delay")) {
            ok = parseRate(value, faults.delayRate);
        } else if (flag("--delay-ms")) {
            ok = parseUnsigned(value, 600000, number);
            faults.delayMs = static_cast<int>(number);
        } else if (flag("--burst")) {
            ok = parseUnsigned(value, 1024, number);
            faults.burstLength = static_cast<int>(number);
        } else if (flag("--foreign-port")) {
            ok = parseUnsigned(value, 65535, number);
            faults.foreignPort = static_cast<uint16_t>(number);
        } else if (flag("--foreign")) {
            ok = parseRate(value, faults.foreignRate);
        } else if (flag("--garbage")) {
            ok = parseRate(value, faults.garbageRate);
        } else if (flag("--garbage-min")) {
            ok = parseUnsigned(value, 65507, number);
            faults.garbageMinBytes = number;
        } else if (flag("--garbage-max")) {
            ok = parseUnsigned(value, 65507, number);
            faults.garbageMaxBytes = number;
        } else if (flag("--seed")) {
            ok = parseUnsigned(value, UINT64_MAX, faults.seed);
        } else {
            std::fprintf(stderr, "sonmarix-streamgen: unknown option: %s\n", argv[i - 1]);
            printUsage(stderr);
            return 2;
        }
        if (!ok) {
            // The key is a secret: its text is never echoed.
            const bool secret = flag("--key");
            std::fprintf(stderr, "sonmarix-streamgen: invalid value for %s%s%s\n", argv[i - 1], secret ? "" : ": ",
                         secret ? " (expected 32 hexadecimal digits)" : argv[i]);
            return 2;
        }
    }
    if (faults.garbageMinBytes > faults.garbageMaxBytes) {
        std::fprintf(stderr, "sonmarix-streamgen: --garbage-min is above --garbage-max\n");
        return 2;
    }
    if (seconds > 0.0) {
        packets = static_cast<uint64_t>(seconds * stream.sampleRate / stream.duration + 0.5);
    }
    if (tones && !wavPath.empty()) {
        std::fprintf(stderr, "sonmarix-streamgen: --tones and --wav exclude each other\n");
        return 2;
    }
    std::unique_ptr<streamgen::AudioSource> source;
    if (tones) {
        source = std::make_unique<streamgen::ToneSource>(toneLeft, toneRight, toneLevel);
    } else if (!wavPath.empty()) {
        std::string error;
        source = streamgen::SoundFileSource::open(wavPath, error);
        if (source == nullptr) {
            std::fprintf(stderr, "sonmarix-streamgen: cannot read %s: %s\n", wavPath.c_str(), error.c_str());
            return 1;
        }
        if (!packetsGiven) {
            packets = UINT64_MAX;  // to the end of the file
        }
    }
    run.packets = packets;
    const streamgen::EncoderClock clock(pilotOffset);
    std::unique_ptr<streamgen::ProgrammeEncoder> encoder;
    if (source != nullptr) {
        encoding.version = stream.version;
        encoder = std::make_unique<streamgen::ProgrammeEncoder>(encoding, *source, clock, programme);
        std::string reason;
        if (!encoder->valid(&reason)) {
            std::fprintf(stderr, "sonmarix-streamgen: %s\n", reason.c_str());
            return 2;
        }
        stream.encoder = encoder.get();
    }

    streamgen::PacketSequence sequence(stream);
    std::string reason;
    if (!sequence.valid(&reason)) {
        std::fprintf(stderr, "sonmarix-streamgen: %s\n", reason.c_str());
        return 2;
    }
    if (!capturePath.empty() && faults.foreignRate > 0.0) {
        std::fprintf(stderr, "sonmarix-streamgen: --foreign copies cannot be captured\n");
        return 2;
    }
    streamgen::UdpSender udp;
    streamgen::CaptureWriter capture;
    streamgen::DatagramSink* sender = &udp;
    if (!capturePath.empty()) {
        if (!capture.open(capturePath, reason)) {
            std::fprintf(stderr, "sonmarix-streamgen: %s\n", reason.c_str());
            return 1;
        }
        sender = &capture;
        run.paced = false;
    } else if (!udp.open(host, static_cast<uint16_t>(port), reason, multicastInterface, static_cast<int>(ttl))) {
        std::fprintf(stderr, "sonmarix-streamgen: %s\n", reason.c_str());
        return 1;
    }

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    streamgen::FaultInjector injector(faults);
    streamgen::RunResult result = streamgen::runStream(sequence, injector, *sender, run, &stopRequested);
    if (!capturePath.empty() && !capture.close(reason)) {
        std::fprintf(stderr, "sonmarix-streamgen: %s: %s\n", capturePath.c_str(), reason.c_str());
        ++result.sendFailures;
    }
    if (!sequence.error().empty()) {
        std::fprintf(stderr, "sonmarix-streamgen: %s\n", sequence.error().c_str());
    }
    if (!quiet) {
        const std::string target =
            capturePath.empty() ? "to " + host + " port " + std::to_string(port) : "into " + capturePath;
        std::printf(
            "sent %llu datagrams %s: %llu normal and %llu recovery packets made, %llu send failures\n",
            static_cast<unsigned long long>(result.datagramsSent), target.c_str(),
            static_cast<unsigned long long>(result.normalPackets),
            static_cast<unsigned long long>(result.recoveryPackets),
            static_cast<unsigned long long>(result.sendFailures));
        std::printf(
            "faults: %llu dropped, %llu reordered, %llu duplicated, %llu delayed, %llu bursts, %llu foreign, "
            "%llu garbage\n",
            static_cast<unsigned long long>(result.faults.dropped),
            static_cast<unsigned long long>(result.faults.reordered),
            static_cast<unsigned long long>(result.faults.duplicated),
            static_cast<unsigned long long>(result.faults.delayed),
            static_cast<unsigned long long>(result.faults.bursts),
            static_cast<unsigned long long>(result.faults.foreign),
            static_cast<unsigned long long>(result.faults.garbage));
    }
    return result.sendFailures == 0 && sequence.error().empty() ? 0 : 1;
}
