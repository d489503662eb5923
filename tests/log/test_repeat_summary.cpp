#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log/LogTracer.h"
#include "log/RepeatSummary.h"
#include "support/CaptureSink.h"

using SonmarixLogger::LogRecord;
using SonmarixLogger::LogTracer;
using SonmarixLogger::RepeatSummary;
using testsupport::CaptureSink;

namespace {

constexpr int64_t kSecond = platform::kTicksPerSecond;
constexpr int64_t kStart = 1'700'000'000 * kSecond;

LogRecord lineRecord(int level, int64_t time, const std::string& text) {
    LogRecord record(level, time);
    std::strncpy(record.text, (text + "\n").c_str(), sizeof(record.text) - 1);
    return record;
}

// The production shape: summary in front of the tracer, the tracer in front of the file (here a capture).
struct Pipeline {
    int64_t now = kStart;
    std::shared_ptr<RepeatSummary> summary = std::make_shared<RepeatSummary>([this] { return now; });
    std::shared_ptr<LogTracer> tracer = std::make_shared<LogTracer>();
    std::shared_ptr<CaptureSink> file = std::make_shared<CaptureSink>();

    Pipeline() {
        file->minLevel = SonmarixLogger::kTrace;
        tracer->addSink(file);
        summary->addSink(tracer);
    }
    void log(int level, const std::string& text) { summary->consume(lineRecord(level, now, text)); }
    // The texts of the lines written, without time and level.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const std::string& line : file->lines()) {
            const size_t colon = line.find(": ", 24);
            out.push_back(colon == std::string::npos ? line : line.substr(colon + 2, line.size() - colon - 3));
        }
        return out;
    }
};

size_t countOf(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

TEST(RepeatSummary, AFloodIsOneLineThenOneCountPerIntervalAndOneTraceDumpAMinute) {
    Pipeline p;
    // 30 s of 1,000 junk datagrams a second, each traced and then refused at error level; the real
    // stream's line once a second is of another kind and passes.
    for (int ms = 0; ms < 30'000; ++ms) {
        p.now = kStart + ms * (kSecond / 1000);
        p.log(SonmarixLogger::kTrace, "Received packet with out-of-range timestamp " + std::to_string(ms * 7));
        p.log(SonmarixLogger::kError, "Invalid packet received - too small for valid header! Received " +
                                          std::to_string(ms % 7 + 1) + " bytes");
        if (ms % 1000 == 500) {
            p.log(SonmarixLogger::kInfo, "Moving to stream " + std::string(1, static_cast<char>('A' + ms / 1000)));
        }
        if (ms % 100 == 0) {
            p.summary->flush();
        }
    }
    p.now = kStart + 30 * kSecond;
    p.summary->flush();
    p.log(SonmarixLogger::kError, "Failed to restore data from redundant blocks");

    const auto texts = p.texts();
    EXPECT_EQ(countOf(texts, "Invalid packet received - too small for valid header! Received 1 bytes"), 1u);
    // Three intervals: the first holds 9,999 repeats after its first line, the next two 10,000 each.
    EXPECT_EQ(countOf(texts, "Invalid packet received - too small for valid header! Received 4 bytes \xE2\x80\xA6 "
                             "repeated 9999 times in the last 10 s"),
              1u);
    size_t summaries = 0;
    for (const auto& t : texts) {
        summaries += t.find(" repeated ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(summaries, 3u);
    for (int second = 0; second < 30; ++second) {
        EXPECT_EQ(countOf(texts, "Moving to stream " + std::string(1, static_cast<char>('A' + second))), 1u);
    }
    EXPECT_EQ(countOf(texts, "Failed to restore data from redundant blocks"), 1u);
    // One dump within the minute, after the flood's first line: neither the flood's summaries nor the
    // later error of another kind have one.
    EXPECT_EQ(countOf(texts, ""), 2u);  // each dump's two marker lines have no text
    const auto lines = p.file->lines();
    const auto dumps = std::count_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.find("--------Trace:") != std::string::npos; });
    EXPECT_EQ(dumps, 1);
}

TEST(RepeatSummary, AKindQuietForAWholeIntervalStartsOverAndTheCountComesWithoutANewLine) {
    Pipeline p;
    p.log(SonmarixLogger::kWarning, "MPX Output buffer full");
    p.now += kSecond;
    p.log(SonmarixLogger::kWarning, "MPX Output buffer full");
    p.now += kSecond;
    p.log(SonmarixLogger::kWarning, "MPX Output buffer full");
    // Nothing more of the kind: the interval's end alone brings the count.
    p.now = kStart + 10 * kSecond;
    p.summary->flush();
    // Nothing was traced, so no dump: the line and its count.
    const auto texts = p.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(countOf(texts, "MPX Output buffer full"), 1u);
    EXPECT_EQ(countOf(texts, "MPX Output buffer full \xE2\x80\xA6 repeated 2 times in the last 10 s"), 1u);
    // A whole quiet interval later the kind is news again.
    p.now += 10 * kSecond;
    p.summary->flush();
    p.now += kSecond;
    p.log(SonmarixLogger::kWarning, "MPX Output buffer full");
    EXPECT_EQ(countOf(p.texts(), "MPX Output buffer full"), 2u);
}

TEST(RepeatSummary, KindsAreTheTextWithItsNumbersAsOneAndTheLevel) {
    const auto kind = [](int level, const std::string& text) {
        return SonmarixLogger::logKind(lineRecord(level, 0, text));
    };
    EXPECT_EQ(kind(4, "Received 12 bytes from 10.0.0.1:5000"), kind(4, "Received 7 bytes from 192.168.1.20:61234"));
    EXPECT_NE(kind(4, "Received 12 bytes"), kind(3, "Received 12 bytes"));
    EXPECT_NE(kind(4, "Could not bind socket"), kind(4, "Failed getting address info"));
    EXPECT_EQ(kind(3, "MPX Output buffer full"), kind(3, "MPX Output buffer full \xE2\x80\xA6 repeated 5 times in the last 10 s"));
}

// Faults that keep warning: whatever their kinds, one trace dump a minute, and a dump writes only the trace
// records that no dump wrote before.
TEST(TraceDump, OneDumpAMinuteInAllAndNoTraceLineWrittenTwice) {
    Pipeline p;
    int traced = 0;
    const auto trace = [&](int n) {
        for (int i = 0; i < n; ++i) {
            p.log(SonmarixLogger::kTrace, "step " + std::to_string(++traced));
        }
    };
    // The trace steps each dump holds, first and last; {0, 0} for no dump.
    struct Case {
        int64_t at;  // ticks after kStart
        int level;
        const char* text;
        int traces;  // traced before the line
        int firstDumped;
        int lastDumped;
    };
    const Case cases[] = {
        {0, SonmarixLogger::kWarning, "Packet buffer full", 10, 1, 10},
        // Other kinds within the minute: no dump, and their traces stay held.
        {20 * kSecond, SonmarixLogger::kError, "Failed to restore data from redundant blocks", 10, 0, 0},
        {60 * kSecond - 1, SonmarixLogger::kCritical, "Soundcard stream stopped", 10, 0, 0},
        // The minute is over: the held ones, not those of the first dump.
        {60 * kSecond, SonmarixLogger::kWarning, "Receiver restarted", 10, 11, 40},
        // 600 traces while dumps are refused: the ring keeps the newest 512.
        {61 * kSecond, SonmarixLogger::kWarning, "Dropping datagram of 5000 bytes", 300, 0, 0},
        {90 * kSecond, SonmarixLogger::kError, "Decryption failed", 300, 0, 0},
        {120 * kSecond, SonmarixLogger::kError, "Invalid packet received", 0, 129, 640},
        // Nothing traced since: the next minute's warning is written alone.
        {180 * kSecond, SonmarixLogger::kWarning, "MPX Output buffer full", 0, 0, 0},
        // ... and does not use up that minute.
        {181 * kSecond, SonmarixLogger::kWarning, "Packet buffer full", 5, 641, 645},
        // A clock set back by an hour does not hold the dumps back for an hour.
        {-3600 * kSecond, SonmarixLogger::kError, "Stream key changed", 5, 646, 650},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        p.now = kStart + c.at;
        trace(c.traces);
        p.file->written.clear();
        p.log(c.level, c.text);
        const auto texts = p.texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), c.text);
        if (c.firstDumped == 0) {
            EXPECT_EQ(texts.size(), 1u);
            continue;
        }
        const int dumped = c.lastDumped - c.firstDumped + 1;
        ASSERT_EQ(texts.size(), 1u + 1u + static_cast<size_t>(dumped) + 1u);
        for (int i = 0; i < dumped; ++i) {
            EXPECT_EQ(texts[2 + i], "step " + std::to_string(c.firstDumped + i));
        }
    }
}

// A line that repeats and is then followed by a stop: its count since the last summary is written when the
// log closes, over the seconds that have passed, before the file below is closed.
TEST(RepeatSummary, RepeatsOfTheOpenIntervalAreWrittenWhenTheLogCloses) {
    Pipeline p;
    p.log(SonmarixLogger::kInfo, "Recovered 3 blocks");
    p.log(SonmarixLogger::kWarning, "MPX Output buffer full");
    for (int i = 1; i <= 4; ++i) {
        p.now = kStart + i * kSecond;
        p.log(SonmarixLogger::kInfo, "Recovered " + std::to_string(3 + i) + " blocks");
    }
    // One kind summarised at its interval's end, then counted again.
    p.now = kStart + 12 * kSecond;
    p.summary->flush();
    p.log(SonmarixLogger::kInfo, "Audio loss 1 Packets missing");
    p.now = kStart + 13 * kSecond;
    p.log(SonmarixLogger::kInfo, "Recovered 9 blocks");
    p.log(SonmarixLogger::kInfo, "Audio loss 2 Packets missing");
    p.now = kStart + 14 * kSecond + kSecond / 2;
    p.log(SonmarixLogger::kInfo, "Audio loss 4 Packets missing");
    const size_t before = p.texts().size();
    EXPECT_EQ(before, 4u);
    p.summary->close();

    const auto texts = p.texts();
    ASSERT_EQ(texts.size(), before + 2u);
    const std::vector<std::string> closing(texts.begin() + static_cast<long>(before), texts.end());
    // The open intervals: "Recovered" since its summary at 12 s, "Audio loss" since its first line at 12 s.
    EXPECT_EQ(countOf(closing, "Recovered 9 blocks \xE2\x80\xA6 repeated 1 times in the last 3 s"), 1u);
    EXPECT_EQ(countOf(closing, "Audio loss 4 Packets missing \xE2\x80\xA6 repeated 2 times in the last 3 s"), 1u);
    // The file below the tracer is closed once, after the summaries.
    EXPECT_EQ(p.file->closeCalls, 1);
    EXPECT_EQ(p.file->deliveriesAtClose, texts.size());
}

}  // namespace

// A card that opened after series of failed attempts: its success line is the last word on them. The
// failures counted since their first line are summed up before the success, and no summary of them comes
// after it (one second or one interval later), while a line of another kind keeps its own count.
TEST(RepeatSummary, ASettlingLineHasTheCountsBeforeItAndNoneAfter) {
    Pipeline p;
    const std::string failed = "Failed to open soundcard after 4 attempts";
    p.log(SonmarixLogger::kCritical, failed);
    p.now += 5 * kSecond;
    p.log(SonmarixLogger::kCritical, failed);
    p.now += kSecond;
    LogRecord success = lineRecord(SonmarixLogger::kInfo, p.now, "Successfully opened sound card in 3 attempts");
    success.settles = true;
    p.summary->consume(success);
    for (int second = 1; second <= 12; ++second) {
        p.now += kSecond;
        p.summary->flush();
    }
    p.summary->close();

    const auto texts = p.texts();
    const auto at = [&](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) - texts.begin();
    };
    const std::string summary = failed + " \xE2\x80\xA6 repeated 1 times in the last 6 s";
    ASSERT_EQ(countOf(texts, summary), 1u) << testing::PrintToString(texts);
    EXPECT_LT(at(summary), at("Successfully opened sound card in 3 attempts")) << testing::PrintToString(texts);
    EXPECT_EQ(at("Successfully opened sound card in 3 attempts"), static_cast<std::ptrdiff_t>(texts.size()) - 1)
        << testing::PrintToString(texts);
}

// A card lost and back again and again, each loss and return 5.5 s after the one before, with the lines the
// supervisor writes in between. Every loss and return is written when it comes, with its own time, however
// often it repeats within an interval; the other lines keep their bound. Every line carries the number of
// its event, so that the output's order can be checked: no line, summary or not, may stand for an event
// earlier than one that a line before it stands for.
TEST(RepeatSummary, NewsIsWrittenWhenItComesAndNothingComesOutOfTheEventsOrder) {
    Pipeline p;
    auto records = std::make_shared<CaptureSink>(/*lines=*/false);
    p.summary->addSink(records);
    int event = 0;
    const auto emit = [&](int level, const std::string& text, bool news = false, bool settles = false) {
        LogRecord record = lineRecord(level, p.now, text + " (event " + std::to_string(++event) + ")");
        record.news = news;
        record.settles = settles;
        p.summary->consume(record);
    };
    std::vector<std::pair<int64_t, std::string>> newsSent;
    const auto news = [&](int level, const std::string& text) {
        emit(level, text, true);
        newsSent.emplace_back(p.now, text + " (event " + std::to_string(event) + ")");
    };
    const auto advance = [&](int64_t ticks) {
        for (int64_t step = 0; step < ticks; step += kSecond / 10) {
            p.now += kSecond / 10;
            p.summary->flush();
        }
    };
    for (int cycle = 0; cycle < 4; ++cycle) {
        news(SonmarixLogger::kCritical, "Sound card \"system\" lost: its sound server has gone");
        for (int attempt = 1; attempt <= 2; ++attempt) {
            advance(kSecond);
            emit(SonmarixLogger::kWarning, "Failed to open soundcard - attempt #" + std::to_string(attempt));
            emit(SonmarixLogger::kCritical, "Failed to open soundcard stream: the sound server is not there");
        }
        advance(kSecond / 2);
        news(SonmarixLogger::kInfo, "Sound card \"system\" is back: playing again (lost for 2.5 s)");
        advance(kSecond);
        emit(SonmarixLogger::kInfo, "Successfully opened sound card in 3 attempts", false, true);
        advance(2 * kSecond);
    }
    advance(12 * kSecond);
    p.summary->close();

    std::vector<std::pair<int64_t, std::string>> newsWritten;
    int latestEvent = 0;
    for (const LogRecord& r : records->captured()) {
        const std::string text(r.text);
        if (text.find(" lost: ") != std::string::npos || text.find(" is back: ") != std::string::npos) {
            ASSERT_EQ(text.find(" repeated "), std::string::npos) << text;
            newsWritten.emplace_back(r.time, text.substr(0, text.size() - 1));
        }
        const size_t at = text.find("(event ");
        ASSERT_NE(at, std::string::npos) << text;
        const int standsFor = std::atoi(text.c_str() + at + 7);
        EXPECT_GE(standsFor, latestEvent) << "out of the events' order: " << text
                                          << testing::PrintToString(p.texts());
        latestEvent = std::max(latestEvent, standsFor);
    }
    EXPECT_EQ(newsWritten, newsSent) << testing::PrintToString(p.texts());
    // The bound stays for the rest: one line each, then counts.
    const auto texts = p.texts();
    size_t attemptLines = 0;
    for (const std::string& t : texts) {
        attemptLines += t.rfind("Failed to open soundcard - attempt #", 0) == 0 && t.find(" repeated ") == std::string::npos;
    }
    EXPECT_EQ(attemptLines, 1u) << testing::PrintToString(texts);
}

// Two kinds that repeat side by side: the one whose interval ends first has the count of the other one,
// whose repeats came before its own latest, written before it; the interval's end still sums up the rest.
TEST(RepeatSummary, SummariesOfSeveralKindsComeInTheOrderOfTheirRepeats) {
    Pipeline p;
    p.log(SonmarixLogger::kWarning, "Packet buffer full");
    p.now += 2 * kSecond;
    p.log(SonmarixLogger::kError, "Decryption failed");
    p.now += kSecond;
    p.log(SonmarixLogger::kError, "Decryption failed");
    p.now += 6 * kSecond;
    p.log(SonmarixLogger::kWarning, "Packet buffer full");
    p.now = kStart + 10 * kSecond;
    p.summary->flush();
    const std::vector<std::string> expected = {
        "Packet buffer full", "Decryption failed",
        "Decryption failed \xE2\x80\xA6 repeated 1 times in the last 8 s",
        "Packet buffer full \xE2\x80\xA6 repeated 1 times in the last 10 s"};
    EXPECT_EQ(p.texts(), expected);
    p.now += 20 * kSecond;
    p.summary->flush();
    p.summary->close();
    EXPECT_EQ(p.texts(), expected);
}

namespace {

// Lines that tell of durations (a card's returns: the gap and the stream skipped) folded into a count say
// the range and sum of what the counted lines told of, not the latest line's figures alone.
TEST(RepeatSummary, ACountOfLinesThatTellOfDurationsSaysTheirRangeAndSum) {
    Pipeline p;
    const auto tallied = [&](float gap, float skipped) {
        LogRecord record = lineRecord(SonmarixLogger::kInfo, p.now,
                                      "Card back after " + std::to_string(static_cast<int>(gap * 1000)) + " ms");
        record.tallyFigures = 2;
        record.tallyNames[0] = "gaps";
        record.tallyNames[1] = "skipped";
        record.tallySeconds[0] = gap;
        record.tallySeconds[1] = skipped;
        p.summary->consume(record);
    };
    tallied(0.3f, 0.3f);  // the first line passes as it is; the three after it are counted
    const float rows[][2] = {{0.08f, 0.07f}, {0.2f, 0.19f}, {0.1f, 0.1f}};
    for (const auto& row : rows) {
        p.now += 2 * kSecond;
        tallied(row[0], row[1]);
    }
    p.now += 10 * kSecond;
    p.summary->flush();
    const auto texts = p.texts();
    ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts[0], "Card back after 300 ms");
    EXPECT_EQ(texts[1], "Card back after 100 ms \xE2\x80\xA6 repeated 3 times in the last 10 s: gaps 0.080 to 0.200 s, "
                        "0.380 s in all; skipped 0.070 to 0.190 s, 0.360 s in all");
}

}  // namespace
