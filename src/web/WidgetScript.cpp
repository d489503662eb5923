/*
 * Generates the JavaScript from which one browser client sets up its controls and displays. A
 * fixed block of declarations goes out first, because the generated lines call its functions and
 * use its type names. For each parameter that gets a widget, the label lists are built, the
 * parameter's kind picks the call to write, and a help text may follow. These pieces collect in
 * one fixed buffer that is sent whenever a finished parameter leaves it more than half full, and
 * once more at the end. Text that does not fit a buffer is cut, without an error.
 */
#include "web/WidgetScript.h"

#include "http/GuiSessions.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "http/ResponseWriter.h"
#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PPeq.h"
#include "params/PString.h"
#include "params/Param.h"
#include "params/ParameterModel.h"
#include "web/HelpTexts.h"
#include "web/ScriptText.h"

namespace web {

namespace {

// The browser files rely on every name and number in here.
constexpr char kDeclarations[] = R"JS(var WIDGETTYPE = [];
WIDGETTYPE.OMITTED          = 0;
WIDGETTYPE.WAVE             = 1;
WIDGETTYPE.MPX              = 2;
WIDGETTYPE.RF               = 3;
WIDGETTYPE.PEQ              = 4;
WIDGETTYPE.DISPLAYONE       = 5;
WIDGETTYPE.DISPLAYTWO       = 6;
WIDGETTYPE.SLIDER           = 10;
WIDGETTYPE.BOOL_CHECK       = 11;
WIDGETTYPE.HEX              = 12;
WIDGETTYPE.DEC              = 13;
WIDGETTYPE.STRING           = 14;
WIDGETTYPE.ENUM             = 15;
WIDGETTYPE.BOOL_SWITCH      = 16;
WIDGETTYPE.ENUMACTION2      = 17;
WIDGETTYPE.MBBANDS          = 19;
WIDGETTYPE.BUTTON           = 20;
WIDGETTYPE.SPECTRUM         = 21;
WIDGETTYPE.ENUMACTION2A     = 22;
WIDGETTYPE.ARDUNEKOEKERROR  = 23;
WIDGETTYPE.SONMARIXRECEIVER = 24;
WIDGETTYPE.HEADER           = 25;
WIDGETTYPE.DISPLAYDBS       = 26;
WIDGETTYPE.LINK             = 27;
WIDGETTYPE.BOOL_STATUS      = 28;
WIDGETTYPE.LISTMANAGER      = 29;

var WIDGET = [];

function AddWidget(id, enabled, active, labels, value_texts, zoomable, editable)
{
    WIDGET[id] = {};
    WIDGET[id].type = WIDGETTYPE.OMITTED;
    WIDGET[id].id = id;
    WIDGET[id].enabled = enabled;
    WIDGET[id].active = active;
    WIDGET[id].text = {label: labels, value: value_texts};
    WIDGET[id].zoomable = zoomable;
    WIDGET[id].editable = editable;
    WIDGET[id].forced = true;
    WIDGET[id].show = true;
    WIDGET[id].dirty = 0;
}

function AddSlider(id, enabled, active, labels, value_texts, editable, value_numonly_text, position, preset_default_position, steps, steps_normal, steps_normal_drag, steps_fast)
{
    AddWidget(id, enabled, active, labels, value_texts, false, editable);
    WIDGET[id].type = WIDGETTYPE.SLIDER;
    WIDGET[id].value = position;
    WIDGET[id].text.value_number = value_numonly_text;
    WIDGET[id].preset_default_value = preset_default_position;
    WIDGET[id].steps = steps;
    WIDGET[id].link_nof_bands_to = -2;
    WIDGET[id].dirty_t = 0;
    WIDGET[id].dirty_text = "";
    WIDGET[id].current_slider_pos = 0;
    WIDGET[id].number_slider_pos = 0;
    WIDGET[id].steps_normal = steps_normal;
    WIDGET[id].steps_normal_drag = steps_normal_drag;
    WIDGET[id].steps_fast = steps_fast;
}

function AddBool(id, enabled, active, labels, value_texts, editable, value, switch_type, show_inverted)
{
    AddWidget(id, enabled, active, labels, value_texts, false, editable);
    switch (switch_type)
    {
        case 0:
            WIDGET[id].type = WIDGETTYPE.BOOL_CHECK;
            break;
        case 1:
            WIDGET[id].type = WIDGETTYPE.BOOL_SWITCH;
            break;
        case 2:
            WIDGET[id].type = WIDGETTYPE.BOOL_STATUS;
            break;
    }
    WIDGET[id].value = value;
    WIDGET[id].show_inverted = show_inverted;
}

function AddEnum(id, enabled, active, labels, value_texts, index, options, type_action2)
{
    AddWidget(id, enabled, active, labels, value_texts, false, true);
    WIDGET[id].type = (type_action2) ? WIDGETTYPE.ENUMACTION2 : WIDGETTYPE.ENUM;
    WIDGET[id].value = index;
    WIDGET[id].options = options;
}

function AddEnumPreset(id, enabled, active, labels, value_texts, index, options, type_action2)
{
    AddWidget(id, enabled, active, labels, value_texts, false, true);
    WIDGET[id].type = WIDGETTYPE.ENUMACTION2A;
    WIDGET[id].value = index;
    WIDGET[id].options = options;
    WIDGET[id].dirty_preset = false;
    WIDGET[id].dirty_preset_data = [];
    WIDGET[id].loaded = false;
    WIDGET[id].saved = false;
    WIDGET[id].deleted = false;
}

function AddButton(id, enabled, active, labels, value_texts)
{
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    WIDGET[id].type = WIDGETTYPE.BUTTON;
}

function AddHeader(id, enabled, active, labels, value_texts)
{
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    WIDGET[id].type = WIDGETTYPE.HEADER;
}

function AddString(id, enabled, active, labels, value_texts, editable, is_password, text, max_len)
{
    AddWidget(id, enabled, active, labels, value_texts, false, editable);
    WIDGET[id].type = WIDGETTYPE.STRING;
    WIDGET[id].is_password = is_password;
    WIDGET[id].value = text;
    WIDGET[id].max_len = max_len;
}

function AddHex(id, enabled, active, labels, value_texts, editable, value, digits)
{
    AddWidget(id, enabled, active, labels, value_texts, false, editable);
    WIDGET[id].type = WIDGETTYPE.HEX;
    WIDGET[id].value = value;
    WIDGET[id].max_len = digits;
}

function AddDec(id, enabled, active, labels, value_texts, editable, value, digits)
{
    AddWidget(id, enabled, active, labels, value_texts, false, editable);
    WIDGET[id].type = WIDGETTYPE.DEC;
    WIDGET[id].value = value;
    WIDGET[id].max_len = digits;
}

function AddDisplayOne(id, enabled, active, labels, value_texts, color)
{
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    WIDGET[id].type = WIDGETTYPE.DISPLAYONE;
    WIDGET[id].color = color;
    WIDGET[id].value = {main: -2, extra: -2, overlay: -2, median: -2, color_scheme: -2, error: ""};
    WIDGET[id].align_right = 0;
    WIDGET[id].dbs = 0;
    WIDGET[id].origin = 0;
}

function AddDisplayTwo(id, enabled, active, labels, value_texts, color)
{
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    WIDGET[id].type = WIDGETTYPE.DISPLAYTWO;
    WIDGET[id].color = color;
    WIDGET[id].value = [];
    WIDGET[id].value[0] = {main: -2, extra: -2, overlay: -2, median: -2, color_scheme: -2, gate: -2};
    WIDGET[id].value[1] = {main: -2, extra: -2, overlay: -2, median: -2, color_scheme: -2, gate: -2};    WIDGET[id].value_average = {main: -2, extra: -2, overlay: -2, median: -2, color_scheme: -2, gate: -2};
    WIDGET[id].align_right = 0;
    WIDGET[id].origin = 0;
    WIDGET[id].dbs = 0;
}

function AddDisplayDbs(id, enabled, active, range, top)
{
    WIDGET[id] = {};
    WIDGET[id].id = id;
    WIDGET[id].enabled = enabled;
    WIDGET[id].active = active;
    WIDGET[id].type = WIDGETTYPE.DISPLAYDBS;
    WIDGET[id].range = range;
    WIDGET[id].top = top;
}

function AddLink(id, enabled, active, labels, value_texts, url, is_upload)
{
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    WIDGET[id].type = WIDGETTYPE.LINK;
    WIDGET[id].url = url;
    WIDGET[id].is_upload = is_upload;
}

function AddListManager(id, enabled, active, labels, value_texts, value, min, max)
{
    AddWidget(id, enabled, active, labels, value_texts, false, true);
    WIDGET[id].type = WIDGETTYPE.LISTMANAGER;
    WIDGET[id].value = value;
    WIDGET[id].min = min;
    WIDGET[id].max = max;
}

)JS";

// The buffer itself is one byte longer, because escapeJsString writes a NUL after the last
// character it may use.
constexpr size_t kScriptLimit = 65535;     // characters the script buffer holds at most
constexpr size_t kHelpCopyLimit = 65534;   // help text is copied while the buffer holds fewer
// At most 32,768 characters are left when a parameter starts, so its lines have room for at least
// 65,535 - 32,768 = 32,767 characters. A kind that writes more than that is cut, so raising this
// value shrinks the room for long option lists and help texts.
constexpr size_t kSendAbove = 32768;       // the buffer goes out once a parameter leaves more
constexpr size_t kLineSize = 16500;        // one formatted piece, terminator included
constexpr size_t kHeadSize = 64;
constexpr size_t kListSize = 803;          // four quoted texts, at most 802 characters
constexpr size_t kPartChars = 100;         // of a label or value part before escaping
// Twice kPartChars: escaping turns a character into at most two, so a part of 100 line feeds still
// fits whole.
constexpr int32_t kEscapedPartChars = 200;
constexpr int32_t kTextChars = 16384;      // an escaped text value
constexpr int kVariants = 4;
constexpr int kErrorEntries = 64;
constexpr int kWaveCanvas = 2048;
constexpr int kCanvas = 1024;
constexpr int kSpectrumCanvas = 64;

// The words go into the script unquoted, as JavaScript's own boolean literals.
const char* word(bool b) { return b ? "true" : "false"; }

// Held to 0 .. 1; NaN gives 0.
float unitRange(float x) {
    // Without this test NaN would come out as 1: comparisons with NaN are false, so std::min(1.0f,
    // x) returns its first argument.
    if (std::isnan(x)) {
        return 0.0f;
    }
    return std::max(0.0f, std::min(1.0f, x));
}

// The script of one request: fixed-size buffers, allocated once per request.
class ScriptWriter {
public:
    explicit ScriptWriter(http::ResponseWriter& out) : out(out) {}

    void append(const char* text, size_t n) {
        // What exceeds the room is dropped silently: with fill at 65,530, a text of 10 characters
        // loses its last 5. As fill never passes kScriptLimit, the unsigned subtraction cannot
        // wrap.
        n = std::min(n, kScriptLimit - fill);
        std::memcpy(script + fill, text, n);
        fill += n;
    }
    void append(const char* text) { append(text, std::strlen(text)); }

    // A piece formatted into the line buffer (cut at 16,499 characters), then appended.
    __attribute__((format(printf, 2, 3))) void appendf(const char* format, ...) {
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        // vsnprintf returns the length the whole text would have had, not what it stored. A piece
        // of 20,000 characters returns 20,000 while the line holds 16,499, so without the minimum
        // append would read past the line buffer. A negative result is a formatting error and
        // appends nothing.
        if (n > 0) {
            append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
        }
    }

    // text escaped for a string literal straight into the room left in the buffer.
    void appendEscaped(const char* text) {
        // The text does not pass through the line buffer, so kLineSize does not limit it.
        // Measuring from the old end counts just the new characters, without those of a pair that
        // did not fit. With a full buffer the size is 0, only the NUL is written and fill stays as
        // it is.
        char* at = script + fill;
        escapeJsString(text, at, static_cast<int32_t>(kScriptLimit - fill));
        fill += std::strlen(at);
    }

    // A help text: only line feeds and double quotes are escaped.
    void appendHelp(const char* text) {
        // The loop enters with fill at 65,533 at most, which leaves the two places a pair needs: a
        // pair then ends exactly at 65,535, the buffer's limit.
        for (const char* s = text; *s != '\0' && fill < kHelpCopyLimit; ++s) {
            if (*s == '\n' || *s == '"') {
                if (kScriptLimit - fill < 2) {
                    break;
                }
                script[fill++] = '\\';
                script[fill++] = *s == '\n' ? 'n' : '"';
            } else {
                script[fill++] = *s;
            }
        }
    }

    size_t size() const { return fill; }

    // Emptying the buffer just resets fill, and the next parameter writes over the old bytes. An
    // empty buffer sends nothing, so the closing call in writeObjectsJs needs no test of its own.
    void send() {
        if (fill > 0) {
            out.sendBytes(script, fill);
            fill = 0;
        }
    }

    // The escape buffer of a text value, 16,384 characters and the terminator.
    char* textBuffer() { return text; }

private:
    // Borrowed, not owned: the response has to outlive the writer.
    http::ResponseWriter& out;
    // Characters in use, from 0 to kScriptLimit. It alone marks the end of the script: append
    // leaves no NUL behind, and the arrays start out uninitialised.
    size_t fill = 0;
    char script[kScriptLimit + 1];
    char line[kLineSize];
    // Kept apart from line, because stringLine passes it as an argument to appendf while that
    // writes into line; vsnprintf must not read from the buffer it fills.
    char text[kTextChars + 1];
};

// What every kind's line of one parameter starts from.
struct WidgetPieces {
    char head[kHeadSize];       // id, enabled word, active word
    // Used for links alone (kind 53), which therefore show as enabled and active whatever the
    // parameter's state.
    char fixedHead[kHeadSize];  // id, "true", "true"
    // The quoted texts with commas between them but without the square brackets, which the format
    // strings add.
    char labels[kListSize];
    char values[kListSize];
};

// Appends one part of a label variant (at most 100 characters of it), escaped, to a list.
void appendPart(char* list, const char* part, size_t n) {
    char raw[kPartChars + 1];
    // The cut comes before the escaping, so it cannot separate a backslash from the character it
    // belongs to. The copy is needed for its terminator: a label part ends at the bar, not at a
    // NUL, and escapeJsString would read on into the value part.
    n = std::min(n, kPartChars);
    std::memcpy(raw, part, n);
    raw[n] = '\0';
    char escaped[kEscapedPartChars + 1];
    escapeJsString(raw, escaped, kEscapedPartChars);
    appendBounded(list, escaped, kListSize);
}

// The four label variants for the client, each split at its first "|" into the label list and the value
// list.
void buildLists(Param& p, int client, WidgetPieces& pieces) {
    // The same pieces serve one parameter after another, so the lists must be emptied here.
    // appendBounded also relies on finding a NUL in the buffer.
    pieces.labels[0] = '\0';
    pieces.values[0] = '\0';
    for (int v = 0; v < kVariants; ++v) {
        // Both lists get an entry for each variant, even when there is no text, so that an index
        // means the same variant in both. The variants "Gain|3 dB", "Gain", null and "" give the
        // labels "Gain","Gain","","" and the values "3 dB","","","".
        appendBounded(pieces.labels, "\"", kListSize);
        appendBounded(pieces.values, "\"", kListSize);
        const char* text = p.labelText(client, v);
        if (text != nullptr && text[0] != '\0') {
            const char* bar = std::strchr(text, '|');
            if (bar == nullptr) {
                appendPart(pieces.labels, text, std::strlen(text));
            } else {
                appendPart(pieces.labels, text, static_cast<size_t>(bar - text));
                // Only the first bar splits: "A|b|c" gives the label A and the value b|c.
                appendPart(pieces.values, bar + 1, std::strlen(bar + 1));
            }
        }
        const char* close = v < kVariants - 1 ? "\"," : "\"";
        appendBounded(pieces.labels, close, kListSize);
        appendBounded(pieces.values, close, kListSize);
    }
}

// AddWidget alone leaves the type at OMITTED. The line is still worth writing: it creates
// WIDGET[id], and a help line that follows would fail in the browser without that object.
void defaultLine(ScriptWriter& w, const WidgetPieces& s) {
    w.appendf("AddWidget(%s,[%s],[%s],false,false); // No info available\n", s.head, s.labels, s.values);
}

// A canvas display: the widget, then its type, background and widest canvas.
void canvasLines(ScriptWriter& w, const WidgetPieces& s, int id, const char* type, int width) {
    // This call has to come first, since the statements after it set properties of the object it
    // creates, and the type replaces the OMITTED that AddWidget put there.
    w.appendf("AddWidget(%s,[%s],[%s],false,false);\n", s.head, s.labels, s.values);
    w.appendf("WIDGET[%d].type = WIDGETTYPE.%s;\nWIDGET[%d].background = \"#808080\";\nWIDGET[%d].canvas_max_width "
              "= %d;\n",
              id, type, id, id, width);
}

void floatSliderLine(ScriptWriter& w, PFloat& f, int client, const WidgetPieces& s) {
    // Besides keeping the slider within its ends, this keeps NaN out of the script: %f would print
    // it as nan, which JavaScript reads as the name of an unknown variable.
    const float position = unitRange(f.position());
    const float preset = unitRange(f.userPosition());
    // Kinds 5 and 7 also come through here and keep these defaults; 3, 4 and 6 ask the parameter
    // for its own step sizes.
    int normal = 1;
    int normalDrag = 1;
    int fast = 10;
    if (f.kind == 3 || f.kind == 4 || f.kind == 6) {
        f.stepSizes(&normal, &normalDrag, &fast);
    }
    const float steps = f.stepCount();
    char number[kEscapedPartChars + 1];
    escapeJsString(f.numberOnlyText(client), number, kEscapedPartChars);
    w.appendf("AddSlider(%s,[%s],[%s],%s,\"%s\",%f,%f,%.1f,%d,%d,%d);\n", s.head, s.labels, s.values,
              word(f.isEditable(client)), number, static_cast<double>(position), static_cast<double>(preset),
              static_cast<double>(steps), normal, normalDrag, fast);
}

void intSliderLine(ScriptWriter& w, PInt& i, int client, const WidgetPieces& s) {
    char number[kEscapedPartChars + 1];
    escapeJsString(i.numberOnlyText(client), number, kEscapedPartChars);
    // The call is written in three pieces that join up in the script buffer, because the middle
    // one depends on the step count.
    w.appendf("AddSlider(%s,[%s],[%s],%s,\"%s\",", s.head, s.labels, s.values, word(i.isEditable(client)), number);
    const float steps = i.stepCount();
    if (steps > 0.0f) {
        w.appendf("%f,%f", static_cast<double>(i.position()), static_cast<double>(i.userPosition()));
    } else {
        // Without steps there is no position to give. The two words hold the places of the
        // position and the preset, so the step arguments behind them do not shift: a count of 0
        // ends the call in undefined,undefined,0.0,1,1,1.
        w.append("undefined,undefined");
    }
    w.appendf(",%.1f,1,1,1);\n", static_cast<double>(steps));
}

void enumLines(ScriptWriter& w, PEnum& e, const WidgetPieces& s) {
    w.appendf("AddEnum(%s,[%s],[%s],%d,[", s.head, s.labels, s.values, e.value());
    // A negative count is taken as 0, and notDetected adds one entry at the end. With 3 options
    // and notDetected set the loop runs to index 3, so optionId, optionLevel and optionLabel have
    // to accept an index equal to optionCount.
    const int entries = std::max(e.optionCount, 0) + (e.notDetected ? 1 : 0);
    for (int i = 0; i < entries; ++i) {
        if (i > 0) {
            w.append(",");
        }
        w.appendf("{v:%d,l:%d,t:\"", e.optionId(i), e.optionLevel(i));
        // Labels and entries are appended one by one, so the whole list may grow longer than a
        // single formatted line.
        w.appendEscaped(e.optionLabel(i));
        w.append("\"}");
    }
    // The last argument makes kind 13 an ENUMACTION2 in the browser; kind 11 stays a plain ENUM.
    w.appendf("],%d);\n", e.kind == 13 ? 1 : 0);
}

// Kinds 16 and 46. The browser's form of the text (empty or masked for a secret), never the value itself.
void stringLine(ScriptWriter& w, TextParam& t, int client, const WidgetPieces& s, bool readOnly) {
    // Kind 46 is never marked as a password field, and its text comes from guiValueText.
    const bool password = !readOnly && t.isPassword();
    char* text = w.textBuffer();
    // The limit counts characters after escaping: of 10,000 line feeds, 8,192 pairs fit.
    escapeJsString(password ? t.browserText(client, "") : t.guiValueText(client), text, kTextChars);
    w.appendf("AddString(%s,[%s],[%s],%s,%s,\"%s\",%d);\n", s.head, s.labels, s.values, word(t.isEditable(client)),
              word(password), text, t.maxTextLength());
}

const ScriptFields& scriptFieldsOf(Param& p) {
    static const ScriptFields defaults;
    // The pointer form of the cast gives null instead of throwing when the object has no
    // ScriptFields part. The caller then gets the shared defaults, which live as long as the
    // program; otherwise the reference points into p and is valid as long as p is.
    const auto* fields = dynamic_cast<const ScriptFields*>(&p);
    return fields != nullptr ? *fields : defaults;
}

// The line (or lines) of one parameter, chosen by its kind. A parameter whose class does not fit its
// kind gets the default line.
void kindLines(ScriptWriter& w, Param& p, int client, const WidgetPieces& s) {
    const int id = p.id;
    // A case that has written its lines must return. Leaving the switch by break leads to the
    // default line, and a second AddWidget for the same id would replace the finished widget with
    // an OMITTED one.
    switch (p.kind) {
        case 2:
            if (auto* b = dynamic_cast<PBool*>(&p)) {
                // AddBool knows the switch types 0, 1 and 2; with another number the widget's type
                // stays OMITTED.
                w.appendf("AddBool(%s,[%s],[%s],%s,%d,%d,%d);\n", s.head, s.labels, s.values,
                          word(p.isEditable(client)), b->value() ? 1 : 0, b->switchType, b->showInverted ? 1 : 0);
                return;
            }
            break;
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
            if (auto* f = dynamic_cast<PFloat*>(&p)) {
                floatSliderLine(w, *f, client, s);
                return;
            }
            break;
        case 8:
            if (auto* i = dynamic_cast<PInt*>(&p)) {
                intSliderLine(w, *i, client, s);
                return;
            }
            break;
        case 9:
        case 10:
            if (auto* i = dynamic_cast<PInt*>(&p)) {
                // Both forms go out as quoted text, since a JavaScript number holds integers
                // exactly only up to 2 to the power of 53. A value of 255 is sent as "ff" or
                // "255"; for hex the cast to unsigned turns -1 into sixteen f digits.
                if (p.kind == 9) {
                    w.appendf("AddHex(%s,[%s],[%s],%s,\"%llx\",%d);\n", s.head, s.labels, s.values,
                              word(p.isEditable(client)), static_cast<unsigned long long>(i->value()),
                              i->digitAllowance);
                } else {
                    w.appendf("AddDec(%s,[%s],[%s],%s,\"%lld\",%d);\n", s.head, s.labels, s.values,
                              word(p.isEditable(client)), i->value(), i->digitAllowance);
                }
                return;
            }
            break;
        case 11:
        case 13:
            if (auto* e = dynamic_cast<PEnum*>(&p)) {
                enumLines(w, *e, s);
                return;
            }
            break;
        case 14:
        case 40:
            w.appendf("AddHeader(%s,[%s],[%s]);\n", s.head, s.labels, s.values);
            return;
        case 16:
        case 46:
            if (auto* t = dynamic_cast<TextParam*>(&p)) {
                stringLine(w, *t, client, s, p.kind == 46);
                return;
            }
            break;
        case 17: {
            // Unlike the kinds above, a failed cast does not lead to the default line here: the
            // widget is written all the same, with is_percentage 0.
            const auto* peq = dynamic_cast<PPeq*>(&p);
            w.appendf("AddWidget(%s,[%s],[%s],false,true);\n", s.head, s.labels, s.values);
            w.appendf("WIDGET[%d].type = WIDGETTYPE.PEQ;\n", id);
            // The line feed after the is_percentage value is what ends that statement for
            // JavaScript. If it were removed, the next assignment would follow on the same line
            // and the script would not parse.
            w.appendf("WIDGET[%d].needs_update = true;\nWIDGET[%d].background = \"#808080\";\nWIDGET[%d].is_percentage "
                      "= %d\nWIDGET[%d].canvas_max_width = %d;\n",
                      id, id, id, peq != nullptr && peq->isPercentage ? 1 : 0, id, kWaveCanvas);
            return;
        }
        case 18:
        case 19:
            // The two formats must take the same arguments in the same order, as they share one
            // argument list.
            w.appendf(p.kind == 18 ? "AddDisplayOne(%s,[%s],[%s],%d);\n" : "AddDisplayTwo(%s,[%s],[%s],%d);\n",
                      s.head, s.labels, s.values, scriptFieldsOf(p).meterColor());
            return;
        case 20:
            // This call carries no label lists: AddDisplayDbs builds its object without AddWidget,
            // so the widget has no text, show or dirty fields.
            w.appendf("AddDisplayDbs(%s,%f,%f);\n", s.head, static_cast<double>(scriptFieldsOf(p).scaleRange()),
                      static_cast<double>(scriptFieldsOf(p).scaleTop()));
            return;
        case 21:
        case 22:
            // The true makes the widget zoomable; no other kind sets it.
            w.appendf("AddWidget(%s,[%s],[%s],true,false);\n", s.head, s.labels, s.values);
            w.appendf("WIDGET[%d].type = WIDGETTYPE.WAVE;\nWIDGET[%d].background = \"#808080\";WIDGET[%d]."
                      "display_seconds = 0;\nWIDGET[%d].canvas_max_width = %d;\n",
                      id, id, id, id, kWaveCanvas);
            return;
        case 23:
            canvasLines(w, s, id, "MPX", kCanvas);
            return;
        case 26:
            canvasLines(w, s, id, "MBBANDS", kCanvas);
            return;
        case 30:
            w.appendf("AddButton(%s,[%s],[%s]);\n", s.head, s.labels, s.values);
            return;
        case 45:
            canvasLines(w, s, id, "RF", kCanvas);
            return;
        case 48:
            canvasLines(w, s, id, "SPECTRUM", kSpectrumCanvas);
            return;
        case 50:
            w.appendf("AddWidget(%s,[%s],[%s],false,true);\n", s.head, s.labels, s.values);
            w.appendf("WIDGET[%d].type = WIDGETTYPE.ARDUNEKOEKERROR;\n", id);
            w.appendf("WIDGET[%d].errors = [];\n", id);
            // This loop is script text and runs in the browser, which fills the 64 entries itself.
            // The errors array has to be assigned before it, and the letter i in these lines is
            // the browser's variable, while the id is printed in as a number.
            w.appendf("for (let i = 0; i < %d; i++) {\n", kErrorEntries);
            w.appendf("  WIDGET[%d].errors[i] = {};\n", id);
            w.appendf("  WIDGET[%d].errors[i].text = \"\";\n", id);
            w.appendf("  WIDGET[%d].errors[i].id = -1;\n", id);
            w.appendf("  WIDGET[%d].errors[i].count = 0;\n", id);
            w.appendf("  WIDGET[%d].errors[i].dirty = 0;\n", id);
            w.append("}\n");
            return;
        case 51:
            canvasLines(w, s, id, "SONMARIXRECEIVER", kCanvas);
            return;
        case 53: {
            // The address goes into a string literal, so it is escaped like every other text.
            const ScriptFields& fields = scriptFieldsOf(p);
            // Room for 800 characters after escaping; a longer address is cut.
            char url[kEscapedPartChars * 4 + 1];
            escapeJsString(fields.linkUrl(), url, static_cast<int32_t>(sizeof url - 1));
            w.appendf("AddLink(%s,[%s],[%s],\"%s\",%s);\n", s.fixedHead, s.labels, s.values, url,
                      word(fields.linkIsUpload()));
            return;
        }
        case 54:
            if (auto* i = dynamic_cast<PInt*>(&p)) {
                // The format's %d takes an int, so the 64-bit values must be narrowed first. The
                // low 32 bits are kept and read as signed: 4,294,967,295 becomes -1, and
                // 4,294,967,301 becomes 5.
                const auto low32 = [](long long v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
                w.appendf("AddListManager(%s,[%s],[%s],%d,%d,%d);\n", s.head, s.labels, s.values, low32(i->value()),
                          low32(i->minimum), low32(i->maximum));
                return;
            }
            break;
        default:
            break;
    }
    // Reached by a kind without a case of its own and by a failed cast, in both cases before
    // anything was written for the parameter.
    defaultLine(w, s);
}

}  // namespace

// The text is static, so the caller may keep the pointer and must not free it.
const char* widgetDeclarations() { return kDeclarations; }

// The server has opened or found the session; the script is built afresh for what this client sees now.
void writeObjectsJs(http::ResponseWriter& out, ParameterModel& model, int64_t key, int clientSlot) {
    // The model's labels and texts are UTF-8 (units such as "µs"), so the reply says so.
    out.sendOkHeader("application/javascript; charset=UTF-8", false);
    out.sendText("var WEBSOCKETS_SUPPORTED = true ;\n\n");
    out.sendText("var GUI_INDEX = \"" + http::guiKeyText(key) + "\";\n\n");
    // Sent directly, past the writer's buffer. sizeof counts the array's closing NUL, which must
    // not get into the script.
    out.sendBytes(kDeclarations, sizeof kDeclarations - 1);

    const HelpTextTable& help = decoderHelpTexts();
    // The writer's arrays take about 98,000 bytes, so it is put on the heap rather than on the
    // stack of the calling thread. The pointer frees it on the early return too.
    auto writer = std::make_unique<ScriptWriter>(out);
    ScriptWriter& w = *writer;
    WidgetPieces pieces;
    for (Param* p : model.params) {
        // Once the connection is broken, what is still in the buffer is dropped and the remaining
        // parameters are not formatted.
        if (out.broken()) {
            return;
        }
        // The id becomes an index of the browser's WIDGET array, so a negative one gets no line.
        if (p == nullptr || p->id < 0 || p->kind == ParamKind::kAlias) {
            continue;
        }
        // A button the client may not press is shown disabled.
        const bool enabled = p->enabled && (p->kind != ParamKind::kButton || p->isEditable(clientSlot));
        // With an id of 0 or more the head takes at most 22 characters (ten digits, two commas,
        // twice "false"), well within its 64 bytes.
        std::snprintf(pieces.head, sizeof pieces.head, "%d,%s,%s", p->id, word(enabled),
                      word(p->isActiveForClient(clientSlot)));
        std::snprintf(pieces.fixedHead, sizeof pieces.fixedHead, "%d,true,true", p->id);
        // The lists have to be complete before kindLines, which prints them as they are.
        buildLists(*p, clientSlot, pieces);
        kindLines(w, *p, clientSlot, pieces);
        // Help comes after the widget's own lines, because it sets a property of the object they
        // create.
        if (offersHelp(help, p->id)) {
            w.appendf("WIDGET[%d].help = \"", p->id);
            w.appendHelp(helpTextFor(help, p->id));
            w.append("\";\n");
        }
        // Tested between parameters, not between pieces, so a parameter's lines have to fit the
        // buffer together.
        if (w.size() > kSendAbove) {
            w.send();
        }
    }
    // Sends the rest, which is the whole widget part when the script stayed small.
    w.send();
}

}  // namespace web
