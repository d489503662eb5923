/*
 * Decodes one part of a packet: the histogram at its start becomes a Huffman tree, then code words
 * are walked bit by bit into signed values. configure must come first, because the turnover point
 * fixes both the alphabet and the slots of codeTable. readHistogram leaves root and histogramBits
 * for decode, which goes on right behind the histogram. The order in which equal weights are
 * placed and merged decides the code words, so changing it changes what a stream decodes to.
 */
#include "codec/LegacyEntropyDecoder.h"

#include <algorithm>

#include "codec/BitIo.h"
#include "codec/CodecReport.h"
#include "codec/EntropyCommon.h"
#include "log/LogRecord.h"
#include "log/SonmarixInstanceConfig.h"

using namespace SonmarixLogger;

namespace codec {

// The clamp keeps the alphabet, 2M + 3 symbols counting 0 and both escapes, within kListCapacity:
// 515 at M = 256.
void LegacyEntropyDecoder::configure(int32_t m, uint32_t width) {
    turnoverPoint = std::clamp(m, 1, 256);
    escapePositive = turnoverPoint + 1;
    escapeNegative = -(turnoverPoint + 1);
    escapeWidth = width;
}

void LegacyEntropyDecoder::report(const char* text, bool notify) {
    if (config == nullptr) {
        return;
    }
    if (notify) {
        postBitstreamError(*config);
    }
    config->logger().log(1, kError, "{}", text);
}

int32_t LegacyEntropyDecoder::newNode(int32_t value) {
    nodes[nodeCount] = Node{};
    nodes[nodeCount].value = value;
    return static_cast<int32_t>(nodeCount++);
}

// Does no sorting, so callers must add weights in non-decreasing order. buildTree appends the
// leaves of weight 1 first, then symbol 0 with at least 1.
bool LegacyEntropyDecoder::append(uint32_t weight, int32_t node) {
    if (listCount == kListCapacity) {
        return false;
    }
    list[listHead + listCount] = Entry{weight, node};
    ++listCount;
    return true;
}

bool LegacyEntropyDecoder::insert(uint32_t weight, int32_t node) {
    if (listCount == kListCapacity) {
        report("SortedList exceeded capacity", false);
        return false;
    }
    // Behind every entry of equal weight: the first entry whose weight is greater.
    Entry* first = list + listHead;
    Entry* last = first + listCount;
    Entry* at = std::upper_bound(first, last, weight, [](uint32_t w, const Entry& e) { return w < e.weight; });
    std::copy_backward(at, last, last + 1);
    *at = Entry{weight, node};
    ++listCount;
    return true;
}

LegacyEntropyDecoder::Entry LegacyEntropyDecoder::popFront() {
    const Entry e = list[listHead];
    ++listHead;
    --listCount;
    return e;
}

// Example with M = 1, K = 2, h = {1, 1}: the leaves sort as +2 (1), -2 (1), +1 (1000), -1 (1000),
// 0 (2000). Merging then gives 0 the code 0, -1 the code 10, +1 the code 111, +2 the code 1100 and
// -2 the code 1101.
bool LegacyEntropyDecoder::buildTree(uint32_t k, const uint32_t* h) {
    root = -1;
    listCount = 0;
    listHead = 0;
    nodeCount = 0;
    const int32_t m = turnoverPoint;
    if (static_cast<int32_t>(k) <= m) {
        for (int32_t j = static_cast<int32_t>(k); j <= m; ++j) {
            if (!append(1, newNode(j)) || !append(1, newNode(-j))) {
                return false;
            }
        }
    }
    if (!append(1, newNode(escapePositive)) || !append(1, newNode(escapeNegative))) {
        return false;
    }
    const uint32_t zeroWeight = 2000u * h[0];
    if (!append(zeroWeight == 0 ? 1u : zeroWeight, newNode(0))) {
        return false;
    }
    for (uint32_t i = 1; i < k; ++i) {
        // A histogram value of 0 still gets weight 1, so its two symbols keep a code word.
        const uint32_t w = 1000u * h[i] == 0 ? 1u : 1000u * h[i];
        if (!insert(w, newNode(static_cast<int32_t>(i))) || !insert(w, newNode(-static_cast<int32_t>(i)))) {
            return false;
        }
        // Symbol M + 1 is the escape, so K may be at most M + 1; with M = 1, a K of 3 stops here
        // at i = 2.
        if (static_cast<int32_t>(i) > m) {
            report("Histogram size exceeded turnover point", true);
            return false;
        }
    }
    // Merging: every merged node goes behind all entries of its weight or less, and merged weights never
    // decrease, so the leaves (in list order) and a first-in-first-out queue of merged nodes hand out the
    // entries in exactly the order of the one sorted list: a leaf first where the weights are equal.
    uint32_t mergedNext = 0;
    uint32_t mergedCount = 0;
    const auto take = [&]() -> Entry {
        if (listCount > 0 && (mergedNext == mergedCount || list[listHead].weight <= merged[mergedNext].weight)) {
            return popFront();
        }
        return merged[mergedNext++];
    };
    // Each pass takes two entries and adds one. There are at least five leaves, so the root is an
    // inner node and every code word has at least one bit, which keeps decode advancing.
    while (listCount + (mergedCount - mergedNext) > 1) {
        const Entry a = take();
        const Entry b = take();
        const int32_t inner = newNode(0);
        nodes[inner].child[0] = a.node;
        nodes[inner].child[1] = b.node;
        merged[mergedCount++] = Entry{std::max(a.weight + b.weight, 1u), inner};
    }
    root = take().node;
    assignCodes(root, 0, 0);
    return true;
}

// Also sets the leaf flags that end the walk in decode; inner nodes carry value 0 too, so the
// value can't tell them from symbol 0. Inner nodes have both children, so testing child[0] is
// enough.
void LegacyEntropyDecoder::assignCodes(int32_t index, uint64_t code, uint32_t length) {
    Node& node = nodes[index];
    if (node.child[0] >= 0) {
        assignCodes(node.child[0], code << 1, length + 1);
        assignCodes(node.child[1], (code << 1) | 1u, length + 1);
        return;
    }
    node.leaf = true;
    const int32_t slot = node.value + turnoverPoint + 1;
    if (slot >= 0 && slot < static_cast<int32_t>(kListCapacity + 2)) {
        codeTable[slot] = Code{code, length};
    }
}

bool LegacyEntropyDecoder::readHistogram(const uint8_t* data, uint32_t availableBytes) {
    // The histogram must lie inside the part; a part too short for it cannot be decoded.
    BitReader reader(data, availableBytes);
    uint32_t kMinusOne = 0;
    uint32_t h[16] = {};
    bool complete = reader.readBits(4, kMinusOne);
    const uint32_t k = kMinusOne + 1;
    for (uint32_t i = 0; i < k && complete; ++i) {
        complete = reader.readBits(4, h[i]);
    }
    if (!complete) {
        root = -1;
        return false;
    }
    histogramBits = reader.position();
    return buildTree(k, h);
}

uint32_t LegacyEntropyDecoder::decode(const uint8_t* data, uint32_t availableBytes, uint32_t expectedCount,
                                      int32_t* out, uint32_t& bytesUsed, bool quadrature) {
    bytesUsed = 0;
    if (!readHistogram(data, availableBytes)) {
        report("Failed to read histogram, discarding data block", true);
        return 0;
    }
    const uint64_t end = static_cast<uint64_t>(availableBytes) * 8u;
    uint64_t bit = histogramBits;
    uint32_t count = 0;
    const auto finish = [&] {
        // Rounds up to whole bytes: 13 bits count as 2 bytes.
        bytesUsed = static_cast<uint32_t>((bit + 7u) / 8u);
        return count;
    };
    while (bit < end) {
        int32_t current = root;
        while (!nodes[current].leaf) {
            current = nodes[current].child[readBitAt(data, bit)];
            ++bit;
            // The outer loop vouches for the first bit only; this check covers each further one
            // and ends the part when it stops inside a code word.
            if (!nodes[current].leaf && bit >= end) {
                report("Undecipherable code encountered", false);
                return finish();
            }
        }
        int32_t value = nodes[current].value;
        if (value == escapePositive || value == escapeNegative) {
            // Magnitude bits that would lie past the part cut it off.
            if (end - bit < escapeWidth) {
                bit = end;
                report("Undecipherable code encountered", false);
                return finish();
            }
            // Highest bit first, with the sign taken from the escape that was read: at width 5,
            // the bits 01001 after the negative escape give -9.
            uint32_t magnitude = 0;
            for (uint32_t i = 0; i < escapeWidth; ++i) {
                magnitude = (magnitude << 1) | readBitAt(data, bit);
                ++bit;
            }
            value = value > 0 ? static_cast<int32_t>(magnitude) : -static_cast<int32_t>(magnitude);
        }
        out[count++] = value;
        if (count >= expectedCount) {
            return finish();
        }
        if (quadrature && value == 0) {
            const uint32_t ones = readRunPrefix(data, bit, end);
            if (ones >= 1) {
                // A count of 1 gives a run of 1 and a count of 3 a run of 4. From 33 up the run is
                // UINT64_MAX, so the shift stays below the width of the type.
                const uint64_t run = ones - 1 >= 32 ? UINT64_MAX : (uint64_t{1} << (ones - 1));
                if (!writeZeroRun(run, out, count, expectedCount)) {
                    return finish();
                }
            }
        }
    }
    reportShortPart(config, expectedCount, count, bit, availableBytes);
    return finish();
}

}  // namespace codec
