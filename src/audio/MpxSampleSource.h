#pragma once

#include <cstdint>

// What an FM output needs of the player: the multiplex samples, the measured stream speed and the fill
// of the output buffer. Called on the sound-card callback: an implementation must not lock, allocate or
// block.
class MpxSampleSource {
public:
    // The largest request the player accepts in one call.
    static constexpr int kMaxRequest = 4128;

    virtual ~MpxSampleSource() = default;

    // Writes exactly count samples (0 <= count <= kMaxRequest); returns the time stamp of the first one,
    // or -1 when the read did not deliver complete buffer data.
    virtual int64_t getSamples(float* out, int count) = 0;
    // Stream seconds per steady-clock second; -1 until measured.
    virtual double getStreamSpeed() const = 0;
    // Entries between the read and the write position of the output buffer.
    virtual uint32_t getFill() const = 0;
    // The output buffer's sample rate (192,000).
    virtual int32_t bufferSampleRate() const = 0;
    // Switches the output buffer's own fill-level checks and reset on or off.
    virtual void setFillControl(bool on) = 0;
    // The card has (re)started (gapSeconds 0), or its callbacks came back after a gap of gapSeconds that
    // the buffer could not cover: the next read takes its place one delay behind the writer.
    virtual void placeReaderBehindWriter(double gapSeconds = 0.0) { (void)gapSeconds; }
    // The card lost lostSeconds of its time that it will not catch up (its callbacks stood still, and it
    // goes on from where it stood): the stream went on meanwhile, and the next read passes over the samples
    // the card would have played, so that the reader stays as far behind the writer as it was.
    virtual void skipLostCardTime(uint32_t samples, double lostSeconds) {
        (void)samples;
        (void)lostSeconds;
    }
    // The output's time line went back further than the stream it still holds (a card whose frames ran
    // ahead of its time by more): the next read hands out samples of pilot first, in place of the stream
    // samples before the next one, which have played and left the buffer, stamped as those samples; then it
    // goes on with the next one.
    virtual void standInForPlayed(uint32_t samples) { (void)samples; }
    // The output keeps the stream's places on a time line of its own (GPS-aligned): the buffer's own way back
    // from a reader that ran dry goes on at the sample that time line is due to play.
    virtual void keepReaderOnTimeLine(bool on) { (void)on; }
    // Counts the placements of the output buffer's read position from its write position.
    virtual uint32_t readerPlacements() const { return 0; }
};

// A source that plays silence: the FM output of a build without a player.
class SilentSampleSource final : public MpxSampleSource {
public:
    int64_t getSamples(float* out, int count) override {
        for (int i = 0; i < count; ++i) {
            out[i] = 0.0f;
        }
        return -1;
    }
    double getStreamSpeed() const override { return -1.0; }
    uint32_t getFill() const override { return 0; }
    int32_t bufferSampleRate() const override { return 192000; }
    void setFillControl(bool) override {}
};
