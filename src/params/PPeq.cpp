#include "params/PPeq.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr float kGainRange = 32.0f;
// ln 2400 and ln 10: the points run from 10 Hz over a factor of 2,400.
constexpr float kLogSpan = 7.7832236f;
constexpr float kLogTen = 2.3025851f;
constexpr int32_t kRedrawSamples = 2048;

}  // namespace

PPeq::PPeq(ApplicationRoot* owner, char* clientText, int id, OldSamples* source, int count, const float* initialGains,
           const IniKey* key, const NameRecord* page, const NameRecord* name, const LabelList* labels)
    : ValueParam<peq_data*>(owner, clientText, id, ParamKind::kPeq, labels, key, page, name),
      source(source),
      count(count < 0 ? 0 : (count > peq_data::kMaxPoints ? peq_data::kMaxPoints : count)) {
    peq_data initial;
    initial.count = this->count;
    for (int i = 0; i < this->count; ++i) {
        initial.values[i] = initialGains != nullptr ? initialGains[i] : 0.0f;
    }
    for (peq_data*& v : values) {
        v = new peq_data;
        store(&v, &initial);
    }
}

PPeq::~PPeq() {
    for (peq_data*& v : values) {
        delete v;
        v = nullptr;
    }
}

bool PPeq::takeValueChanged(int client) {
    const bool was = takeFlag(valueChanged, client);
    if (was && source != nullptr) {
        const int s = ClientSlot::bound(client);
        const int32_t pos = source->clientPos[s].load(std::memory_order_relaxed);
        const int32_t size = source->historySize.load(std::memory_order_relaxed);
        if (ringDistance(pos, lastCapturePos[s], size) > kRedrawSamples) {
            lastCapturePos[s] = pos;
        }
    }
    return was;
}

bool PPeq::refreshForClient(int client, int) {
    if (source == nullptr || client < 0) {
        return false;
    }
    const int s = ClientSlot::bound(client);
    const int32_t pos = source->clientPos[s].load(std::memory_order_relaxed);
    const int32_t size = source->historySize.load(std::memory_order_relaxed);
    if (ringDistance(pos, lastCapturePos[s], size) > 0) {
        lastCapturePos[s] = pos;
        markValueChanged(s);
    }
    return true;
}

const NameRecord* PPeq::nameRecord(int index) {
    pointNameRecord.set(displayName(index));
    return &pointNameRecord;
}

int PPeq::valueCount() const { return count; }

int PPeq::shownValueCount() const { return count; }

int PPeq::pointFrequency(int index) const {
    if (count <= 0) {
        return 0;
    }
    // Evaluated in single precision, as the saved names were made.
    const float exponent = (static_cast<float>(index) / static_cast<float>(count) * kLogSpan + kLogTen) / kLogTen;
    return static_cast<int>(std::lroundf(powf(10.0f, exponent)));
}

const char* PPeq::displayName(int index) {
    std::snprintf(pointName, sizeof(pointName), "%s %d Hz", nameDisplay, pointFrequency(index));
    return pointName;
}

const char* PPeq::valueText(int index) {
    if (!validPoint(index)) {
        textBuffer[0] = '\0';
        return textBuffer;
    }
    std::snprintf(textBuffer, kValueTextSize, "%.7f", static_cast<double>(values[kCurrent]->values[index]));
    if (std::strchr(textBuffer, '.') != nullptr) {
        size_t n = std::strlen(textBuffer);
        while (n > 0 && textBuffer[n - 1] == '0') {
            textBuffer[--n] = '\0';
        }
        if (n > 0 && textBuffer[n - 1] == '.') {
            textBuffer[--n] = '\0';
        }
        if (n == 0) {
            std::snprintf(textBuffer, kValueTextSize, "0");
        }
    }
    return textBuffer;
}

bool PPeq::setCurrentPoint(int index, float g) {
    peq_data* current = values[kCurrent];
    if (current->values[index] == g) {
        return false;
    }
    current->values[index] = g;
    ++current->changeCounter;
    return true;
}

bool PPeq::setFromText(int index, const char* text) {
    if (text == nullptr || text[0] == '\0' || !validPoint(index)) {
        return false;
    }
    const auto g = static_cast<float>(std::atof(text));
    bool marked = false;
    if (setCurrentPoint(index, g)) {
        markValueChanged(ClientSlot::kAll);
        marked = true;
    }
    bool userChanged = false;
    peq_data* user = values[kUser];
    if (user->values[index] != g) {
        user->values[index] = g;
        userChanged = true;
        if (!marked) {
            markValueChanged(ClientSlot::kAll);
        }
    }
    changeState = ChangeState::kUser;
    return marked || userChanged;
}

const char* PPeq::displayText() { return "peq"; }

float PPeq::normalized(int index) const {
    return validPoint(index) ? values[kCurrent]->values[index] * (1.0f / kGainRange) : 0.0f;
}

bool PPeq::setFromNormalized(int index, float x) {
    if (!validPoint(index) || !setCurrentPoint(index, x * kGainRange)) {
        return false;
    }
    markValueChanged(ClientSlot::kAll);
    return true;
}

bool PPeq::setValue(peq_data* gains) {
    if (gains == nullptr) {
        return false;
    }
    bool any = false;
    for (int i = 0; i < count; ++i) {
        if (setCurrentPoint(i, gains->values[i]) && !any) {
            any = true;
            markValueChanged(ClientSlot::kAll);
        }
    }
    return any;
}

bool PPeq::kindMatches() const { return kind == ParamKind::kPeq; }

bool PPeq::equals(peq_data* a, peq_data* b) const {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    for (int i = 0; i < count; ++i) {
        if (!(a->values[i] == b->values[i])) {
            return false;
        }
    }
    return true;
}

void PPeq::store(peq_data** slot, peq_data* record) {
    peq_data* target = *slot;
    if (target == nullptr || record == nullptr || target == record) {
        return;
    }
    target->count = record->count;
    target->changeCounter = record->changeCounter;
    target->extraA = record->extraA;
    target->extraB = record->extraB;
    std::memcpy(target->values, record->values, sizeof(float) * static_cast<size_t>(count));
}

peq_data* PPeq::parse(int, const char*) { return nullptr; }

peq_data* PPeq::fromNormalized(int, float) const { return nullptr; }
