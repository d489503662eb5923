#pragma once

#include <cstdint>

class SonmarixInstanceConfig;

namespace codec {

// The tree code of stream versions 1 to 3. Every coded part starts with a histogram header: byte 0 is
// entries - 1, then entries values of w bits (3 for versions 1-2, 4 for version 3) and the escape count
// Z of w bits. From the header and the bitrate the Huffman tree is rebuilt exactly as the sender built
// it; code words follow. Symbols: residuals -254..254, the zero run 256 (then j one bits ended by a zero:
// F(j + 5) zeros), the escapes +-255 (then escapeWidth bits of magnitude).
struct EntropyTreeNode {
    int32_t child[2] = {-1, -1};  // pool indices; an inner node has both, a leaf none
    int32_t value = 0;
    uint64_t code = 0;
    uint32_t codeLength = 0;
    bool leaf = false;
};

struct EntropyCode {
    uint64_t code = 0;     // the code word's bits, first bit most significant
    uint32_t length = 0;   // 0: the symbol has no leaf
};

class EntropyDecoder {
public:
    static constexpr int32_t kZeroRun = 256;
    static constexpr int32_t kEscape = 255;
    static constexpr uint32_t kNodeCapacity = 1025;

    // config receives the failure reports; may be null for a sender that only builds code books.
    explicit EntropyDecoder(SonmarixInstanceConfig* config) : config(config) {}

    // Decodes one coded part at data (availableBytes from there to the end of the payload) into out,
    // which has room for max(expectedCount, 1) values. Returns the values written; bytesUsed is the
    // part's length (0 when the header or the tree failed). Never reads past availableBytes.
    uint32_t decodeResiduals(const uint8_t* data, uint32_t availableBytes, uint32_t expectedCount, int32_t* out,
                             uint32_t& bytesUsed, int32_t bitrate, uint32_t version);

    // Builds the tree for the histogram in counts[0..entries-1] and escapeCount; returns the root's pool
    // index, or -1 when the queue ran out of room. Fills the code table.
    int32_t buildTree(uint32_t entries, int32_t bitrate);

    // The code word of a symbol after buildTree (-255..256).
    const EntropyCode& codeOf(int32_t symbol) const { return codeTable[symbol + 255]; }

    // The weight a symbol's leaf entered the queue with in the last build (0: no leaf).
    uint32_t leafWeight(int32_t symbol) const { return leafWeights[symbol + 255]; }

    // Fibonacci run length of a zero run with j prefix ones: F(j + 5), 32-bit.
    static uint32_t zeroRunLength(uint32_t j);

    uint32_t escapeWidth = 0;  // set at every reset of a version 1-3 stream
    uint32_t escapeCount = 0;  // Z of the current part
    uint32_t counts[256] = {};

private:
    struct QueueEntry {
        uint32_t weight;
        int32_t node;
        uint32_t sequence;
    };

    int32_t newLeaf(int32_t value, uint32_t weight);
    void push(uint32_t weight, int32_t node);
    void assignCodes(int32_t node, uint64_t code, uint32_t length);
    // Walks one code word; false after a failure it has reported.
    bool decodeSymbol(const uint8_t* data, uint64_t availableBits, uint64_t& bitCounter, int32_t& value,
                      bool& zeroRun, int32_t root);
    void reportError(const char* text, bool notify);

    SonmarixInstanceConfig* config;
    EntropyCode codeTable[513] = {};
    uint32_t leafWeights[513] = {};
    EntropyTreeNode nodes[kNodeCapacity];
    uint32_t nodeCount = 0;
    QueueEntry queue[kNodeCapacity] = {};   // the leaves of a build
    QueueEntry merges[kNodeCapacity] = {};  // the merged nodes, in the order they are made
    uint32_t queueCount = 0;
    uint32_t sequence = 0;
};

}  // namespace codec
