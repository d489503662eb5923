#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "AudioSource.h"

// Helpers of the encoder tests: the signal-to-noise ratio of decoded codec values against the programme
// they were coded from, and the RDS syndrome as a receiver computes it.
namespace streamgentest {

// The syndrome of a received 26-bit RDS block as receivers compute it (the word read backwards, divided
// by the reciprocal generator); a valid block leaves the syndrome of its offset word: A 0x3D8, B 0x3D4,
// C 0x25C, C' 0x3CC, D 0x258.
inline uint32_t receiverSyndrome(uint32_t block) {
    uint32_t reversed = 0;
    for (int i = 0; i < 26; ++i) {
        reversed |= ((block >> i) & 1u) << (25 - i);
    }
    constexpr uint32_t kReciprocal = 0x4ED;  // x^10 + x^7 + x^6 + x^5 + x^3 + x^2 + 1
    for (int bit = 25; bit >= 10; --bit) {
        if ((reversed >> bit) & 1u) {
            reversed ^= kReciprocal << (bit - 10);
        }
    }
    uint32_t syndrome = 0;
    for (int i = 0; i < 10; ++i) {
        syndrome |= ((reversed >> i) & 1u) << (9 - i);
    }
    return syndrome;
}

// What an RDS receiver finds in a differentially coded bit stream that starts on a group boundary.
struct RdsReception {
    int groups = 0;         // consecutive groups whose four blocks carry the offsets A, B, C, D
    bool allValid = true;   // every group up to the end of the bits was valid
    uint32_t pi = 0;        // of the last group
    std::string name = std::string(8, '?');  // programme-service name from the groups' segments
};

inline RdsReception receiveRds(const std::vector<int>& codedBits) {
    RdsReception result;
    std::vector<int> data;
    int previous = 0;
    for (int bit : codedBits) {
        data.push_back(bit ^ previous);
        previous = bit;
    }
    constexpr uint32_t kOffsetSyndromes[4] = {0x3D8, 0x3D4, 0x25C, 0x258};
    for (size_t start = 0; start + 104 <= data.size(); start += 104) {
        uint32_t blocks[4] = {};
        for (int b = 0; b < 4; ++b) {
            for (int k = 0; k < 26; ++k) {
                blocks[b] = (blocks[b] << 1) | static_cast<uint32_t>(data[start + 26 * static_cast<size_t>(b) + k]);
            }
            if (receiverSyndrome(blocks[b]) != kOffsetSyndromes[b]) {
                result.allValid = false;
                return result;
            }
        }
        result.pi = blocks[0] >> 10;
        const unsigned segment = (blocks[1] >> 10) & 3u;
        result.name[2 * segment] = static_cast<char>(blocks[3] >> 18);
        result.name[2 * segment + 1] = static_cast<char>((blocks[3] >> 10) & 0xFF);
        ++result.groups;
    }
    return result;
}

struct NoiseMeter {
    double signal = 0.0;
    double noise = 0.0;
    void add(float reference, float decoded) {
        signal += static_cast<double>(reference) * reference;
        const double e = static_cast<double>(decoded) - reference;
        noise += e * e;
    }
    double snr_dB() const { return 10.0 * std::log10(signal / std::max(noise, 1e-30)); }
};

// The programme of a tone source again, value by value, to compare against.
class ToneReference {
public:
    ToneReference(double left_Hz, double right_Hz, double amplitude) : tones(left_Hz, right_Hz, amplitude) {}
    void next(uint32_t count, std::vector<float>& left, std::vector<float>& right) {
        left.resize(count);
        right.resize(count);
        tones.read(left.data(), right.data(), count);
    }

private:
    streamgen::ToneSource tones;
};

}  // namespace streamgentest
