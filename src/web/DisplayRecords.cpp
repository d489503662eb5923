/*
 * Turns one display widget of a view into the words of its update record. writeDisplayRecord picks
 * a record function by the parameter's kind. That function writes nothing when the group is
 * neither forced nor changed; otherwise it settles how many words the record will carry before the
 * first one goes out, because the count stands near the front. Records open with recordFrame and,
 * except for the dB scale, go on with commonWords. Spectrum and wave records draw in the one
 * raster of the builder, so they run under its mutex; receiver and meter records do without it.
 */
#include "web/DisplayRecords.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "http/GuiRoutes.h"
#include "http/UpdateRecords.h"
#include "params/PDisplay.h"
#include "params/PErrorList.h"
#include "params/PMeter.h"
#include "web/MeterReadings.h"
#include "web/WaveDisplay.h"

namespace web {

namespace {

constexpr int kSecondWaveKind = 22;
constexpr int kOverflowColour = 16;
// Lies outside +-kMarginLimit, so it can't be mistaken for a clamped margin.
constexpr int32_t kNoPacket = 32768;
constexpr int32_t kMarginUnit = 6000;
constexpr int32_t kMarginLimit = 10000;
constexpr int32_t kSilenceBit = 32768;

bool wanted(const http::Group& g) { return g.force || g.changed; }

// The four common words after the view index.
void commonWords(http::RecordStream& records, int width, int height, Param& p, const http::Group& g,
                 int moreFlags = 0) {
    records.word(width);
    records.word(height);
    records.word(p.enabled ? 1 : 0);
    records.word(http::flagsWord(p, g.clientSlot) | moreFlags);
}

// True while nothing is being played into the samples a wave or spectrum shows.
bool nothingPlayed(const PWave& wave) {
    return wave.source != nullptr && wave.source->nothingPlayed.load(std::memory_order_relaxed);
}

// n is one less than the number of words that follow it. A record without columns passes 5 and is
// followed by 6 words: g.n[0], g.n[1] and the four common ones. A word added to a record must be
// added to its n as well.
void recordFrame(http::RecordStream& records, int type, int n, const http::Group& g) {
    records.word(type);
    records.word(n);
    records.word(g.n[0]);
    records.word(g.n[1]);
}

// A picture view draws only when its widget is on and shown to the session and the view has a size.
bool hasColumns(Param& p, const http::Group& g, int width) {
    return p.enabled && p.isActiveForClient(g.clientSlot) && width > 0;
}

// The division drops the fraction toward zero: a margin of 59,999 gives 9, and -5,999 gives 0.
int32_t marginWord(bool seen, int32_t margin) {
    return seen ? std::clamp(margin / kMarginUnit, -kMarginLimit, kMarginLimit) : kNoPacket;
}

void receiverRecord(http::RecordStream& records, PQelvReceiver& receiver, const http::Group& g) {
    // A negative size is held to 0 here, and a height of 0 also makes the width 0, so such a view
    // gets the short record without columns.
    const int height = std::clamp(g.n[3], 0, 1023);
    const int width = height == 0 ? 0 : std::clamp(g.n[2], 0, 1024);
    int count = 0;
    int newest = 0;
    const ArrivalSlot* slots = nullptr;
    // Taken for every group: a change of the history marks the widget for every view's next request.
    receiver.takeHistory(&count, &newest, &slots);
    if (!wanted(g)) {
        return;
    }
    const bool columns = hasColumns(receiver, g, width) && slots != nullptr && count > 0;
    recordFrame(records, http::WidgetType::kReceiver, columns ? 5 + 4 * width : 5, g);
    commonWords(records, width, height, receiver, g);
    if (!columns) {
        return;
    }
    for (int i = 0; i < width; ++i) {
        // The slots form a ring, and the last column shows slot newest - 1. The second "+ count"
        // is needed because % keeps the sign of a negative number: with count 10, newest 3 and
        // width 4, column 0 gives -1, then 9. A view wider than count shows slots more than once.
        const ArrivalSlot& s = slots[((newest - width + i) % count + count) % count];
        records.word(marginWord(s.has0.load(std::memory_order_relaxed), s.min0.load(std::memory_order_relaxed)));
        records.word(marginWord(s.has1.load(std::memory_order_relaxed), s.min1.load(std::memory_order_relaxed)));
        records.word(marginWord(s.has2.load(std::memory_order_relaxed), s.min2.load(std::memory_order_relaxed)));
        // The flag travels in the same word as the value, as an added 32,768.
        records.word(s.value.load(std::memory_order_relaxed) + (s.flag.load(std::memory_order_relaxed) ? kSilenceBit : 0));
    }
}

// The caller holds builder.mutex, since the raster filled here is read again while the words are
// written.
void mpxRecord(DisplayBuilder& builder, http::RecordStream& records, PMpx& mpx, const http::Group& g) {
    // Read unsigned: a negative size asks for the largest view.
    const int height = static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(g.n[3]), 1023));
    // With a height above 0, a width of -1 reads as 4,294,967,295 and becomes 1,024.
    int width = height == 0 ? 0 : static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(g.n[2]), 1024));
    if (!wanted(g)) {
        return;
    }
    const bool columns = hasColumns(mpx, g, width);
    const bool quiet = nothingPlayed(mpx);
    if (columns && quiet) {
        // The last spectrum played is no spectrum of the output now: an empty picture.
        builder.raster.clear(width);
    } else if (columns) {
        // The builder may return fewer columns than asked for. The new width goes into the word
        // count, the width word and the loop below, so the picture has to be built before the
        // frame is written.
        width = buildMpxColumns(builder.raster, builder.analyser, g.viewSlot, width, height, mpx);
    }
    recordFrame(records, http::WidgetType::kMpx, columns ? 5 + 6 * width : 5, g);
    commonWords(records, width, height, mpx, g, quiet ? kNothingPlayedFlag : 0);
    if (!columns) {
        return;
    }
    for (int c = 0; c < width; ++c) {
        for (int32_t v : bandWords(builder.raster, c, false)) {
            records.word(v);
        }
    }
}

// Runs with builder.mutex held. The second wave kind also comes here, as a plain Param: wave is
// then null, and whatever needs a PWave is skipped.
void waveRecord(DisplayBuilder& builder, http::RecordStream& records, Param& p, const http::Group& g) {
    const int height = std::clamp(g.n[3], 0, 2047);
    const int width = height == 0 ? 0 : std::clamp(g.n[2], 0, 2048);
    PWave* wave = p.kind == ParamKind::kWave ? static_cast<PWave*>(&p) : nullptr;
    // The zoom is set before the wanted test, so it takes effect even when this group gets no
    // record. 32,768 stands for no steps, 32,770 for +2 and 32,765 for -3.
    if (wave != nullptr && g.last >= 5) {
        // The zoom number is the browser's: its offset is taken in 64 bits, then held to 32.
        const int64_t steps = std::clamp<int64_t>(int64_t{g.n[5]} - 32768, INT32_MIN, INT32_MAX);
        setWaveTimeScale(*wave, waveZoomFactor(static_cast<int32_t>(steps)));
    }
    if (!wanted(g)) {
        return;
    }
    ColumnRaster& raster = builder.raster;
    const bool columns = hasColumns(p, g, width);
    const bool quiet = wave != nullptr && nothingPlayed(*wave);
    if (columns) {
        if (quiet) {
            // The last samples played are no trace of the output now: an empty picture.
            raster.clear(width + 4);
            raster.scroll = 0;
            raster.firstColumn = 0;
            wave->quietDrawn[wave->slotOf(g.viewSlot)] = true;
        } else if (wave != nullptr) {
            // After an empty picture the whole trace is drawn again, not only the columns since the last one.
            bool& wasQuiet = wave->quietDrawn[wave->slotOf(g.viewSlot)];
            // wasQuiet refers to the stored mark of this view and is cleared after the build has
            // used it; cleared earlier, the full redraw would be lost.
            buildWaveColumns(raster, g.viewSlot, width, height, *wave, g.force || wasQuiet);
            wasQuiet = false;
        } else {
            // Nothing builds pictures for the second wave kind: its view gets empty columns, not the
            // columns another display left behind.
            raster.clear(width + 4);
            raster.scroll = 0;
            raster.firstColumn = 0;
        }
    }
    // Columns before first are not sent, and the clamp keeps the count below from going negative.
    // Without columns the raster may still hold another record's value, but first is then not
    // used.
    const int first = std::clamp(raster.firstColumn, 0, width);
    // 9 covers g.n[1], the four common words and the four wave words; each column adds six band
    // words and two marker words.
    recordFrame(records, http::WidgetType::kWave, columns ? 9 + 8 * (width - first) : 5, g);
    commonWords(records, width, height, p, g, quiet ? kNothingPlayedFlag : 0);
    if (!columns) {
        return;
    }
    int32_t spanWord = 0;
    if (wave != nullptr) {
        const float scaled = wave->value() * 2048.0f;
        // The value goes out in steps of 1/2048, so 2.5 becomes 5,120. The clamp makes the result
        // fit 32 bits, and a value that is not finite is sent as 0.
        spanWord = std::isfinite(scaled) ? static_cast<int32_t>(std::lround(std::clamp(scaled, -1e9f, 1e9f))) : 0;
    }
    records.word(wave != nullptr && wave->isShortSpan() ? 1 : 0);
    records.word(raster.scroll);
    records.word(first);
    records.word(spanWord);
    for (int c = first; c < width; ++c) {
        for (int32_t v : bandWords(raster, c, true)) {
            records.word(v);
        }
        // Each column's marker range is widened by the column to its left, so neighbouring ranges
        // touch or overlap. With maxima of 40 and then 30, the second column sends 40. Column 0
        // has no left neighbour and uses itself twice; when first is above 0, the unsent column
        // first - 1 is still read.
        const auto before = static_cast<size_t>(c == 0 ? 0 : c - 1);
        const auto at = static_cast<size_t>(c);
        records.word(std::max(raster.markerMax[before], raster.markerMax[at]));
        records.word(std::min(raster.markerMin[before], raster.markerMin[at]));
    }
}

// Only the size of the range is sent, so -59.6 gives 60; the meter records send whether it is
// positive in the next word.
int32_t dbSpanWord(float range) {
    const float r = std::fabs(range);
    return std::isfinite(r) ? static_cast<int32_t>(std::lround(std::min(r, 1e9f))) : 0;
}

// The colour of a one-channel meter whose code is -1 follows its gray level.
int32_t derivedColour(float gray) {
    // Works because readMeter passes small negative levels through unscaled: a gray of -3 arrives
    // as -3 and gives 3. A gray of 0 gives code 0, and a level between the whole numbers or above
    // 0 gives -1.
    for (int code = 0; code <= 5; ++code) {
        if (gray == -static_cast<float>(code)) {
            return code;
        }
    }
    return -1;
}

void meterRecord(http::RecordStream& records, PMeter& meter, const http::Group& g) {
    if (!wanted(g)) {
        return;
    }
    const MeterLevels l = readMeter(meter, g.viewSlot);
    recordFrame(records, http::WidgetType::kDisplayOne, 13, g);
    commonWords(records, g.n[2], g.n[3], meter, g);
    records.word(dbSpanWord(meter.range));
    records.word(meter.range > 0.0f ? 1 : 0);
    records.word(meterWord(l.actual));
    records.word(meterWord(l.gray));
    records.word(meterWord(l.black));
    records.word(meterWord(l.median));
    records.word(meter.colourCode != -1 ? meter.colourCode : derivedColour(l.gray));
    // Part of the 13 counted above, so it can't be dropped alone.
    records.word(0);
}

void dualMeterRecord(http::RecordStream& records, PDualMeter& meter, const http::Group& g) {
    if (!wanted(g)) {
        return;
    }
    const DualMeterLevels l = readDualMeter(meter, g.viewSlot);
    // Black and gate share one place in the record, and the pair with the larger sum gets it; on
    // equal sums black stays. Gate 0.3 + 0.2 beats black 0.2 + 0.2. The word after the pairs says
    // which one was sent.
    const bool gateShown = l.gate.first + l.gate.second > l.black.first + l.black.second;
    const PDualMeter::Pair& third = gateShown ? l.gate : l.black;
    recordFrame(records, http::WidgetType::kDisplayTwo, 18, g);
    commonWords(records, g.n[2], g.n[3], meter, g);
    records.word(dbSpanWord(meter.range));
    records.word(meter.range > 0.0f ? 1 : 0);
    for (const PDualMeter::Pair* pair : {&l.actual, &l.gray, &third, &l.median}) {
        records.word(meterWord(pair->first));
        records.word(meterWord(pair->second));
    }
    records.word(gateShown ? 1 : 0);
    // meterColor lowers the channel's flash counter, so call it exactly once per channel and
    // record. The counter belongs to the meter, not to a view, so records for several views run it
    // down faster.
    records.word(meterColor(meter, 1) == kOverflowColour ? 1 : 0);
    records.word(meterColor(meter, 2) == kOverflowColour ? 1 : 0);
}

void dbScaleRecord(http::RecordStream& records, Param& p, const http::Group& g) {
    if (!wanted(g)) {
        return;
    }
    // This record leaves out the width and height words, hence a count of 3.
    recordFrame(records, http::WidgetType::kDisplayDbs, 3, g);
    records.word(p.enabled ? 1 : 0);
    records.word(http::flagsWord(p, g.clientSlot));
}

}  // namespace

int32_t meterWord(float level) {
    if (level < 0.0f) {
        return 65535;
    }
    // NaN fails the test above, and has to be caught before the cast, which is undefined for it.
    if (std::isnan(level)) {
        return 0;
    }
    // The 0.5 makes the cast round: 0.25 gives 4,096.5 and so 4,096. Infinity ends at 16,384
    // through the comparison.
    const float scaled = level * 16384.0f + 0.5f;
    return scaled >= 16384.0f ? 16384 : static_cast<int32_t>(scaled);
}

DisplayBuilder& displayBuilder() {
    static DisplayBuilder builder;
    return builder;
}

// The casts rely on p.kind matching the real class of p. A new kind that uses builder.raster or
// builder.analyser must take the lock around its whole record, as the spectrum and wave cases do.
bool writeDisplayRecord(DisplayBuilder& builder, http::RecordStream& records, Param& p, const http::Group& g) {
    switch (p.kind) {
        case ParamKind::kReceiver:
            receiverRecord(records, static_cast<PQelvReceiver&>(p), g);
            break;
        case ParamKind::kMpx: {
            std::lock_guard<std::mutex> lock(builder.mutex);
            mpxRecord(builder, records, static_cast<PMpx&>(p), g);
            break;
        }
        case ParamKind::kWave:
        case kSecondWaveKind: {
            std::lock_guard<std::mutex> lock(builder.mutex);
            waveRecord(builder, records, p, g);
            break;
        }
        case MeterKind::kSingle:
            meterRecord(records, static_cast<PMeter&>(p), g);
            break;
        case MeterKind::kDual:
            dualMeterRecord(records, static_cast<PDualMeter&>(p), g);
            break;
        case MeterKind::kDbScale:
            dbScaleRecord(records, p, g);
            break;
        default:
            break;
    }
    return false;
}

bool writeDisplayRecord(http::GuiRequest& request, http::RecordStream& records, Param& p, const http::Group& g) {
    (void)request;
    return writeDisplayRecord(displayBuilder(), records, p, g);
}

}  // namespace web
