#include "mpx/MPXD.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "fft/Fft.h"

namespace mpx {

namespace {

constexpr uint32_t kSpectrumFloats = MPXD::kFrameLength + 2;

// (2π·τ)² of the two de-emphasis time constants, as stored single-precision constants (one or two units
// in the last place above the exact squares); a negligible value stands for "none".
constexpr float kDeemphasis50us = 9.8696056e-8f;
constexpr float kDeemphasis75us = 2.2206612e-7f;
constexpr float kDeemphasisNone = 1e-17f;

void copyFloats(float* dst, const float* src, uint32_t n) { std::memcpy(dst, src, n * sizeof(float)); }

}  // namespace

float frameEnergy(const float* frame, uint32_t n) {
    // Eight running sums so that the loop vectorises without reassociation by the compiler.
    float acc[8] = {};
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (uint32_t j = 0; j < 8; ++j) {
            acc[j] += frame[i + j] * frame[i + j];
        }
    }
    for (; i < n; ++i) {
        acc[0] += frame[i] * frame[i];
    }
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

void buildDeemphasisTable(float* table, int32_t mode, uint32_t sampleRate) {
    std::fill(table, table + MPXD::kDeemphasisEntries, 0.0f);
    const float k = mode == 1 ? kDeemphasis50us : (mode == 2 ? kDeemphasis75us : kDeemphasisNone);
    const float binWidth = static_cast<float>(sampleRate) * (1.0f / 4096.0f);
    for (uint32_t i = 0; i < MPXD::kDeemphasisBins; ++i) {
        const float f = static_cast<float>(i) * binWidth;
        const float v = 1.0f + (k * f) * f;
        table[i] = 1.0f / std::sqrt(v);
    }
}

MPXD::MPXD(SonmarixInstanceConfig* cfg)
    : config(cfg),
      inputBuffer(cfg, "MPXD.inputBuffer", kRingSlots),
      overlapWindow(static_cast<int32_t>(kFrameLength), static_cast<int32_t>(kOverlap)),
      inputFrame(kFrameFloats),
      monoFrame(kFrameFloats),
      differenceFrame(kFrameFloats),
      pilotFrame(kFrameFloats),
      rdsSineFrame(kFrameFloats),
      rdsCosineFrame(kFrameFloats),
      quadratureFrame(kFrameFloats),
      leftFrame(kFrameFloats),
      rightFrame(kFrameFloats),
      inputHopCopy(kHop + 32),
      pilotPhase(kHop),
      pilotReconstructionBuffer(cfg, "MPXD.pilotReconstructionBuffer", kFrameLength),
      leftReconstructionBuffer(cfg, "MPXD.leftReconstructionBuffer", kRingSlots),
      rightReconstructionBuffer(cfg, "MPXD.rightReconstructionBuffer", kRingSlots),
      pilotOutputBuffer(cfg, "MPXD.pilotOutputBuffer", kRingSlots),
      rdsReconstructionBuffer(cfg, "MPXD.rdsReconstructionBuffer", kRingSlots),
      quadReconstructionBuffer(cfg, "MPXD.quadReconstructionBuffer", kRingSlots),
      audioBand(static_cast<int32_t>(kFrameLength), 0, 16500, 500),
      pilotBand(static_cast<int32_t>(kFrameLength), 18675, 19325, 150),
      rdsBand(static_cast<int32_t>(kFrameLength), 0, 2375, 150),
      deemphasisTable(kDeemphasisEntries) {
    if (fftMaxWorkBufferSize > 0) {
        fftWorkBuffer = static_cast<uint8_t*>(alignedMalloc(fftMaxWorkBufferSize));
        if (fftWorkBuffer == nullptr) {
            throw std::bad_alloc();
        }
    }
    // A driver pass before the first block hands out a constant image as the raw channel.
    inputHopCopy[0] = 1.0f;
}

MPXD::~MPXD() { alignedFree(fftWorkBuffer); }

void MPXD::setSampleRate(uint32_t rate) {
    sampleRate = rate;
    audioBand.design(rate);
    pilotBand.design(rate);
    rdsBand.design(rate);
    pilotLoop.setSampleRate(rate);
}

void MPXD::setDeemphasis(int32_t mode) {
    const int32_t m = (mode == 1 || mode == 2) ? mode : 0;
    buildDeemphasisTable(deemphasisTable.data(), m, sampleRate);
    deemphasisMode = m;
}

void MPXD::forward(float* frame) { fftForwardRealToCcsInPlace(frame, fftSpecByOrder[kFftOrder], fftWorkBuffer); }

void MPXD::inverse(float* frame) { fftInverseCcsToRealInPlace(frame, fftSpecByOrder[kFftOrder], fftWorkBuffer); }

void MPXD::filter(float* frame, const BandMask& mask) {
    forward(frame);
    mask.apply(frame);
    inverse(frame);
}

void MPXD::demodulateProducts() {
    const CarrierTable::Row* rows = carrierTable.rows.data();
    const float* rdsCosine = carrierTable.rds57Cosine.data();
    const float* phases = pilotPhase.data();
    float* diff = differenceFrame.data();
    float* quad = quadratureFrame.data();
    float* rdsSin = rdsSineFrame.data();
    float* rdsCos = rdsCosineFrame.data();
    // The last 1,024 positions belong to the next frame as well: their phase is carried on with the loop's
    // frequency, and the crossfade hands them over to the next frame, whose loop will have measured them.
    const float step = pilotLoop.frequency * pilotLoop.radiansToTurns;
    float p = 0.0f;
    for (uint32_t n = 0; n < kFrameLength; ++n) {
        if (n < kHop) {
            p = phases[n];
        } else {
            p = p + step;
            if (p >= 1.0f) {
                p -= 1.0f;
            }
        }
        const float u = 4096.0f * p;
        // A phase that is not a number reads entry 0 (and gives products that are not numbers).
        const uint32_t k = (u >= 0.0f && u < 4096.0f) ? static_cast<uint32_t>(u) : 0u;
        const float f = u - static_cast<float>(k);
        const float g = 1.0f - f;
        const CarrierTable::Row& a = rows[k];
        const CarrierTable::Row& b = rows[k + 1];
        const float sin2 = g * a.carrier38 + f * b.carrier38;
        const float sin3 = g * a.carrier57 + f * b.carrier57;
        const float cos2 = g * a.carrier38Shifted + f * b.carrier38Shifted;
        const float cos3 = g * rdsCosine[k] + f * rdsCosine[k + 1];
        const float d = pilotPresent ? diff[n] : 0.0f;
        quad[n] = 2.0f * cos2 * d;
        diff[n] = 2.0f * sin2 * d;
        rdsSin[n] = sin3 * rdsSin[n];
        rdsCos[n] = cos3 * rdsCos[n];
    }
}

void MPXD::writeOutput(SlidingWindowBuffer& ring, float* frame) {
    applyFrameEnds(frame, overlapWindow.synthesisWindow.data(), kFrameLength, kOverlap);
    ring.writeOverlapAdd(frame, kFrameLength, kHop);
}

bool MPXD::readFrame() {
    if (inputBuffer.available() < kFrameLength) {
        return false;
    }
    float* frame = inputFrame.data();
    inputBuffer.read(frame, kFrameLength, kHop);
    copyFloats(inputHopCopy.data(), frame, kHop);
    applyFrameEnds(frame, overlapWindow.analysisWindow.data(), kFrameLength, kOverlap);
    copyFloats(differenceFrame.data(), frame, kFrameLength);
    copyFloats(rdsSineFrame.data(), frame, kFrameLength);
    copyFloats(rdsCosineFrame.data(), frame, kFrameLength);
    forward(frame);
    return true;
}

void MPXD::separateMono() {
    copyFloats(monoFrame.data(), inputFrame.data(), kSpectrumFloats);
    audioBand.apply(monoFrame.data());
    inverse(monoFrame.data());
}

void MPXD::reconstructPilot() {
    float* pilot = pilotFrame.data();
    copyFloats(pilot, inputFrame.data(), kSpectrumFloats);
    pilotBand.apply(pilot);
    inverse(pilot);
    applyFrameEnds(pilot, overlapWindow.synthesisWindow.data(), kFrameLength, kOverlap);
    pilotReconstructionBuffer.writeOverlapAdd(pilot, kFrameLength, kHop);
    pilotReconstructionBuffer.read(pilot, kHop, kHop);
}

void MPXD::trackPilot() {
    // A pilot counts from 1% of full scale (the multiplex carries it near 9%) and is lost below 0.5%; the
    // gap keeps a pilot near the threshold from switching the output at every hop.
    constexpr float kOnAmplitude = 0.01f;
    constexpr float kOffAmplitude = 0.005f;
    const float meanSquare = frameEnergy(pilotFrame.data(), kHop) / static_cast<float>(kHop);
    const float threshold = pilotPresent ? kOffAmplitude : kOnAmplitude;
    pilotPresent = meanSquare > 0.5f * threshold * threshold;
    pilotLoop.run(pilotFrame.data(), pilotPhase.data(), kHop);
    pilotOutputBuffer.write(pilotFrame.data(), kHop);
}

void MPXD::filterProducts() {
    filter(differenceFrame.data(), audioBand);
    filter(quadratureFrame.data(), audioBand);
    filter(rdsSineFrame.data(), rdsBand);
    filter(rdsCosineFrame.data(), rdsBand);
}

void MPXD::finishBlock() {
    // Ties, silence included, keep the sine path.
    rdsUsesCosine = frameEnergy(rdsCosineFrame.data(), kFrameLength) > frameEnergy(rdsSineFrame.data(), kFrameLength);

    const float* mono = monoFrame.data();
    const float* diff = differenceFrame.data();
    float* left = leftFrame.data();
    float* right = rightFrame.data();
    for (uint32_t n = 0; n < kFrameLength; ++n) {
        left[n] = mono[n] + diff[n];
        right[n] = mono[n] - diff[n];
    }
    if (deemphasisMode != 0) {
        const float* gains = deemphasisTable.data();
        for (float* channel : {left, right}) {
            forward(channel);
            for (uint32_t k = 0; k < kDeemphasisBins; ++k) {
                channel[2 * k] *= gains[k];
                channel[2 * k + 1] *= gains[k];
            }
            inverse(channel);
        }
    }

    writeOutput(leftReconstructionBuffer, left);
    writeOutput(rightReconstructionBuffer, right);
    writeOutput(rdsReconstructionBuffer, rdsUsesCosine ? rdsCosineFrame.data() : rdsSineFrame.data());
    writeOutput(quadReconstructionBuffer, quadratureFrame.data());
}

void MPXD::processBlock() {
    if (!readFrame()) {
        return;
    }
    separateMono();
    reconstructPilot();
    trackPilot();
    demodulateProducts();
    filterProducts();
    finishBlock();
}

uint32_t MPXD::pullFrames(MPXDFrame* frames, uint32_t maxFrames) {
    // Only the last block's raw samples are kept: a caller with less room than a hop gets the rest of that
    // block before the next one runs, so that every position handed out still has its raw sample.
    if (leftReconstructionBuffer.available() == 0) {
        processBlock();
    }
    const uint32_t waiting = leftReconstructionBuffer.available();
    const uint32_t n = std::min({waiting, kFrameLength, maxFrames});
    if (n == 0) {
        return 0;
    }
    // The waiting positions end with the last block's hop; any before it (never in operation) carry 0.
    const int64_t hopStart = static_cast<int64_t>(waiting) - kHop;
    leftReconstructionBuffer.read(leftFrame.data(), n, n);
    rightReconstructionBuffer.read(rightFrame.data(), n, n);
    pilotOutputBuffer.read(pilotFrame.data(), n, n);
    rdsReconstructionBuffer.read(rdsSineFrame.data(), n, n);
    quadReconstructionBuffer.read(quadratureFrame.data(), n, n);
    for (uint32_t i = 0; i < n; ++i) {
        const int64_t h = static_cast<int64_t>(i) - hopStart;
        const float raw = h >= 0 && h < kHop ? inputHopCopy[static_cast<size_t>(h)] : 0.0f;
        frames[i] = MPXDFrame{leftFrame[i], rightFrame[i], quadratureFrame[i], pilotFrame[i], rdsSineFrame[i], raw};
    }
    return n;
}

}  // namespace mpx
