// Golden decode fixtures: short streams of every stream version, captured once from the stream source,
// decoded through reception (real datagrams on loopback), the stream decoder and the 8,192-sample
// modulator, and compared with what was recorded beside them. The round-trip tests cannot see a change
// of the decoder's arithmetic, since the closed-loop encoder runs the same arithmetic; these can.
//
// Planes, RDS and pilot words are exact and compared by SHA-256. The multiplex is compared with a
// tolerance (a per-block RMS and a few hundred samples, within 1e-5): the transforms may be computed
// in another order at another processor level, and libm may differ between machines. Moving every
// transform output by up to 4 units in the last place at random moved the multiplex by at most 1.1e-6.
//
// With SONMARIX_GOLDEN_REGENERATE=1 the test writes the .expected files instead of comparing
// (scripts/make-golden.sh); only for a change of output that is intended and said in its commit.
#include <gtest/gtest.h>

#include <cryptopp/sha.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Capture.h"
#include "codec/DecodedMpxBuffer.h"
#include "codec/SonmarixBlockDecoder.h"
#include "codec/SpectralGate.h"
#include "fft/Fft.h"
#include "mpx/MPXModulator.h"
#include "mpx/RdsGenerator.h"
#include "net/SonmarixReceiver.h"
#include "playout/PlayoutThread.h"
#include "net/test_receiver_support.h"

namespace {

constexpr const char* kGoldenDir = SONMARIX_GOLDEN_DIR;
constexpr uint32_t kMaxBlock = 16384;      // the playout thread's largest block
constexpr uint32_t kRmsBlock = 2048;       // multiplex samples per stored RMS value
constexpr uint32_t kStoredSamples = 256;   // multiplex samples stored at an even stride
constexpr double kMpxTolerance = 1e-5;

bool regenerating() {
    const char* value = std::getenv("SONMARIX_GOLDEN_REGENERATE");
    return value != nullptr && std::string(value) == "1";
}

class Sha256 {
public:
    void add(const void* data, size_t size) { hash.Update(static_cast<const CryptoPP::byte*>(data), size); }
    // Little-endian, whatever the machine.
    void add(uint32_t value) {
        const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        add(bytes, sizeof(bytes));
    }
    void add(uint64_t value) {
        add(static_cast<uint32_t>(value));
        add(static_cast<uint32_t>(value >> 32));
    }
    void add(float value) { add(std::bit_cast<uint32_t>(value)); }
    void add(bool value) { add(static_cast<uint32_t>(value)); }

    std::string hex() {
        std::array<CryptoPP::byte, CryptoPP::SHA256::DIGESTSIZE> digest{};
        hash.Final(digest.data());
        std::string out;
        char two[3];
        for (CryptoPP::byte b : digest) {
            std::snprintf(two, sizeof(two), "%02x", b);
            out += two;
        }
        return out;
    }

private:
    CryptoPP::SHA256 hash;
};

// What a golden stream decodes to, in the form it is stored.
struct GoldenRecord {
    uint64_t blocks = 0;
    std::string planes;  // SHA-256 of every block's span of the five planes, with its timestamp and length
    std::string rds;     // SHA-256 of every block's RDS section and RDS gain
    std::string pilot;   // SHA-256 of every block's pilot-phase word and pilot flag, and each reset's pilot gain
    uint64_t mpxFirst = 0;  // timestamp of the first multiplex sample
    uint64_t mpxCount = 0;
    std::vector<double> mpxRms;      // per kRmsBlock samples (the last block may be short)
    uint64_t mpxStride = 0;
    std::vector<double> mpxSamples;  // every mpxStride-th sample from 0
};

std::string expectedPath(const std::string& name) { return std::string(kGoldenDir) + "/" + name + ".expected"; }

void writeValues(std::ostream& out, const char* key, uint64_t parameter, const std::vector<double>& values) {
    out << key << ' ' << parameter;
    char text[32];
    for (size_t i = 0; i < values.size(); ++i) {
        std::snprintf(text, sizeof(text), "%.9g", values[i]);
        out << (i % 8 == 0 ? " \\\n  " : " ") << text;
    }
    out << '\n';
}

bool writeRecord(const std::string& name, const GoldenRecord& r) {
    std::ofstream out(expectedPath(name));
    out << "# What " << name << ".cap decodes to; remade only by scripts/make-golden.sh (see README.md here).\n"
        << "blocks " << r.blocks << '\n'
        << "planes-sha256 " << r.planes << '\n'
        << "rds-sha256 " << r.rds << '\n'
        << "pilot-sha256 " << r.pilot << '\n'
        << "mpx-first " << r.mpxFirst << '\n'
        << "mpx-count " << r.mpxCount << '\n';
    writeValues(out, "mpx-rms", kRmsBlock, r.mpxRms);
    writeValues(out, "mpx-samples", r.mpxStride, r.mpxSamples);
    return static_cast<bool>(out);
}

// Reads a record; false with a reason when a key is missing or malformed.
bool readRecord(const std::string& name, GoldenRecord& r, std::string& error) {
    std::ifstream in(expectedPath(name));
    if (!in) {
        error = "cannot open " + expectedPath(name);
        return false;
    }
    std::string text;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line.back() == '\\') {
            line.back() = ' ';
        }
        text += line + '\n';
    }
    std::istringstream words(text);
    std::string key;
    int found = 0;
    while (words >> key) {
        uint64_t parameter = 0;
        std::vector<double>* values = nullptr;
        if (key == "blocks") {
            words >> r.blocks;
        } else if (key == "planes-sha256") {
            words >> r.planes;
        } else if (key == "rds-sha256") {
            words >> r.rds;
        } else if (key == "pilot-sha256") {
            words >> r.pilot;
        } else if (key == "mpx-first") {
            words >> r.mpxFirst;
        } else if (key == "mpx-count") {
            words >> r.mpxCount;
        } else if (key == "mpx-rms") {
            words >> parameter;
            values = &r.mpxRms;
        } else if (key == "mpx-samples") {
            words >> r.mpxStride;
            values = &r.mpxSamples;
        } else {
            error = "unknown key " + key;
            return false;
        }
        if (!words) {
            error = "no value for " + key;
            return false;
        }
        ++found;
        if (values != nullptr) {
            // The values run to the next key.
            double v = 0;
            while (words >> v) {
                values->push_back(v);
            }
            words.clear();
        }
        if (key == "mpx-rms" && parameter != kRmsBlock) {
            error = "RMS blocks of " + std::to_string(parameter) + " samples";
            return false;
        }
    }
    if (found != 8) {
        error = "expected 8 keys, found " + std::to_string(found);
        return false;
    }
    return true;
}

// Records the reset parameters the receiver hands the playout (the player's modulators take them).
class ResetParameterRecorder final : public rxtest::FakePlayout {
public:
    void applyResetParameters(float gain, bool flag) override {
        FakePlayout::applyResetParameters(gain, flag);
        std::lock_guard<std::mutex> lock(recordMutex);
        resets.push_back({gain, flag});
    }
    struct Reset {
        float pilotGain;
        bool modulatorFlag;
    };
    std::vector<Reset> taken() {
        std::lock_guard<std::mutex> lock(recordMutex);
        return resets;
    }

private:
    std::mutex recordMutex;
    std::vector<Reset> resets;
};

// The player's spectral gate in its portable form. The player picks the SSE or AVX form, whose
// reciprocal and square-root estimates differ between processor makers (on the low-rate stream they
// move the multiplex by up to 2e-4 from this form); the gate's own tests check those forms.
void portableGate(float shrink, float floorThreshold, float floorFactor, float* spectrum, int32_t blockLength,
                  int32_t pass, float* referenceAndFloors, SonmarixInstanceConfig*, void*) {
    morebits1ch_filter::applyBinGains(shrink, floorThreshold, floorFactor, spectrum, blockLength, pass,
                                      referenceAndFloors, nullptr, nullptr);
}

// Drives the 8,192-sample modulator with the decoded blocks as the playout thread does (the spectral
// gate, the level from the recent block gains, the block's RDS through the generator) and collects its
// multiplex.
class MultiplexRegenerator {
public:
    explicit MultiplexRegenerator(SonmarixInstanceConfig& config)
        : modulator(std::make_unique<mpx::MPXModulator8192>(&config)), generator(&config) {
        modulator->setBinGainStage(&portableGate, nullptr);
    }

    void applyReset(const ResetParameterRecorder::Reset& reset) {
        modulator->pilotGain.store(reset.pilotGain);
        modulator->rdsCarrierInQuadrature.store(reset.modulatorFlag);
    }

    void play(const DecodedBlockInfo& info, const float* planes, uint32_t count) {
        gainHistory[gainIndex] = info.gain;
        gainIndex = (gainIndex + 1) % gainHistory.size();
        const float level = *std::max_element(gainHistory.begin(), gainHistory.end());
        modulator->setPilotEnabled(info.flag1);
        modulator->process(info.timestamp, planes, kMaxBlock, count, static_cast<double>(info.pilotPhase),
                           info.endTimestamp, level);
        generator.generate(toModulatorSection(info.rds), info.rdsGain, info.timestamp, info.sampleCount);
        uint32_t n = 0;
        do {
            uint64_t stamp = 0;
            n = generator.take(rdsChunk.data(), &stamp);
            modulator->addRdsSamples(rdsChunk.data(), n, stamp, level);
            read();
        } while (n == mpx::RdsGenerator::kChunk);
    }

    std::vector<float> mpx;
    uint64_t firstTimestamp = 0;

private:
    void read() {
        std::vector<float> samples(4096);
        std::vector<float> phases(4096);
        uint64_t stamp = 0;
        uint32_t n = 0;
        while ((n = modulator->readOutput(samples.data(), phases.data(), &stamp, 4096)) > 0) {
            if (mpx.empty()) {
                firstTimestamp = stamp;
            }
            modulator->restartPending = false;
            mpx.insert(mpx.end(), samples.begin(), samples.begin() + n);
        }
    }

    std::unique_ptr<mpx::MPXModulator8192> modulator;
    mpx::RdsGenerator generator;
    std::array<float, 12> gainHistory{1.0f};
    size_t gainIndex = 0;
    std::array<float, mpx::RdsGenerator::kChunk> rdsChunk{};
};

GoldenRecord summarise(uint64_t blocks, Sha256& planes, Sha256& rds, Sha256& pilot, const MultiplexRegenerator& mpx) {
    GoldenRecord r;
    r.blocks = blocks;
    r.planes = planes.hex();
    r.rds = rds.hex();
    r.pilot = pilot.hex();
    r.mpxFirst = mpx.firstTimestamp;
    r.mpxCount = mpx.mpx.size();
    for (size_t start = 0; start < mpx.mpx.size(); start += kRmsBlock) {
        const size_t end = std::min(mpx.mpx.size(), start + kRmsBlock);
        double sum = 0;
        for (size_t i = start; i < end; ++i) {
            sum += static_cast<double>(mpx.mpx[i]) * mpx.mpx[i];
        }
        r.mpxRms.push_back(std::sqrt(sum / static_cast<double>(end - start)));
    }
    r.mpxStride = std::max<uint64_t>(1, r.mpxCount / kStoredSamples);
    for (size_t i = 0; i < mpx.mpx.size(); i += r.mpxStride) {
        r.mpxSamples.push_back(mpx.mpx[i]);
    }
    return r;
}

// Sends the capture to a running receiver whose stream decoder fills the decoded ring, then takes the
// blocks out in playout order and regenerates the multiplex.
GoldenRecord decodeCapture(const std::vector<streamgen::Bytes>& datagrams) {
    rxtest::TestConfig config;
    auto status = config.installStatus();
    auto buffer = std::make_unique<DecodedMpxBuffer>();
    SonmarixBlockDecoder decoder(*config, *buffer);
    ResetParameterRecorder playout;
    auto receiver = std::make_unique<SonmarixReceiver>(*config, decoder, &playout);
    const int32_t port = rxtest::freeUdpPort();
    EXPECT_TRUE(receiver->listenOnPort(receiver->defaultSourceId(), port));
    receiver->start();
    {
        rxtest::LoopbackFeeder feeder(*receiver, port, "127.0.0.1", 16);
        EXPECT_TRUE(feeder.ready());
        for (const auto& d : datagrams) {
            EXPECT_TRUE(feeder.send(d));
        }
        EXPECT_TRUE(feeder.drain());
    }
    EXPECT_TRUE(rxtest::waitUntil([&] { return decoder.decodedCount() + decoder.failedCount() >= datagrams.size(); },
                                  std::chrono::seconds(60)))
        << decoder.decodedCount() << " decoded, " << decoder.failedCount() << " failed of " << datagrams.size();
    receiver->stop();
    EXPECT_EQ(decoder.failedCount(), 0u);
    for (const auto& line : config.takeLines()) {
        EXPECT_EQ(line.find("Bitstream error"), std::string::npos) << line;
    }

    // Every reset of a fixture carries the same parameters; the modulator takes the last.
    const auto resets = playout.taken();
    EXPECT_FALSE(resets.empty());
    Sha256 planeHash;
    Sha256 rdsHash;
    Sha256 pilotHash;
    MultiplexRegenerator regenerator(*config);
    for (const auto& reset : resets) {
        pilotHash.add(reset.pilotGain);
        pilotHash.add(reset.modulatorFlag);
    }
    if (!resets.empty()) {
        regenerator.applyReset(resets.back());
    }

    std::vector<float> frames(size_t{kMpxPlaneCount} * kMaxBlock);
    std::array<float*, kMpxPlaneCount> planes{};
    for (uint32_t p = 0; p < kMpxPlaneCount; ++p) {
        planes[p] = frames.data() + size_t{p} * kMaxBlock;
    }
    DecodedBlockInfo info;
    uint64_t blocks = 0;
    while (buffer->takeBlock(info, planes, kMaxBlock)) {
        ++blocks;
        const uint32_t count = std::min(info.sampleCount, kMaxBlock);
        planeHash.add(info.timestamp);
        planeHash.add(info.sampleCount);
        for (uint32_t p = 0; p < kMpxPlaneCount; ++p) {
            for (uint32_t i = 0; i < count; ++i) {
                planeHash.add(planes[p][i]);
            }
        }
        rdsHash.add(info.rds.count);
        for (uint32_t i = 0; i < info.rds.count; ++i) {
            rdsHash.add(static_cast<bool>(info.rds.bits[i]));
        }
        rdsHash.add(info.rds.phase);
        rdsHash.add(info.rds.headerBit7);
        rdsHash.add(info.rds.headerBit6);
        rdsHash.add(info.rdsGain);
        // The word as it came: the phase is word / 65,535 in single precision, which keeps all 16 bits.
        pilotHash.add(static_cast<uint32_t>(std::lround(static_cast<double>(info.pilotPhase) * 65535.0)));
        pilotHash.add(info.flag1);
        pilotHash.add(info.endTimestamp);
        regenerator.play(info, frames.data(), count);
    }
    receiver.reset();
    return summarise(blocks, planeHash, rdsHash, pilotHash, regenerator);
}

void expectNear(const char* what, const std::vector<double>& expected, const std::vector<double>& actual) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    double worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const double error = std::fabs(actual[i] - expected[i]);
        if (error > worst) {
            worst = error;
            at = i;
        }
    }
    EXPECT_LE(worst, kMpxTolerance) << what << " differs most at " << at << ": " << actual[at] << " instead of "
                                    << expected[at];
}

}  // namespace

// Outside the anonymous namespace: the test classes derived from it are not, and a unity build would
// otherwise warn that they have a base of internal linkage.
class GoldenDecode : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(fftInitAllOrders()); }
};

TEST_P(GoldenDecode, CaptureDecodesToItsRecordedOutput) {
    const std::string name = GetParam();
    std::vector<streamgen::Bytes> datagrams;
    std::string error;
    ASSERT_TRUE(streamgen::readCapture(std::string(kGoldenDir) + "/" + name + ".cap", datagrams, error)) << error;
    ASSERT_FALSE(datagrams.empty());

    const GoldenRecord actual = decodeCapture(datagrams);
    if (HasFailure()) {
        return;
    }
    if (regenerating()) {
        ASSERT_TRUE(writeRecord(name, actual)) << expectedPath(name);
        std::printf("wrote %s\n", expectedPath(name).c_str());
        return;
    }
    GoldenRecord expected;
    ASSERT_TRUE(readRecord(name, expected, error)) << expectedPath(name) << ": " << error;
    EXPECT_EQ(actual.blocks, expected.blocks);
    EXPECT_EQ(actual.blocks, datagrams.size());
    EXPECT_EQ(actual.planes, expected.planes) << "decoded planes";
    EXPECT_EQ(actual.rds, expected.rds) << "RDS sections";
    EXPECT_EQ(actual.pilot, expected.pilot) << "pilot-phase words";
    EXPECT_EQ(actual.mpxFirst, expected.mpxFirst);
    ASSERT_EQ(actual.mpxCount, expected.mpxCount);
    EXPECT_EQ(actual.mpxStride, expected.mpxStride);
    expectNear("multiplex RMS", expected.mpxRms, actual.mpxRms);
    expectNear("multiplex samples", expected.mpxSamples, actual.mpxSamples);
}

INSTANTIATE_TEST_SUITE_P(EveryVersion, GoldenDecode, ::testing::Values("v0", "v1", "v2", "v3", "v3-compact"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(GoldenCapture, DamagedCapturesAreRefused) {
    const auto bytes = [](std::string text) { return streamgen::Bytes(text.begin(), text.end()); };
    struct Case {
        const char* what;
        streamgen::Bytes file;
        bool ok;
        size_t datagrams;
    };
    const Case cases[] = {
        {"empty file", {}, false, 0},
        {"wrong mark", bytes("SNMXCAP2"), false, 0},
        {"mark only", bytes("SNMXCAP1"), true, 0},
        {"two datagrams", bytes(std::string("SNMXCAP1") + '\0' + '\2' + "ab" + '\0' + '\0'), true, 2},
        {"cut inside a length", bytes(std::string("SNMXCAP1") + '\0'), false, 0},
        {"cut inside a datagram", bytes(std::string("SNMXCAP1") + '\0' + '\3' + "ab"), false, 0},
    };
    for (const Case& c : cases) {
        std::vector<streamgen::Bytes> datagrams;
        std::string error;
        EXPECT_EQ(streamgen::parseCapture(c.file, datagrams, error), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(datagrams.size(), c.datagrams) << c.what;
        } else {
            EXPECT_FALSE(error.empty()) << c.what;
        }
    }
}
