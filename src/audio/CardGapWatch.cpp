#include "audio/CardGapWatch.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kNsPerSecond = 1e9;

int64_t nanoseconds(double seconds) { return static_cast<int64_t>(std::llround(seconds * kNsPerSecond)); }

}  // namespace

void CardGapWatch::startStretch(int64_t callbackNs, bool step) {
    stretchStartNs = callbackNs;
    stretchCallbacks = 0;
    stretchLeastNs = std::numeric_limits<int64_t>::max();
    startTail(callbackNs);
    stretchIsStep = step;
    stretchBaseNs = previousLateNs;
}

void CardGapWatch::startTail(int64_t callbackNs) {
    tailStartNs = callbackNs;
    tailCallbacks = 0;
    tailLeastNs = std::numeric_limits<int64_t>::max();
}

void CardGapWatch::closeStretch(Verdict& verdict) {
    if (stretchCallbacks == 0) {
        return;
    }
    // No callback of the stretch came closer to the schedule than its least lateness: the card's schedule
    // moves on by it. When a step began the stretch, what that gained over the lateness before the step
    // is time lost at once; otherwise it is the card's pace. The least is taken from the latest step that
    // joined the stretch on, once enough callbacks followed it to tell a late wake-up from time lost: a
    // loss that joined the stretch (a second stall soon after the first) is in all of those, and the
    // callbacks before it would hide it; taken for the card's pace, it would stay in the fill.
    const int64_t least = tailCallbacks >= kStretchCallbacks ? tailLeastNs : stretchLeastNs;
    scheduleNs += least;
    previousLateNs -= least;
    const int64_t gained = least - stretchBaseNs;
    if (stretchIsStep && gained >= nanoseconds(kStepSeconds)) {
        verdict.lost = true;
        verdict.lostSeconds += static_cast<double>(gained) / kNsPerSecond;
    }
}

CardGapWatch::Verdict CardGapWatch::onCallback(int64_t callbackNs, double blockSeconds, bool started,
                                               double delaySeconds) {
    Verdict verdict;
    const int64_t block = nanoseconds(std::max(blockSeconds, 0.0));
    // A sound library may hand a period of the card over in several blocks, one right after the other
    // (PortAudio on JACK: eight of 1,024 frames for a period of 8,192). Those after the first are due with
    // it: taken one block after the one before, each first block of a period would look 37 ms late, a
    // step in every period. Only a callback three quarters of a block or more after the one before can keep
    // the card's pace (one a little faster than the steady clock comes a little sooner than a block); one
    // sooner (the callbacks before it took their time) adds its block to the time the next is due.
    const bool bunched = known && !started && callbackNs - previousCallbackNs < previousBlockNs * 3 / 4;
    latestNs = callbackNs;
    if (started || !known) {
        holdUntilNs = 0;
    } else if (callbackNs - previousCallbackNs - previousBlockNs >= nanoseconds(kHeldStepSeconds)) {
        holdUntilNs = callbackNs + nanoseconds(kStretchSeconds);
    }
    previousCallbackNs = callbackNs;
    previousBlockNs = block;
    if (bunched) {
        aheadNs += block;
        return verdict;
    }
    if (started || !known) {
        known = true;
        scheduleNs = callbackNs;
        aheadNs = block;
        previousLateNs = 0;
        startStretch(callbackNs, false);
        return verdict;
    }
    const int64_t due = scheduleNs + aheadNs;
    int64_t late = callbackNs - due;
    if (late < -block / 2) {
        // Earlier than its place by more than any card's pace explains: a block of the period in progress
        // that came later than the others (the callback before it ran long, or the server ran missed cycles
        // one after the other), due with them.
        aheadNs += block;
        return verdict;
    }
    aheadNs = block;
    if (static_cast<double>(late) > 0.5 * delaySeconds * kNsPerSecond) {
        // Longer than the buffer covers: the reader must move before the writer reaches it.
        verdict.uncovered = true;
        verdict.gapSeconds = static_cast<double>(late) / kNsPerSecond;
        holdUntilNs = 0;
        scheduleNs = callbackNs;
        previousLateNs = 0;
        startStretch(callbackNs, false);
        return verdict;
    }
    if (late <= 0) {
        scheduleNs = callbackNs;  // early: the card's pace is at least this early
        late = 0;
    } else {
        scheduleNs = due;
        const int64_t step = late - previousLateNs;
        if (step >= nanoseconds(kStepSeconds)) {
            // A step: the stretch before it is judged on what came before it, and one of its own begins. A
            // small step within a young stretch that a step began (a loaded machine's late wake-ups, which
            // the callbacks after them take back) is judged with it: judged alone on the few callbacks
            // before the next such step, it would take their least lateness for time lost.
            const bool joins = stretchIsStep && step < nanoseconds(kHeldStepSeconds) &&
                               callbackNs - stretchStartNs < nanoseconds(kStretchSeconds);
            if (joins) {
                startTail(callbackNs);
            } else {
                const int64_t before = scheduleNs;
                closeStretch(verdict);
                late -= scheduleNs - before;
                startStretch(callbackNs, true);
            }
        }
    }
    previousLateNs = late;
    ++stretchCallbacks;
    stretchLeastNs = std::min(stretchLeastNs, late);
    ++tailCallbacks;
    tailLeastNs = std::min(tailLeastNs, late);
    if (tailCallbacks >= kStretchCallbacks && callbackNs - tailStartNs >= nanoseconds(kStretchSeconds)) {
        closeStretch(verdict);
        startStretch(callbackNs, false);
    }
    return verdict;
}
