/*
 * Implements integer settings whose 64-bit value can be reached through a slider, a typed number
 * field, saved text and a normalized float. Slider and field input is converted to an integer and
 * handed to setFromFacet, while parse and fromNormalized return a value held to the range. The
 * decimal field replaces the reading of typed text with its own digit scan. The list manager turns
 * each value set into switch and release calls on its owner's slots. Its list actions first pack
 * the slots, then shift contents, and only then store the new count.
 */
#include "params/PInt.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Differences of 64-bit values wrap instead of overflowing; the ranges of this system are far smaller.
long long difference(long long a, long long b) {
    return static_cast<long long>(static_cast<unsigned long long>(a) - static_cast<unsigned long long>(b));
}

// The low 32 bits, which is what a 32-bit conversion shows of a 64-bit value.
int32_t low32(long long v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v))); }

// Truncation toward zero into the 64-bit range; beyond it the result saturates.
long long truncateToInt64(double d) {
    // The bound is 2^63, which a double holds exactly, whereas LLONG_MAX does not fit one. Both
    // range tests are false for NaN and casting a NaN is undefined, so callers must sort it out
    // first.
    if (d >= 9223372036854775808.0) {
        return LLONG_MAX;
    }
    if (d < -9223372036854775808.0) {
        return LLONG_MIN;
    }
    return static_cast<long long>(d);
}

}  // namespace

// Each displayText call overwrites the text of the previous one in the same buffer, so a caller
// has to use or copy it before asking for the next.
char PInt::displayBuffer[PInt::kDisplayTextSize] = {};
char PDec::decimalDisplayBuffer[PInt::kDisplayTextSize] = {};

PInt::PInt(ApplicationRoot* owner, char* clientText, int id, long long maximum, long long normSpan,
           long long initial, const IniKey* key, const NameRecord* page, const NameRecord* name,
           const LabelList* labels)
    : ValueParam<long long>(owner, clientText, id, ParamKind::kInt, labels, key, page, name),
      maximum(maximum),
      normSpan(normSpan) {
    param = this;
    // The initial value goes straight into every slot and is not held to the range here. During
    // construction the virtual store call resolves to PInt's own version, even for a derived
    // object.
    for (long long& v : values) {
        store(&v, initial);
    }
}

// --- slider ---

float PInt::positionOfValue(long long v) {
    const float steps = stepCount();
    // With maximum equal to minimum there are no steps, and the division below would have a zero
    // divisor. Otherwise 25 in a range of 0 to 100 gives 0.25.
    if (steps == 0.0f) {
        return 0.0f;
    }
    return static_cast<float>(difference(v, minimum)) / steps;
}

float PInt::position() { return positionOfValue(values[kCurrent]); }
float PInt::userPosition() { return positionOfValue(values[kUser]); }
float PInt::defaultPosition() { return positionOfValue(values[kDefault]); }

float PInt::stepCount() { return static_cast<float>(difference(maximum, minimum)); }

void PInt::setFromPosition(float p) {
    // A NaN would pass through the multiplication into the integer cast, which is undefined for
    // it, so the value is left as it was.
    if (std::isnan(p)) {
        return;
    }
    setFromFacet(minimum + static_cast<long long>(roundSliderSteps(p * stepCount())));
}

// --- number field ---

bool PInt::printInteger(char* out, size_t outSize, const char* format, long long v) {
    char classes[2] = {};
    // Room for two classes is enough, since only formats with exactly one conversion, or none, are
    // printed.
    const int conversions = scanLabelFormat(format, classes, 2);
    if (conversions == 0) {
        std::snprintf(out, outSize, format, 0);
        return true;
    }
    if (conversions != 1) {
        return false;
    }
    switch (classes[0]) {
        case 'I':
            std::snprintf(out, outSize, format, v);
            return true;
        case 'l':
            // A long conversion is 32 bits wide where these formats come from.
            std::snprintf(out, outSize, format, static_cast<long>(low32(v)));
            return true;
        case 'i':
            // The argument's type must match the conversion, or printf reads it wrongly. Here
            // 5000000000 is shown as 705032704, its low 32 bits.
            std::snprintf(out, outSize, format, static_cast<int>(low32(v)));
            return true;
        default:
            return false;
    }
}

const char* PInt::numberOnlyText(int client) {
    char format[kNumberFormatChars + 1];
    numberFormat(format, sizeof(format), 'i');
    char* out = clientArea(client);
    out[0] = '\0';
    if (format[0] != '\0' && !printInteger(out, kLabelOutputSize, format, values[kCurrent])) {
        out[0] = '\0';
    }
    return out;
}

void PInt::setFromNumberText(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    // Typed numbers are read 32 bits wide; beyond that they saturate.
    long long v = parseLeadingInteger(text);
    // The saturated number must still pass the range test: with a maximum of 100, typing
    // 3000000000 becomes 2147483647 and is ignored, not turned into 100.
    v = v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v);
    if (minimum <= v && v <= maximum) {
        setFromFacet(v);
    }
}

// --- value ---

const char* PInt::labelText(int client, int variant) {
    if (variant < 0 || variant >= labels.count) {
        return nullptr;
    }
    const long long v = values[kCurrent];
    char classes[2] = {};
    const int conversions = scanLabelFormat(labels.text[variant], classes, 2);
    if (conversions == 1 && classes[0] == 'I') {
        return formatLabel(client, variant, "I", v);
    }
    if (conversions == 1 && classes[0] == 'l') {
        return formatLabel(client, variant, "l", static_cast<long>(low32(v)));
    }
    // A "%d" shows the low 32 bits; any other label is shown as plain text.
    return formatLabel(client, variant, "i", static_cast<int>(low32(v)));
}

// The allowance of 20 fits the longest 64-bit text, a minus sign and 19 digits; a derived kind
// with a smaller range can lower it.
void PInt::updateLayout() { setTextCapacity(labelRoomBesideNumber() + digitAllowance); }

const char* PInt::valueText(int) {
    std::snprintf(textBuffer, kValueTextSize, "%lld", values[kCurrent]);
    return textBuffer;
}

const char* PInt::displayInto(char* buffer) {
    // 20 characters and the terminator fit, so the number is printed whole and only the copy is
    // cut: 123456789 shows as "1234567".
    char full[24];
    std::snprintf(full, sizeof(full), "%lld", values[kCurrent]);
    copyBounded(buffer, kDisplayTextSize, full, kDisplayTextSize - 1);
    return buffer;
}

const char* PInt::displayText() { return displayInto(displayBuffer); }

float PInt::normalized(int) const {
    const float span = static_cast<float>(static_cast<unsigned long long>(normSpan));
    if (span == 0.0f) {
        return 0.0f;
    }
    return static_cast<float>(values[kCurrent]) / span;
}

bool PInt::kindMatches() const { return kind == 8 || kind == 9 || kind == 10 || kind == 54; }

bool PInt::equals(long long a, long long b) const { return a == b; }

void PInt::store(long long* slot, long long v) { *slot = v; }

long long PInt::limitToRange(long long v) const {
    if (v > maximum) {
        v = maximum;
    }
    // The lower bound is tested last, so minimum wins should maximum ever lie below it.
    if (v < minimum) {
        v = minimum;
    }
    return v;
}

long long PInt::parse(int, const char* text) {
    // Reading through a double accepts fractions and exponents: "2.9" gives 2 and "1e3" gives
    // 1000, before the range is applied. Null text counts as 0.
    const double d = text != nullptr ? std::strtod(text, nullptr) : 0.0;
    if (std::isnan(d)) {
        return minimum;
    }
    return limitToRange(truncateToInt64(d));
}

long long PInt::fromNormalized(int, float x) const {
    // The added eighth keeps a product that rounding left just under a whole number from
    // truncating to the one below. With a span of 10, 0.3 gives 3.125 and so 3, while 0.39 gives
    // 4.025 and so 4.
    const float scaled = static_cast<float>(static_cast<unsigned long long>(normSpan)) * x + 0.125f;
    if (std::isnan(scaled)) {
        return minimum;
    }
    return limitToRange(truncateToInt64(static_cast<double>(scaled)));
}

// --- decimal field ---

PDec::PDec(ApplicationRoot* owner, char* clientText, int id, int initial, const IniKey* key, const NameRecord* page,
           const NameRecord* name, const LabelList* labels)
    : PInt(owner, clientText, id, kMaximum, kMaximum, static_cast<long long>(initial), key, page, name, labels) {
    // Five characters are enough for 99999. The kind is set in the body because the base
    // constructor has already stored its own.
    digitAllowance = 5;
    kind = ParamKind::kDec;
}

const char* PDec::numberOnlyText(int client) {
    char* out = clientArea(client);
    std::snprintf(out, kLabelOutputSize, "%lld", values[kCurrent]);
    return out;
}

void PDec::setFromNumberText(const char* text) {
    if (text == nullptr) {
        return;
    }
    const char* p = text;
    // Everything before the first digit is passed over, a minus sign included, so "-80" reads as
    // 80.
    while (*p != '\0' && !isDecimalDigit(*p)) {
        ++p;
    }
    if (*p == '\0') {
        return;
    }
    // More digits only make the number larger, so once beyond the field's range it stays at its end.
    long long v = 0;
    for (; isDecimalDigit(*p); ++p) {
        // Stopping the growth at the maximum also rules out overflow. "12345678" grows to 123456,
        // ignores the remaining digits and is then held to 99999.
        if (v < maximum) {
            v = v * 10 + (*p - '0');
        }
    }
    setFromFacet(limitToRange(v));
}

const char* PDec::displayText() { return displayInto(decimalDisplayBuffer); }

bool PDec::kindMatches() const { return kind == ParamKind::kDec; }

// --- list manager ---

PListManager::PListManager(ApplicationRoot* owner, char* clientText, int id, long long maximum, long long normSpan,
                           long long initial, ReleaseSlot releaseSlot, SetSlotOn setSlotOn, const IniKey* key,
                           const NameRecord* page, const NameRecord* name, const LabelList* labels)
    : PInt(owner, clientText, id, maximum, normSpan, initial, key, page, name, labels),
      releaseSlot(std::move(releaseSlot)),
      setSlotOn(std::move(setSlotOn)),
      fixed(static_cast<size_t>(maximum > 0 ? maximum : 0), 0) {
    kind = ParamKind::kListManager;
}

void PListManager::revertTo(int changeState) {
    // The flag is cleared first, so a setValue reached during the revert no longer takes the
    // restoring branch on its account.
    restoring = false;
    PInt::revertTo(changeState);
}

bool PListManager::setValue(long long v) {
    if (v < minimum) {
        v = minimum;
    }
    const long long slots = static_cast<long long>(fixed.size());
    if (!restoring && !compacted) {
        // v counts the slots switched on that are not fixed, offset by base.
        long long count = 0;
        for (long long i = 0; i < slots; ++i) {
            const bool isFixed = fixed[static_cast<size_t>(i)] != 0;
            // Fixed slots stay on without using up the count. With four slots, only slot 1 fixed,
            // base 1 and v 3, slots 0, 1 and 2 are on and slot 3 is off.
            const bool wanted = count + base < v;
            if (setSlotOn) {
                setSlotOn(i, isFixed || wanted);
            }
            if (!isFixed && wanted) {
                ++count;
            }
        }
    } else {
        // The stored value may exceed the number of slots, so the loops use a bounded copy. A slot
        // is released before it is switched off.
        const long long on = v < slots ? v : slots;
        for (long long i = 0; i < on; ++i) {
            if (setSlotOn) {
                setSlotOn(i, true);
            }
        }
        for (long long i = on; i < slots; ++i) {
            if (releaseSlot) {
                releaseSlot(i);
            }
            if (setSlotOn) {
                setSlotOn(i, false);
            }
        }
    }
    return PInt::setValue(v);
}

bool PListManager::kindMatches() const { return kind == ParamKind::kListManager; }

void PListManager::move(long long from, long long to) {
    // Calling an empty std::function throws, so each owner callback is tested before use.
    if (moveSlot) {
        moveSlot(from, to);
    }
}

void PListManager::clearAndSwitch(long long slot, bool on) {
    if (releaseSlot) {
        releaseSlot(slot);
    }
    if (setSlotOn) {
        setSlotOn(slot, on);
    }
}

void PListManager::compact() {
    // Must be set before the setValue at the end, which then switches on the first k slots and
    // releases the rest instead of counting around the fixed ones.
    compacted = true;
    const long long target = value() > minimum ? value() : minimum;
    const long long slots = static_cast<long long>(fixed.size());
    long long k = 0;
    long long keptEmpty = 0;
    for (long long i = 0; i < slots; ++i) {
        if (fixed[static_cast<size_t>(i)] != 0) {
            // k falls behind i only after an empty slot was dropped. With slots 1 and 3 fixed,
            // base 0 and a target of 1, slot 0 is kept empty, slot 2 is dropped, slot 3 moves to 2
            // and the value becomes 3.
            if (k < i) {
                move(i, k);
                if (setSlotOn) {
                    setSlotOn(k, true);
                }
                clearAndSwitch(i, false);
            }
            ++k;
        } else if (keptEmpty + base < target) {
            if (setSlotOn) {
                setSlotOn(i, true);
            }
            ++keptEmpty;
            ++k;
        }
    }
    setValue(k);
}

void PListManager::setCountAndShowLinked(long long count) {
    // The linked id is applied only when setValue reports success.
    if (setValue(count)) {
        applyLinkedId();
    }
}

void PListManager::removeItem(int client, long long p) {
    if (!isEditable(client) || value() <= minimum || p < firstRemovable || p >= value()) {
        return;
    }
    if (!compacted) {
        compact();
    }
    // The moves must precede the new count, because setting it releases the last slot. Going
    // upward, each slot is copied on before it is overwritten: removing position 1 of 4 moves 2 to
    // 1, then 3 to 2.
    for (long long i = p + 1; i < value(); ++i) {
        move(i, i - 1);
        if (setSlotOn) {
            setSlotOn(i - 1, true);
        }
    }
    setCountAndShowLinked(value() - 1);
    // value() is read again after the change, so the new count is also the index of the slot just
    // vacated.
    clearAndSwitch(value(), false);
}

void PListManager::activateItem(int client, long long p) {
    if (!isEditable(client) || value() >= maximum || p < 0 || p > value()) {
        return;
    }
    if (!compacted) {
        compact();
    }
    // The compaction may have changed the count: the position must still lie within the list.
    if (p > value() || value() >= static_cast<long long>(fixed.size())) {
        return;
    }
    // The highest item moves first, so none is overwritten before it has moved on. Opening
    // position 1 among 3 items moves 2 to 3, then 1 to 2.
    for (long long i = value(); i > p; --i) {
        move(i - 1, i);
        if (setSlotOn) {
            setSlotOn(i, true);
        }
    }
    setCountAndShowLinked(value() + 1);
    // Slot p was the source of the last move, so it is released before being switched on as the
    // new empty item.
    clearAndSwitch(p, true);
}
