#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Capture.h"
#include "ClickTrack.h"
#include "MultiplexAnalysis.h"
#include "ProgrammeTimeCode.h"

// The shapes of the sound-card tests' streams, and those of them that are coded once when the tests are built
// (fixtures/built_stream.cpp) into capture files that the tests send: a sound file coded by each test, or
// again at each attempt, held up the tests that run alone by 7 to 18 s of a core each (twice that on cores
// that other work keeps busy), one after another.
namespace audiotest {

// The relay spreads the datagrams evenly over the stream's duration, so that duration must be the stream
// time they carry: whole row sets of ten packets of 2,040 frames, each followed by its three recovery rows.
// A stream that ends in part of a set has no rows for it, and 36 s paced by its datagram count (3,388
// packets, 1,014 rows) runs 620 ppm slower than the card: the buffer drains and the pilot sits 0.3 to
// 0.6 Hz low, lower the longer the run and the later the analysis.
constexpr int kRowSetPackets = 10;
constexpr int kRowSetDatagrams = 13;
constexpr double kRowSetSeconds = kRowSetPackets * 2040.0 / kMpxRate;

inline double wholeRowSets(double seconds) { return std::ceil(seconds / kRowSetSeconds - 1e-9) * kRowSetSeconds; }

// sonmarix-streamgen's arguments for `seconds` (whole row sets) of two tones with recovery rows, made as
// fast as it can for CardPacedRelay::collect.
inline std::vector<std::string> stationStream(double seconds) {
    return {"--tones", "1000,3000", "--version", "3", "--no-pacing", "--quiet", "--k", "10", "--m", "3",
            "--packets", std::to_string(static_cast<int>(std::lround(seconds / kRowSetSeconds)) * kRowSetPackets)};
}

// A datagram lost while the stream was collected as fast as streamgen makes it would shift the pacing.
inline size_t expectedDatagrams(double seconds) {
    return static_cast<size_t>(std::lround(seconds / kRowSetSeconds)) * kRowSetDatagrams;
}

// The stream time, in samples, the writer holds once `datagrams` datagrams of the row-set stream arrived.
inline int64_t streamSamplesIn(size_t datagrams) {
    const size_t packets = datagrams / kRowSetDatagrams * kRowSetPackets +
                           std::min<size_t>(datagrams % kRowSetDatagrams, kRowSetPackets);
    return static_cast<int64_t>(packets) * 2040;
}

// A stream coded when the tests are built: its name (its capture is "<name>.cap" in the build's folder of
// them), the stream time it carries, which its sender paces it over, and how it is made.
struct BuiltStreamRecipe {
    std::string name;
    double seconds = 0.0;
    // Writes the programme, a sound file.
    void (*writeProgramme)(const std::string& wav, double seconds) = nullptr;
    // sonmarix-streamgen's arguments after the program and "--capture FILE".
    std::vector<std::string> (*arguments)(const std::string& wav, double seconds) = nullptr;
};

// The steady-clock GPS stations' stream (ClickTrack.h), which the GPS tests of the decoder against the test
// receiver send as well (the tones that name each second lie away from the clicks they judge).
inline BuiltStreamRecipe gpsClickStream() {
    return {"gps-clicks", gpsrig::kSteadyStreamSeconds,
            [](const std::string& wav, double seconds) {
                // Two seconds beyond the stream, so that the coder never runs out of programme.
                gpsrig::writeClickTrack(wav, gpsrig::kMarkTimestamp, static_cast<int>(std::ceil(seconds)) + 2, true);
            },
            [](const std::string& wav, double seconds) -> std::vector<std::string> {
                return {"--wav", wav, "--seconds", std::to_string(static_cast<int>(std::lround(seconds))), "--gps-base",
                        std::to_string(gpsrig::kMarkTimestamp) + ":" + std::to_string(gpsrig::kFirstMarkedSecond),
                        "--version", "3", "--low-rate", "--quiet"};
            }};
}

// The programme's time code (ProgrammeTimeCode.h) as the stall tests send it: the stream's default version,
// without recovery rows, long enough for the longest of them.
inline BuiltStreamRecipe timeCodeStream() {
    return {"timecode", 150.0,
            [](const std::string& wav, double seconds) {
                writeTimeCodeWav(wav, static_cast<int>(std::ceil(seconds)) + 2);
            },
            [](const std::string& wav, double seconds) -> std::vector<std::string> {
                return {"--wav", wav, "--seconds", std::to_string(static_cast<int>(std::lround(seconds))), "--quiet"};
            }};
}

// The time code as the station's stream (stationStream) carries programme, with recovery rows: the tests of
// the sound server's restarts, the longest of which needs 111 s.
inline BuiltStreamRecipe timeCodeRowStream() {
    return {"timecode-rows", wholeRowSets(111.0),
            [](const std::string& wav, double seconds) {
                writeTimeCodeWav(wav, static_cast<int>(std::ceil(seconds)) + 2);
            },
            [](const std::string& wav, double seconds) {
                std::vector<std::string> arguments = stationStream(seconds);
                arguments[0] = "--wav";
                arguments[1] = wav;
                return arguments;
            }};
}

inline std::vector<BuiltStreamRecipe> builtStreamRecipes() { return {gpsClickStream(), timeCodeStream(), timeCodeRowStream()}; }

// A stream coded when the tests were built, read once a process: its datagrams, or none with the reason
// where its capture cannot be read.
class BuiltStream {
public:
    static const BuiltStream& of(const BuiltStreamRecipe& recipe) {
        static std::mutex lock;
        static std::vector<std::unique_ptr<BuiltStream>> read;
        const std::lock_guard<std::mutex> hold(lock);
        for (const std::unique_ptr<BuiltStream>& stream : read) {
            if (stream->name == recipe.name) {
                return *stream;
            }
        }
        read.push_back(std::unique_ptr<BuiltStream>(new BuiltStream(recipe)));
        return *read.back();
    }
    BuiltStream(const BuiltStream&) = delete;
    BuiltStream& operator=(const BuiltStream&) = delete;

    std::string name;
    double seconds = 0.0;  // the stream time they carry
    std::vector<std::vector<uint8_t>> datagrams;
    std::string failure;

private:
    explicit BuiltStream(const BuiltStreamRecipe& recipe) : name(recipe.name), seconds(recipe.seconds) {
        const std::string path = std::string(SONMARIX_BUILT_STREAMS_DIR) + "/" + recipe.name + ".cap";
        if (!streamgen::readCapture(path, datagrams, failure)) {
            datagrams.clear();
            failure = "the stream coded when the tests were built: " + failure;
        } else if (datagrams.empty()) {
            failure = "the stream coded when the tests were built: " + path + " holds no datagram";
        }
    }
};

// Takes the datagrams of a stream coded when the tests were built into `datagrams`; its sender paces them over
// the stream's whole length, so a test that needs `seconds` of it ends before the stream does. False with a
// failure said where it cannot be read or is shorter.
inline bool takeBuiltStream(const BuiltStreamRecipe& recipe, double seconds, std::vector<std::vector<uint8_t>>& datagrams) {
    const BuiltStream& built = BuiltStream::of(recipe);
    if (built.datagrams.empty()) {
        ADD_FAILURE() << built.failure;
        return false;
    }
    if (built.seconds + 1e-6 < seconds) {
        ADD_FAILURE() << "the stream " << built.name << " carries " << built.seconds << " s, the test needs " << seconds
                      << " s";
        return false;
    }
    datagrams = built.datagrams;
    return true;
}

}  // namespace audiotest
