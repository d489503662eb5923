// The erasure decoder with arbitrary arguments, and row sets made by the stream source's recovery
// encoder rebuilt after arbitrary losses.
//
// Input: a mode byte. Even: arbitrary arguments (u16 k, u16 m and u16 block length, each read as a small
// signed number, then per entry a row byte and a flag byte, then the block bytes); the decoder must return
// 0 or -1, and -1 must leave every byte and row as it was. Odd: a row set (k, m, block length from the
// input, block bytes from the input) encoded, up to m of its rows lost, and the rest handed to the
// decoder, which must give back every data block.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "FuzzInput.h"
#include "RecoveryEncoder.h"
#include "fec/ErasureDecoder.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "erasure fuzz: %s\n", what);
    __builtin_trap();
}

fec::ErasureDecoderContext* sharedContext() {
    static const fec::ErasureDecoderContextPtr context = fec::createErasureDecoderContext();
    if (!context) {
        fail("no decoder context");
    }
    return context.get();
}

// A value in [low, high] from 16 input bits; most of the range lands on the small numbers that matter.
int32_t smallNumber(fuzzing::FuzzInput& in, int32_t low, int32_t high) {
    const uint16_t raw = in.u16();
    return low + static_cast<int32_t>(raw % static_cast<uint32_t>(high - low + 1));
}

void arbitraryCall(fuzzing::FuzzInput& in) {
    // Up to 300 entries and 4,200 bytes: past the decoder's limits on both, never past what is allocated.
    const int32_t k = smallNumber(in, -2, 300);
    const int32_t m = smallNumber(in, -2, 300);
    const int32_t blockBytes = smallNumber(in, -16, 4200);
    const uint8_t flags = in.u8();
    const bool nullContext = (flags & 1) != 0;
    const bool nullArray = (flags & 2) != 0;
    const size_t entries = k > 0 ? static_cast<size_t>(k) : 0;
    const size_t bytes = blockBytes > 0 ? static_cast<size_t>(blockBytes) : 0;

    std::vector<std::vector<uint8_t>> storage(entries, std::vector<uint8_t>(bytes));
    std::vector<fec::ErasureBlock> blocks(entries);
    for (size_t i = 0; i < entries; ++i) {
        blocks[i].row = in.u8();
        const bool nullData = (in.u8() & 0x7F) == 0x7F;
        blocks[i].data = nullData || bytes == 0 ? nullptr : storage[i].data();
    }
    const std::vector<uint8_t> fill = in.rest();
    size_t at = 0;
    for (auto& block : storage) {
        for (auto& b : block) {
            b = fill.empty() ? 0 : fill[at++ % fill.size()];
        }
    }
    const auto storageBefore = storage;
    std::vector<uint8_t> rowsBefore;
    for (const auto& block : blocks) {
        rowsBefore.push_back(block.row);
    }

    const int32_t result = fec::erasureDecode(nullContext ? nullptr : sharedContext(), k, m,
                                              nullArray || entries == 0 ? nullptr : blocks.data(), blockBytes);
    if (result != 0 && result != -1) {
        fail("result other than 0 and -1");
    }
    if (result == -1) {
        if (storage != storageBefore) {
            fail("a refused call changed block bytes");
        }
        for (size_t i = 0; i < entries; ++i) {
            if (blocks[i].row != rowsBefore[i]) {
                fail("a refused call changed a row");
            }
        }
        return;
    }
    // Success: the first k entries are the data rows, each once.
    std::vector<bool> seen(entries, false);
    for (size_t i = 0; i < entries; ++i) {
        if (blocks[i].row >= entries || seen[blocks[i].row]) {
            fail("a successful call left a row that is no data row, or one row twice");
        }
        seen[blocks[i].row] = true;
    }
}

void roundTrip(fuzzing::FuzzInput& in) {
    // Kept small enough that each run is quick; the sizes past these are the arbitrary calls' business.
    const int k = 1 + in.u8() % 48;
    const int m = 1 + in.u8() % std::min(32, 256 - k);
    const size_t blockBytes = 8 * (1 + in.u8() % 32);
    const std::vector<uint8_t> lossBits = in.bytes(static_cast<size_t>(k + m + 7) / 8);
    const std::vector<uint8_t> fill = in.rest();

    std::vector<std::vector<uint8_t>> data(static_cast<size_t>(k), std::vector<uint8_t>(blockBytes));
    size_t at = 0;
    for (auto& block : data) {
        for (auto& b : block) {
            b = fill.empty() ? static_cast<uint8_t>(at++) : fill[at++ % fill.size()];
        }
    }
    std::vector<std::vector<uint8_t>> recovery = streamgen::encodeRecoveryBlocks(m, data);
    if (recovery.size() != static_cast<size_t>(m)) {
        fail("the encoder refused a valid row set");
    }
    const auto lost = [&](int row) {
        const size_t bit = static_cast<size_t>(row);
        return bit / 8 < lossBits.size() && (lossBits[bit / 8] >> (bit % 8) & 1) != 0;
    };
    // Lost data rows are replaced, in order, by the recovery rows that arrived; at most m rows go.
    std::vector<int> arrivedRecovery;
    for (int i = 0; i < m; ++i) {
        if (!lost(k + i)) {
            arrivedRecovery.push_back(i);
        }
    }
    std::vector<std::vector<uint8_t>> work = data;
    std::vector<fec::ErasureBlock> blocks(static_cast<size_t>(k));
    size_t nextRecovery = 0;
    for (int j = 0; j < k; ++j) {
        const size_t jj = static_cast<size_t>(j);
        if (lost(j) && nextRecovery < arrivedRecovery.size()) {
            const int i = arrivedRecovery[nextRecovery++];
            work[jj] = recovery[static_cast<size_t>(i)];
            blocks[jj].row = static_cast<uint8_t>(k + i);
        } else {
            blocks[jj].row = static_cast<uint8_t>(j);
        }
        blocks[jj].data = work[jj].data();
    }
    if (fec::erasureDecode(sharedContext(), k, m, blocks.data(), static_cast<int32_t>(blockBytes)) != 0) {
        fail("a row set with no more than m losses was not rebuilt");
    }
    for (int j = 0; j < k; ++j) {
        const auto& block = blocks[static_cast<size_t>(j)];
        if (block.row >= k) {
            fail("a recovery row is left after the rebuild");
        }
        if (!std::equal(data[block.row].begin(), data[block.row].end(), block.data)) {
            fail("a rebuilt block differs from the one sent");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::FuzzInput in(data, size);
    if ((in.u8() & 1) == 0) {
        arbitraryCall(in);
    } else {
        roundTrip(in);
    }
    return 0;
}
