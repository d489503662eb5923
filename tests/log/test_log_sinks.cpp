/*
 * Checks how a record becomes a line, which sinks receive it, and how LogTracer holds traces back
 * until a warning. Records are built by hand and passed to sink() on the test's own thread, so
 * results can be inspected as soon as the call returns. CaptureSink takes the place of real
 * outputs and is told whether it wants finished lines or raw records. Tests that compare printed
 * times pin the time zone first, since lines show local time.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "log/LogSink.h"
#include "log/LogTracer.h"
#include "support/CaptureSink.h"
#include "support/TimeZone.h"

using SonmarixLogger::LogRecord;
using SonmarixLogger::LogSinker;
using SonmarixLogger::LogTracer;
using testsupport::CaptureSink;
using testsupport::localTicks;
using testsupport::ScopedTimeZone;

namespace {

// Copies at most sizeof(text) - 1 characters. A longer text is cut without a newline being put
// back, so callers keep within that size.
LogRecord makeRecord(int level, int64_t time, const std::string& text) {
    LogRecord record(level, time);
    std::strncpy(record.text, text.c_str(), sizeof(record.text) - 1);
    return record;
}

// Opens up the sink list so that tests can fill it directly, and shows the line buffer so that
// they can tell whether and where a line was formatted.
class TestSinker : public LogSinker {
public:
    using LogSinker::sinks;
    const char* buffer() const { return lineBuffer; }
};

}  // namespace

TEST(LogLine, FormatShowsLocalTimeToTheMillisecondAndTheLevelName) {
    ScopedTimeZone zone(testsupport::kCentralEurope);
    struct Case {
        int level;
        int64_t time;
        const char* text;
        const char* expected;
    };
    // Level names are right-aligned in eight columns, so for levels 0 to 5 the text starts after
    // 23 + 1 + 8 + 2 = 34 characters. The two marker names are longer and push the text right.
    // Their records have empty texts, so the newline comes from the formatter.
    const Case cases[] = {
        {2, localTicks(2021, 3, 4, 5, 6, 7, 89), "hello\n", "2021-03-04 05:06:07.089     info: hello\n"},
        {0, localTicks(2021, 1, 2, 3, 4, 5, 6), "d\n", "2021-01-02 03:04:05.006    debug: d\n"},
        {1, localTicks(2021, 12, 31, 23, 59, 59, 999), "t\n", "2021-12-31 23:59:59.999    trace: t\n"},
        {3, localTicks(2021, 7, 1, 0, 0, 0, 0), "w\n", "2021-07-01 00:00:00.000  warning: w\n"},
        {4, localTicks(2021, 7, 1, 0, 0, 0, 0), "e\n", "2021-07-01 00:00:00.000    error: e\n"},
        {5, localTicks(2021, 7, 1, 0, 0, 0, 0), "c\n", "2021-07-01 00:00:00.000 critical: c\n"},
        {7, localTicks(2021, 7, 1, 0, 0, 0, 0), "", "2021-07-01 00:00:00.000 --------Trace: \n"},
        {8, localTicks(2021, 7, 1, 0, 0, 0, 0), "", "2021-07-01 00:00:00.000 --------End trace: \n"},
    };
    TestSinker sinker;
    for (const auto& c : cases) {
        unsigned length = 0;
        const char* line = sinker.formatLine(makeRecord(c.level, c.time, c.text), &length);
        EXPECT_STREQ(line, c.expected);
        EXPECT_EQ(length, std::strlen(c.expected));
    }
    // Summer time shifts the clock by the zone's rules: 12:00 UTC on 1 July is 14:00 in Central Europe.
    unsigned length = 0;
    const int64_t noonUtc = int64_t{1625140800} * platform::kTicksPerSecond;
    EXPECT_STREQ(sinker.formatLine(makeRecord(2, noonUtc, "x\n"), &length), "2021-07-01 14:00:00.000     info: x\n");
}

TEST(LogLine, LongTextIsCutTo510CharactersAndANewline) {
    ScopedTimeZone zone("UTC0");
    TestSinker sinker;
    // With the 34-character prefix, 477 characters of text give exactly 511 and still fit. At 478
    // the total would be 512, so one 'y' is lost and the line stays at 511.
    const struct {
        size_t textLength;  // newline included
        unsigned expectedLength;
    } cases[] = {{476, 34 + 476}, {477, 511}, {478, 511}, {511, 511}, {1, 35}};
    for (const auto& c : cases) {
        const std::string text = std::string(c.textLength - 1, 'y') + "\n";
        unsigned length = 0;
        const char* line = sinker.formatLine(makeRecord(2, 0, text), &length);
        EXPECT_EQ(length, c.expectedLength) << c.textLength;
        EXPECT_EQ(std::strlen(line), length);
        // For 478 and 511 the text's own newline lies beyond the cut, so the formatter has to put
        // one back.
        EXPECT_EQ(line[length - 1], '\n');
    }
    unsigned length = 0;
    const char* line = sinker.formatLine(makeRecord(2, 0, ""), &length);
    EXPECT_EQ(length, 35u);
    EXPECT_STREQ(line, "1970-01-01 00:00:00.000     info: \n");
}

TEST(LogSinkerDispatch, FormatsOnceAndOnlyForSinksThatPassTheirLevel) {
    TestSinker sinker;
    auto below = std::make_shared<CaptureSink>(true);
    below->minLevel = 3;
    auto first = std::make_shared<CaptureSink>(true);
    first->minLevel = 2;
    auto records = std::make_shared<CaptureSink>(false);
    auto second = std::make_shared<CaptureSink>(true);
    second->minLevel = 2;
    for (auto& s : {below, first, records, second}) {
        sinker.sinks.push_back(s);
    }
    const LogRecord info = makeRecord(2, 0, "equal level passes\n");
    sinker.sink(info);

    // A count of zero shows that the level is compared first; a sink below its level is not even
    // asked whether it wants a line.
    EXPECT_EQ(below->wantsLineCalls, 0);
    EXPECT_TRUE(below->written.empty());
    ASSERT_EQ(first->linePointers.size(), 1u);
    ASSERT_EQ(second->linePointers.size(), 1u);
    // Both sinks are given the sinker's own buffer, not a copy. A sink that needs the text later
    // has to copy it during the call, because the next formatted line overwrites it.
    EXPECT_EQ(first->linePointers[0], second->linePointers[0]);
    EXPECT_EQ(first->linePointers[0], sinker.buffer());
    EXPECT_EQ(first->written[0], second->written[0]);
    ASSERT_EQ(records->recordPointers.size(), 1u);
    EXPECT_EQ(records->recordPointers[0], &info);

    TestSinker empty;
    empty.sink(info);  // nothing to do, nothing to crash
}

TEST(LogSinkerDispatch, RecordOnlySinksNeverCauseFormatting) {
    TestSinker sinker;
    auto records = std::make_shared<CaptureSink>(false);
    sinker.sinks.push_back(records);
    // Marks the buffer: formatting any line would overwrite this text. Casting away const is valid
    // because the buffer itself is not const.
    std::strcpy(const_cast<char*>(sinker.buffer()), "untouched");
    sinker.sink(makeRecord(3, 0, "w\n"));
    EXPECT_STREQ(sinker.buffer(), "untouched");
    EXPECT_EQ(records->records.size(), 1u);
}

TEST(LogTracer, SixHundredTracesThenAWarningDumpTheLast512InOrder) {
    ScopedTimeZone zone("UTC0");
    TestSinker logger;
    auto console = std::make_shared<CaptureSink>(true);
    console->minLevel = 2;
    // The tracer is a sink of the logger and at the same time passes records on to sinks of its
    // own. The file therefore sees only what the tracer lets through, while the console is served
    // directly.
    auto tracer = std::make_shared<LogTracer>();
    auto file = std::make_shared<CaptureSink>(true);
    file->minLevel = 1;
    tracer->addSink(file);
    logger.sinks.push_back(console);
    logger.sinks.push_back(tracer);

    for (int i = 1; i <= 600; ++i) {
        logger.sink(makeRecord(1, 0, "trace " + std::to_string(i) + "\n"));
    }
    EXPECT_TRUE(file->written.empty());
    logger.sink(makeRecord(3, 0, "warning\n"));
    unsigned length = 0;
    EXPECT_STREQ(logger.formatLine(makeRecord(3, 0, "warning\n"), &length), console->written.at(0).c_str());

    const auto& lines = file->written;
    // The warning comes first, then the opening marker, the 512 held traces and the closing
    // marker: 515 lines.
    ASSERT_EQ(lines.size(), 1u + 1u + 512u + 1u);
    EXPECT_NE(lines[0].find(" warning: warning\n"), std::string::npos);
    EXPECT_NE(lines[1].find(" --------Trace: \n"), std::string::npos);
    for (int i = 0; i < 512; ++i) {
        // 600 - 512 = 88 traces were pushed out, so the oldest one left is 89 and the last, at i =
        // 511, is 600.
        EXPECT_NE(lines[2 + i].find("    trace: trace " + std::to_string(89 + i) + "\n"), std::string::npos) << i;
    }
    EXPECT_NE(lines.back().find(" --------End trace: \n"), std::string::npos);
    ASSERT_EQ(console->written.size(), 1u);  // traces and markers never reach standard output

    // A second warning with nothing held is written alone; info and debug never dump.
    file->written.clear();
    logger.sink(makeRecord(3, 0, "again\n"));
    EXPECT_EQ(file->written.size(), 1u);
    file->written.clear();
    logger.sink(makeRecord(1, 0, "held\n"));
    logger.sink(makeRecord(2, 0, "info\n"));
    logger.sink(makeRecord(0, 0, "debug\n"));
    // Only the info line arrives: the trace is held, and debug is level 0, below the file's
    // minimum of 1.
    ASSERT_EQ(file->written.size(), 1u);
    EXPECT_NE(file->written[0].find("info\n"), std::string::npos);
    EXPECT_EQ(tracer->heldCount(), 1);
    // A minute after the first dump the next warning or worse has its own.
    logger.sink(makeRecord(4, LogTracer::kDumpIntervalTicks, "error\n"));
    // The file was not cleared, so index 0 is still the info line. The error, the opening marker,
    // the held trace and the closing marker follow, which puts the trace at index 3.
    ASSERT_EQ(file->written.size(), 5u);
    EXPECT_NE(file->written[3].find("    trace: held\n"), std::string::npos);
}
