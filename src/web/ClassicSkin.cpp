/*
 * Writes the style block and the scripts of the classic page. The style sheet comes first: it
 * settles the column width, box height and inset in the ClassicLayout it is given, and the widget
 * code then puts the same numbers into the script function BoxIn, so boxes and columns agree. In
 * the browser the builder functions return mark-up whose element ids carry fixed prefixes and
 * store start values in tables keyed by parameter id. The refresh functions and input handlers
 * find their elements and values through those prefixes and tables, and new values leave through
 * clck, which calls on_receive.
 */
#include "web/ClassicSkin.h"

#include "http/GuiSessions.h"

#include <string>

#include "model/StateNames.h"
#include "web/ClassicOutput.h"

namespace web {

namespace {

// The route of the classic skin's files.
constexpr const char* kImageRoute = "/image/";

// Each banner string is a complete HTML comment with its own newline, so the lines can be put in
// any order without opening or closing anything across lines.
constexpr const char* kBannerRule = "<!-- -------------------------------------------------------- -->\n";
constexpr const char* kBannerBlank = "<!--                                                          -->\n";

// middle is put out unchanged, so it must be a whole comment line, marks and newline included,
// like the two constants. Text without the marks would become page content, and in the head that
// makes the browser start the body early.
void writeBanner(ClassicOutput& out, const char* middle) {
    out.put(kBannerRule);
    out.put(kBannerBlank);
    out.put(middle);
    out.put(kBannerBlank);
    out.put(kBannerRule);
}

// The builders return the mark-up of one widget; the page's inline scripts concatenate BoxIn, one
// builder and BoxOut and hand the result to document.write. Arguments go in as given: the server
// escapes every text it passes.
constexpr const char* kBoxInHead = R"JS(    function BoxIn(id, style, text, textalign, enabled, half_height, width_prc, height_prc) {
      var w, h, s;
)JS";

// Starts in the middle of BoxIn, after w and h have been set. BoxIn leaves three div elements open
// (box, external_ and content_), and BoxOut closes exactly these three, so a div added to one
// needs its partner in the other. textalign picks the caption: -1 left, 2 a caption that toggles,
// 3 one that presses, -2 hidden, other values centred. Hex, decimal and enum fields take the id
// prefix slider_ as the slider does, because clck_slider reads its value from that id.
// WidgetSlider takes value as a fraction: 0.25 draws a bar 25% wide.
constexpr const char* kBuilders = R"JS(      s = '<div class="' + (half_height ? 'box' + '-half' : 'box') + '" width="' + w + '" style="width:' + w +
          '; height:' + h + ';">';
      s += '<div id="external_' + id + '" class="' + enabled + '">';
      s += '<div class="box-background"><img id="bg_' + id + '" src="' + img_base_url + 'web__widget_' + style +
           '.png" class="box-background-image"></div>';
      if (textalign == -1) {
        s += '<div class="box-text-left"';
      } else if (textalign == 2) {
        s += '<div class="box-text-checkbox" onclick="checkbox_click(event, ' + id + ');"';
      } else if (textalign == 3) {
        s += '<div class="box-text-button" onclick="button_click(event, ' + id + ');"';
      } else {
        s += '<div class="box-text"';
      }
      if (half_height || textalign == -2) {
        s += ' style="visibility: hidden;"';
      }
      s += '>' + text + '</div>';
      s += '<div class="content" id="content_' + id + '"' + (half_height ? ' style="top:-20px;"' : '') + '>';
      return s;
    }

    function BoxOut() {
      return '</div></div></div>';
    }

    function Html5(id) {
      return '<canvas id="' + id + '" style="left:10%; top:5%; width:90%; height:90%;"></canvas>';
    }

    function WidgetBool(id, value, style, text, show_inverted) {
      var a = ' class="content-checkbox-gui" onclick="checkbox_click(event, ' + id + ');"';
      var img = '/image/web__widget_' + style;
      v[id] = value;
      v_invert[id] = show_inverted;
      return '<div class="oldstyle" id="' + id + '"><table cellpadding=0 cellspacing=0 border=0><tr>' +
             '<td width=8><img src="' + img_empty + '" width="8"' + a + '></td>' +
             '<td width=4><img id="button_' + id + '_L" src="' + img + '_L.png" width="4" height="40"' + a + '></td>' +
             '<td width="100%"><img id="button_' + id + '_M" src="' + img + '_M.png" width="100%" height="40"' + a +
             '></td>' +
             '<td width=31><img id="button_' + id + '_R" src="' + img + '_R.png" width="31" height="40"' + a + '></td>' +
             '<td width=8><img src="' + img_empty + '" width="8"' + a + '></td>' +
             '</tr></table></div>';
    }

    function WidgetClickableButton(id) {
      var a = ' class="content-button-gui" onclick="button_click(event, ' + id + ');"';
      v[id] = 0;
      return '<div class="oldstyle" id="' + id + '"><table cellpadding=0 cellspacing=0 border=0><tr>' +
             '<td width=8><img src="' + img_empty + '" width="8"' + a + '></td>' +
             '<td width=4><img id="button_' + id + '_L" src="/image/web__button_L.png" width="4" height="40"' + a +
             '></td>' +
             '<td width="100%"><img id="button_' + id + '_M" src="/image/web__button_M.png" width="100%" height="40"' +
             a + '></td>' +
             '<td width=31><img id="button_' + id + '_R" src="/image/web__button_R.png" width="4" height="40"' + a +
             '></td>' +
             '<td width=8><img src="' + img_empty + '" width="8"' + a + '></td>' +
             '</tr></table></div>';
    }

    function WidgetOpenButton(id) {
      return '<img id="img_hropen_' + id + '" src="' + img_empty + '" onclick="clck_openclose(' + id +
             ');" class="content-checkbox-gui">';
    }

    function WidgetSlider(id, value, stepsize, txt, title, enabled) {
      v[id] = value;
      v_step[id] = stepsize;
      return '<div class="oldstyle" id="' + id + '"><div class="content-slider"><div class="content-slider-gui">' +
             '<img src="' + (enabled ? img_sliderbar : img_sliderbar_disabled) + '" id="sliderbar_' + id +
             '" width="' + (value * 100) + '%" class="content-slider-gui-bar">' +
             '<img src="' + (enabled ? img_sliderback : img_sliderback_disabled) + '" id="sliderback_' + id +
             '" class="content-slider-gui-back"></div>' +
             '<img src="' + img_empty + '" id="slider_' + id +
             '" onmousedown="mouse_down_old(event, ' + id + '); return false;"' +
             ' onmousemove="slider_drag(event, ' + id + '); return false;"' +
             ' ontouchstart="block_slide=true;" ontouchend="block_slide=false;"' +
             ' ontouchmove="touch_move_old(event, ' + id + '); return false;"' +
             ' onclick="slider_click(event, ' + id + ');" class="content-slider-capture"></div>' +
             '<div id="text_value_' + id + '" class="content-slider-value-text">' + txt + '</div>' +
             '<div id="text_title_' + id + '" class="content-slider-title-text">' + title + '</div></div>';
    }

    // A text the operator cannot change (a status readout): shown whole, on as many lines as it takes,
    // where a text field would cut it at its edge.
    function WidgetReadout(id, value) {
      return '<div class="oldstyle" id="' + id + '"><div class="content-string"><div class="content-string-readout"' +
             ' id="string_' + id + '" role="status">' + value + '</div></div></div>';
    }

    function WidgetString(id, value) {
      return '<div class="oldstyle" id="' + id + '"><div class="content-string"><input type="text"' +
             ' class="content-string-gui" id="string_' + id + '" onchange="clck_string(' + id + ')" value="' +
             value + '"></div></div>';
    }

    // The box that takes a stream key. The decoder sends nothing of its text: what it sends is what it did
    // with the last text sent from the box ("Not taken: ..."), shown below the box until a new text is
    // typed there.
    function WidgetKeyString(id, note) {
      return '<div class="oldstyle" id="' + id + '"><div class="content-string"><input type="text"' +
             ' class="content-string-gui" id="string_' + id + '" onchange="clck_string(' + id + ')" oninput="key_note(' +
             id + ', \'\')" value="" aria-describedby="keynote_' + id + '">' +
             '<div class="content-string-note" id="keynote_' + id + '" role="status">' + note + '</div></div></div>';
    }

    function WidgetHex(id, value, digits) {
      return '<div class="oldstyle" id="' + id + '"><div class="content-hex"><input type="text"' +
             ' class="content-hex-gui" id="slider_' + id + '" onchange="clck_slider(' + id + ')" value="' +
             value + '" maxlength="' + digits + '"></div></div>';
    }

    function WidgetDec(id, value, digits) {
      return '<div class="oldstyle" id="' + id + '"><div class="content-dec"><input type="text"' +
             ' class="content-dec-gui" id="slider_' + id + '" onchange="clck_slider(' + id + ')" value="' +
             value + '" maxlength="' + digits + '"></div></div>';
    }

    function WidgetErrorList(id) {
      return '<div class="oldstyle errorlist" id="' + id + '"><div class="errorlist-title">Notifications</div>' +
             '<div id="errorlist_' + id + '" role="log">No notifications.</div></div>';
    }

    function WidgetEnum(id, options) {
      return '<div class="oldstyle" id="' + id + '"><div class="content-enum"><select class="content-enum-gui"' +
             ' id="slider_' + id + '" onchange="clck_slider(' + id + ')">' + options + '</select></div></div>';
    }
)JS";

// v holds the current value of a widget by parameter id, v_step the step of a slider and v_invert
// whether a checkbox is drawn the other way round. Inversion touches the picture only: with
// v_invert set, a value of 0 is drawn as "on" while v stays 0. Only WidgetSlider fills v_step, so
// slider_place_all can loop over its keys to find the sliders. down_left and down_right tell which
// button is held, and the matching _id variables on which slider it was pressed.
constexpr const char* kGlobals = R"JS(    var down_left = 0;
    var down_right = 0;
    var down_left_id = 0;
    var down_right_id = 0;
    var down_right_motion = 0;
    var down_right_tickdelay = 0;
    var down_right_tickcount = 0;
    var block_slide = 0;
    var v = [];
    var v_invert = [];
    var v_step = [];
    var url_cat = "";
    var url_request_waiting = false;

)JS";

// The refresh functions are called by the GUI script with each update record of a widget; the input
// handlers turn mouse, touch and keyboard input into new values, handed on through clck.
constexpr const char* kBehaviour = R"JS(    function update_old_slider(id, enabled, txt, relative) {
      var e = document.getElementById('text_value_' + id);
      if (e) {
        var words = value_words[id];
        e.innerHTML = (words && enabled == 0) ? value_word_off
                    : (words && /^\d+$/.test(txt) && words[Number(txt)] !== undefined) ? words[Number(txt)] : txt;
      }
      e = document.getElementById('external_' + id);
      if (e) {
        e.className = (enabled == 1) ? 'enabled' : 'disabled';
        var bar = document.getElementById('sliderbar_' + id);
        if (bar) {
          bar.src = (enabled != 0) ? img_sliderbar : img_sliderbar_disabled;
        }
        var back = document.getElementById('sliderback_' + id);
        if (back) {
          back.src = (enabled != 0) ? img_sliderback : img_sliderback_disabled;
        }
      }
      v[id] = relative;
      e = document.getElementById('sliderbar_' + id);
      if (e) {
        e.style.width = (v[id] * 100) + '%';
      }
    }

    function update_old_checkbox(id, enabled, relative) {
      var state = (relative == 0) ? 'off' : 'on';
      if (v_invert[id]) {
        state = (state == 'on') ? 'off' : 'on';
      }
      var suffix = (enabled == 0) ? '-disabled' : '';
      var e = document.getElementById('external_' + id);
      if (e) {
        e.className = (enabled == 1) ? 'enabled' : 'disabled';
      }
      var parts = ['_L', '_M', '_R'];
      for (var i = 0; i < parts.length; i++) {
        var img = document.getElementById('button_' + id + parts[i]);
        if (img) {
          img.src = img_base_url + 'web__widget_' + state + suffix + parts[i] + '.png';
        }
      }
      v[id] = relative;
    }

    function update_old_button(id, enabled) {
      var suffix = (enabled == 0) ? '-disabled' : '';
      var e = document.getElementById('button_' + id);
      if (e) {
        e.className = (enabled == 1) ? 'enabled' : 'disabled';
      }
      var parts = ['_L', '_M', '_R'];
      for (var i = 0; i < parts.length; i++) {
        var img = document.getElementById('button_' + id + parts[i]);
        if (img) {
          img.src = img_base_url + 'web__button' + suffix + parts[i] + '.png';
        }
      }
    }

    function update_old_enum(id, enabled, relative, reload, bruteforce_reload) {
      var s = document.getElementById('slider_' + id);
      var due = reload && (bruteforce_reload || (s && s.value != '' && s.value != relative));
      var c = document.getElementById('content_' + id);
      if (c) {
        c.className = (enabled == 1) ? 'enabled' : 'disabled';
      }
      if (s) {
        s.className = (enabled == 1) ? 'enabled' : 'disabled';
        s.value = relative;
      }
      v[id] = relative;
      if (due) {
        window.location.reload();
      }
    }

    function update_old_string(id, enabled, text) {
      var e = document.getElementById('string_' + id);
      if (e) {
        // The state class goes beside the field's own class, which gives it its width.
        if (document.getElementById('keynote_' + id)) {
          e.value = '';
          e.className = 'content-string-gui ' + ((enabled == 1) ? 'enabled' : 'disabled');
          key_note(id, text);
        } else if (e.tagName == 'INPUT') {
          e.value = text;
          e.className = 'content-string-gui ' + ((enabled == 1) ? 'enabled' : 'disabled');
        } else {
          e.textContent = text;
          e.className = 'content-string-readout' + ((enabled == 1) ? '' : ' content-string-readout-off');
        }
      }
    }

    function clck_openclose(id) {
      var open = document.getElementById('hr-open-' + id);
      var closed = document.getElementById('hr-closed-' + id);
      var img = document.getElementById('img_hropen_' + id);
      var isOpen = open && open.style.visibility == 'visible';
      if (open) {
        open.style.visibility = isOpen ? 'hidden' : 'visible';
        open.style.position = isOpen ? 'absolute' : 'relative';
      }
      if (closed) {
        closed.style.visibility = isOpen ? 'visible' : 'hidden';
        closed.style.position = isOpen ? 'relative' : 'absolute';
      }
      if (img) {
        img.src = isOpen ? img_closed : img_opened;
      }
    }

    function clck(id, val) {
      var data = {id: id, value: val};
      on_receive(undefined, data);
    }

    function clck_slider(id) {
      clck(id, escape(document.getElementById('slider_' + id).value));
    }

    function clck_string(id) {
      clck(id, document.getElementById('string_' + id).value);
    }

    function clck_slider2(id) {
      clck(id, escape(v[id]));
    }

    function slider_place(id) {
      var bar = document.getElementById('sliderbar_' + id);
      if (!bar) {
        return;
      }
      bar.style.width = (v[id] * 100) + '%';
      clck_slider2(id);
    }

    // A resize only draws the bars again: the values have not changed, so nothing is sent.
    function slider_place_all() {
      for (var id in v_step) {
        var bar = document.getElementById('sliderbar_' + id);
        if (bar) {
          bar.style.width = (v[id] * 100) + '%';
        }
      }
    }

    function safebutton(e) {
      if (e.which !== undefined && e.which !== null) {
        return (e.which == 1) ? 0 : (e.which == 3) ? 2 : -1;
      }
      if (e.button !== undefined && e.button !== null) {
        return (e.button == 1) ? 0 : e.button;
      }
      return 0;
    }

    function checkbox_click(evt, id) {
      var e = window.event ? window.event : evt;
      if (safebutton(e) != 0) {
        return;
      }
      v[id] = 1 - v[id];
      clck(id, v[id]);
    }

    // The answer below a key box. A box is written as high as its field, so while there is an answer the
    // box grows to hold it and the widgets after it move down; without one it has its height again.
    function key_note(id, text) {
      var note = document.getElementById('keynote_' + id);
      if (!note) {
        return;
      }
      note.textContent = text;
      var inner = document.getElementById('external_' + id);
      var box = inner ? inner.parentNode : null;
      if (!box || !box.style) {
        return;
      }
      if (box.getAttribute('data-height') === null) {
        box.setAttribute('data-height', box.style.height);
      }
      box.style.height = box.getAttribute('data-height');
      if (text !== '') {
        var needed = Math.ceil(note.getBoundingClientRect().bottom - box.getBoundingClientRect().top) + 3;
        if (needed > box.offsetHeight) {
          box.style.height = needed + 'px';
        }
      }
    }

    function button_click(evt, id) {
      var e = window.event ? window.event : evt;
      if (safebutton(e) != 0) {
        return;
      }
      clck(id, 0);
    }

    function slider_click(evt, id) {
      var e = window.event ? window.event : evt;
      var button = safebutton(e);
      var old, result;
      if (button == 0) {
        old = down_left;
        down_left = true;
        result = slider_drag(e, id);
        down_left = old;
        return result;
      }
      if (button == 2) {
        old = down_right;
        down_right = true;
        result = slider_move_tick(e, id);
        down_right = old;
        return result;
      }
    }

    function slider_drag_internal(x, id) {
      var m = document.getElementById('slider_' + id).offsetWidth;
      var p = (x - m / 2) / 0.9 + m / 2;
      if (p < 0) {
        p = 0;
      }
      if (p > m) {
        p = m;
      }
      v[id] = (m > 0) ? p / m : 0;
      slider_place(id);
    }

    function slider_drag(evt, id) {
      var e = window.event ? window.event : evt;
      if (!down_left || id != down_left_id) {
        return;
      }
      var x = e.offsetX ? e.offsetX : e.layerX;
      slider_drag_internal(x, id);
    }

    function slider_move_tick_internal() {
      var id = down_right_id;
      if (down_right_motion < 0) {
        v[id] = Math.max(0, v[id] - v_step[id]);
      } else if (down_right_motion > 0) {
        v[id] = Math.min(1, v[id] + v_step[id]);
      }
      slider_place(id);
    }

    function slider_move_tick(evt, id) {
      var e = window.event ? window.event : evt;
      if (!down_right || id != down_right_id) {
        return;
      }
      var x = e.offsetX ? e.offsetX : e.layerX;
      var m = document.getElementById('slider_' + id).offsetWidth;
      var p = (m > 0) ? ((x - m / 2) / 0.9 + m / 2) / m : 0.5;
      if (p < 0.4) {
        down_right_motion = -1;
      } else if (p > 0.6) {
        down_right_motion = 1;
      }
      down_right_id = id;
      down_right_tickdelay = 24;
      down_right_tickcount = 0;
      slider_move_tick_internal();
    }

    function mouse_down_old(evt, id) {
      var e = window.event ? window.event : evt;
      var button = safebutton(e);
      if (button == 0) {
        down_left = 1;
        down_left_id = id;
      } else if (button == 2) {
        down_right = 1;
        down_right_id = id;
        slider_move_tick(e, id);
      }
    }

    function mouse_up_old() {
      down_left = 0;
      down_right = 0;
    }

    function touch_move_old(evt, id) {
      var e = window.event ? window.event : evt;
      if (e.preventDefault) {
        e.preventDefault();
      }
      var touches = e.touches || e.targetTouches;
      if (!touches || touches.length == 0) {
        return false;
      }
      var x = 0;
      for (var el = document.getElementById('slider_' + id); el; el = el.offsetParent) {
        x += el.offsetLeft;
      }
      slider_drag_internal(touches[0].pageX - x, id);
      return false;
    }
)JS";

// The words of the state numbers, by parameter id, for the value texts of their widgets; the same table
// gives the single-page GUI its words.
void writeValueWords(ClassicOutput& out) {
    // Builds a script object from parameter id to an array of words. Two states with ids 7 and 9
    // would come out as {7: ['a', 'b'], 9: ['c']}. The place in the array is the state number,
    // since update_old_slider looks up words[Number(txt)]: a text of "1" shows the second name.
    // The order of names in the table therefore matters. A number past the end finds nothing and
    // is shown as it came.
    std::string table = "    var value_words = {";
    bool firstState = true;
    for (const statenames::StateNames& state : statenames::kStateNames) {
        // The comma is written before each entry except the first, so the object has no trailing
        // comma, which some old browsers reject.
        table += firstState ? "" : ", ";
        firstState = false;
        table += std::to_string(state.id) + ": [";
        for (size_t k = 0; k < state.names.size(); ++k) {
            // Separator and opening quote are added together: the first name gets only the quote,
            // later ones a comma, a blank and the quote. The closing quote follows after the
            // escaped name.
            table += k > 0 ? ", '" : "'";
            appendClassicEscaped(table, state.names[k], 200, true);
            table += "'";
        }
        table += "]";
    }
    // Closes the table and starts a second variable in the same string. update_old_slider shows
    // value_word_off in place of the value when a parameter that has words is reported with
    // enabled 0. A parameter without words keeps its plain text in that case.
    table += "};\n    var value_word_off = '";
    appendClassicEscaped(table, statenames::kDecoderOff, 200, true);
    table += "';\n";
    // Goes out through put because the names are data: a percent sign in one of them would be
    // taken for a conversion by format.
    out.put(table);
}

}  // namespace

// layout is both input and output. The caller may preset columnWidth, while boxHeight and boxInset
// are overwritten here whatever they held. Call this before writeClassicWidgetCode with the same
// layout, since that function takes all three values as they are and has no defaults of its own.
void writeClassicStyleSheet(ClassicOutput& out, ClassicLayout& layout) {
    // Zero and negative widths fall back to the default. Without this the column rules below would
    // come out with useless widths, for instance 4px for every column count at a width of 0.
    if (layout.columnWidth < 1) {
        layout.columnWidth = ClassicLayout::kDefaultColumnWidth;
    }
    layout.boxHeight = 80;
    layout.boxInset = 2;
    const int w = layout.columnWidth;
    writeBanner(out, "<!--        CSS definitions - override to make new skin       -->\n");
    out.put("<style type=\"text/css\">\n");
    out.put("    body {font-family: Arial,Helvetica,sans-serif;}\n");
    out.put("    table {border: 0; table-layout: fixed;}\n");
    out.put("    td { padding:0px; text-align:left; }\n");
    out.put("    th { padding:0px; text-align:left; font-size: 15px;}\n");
    out.put("    tr { vertical-align:top; }\n");
    out.put("    td.test { background-color: #E0E0E0 }\n");
    // Rules written with format need each literal percent sign doubled, while rules written with
    // put have it single, so moving a rule between the two means changing its percent signs. The
    // names enabled and disabled are the classes the refresh functions set on the external_
    // element. Its relative position makes it the frame in which the background, caption and
    // content of a box are placed absolutely.
    out.format("    div.enabled  { position:relative; width:100%%; height:100%%; color: #FFFFFF; text-overflow:ellipsis;white-space:nowrap; font-size: %2dpx;}\n", 11);
    out.format("    div.disabled { position:relative; width:100%%; height:100%%; color: #808080; text-overflow:ellipsis;white-space:nowrap; font-size: %2dpx;}\n", 11);
    out.put("    select.enabled { background-color: #FFFFFF;}\n");
    out.put("    select.disabled { background-color: #8090A0;}\n");
    out.put("    input.enabled { background-color: #FFFFFF;}\n");
    out.put("    input.disabled { background-color: #8090A0;}\n");
    out.put("    div.newline {position: relative; clear: left;}\n");
    out.put("    div.br-jumptonewline-emptyspace { position: relative; clear: left;                       height: 8px;}\n");
    out.put("    div.br-jumptonewline        { position: relative; clear: left;}\n");
    out.put("    div.column-0-cols {float: left;}\n");
    // One width rule for each block of one to eight columns, with 4 pixels beyond the columns
    // themselves: at a column width of 160, two columns give 2 * 160 + 4 = 324px. There is no rule
    // for nine or more, so a wider block would get no width from here.
    for (int n = 1; n <= 8; ++n) {
        out.format("    div.column-%d-cols {width:%4dpx; float: left;}\n", n, n * w + 4);
    }
    out.format("    div.column-horizontal-separator {float: left; width: %dpx;}\n", 5);
    // An open container uses the same formula as the column block with the same count, so the two
    // line up. Change both loops together.
    for (int n = 1; n <= 8; ++n) {
        out.format("    div.hr-container-open-%d-cols { position: relative; float:left; width:%4dpx; background-image: url(%sweb__bg_container.png);}\n", n, n * w + 4, kImageRoute);
    }
    // position is given twice and the later one, absolute, counts. Together with the hidden
    // visibility it takes a closed container out of the flow, so it leaves no gap. clck_openclose
    // does the same by inline style: it shows one of the hr-open- and hr-closed- elements as
    // relative and visible and makes the other absolute and hidden.
    out.put("    div.hr-container-closed     { position: relative; float: left; position: absolute; visibility: hidden;}\n");
    out.put("    div.hr-top                  { position: relative; clear: left;                       height: 20px; z-index: 1;}\n");
    out.format("    div.hr-heading              { position: absolute;            width:100%%; height: 19px;                top: 2px;    text-align: center; font-size: 11px; font-weight: 2000; color: #000000; background-image: url(%sweb__bg_containerHeader.png);}\n", kImageRoute);
    out.format("    div.hr-separatorcontainer   { position: relative; clear: left; background-image: url(%sweb__bg_container.png);}\n", kImageRoute);
    out.put("    div.hr-separatortop         { position: relative; clear: left;                       height: 0px;}\n");
    out.format("    div.hr-separatorheading     { position: relative;            top:  0px; width:%dpx; height: 13px;                             text-align: left; font-size: 11px; font-weight: 500; color: #FFFFFF; z-index: 1;}\n", w);
    out.put("    div.hr-empty-space-below    { position: relative; width: 100%; height: 10px; float: left;}\n");
    out.format("    div.filter-subcontainer     { position: absolute; width:100%%; height: 100%%; z-index: 0; left: -%dpx; top: 5px; }\n", 2);
    // Put in three pieces so that the route can be inserted without format, which is why the 100%
    // at the end of this rule has a single percent sign.
    out.put("    div.filter-container        { position: relative; float: left; background-image: url(");
    out.put(kImageRoute);
    out.put("web__bg_small.png); padding-left: 3px; width: 100%;}\n");
    out.put("    div.filter-content          { position: relative; float: left; top: 3px;}\n");
    // Width less inset, and the height, are the same numbers that go into BoxIn, so a box drawn at
    // 100 percent both ways has the size of this rule: 158 by 80 pixels at a column width of 160
    // and an inset of 2.
    out.format("    div.box                     { position: relative; left: 5px; top:  0px; width:%3dpx; height:%3dpx; float: left;}\n", w - layout.boxInset, layout.boxHeight);
    out.put("    div.box-background          { position: absolute;            top:  0px; width: 100%; height: 100%;}\n");
    out.put("    img.box-background-image    {                                           width: 100%; height: 100%; z-index:-10;}\n");
    out.format("    div.box-text                { position: absolute; left:  5%%; top:%3dpx; width:  90%%;                          overflow:hidden; text-align: center;}\n", 3);
    out.format("    div.box-text-left           { position: absolute; left:  5%%; top:%3dpx; width:  90%%;                          overflow:hidden; text-align: left;}\n", 0);
    // The content div comes after the caption in the mark-up and covers the box, so the z-index
    // lifts the caption above the button pictures. Being on top, it also receives the clicks made
    // on it, which is why BoxIn gives checkbox and button captions the same click handler as the
    // pictures have.
    out.format("    div.box-text-checkbox       { position: absolute; left:  5%%; top:%3dpx; width:  78%%;                          overflow:hidden; text-align: center; z-index:30;}\n", 11);
    out.format("    div.box-text-button         { position: absolute; left:  5%%; top:%3dpx; width:  90%%;                          overflow:hidden; text-align: center; z-index:30;}\n", 11);
    out.put("    div.content                 { position: absolute;            top:  0px; width: 100%; height: 100%; }\n");
    out.put("    div.content-checkbox        {  }\n");
    out.put("    img.content-checkbox-gui    {                                                                      z-index:-20;}\n");
    out.put("    img.content-button-gui      {                                                                      z-index:-20;}\n");
    out.format("    div.content-slider          { position: absolute; left: 0px; top:%3dpx; width: 100%%; height: 100%%;}\n", 3);
    // The bar area starts at 5% and is 90% wide, whereas the picture that catches the mouse spans
    // the full width. slider_drag_internal allows for this with its factor 0.9: on a picture 200
    // pixels wide, x = 10 gives 0, x = 100 gives 0.5 and x = 190 gives 1, and positions further
    // out are held at 0 or 1. If left or width changes here, that factor has to follow, or the bar
    // will no longer end under the pointer.
    out.put("    div.content-slider-gui      { position: absolute; left:  5%; top:  0px; width:  90%;}\n");
    // The slider is a stack ordered by z-index: back picture 2, bar 3, the two texts 4, the
    // capture picture 5. The bar rule has no width because the bar's inline width is the value,
    // set by WidgetSlider and later by the script.
    out.format("    img.content-slider-gui-back { position: absolute;            top:%3dpx; width: 100%%; height:%3dpx; z-index:2;}\n", 2, 28);
    out.format("    img.content-slider-gui-bar  { position: absolute;            top:%3dpx;              height:%3dpx; z-index:3;}\n", 2, 28);
    out.format("    div.content-slider-value-text { position: absolute; left: 3px; top:%3dpx; width:  93%%;               z-index:4; overflow:hidden; text-align: %s;}\n", 18, "right");
    out.format("    div.content-slider-title-text { position: absolute; right: 2px; top:%3dpx; width:  93%%;               z-index:4; overflow:hidden; text-align: left;}\n", 6);
    // Topmost, so it gets all mouse and touch events of the slider. A press stores the slider's
    // id, and moves over other sliders are ignored until the next press. By the time of the click
    // the button flag may already be cleared, so slider_click raises it for one call and then
    // restores it. A right press steps the value instead: down in the left 40%, up in the right
    // 40%, and in between in the direction used last.
    out.format("    img.content-slider-capture  { position: absolute;            top:%3dpx; width: 100%%; height:%3dpx; z-index:5;}\n", 4, 30);
    out.format("    div.content-enum            { position: absolute; left: 0px; top:%3dpx; width: 100%%;                                           text-align: center;}\n", 13);
    out.put(" select.content-enum-gui        {                                           width:  90%;}\n");
    out.format("    div.content-string          { position: absolute; left: 0px; top:%3dpx; width: 100%%;                                           text-align: center;}\n", 12);
    out.put("  input.content-string-gui      {                                           width:  90%;}\n");
    // white-space: normal undoes the nowrap that the text inherits from div.enabled or
    // div.disabled. Without it a long status would stay on one line and run out of the box.
    out.put("    div.content-string-readout  { width: 90%; margin: 0px auto; padding: 1px 2px; box-sizing: border-box; border: 1px solid #506070; background-color: #FFFFFF; color: #000000; font-size: 11px; line-height: 12px; text-align: left; white-space: normal; overflow-wrap: anywhere;}\n");
    // Holds only the background, since update_old_string adds this class beside
    // content-string-readout and the remaining style comes from there. It must stay below that
    // rule: both are equally specific, so the later one wins.
    out.put("    div.content-string-readout-off { background-color: #8090A0;}\n");
    // Wraps for the same reason as the readout. key_note measures the laid-out text: it first puts
    // the box back to its stored height, then grows it if the note's lower edge plus 3 pixels lies
    // beyond it. A note ending 95 pixels below the top of an 80 pixel box makes the box 98 pixels
    // high.
    out.put("    div.content-string-note     { width: 90%; margin: 2px auto 0px auto; font-size: 11px; line-height: 12px; color: #FFD0D0; text-align: left; white-space: normal; overflow-wrap: anywhere;}\n");
    out.format("    div.content-hex             { position: absolute; left: 0px; top:%3dpx; width: 100%%;                                           text-align: center;}\n", 12);
    out.put("  input.content-hex-gui         {                                           width:  90%;}\n");
    out.format("    div.content-dec             { position: absolute; left: 0px; top:%3dpx; width: 100%%;                                           text-align: center;}\n", 12);
    out.put("  input.content-dec-gui         {                                           width:  90%;}\n");
    out.put("    div.errorlist               { position: relative; clear: left; left: 5px; width: 95%; padding: 4px 0px 8px 0px; color: #FFFFFF; font-size: 11px;}\n");
    out.put("    div.errorlist-title         { font-weight: bold; margin-bottom: 4px;}\n");
    out.put("    ul.errorlist-entries        { list-style: none; margin: 0px; padding: 0px;}\n");
    out.put("    li.errorlist-entry          { padding: 3px 0px; border-bottom: 1px solid #506070; overflow-wrap: anywhere;}\n");
    // pre-line keeps the line breaks inside a notification and still wraps lines that are too
    // long.
    out.put("    span.errorlist-text         { white-space: pre-line;}\n");
    out.put("    span.errorlist-count        { margin-left: 6px; padding: 0px 4px; background-color: #506070; border-radius: 6px;}\n");
    out.put("    button.errorlist-dismiss    { margin-left: 6px; font-size: 10px;}\n");
    out.put("    button.errorlist-dismiss-all { margin-top: 5px; font-size: 11px;}\n");
    out.put("</style>\n");
    out.put("\n\n\n\n");
}

// Needs a layout that writeClassicStyleSheet has completed; with a box height of 0 the boxes would
// be drawn without height. The output has to stand before the first inline script that draws a
// widget, because such a script calls the builders while the page is still loading.
void writeClassicWidgetCode(ClassicOutput& out, const ClassicLayout& layout, int32_t widthProcent,
                            int32_t widthPixels, int64_t sessionKey) {
    writeBanner(out, "<!--    Widget generation code - override to make new skin    -->\n");
    out.put("<script type=\"text/javascript\">\n");
    out.format("    var width_procent = %d;\n    var width_pixels = %d;\n", widthProcent, widthPixels);
    // The route is written out here, in the button pictures of the builders and in the script tags
    // at the end, while the other pictures go through img_base_url. A change of kImageRoute has to
    // be carried over to those places by hand.
    out.put("    var img_empty      = \"/image/web__s.gif\";\n");
    out.put("    var img_base_url   = \"");
    out.put(kImageRoute);
    out.put("\";\n");
    out.put("    var img_sliderbar  = img_base_url + \"web__sliderbar.png\";\n");
    out.put("    var img_sliderback = img_base_url + \"web__sliderback.png\";\n");
    out.put("    var img_sliderbar_disabled  = img_base_url + \"web__sliderbar-disabled.png\";\n");
    out.put("    var img_sliderback_disabled = img_base_url + \"web__sliderback-disabled.png\";\n");
    out.put("    var img_closed     = img_base_url + \"web__widget_closed.png\";\n");
    out.put("    var img_opened     = img_base_url + \"web__widget_opened.png\";\n");
    out.put("\n");
    out.put(kBoxInHead);
    // The only line of BoxIn that needs numbers from the server. It is formatted by itself because
    // the constants around it contain literal percent signs that format would misread. width_prc
    // and height_prc are percentages of one box: with 158 usable pixels, a width_prc of 50 gives
    // 79. The line must stay between kBoxInHead, which declares w and h, and kBuilders, which uses
    // them.
    out.format("      w = %d * width_prc / 100;      h = %d * height_prc / 100;\n",
               layout.columnWidth - layout.boxInset, layout.boxHeight);
    out.put(kBuilders);
    out.put("</script>\n\n\n\n\n");
    writeBanner(out, "<!--      Remaining JavaScript code. Controls behavior.       -->\n");
    out.put("<script type=\"text/javascript\">\n");
    // The builders of the first script block use v, v_step and v_invert, which are created only
    // here. That works because they touch them when called and not when defined; a widget drawn
    // between the two blocks would stop with an error.
    out.put(kGlobals);
    writeValueWords(out);
    // Rules the refresh functions depend on: update_old_enum compares the shown choice with the
    // new one before overwriting it, as afterwards the two would be equal and no reload would be
    // due. update_old_string tells its three kinds of box apart by the elements present: with a
    // keynote_ element the field is emptied and the text goes into the note, an INPUT takes it as
    // its value, and a readout as plain text. update_old_slider sets its text as HTML, so what it
    // is given must already be escaped.
    out.put(kBehaviour);
    out.put("</script>\n\n");
    // Plain script tags run in document order, so each file can use what the ones before it
    // define, and all of them come after the inline functions. The session key is set by the last
    // inline script, after main.js has run through, so main.js can read it only in code that runs
    // later, such as an event handler, and not while it is being loaded.
    out.put("<script src=\"/image/jquery-1.8.3.min.js\"></script>\n");
    out.put("<script src=\"/image/main.js\"></script>\n");
    out.put("<script src=\"/image/ardune.js\"></script>\n");
    // The widget table is fetched by main.js with the header the server asks for; the page names its session.
    out.format("<script type=\"text/javascript\">var WIDGET_TABLE_KEY = \"%s\";</script>\n",
               http::guiKeyText(sessionKey).c_str());
}

}  // namespace web
