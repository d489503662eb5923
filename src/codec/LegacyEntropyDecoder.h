#pragma once

#include <cstdint>

class SonmarixInstanceConfig;

namespace codec {

// The entropy code of stream version 0. A part starts with a 4-bit K - 1 and K 4-bit histogram values;
// the Huffman tree is rebuilt from them with a sorted list whose order and tie-breaks are format.
// Magnitudes up to the turnover point M have code words; larger ones follow an escape code word
// (+-(M + 1)) as escapeWidth raw bits. The quadrature part adds a run prefix after every decoded 0.
class LegacyEntropyDecoder {
public:
    // The largest alphabet (M = 256): 515 leaves, 1,029 nodes.
    static constexpr uint32_t kListCapacity = 515;
    static constexpr uint32_t kNodeCapacity = 1029;

    explicit LegacyEntropyDecoder(SonmarixInstanceConfig* config) : config(config) {}

    // Set at every version-0 reset.
    void configure(int32_t turnoverPoint, uint32_t escapeWidth);

    uint32_t decodeResiduals(const uint8_t* data, uint32_t availableBytes, uint32_t expectedCount, int32_t* out,
                             uint32_t& bytesUsed) {
        return decode(data, availableBytes, expectedCount, out, bytesUsed, false);
    }
    uint32_t decodeQuadrature(const uint8_t* data, uint32_t availableBytes, uint32_t expectedCount, int32_t* out,
                              uint32_t& bytesUsed) {
        return decode(data, availableBytes, expectedCount, out, bytesUsed, true);
    }

    // Reads the histogram at data (at most availableBytes) and builds the tree; false on failure
    // (reported). For senders: the code words are then in codeOf.
    bool readHistogram(const uint8_t* data, uint32_t availableBytes);
    // Builds the tree from a histogram directly (K values of h), as readHistogram does after reading.
    bool buildTree(uint32_t k, const uint32_t* h);

    struct Code {
        uint64_t code = 0;
        uint32_t length = 0;
    };
    const Code& codeOf(int32_t symbol) const { return codeTable[symbol + turnoverPoint + 1]; }

    int32_t turnoverPoint = 0;   // M
    int32_t escapePositive = 0;  // M + 1
    int32_t escapeNegative = 0;  // -(M + 1)
    uint32_t escapeWidth = 0;    // W

private:
    struct Node {
        int32_t child[2] = {-1, -1};
        int32_t value = 0;
        bool leaf = false;
    };
    struct Entry {
        uint32_t weight;
        int32_t node;
    };

    uint32_t decode(const uint8_t* data, uint32_t availableBytes, uint32_t expectedCount, int32_t* out,
                    uint32_t& bytesUsed, bool quadrature);
    int32_t newNode(int32_t value);
    bool append(uint32_t weight, int32_t node);
    bool insert(uint32_t weight, int32_t node);
    Entry popFront();
    void assignCodes(int32_t node, uint64_t code, uint32_t length);
    void report(const char* text, bool notify);

    SonmarixInstanceConfig* config;
    int32_t root = -1;
    Node nodes[kNodeCapacity];
    uint32_t nodeCount = 0;
    Code codeTable[kListCapacity + 2] = {};
    // Entries from listHead to listHead + listCount - 1, weights non-decreasing. The head only moves on,
    // and a build appends or inserts at most 2 x 515 entries, so the list never reaches the array's end.
    Entry list[2 * kListCapacity + 2] = {};
    Entry merged[kListCapacity] = {};  // merged nodes in the order they are made
    uint32_t listCount = 0;
    uint32_t listHead = 0;
    uint64_t histogramBits = 0;  // bits the histogram took
};

}  // namespace codec
