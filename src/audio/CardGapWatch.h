#pragma once

#include <cstdint>

// Tells the time a card's callbacks lost (a sound server or driver that stood still) from the time they
// only came late. A callback that comes late on a busy machine is followed by ones that come early: the
// card kept its own pace, and nothing was lost. After a stall the card goes on from where it stood, every
// callback behind the old pace by the stall: that time never comes back, and the stream it would have
// played went on into the output buffer.
//
// The watch keeps the card's pace as the earliest schedule its callbacks allow: each callback is due one
// block after the one before, an early one moves the schedule back to it, and the least lateness of a
// stretch of callbacks moves it on (a card slower than the steady clock, as a dummy card on a loaded
// machine is by per cents: its pace, which the card's speed meter measures). A callback that comes a step
// later than the one before starts a stretch of its own: what the least lateness of that stretch gained
// over the lateness before the step is time lost at once, which no pace explains. A gap longer than the
// buffer can hold is said at once.
class CardGapWatch {
public:
    // The stretch of card time over which the least lateness is taken: long enough that the late cycles of
    // a loaded machine have been followed by the early ones that take them back (a quarter of a second
    // was seen too short for a dummy card), short against the seconds the output keeps.
    static constexpr double kStretchSeconds = 0.5;
    static constexpr int kStretchCallbacks = 3;
    // A callback this much later than the one before starts a step, and a step counts as lost time when
    // at least this much of it never comes back. A card's pace loses far less per callback (a dummy card
    // 1 % slow loses 0.43 ms per period of 8,192 frames); the wake-ups of a loaded machine were seen up to
    // 7 ms late and taken back later, which the stretch's least lateness tells apart. A loss of a few ms
    // left in the fill stays there as playout delay: the speed control takes back a tenth of a second in a
    // quarter of an hour, and such losses come with every stall of a sound server and often on a loaded
    // dummy card.
    static constexpr double kStepSeconds = 0.002;
    // A callback this much later than one block after the one before holds the speed control for a
    // stretch (judging()): the fill may hold time about to be taken out of it. A smaller step moves the
    // fill too little to carry the pilot off (20 ms off the level the fill settled at move it by 0.03 Hz).
    // The hold goes by the callbacks' own spacing, as the speed control has always been held: with a
    // library that hands a period over in blocks, every period's first block holds it.
    static constexpr double kHeldStepSeconds = 0.020;

    struct Verdict {
        // The card's callbacks came back after a gap of gapSeconds that the buffer could not cover (more
        // than half the delay): said at once.
        bool uncovered = false;
        // The card lost lostSeconds of time in a step that it did not catch up (said a stretch after it
        // came back).
        bool lost = false;
        double gapSeconds = 0.0;
        double lostSeconds = 0.0;
    };

    // One callback: its steady-clock time, the length of its block, whether the card (re)started, and the
    // output delay, which sets the longest gap the buffer covers.
    Verdict onCallback(int64_t callbackNs, double blockSeconds, bool started, double delaySeconds);

    // A step of lateness is being judged: until it is, the time it may have lost is in the output buffer's
    // fill, which then says nothing of the clocks.
    bool judging() const { return latestNs < holdUntilNs; }

private:
    void startStretch(int64_t callbackNs, bool step);
    void startTail(int64_t callbackNs);
    void closeStretch(Verdict& verdict);

    bool known = false;
    // When the latest paced callback was due on the card's schedule, and the blocks since (its own and
    // those handed over right after it): the next paced callback is due that much later.
    int64_t scheduleNs = 0;
    int64_t aheadNs = 0;
    // The latest callback's time and block, which tell a block handed over right after it.
    int64_t previousCallbackNs = 0;
    int64_t previousBlockNs = 0;
    // The stretch in progress: where it began, its callbacks, the least lateness seen in it, and whether a
    // step began it.
    int64_t stretchStartNs = 0;
    int stretchCallbacks = 0;
    int64_t stretchLeastNs = 0;
    // The same from the latest step that joined the stretch (or its start): the stretch is judged a
    // stretch after that step.
    int64_t tailStartNs = 0;
    int tailCallbacks = 0;
    int64_t tailLeastNs = 0;
    bool stretchIsStep = false;
    // The latest callback's time, and until when the speed control is held.
    int64_t latestNs = 0;
    int64_t holdUntilNs = 0;
    // The latest callback's lateness, and the lateness before the stretch began.
    int64_t previousLateNs = 0;
    int64_t stretchBaseNs = 0;
};
