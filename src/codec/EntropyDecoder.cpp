/*
 * Turns a coded part back into residuals with a Huffman tree that is rebuilt for each part.
 * decodeResiduals reads the histogram into counts and escapeCount, and buildTree spreads those
 * counts into leaf weights, merges the leaves and numbers the codes. decodeSymbol then walks the
 * nodes bit by bit, while the caller expands zero runs. Node pool, queues and code table are
 * members that the next build overwrites, so a root index or code is valid until then. The order
 * in which leaves are pushed is part of the format, since it settles ties between equal weights.
 */
#include "codec/EntropyDecoder.h"

#include <algorithm>
#include <cstdlib>

#include "codec/BitIo.h"
#include "codec/CodecReport.h"
#include "codec/EntropyCommon.h"
#include "log/LogRecord.h"
#include "log/SonmarixInstanceConfig.h"

using namespace SonmarixLogger;

namespace codec {

namespace {

// "a goes after b": larger weight, or equal weight and later sequence.
struct GoesAfter {
    template <typename E>
    bool operator()(const E& a, const E& b) const {
        return a.weight > b.weight || (a.weight == b.weight && a.sequence > b.sequence);
    }
};


}  // namespace

// Steps the Fibonacci pair j + 3 times from F(2): j = 0 gives 5 and j = 1 gives 8. The unsigned
// sum wraps for a very long prefix.
uint32_t EntropyDecoder::zeroRunLength(uint32_t j) {
    uint32_t a = 1;  // F(1)
    uint32_t b = 1;  // F(2)
    for (uint32_t k = 2; k < j + 5; ++k) {
        const uint32_t next = a + b;
        a = b;
        b = next;
    }
    return b;
}

void EntropyDecoder::reportError(const char* text, bool notify) {
    if (config == nullptr) {
        return;
    }
    if (notify) {
        postBitstreamError(*config);
    }
    config->logger().log(1, kError, "{}", text);
}

// The offset 255 maps the symbols -255..256 to the indices 0..511.
int32_t EntropyDecoder::newLeaf(int32_t value, uint32_t weight) {
    leafWeights[value + 255] = weight;
    EntropyTreeNode& node = nodes[nodeCount];
    node = EntropyTreeNode{};
    node.value = value;
    return static_cast<int32_t>(nodeCount++);
}

void EntropyDecoder::push(uint32_t weight, int32_t node) { queue[queueCount++] = QueueEntry{weight, node, sequence++}; }

int32_t EntropyDecoder::buildTree(uint32_t entries, int32_t bitrate) {
    queueCount = 0;
    nodeCount = 0;
    std::fill(std::begin(leafWeights), std::end(leafWeights), 0u);
    sequence = 0;
    bool roomFailed = false;

    if (escapeCount != 0) {
        const uint32_t weight = escapeCount * 1024u - 512u;
        push(weight, newLeaf(kEscape, weight));
        push(weight, newLeaf(-kEscape, weight));
    }
    // Pushed whatever the histogram says, so the queue is never empty and take() below has a root
    // to return.
    push(1, newLeaf(kZeroRun, 1));

    const int32_t threshold = bitrate <= 0 ? 0 : std::max(2, (bitrate >> 6) - 2);
    entries = std::min<uint32_t>(entries, 256);

    uint32_t groupPrevious = 0;  // G(i - 1)
    uint32_t group = 1;          // G(i)
    uint32_t first = 0;          // m(i)
    int32_t previousAverage = 0; // L
    for (uint32_t i = 0; i < entries && first <= 254; ++i) {
        // Entry i covers group consecutive magnitudes starting at first. The width stays 1 up to
        // the threshold and then grows as a Fibonacci series: at bitrate 320 the threshold is 3,
        // so entries 0 to 3 have width 1 and entries 4, 5 and 6 have widths 2, 3 and 5, starting
        // at magnitudes 4, 6 and 9.
        const uint32_t groupNext = static_cast<int32_t>(i) < threshold ? group : group + groupPrevious;
        const uint32_t h = counts[i];
        if (h == 0) {
            previousAverage = 0;
        } else {
            const uint32_t w = h * 1024u - 512u;
            uint32_t next = 0;
            if (i < 253 && counts[i + 1] != 0) {
                next = (counts[i + 1] * 1024u - 512u) / groupNext;
            }
            const int32_t a = static_cast<int32_t>(w / group);
            const int32_t p = static_cast<int32_t>(next);
            const int32_t l = previousAverage;
            // The weights slope across the group towards its neighbours, by at most half the
            // smaller gap. With counts 2, 2, 1 in groups of width 1, 2, 3 the averages are l =
            // 1536, a = 768, p = 170, so d = 299, start = 1067 and end = 469. The two magnitudes
            // of the middle group get just these weights, which again sum to w = 1536.
            const int32_t d = std::min(std::abs(a - p), std::abs(l - a)) / 2;
            const int32_t start = l > a ? std::min(l, a + d) : std::max(l, a - d);
            const int32_t end = p < a ? std::max(p, a - d) : std::min(p, a + d);
            const int32_t g = static_cast<int32_t>(group);
            const int32_t half = g / 2;
            const int32_t slope1 = half > 1 ? (start - a) / half : start - a;
            const int32_t slope2 = (g - half) > 1 ? (a - end) / (g - half) : a - end;
            if (i == 0) {
                if (!roomFailed && queueCount + 1 < kNodeCapacity) {
                    // Twice the w of this entry, because zero has one leaf where other magnitudes
                    // have one for each sign.
                    const uint32_t weight = h * 2048u - 1024u;
                    const uint32_t zeroWeight = std::max<uint32_t>(weight, 1u);
                    push(zeroWeight, newLeaf(0, zeroWeight));
                } else {
                    roomFailed = true;
                }
            } else {
                for (int32_t j = 0; j < g && first + static_cast<uint32_t>(j) <= 254; ++j) {
                    int32_t e;
                    if (g == 1) {
                        e = static_cast<int32_t>(w);
                    } else if (j < half) {
                        e = start - std::min(slope1 * j, start);
                    } else {
                        e = a - std::min(slope2 * j, a);
                    }
                    // A leaf weight of 0 is kept out of the queue; leafWeight() uses 0 for a
                    // symbol without a leaf.
                    const uint32_t weight = e == 0 ? 1u : static_cast<uint32_t>(e);
                    if (roomFailed || queueCount + 2 >= kNodeCapacity) {
                        roomFailed = true;
                        break;
                    }
                    const int32_t m = static_cast<int32_t>(first) + j;
                    push(weight, newLeaf(m, weight));
                    push(weight, newLeaf(-m, weight));
                }
            }
            previousAverage = a;
        }
        // An entry with count 0 makes no leaves but still takes up its range of magnitudes.
        first += group;
        groupPrevious = group;
        group = groupNext;
    }
    if (roomFailed) {
        reportError("SortedList exceeded capacity", false);
        return -1;
    }

    // The merge takes entries by (weight, sequence). Merged nodes come out with non-decreasing weights and
    // rising sequence numbers, so a queue of sorted leaves and a first-in-first-out queue of merged nodes
    // hand out exactly the order of one priority queue.
    std::sort(queue, queue + queueCount, [](const QueueEntry& a, const QueueEntry& b) { return GoesAfter{}(b, a); });
    QueueEntry* merged = merges;
    uint32_t leafNext = 0;
    uint32_t mergedNext = 0;
    uint32_t mergedCount = 0;
    const auto take = [&]() -> QueueEntry {
        const bool leafLeft = leafNext < queueCount;
        const bool mergedLeft = mergedNext < mergedCount;
        // On equal weights the leaf wins, because leaves were numbered before the first merge.
        if (leafLeft && (!mergedLeft || !GoesAfter{}(queue[leafNext], merged[mergedNext]))) {
            return queue[leafNext++];
        }
        return merged[mergedNext++];
    };
    // The entry taken first becomes child 0, so swapping the two takes would flip code bits. A
    // lone leaf skips the loop and is itself the root.
    while ((queueCount - leafNext) + (mergedCount - mergedNext) > 1) {
        const QueueEntry a = take();
        const QueueEntry b = take();
        EntropyTreeNode& inner = nodes[nodeCount];
        inner = EntropyTreeNode{};
        inner.child[0] = a.node;
        inner.child[1] = b.node;
        merged[mergedCount++] = QueueEntry{std::max<uint32_t>(a.weight + b.weight, 1u), static_cast<int32_t>(nodeCount++),
                                           sequence++};
    }
    const int32_t root = take().node;
    queueCount = 0;
    std::fill(std::begin(codeTable), std::end(codeTable), EntropyCode{});
    assignCodes(root, 0, 0);
    return root;
}

void EntropyDecoder::assignCodes(int32_t index, uint64_t code, uint32_t length) {
    EntropyTreeNode& node = nodes[index];
    if (node.child[0] >= 0) {
        assignCodes(node.child[0], code * 2, length + 1);
        assignCodes(node.child[1], code * 2 + 1, length + 1);
        return;
    }
    // A root that is a leaf would get an empty code word; it gets the single bit 0 instead, and
    // decodeSymbol likewise consumes one bit for it.
    if (length == 0) {
        code = 0;
        length = 1;
    }
    node.code = code;
    node.codeLength = length;
    node.leaf = true;
    codeTable[node.value + 255] = EntropyCode{code, length};
}

bool EntropyDecoder::decodeSymbol(const uint8_t* data, uint64_t availableBits, uint64_t& bitCounter, int32_t& value,
                                  bool& zeroRun, int32_t root) {
    int32_t current = root;
    for (;;) {
        const uint32_t bit = readBitAt(data, bitCounter);
        ++bitCounter;
        if (nodes[current].leaf) {
            break;
        }
        const int32_t child = nodes[current].child[bit];
        if (child < 0) {
            reportError("Failed to decode node", true);
            return false;
        }
        // Tested before the end of the data, so that a code word may finish on the part's last
        // bit.
        if (nodes[child].leaf) {
            current = child;
            break;
        }
        if (bitCounter >= availableBits) {
            reportError("Undecipherable code encountered", false);
            return false;
        }
        current = child;
    }
    value = nodes[current].value;
    if (value == kZeroRun) {
        zeroRun = true;
        return true;
    }
    if (value == kEscape || value == -kEscape) {
        // The magnitude bits must lie inside the part; a part that ends among them is cut off.
        if (availableBits - bitCounter < escapeWidth) {
            // Moving to the end makes the caller count the whole part as used.
            bitCounter = availableBits;
            reportError("Undecipherable code encountered", false);
            return false;
        }
        uint32_t magnitude = 0;
        for (uint32_t i = 0; i < escapeWidth; ++i) {
            magnitude = (magnitude << 1) | readBitAt(data, bitCounter);
            ++bitCounter;
        }
        // The leaf that was reached gives the sign: with escapeWidth 3, the bits 101 after
        // -kEscape yield -5.
        value = value > 0 ? static_cast<int32_t>(magnitude) : -static_cast<int32_t>(magnitude);
    }
    return true;
}

uint32_t EntropyDecoder::decodeResiduals(const uint8_t* data, uint32_t availableBytes, uint32_t expectedCount,
                                         int32_t* out, uint32_t& bytesUsed, int32_t bitrate, uint32_t version) {
    bytesUsed = 0;
    // The empty test comes first because data[0] must exist to be read. The second test covers the
    // whole header: at 4 bits a value it takes data[0] / 2 + 2 bytes, rounded up, which is within
    // data[0] + 3.
    if (availableBytes == 0 || availableBytes < static_cast<uint32_t>(data[0]) + 3u) {
        reportError("Failed to read histogram, discarding data block", true);
        return 0;
    }
    const uint32_t entries = static_cast<uint32_t>(data[0]) + 1u;
    const uint32_t width = version < 3 ? 3u : 4u;
    // buildTree looks one entry ahead, so a count left over from a longer header would change the
    // weights of the last entry.
    std::fill(std::begin(counts), std::end(counts), 0u);
    BitReader header(data, availableBytes, 8);
    for (uint32_t i = 0; i < entries; ++i) {
        header.readBits(width, counts[i]);
    }
    header.readBits(width, escapeCount);
    const int32_t root = buildTree(entries, bitrate);
    if (root < 0) {
        reportError("Failed to build decoding tree", true);
        return 0;
    }

    const uint64_t end = static_cast<uint64_t>(availableBytes) * 8u;
    uint64_t bitCounter = header.position();
    uint32_t count = 0;
    const auto finish = [&] {
        // Rounds up to whole bytes: 17 bits read make 3 bytes.
        bytesUsed = static_cast<uint32_t>((bitCounter + 7u) / 8u);
        return count;
    };
    while (bitCounter < end) {
        int32_t value = 0;
        bool zeroRun = false;
        if (!decodeSymbol(data, end, bitCounter, value, zeroRun, root)) {
            return finish();
        }
        if (!zeroRun) {
            out[count++] = value;
            if (count >= expectedCount) {
                return finish();
            }
            continue;
        }
        // The bits 10 after the zero-run symbol mean j = 1 and thus 8 zeros. A prefix cut off by
        // the end of the part still counts with the ones read so far.
        const uint32_t j = readRunPrefix(data, bitCounter, end);
        if (!writeZeroRun(zeroRunLength(j), out, count, expectedCount)) {
            return finish();
        }
    }
    reportShortPart(config, expectedCount, count, bitCounter, availableBytes);
    return finish();
}

}  // namespace codec
