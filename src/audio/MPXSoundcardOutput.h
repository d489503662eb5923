#pragma once

#include <cstdint>

#include "audio/CardGapWatch.h"
#include "audio/SoundcardStream.h"
#include "playout/SpeedMeter.h"

class MpxSampleSource;
class PlaybackSpeedController;
class SonmarixInstanceConfig;

// Inverts the RC high-pass filters between the card and the transmitter: two stages of two equal
// sections each, per channel.
class Tilt {
public:
    static constexpr float kOffRc = 4.5f;

    // Back to the constructed values; does not read the configuration or recompute the coefficients.
    void init();
    void computeCombinedRc();
    void updateCoefficients();
    // Filters interleaved frames of 1 or 2 channels in place.
    void apply(float* samples, unsigned frames, int channels);

    float sampleRate = 192000.0f;
    float rc = 5.0f;
    float combinedRc = 5.0f;
    float secondRc = 5.0f;
    bool secondRcFollowsFirst = true;
    float strength = 1.0f;
    double state[8] = {};
    double stage1Gain = 1.0;
    double stage1Feedback = 0.0;
    double stage2Gain = 0.0;
    double stage2Feedback = 0.0;
};

// Base of the FM outputs: installs onAudio as the stream's client callback and offers the output stage
// (tilt correction and volume). The stream is not owned; it must be stopped before the output goes.
class alignas(64) MPXSoundcardOutput {
public:
    MPXSoundcardOutput(AudioCallbackProvider* soundcardStream, SonmarixInstanceConfig* config);
    virtual ~MPXSoundcardOutput();
    MPXSoundcardOutput(const MPXSoundcardOutput&) = delete;
    MPXSoundcardOutput& operator=(const MPXSoundcardOutput&) = delete;

    virtual void start() {}
    virtual void stop() {}
    // The sound-card callback: fills frames x channels samples. No lock, no allocation.
    virtual int64_t onAudio(const float* input, float* output, unsigned long frames) = 0;
    // Run off the callback path by the stream's supervisor at every pass.
    virtual void housekeeping() {}

    // Tilt correction (when switched on) and volume, in place on frames interleaved frames.
    void applyOutputStage(float* output, unsigned frames);

    AudioCallbackProvider* const soundcardStream;
    SonmarixInstanceConfig* const config;
    Tilt tilt;

protected:
    // The head of a callback of an output that plays the player's samples, whatever keeps its time: a card
    // that (re)started or lost samples measures its pace afresh, and one that (re)started reads on one
    // delay behind the stream. The writer went on while the card was away and may have lapped the reader:
    // left where it stood, the reader would play at whatever fill the lapse left, and the writer would run
    // into it and overwrite what is still to play. A card whose callbacks come back after a gap that the
    // buffer could not cover (a sound server or driver that stood still) is such a card as well.
    //
    // The time a card's callbacks lost and never catch up (CardGapWatch) is taken out of the speed meter
    // and, for an output that follows the stream clock (kSkipLostTime), out of the buffer: the reader
    // passes over the stream the card would have played, and stays as far behind the writer as it was, or
    // after a gap the buffer could not cover takes its place one delay behind the writer. An output that
    // keeps its own time for the stream's samples (GPS, on its time line) passes kKeepReader and takes up
    // the gap itself; the card's start places the reader behind the writer either way.
    enum class CardGaps { kSkipLostTime, kKeepReader };
    void followCardStart(MpxSampleSource& player, SoundcardSpeedMeter& cardSpeedMeter, unsigned long frames,
                         CardGaps gaps = CardGaps::kSkipLostTime);
    // A gap of the card is being judged (followCardStart): the fill holds the time it lost until it is
    // taken out, and a speed control that steered by it would carry the pilot off for the seconds its
    // history remembers. The speed is held meanwhile.
    bool cardGapJudged() const { return cardGaps.judging(); }
    // After a read: a placement of the reader from the writer (the card's restart, a reset, a move) leaves
    // another fill, which the speed control learns afresh.
    void followReaderPlacements(const MpxSampleSource& player, PlaybackSpeedController& speedController);

private:
    uint32_t readerPlacementsSeen = 0;
    CardGapWatch cardGaps;
};
