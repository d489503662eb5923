/*
 * Writes a settings page whose controls are script calls: the browser builds each one by running
 * document.write on a BoxIn, a widget expression and a BoxOut. writeSettingsPage walks the entries
 * of the session's page twice with the same walker, first to add up the column units that the
 * style sheet and the widget code need, then to write breaks, headings and widgets in order.
 * SettingsFrame carries the open divs from entry to entry, so the order of its closing calls
 * matters. A connection that breaks ends either walk and leaves the page unfinished.
 */
#include "web/ClassicSettings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "http/GuiSessions.h"
#include "params/IdName.h"
#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/PStructure.h"
#include "params/ParameterModel.h"
#include "web/ClassicOutput.h"
#include "web/ClassicSkin.h"
#include "web/ClassicTree.h"

namespace web {

namespace {

// Characters of a label's value format that are kept, counted before escaping.
constexpr size_t kFormatLimit = 32;
constexpr size_t kValueLimit = 8192;    // an escaped string value, or one option with its tags
constexpr size_t kCallLimit = 32767;    // a whole widget call
constexpr long long kMaxColumnWidth = 400;  // pixels per column unit

// How a kind is drawn: its label (the parameter's own or the fixed " | "), the builder call, the box
// style and the text alignment BoxIn takes.
enum class Widget { Fixed, Bool, Slider, Hex, Dec, Enum, String, Display, Button, Heading, Unknown };

// One row of the kind table. With ownLabel false the label is " | ", which splitLabel turns into a
// title and a format of one space each, and the parameter's own text is not asked for.
struct KindRow {
    Widget widget;
    bool ownLabel;
    const char* style;
    int textAlign;
};

// Chooses by the kind number alone. widgetCall casts the parameter to a class according to the
// widget named here, so a kind may only stand under a widget whose class its parameters really
// have.
KindRow rowOf(int kind) {
    switch (kind) {
        case 1: return {Widget::Fixed, false, "panel2", 0};
        case 2: return {Widget::Bool, true, "panel2", 2};
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8: return {Widget::Slider, true, "panel2", -2};
        case 9: return {Widget::Hex, true, "panel2", 0};
        case 10: return {Widget::Dec, true, "panel2", 0};
        case 11:
        case 12:
        case 13:
        case 49: return {Widget::Enum, true, "panel2", -1};
        case 16: return {Widget::String, true, "panel2", -1};
        case 17:
        case 18:
        case 19:
        case 21:
        case 22:
        case 23:
        case 24:
        case 25:
        case 26:
        case 27:
        case 28:
        case 31:
        case 32:
        case 45:
        case 48:
        case 51: return {Widget::Display, false, "panel2", 0};
        case 30: return {Widget::Button, true, "panel2", 3};
        case 40: return {Widget::Heading, true, "closed", 0};
        case 54: return {Widget::Unknown, true, "empty", 0};
        // Everything else, the alias kind 53 included (nothing builds one), has no widget of its own.
        default: return {Widget::Unknown, false, "empty", 0};
    }
}

// Kinds that the settings frame hands to the widget writer.
bool hasWidget(int kind) {
    // Kind 40 is absent although rowOf has a row for it: headings reach writeClassicWidget through
    // writeHeading. A kind that is neither listed here nor handled by its own branch in
    // writeSettingsPage writes nothing.
    return (kind >= 1 && kind <= 13) || (kind >= 16 && kind <= 19) || (kind >= 21 && kind <= 28) ||
           (kind >= 30 && kind <= 32) || kind == 45 || kind == 48 || kind == 49 || kind == 51 || kind == 53 ||
           kind == 54;
}

// The limit applies to the escaped text: of a text made of quotes alone, 8192 / 5 = 1638 quotes
// are kept.
std::string scriptText(std::string_view text, size_t limit) {
    std::string out;
    appendClassicEscaped(out, text, limit, true);
    return out;
}

// The label split at its first bar: the whole title before it, the value format after it (further bars
// left out). A label without a bar is all title; that is reported, as every label of a widget should have
// one.
void splitLabel(const char* label, std::string& name, std::string& format) {
    // A null label counts as an empty one, so it is reported as well and gives an empty title and
    // format.
    const std::string_view text = label != nullptr ? label : "";
    const size_t bar = text.find('|');
    if (bar == std::string_view::npos) {
        std::fprintf(stderr, "Missing split in entry \"%s\"\n", std::string(text).c_str());
        name = text;
        format.clear();
        return;
    }
    // "Gain|%d|dB" gives the title "Gain" and the format "%ddB".
    name = text.substr(0, bar);
    format.clear();
    for (const char c : text.substr(bar + 1)) {
        if (c != '|' && format.size() < kFormatLimit) {
            format += c;
        }
    }
}

// A number the browser's script can read: NaN and infinities would end the page's script.
double scriptNumber(float v) { return std::isfinite(v) ? static_cast<double>(v) : 0.0; }

// Appends the option elements of an enumeration to its call, whole options only and while the call
// stays within its limit, so that the call can always be closed.
void appendEnumOptions(std::string& call, PEnum& e) {
    // An undetected value adds one option behind the real ones and selects it. With 3 options the
    // count is 4, the selected index 3, and entry 3 carries undetectedLabel and kNoOption.
    const int count = e.optionCount + (e.notDetected ? 1 : 0);
    // The current value is a position in the list, compared with i below; the browser gets the
    // option's id instead, which may be a different number.
    const int selected = e.notDetected ? e.optionCount : e.values[ValueParam<int>::kCurrent];
    static constexpr std::string_view kClose = "</option>";
    for (int i = 0; i < count; ++i) {
        const bool extra = e.optionCount == 0 || (e.notDetected && i == e.optionCount);
        const std::string_view text = extra ? std::string_view(e.undetectedLabel) : e.options[i].label;
        std::string entry;
        if (e.kind == 13 && text.empty()) {
            // For kind 13 an empty label gives an option without a value and without the selected
            // mark.
            entry = "<option>";
        } else {
            char head[64];
            std::snprintf(head, sizeof head, "<option value=\"%d\"%s>", extra ? PEnum::kNoOption : e.options[i].id,
                          i == selected ? " selected" : "");
            entry = head;
        }
        // Leaves room for the tags, so that an entry stays below kValueLimit: after <option
        // value="5"> (18 characters) the label gets 8192 - 1 - 18 - 9 = 8164. Limiting the
        // finished entry instead could cut the closing tag.
        appendClassicEscaped(entry, text, kValueLimit - 1 - entry.size() - kClose.size(), true);
        entry += kClose;
        // The 2 is the room for the closing quote and bracket that widgetCall appends. The first
        // option that does not fit ends the list; shorter ones after it are not tried.
        if (call.size() + entry.size() + 2 > kCallLimit) {
            return;
        }
        call += entry;
    }
}

// Returns the script expression that stands between BoxIn and BoxOut. name and format must arrive
// escaped, because they are pasted between quotes as they are, and row must be rowOf(param.kind),
// because the casts rely on it.
std::string widgetCall(Param& param, const KindRow& row, int slot, const std::string& name,
                       const std::string& format) {
    // Holds only numbers and short fixed words. Titles, formats and values are joined as strings,
    // so this size never cuts them.
    char head[160];
    switch (row.widget) {
        case Widget::Fixed: return "''";
        case Widget::Bool: {
            auto& b = static_cast<PBool&>(param);
            const bool value = b.value();
            // The picture follows showInverted, the number in the call does not: a true value with
            // showInverted set is drawn "off", yet the second argument is 0, the opposite of the
            // raw value.
            std::string state = value != b.showInverted ? "on" : "off";
            if (!param.enabled) {
                state += "-disabled";
            }
            std::snprintf(head, sizeof head, "WidgetBool(%d, %d, '%s', \"", param.id, value ? 0 : 1, state.c_str());
            return head + name + "\", " + (b.showInverted ? "1" : "0") + ")";
        }
        case Widget::Slider: {
            // Goes down to the concrete class and then up to its slider part, since the two
            // classes need not hold that part at the same place. A slider kind other than kInt is
            // taken for a PFloat.
            ParamSlider& s = param.kind == ParamKind::kInt ? static_cast<ParamSlider&>(static_cast<PInt&>(param))
                                                           : static_cast<ParamSlider&>(static_cast<PFloat&>(param));
            const float steps = s.stepCount();
            // The step is a fraction of the whole travel: 4 steps give 0.25. A zero, negative,
            // infinite or NaN count gives 0, so no unreadable number gets into the script.
            const float step = steps > 0.0f && std::isfinite(steps) ? 1.0f / steps : 0.0f;
            std::snprintf(head, sizeof head, "WidgetSlider(%d, %f, %f, '", param.id, scriptNumber(s.position()),
                          static_cast<double>(step));
            return head + format + "', '" + name + "', " + (param.enabled ? "1" : "0") + ")";
        }
        case Widget::Hex:
        case Widget::Dec: {
            auto& n = static_cast<PInt&>(param);
            const long long value = n.value();
            if (row.widget == Widget::Hex) {
                // At least four digits: 255 becomes 00FF. A negative value is printed as its
                // 64-bit pattern, so -1 becomes sixteen F.
                std::snprintf(head, sizeof head, "WidgetHex(%d, '%04llX', %d)", param.id,
                              static_cast<unsigned long long>(value), n.digitAllowance);
            } else {
                std::snprintf(head, sizeof head, "WidgetDec(%d, '%lld', %d)", param.id, value, n.digitAllowance);
            }
            return head;
        }
        case Widget::Enum: {
            std::snprintf(head, sizeof head, "WidgetEnum(%d, '", param.id);
            std::string call = head;
            appendEnumOptions(call, static_cast<PEnum&>(param));
            return call + "')";
        }
        case Widget::String: {
            // The text is asked for by client slot, so two sessions may be shown different texts
            // for one parameter.
            const std::string shown = scriptText(static_cast<PString&>(param).browserText(slot, ""), kValueLimit);
            // The key box's text is what the decoder says of the last text sent from it.
            if (param.id == NOSAVEPARAM_Qelv_Hash) {
                std::snprintf(head, sizeof head, "WidgetKeyString(%d, '", param.id);
                return head + shown + "')";
            }
            // Both formats take the same single number, so only the function called in the browser
            // depends on whether the text can be edited.
            std::snprintf(head, sizeof head, param.isEditable(-1) ? "WidgetString(%d, '" : "WidgetReadout(%d, '",
                          param.id);
            return head + shown + "')";
        }
        case Widget::Display: std::snprintf(head, sizeof head, "Html5(%d)", param.id); return head;
        case Widget::Button: std::snprintf(head, sizeof head, "WidgetClickableButton(%d)", param.id); return head;
        case Widget::Heading: std::snprintf(head, sizeof head, "WidgetOpenButton(%d, 0)", param.id); return head;
        case Widget::Unknown: break;
    }
    // The closing quote of the string is part of head; the opening one is added on return. Kind 54
    // with the format "x" gives 'x Unknown type 54'.
    std::snprintf(head, sizeof head, " Unknown type %d'", param.kind);
    return "'" + format + head;
}

// The divs of one settings frame that are still open.
struct SettingsFrame {
    // key and slot belong to the same client: visibility and labels are asked for by slot, while
    // writeClassicWidget takes the key and looks the slot up again.
    ClassicOutput& out;
    ParameterModel& model;
    http::GuiSessions& sessions;
    int64_t key;
    int slot;
    bool columnOpen = false;
    bool headingOpen = false;
    // Stands for two nested divs, the filter container and its content, which are closed together.
    bool filterOpen = false;
    // True until the first column is opened. A heading that comes before any column break then
    // opens a one-unit column for itself, and a first column break knows that it has nothing to
    // close.
    bool firstColumnPending = true;

    // Does nothing when no heading is open, so callers need not check. The container lies inside a
    // column and has to be closed before it.
    void closeHeadingContainer() {
        if (headingOpen) {
            headingOpen = false;
            out.put("</div>\n");
            out.put("<div class=\"hr-empty-space-below\"></div>\n");
        }
    }

    // Call closeHeadingContainer first: with a heading still open, this end tag would close the
    // heading's div and leave the column open.
    void closeColumn() {
        if (columnOpen) {
            columnOpen = false;
            out.put("</div>\n");
            out.put("<div class=\"column-horizontal-separator\">&nbsp;</div>\n");
        }
    }

    // Does not close an earlier column; writeBreak does that before it calls this.
    void openColumn(int columns) {
        out.format("<div class=\"column-%d-cols\">", columns);
        columnOpen = true;
        firstColumnPending = false;
    }

    // Calls visit(entry, parameter) for each entry of the page the client sees, in order: from the entry
    // after the page up to the next page entry. An alias stands for the parameter it names (in the
    // sizing pass only when that one is shown too). False when the connection broke on the way.
    template <typename Visit>
    bool walkPage(const PSubLevel* page, bool sizing, Visit visit) {
        // Without a page nothing is visited, and the result tells only whether the connection
        // still stands.
        if (page == nullptr) {
            return !out.broken();
        }
        // model.index gives the position of the page's own entry, so the walk starts one behind
        // it.
        for (size_t i = static_cast<size_t>(model.index[page->id]) + 1; i < model.params.size(); ++i) {
            if (out.broken()) {
                return false;
            }
            Param* entry = model.params[i];
            if (entry == nullptr) {
                continue;
            }
            // Tested before the visibility check, so that a hidden page ends the walk too.
            // Otherwise the entries of that hidden page would appear on this one.
            if (entry->kind == ParamKind::kSubLevel) {
                break;
            }
            if (!entry->isShownForClient(slot)) {
                continue;
            }
            // An alias carries the id of the parameter it names. The visitor gets both: the target
            // for its value and label, the entry for the widths set at this place.
            Param* target = entry->kind == ParamKind::kAlias ? model.getParam(entry->id) : entry;
            if (target == nullptr || (sizing && target != entry && !target->isShownForClient(slot))) {
                continue;
            }
            visit(*entry, *target);
        }
        return !out.broken();
    }

    // Leaves the heading's open container without its end tag, so that the entries that follow
    // land inside it. The next heading, a column break or the end of the page closes it.
    void writeHeading(PHr& heading) {
        if (firstColumnPending) {
            openColumn(1);
        }
        const char* label = heading.labelText(slot, 0);
        std::string_view title = label != nullptr ? label : "";
        // Must run before headingOpen is set again, or it would close a container that is not
        // written yet.
        closeHeadingContainer();
        headingOpen = true;
        // The heading's label line ends in the bar that separates title and value; the title goes alone.
        if (!title.empty() && title.back() == '|') {
            title.remove_suffix(1);
        }
        std::string text;
        if (heading.collapsible) {
            // A collapsible heading is written twice, closed and open, under ids that share its
            // number; clck_openclose gets the same number. The closed form is complete at once and
            // holds only the heading's widget.
            out.format("<div id=\"hr-closed-%d\" class=\"hr-container-closed\">", heading.id);
            out.put("<div class=\"hr-top\"></div>");
            writeClassicWidget(out, sessions, heading, heading, key);
            out.put("</div>\n");
            out.format("<div id=\"hr-open-%d\" class=\"hr-container-open-%d-cols\">", heading.id, heading.columns);
            out.put("<div class=\"hr-top\">");
            out.format("<div class=\"hr-heading\" onclick=\"clck_openclose(%d);\">&nbsp;", heading.id);
            // The title goes straight into the markup and not into a script string, so backslashes
            // are not doubled.
            appendClassicEscaped(text, title, kValueLimit, false);
            out.put("<B>");
            out.put(text);
            out.put("</B>");
            out.put("</div></div>\n");
        } else {
            out.format("<div id=\"hr-open-%d\" class=\"hr-separatorcontainer\">", heading.id);
            out.put("<div class=\"hr-separatortop\"></div>");
            out.put("<div class=\"hr-separatorheading\">&nbsp;");
            appendClassicEscaped(text, title, kValueLimit, false);
            out.put(text);
            out.put("</div>\n");
        }
        out.put("<div class=\"filter-subcontainer\"></div>\n");
    }

    // Either starts a column or only moves to a new line within the current one. A break for a new
    // column also ends the open heading, because a container cannot span two columns.
    void writeBreak(const PBr& br) {
        if (br.newColumns) {
            if (!firstColumnPending) {
                closeHeadingContainer();
                closeColumn();
            }
            openColumn(br.columns);
        } else {
            out.put(br.plainNewLine ? "<div class=\"br-jumptonewline\"></div>"
                                    : "<div class=\"br-jumptonewline-emptyspace\"></div>");
        }
    }
};

// A page that holds nothing of its own (the top page) would be an empty frame: it names its pages instead,
// each a link that opens the page in both frames, as the index frame's links do.
void writeSubPageLinks(ClassicOutput& out, ParameterModel& model, PSubLevel& page, int32_t frameWidth,
                       int64_t key, int slot) {
    // Collected in a string first, because only the finished loop shows whether there is a link at
    // all; without one nothing is written.
    std::string html = "<div class=\"subpage-list\" style=\"color:#FFFFFF; font-family:Arial, sans-serif; "
                       "font-size:10pt; padding:8px 12px;\"><h1 style=\"font-size:14pt;\">";
    const char* title = page.labelText(slot, 0);
    appendClassicEscaped(html, title != nullptr ? title : "", kValueLimit, false);
    html += "</h1><p>This page holds no settings of its own. Its pages:</p><ul>";
    int links = 0;
    int cursor = -1;
    for (PSubLevel* child = nextSubLevel(model, page.id, page.id, cursor); child != nullptr;
         child = nextSubLevel(model, page.id, child->id, cursor)) {
        // Hidden pages are skipped but still serve as the starting point for the next search, as
        // the loop steps on from child->id.
        if (!child->isShownForClient(slot)) {
            continue;
        }
        char link[256];
        // The width after the comma is what writeClassicPage reads back for the next page, so the
        // layout keeps the frame's width from link to link. A negative width is sent as 0, which
        // selects the default column width.
        std::snprintf(link, sizeof link,
                      "<li><a style=\"color:#FFFFFF;\" href=\"../right/%d,%d?%s\" "
                      "onclick=\"parent.left.location='../left/%d?%s';\">",
                      child->id, std::max<int32_t>(frameWidth, 0), http::guiKeyText(key).c_str(), child->id,
                      http::guiKeyText(key).c_str());
        html += link;
        const char* label = child->labelText(slot, 0);
        appendClassicEscaped(html, label != nullptr ? label : "", kValueLimit, false);
        html += "</a></li>";
        ++links;
    }
    html += "</ul></div>\n";
    if (links > 0) {
        out.put(html);
    }
}

}  // namespace

// Writes one control as a script element. param gives the label, value and state, entry only the
// widths; they differ when an alias stands for param.
void writeClassicWidget(ClassicOutput& out, http::GuiSessions& sessions, Param& param, const Param& entry,
                        int64_t sessionKey) {
    const int slot = classicClientSlot(sessions, sessionKey);
    // A key that names no session writes nothing at all, as there is no client whose texts could
    // be shown.
    if (slot < 0) {
        return;
    }
    const KindRow row = rowOf(param.kind);
    std::string name;
    std::string format;
    splitLabel(row.ownLabel ? param.labelText(slot, 0) : " | ", name, format);
    // Escaping follows the split, because the character limit in splitLabel could otherwise cut an
    // escape in half.
    name = scriptText(name, kValueLimit);
    format = scriptText(format, kValueLimit);
    const std::string call = widgetCall(param, row, slot, name, format);
    char tail[128];
    // Starts with the quote that ends the title opened in BoxIn. A negative width on the entry
    // means that the parameter's own applies: -1 over 3 gives 3, while 0 counts as set.
    std::snprintf(tail, sizeof tail, "\", %d, '%s', false, %d, %d)", row.textAlign,
                  param.enabled ? "enabled" : "disabled", entry.width >= 0 ? entry.width : param.width,
                  entry.secondWidth >= 0 ? entry.secondWidth : param.secondWidth);
    // A display with id 7 ends up as BoxIn(7, 'panel2', " ", 0, 'enabled', false, 3, 0) + Html5(7)
    // + BoxOut().
    out.put("<script type=\"text/javascript\">document.write(");
    out.format("BoxIn(%d, '%s', \"", param.id, row.style);
    out.put(name);
    out.put(tail);
    out.put(" + ");
    out.put(call);
    out.put(" + ");
    out.put("BoxOut()");
    out.put(");</script>");
}

// clientSlot must be the slot of sessionKey. A frameWidth of 0 or less means that the width is not
// known.
void writeSettingsPage(ClassicOutput& out, ParameterModel& model, http::GuiSessions& sessions, int32_t frameWidth,
                       int64_t sessionKey, int clientSlot) {
    SettingsFrame frame{out, model, sessions, sessionKey, clientSlot};
    // Read once, so that both walks cover the same page even if the session's selection changes in
    // between.
    const PSubLevel* page = classicPage(model, sessions.classicPageId(sessionKey));

    out.put("<div class=\"filter-container\">");
    out.put("<div class=\"filter-content\">");
    frame.filterOpen = true;

    // The head sizes the columns before any widget is written: per column the units of its widest
    // heading, and a pixel allowance (the heading's own pixel width, at least the column's units).
    long long columnUnits = 0;
    long long pixelAllowance = 0;
    long long columnMax = 0;
    long long columnAllowance = 0;
    const bool sized = frame.walkPage(page, true, [&](Param& entry, Param& target) {
        (void)entry;
        // Any break ends a group, one that only starts a new line included. Headings of 1 and 2
        // units, a break and a heading of 1 unit give 2 + 1 = 3 units.
        if (target.kind == ParamKind::kBreak) {
            columnUnits += columnMax;
            pixelAllowance += columnAllowance;
            columnMax = 0;
            columnAllowance = 0;
        } else if (target.kind == ParamKind::kHeading) {
            columnMax = std::max<long long>(columnMax, static_cast<PHr&>(target).columns);
            columnAllowance = std::max<long long>(target.pixelWidth, columnMax);
        }
    });
    if (!sized) {
        return;
    }
    // No break follows the last group, so its share is added here.
    columnUnits += columnMax;
    pixelAllowance += columnAllowance;

    ClassicLayout layout;
    if (frameWidth <= 0) {
        layout.columnWidth = ClassicLayout::kDefaultColumnWidth;
    } else {
        // With a frame of 1000, 3 units and an allowance of 6 the width is (1000 - 27 - 6) / 3 =
        // 322. A page without headings has 0 units; the divisor 1 avoids a division by zero, and a
        // frame of 800 then ends at the upper bound of 400.
        const long long w = (frameWidth - 9 * columnUnits - pixelAllowance) / std::max<long long>(columnUnits, 1);
        layout.columnWidth = static_cast<int32_t>(std::clamp<long long>(w, INT32_MIN, kMaxColumnWidth));
    }
    // The sums are kept in 64 bits and are held at the bounds of int32_t here instead of wrapping
    // around.
    const auto clampInt = [](long long v) {
        return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
    };

    out.put("<HTML>\n");
    out.put("<HEAD>\n");
    out.put("<TITLE>Ardune Sonmarix Decoder settings overview</TITLE>\n");
    writeClassicStyleSheet(out, layout);
    writeClassicWidgetCode(out, layout, clampInt(columnUnits), clampInt(pixelAllowance), sessionKey);
    out.put("</HEAD>\n");
    out.put("<BODY bgcolor=#102030 ontouchmove=\"if (block_slide) {event.preventDefault(); return false;}\" "
            "onmouseup=\"mouse_up_old();\" onresize=\"slider_place_all();\" oncontextmenu=\"return false;\">\n");
    out.put("<img border=1 src=\"/image/web__s.gif\" width=776 height=1><BR> <!-- demand minimum width 7x54*2 + 20 "
            "-->\n");
    out.put("\n");
    out.put("<!-- -------------------------------------------------------- -->\n");
    out.put("<!--                                                          -->\n");
    out.put("<!--                    Generated code                        -->\n");
    out.put("<!--                                                          -->\n");
    out.put("<!-- -------------------------------------------------------- -->\n");

    // Counts visited entries, even those that write nothing, so a page with a single break is not
    // treated as empty.
    int entriesShown = 0;
    const bool written = frame.walkPage(page, false, [&](Param& entry, Param& target) {
        ++entriesShown;
        if (target.kind == ParamKind::kBreak) {
            frame.writeBreak(static_cast<PBr&>(target));
        } else if (target.kind == ParamKind::kHeading) {
            frame.writeHeading(static_cast<PHr&>(target));
        } else if (hasWidget(target.kind)) {
            writeClassicWidget(out, sessions, target, entry, sessionKey);
        } else if (target.kind == ParamKind::kErrorList) {
            // The notifications an operator must see; the page's script fills the list and keeps it current.
            out.format("<script type=\"text/javascript\">document.write(WidgetErrorList(%d));</script>", target.id);
        }
    });
    if (!written) {
        return;
    }
    // page is held as const, so it is looked up again by its id to get the modifiable form that
    // writeSubPageLinks takes.
    if (entriesShown == 0 && page != nullptr) {
        writeSubPageLinks(out, model, *classicPage(model, page->id), frameWidth, sessionKey, clientSlot);
    }
    // The end tags go from the inside out: heading, column, then the filter divs opened at the
    // very start.
    frame.closeHeadingContainer();
    frame.closeColumn();
    if (frame.filterOpen) {
        frame.filterOpen = false;
        out.put("</div></div>\n");
    }
    out.put("</BODY>\n");
    out.put("</HTML>\n");
}

}  // namespace web
