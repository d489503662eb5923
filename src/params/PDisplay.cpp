/*
 * Decides when signal pictures need redrawing and how much history they need.
 * PWave::refreshForClient compares a slot's capture position in the shared OldSamples with the one
 * it last drew, while reserveHistory and takeNewSampleCount tell the drawing side whether the ring
 * is long enough and how far the signal moved. A wave may follow another and take over its span
 * and redraw decisions. PDcWave works from a single new-data flag instead of positions.
 */
#include "params/PDisplay.h"
#include "params/ParamFacets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

namespace {

// A picture is redrawn at most every 1/30 s of new samples.
constexpr float kLongestRedrawInterval = 0.03333f;
// Pictures whose samples span more than this are never drawn whole.
constexpr float kShortPictureSeconds = 0.1f;
constexpr float kShortestSpan = 0.0025f;
constexpr float kLongestSpan = 10.0f;
constexpr float kNormalizedRange = 1024.0f;
constexpr int32_t kHistoryUnit = 65536;
constexpr int kFollowReuses = 3;
// A negative span counts samples instead of seconds, so this one covers 8,192 samples at whatever
// rate.
constexpr float kMpxSpan = -8192.0f;

// fmin and fmax return the other operand when one is NaN, so a NaN comes out as 10; 0 and negative
// values come out as 0.0025.
float clampSpan(float v) { return std::fmax(std::fmin(v, kLongestSpan), kShortestSpan); }

}  // namespace

// --- PWave ---

PWave::PWave(ApplicationRoot* owner, char* clientText, int id, OldSamples* source, PWave* follows, bool sourceFlag,
             float initialSpan, bool shortSpanEnabled, const IniKey* key, const NameRecord* page,
             const NameRecord* name)
    : ValueParam<float>(owner, clientText, id, ParamKind::kWave, nullptr, key, page, name),
      sourceFlag(sourceFlag),
      source(source),
      shortSpanEnabled(shortSpanEnabled),
      follows(follows) {
    for (float& v : values) {
        store(&v, initialSpan);
    }
    const bool saved = name != nullptr && name->name[0] != '\0';
    persistent = saved;
    inPreset = saved;
    secondWidth = 100;
    for (int s = 0; s < ClientSlot::kCount; ++s) {
        lastCapturePos[s] = -1;
        lastSpan[s] = -1.0f;
    }
}

int PWave::slotOf(int client) const {
    const int s = client + clientOffset;
    return s < 0 ? 0 : ClientSlot::bound(s);
}

float PWave::sourceRate() const { return source != nullptr ? source->rate.load(std::memory_order_relaxed) : 0.0f; }

bool PWave::refreshForClient(int client, int) {
    const int s = slotOf(client);
    bool due = false;
    bool decided = false;
    if (follows != nullptr) {
        const int fs = follows->slotOf(client);
        // The followed wave's last decision serves up to three follower refreshes, and that wave
        // has to be refreshed first for the decision to be current. With the countdown used up,
        // the follower decides for itself below.
        if (follows->followCountdown[fs] > 0) {
            --follows->followCountdown[fs];
            due = follows->newData[fs];
            decided = true;
        }
    }
    if (!decided) {
        if (source != nullptr) {
            const float span = value();
            const float rate = sourceRate();
            const int32_t now = source->clientPos[s].load(std::memory_order_relaxed);
            const int32_t size = source->historySize.load(std::memory_order_relaxed);
            const int32_t d = ringDistance(now, lastCapturePos[s], size);
            // The sign is dropped and the interval capped: at 48,000 samples per second a 1 s span
            // needs about 1,600 new samples, a 0.0025 s span about 120.
            const float limited = std::fabs(std::min(std::max(span, -kLongestRedrawInterval), kLongestRedrawInterval));
            const int32_t threshold = truncateToInt32(limited * rate);
            due = d > threshold;
            if (due) {
                // The position moves only when enough samples have arrived, so smaller advances
                // add up over refreshes until they pass the threshold.
                lastCapturePos[s] = now;
            }
            // A card that stops or starts playing changes the picture although no sample arrives.
            const bool quiet = source->nothingPlayed.load(std::memory_order_relaxed);
            if (quiet != quietSeen[s]) {
                quietSeen[s] = quiet;
                due = true;
            }
        }
        newData[s] = due;
        followCountdown[s] = kFollowReuses;
    }
    const float span = value();
    if (!(span == lastSpan[s])) {  // a NaN on either side counts as a change
        lastSpan[s] = span;
        spanChanged = true;
        due = true;
    }
    if (due) {
        markValueChanged(s);
    }
    return true;
}

const char* PWave::valueText(int) {
    std::snprintf(textBuffer, kValueTextSize, "%f", static_cast<double>(value()));
    return persistent ? textBuffer : nullptr;
}

const char* PWave::displayText() {
    // Seven characters fit beside the terminator: 2.5 gives "2.50000", 10 is cut to "10.0000". The
    // next call on the same thread, for any wave, overwrites the text.
    thread_local char shared[8];
    std::snprintf(shared, sizeof(shared), "%.5f", static_cast<double>(value()));
    return shared;
}

float PWave::normalized(int) const { return value() * (1.0f / kNormalizedRange); }

float PWave::value() const { return follows != nullptr ? follows->value() : values[kCurrent]; }

bool PWave::kindMatches() const {
    constexpr int kOtherWaveKind = 52;  // a further wave widget of the web interface
    return kind == ParamKind::kWave || kind == ParamKind::kMpx || kind == kOtherWaveKind;
}

bool PWave::equals(float a, float b) const { return a == b; }

void PWave::store(float* slot, float v) { *slot = v; }

float PWave::parse(int, const char* text) {
    return clampSpan(static_cast<float>(std::atof(text != nullptr ? text : "")));
}

float PWave::fromNormalized(int, float x) const { return clampSpan(x * kNormalizedRange); }

bool PWave::reserveHistory(int, float extraSeconds, int samples) {
    if (source == nullptr) {
        return false;
    }
    const float rate = sourceRate();
    const float perSecond = std::max(1.0f, rate);
    int64_t extra = 0;
    // Only pictures of up to 0.1 s get the extra: at rate 48,000, 2,400 samples, 0.5 extra seconds
    // and a multiplier of 1 the need is 65,536 + 2,400 + 24,000 = 91,936 samples.
    if (!(static_cast<float>(samples) / perSecond > kShortPictureSeconds)) {
        extra = truncateToInt32(rate * extraSeconds);
    }
    const int64_t need = static_cast<int64_t>(source->historyMultiplier.load(std::memory_order_relaxed)) * kHistoryUnit +
                         samples + extra;
    const auto request = static_cast<int32_t>(std::clamp<int64_t>(need, INT32_MIN, INT32_MAX));
    int32_t seen = source->requestedLength.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once the stored request is at least as
    // large, and a larger request from another thread is not lowered.
    while (seen < request &&
           !source->requestedLength.compare_exchange_weak(seen, request, std::memory_order_relaxed)) {
    }
    return need <= source->historySize.load(std::memory_order_relaxed);
}

int PWave::takeNewSampleCount(int client) {
    const int s = slotOf(client);
    float x = -1.0f;
    float rate = 0.0f;
    if (source != nullptr) {
        rate = sourceRate();
        // The count is taken before the span check, so a changed span discards it instead of
        // leaving it for the next call.
        const int32_t c = source->clientAdvance[s].exchange(0, std::memory_order_relaxed);
        if (c > 0) {
            x = static_cast<float>(c) / std::max(1.0f, rate);
        }
    }
    if (spanChanged) {
        spanChanged = false;
        x = -1.0f;
    }
    if (x < 0.0f) {
        return -1;
    }
    return static_cast<int>(std::lround(x * rate));  // x * rate stays near the 32-bit count
}

bool PWave::isShortSpan() {
    if (follows != nullptr) {
        return follows->isShortSpan();
    }
    if (!shortSpanEnabled) {
        return false;
    }
    const float span = value();
    const float rate = sourceRate();
    const float samples = span < 0.0f ? -span : span * rate;
    const int32_t n = truncateToInt32(samples);
    // The count is turned back into seconds: 8,192 samples at 48,000 per second last about 0.17 s,
    // too long to count as short.
    if (static_cast<float>(n) / std::max(1.0f, rate) > kShortPictureSeconds) {
        return false;
    }
    return span <= shortSpanLimit;
}

std::unique_lock<DisplayMutex> PWave::lockClient(int client, std::chrono::milliseconds wait) {
    // The wait can run out, in which case the returned lock owns nothing; callers must test
    // owns_lock() before relying on it.
    return std::unique_lock<DisplayMutex>(clientMutexes[slotOf(client)], wait);
}

// --- PMpx ---

PMpx::PMpx(ApplicationRoot* owner, char* clientText, int id, OldSamples* source)
    : PWave(owner, clientText, id, source, nullptr, true, kMpxSpan, true, nullptr, nullptr, nullptr) {
    kind = ParamKind::kMpx;
    secondWidth = 100;
}

bool PMpx::kindMatches() const { return kind == ParamKind::kMpx; }

int PMpx::takeNewSampleCount(int) { return 0; }

bool PMpx::isShortSpan() { return shortSpanEnabled; }

// --- PDcWave ---

PDcWave::PDcWave(ApplicationRoot* owner, char* clientText, int id, int kind, std::atomic<bool>* newDataFlag,
                 PDcWave* follows)
    : Param(owner, clientText, id, kind, nullptr), newDataFlag(newDataFlag), follows(follows) {}

bool PDcWave::refreshForClient(int client, int) {
    if (follows == nullptr) {
        // The exchange clears the flag for everyone, so the one refresh that sees it set has to
        // mark all slots; otherwise the other views would miss the new data.
        if (newDataFlag != nullptr && newDataFlag->exchange(false)) {
            markValueChanged(ClientSlot::kAll);
            for (bool& c : changed) {
                c = true;
            }
        }
    } else if (client >= 0 && follows->changed[ClientSlot::bound(client)]) {
        // The follower reads the followed wave's flag and leaves it set, so that wave has to be
        // refreshed before this one and its flag cleared only afterwards.
        markValueChanged(client);
    }
    return true;
}
