/*
 * Thins out repeated log lines on their way to the sinks. consume hashes each line to a kind and
 * either passes it on or adds it to that kind's count; flush, close, a settling line or a repeat
 * after the interval's end turn counts into summary lines. The map of kinds and the running
 * sequence number are shared without a lock, so the calls must not overlap. Summaries are written
 * in the order of the sequence numbers, which is why closing one kind can close others early.
 */
#include "log/RepeatSummary.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "log/Format.h"

namespace SonmarixLogger {

namespace {

// Written by summarise and searched for by logKind: both must use the same bytes, or a summary
// would no longer be of the kind it counts.
constexpr std::string_view kRepeatedMark = " \xE2\x80\xA6 repeated ";

}  // namespace

uint64_t logKind(int32_t level, std::string_view text) {
    uint64_t hash = 14695981039346656037ull;
    const auto mix = [&hash](unsigned char c) {
        hash ^= c;
        hash *= 1099511628211ull;
    };
    mix(static_cast<unsigned char>(level));
    // Without a mark or newline find gives npos, and the loop's second test then ends it at the
    // text's size.
    const size_t end = std::min(text.find(kRepeatedMark), text.find('\n'));
    bool inNumber = false;
    for (size_t i = 0; i < end && i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        if (digit && inNumber) {
            continue;
        }
        inNumber = digit;
        // "port 8080, 12 lost" and "port 91, 7 lost" both hash as "port #, # lost". A decimal
        // point splits a number in two, so 1.5 becomes "#.#".
        mix(static_cast<unsigned char>(digit ? '#' : c));
    }
    return hash;
}

uint64_t logKind(const LogRecord& record) {
    return logKind(record.level, std::string_view(record.text, strnlen(record.text, kRecordTextSize)));
}

RepeatSummary::RepeatSummary(std::function<int64_t()> clock) : clock(std::move(clock)) {}

void RepeatSummary::consume(const LogRecord& record) {
    // These records get no sequence number and push no open count out ahead of them.
    if (record.level < kInfo || record.level >= kShutdown) {
        sink(record);
        return;
    }
    // Numbering starts at 1, which leaves 0 free to mean "nothing due" in flush.
    const uint64_t sequence = ++consumed;
    if (record.settles || record.news) {
        // What was counted before this line is said before it.
        summariseOpen(record.time);
    }
    if (record.news) {
        sink(record);
        return;
    }
    const uint64_t key = logKind(record);
    const auto found = kinds.find(key);
    if (found == kinds.end()) {
        if (kinds.size() < kKindLimit) {
            // The first line is written and not counted, so repeats stays 0: four equal lines give
            // one line and "repeated 3 times".
            Kind& kind = kinds[key];
            kind.intervalStart = record.time;
        }
        sink(record);
        return;
    }
    Kind& kind = found->second;
    if (record.time - kind.intervalStart >= kIntervalTicks) {
        if (kind.repeats == 0) {
            // Quiet for a whole interval: this line is news again.
            kind.intervalStart = record.time;
            sink(record);
            return;
        }
        // The kind starts a new interval at this record's time, and the record itself becomes its
        // first repeat instead of being written. The reference stays valid, since summarising
        // erases nothing.
        summariseThrough(kind.latestSequence, record.time);
    }
    for (int k = 0; k < record.tallyFigures && k < kTallyFigures; ++k) {
        Kind::Tally& t = kind.tally[k];
        const double seconds = record.tallySeconds[k];
        // repeats still being 0 marks the first repeat of an interval, which resets the figures
        // left from the one before; the count may therefore only be raised after this loop.
        t.least = kind.repeats == 0 ? seconds : std::min(t.least, seconds);
        t.most = kind.repeats == 0 ? seconds : std::max(t.most, seconds);
        t.sum = (kind.repeats == 0 ? 0.0 : t.sum) + seconds;
    }
    ++kind.repeats;
    kind.latestSequence = sequence;
    kind.latest = record;
}

void RepeatSummary::flush() {
    const int64_t now = clock();
    uint64_t through = 0;
    for (auto it = kinds.begin(); it != kinds.end();) {
        Kind& kind = it->second;
        if (now - kind.intervalStart < kIntervalTicks) {
            ++it;
        } else if (kind.repeats == 0) {
            // Forgetting the kind makes its next line pass as a first one and frees a place under
            // kKindLimit.
            it = kinds.erase(it);
        } else {
            // Kept with a new interval: a flood that goes on is counted, not shown line by line again.
            through = std::max(through, kind.latestSequence);
            ++it;
        }
    }
    if (through != 0) {
        // If one kind is due with its latest repeat at 7 and another's came at 5, the second is
        // summed up too, and first, even if its own interval still runs.
        summariseThrough(through, now);
    }
    flushSinks();
}

void RepeatSummary::close() {
    summariseOpen(clock());
    closeSinks();
}

void RepeatSummary::summariseOpen(int64_t now) { summariseThrough(UINT64_MAX, now); }

void RepeatSummary::summariseThrough(uint64_t sequence, int64_t now) {
    due.clear();
    for (auto& [key, kind] : kinds) {
        if (kind.repeats != 0 && kind.latestSequence <= sequence) {
            due.push_back(&kind);
        }
    }
    // The map has no useful order. No two kinds can tie, as each sequence number belongs to one
    // record.
    std::sort(due.begin(), due.end(), [](const Kind* a, const Kind* b) { return a->latestSequence < b->latestSequence; });
    for (Kind* kind : due) {
        summarise(*kind, now);
    }
    due.clear();
}

void RepeatSummary::summarise(Kind& kind, int64_t now) {
    // Whole seconds, rounded up, of the interval that has passed: every repeat counted falls within them.
    constexpr int64_t kIntervalSeconds = kIntervalTicks / platform::kTicksPerSecond;
    const int64_t elapsed = std::max<int64_t>(now - kind.intervalStart, 1);
    // 3.2 s are told as 4 s. A flush that comes late, at 10.4 s, would give 11 and is held to 10;
    // a clock set back still gives 1.
    const int64_t seconds =
        std::min((elapsed + platform::kTicksPerSecond - 1) / platform::kTicksPerSecond, kIntervalSeconds);
    LogRecord summary(kind.latest.level, now);
    std::string_view text(kind.latest.text, strnlen(kind.latest.text, kRecordTextSize));
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    std::string suffix = fmt::format("{}{} times in the last {} s", kRepeatedMark, kind.repeats, seconds);
    for (int k = 0; k < kind.latest.tallyFigures && k < kTallyFigures; ++k) {
        const Kind::Tally& t = kind.tally[k];
        // Repeats of 0.2 s and 0.5 s read "0.200 to 0.500 s, 0.700 s in all". The line passed
        // before counting began is not among them.
        suffix += fmt::format("{} {} {:.3f} to {:.3f} s, {:.3f} s in all", k == 0 ? ":" : ";",
                              kind.latest.tallyNames[k] != nullptr ? kind.latest.tallyNames[k] : "", t.least, t.most,
                              t.sum);
    }
    suffix += '\n';
    // The summary is always whole; the repeated text gives way when both do not fit.
    const size_t room = kRecordTextSize - 1 - suffix.size();
    const size_t kept = std::min(text.size(), room);
    std::memcpy(summary.text, text.data(), kept);
    std::memcpy(summary.text + kept, suffix.data(), suffix.size());
    summary.text[kept + suffix.size()] = '\0';
    sink(summary);
    kind.repeats = 0;
    // The kind stays known, so further lines within the next interval are counted at once and not
    // shown.
    kind.intervalStart = now;
}

}  // namespace SonmarixLogger
