/*
 * Checks the path from log() through the queue and the worker thread to the sinks, including what
 * happens when the queue is full and during stop(). CaptureSink can hold the worker inside a
 * delivery, which lets a test fill the queue to a known level: hold(), log one record,
 * waitUntilBlocked(), log the rest, release(). Because delivery is asynchronous, results are read
 * only after stop(), or after waitFor() has seen enough records.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/Logger.h"
#include "log/RepeatSummary.h"
#include "support/CaptureSink.h"

using SonmarixLogger::Logger;
using SonmarixLogger::LogRecord;
using testsupport::CaptureSink;

namespace {

// The sink is added before enable(), so the first accepted record already finds it. The logger and
// the test share ownership of the capture.
std::shared_ptr<CaptureSink> attachCapture(Logger& logger) {
    auto capture = std::make_shared<CaptureSink>(/*lines=*/false);
    logger.addSink(capture);
    logger.enable();
    return capture;
}

}  // namespace

TEST(Logger, QueueHolds256RecordsWhileWorkerIsBusyAndKeepsTheirOrder) {
    Logger logger;
    auto capture = attachCapture(logger);
    capture->hold();
    logger.log(1, 2, "blocker");
    // From here the blocker has left the queue and occupies the worker, so all 256 places are
    // free.
    capture->waitUntilBlocked();

    // Records 256 to 299 find the queue full and are dropped; log() does not wait for room, or
    // this loop would hang while the worker is held.
    for (int i = 0; i < 300; ++i) {
        logger.log(1, 2, "record {}", i);
    }
    capture->release();
    ASSERT_TRUE(capture->waitFor(257));
    logger.stop();

    const auto records = capture->captured();
    ASSERT_EQ(records.size(), 257u);
    EXPECT_STREQ(records[0].text, "blocker\n");
    for (int i = 0; i < 256; ++i) {
        // The survivors are numbers 0 to 255, so a full queue loses the newest records, not the
        // oldest.
        EXPECT_EQ(std::string(records[i + 1].text), fmt::format("record {}\n", i));
    }
}

TEST(Logger, TextIsCutToFitTheRecordAndAlwaysEndsWithANewline) {
    struct Case {
        size_t length;
        const char* suffix;
        std::string expected;
    };
    const std::string x600(600, 'x');
    // A record keeps 510 characters and then gets its newline, so 510 and 511 give the same text.
    // A newline in the format counts as an ordinary character: 509 + 1 = 510 still fits, and the
    // logger's own newline follows it.
    const std::vector<Case> cases = {
        {0, "", "\n"},
        {509, "", std::string(509, 'x') + "\n"},
        {510, "", std::string(510, 'x') + "\n"},
        {511, "", std::string(510, 'x') + "\n"},
        {600, "", std::string(510, 'x') + "\n"},
        {3, "\n", "xxx\n\n"},
        {509, "\n", std::string(509, 'x') + "\n\n"},
    };
    Logger logger;
    auto capture = attachCapture(logger);
    for (const auto& c : cases) {
        const std::string text = x600.substr(0, c.length);
        if (*c.suffix != '\0') {
            logger.log(1, 2, "{}\n", text);
        } else {
            logger.log(1, 2, "{}", text);
        }
    }
    ASSERT_TRUE(capture->waitFor(cases.size()));
    logger.stop();
    const auto records = capture->captured();
    ASSERT_EQ(records.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(std::string(records[i].text), cases[i].expected) << "case " << i;
        EXPECT_EQ(records[i].level, 2);
        EXPECT_TRUE(records[i].formatted);
    }
}

TEST(Logger, RecordCarriesWallClockTimeAndValuesOfEveryUsedKind) {
    Logger logger;
    auto capture = attachCapture(logger);
    // The clock is read before the call and again after delivery, so the record's time must lie
    // between the two however slow the worker is.
    const int64_t before = platform::systemTime100ns();
    logger.log(1, 4, "{} {} {} {:.2f} {} {} {}", 7, 8u, uint64_t{9}, 1.5, true, "c", std::string("s"));
    ASSERT_TRUE(capture->waitFor(1));
    const int64_t after = platform::systemTime100ns();
    logger.stop();
    const auto record = capture->captured().at(0);
    EXPECT_STREQ(record.text, "7 8 9 1.50 true c s\n");
    EXPECT_EQ(record.level, 4);
    EXPECT_GE(record.time, before);
    EXPECT_LE(record.time, after);
}

TEST(Logger, CallsBeforeEnableOrAfterStopLeaveNoTrace) {
    Logger logger;
    auto capture = std::make_shared<CaptureSink>(false);
    logger.addSink(capture);
    // This call must be dropped, not saved for later: a saved record would turn up ahead of "on
    // time".
    logger.log(1, 2, "too early");
    logger.enable();
    logger.log(1, 2, "on time");
    ASSERT_TRUE(capture->waitFor(1));
    logger.stop();
    logger.log(1, 2, "too late");
    const auto records = capture->captured();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_STREQ(records[0].text, "on time\n");
}

TEST(Logger, RecordsBehindTheStopRecordAreNeverWritten) {
    Logger logger;
    auto capture = attachCapture(logger);
    capture->hold();
    logger.log(1, 2, "first");
    capture->waitUntilBlocked();
    // The worker ends when it takes this record, so the one logged next may enter the queue but is
    // not delivered.
    logger.pushRecord(LogRecord(SonmarixLogger::kShutdown, 0));
    logger.log(1, 2, "behind the stop record");
    capture->release();
    logger.stop();
    const auto records = capture->captured();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_STREQ(records[0].text, "first\n");
}

TEST(Logger, StopDeliversItsRecordEvenWhenTheQueueIsFull) {
    Logger logger;
    auto capture = attachCapture(logger);
    capture->hold();
    logger.log(1, 2, "blocker");
    capture->waitUntilBlocked();
    for (int i = 0; i < 256; ++i) {
        logger.log(1, 2, "fill {}", i);
    }
    // stop() cannot place its record until the held worker frees a slot, so the release has to
    // come from a second thread while stop() is waiting.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        capture->release();
    });
    logger.stop();  // must not return before the worker has ended
    releaser.join();
    // No waitFor() is needed, because stop() returns only after everything queued ahead of its
    // record has been delivered: the blocker and 256 fills.
    EXPECT_EQ(capture->captured().size(), 257u);
    logger.stop();  // a second stop returns at once
}

namespace {

// The test's clock for the logger: a stop right after a burst, with no time for an interval to end.
int64_t stoppedClock() { return int64_t{1'700'000'000} * platform::kTicksPerSecond; }

}  // namespace

TEST(Logger, StopWritesTheRepeatsTheSinksStillHoldBackThenClosesThemOnce) {
    Logger logger;
    // With a clock that stands still no repeat interval can run out, so only stop() can bring out
    // the repeats being held.
    logger.setClock(&stoppedClock);
    auto summary = std::make_shared<SonmarixLogger::RepeatSummary>([&logger] { return logger.now(); });
    auto capture = std::make_shared<CaptureSink>(/*lines=*/false);
    summary->addSink(capture);
    logger.addSink(summary);
    logger.enable();
    for (int i = 1; i <= 5; ++i) {
        logger.log(1, SonmarixLogger::kInfo, "Audio loss\n{} Packets missing", i);
    }
    logger.stop();
    logger.stop();

    const auto records = capture->captured();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_STREQ(records[0].text, "Audio loss\n1 Packets missing\n");
    // The first message was written at once and the other four were held, so the summary shows the
    // latest text and a count of 4. No time passes on this clock, yet the period reads 1 s. The
    // three escaped bytes are an ellipsis in UTF-8.
    EXPECT_STREQ(records[1].text, "Audio loss\n5 Packets missing \xE2\x80\xA6 repeated 4 times in the last 1 s\n");
    EXPECT_EQ(capture->closeCalls, 1);
    // Both records had arrived when the sink was closed, so the held repeats are written before
    // closing.
    EXPECT_EQ(capture->deliveriesAtClose, 2u);
}

TEST(Logger, IdleStopAndSecondStopReturnPromptly) {
    Logger logger;
    attachCapture(logger);
    const auto start = std::chrono::steady_clock::now();
    logger.stop();
    logger.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Logger, ConcurrentProducersKeepTheirOwnOrderAndNeverMixTexts) {
    // 4 * 50 = 200 records stay below the queue's 256 places, so none can be dropped even if the
    // worker falls behind.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    Logger logger;
    auto capture = attachCapture(logger);
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&logger, t] {
            // Each thread has its own letter and length, from 100 times 'a' to 103 times 'd', so
            // text from another thread would show.
            const std::string payload(100 + t, static_cast<char>('a' + t));
            for (int i = 0; i < kPerThread; ++i) {
                logger.log(1, 2, "{} {} {}", t, i, payload);
            }
        });
    }
    for (auto& p : producers) {
        p.join();
    }
    ASSERT_TRUE(capture->waitFor(kThreads * kPerThread));
    logger.stop();
    // Holds the next number expected from each producer. Records of different producers may
    // interleave freely; only the order within one producer is checked.
    std::vector<int> next(kThreads, 0);
    for (const auto& record : capture->captured()) {
        int t = -1;
        int i = -1;
        char payload[200] = {};
        ASSERT_EQ(std::sscanf(record.text, "%d %d %199s", &t, &i, payload), 3);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t]++);
        EXPECT_EQ(std::string(payload), std::string(100 + t, static_cast<char>('a' + t)));
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[t], kPerThread);
    }
}
