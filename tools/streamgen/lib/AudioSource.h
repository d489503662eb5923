#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Programme for the test encoder, delivered as two channels (left, right) at the codec rate of 38,400
// values per second: generated tones, or a sound file read through libsndfile and resampled.
namespace streamgen {

inline constexpr double kCodecRate_Hz = 38400.0;

class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Fills up to frames values per channel; returns how many were filled (fewer only at the end).
    virtual size_t read(float* left, float* right, size_t frames) = 0;
};

// A sine per channel, each at its own frequency.
class ToneSource final : public AudioSource {
public:
    ToneSource(double left_Hz, double right_Hz, double amplitude);
    size_t read(float* left, float* right, size_t frames) override;

private:
    double stepLeft;
    double stepRight;
    double amplitude;
    uint64_t position = 0;
};

// A sound file (WAV and whatever else libsndfile reads). Mono files feed both channels; files with more
// than two channels give their first two. Other rates are converted with a windowed-sinc interpolator.
class SoundFileSource final : public AudioSource {
public:
    ~SoundFileSource() override;
    SoundFileSource(const SoundFileSource&) = delete;
    SoundFileSource& operator=(const SoundFileSource&) = delete;

    // Null with a reason when the file cannot be read.
    static std::unique_ptr<SoundFileSource> open(const std::string& path, std::string& error);

    size_t read(float* left, float* right, size_t frames) override;
    double fileRate_Hz() const { return fileRate; }

private:
    SoundFileSource() = default;
    bool fill(size_t wanted);  // makes sure `wanted` input frames are buffered; false at the end

    void* file = nullptr;  // SNDFILE*
    int channels = 0;
    double fileRate = 0.0;
    double step = 1.0;        // input frames per output value
    double cutoff = 1.0;      // of the interpolating low-pass, relative to the input Nyquist frequency
    double position = 0.0;    // input frame (relative to buffered[0]) of the next output value
    std::vector<float> bufferedLeft;
    std::vector<float> bufferedRight;
    bool ended = false;
};

}  // namespace streamgen
