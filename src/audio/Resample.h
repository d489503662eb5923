#pragma once

#include <cstdint>

// The kernel tables of a resampler: the tap window and the sinc function sampled at 256 points per input
// frame, entry kSincCentre at argument 0, covering -1,032 ... +1,032.
struct SincKernelTables {
    static constexpr int kWindowSize = 1024;
    static constexpr int kPointsPerUnit = 256;
    static constexpr int kSincCentre = 264192;
    static constexpr int kSincSize = 528384;

    float window[kWindowSize] = {};
    float sinc[kSincSize] = {};

    // The sinc table, which depends on nothing: built once, off the sound-card callback.
    void buildSinc();
};

// A windowed-sinc resampler ring of N channels. The owner sets the speed (configure) before each write;
// read then makes output frames at a fractional read position that advances by `step`. Used by one thread.
// Mono users write and read channel 0 only.
template <int N>
class alignas(64) Resample {
public:
    static constexpr int kRingSize = 32768;
    static constexpr int kRingMask = kRingSize - 1;
    static constexpr int kMaxHalfLength = 511;

    explicit Resample(SincKernelTables* tables = nullptr) : tables(tables) {}
    virtual ~Resample() = default;

    // Sets cutoff = min(1, out/in) and step = max(0.001, in/out); a rate that is not positive gives 1, 1.
    void configure(float inRate, float outRate);
    // Fills the tap window for the half length derived from zeroCrossings and resets both positions (the
    // ring keeps its contents). The sinc table must have been built (SincKernelTables::buildSinc).
    void buildKernel(int32_t zeroCrossings, float rate);

    // Appends count frames (count floats for a mono write), wrapping at the end of the ring.
    void write(const float* frames, int count);
    void writeMono(const float* samples, int count);
    // Makes up to count frames; fewer when the ring does not hold their input. Returns how many.
    int read(float* out, int count);
    int readMono(float* out, int count);
    // Input frames held beyond the read position and its look-ahead of halfLength frames.
    double backlog() const;

    // One mono output frame at the read position, which then advances.
    float nextSample();

    float ring[kRingSize][N] = {};
    int32_t halfLength = 0;
    float cutoff = 0.0f;
    float step = 0.0f;
    int32_t writePos = 0;
    double readPos = 0.0;
    SincKernelTables* tables;

private:
    // Frames that certainly have their input, then frames while the look-ahead allows, up to count.
    template <typename Make>
    int produce(int count, Make&& make);
    template <int C>
    void frameAt(float (&sums)[C]);
};

extern template class Resample<1>;
extern template class Resample<2>;
