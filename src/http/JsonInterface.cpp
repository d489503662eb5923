/*
 * Answers a JSON request carried in the URL path: decodes it, walks it once, applies new values
 * and button presses to the parameter model, and replies with an object about the parameters
 * named. handleJson drives this and queues results in PendingMembers; only after the walk does
 * writeParamMember read the parameters, and JsonReply buffers the members in the ResponseWriter.
 * Keys and values are pointers into one decoded text buffer, which must not be resized once
 * parsing starts. Syntax errors do not abort the reply but become members of it.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/GuiRoutes.h"
#include "http/HttpProtocol.h"
#include "http/ResponseWriter.h"
#include "log/Format.h"
#include "params/PButton.h"
#include "params/PErrorList.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/Param.h"
#include "params/ParameterModel.h"
#include "params/ValueParam.h"

namespace http {

namespace {

// Gives 0 for a character that is no hex digit, so a malformed escape still decodes: "%4G" becomes
// 16 * 4 + 0 = 64, '@'.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 0;
}

// The reply: "{ ", members with ", " between them, " }\n".
class JsonReply {
public:
    explicit JsonReply(ResponseWriter& out) : out(out) {}
    void member(const std::string& text) {
        out.bufferText(first ? "" : ", ");
        out.bufferText(text);
        first = false;
    }

private:
    ResponseWriter& out;
    bool first = true;
};

// The members of a reply in the order of the request. A parameter's member is written once the whole
// request is handled, so that it says what the request did, as the GUIs read it after their requests: a
// key text sent together with "Activate hash" reads as what became of it, not as the text before the
// press.
class PendingMembers {
public:
    void text(std::string member) { entries.push_back({std::move(member), nullptr}); }
    void error(std::string_view name) { text(fmt::format("\"{}\"", name)); }
    // Keeps the address, not the value, so the parameter must live until writeTo. One that is set
    // to 3 and then to 5 in the same request appears twice in the reply, with 5 both times.
    void param(Param& p) { entries.push_back({{}, &p}); }
    template <typename WriteParam>
    void writeTo(JsonReply& reply, WriteParam&& writeParam) {
        for (const Entry& e : entries) {
            if (e.param == nullptr) {
                reply.member(e.text);
            } else {
                writeParam(*e.param);
            }
        }
        entries.clear();
    }

private:
    struct Entry {
        std::string text;
        Param* param;
    };
    std::vector<Entry> entries;
};

std::string labelOf(Param& p, int client) {
    const char* label = p.labelText(client, 0);
    return jsonEscape(label != nullptr ? label : "");
}

// The error list: one member per message still counted; line breaks in a text read as "\n".
std::string errorListMember(PArduneKoekError& list) {
    std::string m = fmt::format("\"{}\": {{ ", list.id);
    auto lock = list.lockList();
    bool first = true;
    for (int i = 0; i < PArduneKoekError::kMessageSlots; ++i) {
        if (list.messageCounts[i] == 0) {
            continue;
        }
        // strnlen bounds the read, so a text that fills its slot to the last byte needs no
        // terminator.
        std::string text(list.messageTexts[i], strnlen(list.messageTexts[i], PArduneKoekError::kMessageTextSize));
        std::replace(text.begin(), text.end(), '\r', '\n');
        m += fmt::format("{}\"{}\": {{ \"count\": {}, \"text\": \"{}\" }}", first ? "" : ", ", i,
                         list.messageCounts[i], jsonEscape(text));
        first = false;
    }
    m += " }";
    return m;
}

// The receiver's history: how many of the 1,024 columns carry each of the four flags.
std::string receiverMember(PQelvReceiver& receiver, int enabled, int active) {
    int columns = 0;
    int newest = 0;
    const ArrivalSlot* slots = nullptr;
    receiver.takeHistory(&columns, &newest, &slots);
    int keyframes = 0;
    int packets = 0;
    int recovered = 0;
    int silence = 0;
    // Without slots every count stays 0. The relaxed loads order nothing between the flags, so the
    // four counts may stem from slightly different moments.
    for (int i = 0; slots != nullptr && i < columns; ++i) {
        keyframes += slots[i].has0.load(std::memory_order_relaxed) ? 1 : 0;
        packets += slots[i].has1.load(std::memory_order_relaxed) ? 1 : 0;
        recovered += slots[i].has2.load(std::memory_order_relaxed) ? 1 : 0;
        silence += slots[i].flag.load(std::memory_order_relaxed) ? 1 : 0;
    }
    return fmt::format(
        "\"{}\": {{ \"enabled\": \"{}\", \"active\": \"{}\", \"total_count\": \"{}\", \"keyframes_received\": "
        "\"{}\", \"packets_received\": \"{}\", \"packets_recovered\": \"{}\", \"played_silence\": \"{}\" }}",
        receiver.id, enabled, active, PQelvReceiver::kColumns, keyframes, packets, recovered, silence);
}

// The member of one parameter, after its new value (if any) was applied. False for a kind JSON does not
// support.
bool writeParamMember(JsonReply& reply, Param& p, int client, const GuiRequest& request) {
    const int active = p.isActiveForClient(client) ? 1 : 0;
    const int enabled = p.enabled ? 1 : 0;
    const int id = p.id;
    const int kind = p.kind;
    std::string m;
    const ParamKind::ValueType type = ParamKind::valueTypeOf(kind);
    // Kind and value type must both match before the cast to ValueParam, because static_cast
    // checks nothing at run time. The number branches below do the same.
    if (kind == ParamKind::kBool && type == ParamKind::ValueType::Bool) {
        m = fmt::format("\"{}\": {{ \"enabled\": \"{}\", \"active\": \"{}\", \"value\": \"{}\", \"text\": \"{}\" }}", id,
                        enabled, active, static_cast<ValueParam<bool>&>(p).value() ? 1 : 0, labelOf(p, client));
    } else if (kind >= 3 && kind <= 7 && type == ParamKind::ValueType::Float) {
        std::string value = fmt::format("{:.6f}", static_cast<double>(static_cast<ValueParam<float>&>(p).value()));
        dropZeroSign(value);
        m = fmt::format("\"{}\": {{ \"enabled\": \"{}\", \"active\": \"{}\", \"value\": \"{}\", \"text\": \"{}\" }}",
                        id, enabled, active, value, labelOf(p, client));
    } else if ((kind == 8 || kind == 9 || kind == 10 || kind == 54) && type == ParamKind::ValueType::Int64) {
        m = fmt::format("\"{}\": {{ \"enabled\": \"{}\", \"active\": \"{}\", \"value\": \"{}\", \"text\": \"{}\" }}", id,
                        enabled, active, static_cast<ValueParam<long long>&>(p).value(), labelOf(p, client));
    } else if (kind == 11) {
        const char* v = p.valueText(0);
        std::string value = v != nullptr ? v : "";
        // Cut before escaping, so that the limit counts raw bytes and cannot split an escape
        // sequence; the escaped text may be longer than 127.
        value.resize(std::min<size_t>(value.size(), 127));
        m = fmt::format("\"{}\": {{ \"enabled\": \"{}\", \"active\": \"{}\", \"value\": \"{}\", \"text\": \"{}\" }}", id,
                        enabled, active, jsonEscape(value), labelOf(p, client));
    } else if (kind == ParamKind::kText) {
        // Secrets reach a browser only through the masking text, never the value itself.
        auto& t = static_cast<TextParam&>(p);
        m = fmt::format("\"{}\": {{ \"enabled\": \"{}\", \"active\": \"{}\", \"value\": \"{}\", \"text\": \"{}\" }}", id,
                        enabled, active, jsonEscape(t.browserText(client, "")), labelOf(p, client));
    } else if (kind == ParamKind::kButton) {
        const int buttonEnabled = p.enabled && p.isEditable(client) ? 1 : 0;
        m = fmt::format("\"{}\": {{ \"enabled\": \"{}\", \"active\": \"{}\", \"text\": \"{}\" }}", id, buttonEnabled,
                        active, labelOf(p, client));
    } else if (kind == ParamKind::kWave) {
        // The level as a fraction of full scale, and in dB with a floor of -120.
        const float peak = request.wavePeak ? request.wavePeak(p) : 0.0f;
        const float level = peak / 32768.0f;
        // Dividing the natural logarithm by ln 10 gives log10. A peak of 16,384 is level 0.5 and
        // about -6.02 dB; a peak of 0 is raised to 0.000001 for the logarithm only, which gives
        // -120 dB while the value stays 0.
        const float db = 20.0f * std::log(std::max(level, 0.000001f)) / 2.3025851f;
        m = fmt::format("\"{}\": {{ \"enabled\": \"{}\", \"active\": \"{}\", \"value\": \"{:.6f}\", \"value_db\": \"{:.6f}\" }}",
                        id, enabled, active, static_cast<double>(level), static_cast<double>(db));
    } else if (kind == ParamKind::kErrorList) {
        m = errorListMember(static_cast<PArduneKoekError&>(p));
    } else if (kind == ParamKind::kReceiver) {
        m = receiverMember(static_cast<PQelvReceiver&>(p), enabled, active);
    } else {
        return false;
    }
    reply.member(m);
    return true;
}

// Both point into the decoded request text. A null key marks the first unused slot; a null value
// means that no quoted value was read for the key.
struct Member {
    const char* key = nullptr;
    const char* value = nullptr;
};

}  // namespace

// Writes over its own input, which works because an escape of two or three characters yields one,
// so the output never gets ahead of the reading position. Returns the new length and adds no
// terminator: "a%20b+c" becomes "a b c", length 5.
size_t urlDecodeInPlace(char* text, size_t length) {
    size_t out = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        // A '%' as the last character is copied as it is. With a single digit left, the low digit
        // counts as 0, so a final "%4" gives 64, '@'.
        if (c == '%' && i + 1 < length) {
            const int high = hexValue(text[i + 1]);
            const int low = i + 2 < length ? hexValue(text[i + 2]) : 0;
            text[out++] = static_cast<char>(16 * high + low);
            i += i + 2 < length ? 2 : 1;
        } else {
            text[out++] = c == '+' ? ' ' : c;
        }
        if (text[out - 1] == '\0') {
            return out - 1;
        }
    }
    return out;
}

// Depth 1 holds parameter ids, depth 2 the members of one parameter, which is handled when its
// bracket closes. For {"12":{"new_value":"5"}} the string at depth 1 becomes idText, the two at
// depth 2 fill members[0], the first '}' offers 5 to parameter 12 and queues it, and the second
// brings depth to 0. Characters without a branch are skipped, so an unquoted 5 would leave the
// value null and only read the parameter.
void handleJson(GuiRequest& request, std::string_view path) {
    ResponseWriter& out = *request.out;
    if (!request.persistent) {
        out.sendDataHead("application/json", request.readers);
    }
    std::string text;
    const size_t slash = path.find('/', 5);
    if (slash != std::string_view::npos) {
        text.assign(path.substr(slash + 1));
    }
    // Decoding comes before parsing, so quotes and brackets may arrive as %22, %7B and %7D, and a
    // literal plus must be sent as %2B.
    text.resize(urlDecodeInPlace(text.data(), text.size()));
    text.push_back('\0');

    JsonReply reply(out);
    PendingMembers pending;
    out.bufferText("{ ");
    int depth = 0;
    bool colonSeen[8] = {};
    int memberIndex[8] = {};
    Member members[8];
    const char* idText = nullptr;
    bool stopped = false;
    char* s = text.data();
    const size_t end = text.size() - 1;
    for (size_t i = 0; i < end && !stopped; ++i) {
        const char c = s[i];
        if (c == '{') {
            if (++depth >= 8) {
                pending.error("ERROR_TOO_MANY_OPENING_BRACKETS");
                // Back to the last valid index, as the resets below still write to the arrays at
                // this depth.
                depth = 7;
                stopped = true;
            } else if (depth == 2) {
                // The previous parameter's slots are cleared, or its new value would be applied to
                // this one as well.
                for (Member& m : members) {
                    m = Member{};
                }
            }
            colonSeen[depth] = false;
            memberIndex[depth] = 0;
        } else if (c == '}') {
            if (--depth < 0) {
                pending.error("ERROR_TOO_MANY_CLOSING_BRACKETS");
                depth = 0;
                break;
            }
            if (depth != 1) {
                continue;
            }
            if (idText == nullptr) {
                pending.error("ERROR_NO_ID_SENT");
                break;
            }
            const char* newValue = nullptr;
            for (const Member& m : members) {
                if (m.key == nullptr) {
                    break;
                }
                const std::string_view key(m.key);
                if (key == "new_value") {
                    newValue = m.value;
                } else if (key != "forced") {
                    pending.text(fmt::format("\"UNKNOWN_KEY_RECEIVED\": \"{}\"", jsonEscape(key)));
                    // This ends only the outer loop: the remaining keys are still looked at, and
                    // this parameter's new value is still applied.
                    stopped = true;
                }
            }
            const int32_t id = readDecimal(idText);
            // Used up, so that a following object without its own id is reported and not applied
            // to this parameter.
            idText = nullptr;
            Param* p = request.model->getParam(id);
            if (p == nullptr) {
                pending.text(fmt::format("\"{}\": \"ERROR_UNKNOWN_ID\"", id));
                continue;
            }
            const int kind = p->kind;
            // Naming a button presses it.
            if ((newValue != nullptr || kind == ParamKind::kButton) && !request.changesAllowed) {
                // Plain reads pass: with changes not allowed, {"12":{}} is answered, while
                // {"12":{"new_value":"1"}} ends the parsing here, before the parameter is touched.
                request.changeRefused = true;
                break;
            }
            const int client = request.clientSlot;
            const bool editable = p->isEditable(client);
            bool saving = false;
            if (newValue != nullptr) {
                if (kind == ParamKind::kBool) {
                    if (editable) {
                        p->setBoolFromGui(readDecimal(newValue) != 0);
                    }
                    saving = true;
                } else if (kind >= 3 && kind <= 7) {
                    if (editable) {
                        // Not a number, infinite, or beyond what a float holds: refused.
                        const float v = parseFloatText(newValue);
                        if (!std::isnan(v)) {
                            p->setFloatFromGui(v);
                        }
                    }
                    saving = true;
                } else if (kind == 8 || kind == 9 || kind == 10 || kind == 54) {
                    if (editable) {
                        // The number fields keep to their range; the list manager's count is its own.
                        const long long v = readDecimal(newValue);
                        p->setInt64FromGui(kind == 54 ? v : static_cast<PInt*>(p)->limitToRange(v));
                    }
                    saving = true;
                } else if (kind == 11) {
                    // Checked like every other kind: a locked choice stays as it is.
                    if (editable) {
                        p->setFromText(0, newValue);
                    }
                    saving = true;
                } else if (kind == ParamKind::kText) {
                    if (editable) {
                        p->setStringFromGui(newValue);
                    }
                    saving = true;
                }
            }
            if (kind == ParamKind::kButton) {
                // Pressed during the walk, so the press acts on the values given before it in the
                // request and not on those after it.
                static_cast<PButton*>(p)->press(client);
            } else if (kind == ParamKind::kErrorList && newValue != nullptr) {
                static_cast<PArduneKoekError*>(p)->dismissMessage(readDecimal(newValue));
            }
            // Tells the caller that a value was sent to a settable kind, not that it took effect:
            // a locked parameter raises the flag too, while a button press or a dismissed message
            // does not.
            if (saving) {
                request.valueSet = true;
            }
            pending.param(*p);
        } else if (c == ',') {
            if (!colonSeen[depth]) {
                pending.error("ERROR_COMMA_FOUND_BEFORE_VALUE_FOR_KEY");
                stopped = true;
            }
            colonSeen[depth] = false;
            // Keeps the index inside members; from the ninth member on, each one lands in the last
            // slot.
            memberIndex[depth] = std::min(memberIndex[depth] + 1, 7);
        } else if (c == ':') {
            if (colonSeen[depth]) {
                pending.error("ERROR_SEMICOLON_FOUND_WITHOUT_KEY");
                stopped = true;
            }
            colonSeen[depth] = true;
        } else if (c == '"') {
            // The next quote ends the string whatever stands before it: a backslash does not
            // escape, so a value cannot contain a quote.
            const size_t close = std::string_view(s + i + 1, end - i - 1).find('"');
            if (close == std::string_view::npos) {
                pending.error("ERROR_REACHED_END_WITHOUT_CLOSING_QUITE");
                stopped = true;
                break;
            }
            char* str = s + i + 1;
            str[close] = '\0';
            if (depth == 1) {
                idText = str;
            } else if (depth == 2) {
                Member& m = members[memberIndex[2]];
                (colonSeen[2] ? m.value : m.key) = str;
            }
            // Lands on the closing quote and the loop steps past it, so brackets, commas and
            // colons inside a string are not parsed. For "12" opening at index 1, close is 2 and i
            // becomes 4.
            i += close + 1;
        }
    }
    // Also true after an early end inside an object, so one mistake in the request can give two
    // error members: a missing id leaves depth at 1.
    if (depth != 0) {
        pending.error("ERROR_NOT_ALL_BRACKETS_MATCHED");
    }
    pending.writeTo(reply, [&](Param& p) {
        if (!writeParamMember(reply, p, request.clientSlot, request)) {
            reply.member(fmt::format("\"{}\": \"ERROR_UNSUPPORTED_PARAMETER_TYPE\"", p.id));
        }
    });
    out.bufferText(" }\n");
    out.flushBuffer(true);
}

}  // namespace http
