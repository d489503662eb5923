#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/GuiContent.h"
#include "http/GuiRoutes.h"
#include "http/UpdateRecords.h"
#include "http/HttpProtocol.h"
#include "http/ResponseWriter.h"
#include "http/GuiSessions.h"
#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PErrorList.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/Param.h"
#include "params/ParameterModel.h"
#include "params/ValueParam.h"

namespace http {

namespace {

constexpr int kSliderValueTextMax = 255;

// Switches (kind 2). True when the group carried a value (the settings count as changed).
bool handleSwitch(RecordStream& records, Param& p, const Group& g) {
    const bool hasValue = g.last >= 5;
    if (hasValue && p.isEditable(g.clientSlot)) {
        p.setBoolFromGui(g.n[5] != 0);
    }
    if (hasValue || g.force || g.changed) {
        fieldRecordHead(records, static_cast<PBool&>(p).switchType == PBool::BOOL_SWITCH ? WidgetType::kBoolSwitch : WidgetType::kBoolCheck,
                        6, p, g);
        records.word(static_cast<ValueParam<bool>&>(p).value() ? 1 : 0);
    }
    return hasValue;
}

// Text kinds 16 and 46: what a browser may see comes from browserText, never from the value itself.
bool handleText(RecordStream& records, Param& p, const Group& g) {
    auto& t = static_cast<TextParam&>(p);
    const bool hasValue = g.last >= 5;
    if (hasValue && p.isEditable(g.clientSlot)) {
        p.setStringFromGui(groupText(g).c_str());
    }
    if (hasValue || g.force || g.changed) {
        const char* shown = t.browserText(g.clientSlot, "*");
        const size_t length = t.capacity <= 0 ? 0 : strnlen(shown, static_cast<size_t>(t.capacity));
        const size_t words = (length + 1) / 2;
        fieldRecordHead(records, WidgetType::kString, static_cast<int>(5 + words), p, g);
        records.text(shown, length);
    }
    return hasValue;
}

}  // namespace

uint32_t parseHex32(std::string_view t) {
    size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) {
        negative = t[i++] == '-';
    }
    if (i + 2 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(t[i + 2]))) {
        i += 2;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (; i < t.size() && std::isxdigit(static_cast<unsigned char>(t[i])); ++i) {
        const char c = t[i];
        const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * 16 + static_cast<uint64_t>(d);
        if (value > 0xFFFFFFFFull) {
            overflow = true;
            value = 0xFFFFFFFFull;
        }
    }
    if (overflow) {
        return 0xFFFFFFFFu;
    }
    return negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(value)) : static_cast<uint32_t>(value);
}

namespace {

// Hexadecimal (kind 9) and decimal (kind 10) fields of the 64-bit integer kinds.
bool handleNumberField(RecordStream& records, Param& p, const Group& g, bool hex) {
    const bool hasValue = g.last >= 5;
    if (hasValue && p.isEditable(g.clientSlot)) {
        const std::string text = groupText(g);
        long long v;
        if (hex) {
            v = static_cast<long long>(parseHex32(text));
        } else {
            v = readDecimal(text);
        }
        // Typed numbers are held to the field's range like every other way of setting it.
        p.setInt64FromGui(static_cast<PInt&>(p).limitToRange(v));
    }
    if (hasValue || g.force || g.changed) {
        const long long value = static_cast<ValueParam<long long>&>(p).value();
        char text[32];
        const int length = std::snprintf(text, sizeof text, hex ? "%llX" : "%lld", value);
        const size_t n = std::min<size_t>(static_cast<size_t>(std::max(length, 0)), 31);
        fieldRecordHead(records, hex ? WidgetType::kHex : WidgetType::kDec, static_cast<int>(5 + (n + 1) / 2), p, g);
        records.text(text, n);
    }
    return hasValue;
}

// Slider kinds: the float family (3 to 7) and the integer slider (8) share one protocol.
ParamSlider& sliderOf(Param& p) {
    if (p.kind == ParamKind::kInt) {
        return static_cast<PInt&>(p);
    }
    return static_cast<PFloat&>(p);
}

ParamTextfield& textfieldOf(Param& p) {
    if (p.kind == ParamKind::kInt) {
        return static_cast<PInt&>(p);
    }
    return static_cast<PFloat&>(p);
}

void write32(RecordStream& records, int32_t v) {
    records.word(v & 0xFFFF);
    records.word(static_cast<int32_t>(static_cast<uint32_t>(v) >> 16));
}

// Sub-command 1 drags, 2 steps (both with float bits in number 6 and the step mode in 7), 3 types text.
bool handleSlider(RecordStream& records, Param& p, const Group& g) {
    ParamSlider& slider = sliderOf(p);
    const bool hasValue = g.last >= 5;
    if (hasValue && p.isEditable(g.clientSlot)) {
        const float bits = std::bit_cast<float>(static_cast<uint32_t>(g.n[6]));
        switch (g.n[5]) {
            case 1:
                slider.dragTo(bits, g.n[7]);
                break;
            case 2:
                slider.stepBy(bits, g.n[7]);
                break;
            case 3:
                // The tilt shows no number and takes none.
                if (p.kind != ParamKind::kTilt) {
                    const std::string text = groupText(g);
                    if (!text.empty()) {
                        textfieldOf(p).setFromNumberText(text.c_str());
                    }
                }
                break;
            default:
                break;
        }
    }
    if (hasValue || g.force || g.changed) {
        // Label and number share the view's text area: the label is copied before the number is built.
        char valueText[kSliderValueTextMax + 1] = {};
        size_t valueLength = 0;
        if (const char* label = p.labelText(g.viewSlot, 0)) {
            if (const char* bar = std::strchr(label, '|')) {
                valueLength = strnlen(bar + 1, kSliderValueTextMax);
                std::memcpy(valueText, bar + 1, valueLength);
            }
        }
        const char* number = textfieldOf(p).numberOnlyText(g.viewSlot);
        number = number != nullptr ? number : "";
        const size_t numberLength = strnlen(number, kLabelOutputSize);
        const float steps = slider.stepCount();
        const int n = static_cast<int>(13 + (valueLength + 1) / 2 + (numberLength + 1) / 2);
        fieldRecordHead(records, WidgetType::kSlider, n, p, g);
        write32(records, truncateToInt32(steps));
        write32(records, truncateToInt32(slider.position() * slider.stepCount() + 0.5f));
        write32(records, truncateToInt32(slider.userPosition() * slider.stepCount() + 0.5f));
        records.word(static_cast<int32_t>(valueLength));
        records.text(valueText, valueLength);
        records.word(static_cast<int32_t>(numberLength));
        records.text(number, numberLength);
    }
    return hasValue;
}

// Remove (1) or open (2) an item; the index comes as the two 16-bit halves of a signed 32-bit number. An
// action is no settings change: the group gets its record, nothing is committed.
void handleListManager(RecordStream& records, Param& p, const Group& g) {
    auto& list = static_cast<PListManager&>(p);
    const bool hasValue = g.last >= 5;
    if (hasValue) {
        const auto index = static_cast<int32_t>((static_cast<uint32_t>(g.n[7]) & 0xFFFFu) << 16 |
                                                (static_cast<uint32_t>(g.n[6]) & 0xFFFFu));
        if (g.n[5] == 1) {
            list.removeItem(g.clientSlot, index);
        } else if (g.n[5] == 2) {
            list.activateItem(g.clientSlot, index);
        }
    }
    if (hasValue || g.force || g.changed) {
        char text[24];
        const int length = std::snprintf(text, sizeof text, "%lld", list.value());
        const size_t n = static_cast<size_t>(std::clamp(length, 0, 20));
        fieldRecordHead(records, WidgetType::kListManager, static_cast<int>(5 + (n + 1) / 2), p, g);
        records.text(text, n);
    }
}

// Every number from 5 on dismisses a message (-1 all of them). The dismissal shows in the next reply.
void handleErrorList(RecordStream& records, Param& p, const Group& g) {
    auto& list = static_cast<PArduneKoekError&>(p);
    for (int i = 5; i <= g.last; ++i) {
        list.dismissMessage(g.n[i]);
    }
    if (g.force || g.changed) {
        int length = 0;
        const uint8_t* encoded = list.encodeMessages(g.viewSlot, &length);
        const size_t bytes = encoded != nullptr && length > 0 ? static_cast<size_t>(length) & ~size_t{1} : 0;
        fieldRecordHead(records, WidgetType::kErrorList, static_cast<int>(5 + bytes / 2), p, g);
        records.text(reinterpret_cast<const char*>(encoded), bytes);
    }
}

// Choice lists (kinds 11 to 13): the browser sends the option id as its low and high 16 bits.
bool handleChoice(RecordStream& records, Param& p, const Group& g) {
    auto& choice = static_cast<ValueParam<int>&>(p);
    const bool hasValue = g.last >= 5;
    if (hasValue && p.isEditable(g.clientSlot)) {
        const auto v = static_cast<int32_t>(static_cast<uint32_t>(g.n[5]) + 65536u * static_cast<uint32_t>(g.n[6]));
        p.setStringFromGui(v);
    }
    if (hasValue || g.force || g.changed) {
        const auto value = static_cast<uint32_t>(choice.value());
        records.word(p.kind == 13 ? WidgetType::kEnumAction2 : WidgetType::kEnum);
        records.word(5);
        records.word(g.n[0]);
        records.word(g.n[1]);
        records.word(p.enabled ? 1 : 0);
        records.word(flagsWord(p, g.clientSlot));
        records.word(static_cast<int32_t>(value & 0xFFFF));
        records.word(static_cast<int32_t>(value >> 16));
    }
    return hasValue;
}

// Buttons: a counter that repeats the last one of the view slot is a resent request, not a new press.
bool handleButton(RecordStream& records, Param& p, const Group& g, GuiSessions& sessions, int viewSlot) {
    const bool hasValue = g.last >= 5;
    if (hasValue && g.n[5] > 0 && g.n[5] != sessions.lastClick(viewSlot)) {
        sessions.setLastClick(viewSlot, g.n[5]);
        static_cast<PButton&>(p).press(g.clientSlot);
    }
    if (hasValue || g.force || g.changed) {
        records.word(WidgetType::kButton);
        records.word(3);
        records.word(g.n[0]);
        records.word(g.n[1]);
        records.word(p.enabled && p.isEditable(g.clientSlot) ? 1 : 0);
        records.word(flagsWord(p, g.clientSlot));
    }
    return hasValue;
}

void handleHeading(RecordStream& records, Param& p, const Group& g) {
    if (g.force || g.changed) {
        records.word(WidgetType::kHeader);
        records.word(3);
        records.word(g.n[0]);
        records.word(g.n[1]);
        records.word(p.enabled ? 1 : 0);
        records.word(flagsWord(p, g.clientSlot));
    }
}

void runGroup(GuiRequest& request, RecordStream& records, const int32_t* numbers, int last) {
    // Numbers from the sixth on carry a value, a press or an action.
    if (request.changeRefused || (last >= 5 && !request.changesAllowed)) {
        request.changeRefused = true;
        return;
    }
    Param* p = request.model->getParam(numbers[0]);
    if (p == nullptr) {
        GuiDiagnostics::instance().reportUnknownWidget(numbers[0]);
        return;
    }
    // The view index is any number the browser sent: the sum is taken in 64 bits before it is checked.
    const int64_t view = int64_t{request.clientSlot} + numbers[1];
    const int viewSlot = view < 0 || view > ClientSlot::kSummary ? ClientSlot::kSummary : static_cast<int>(view);
    // The per-view hook first: a display marks itself changed for the view when a new picture is due.
    p->refreshForClient(viewSlot, 0);
    Group g{numbers, last, request.clientSlot, numbers[4] != 0 || request.clientSlot == 29,
            p->takeClientChanged(viewSlot), viewSlot};
    bool valueNoted = false;
    switch (p->kind) {
        case ParamKind::kBool:
            if (ParamKind::valueTypeOf(p->kind) == ParamKind::ValueType::Bool) {
                valueNoted = handleSwitch(records, *p, g);
            }
            break;
        case ParamKind::kFloat:
        case ParamKind::kFloatDb:
        case 5:
        case 6:
        case ParamKind::kTilt:
        case ParamKind::kInt:
            valueNoted = handleSlider(records, *p, g);
            break;
        case 9:
        case ParamKind::kDec:
            if (ParamKind::valueTypeOf(p->kind) == ParamKind::ValueType::Int64) {
                valueNoted = handleNumberField(records, *p, g, p->kind == 9);
            }
            break;
        case ParamKind::kText:
        case ParamKind::kDisplayText:
            valueNoted = handleText(records, *p, g);
            break;
        case 11:
        case 12:
        case 13:
            if (ParamKind::valueTypeOf(p->kind) == ParamKind::ValueType::Int) {
                valueNoted = handleChoice(records, *p, g);
            }
            break;
        case ParamKind::kButton:
            valueNoted = request.sessions != nullptr && handleButton(records, *p, g, *request.sessions, viewSlot);
            break;
        case ParamKind::kSubLevel:
        case ParamKind::kHeading:
            handleHeading(records, *p, g);
            break;
        case ParamKind::kListManager:
            handleListManager(records, *p, g);
            break;
        case ParamKind::kErrorList:
            handleErrorList(records, *p, g);
            break;
        case 53:
            // Links are drawn from the widget script alone.
            break;
        default:
            // The display kinds' records come with the GUI content; without it a view of them gets none.
            if (request.content != nullptr) {
                valueNoted = request.content->writeDisplayRecord(request, records, *p, g);
            }
            break;
    }
    if (valueNoted) {
        request.valueSet = true;
    }
    records.finishRecord();
}

// The request's text from its first bad character, at most 64 bytes; control characters and bytes above
// 126 as "?", so that the line stays one line of plain text. Bounded (GuiDiagnostics).
void reportBadCharacters(std::string_view rest) {
    uint32_t heldBack = 0;
    if (!GuiDiagnostics::instance().takeBadCharacterLine(std::chrono::steady_clock::now(), &heldBack)) {
        return;
    }
    char shown[65];
    const size_t n = std::min<size_t>(rest.size(), 64);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(rest[i]);
        shown[i] = c >= 32 && c < 127 ? static_cast<char>(c) : '?';
    }
    shown[n] = '\0';
    if (heldBack == 0) {
        std::fprintf(stderr, "Bad character in string - %s\n", shown);
    } else {
        std::fprintf(stderr, "Bad character in string - %s (%u more such requests since the line before, not shown)\n",
                     shown, heldBack);
    }
}

}  // namespace

bool updateCarriesChange(std::string_view path) {
    const size_t slash = path.find('/', 7);
    if (slash == std::string_view::npos) {
        return false;
    }
    int commas = 0;
    for (const char c : path.substr(slash + 1)) {
        if (c == ',' && ++commas >= 5) {
            return true;
        }
        if (c == '/') {
            commas = 0;
        }
    }
    return false;
}

void handleUpdate(GuiRequest& request, std::string_view path) {
    ResponseWriter& out = *request.out;
    if (!request.persistent) {
        out.sendDataHead("application/octet-stream", request.readers);
    }
    RecordStream records(out);
    // Numbers that a short group leaves out read as 0, not as a value of an earlier group.
    static thread_local int32_t numbers[kMaxNumbers];
    std::memset(numbers, 0, sizeof numbers);
    const size_t slash = path.find('/', 7);
    // One line per request names the first bad character, however many follow it.
    size_t firstBad = std::string_view::npos;
    if (slash != std::string_view::npos) {
        int index = 0;
        bool negative = false;
        for (size_t i = slash + 1; i < path.size(); ++i) {
            const char c = path[i];
            if (c == '-') {
                negative = true;
            } else if (c >= '0' && c <= '9') {
                const auto v = static_cast<uint32_t>(numbers[index]) * 10u;
                const auto d = static_cast<uint32_t>(c - '0');
                numbers[index] = static_cast<int32_t>(negative ? v - d : v + d);
            } else if (c == ',' && index < kMaxNumbers - 1) {
                numbers[++index] = 0;
                negative = false;
            } else if (c == '/') {
                runGroup(request, records, numbers, index);
                std::memset(numbers, 0, sizeof(int32_t) * static_cast<size_t>(index + 1));
                index = 0;
                negative = false;
            } else if (firstBad == std::string_view::npos) {
                firstBad = i;
            }
        }
    }
    if (firstBad != std::string_view::npos) {
        reportBadCharacters(path.substr(firstBad));
    }
    records.finish();
}

}  // namespace http
