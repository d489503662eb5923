/*
 * Builds the FM multiplex in overlapping frames from two independently arriving streams, audio
 * with pilot phases and RDS samples. Each entry point checks its timestamp, fills its rings and
 * then runs frames for as long as both streams hold N samples, so whichever stream lags sets the
 * pace. A frame is filtered, shaped, summed, limited and overlap-added into the output ring, from
 * which the reader takes it together with the matching pilot phases. The rings advance in step by
 * kHop, and any overflow empties them all, because losing samples in just one would shift the
 * signals against each other.
 */
#include "mpx/MPXModulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "log/SonmarixInstanceConfig.h"
#include "mpx/MultiplexKernels.h"

namespace mpx {

namespace {

// Samples on either side of the 32-bit timestamp wrap within which addRdsSamples takes two stamps
// as neighbours across it.
constexpr uint32_t kNearWindow = 2880000;

uint32_t configuredRate(SonmarixInstanceConfig* config) {
    return static_cast<uint32_t>(config->runtime.mpxRate.load(std::memory_order_relaxed));
}

}  // namespace

// Designs a real gain of sqrt(0.5) times a cosine that falls to zero at 2,375 Hz. At 192 kHz and
// 8,192 samples a bin is 23.4375 Hz wide, so 102 bins carry gain. Their 204 floats round up to
// activeFloats = 208, a multiple of eight.
RdsShaper::RdsShaper(int32_t frameLength, uint32_t mpxRate) : response(static_cast<size_t>(frameLength) + 32) {
    const float f = static_cast<float>(mpxRate) / static_cast<float>(frameLength);
    // A zero rate would make the quotient 2375 / f infinite, and converting that to an integer is
    // undefined.
    if (!(f > 0.0f)) {
        return;
    }
    const uint32_t bins = std::min(static_cast<uint32_t>(std::ceil(2375.0f / f)), static_cast<uint32_t>(frameLength / 2));
    for (uint32_t k = 0; k < bins; ++k) {
        // The cosine near its zero is taken in double so the last gains keep their relative accuracy.
        const double c = std::cos(3.14159265358979323846 * static_cast<double>(k) * f / 4750.0);
        const float v = std::max(0.0f, static_cast<float>(c));
        const float g = static_cast<float>(static_cast<double>(v) * std::sqrt(0.5));
        response[2 * k] = g;
        response[2 * k + 1] = g;
    }
    activeFloats = (2 * bins + 7) & ~7u;
}

// Ramps with a fixed slope of 1/n and caps at the gain, so the ramp fills only part of the frame.
// With n = 1024 and gain 0.09, switching on reaches the gain at sample 93; switching off holds it
// through sample 931 and then falls to 1/1024 at the last sample.
void buildPilotGain(float* g, int32_t n, bool enabled, bool previouslyEnabled, float gain) {
    if (enabled != previouslyEnabled) {
        const float step = 1.0f / static_cast<float>(n);
        for (int32_t i = 0; i < n; ++i) {
            const int32_t k = enabled ? i : n - i;
            g[i] = std::min(static_cast<float>(k) * step, gain);
        }
    } else {
        std::fill(g, g + n, enabled ? gain : 0.0f);
    }
}

// The filter, shaper, limiter, tilt correction and tracker are given the rate once, here. The
// filter, limiter and tilt correction also share one fft object and with it its work memory, so
// they must run one after another, never in parallel.
template <int32_t N>
MPXModulator<N>::MPXModulator(SonmarixInstanceConfig* cfg)
    : pilotGain(cfg->runtime.defaultPilotGain.load(std::memory_order_relaxed)), config(cfg),
      rdsInputBuffer(cfg, "MPXModulator.rdsInputBuffer", kRingSlots),
      pilotPhaseBuffer(cfg, "MPXModulator.pilotPhaseBuffer", kRingSlots),
      pilot19Buffer(cfg, "MPXModulator.pilot19Buffer", kRingSlots),
      pilot38Buffer(cfg, "MPXModulator.pilot38Buffer", kRingSlots),
      pilot38ShiftedBuffer(cfg, "MPXModulator.pilot38ShiftedBuffer", kRingSlots),
      pilot57Buffer(cfg, "MPXModulator.pilot57Buffer", kRingSlots),
      mpxAudioFrameInputBuffer(cfg, "MPXModulator.mpxAudioFrameInputBuffer", kRingSlots, 5),
      mpxOutputBuffer(cfg, "MPXModulator.mpxOutputBuffer", kRingSlots),
      phaseOutputBuffer(cfg, "MPXModulator.phaseOutputBuffer", kRingSlots), windowTables(N, kTaper), fft(),
      channelFilter(cfg, kOrder, configuredRate(cfg), fft), rdsShaper(N, configuredRate(cfg)),
      limiter(N, configuredRate(cfg), fft), carrierTable(),
      tiltEmphasis(kOrder, static_cast<float>(configuredRate(cfg)), fft),
      pilotTracker(cfg, static_cast<double>(configuredRate(cfg))), blockPhases(kBlockCapacity),
      pilot19Samples(kBlockCapacity), pilot38Samples(kBlockCapacity), pilot57Samples(kBlockCapacity),
      pilot38ShiftedSamples(kBlockCapacity), planes(static_cast<size_t>(kPadded) * 5), pilot19Frame(kPadded),
      pilot38Frame(kPadded), pilot57Frame(kPadded), pilot38ShiftedFrame(kPadded), pilotPhaseFrame(kPadded),
      rdsFrame(kPadded), pilotGainFrame(kPadded), mpxFrame(kPadded), primingZeros(kPrimingLength) {}

// Drops everything buffered and restarts the output and RDS clocks at the given timestamp. The
// audio clock, expectedTimestamp, is left to process, which sets it for each block.
template <int32_t N>
void MPXModulator<N>::reset(uint64_t timestamp) {
    restartPending = true;
    rdsInputBuffer.empty();
    pilotPhaseBuffer.empty();
    pilot19Buffer.empty();
    pilot38Buffer.empty();
    pilot57Buffer.empty();
    mpxAudioFrameInputBuffer.empty();
    pilot38ShiftedBuffer.empty();
    mpxOutputBuffer.empty();
    phaseOutputBuffer.empty();
    // The first frame after a restart overlap-adds onto this tail and the read-out multiplies it by up to
    // 100,000: stale samples there would become a full-scale click.
    mpxOutputBuffer.clearAhead(kTaper);
    outputTimestamp = timestamp;
    expectedRdsTimestamp = timestamp;
    pilotTracker.suppressWarnings();
}

template <int32_t N>
void MPXModulator<N>::process(uint64_t timestamp, const float* frames, size_t planeStride, uint32_t count,
                              double pilotPhase, uint64_t endTimestamp, float level) {
    // The expected stamp is kept modulo 2^32, so the caller's stamps must wrap the same way; one
    // of 2^32 or more would never match.
    if (timestamp != expectedTimestamp) {
        config->logger().log(1, SonmarixLogger::kWarning,
                             "Received unexpected timestamp {} in modulator (expected {}), resetting", timestamp,
                             expectedTimestamp);
        // The gap is taken modulo 2^32, so a step from 4,294,967,000 to 704 counts as 1,000
        // samples.
        pilotTracker.skip(static_cast<uint32_t>(timestamp) - static_cast<uint32_t>(expectedTimestamp));
        reset(timestamp);
    }
    bool good = count <= kBlockCapacity;
    if (good) {
        pilotTracker.track(timestamp, expectedTimestamp, blockPhases.data(), count, pilotPhase, endTimestamp);
        // Every ring must take the whole block. A short write stops the chain with some rings
        // already filled, and the reset below brings them back into step by emptying all of them.
        good = mpxAudioFrameInputBuffer.write(frames, count, planeStride) == count;
        if (good) {
            synthesiseCarriers(carrierTable, blockPhases.data(), count,
                               rdsCarrierInQuadrature.load(std::memory_order_relaxed), pilot19Samples.data(),
                               pilot38Samples.data(), pilot57Samples.data(), pilot38ShiftedSamples.data());
            good = pilotPhaseBuffer.write(blockPhases.data(), count) == count &&
                   pilot19Buffer.write(pilot19Samples.data(), count) == count &&
                   pilot38Buffer.write(pilot38Samples.data(), count) == count &&
                   pilot57Buffer.write(pilot57Samples.data(), count) == count &&
                   pilot38ShiftedBuffer.write(pilot38ShiftedSamples.data(), count) == count;
        }
    } else {
        // Longer than any ring can hold: dropped as a ring overflow drops it, before anything is written
        // past the block work areas; the carrier still runs on over it.
        pilotTracker.skip(count);
    }
    // Advances for a dropped block too, so the next contiguous block is accepted without a second
    // reset, and a reset below restarts the clocks just after the dropped samples.
    expectedTimestamp = static_cast<uint32_t>(timestamp + count);
    if (!good) {
        config->logger().log(1, SonmarixLogger::kWarning, "One or more modulator buffers too full... resetting state");
        reset(expectedTimestamp);
    }
    while (processBlock(level)) {
    }
}

// Fills a gap in the RDS stream with zeros so that later samples keep their place against the
// audio. A frame is tried after each chunk, which frees ring space and lets a gap longer than the
// ring go through.
template <int32_t N>
void MPXModulator<N>::primeRds(uint32_t gap, uint64_t timestamp, float level) {
    uint32_t left = gap;
    while (left > 0) {
        const uint32_t chunk = std::min(left, kPrimingLength);
        std::fill(primingZeros.data(), primingZeros.data() + chunk, 0.0f);
        expectedRdsTimestamp = static_cast<uint32_t>(expectedRdsTimestamp + chunk);
        const uint32_t stored = rdsInputBuffer.write(primingZeros.data(), chunk);
        const bool stepped = processBlock(level);
        left -= chunk;
        if (stored < chunk && !stepped) {
            // The ring refuses silence and no frame can run: further zeros would be refused too. Skip the
            // rest of the gap at once instead of looping over it on the playout thread.
            expectedRdsTimestamp = static_cast<uint32_t>(timestamp);
            return;
        }
    }
}

template <int32_t N>
void MPXModulator<N>::addRdsSamples(const float* samples, uint32_t count, uint64_t timestamp, float level) {
    const uint32_t t = static_cast<uint32_t>(timestamp);
    const uint32_t e = static_cast<uint32_t>(expectedRdsTimestamp);
    const uint32_t d = t - e;
    if (d != 0) {
        bool older;
        // Decides whether the block lies before or after the expected position despite the wrap.
        // With e = 4,294,967,196 and t = 100, d is 200 and the block is newer, so 200 zeros are
        // primed; with the two swapped it is older and is dropped. Stamps far apart in both
        // directions are compared as plain numbers.
        if (d > kNearWindow && d <= 0xFFFFFFFFu - kNearWindow) {
            older = t < e;
        } else if (t >= 0u - kNearWindow && e <= kNearWindow) {
            older = true;
        } else if (t <= kNearWindow && e >= 0u - kNearWindow) {
            older = false;
        } else {
            older = t < e;
        }
        if (older) {
            if (!quietRdsAlignment) {
                config->logger().log(1, SonmarixLogger::kWarning, "Skipping RDS block {}, expected {}", timestamp,
                                     expectedRdsTimestamp);
            }
            return;
        }
        if (!quietRdsAlignment) {
            config->logger().log(1, SonmarixLogger::kWarning, "Priming RDS block {}, expected {}, priming {} samples",
                                 timestamp, expectedRdsTimestamp, d);
        }
        primeRds(d, timestamp, level);
    }
    // Advanced before the write; if the ring overflows, the reset replaces it with the audio
    // clock's position, and this block is lost with the rest.
    expectedRdsTimestamp = static_cast<uint32_t>(expectedRdsTimestamp + count);
    if (rdsInputBuffer.write(samples, count) < count) {
        config->logger().log(1, SonmarixLogger::kWarning, "One or more modulator buffers too full... resetting state");
        reset(expectedTimestamp);
        return;
    }
    while (processBlock(level)) {
    }
}

template <int32_t N>
uint32_t MPXModulator<N>::readOutput(float* mpx, float* phase, uint64_t* timestamp, uint32_t maxCount) {
    // Both rings give up the same number of samples, so each multiplex sample stays paired with
    // its pilot phase. Zero is returned when either is empty.
    const uint32_t count = std::min({mpxOutputBuffer.available(), phaseOutputBuffer.available(), maxCount});
    mpxOutputBuffer.read(mpx, count, count);
    phaseOutputBuffer.read(phase, count, count);
    if (restartPending) {
        const float* gain = windowTables.inverseCrossfade.data();
        const uint32_t n = std::min<uint32_t>(count, kTaper);
        for (uint32_t i = 0; i < n; ++i) {
            // Upper bound first, then the lower one: a NaN ends at -1, never passes through.
            const float v = mpx[i] * gain[i];
            const float capped = 1.0f < v ? 1.0f : v;
            mpx[i] = capped > -1.0f ? capped : -1.0f;
        }
    }
    *timestamp = outputTimestamp;
    outputTimestamp = static_cast<uint32_t>(outputTimestamp + count);
    return count;
}

template <int32_t N>
void MPXModulator<N>::filterPlanes() {
    float* ch1 = planes.data();
    float* ch2 = ch1 + kPadded;
    float* quad = ch2 + kPadded;
    float* step1 = quad + kPadded;
    float* step2 = step1 + kPadded;
    const float* taper = windowTables.analysisWindow.data();
    // The five planes lie kPadded floats apart in one array: two channels, the quadrature plane
    // and the two step planes that only the refining variant uses.
    for (int32_t p = 0; p < 5; ++p) {
        applyFrameEnds(ch1 + p * kPadded, taper, N, kTaper);
    }
    if (config->runtime.frameVariant.load(std::memory_order_relaxed)) {
        // Refinement of both channels, then the plain band limit of all three planes, which the long
        // frames apply on top (the band weights act twice); folded into one transform pair per plane.
        channelFilter.process(ch2, step2, 0.9f, 0.78f, 0.38f, 2);
        channelFilter.process(ch1, step1, 0.9f, 0.78f, 0.38f, 2);
        channelFilter.process(quad, nullptr, 0.0f, 0.0f, 0.0f, 2);
    } else {
        channelFilter.process(ch1, nullptr, 0.0f, 0.0f, 0.0f);
        channelFilter.process(ch2, nullptr, 0.0f, 0.0f, 0.0f);
        channelFilter.process(quad, nullptr, 0.0f, 0.0f, 0.0f);
    }
    const int32_t codecRate = config->runtime.codecRate.load(std::memory_order_relaxed);
    // Whole-number ratio of the two rates, for example 192,000 / 48,000 = 4, used as a gain on the
    // signal planes. A codec rate of zero or less gives 1 and avoids dividing by zero.
    const uint32_t d = codecRate > 0 ? configuredRate(config) / static_cast<uint32_t>(codecRate) : 1u;
    const float scale = static_cast<float>(d);
    // One pass covers the first three planes with their padding; the step planes after them stay
    // unscaled.
    for (int32_t i = 0; i < 3 * kPadded; ++i) {
        ch1[i] *= scale;
    }
}

template <int32_t N>
void MPXModulator<N>::shapeRds() {
    float* rds = rdsFrame.data();
    applyFrameEnds(rds, windowTables.analysisWindow.data(), N, kTaper);
    fft.forwardInPlace(kOrder, rds);
    const float* g = rdsShaper.response.data();
    const uint32_t active = rdsShaper.activeFloats;
    // Real and imaginary parts get the same real gain, so the phase is untouched and the RDS
    // signal stays aligned with the carriers. The bins above the active range are then cleared up
    // to the last of the N + 2 spectrum floats.
    for (uint32_t i = 0; i < active; ++i) {
        rds[i] *= g[i];
    }
    std::fill(rds + active, rds + N + 2, 0.0f);
    fft.inverseInPlace(kOrder, rds);
}

template <int32_t N>
void MPXModulator<N>::sumMultiplex() {
    float* p19 = pilot19Frame.data();
    const float* taper = windowTables.analysisWindow.data();
    // The audio planes and the RDS frame were tapered before their filters, so the pilot gets its
    // taper here. The 38 and 57 kHz carriers are passed on untapered, since a product with a
    // tapered signal would otherwise carry the taper twice.
    applyFrameEnds(p19, taper, N, kTaper);
    float* g = pilotGainFrame.data();
    buildPilotGain(g, N, pilotEnabled, previousPilotEnabled, pilotGain.load(std::memory_order_relaxed));
    const float* ch1 = planes.data();
    const float* ch2 = ch1 + kPadded;
    const float* quad = ch2 + kPadded;
    const float* p38 = pilot38Frame.data();
    const float* p38s = pilot38ShiftedFrame.data();
    const float* p57 = pilot57Frame.data();
    multiplexKernels().sumMultiplex(g, p19, rdsFrame.data(), p57, ch1, ch2, quad, p38, p38s, mpxFrame.data(), N);
    // Stored after the gain has been built, so a switch is ramped in one frame and the next one is
    // flat.
    previousPilotEnabled = pilotEnabled;
}

template <int32_t N>
void MPXModulator<N>::finishFrame(float level) {
    float* mpx = mpxFrame.data();
    // The order matters: the limiter works on the signal before the tilt correction boosts it, and
    // the synthesis window comes last so that what the filters leave at the frame ends is faded
    // before the overlap-add.
    limiter.process(mpx, rdsFrame.data(), level, config->runtime.frameVariant.load(std::memory_order_relaxed),
                    config->runtime.singleChannel.load(std::memory_order_relaxed));
    tiltEmphasis.applyIfOn(mpx, config->settings.settingFlags[kFlagHighTiltCorrection].load(std::memory_order_relaxed),
                           config->settings.highTiltRc.load(std::memory_order_relaxed));
    applyFrameEnds(mpx, windowTables.synthesisWindow.data(), N, kTaper);
    mpxOutputBuffer.writeOverlapAdd(mpx, N, kHop);
    // Phases are not crossfaded: just the first kHop of them are stored, one for each position by
    // which the output advances.
    phaseOutputBuffer.write(pilotPhaseFrame.data(), kHop);
}

template <int32_t N>
bool MPXModulator<N>::processBlock(float level) {
    // Testing two rings is enough. The shifted 38 kHz ring is the last one process writes, and the
    // audio, phase and other carrier rings receive the same counts and advance by the same hop, so
    // they hold at least as much.
    if (rdsInputBuffer.available() < static_cast<uint32_t>(N) ||
        pilot38ShiftedBuffer.available() < static_cast<uint32_t>(N)) {
        return false;
    }
    pilot19Buffer.read(pilot19Frame.data(), N, kHop);
    pilot38Buffer.read(pilot38Frame.data(), N, kHop);
    pilot57Buffer.read(pilot57Frame.data(), N, kHop);
    pilot38ShiftedBuffer.read(pilot38ShiftedFrame.data(), N, kHop);
    // Read without the overlap, as no later step needs the phases beyond the hop.
    pilotPhaseBuffer.read(pilotPhaseFrame.data(), kHop, kHop);
    rdsInputBuffer.read(rdsFrame.data(), N, kHop);
    mpxAudioFrameInputBuffer.read(planes.data(), N, kHop, kPadded);
    filterPlanes();
    shapeRds();
    sumMultiplex();
    finishFrame(level);
    return true;
}

// The member bodies are defined in this file, so a further frame size has to be instantiated here
// as well.
template class MPXModulator<8192>;
template class MPXModulator<1024>;

}  // namespace mpx
