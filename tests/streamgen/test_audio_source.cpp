#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "AudioSource.h"
#include "support/TempDir.h"

namespace {

using namespace streamgen;

// Amplitude of the component at f in x (codec rate), by correlation with a sine and a cosine.
double amplitudeAt(const std::vector<float>& x, double f, size_t from) {
    double s = 0.0;
    double c = 0.0;
    for (size_t i = from; i < x.size(); ++i) {
        const double a = 2.0 * std::numbers::pi * f * static_cast<double>(i) / kCodecRate_Hz;
        s += x[i] * std::sin(a);
        c += x[i] * std::cos(a);
    }
    return 2.0 * std::hypot(s, c) / static_cast<double>(x.size() - from);
}

bool writeWav(const std::string& path, int rate, int channels, const std::vector<float>& interleaved) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        return false;
    }
    const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / static_cast<size_t>(channels));
    const bool ok = sf_writef_float(file, interleaved.data(), frames) == frames;
    sf_close(file);
    return ok;
}

TEST(ToneSourceTest, EachChannelCarriesItsOwnTone) {
    ToneSource tones(1000.0, 3000.0, 0.25);
    std::vector<float> left(3840);
    std::vector<float> right(3840);
    ASSERT_EQ(tones.read(left.data(), right.data(), 3840), 3840u);
    EXPECT_NEAR(amplitudeAt(left, 1000.0, 0), 0.25, 1e-4);
    EXPECT_NEAR(amplitudeAt(left, 3000.0, 0), 0.0, 1e-4);
    EXPECT_NEAR(amplitudeAt(right, 3000.0, 0), 0.25, 1e-4);
    EXPECT_NEAR(amplitudeAt(right, 1000.0, 0), 0.0, 1e-4);
}

// A stereo file at 48 kHz and a mono file at 38.4 kHz come out at the codec rate with their tones
// (a little under half a second of each), and the source ends with the file.
TEST(SoundFileSourceTest, ReadsAndResamplesWavFiles) {
    testsupport::TempDir dir;
    struct Case {
        int rate;
        int channels;
    };
    for (const Case c : {Case{48000, 2}, Case{38400, 1}, Case{44100, 2}}) {
        const std::string path = dir.str() + "/tone" + std::to_string(c.rate) + ".wav";
        const int frames = c.rate / 2;
        std::vector<float> samples;
        for (int i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / c.rate;
            samples.push_back(static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 997.0 * t)));
            if (c.channels == 2) {
                samples.push_back(static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 2503.0 * t)));
            }
        }
        ASSERT_TRUE(writeWav(path, c.rate, c.channels, samples));
        std::string error;
        auto source = SoundFileSource::open(path, error);
        ASSERT_NE(source, nullptr) << error;
        std::vector<float> left(30000);
        std::vector<float> right(30000);
        size_t total = 0;
        while (total < left.size()) {
            const size_t got = source->read(left.data() + total, right.data() + total, 408);
            total += got;
            if (got < 408) {
                break;
            }
        }
        EXPECT_NEAR(static_cast<double>(total), kCodecRate_Hz / 2.0, 2.0) << c.rate;
        left.resize(total - 100);
        right.resize(total - 100);
        EXPECT_NEAR(amplitudeAt(left, 997.0, 100), 0.5, 0.01) << c.rate;
        EXPECT_NEAR(amplitudeAt(right, c.channels == 2 ? 2503.0 : 997.0, 100), c.channels == 2 ? 0.3 : 0.5, 0.01)
            << c.rate;
        EXPECT_EQ(source->read(left.data(), right.data(), 10), 0u) << "the file has ended";
    }
}

TEST(SoundFileSourceTest, MissingFileIsRefusedWithAReason) {
    std::string error;
    EXPECT_EQ(SoundFileSource::open("/nonexistent/programme.wav", error), nullptr);
    EXPECT_FALSE(error.empty());
}

}  // namespace
