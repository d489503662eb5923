// Writes the seed inputs of the fuzz targets into corpus/<target>/: streams from the stream source in the
// datagram target's format, row sets for the erasure decoder, the decoder's own settings file, and a few
// setter sequences. Run by hand when an input format changes:
//   fuzz_seed_maker <source folder>/tests/fuzz/corpus

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Datagram.h"
#include "FuzzInput.h"
#include "RecoveryEncoder.h"
#include "StreamSender.h"
#include "model/DecoderModelTestSupport.h"
#include "model/SettingsFile.h"
#include "net/Timestamp.h"

namespace {

using fuzzing::appendRecord;
using streamgen::Bytes;

constexpr const char* kKeyHex[] = {"00112233445566778899aabbccddeeff", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"};

void writeSeed(const std::filesystem::path& folder, const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Datagram operations (see DatagramFuzz.cpp).
void datagram(Bytes& out, const Bytes& d, bool harnessProtects = false, int key = 0) {
    out.push_back(static_cast<uint8_t>(harnessProtects ? 0x10 | (key << 5) : 0));
    appendRecord(out, d);
}
void clockStep(Bytes& out, uint16_t milliseconds) {
    out.push_back(4);
    out.push_back(static_cast<uint8_t>(milliseconds));
    out.push_back(static_cast<uint8_t>(milliseconds >> 8));
}
void setNextKey(Bytes& out, int key) {
    out.push_back(5);
    out.push_back(static_cast<uint8_t>(key << 3));
}

// One stream of packets of the source; the set-up byte comes first.
Bytes stream(uint8_t setup, streamgen::StreamOptions options, int packets, int dropEvery, bool harnessProtects) {
    Bytes out{setup};
    streamgen::PacketSequence sequence(options);
    int n = 0;
    for (int i = 0; i < packets; ++i) {
        for (const auto& d : sequence.next()) {
            if (dropEvery != 0 && !d.recovery && ++n % dropEvery == 0) {
                continue;
            }
            datagram(out, d.data, harnessProtects, 0);
        }
        if (i % 8 == 7) {
            clockStep(out, 10);
        }
    }
    return out;
}

void datagramSeeds(const std::filesystem::path& folder) {
    streamgen::StreamOptions plain;
    plain.duration = 2040;
    plain.payloadBytes = 40;
    plain.payloadBytesMax = 90;
    plain.resetEvery = 10;
    plain.startTimestamp = 1'000'000;
    plain.k = 4;
    plain.m = 2;
    writeSeed(folder, "plain-k4m2-losses", stream(0x06, plain, 24, 5, false));

    streamgen::StreamOptions xorOnly = plain;
    xorOnly.k = 3;
    xorOnly.m = 1;
    xorOnly.startTimestamp = static_cast<uint32_t>(kTimestampModulus - 10u * 2040u);
    writeSeed(folder, "xor-across-the-wrap", stream(0x06, xorOnly, 20, 4, false));

    // Protected on the way by the source itself, with protection on and the key set.
    streamgen::StreamOptions keyed = plain;
    keyed.key = streamgen::keyFromHex(kKeyHex[0]);
    keyed.k = 5;
    keyed.m = 3;
    writeSeed(folder, "protected-by-the-source", stream(0x01, keyed, 20, 3, false));

    // Protected by the harness, so that mutations of the packet pass the protection; then a key change in
    // mid-stream, after which the packets come with the next key.
    Bytes rotation = stream(0x01, plain, 12, 0, true);
    setNextKey(rotation, 1);
    streamgen::StreamOptions later = plain;
    later.startTimestamp = plain.startTimestamp + 12 * plain.duration;
    later.resetEvery = 0;
    streamgen::PacketSequence sequence(later);
    for (int i = 0; i < 12; ++i) {
        for (const auto& d : sequence.next()) {
            datagram(rotation, d.data, true, 1);
        }
    }
    writeSeed(folder, "key-rotation", rotation);

    // Packets, a stop, the stream again after a long pause.
    Bytes restart = stream(0x06, plain, 8, 0, false);
    restart.push_back(7);
    clockStep(restart, 20000);
    const Bytes again = stream(0x06, plain, 8, 0, false);
    restart.insert(restart.end(), again.begin() + 1, again.end());
    writeSeed(folder, "stop-and-restart", restart);
}

void erasureSeeds(const std::filesystem::path& folder) {
    // Round trips: mode 1, k - 1, m - 1, block length / 8 - 1, loss bits, block bytes.
    const struct {
        uint8_t k, m, blocks;
        std::vector<uint8_t> losses;
    } sets[] = {{3, 0, 3, {0x02}}, {7, 2, 7, {0x15, 0x00}}, {15, 5, 1, {0xF0, 0x0F, 0x00}}, {0, 3, 0, {0x01}}};
    int n = 0;
    for (const auto& s : sets) {
        Bytes seed{1, s.k, s.m, s.blocks};
        seed.insert(seed.end(), s.losses.begin(), s.losses.end());
        for (int i = 0; i < 64; ++i) {
            seed.push_back(static_cast<uint8_t>(i * 37 + n));
        }
        writeSeed(folder, "round-trip-" + std::to_string(n++), seed);
    }
    // An arbitrary call with a real row set of k = 4, m = 2, 16-byte blocks: rows 1 and 2 lost.
    std::vector<Bytes> data(4, Bytes(16));
    for (size_t j = 0; j < data.size(); ++j) {
        for (size_t b = 0; b < 16; ++b) {
            data[j][b] = static_cast<uint8_t>(j * 16 + b);
        }
    }
    const auto recovery = streamgen::encodeRecoveryBlocks(2, data);
    // k, m and the block length are read as low + u16 % range: 4 from [-2, 300], 2 from [-2, 300], 16 from
    // [-16, 4200].
    Bytes call{0, 6, 0, 4, 0, 32, 0, 0};
    const uint8_t rows[] = {0, 4, 5, 3};
    for (const uint8_t row : rows) {
        call.push_back(row);
        call.push_back(0);
    }
    // The block bytes are filled from the rest of the input, block after block.
    const Bytes* blocks[] = {&data[0], &recovery[0], &recovery[1], &data[3]};
    for (const Bytes* block : blocks) {
        call.insert(call.end(), block->begin(), block->end());
    }
    writeSeed(folder, "call-k4m2", call);
}

void settingsSeeds(const std::filesystem::path& folder) {
    modeltest::DecoderFixture f;
    const std::string defaults = serializeIni(*f.model, ID_SAVE_TOTALINI, false);
    writeSeed(folder, "defaults.ini", Bytes(defaults.begin(), defaults.end()));
    const std::string edited =
        "[Ardune Sonmarix Decoder]\r\n"
        "Ardune Sonmarix Port=9000\r\n"
        "Password protect stream=1\r\n"
        "Stream hash key=00112233445566778899aabbccddeeff\r\n"
        "Subscribe to multicast IP=239.1.2.3\r\n"
        "[Web interface]\r\n"
        "Whitelist=127.0.0.1\\n10.0.0.0/8\r\n"
        "[Preset info]\r\n"
        "Software version=9.6\r\n"
        "no key here\r\n"
        "[unterminated\r\n"
        "=empty key\r\n";
    writeSeed(folder, "edited.ini", Bytes(edited.begin(), edited.end()));
}

void paramSeeds(const std::filesystem::path& folder) {
    modeltest::DecoderFixture f;
    // Every parameter set from its own value text, then a commit.
    Bytes all;
    for (int i = 0; i < f.model->paramCount; ++i) {
        Param* p = f.model->params[static_cast<size_t>(i)];
        if (p->valueCount() == 0) {
            continue;
        }
        all.push_back(static_cast<uint8_t>(i));
        all.push_back(static_cast<uint8_t>(i >> 8));
        all.push_back(0);
        all.push_back(0);
        const char* value = p->valueText(0);
        const std::string text = value != nullptr ? value : "";
        appendRecord(all, Bytes(text.begin(), text.end()));
    }
    all.insert(all.end(), {0, 0, 3, 0});
    writeSeed(folder, "own-values", all);
    // Slider positions across the tree.
    Bytes positions;
    for (int i = 0; i < f.model->paramCount; i += 3) {
        positions.insert(positions.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 2, 0,
                                           static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i * 13)});
    }
    writeSeed(folder, "positions", positions);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path corpus = argv[1];
    datagramSeeds(corpus / "datagrams");
    erasureSeeds(corpus / "erasure");
    settingsSeeds(corpus / "settings");
    paramSeeds(corpus / "params");
    return 0;
}
