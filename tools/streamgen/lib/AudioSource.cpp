/*
 * Produces two-channel float values at the codec rate, either as computed sines or by resampling a
 * sound file. For a file, open sets the resampling ratio, the cutoff and the start position. Then
 * read asks fill for the input frames around each output position, sums them with the weights from
 * kernel, and drops the frames it has finished with. Both buffers hold one entry per input frame
 * and must grow and shrink together. position counts from their front, so erasing frames and
 * lowering position belong together.
 */
#include "AudioSource.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace streamgen {

namespace {

constexpr int kSincHalfWidth = 24;  // input frames on each side of an interpolated value
constexpr size_t kReadChunk = 4096;

// Blackman-windowed sinc at distance x (input frames) for a cutoff relative to Nyquist.
double kernel(double x, double cutoff) {
    // The window falls to zero at this distance (0.42 - 0.5 + 0.08), but its cosines would rise
    // again beyond it, so the cut is needed to keep the kernel finite.
    if (std::abs(x) >= kSincHalfWidth) {
        return 0.0;
    }
    const double arg = std::numbers::pi * x * cutoff;
    // At x = 0 the quotient would be 0/0 and turn the sum into NaN; its limit is 1.
    const double sinc = x == 0.0 ? 1.0 : std::sin(arg) / arg;
    const double t = (x + kSincHalfWidth) / (2.0 * kSincHalfWidth);
    const double window = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * t) + 0.08 * std::cos(4.0 * std::numbers::pi * t);
    // A lower cutoff widens the sinc, so the factor keeps the sum of the weights near 1 and the
    // level unchanged.
    return cutoff * sinc * window;
}

}  // namespace

ToneSource::ToneSource(double left_Hz, double right_Hz, double amplitude)
    : stepLeft(left_Hz / kCodecRate_Hz), stepRight(right_Hz / kCodecRate_Hz), amplitude(amplitude) {}

size_t ToneSource::read(float* left, float* right, size_t frames) {
    for (size_t i = 0; i < frames; ++i, ++position) {
        const double p = static_cast<double>(position);
        // Phase comes from the running count, not from repeated addition, so rounding errors do
        // not pile up and successive calls join without a jump. Dropping whole turns keeps the
        // sine's argument below 2 pi. For 9,600 Hz the step is 0.25, so position 5 gives 1.25
        // turns, reduced to 0.25, the positive peak.
        const double turnsLeft = p * stepLeft - std::floor(p * stepLeft);
        const double turnsRight = p * stepRight - std::floor(p * stepRight);
        left[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * turnsLeft));
        right[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * turnsRight));
    }
    return frames;
}

SoundFileSource::~SoundFileSource() {
    if (file != nullptr) {
        sf_close(static_cast<SNDFILE*>(file));
    }
}

std::unique_ptr<SoundFileSource> SoundFileSource::open(const std::string& path, std::string& error) {
    SF_INFO info{};
    SNDFILE* handle = sf_open(path.c_str(), SFM_READ, &info);
    if (handle == nullptr) {
        error = sf_strerror(nullptr);
        return nullptr;
    }
    // The sample rate is a divisor below, and fill reads at least one channel from every frame.
    if (info.channels < 1 || info.samplerate < 1) {
        sf_close(handle);
        error = "the file has no channels or no sample rate";
        return nullptr;
    }
    // From here the source owns the handle and its destructor closes it; the error paths above
    // have to do so themselves.
    std::unique_ptr<SoundFileSource> source(new SoundFileSource());
    source->file = handle;
    source->channels = info.channels;
    source->fileRate = info.samplerate;
    // A 48,000 Hz file gives step 1.25 and cutoff 0.8 * 0.92 = 0.736; a 19,200 Hz file gives step
    // 0.5 and cutoff 0.92.
    source->step = source->fileRate / kCodecRate_Hz;
    // Below the lower of the two Nyquist frequencies, with a little room for the transition.
    source->cutoff = std::min(1.0, kCodecRate_Hz / source->fileRate) * 0.92;
    // Centre the first output value on the first frame, with the kernel's left half reading silence.
    source->bufferedLeft.assign(kSincHalfWidth, 0.0f);
    source->bufferedRight.assign(kSincHalfWidth, 0.0f);
    source->position = kSincHalfWidth;
    return source;
}

// Appends whole chunks, so the buffers may end up longer than wanted. Once a read returns nothing,
// ended stays set and later calls only compare sizes.
bool SoundFileSource::fill(size_t wanted) {
    std::vector<float> interleaved;
    while (bufferedLeft.size() < wanted && !ended) {
        interleaved.resize(kReadChunk * static_cast<size_t>(channels));
        const sf_count_t got = sf_readf_float(static_cast<SNDFILE*>(file), interleaved.data(), kReadChunk);
        if (got <= 0) {
            ended = true;
            break;
        }
        for (sf_count_t i = 0; i < got; ++i) {
            const float* frame = &interleaved[static_cast<size_t>(i) * static_cast<size_t>(channels)];
            bufferedLeft.push_back(frame[0]);
            bufferedRight.push_back(channels > 1 ? frame[1] : frame[0]);
        }
    }
    return bufferedLeft.size() >= wanted;
}

size_t SoundFileSource::read(float* left, float* right, size_t frames) {
    size_t produced = 0;
    for (; produced < frames; ++produced) {
        const auto centre = static_cast<size_t>(std::floor(position));
        // The furthest tap is centre + kSincHalfWidth, hence one more frame than that index.
        if (!fill(centre + kSincHalfWidth + 1)) {
            // At the end the last real frame must still lie under the kernel's centre.
            if (centre >= bufferedLeft.size()) {
                break;
            }
        }
        // The taps lie at k - fraction from the output position: at 30.25 the frames 30 and 31 are
        // at distances -0.25 and 0.75.
        const double fraction = position - static_cast<double>(centre);
        double l = 0.0;
        double r = 0.0;
        for (int k = -kSincHalfWidth + 1; k <= kSincHalfWidth; ++k) {
            const auto index = static_cast<ptrdiff_t>(centre) + k;
            // Frames past the end of the file count as silence, which lets the last outputs be
            // computed with a partly empty right half.
            if (index < 0 || static_cast<size_t>(index) >= bufferedLeft.size()) {
                continue;
            }
            const double weight = kernel(static_cast<double>(k) - fraction, cutoff);
            l += weight * bufferedLeft[static_cast<size_t>(index)];
            r += weight * bufferedRight[static_cast<size_t>(index)];
        }
        left[produced] = static_cast<float>(l);
        right[produced] = static_cast<float>(r);
        position += step;
    }
    // Drop frames no kernel will reach again.
    const auto keepFrom = static_cast<size_t>(std::max(0.0, std::floor(position) - kSincHalfWidth));
    // The next kernel starts at centre - 23, so one spare frame is kept. With position 1000.5, 976
    // frames go and position becomes 24.5. A large step can carry position beyond the buffered
    // frames; the upper bound then skips the erase, which would otherwise run past the end.
    if (keepFrom > 0 && keepFrom <= bufferedLeft.size()) {
        bufferedLeft.erase(bufferedLeft.begin(), bufferedLeft.begin() + static_cast<ptrdiff_t>(keepFrom));
        bufferedRight.erase(bufferedRight.begin(), bufferedRight.begin() + static_cast<ptrdiff_t>(keepFrom));
        position -= static_cast<double>(keepFrom);
    }
    return produced;
}

}  // namespace streamgen
