/*
 * Reads a meter's stored levels for one client and maps them onto the scale that the display
 * draws. Both readers copy the slot's five values, guard them and only then take logarithms, so a
 * bad value is caught before it spreads. Values that fail the guard are listed by tag and meter id
 * in a GuardReport, which passes the growing list to the GUI diagnostics. meterColor stands apart:
 * it changes the meter by counting down a flash.
 */
#include "web/MeterReadings.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "http/UpdateRecords.h"

namespace web {

namespace {

constexpr float kGuardLimit = 4e11f;
constexpr float kGuardFloor = -3.9e11f;
constexpr float kLevelFloor = 1e-11f;
constexpr float kLn10 = 2.3025851f;
constexpr float kFlashStep = 0.9999999f;
constexpr size_t kTokenListCapacity = 191;
constexpr size_t kMessageCapacity = 254;
constexpr char kMessage[] = "GUI: Saw NAN.\n\nThis is not a serious problem but it should not happen.\n\n";

// NaN fails both comparisons, so it is refused together with the infinities.
bool passes(float v) { return v > -kGuardLimit && v < kGuardLimit; }

// Every failing value of a reader since the start, as far as the list holds them; the stored message is
// the fixed text followed by the whole list.
class GuardReport {
public:
    // Tag and id are joined: "1a" with id 57 adds "1a57 ". A full list takes no more characters,
    // but the message is still reported. The lock covers the list and the report, so messages go
    // out in the order the list grew.
    void record(const char* tag, int id) {
        char token[48];
        std::snprintf(token, sizeof token, "%s%d ", tag, id);
        std::lock_guard<std::mutex> lock(mutex);
        size_t length = std::strlen(tokens);
        for (const char* t = token; *t != '\0' && length < kTokenListCapacity; ++t) {
            tokens[length++] = *t;
        }
        tokens[length] = '\0';
        char message[256] = {};
        std::memcpy(message, kMessage, sizeof kMessage - 1);
        size_t m = sizeof kMessage - 1;
        for (const char* t = tokens; *t != '\0' && m < kMessageCapacity; ++t) {
            message[m++] = *t;
        }
        http::GuiDiagnostics::instance().report(1, message);
    }

private:
    std::mutex mutex;
    char tokens[kTokenListCapacity + 1] = {};
};

GuardReport& singleReport() {
    static GuardReport report;
    return report;
}

GuardReport& dualReport() {
    static GuardReport report;
    return report;
}

float guardSingle(float v, const char* tag, int id) {
    if (!passes(v)) {
        singleReport().record(tag, id);
        return 0.0f;
    }
    return v < kGuardFloor ? kGuardFloor : v;
}

PDualMeter::Pair guardDual(PDualMeter::Pair p, const char* tag, int id) {
    // One bad half makes the whole pair read 0, and the pair is recorded once.
    if (!passes(p.first) || !passes(p.second)) {
        dualReport().record(tag, id);
        return {};
    }
    if (p.first < kGuardFloor) {
        p.first = kGuardFloor;
    }
    return p;
}

// The diagnostic tags of the five values, in the order actual, gray, black, gate, median.
constexpr const char* kSingleTags[5] = {"1a", "1g", "1bl", "1bg", "1m"};
constexpr const char* kDualTags[5] = {"2a", "2g", "2bl", "2bg", "2m"};

template <typename Levels, typename Guard>
void guardLevels(Levels& l, const char* const (&tags)[5], int id, Guard guard) {
    l.actual = guard(l.actual, tags[0], id);
    l.gray = guard(l.gray, tags[1], id);
    l.black = guard(l.black, tags[2], id);
    l.gate = guard(l.gate, tags[3], id);
    l.median = guard(l.median, tags[4], id);
}

// 1 + dB / range, in single precision in that order; negative levels (and NaN) stay as they are.
float scaleSingle(float v, float range, bool floorAtZero) {
    if (!(v >= 0.0f)) {
        return v;
    }
    // Keeps a level of 0 away from log(0); it reads as -220 dB instead. With a range of 60, a
    // level of 0.1 is -20 dB and gives 1 - 20/60 = 0.667.
    const float x = std::fmax(v, kLevelFloor);
    float y = std::log(x);
    y = y * 20.0f;
    y = y / kLn10;
    y = y / range;
    y = y + 1.0f;
    return floorAtZero && y < 0.0f ? 0.0f : y;
}

// Same curve as scaleSingle when factor equals 20 / (ln 10 x range).
float scaleDual(float v, float factor, bool floorAtZero) {
    if (!(v >= 0.0f)) {
        return v;
    }
    const float y = 1.0f + factor * std::log(std::fmax(v, kLevelFloor));
    return floorAtZero && y < 0.0f ? 0.0f : y;
}

}  // namespace

MeterLevels readMeter(const PMeter& meter, int client) {
    const int s = ClientSlot::bound(client < 0 ? 0 : client);
    MeterLevels l{meter.actual[s], meter.gray[s], meter.black[s], meter.gate[s], meter.median[s]};
    guardLevels(l, kSingleTags, meter.id, guardSingle);
    const float r = std::fabs(meter.range);
    // A range of 0 would divide by zero, so the levels stay linear.
    if (r == 0.0f) {
        return l;
    }
    l.actual = scaleSingle(l.actual, r, true);
    l.gray = scaleSingle(l.gray, r, true);
    // Without the floor these three may fall below 0, which meterWord sends as no reading: a
    // median of 0.0001 on a 60 dB range gives -0.333.
    l.black = scaleSingle(l.black, r, false);
    l.gate = scaleSingle(l.gate, r, false);
    l.median = scaleSingle(l.median, r, false);
    return l;
}

DualMeterLevels readDualMeter(const PDualMeter& meter, int client) {
    const int s = ClientSlot::bound(client < 0 ? 0 : client);
    DualMeterLevels l{meter.actual[s], meter.gray[s], meter.black[s], meter.gate[s], meter.median[s]};
    guardLevels(l, kDualTags, meter.id, guardDual);
    if (meter.range == 0.0f) {
        return l;
    }
    const float factor = 20.0f * meter.dbScale;
    for (PDualMeter::Pair* p : {&l.actual, &l.gray}) {
        p->first = scaleDual(p->first, factor, true);
        p->second = scaleDual(p->second, factor, true);
    }
    // Black counts down from full scale: -20 s ln(1 - v).
    auto blackOf = [factor](float v) {
        // 0 stays 0, and 0.5 with a factor of 0.1448 gives about 0.1. The floor also covers v of 1
        // and above, where 1 - v has no logarithm.
        return v >= 0.0f ? 1.0f - (1.0f + factor * std::log(std::fmax(1.0f - v, kLevelFloor))) : v;
    };
    l.black.first = blackOf(l.black.first);
    if (!meter.secondBlackLinear) {
        l.black.second = blackOf(l.black.second);
    }
    l.median.first = scaleDual(l.median.first, factor, false);
    l.median.second = scaleDual(l.median.second, factor, false);
    return l;
}

int meterColor(PDualMeter& meter, int channel) {
    float& counter = meter.flashCount[channel == 2 ? 1 : 0];
    // The test uses the count from before the step: at 0.5 this call still returns the flash
    // colour, and the next one doesn't.
    const float x = counter;
    counter = x - kFlashStep;
    if (x > 0.0f) {
        return meter.flashColour;
    }
    return meter.overrideColourOn ? meter.overrideColour : meter.colourCode;
}

}  // namespace web
