/*
 * Checks the wave displays: when a client's picture is due for redrawing, how a follower leans on
 * its leader, how spans are parsed and shown, and how sample counts pass from the signal side to
 * the web side. A test sets positions and counts in a history by hand, calls refreshForClient and
 * reads the marks; takeNewSampleCount then consumes the count and the span flag. Histories, leader
 * and follower are linked by pointers, so the histories sit in the fixture and a leader is
 * declared before its follower. Two tests run a second thread against the same wave.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ParamTestSupport.h"
#include "params/PDisplay.h"

namespace {

constexpr float kRate = 192000.0f;
// Positions run from 0 to one less than this and then wrap. From 52,000 to the end are 672
// samples, which the wrapped rows of the threshold table rely on.
constexpr int32_t kRingSize = 52672;

struct History : OldSamples {
    History() {
        historySize = kRingSize;
        rate = kRate;
    }
};

struct DisplayFixture : ModelFixture {
    History first;
    // A second history lets a follower have a source that stays still while its leader's moves.
    History second;

    PWave makeWave(int id, OldSamples* source, PWave* follows = nullptr, float span = 0.025f,
                   const NameRecord* name = nullptr) {
        return PWave(&root, text(), id, source, follows, false, span, true, nullptr, nullptr, name);
    }
};

// Puts a client's view in a settled state: its span seen, its last redraw at position pos.
void settle(PWave& w, int slot, int32_t pos) {
    // Without this the refresh would see a span it has not shown yet and mark the client for that,
    // whatever the positions say.
    w.lastSpan[slot] = w.value();
    w.lastCapturePos[slot] = pos;
    clearSlots(w.valueChanged);
}

struct ThresholdCase {
    float span;
    int32_t last;
    int32_t now;
    bool due;
};

const ThresholdCase kThresholdCases[] = {
    {0.025f, 0, 4800, false},  // 0.025 s at 192 kHz: 4,800 samples
    {0.025f, 0, 4801, true},
    {1.0f, 0, 6399, false},  // a long span redraws every 1/30 s: 0.03333 x 192,000 truncated
    {1.0f, 0, 6400, true},
    {-8192.0f, 0, 6399, false},  // a span in samples is held to the same limit
    {-8192.0f, 0, 6400, true},
    {-0.01f, 0, 1920, false},
    {-0.01f, 0, 1921, true},
    {0.025f, 52000, 4128, false},  // wrapped: 672 + 4,128 = 4,800
    {0.025f, 52000, 4129, true},
};

TEST(PWave, RedrawThresholdTable) {
    for (const ThresholdCase& c : kThresholdCases) {
        SCOPED_TRACE("span " + std::to_string(c.span) + " last " + std::to_string(c.last) + " now " +
                     std::to_string(c.now));
        DisplayFixture f;
        PWave w = f.makeWave(OUTPUT_FM_WAVE, &f.first, nullptr, c.span);
        settle(w, 7, c.last);
        f.first.clientPos[7] = c.now;

        // The result is true even when no redraw is due, so the decision has to be read from the
        // marks.
        EXPECT_TRUE(w.refreshForClient(7, 0));
        EXPECT_EQ(w.valueChanged[7], c.due);
        EXPECT_EQ(w.newData[7], c.due);
        // The countdown is refilled for a "no" as well as for a "yes".
        EXPECT_EQ(w.followCountdown[7], 3);
        // The remembered position moves only with a redraw, so small advances add up. With a limit
        // of 4,800, a step to 3,000 is not due, but a second one to 6,000 is.
        EXPECT_EQ(w.lastCapturePos[7], c.due ? c.now : c.last);
    }
}

TEST(PWave, FirstRefreshMarksEveryClientAndASpanChangeMarksAgain) {
    DisplayFixture f;
    PWave w = f.makeWave(OUTPUT_FM_WAVE, &f.first);
    for (int client = 0; client < ClientSlot::kCount; ++client) {
        clearSlots(w.valueChanged);
        // With the span flag cleared first, finding it set below proves that this client's refresh
        // raised it.
        w.takeNewSampleCount(client);  // clears the span flag
        w.refreshForClient(client, 0);
        EXPECT_TRUE(w.valueChanged[client]) << client;
        EXPECT_TRUE(w.spanChanged);
    }
    clearSlots(w.valueChanged);
    w.refreshForClient(3, 0);
    EXPECT_FALSE(w.valueChanged[3]) << "nothing new";

    w.setValue(0.5f);
    clearSlots(w.valueChanged);
    // The flag is still set from the loop above and would hide whether this refresh raises it.
    w.spanChanged = false;
    w.refreshForClient(3, 0);
    EXPECT_TRUE(w.valueChanged[3]);
    EXPECT_TRUE(w.spanChanged);
}

TEST(PWave, FollowerReusesItsLeadersDecisionThreeTimes) {
    DisplayFixture f;
    PWave leader = f.makeWave(FMOUTPUT_WAVE2, &f.first);
    // The leader's view is shifted by one slot: client 4 uses slot 5 there, but slot 4 in the
    // follower.
    leader.clientOffset = 1;
    PWave follower = f.makeWave(FMOUTPUT_WAVE_DETILTED, &f.second, &leader);
    const int client = 4;
    settle(leader, client + 1, 0);
    settle(follower, client, 0);

    // Only the first history moves, so a mark on the follower can come only from the leader's
    // decision.
    f.first.clientPos[client + 1] = 10000;  // the leader sees new samples, the follower's history none
    leader.refreshForClient(client, 0);
    ASSERT_TRUE(leader.newData[client + 1]);

    // Each call uses up one of the leader's three countdown steps: 3, 2, 1, then 0.
    for (int call = 1; call <= 3; ++call) {
        clearSlots(follower.valueChanged);
        follower.refreshForClient(client, 0);
        EXPECT_TRUE(follower.valueChanged[client]) << "call " << call;
    }
    EXPECT_EQ(leader.followCountdown[client + 1], 0);
    clearSlots(follower.valueChanged);
    follower.refreshForClient(client, 0);
    EXPECT_FALSE(follower.valueChanged[client]) << "the fourth call decides on its own history";
    EXPECT_EQ(follower.followCountdown[client], 3);
}

TEST(PWave, FollowerShowsTheLeadersSpan) {
    DisplayFixture f;
    PWave leader = f.makeWave(FMOUTPUT_WAVE2, &f.first, nullptr, 0.5f);
    PWave follower = f.makeWave(FMOUTPUT_WAVE_DETILTED, &f.second, &leader, 0.025f);
    // The follower's own span of 0.025 is not used; value and text are both read from the leader.
    EXPECT_EQ(follower.value(), 0.5f);
    EXPECT_STREQ(follower.displayText(), "0.50000");
    leader.shortSpanEnabled = false;
    EXPECT_FALSE(follower.isShortSpan());
}

TEST(PWave, OffsetViewOfTheLastClientStaysInsideTheArrays) {
    DisplayFixture f;
    PWave w = f.makeWave(FMOUTPUT_WAVE2, &f.first);
    w.clientOffset = 1;
    EXPECT_EQ(w.slotOf(30), 30);
    // Client 29 shifts to slot 30. Client 30 would shift to 31, past the arrays, so it is held at
    // 30.
    EXPECT_EQ(w.slotOf(29), 30);
    EXPECT_EQ(w.slotOf(0), 1);
    w.refreshForClient(30, 0);
    EXPECT_TRUE(w.valueChanged[30]);
    EXPECT_EQ(w.takeNewSampleCount(30), -1);
}

TEST(PWave, SpanTexts) {
    DisplayFixture f;
    struct Case {
        float span;
        const char* display;
    };
    // The texts are seven characters wide, so decimals give way as the whole part grows: 0.02500
    // has five, 10.0000 four and -8192.0 one.
    for (const Case& c : {Case{0.025f, "0.02500"}, Case{10.0f, "10.0000"}, Case{0.0025f, "0.00250"}}) {
        PWave w = f.makeWave(OUTPUT_FM_WAVE, &f.first, nullptr, c.span);
        EXPECT_STREQ(w.displayText(), c.display);
    }
    PMpx mpx(&f.root, f.text(), OUTPUT_FM_MPX, &f.first);
    EXPECT_STREQ(mpx.displayText(), "-8192.0");

    PWave unsaved = f.makeWave(OUTPUT_FM_WAVE, &f.first);
    // Without a name record the span has no text to save, and null says so. The saved text has six
    // decimals and is not the display text.
    EXPECT_EQ(unsaved.valueText(0), nullptr);
    EXPECT_FALSE(unsaved.isPersistent());
    NameRecord name;
    name.set("Wave span");
    PWave saved = f.makeWave(OUTPUT_FM_WAVE, &f.first, nullptr, 0.025f, &name);
    EXPECT_STREQ(saved.valueText(0), "0.025000");
    EXPECT_TRUE(saved.isPersistent());
    EXPECT_TRUE(saved.isPresetParam());
}

TEST(PWave, ParsedAndNormalizedSpansStayBetweenTheLimits) {
    DisplayFixture f;
    PWave w = f.makeWave(OUTPUT_FM_WAVE, &f.first);
    struct Case {
        const char* text;
        float span;
    };
    // Parsed spans are held between 0.0025 and 10 seconds. A text without a number lands on the
    // lower limit, and "nan" lands on the upper one.
    for (const Case& c : {Case{"20", 10.0f}, Case{"0", 0.0025f}, Case{"0.5", 0.5f}, Case{"-3", 0.0025f},
                          Case{"abc", 0.0025f}, Case{"nan", 10.0f}}) {
        EXPECT_EQ(w.parse(0, c.text), c.span) << c.text;
    }
    // A position is the span divided by 1,024: 0.001 gives 1.024 s, and 1.0 would give 1,024 s and
    // is cut to 10.
    EXPECT_FLOAT_EQ(w.fromNormalized(0, 0.001f), 1.024f);
    EXPECT_EQ(w.fromNormalized(0, 1.0f), 10.0f);
    EXPECT_FLOAT_EQ(w.normalized(0), 0.025f / 1024.0f);
    EXPECT_TRUE(w.setFromText(0, "2"));
    EXPECT_EQ(w.value(), 2.0f);
}

TEST(PWave, NewSampleCountIsTakenOnceAndRestartsOnASpanChange) {
    DisplayFixture f;
    PWave w = f.makeWave(OUTPUT_FM_WAVE, &f.first);
    f.first.clientAdvance[2] = 960;
    // The first take finds the span flag set, so the 960 waiting samples are dropped and -1 asks
    // for a fresh start.
    EXPECT_EQ(w.takeNewSampleCount(2), -1) << "a new display starts afresh";
    EXPECT_EQ(f.first.clientAdvance[2], 0);

    f.first.clientAdvance[2] = 960;
    EXPECT_EQ(w.takeNewSampleCount(2), 960);
    // An empty count also gives -1, not 0.
    EXPECT_EQ(w.takeNewSampleCount(2), -1) << "nothing new";
    f.first.clientAdvance[2] = -1;
    EXPECT_EQ(w.takeNewSampleCount(2), -1);

    PMpx mpx(&f.root, f.text(), OUTPUT_FM_MPX, &f.first);
    f.first.clientAdvance[2] = 960;
    EXPECT_EQ(mpx.takeNewSampleCount(2), 0);
}

TEST(PWave, ReserveHistoryRaisesTheRequestAndAnswersWhetherItFits) {
    DisplayFixture f;
    PWave w = f.makeWave(OUTPUT_FM_WAVE, &f.first);
    // One step of the multiplier adds 65,536 samples to the request, which takes it past the ring
    // size.
    f.first.historyMultiplier = 1;
    // 4,800 samples are a short picture, so 0.05 s more are kept: 65,536 + 4,800 + 9,600.
    EXPECT_FALSE(w.reserveHistory(0, 0.05f, 4800));
    EXPECT_EQ(f.first.requestedLength, 79936);
    // 30,000 samples (0.156 s) get nothing extra, and a smaller need never lowers the request.
    f.first.historyMultiplier = 0;
    // The answer judges only this need: 30,000 samples fit into the ring of 52,672, although the
    // earlier, larger request still stands.
    EXPECT_TRUE(w.reserveHistory(0, 0.05f, 30000));
    EXPECT_EQ(f.first.requestedLength, 79936);

    PWave sourceless = f.makeWave(OUTPUT_FM_WAVE, nullptr);
    EXPECT_FALSE(sourceless.reserveHistory(0, 0.05f, 100));
}

TEST(PWave, ShortSpanTable) {
    DisplayFixture f;
    struct Case {
        float span;
        bool enabled;
        bool shortSpan;
    };
    // The limit lies between 0.06 s and 0.08 s. Spans in samples are converted by the rate first:
    // 8,192 samples are about 0.043 s and short, 30,000 are about 0.156 s and not.
    for (const Case& c : {Case{0.025f, true, true}, Case{0.06f, true, true}, Case{0.08f, true, false},
                          Case{0.5f, true, false}, Case{0.025f, false, false}, Case{-8192.0f, true, true},
                          Case{-30000.0f, true, false}}) {
        SCOPED_TRACE(c.span);
        PWave w = f.makeWave(OUTPUT_FM_WAVE, &f.first, nullptr, c.span);
        w.shortSpanEnabled = c.enabled;
        EXPECT_EQ(w.isShortSpan(), c.shortSpan);
    }
    PMpx mpx(&f.root, f.text(), OUTPUT_FM_MPX, &f.first);
    EXPECT_TRUE(mpx.isShortSpan());
    EXPECT_EQ(mpx.kind, ParamKind::kMpx);
    EXPECT_TRUE(mpx.kindMatches());
    EXPECT_TRUE(mpx.sourceFlag);
    EXPECT_EQ(mpx.secondWidth, 100);
}

TEST(PWave, ClientMutexWaitGivesUpWhileAnotherThreadHoldsIt) {
    DisplayFixture f;
    PWave w = f.makeWave(OUTPUT_FM_WAVE, &f.first);
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread builder([&] {
        // The lock needs a name to be held through the loop; a temporary would let go at once.
        auto lock = w.lockClient(6);
        // Raised only after the lock is taken, so the main thread cannot try for it too early.
        held = true;
        while (!release) {
            std::this_thread::yield();
        }
    });
    while (!held) {
        std::this_thread::yield();
    }
    // Giving up returns a lock that owns nothing, so a caller has to check owns_lock before it
    // touches the client's data.
    EXPECT_FALSE(w.lockClient(6, std::chrono::milliseconds(5)).owns_lock());
    EXPECT_TRUE(w.lockClient(7, std::chrono::milliseconds(5)).owns_lock());
    // Must come before join, or both threads would wait for each other for ever.
    release = true;
    builder.join();
    EXPECT_TRUE(w.lockClient(6, std::chrono::milliseconds(5)).owns_lock());
}

// The signal side writes positions and counts while the web side decides and takes them.
TEST(PWave, HistoryCountersAreSharedWithTheSignalThread) {
    DisplayFixture f;
    PWave w = f.makeWave(OUTPUT_FM_WAVE, &f.first);
    std::atomic<bool> stop{false};
    std::thread signal([&] {
        int32_t pos = 0;
        while (!stop) {
            pos = (pos + 480) % kRingSize;
            for (int s = 0; s < ClientSlot::kCount; ++s) {
                f.first.clientPos[s].store(pos, std::memory_order_relaxed);
                // fetch_add is one indivisible step. A separate load and store could write back a
                // count that the web side had just taken.
                f.first.clientAdvance[s].fetch_add(480, std::memory_order_relaxed);
            }
        }
    });
    long taken = 0;
    for (int i = 0; i < 2000; ++i) {
        const int client = i % ClientSlot::kCount;
        w.refreshForClient(client, 0);
        const int n = w.takeNewSampleCount(client);
        taken += n > 0 ? n : 0;
        w.reserveHistory(client, 0.01f, 4800);
    }
    stop = true;
    signal.join();
    // The interleaving differs from run to run, so the checks are bounds and not exact counts.
    EXPECT_GE(taken, 0);
    EXPECT_GE(f.first.requestedLength, 4800);
}

TEST(PDcWave, OutsideFlagMarksEveryClientAndFollowersCopyTheirLeader) {
    ModelFixture f;
    std::atomic<bool> flag{false};
    PDcWave leader(&f.root, f.text(), 12000, 20, &flag, nullptr);
    PDcWave follower(&f.root, f.text(), 12001, 20, nullptr, &leader);

    EXPECT_TRUE(leader.refreshForClient(0, 0));
    EXPECT_TRUE(setSlots(leader.valueChanged).empty());
    follower.refreshForClient(9, 0);
    EXPECT_TRUE(setSlots(follower.valueChanged).empty());

    flag = true;
    leader.refreshForClient(0, 0);
    // The flag is used up by the first client to refresh. All slots have to be marked in that same
    // call, because later clients would find the flag already cleared.
    EXPECT_FALSE(flag);
    EXPECT_EQ(setSlots(leader.valueChanged), allSlots());
    follower.refreshForClient(9, 0);
    // The follower copies the leader's mark for the asking client only; slot 10 and the summary
    // slot come along with 9.
    EXPECT_EQ(setSlots(follower.valueChanged), (std::set<int>{9, 10, 30}));
}

}  // namespace
