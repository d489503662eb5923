#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "params/OldSamples.h"
#include "platform/TimedMutex.h"
#include "params/ValueParam.h"

using DisplayMutex = platform::TimedMutex;

// The signal pictures of the web interface. A display's value is the span it shows: seconds when
// positive, minus a number of samples when negative. The samples come from a sample history that the
// signal side fills; the display keeps per client what the web interface's column builders need and
// decides when a client's picture must be redrawn.
//
// Everything here except the history's counters runs on the web server's threads under its mutex.
class PWave : public ValueParam<float> {
public:
    // How long a column builder waits for a client's mutex before it gives up on that picture.
    static constexpr std::chrono::milliseconds kClientLockWait{500};

    // Kind 21 without labels; the span goes into all four values. The display is saved (persistent and a
    // preset parameter) only when name carries a name. source and follows are not owned and may be null.
    PWave(ApplicationRoot* owner, char* clientText, int id, OldSamples* source, PWave* follows, bool sourceFlag,
          float initialSpan, bool shortSpanEnabled, const IniKey* key, const NameRecord* page,
          const NameRecord* name);
    ~PWave() override = default;

    // The redraw decision for the client's view; marks the value changed for that slot when a new
    // picture is due. Returns true.
    bool refreshForClient(int client, int arg) override;
    // The span with "%f" in the value text buffer; null when the display is not saved.
    const char* valueText(int index) override;
    // The span with "%.5f", cut to 7 characters, in a buffer shared by all displays of the thread.
    const char* displayText() override;
    float normalized(int index) const override;
    // A follower shows the span of the wave it follows.
    float value() const override;
    bool kindMatches() const override;
    bool equals(float a, float b) const override;
    void store(float* slot, float v) override;
    // Seconds, held to 0.0025 .. 10.
    float parse(int index, const char* text) override;
    float fromNormalized(int index, float x) const override;

    // Asks the history to keep samples (plus extraSeconds when the picture is short) behind the newest
    // one; true when the history is long enough already.
    virtual bool reserveHistory(int client, float extraSeconds, int samples);
    // The samples captured for the client since the last call, or -1 when the picture must start afresh
    // (no samples, or the span changed).
    virtual int takeNewSampleCount(int client);
    // Whether the picture is short enough to be drawn whole on every redraw.
    virtual bool isShortSpan();

    // Waits at most `wait` for the mutex of the client's slot; the lock owns it only when that succeeded.
    std::unique_lock<DisplayMutex> lockClient(int client, std::chrono::milliseconds wait = kClientLockWait);

    // The slot the client's view uses: the client plus clientOffset, held to 0 .. 30 (a view that would
    // fall beyond the last slot shares the summary slot, as the web server does with view indexes).
    int slotOf(int client) const;

    // --- fields ---

    bool sourceFlag;
    OldSamples* source;
    bool shortSpanEnabled;
    int32_t lastCapturePos[ClientSlot::kCount];
    PWave* follows;
    float windowStart[ClientSlot::kCount] = {};
    bool newData[ClientSlot::kCount] = {};
    int32_t followCountdown[ClientSlot::kCount] = {};
    float lastSpan[ClientSlot::kCount];
    bool spanChanged = true;
    float shortSpanLimit = 0.06f;
    DisplayMutex clientMutexes[ClientSlot::kCount];
    int32_t clientOffset = 0;
    // Per slot: the source's nothingPlayed flag as the last refresh saw it (a change makes the view due),
    // and as the last picture drawn showed it.
    bool quietSeen[ClientSlot::kCount] = {};
    bool quietDrawn[ClientSlot::kCount] = {};

protected:
    float sourceRate() const;
};

// The MPX view: a wave of kind 23 over the history that always takes its picture whole.
class PMpx : public PWave {
public:
    // A span of 8,192 samples, sourceFlag and shortSpanEnabled set, following nothing.
    PMpx(ApplicationRoot* owner, char* clientText, int id, OldSamples* source);
    ~PMpx() override = default;

    bool kindMatches() const override;
    int takeNewSampleCount(int client) override;
    bool isShortSpan() override;
};

// A wave that redraws when an outside flag says new data is there, or together with the wave it follows.
class PDcWave : public Param {
public:
    // kind is the builder's choice; it must be one the web interface does not read as a PWave (21, 22,
    // 23, 52) or as a value kind. newDataFlag and follows are not owned and may be null.
    PDcWave(ApplicationRoot* owner, char* clientText, int id, int kind, std::atomic<bool>* newDataFlag,
            PDcWave* follows);
    ~PDcWave() override = default;

    // Without a followed wave: when the outside flag is set, takes it, marks the value changed for every
    // client and sets every per-client changed flag. With one: marks the client when the followed wave's
    // changed flag for that client is set. Returns true.
    bool refreshForClient(int client, int arg) override;

    std::atomic<bool>* newDataFlag;
    PDcWave* follows;
    bool changed[ClientSlot::kCount] = {};
};
