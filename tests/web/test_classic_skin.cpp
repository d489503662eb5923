#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/TempDir.h"
#include "test_classic_capture.h"
#include "web/ClassicSkin.h"

namespace {

using classictest::captureClassic;
using classictest::countOf;

std::string styleSheet(int32_t columnWidth, web::ClassicLayout* after = nullptr) {
    web::ClassicLayout layout;
    layout.columnWidth = columnWidth;
    layout.boxHeight = 0;
    layout.boxInset = 0;
    const std::string text = captureClassic([&](web::ClassicOutput& out) { web::writeClassicStyleSheet(out, layout); });
    if (after != nullptr) {
        *after = layout;
    }
    return text;
}


TEST(ClassicStyleSheet, DefaultWidthGivesTheWholeBlockByteForByte) {
    web::ClassicLayout after;
    const std::string css = styleSheet(224, &after);
    EXPECT_EQ(css.size(), 8695u);
    // A notification's lines stay apart; the answer beside a key box stands below the box, on as many
    // lines as it needs; a readout takes as many lines as its text needs.
    EXPECT_TRUE(classictest::containsText(css, "    div.content-string-note     { width: 90%;"));
    EXPECT_TRUE(classictest::containsText(css, "line-height: 12px; color: #FFD0D0; text-align: left; white-space: normal;"));
    EXPECT_TRUE(classictest::containsText(css, "white-space: normal; overflow-wrap: anywhere;}\n"));
    EXPECT_TRUE(classictest::containsText(css, "    span.errorlist-text         { white-space: pre-line;}\n"));
    EXPECT_EQ(css.rfind("<!-- -------------------------------------------------------- -->\n"
                        "<!--                                                          -->\n"
                        "<!--        CSS definitions - override to make new skin       -->\n"
                        "<!--                                                          -->\n"
                        "<!-- -------------------------------------------------------- -->\n"
                        "<style type=\"text/css\">\n"
                        "    body {font-family: Arial,Helvetica,sans-serif;}\n",
                        0),
              0u);
    const char* columns[] = {" 228", " 452", " 676", " 900", "1124", "1348", "1572", "1796"};
    for (int n = 1; n <= 8; ++n) {
        EXPECT_TRUE(classictest::containsText(css, "    div.column-" + std::to_string(n) + "-cols {width:" + columns[n - 1] +
                                      "px; float: left;}\n"))
            << n;
        EXPECT_TRUE(classictest::containsText(css, "    div.hr-container-open-" + std::to_string(n) +
                                      "-cols { position: relative; float:left; width:" + columns[n - 1] +
                                      "px; background-image: url(/image/web__bg_container.png);}\n"))
            << n;
    }
    EXPECT_TRUE(classictest::containsText(css, "    div.box                     { position: relative; left: 5px; top:  0px; "
                              "width:222px; height: 80px; float: left;}\n"));
    EXPECT_TRUE(classictest::containsText(css, "    div.hr-separatorheading     { position: relative;            top:  0px; "
                              "width:224px; height: 13px;"));
    // The filter rule goes out in three pieces but is one line with its image under the file route.
    EXPECT_TRUE(classictest::containsText(css, "    div.filter-container        { position: relative; float: left; background-image: "
                              "url(/image/web__bg_small.png); padding-left: 3px; width: 100%;}\n"));
    EXPECT_TRUE(classictest::containsText(css, "font-size: 11px;}\n"));
    // Lines sent as they stand keep their single percent signs; formatted ones lose the doubled one.
    EXPECT_EQ(countOf(css, "%%"), 0u);
    EXPECT_TRUE(classictest::containsText(css, "width: 100%; height: 10px; float: left;}\n"));
    EXPECT_TRUE(classictest::containsText(css, "width:100%; height:100%; color: #FFFFFF;"));
    // Eight rules of each kind, none for nine columns; the block ends with four line feeds.
    EXPECT_EQ(countOf(css, "div.column-"), 10u);  // 0 to 8 and the separator
    EXPECT_FALSE(classictest::containsText(css, "-9-cols"));
    const std::string tail = "</style>\n\n\n\n\n";
    EXPECT_EQ(css.substr(css.size() - tail.size()), tail);
    EXPECT_EQ(after.columnWidth, 224);
    EXPECT_EQ(after.boxHeight, 80);
    EXPECT_EQ(after.boxInset, 2);
}

TEST(ClassicStyleSheet, ColumnWidthsFollowTheWidthTheFrameGave) {
    struct Case {
        int32_t width;
        int32_t stored;
        const char* column1;
        const char* column8;
        const char* box;
        const char* separator;
    } cases[] = {
        {0, 224, "width: 228px", "width:1796px", "width:222px", "width:224px"},
        {-40, 224, "width: 228px", "width:1796px", "width:222px", "width:224px"},
        {1, 1, "width:   5px", "width:  12px", "width: -1px", "width:1px"},
        {400, 400, "width: 404px", "width:3204px", "width:398px", "width:400px"},
    };
    for (const Case& c : cases) {
        web::ClassicLayout after;
        const std::string css = styleSheet(c.width, &after);
        EXPECT_EQ(after.columnWidth, c.stored) << c.width;
        EXPECT_TRUE(classictest::containsText(css, std::string("div.column-1-cols {") + c.column1 + "; float: left;}")) << c.width;
        EXPECT_TRUE(classictest::containsText(css, std::string("div.column-8-cols {") + c.column8 + "; float: left;}")) << c.width;
        EXPECT_TRUE(classictest::containsText(css, std::string("top:  0px; ") + c.box + "; height: 80px; float: left;}")) << c.width;
        EXPECT_TRUE(classictest::containsText(css, std::string("top:  0px; ") + c.separator + "; height: 13px;")) << c.width;
    }
    // A four-digit width fills its field: the colon is followed directly by the number.
    EXPECT_TRUE(classictest::containsText(styleSheet(400), "div.column-3-cols {width:1204px;"));
}

std::string widgetCode(int32_t columnWidth, int32_t units, int32_t pixels, int32_t key) {
    web::ClassicLayout layout;
    layout.columnWidth = columnWidth;
    return captureClassic(
        [&](web::ClassicOutput& out) { web::writeClassicWidgetCode(out, layout, units, pixels, key); });
}

TEST(ClassicWidgetCode, CarriesTheBoxSizeTheWidthsAndTheSessionsWidgetTable) {
    const std::string js = widgetCode(224, 3, 5, 12345);
    EXPECT_EQ(js.rfind("<!-- -------------------------------------------------------- -->\n"
                       "<!--                                                          -->\n"
                       "<!--    Widget generation code - override to make new skin    -->\n"
                       "<!--                                                          -->\n"
                       "<!-- -------------------------------------------------------- -->\n"
                       "<script type=\"text/javascript\">\n"
                       "    var width_procent = 3;\n    var width_pixels = 5;\n"
                       "    var img_empty      = \"/image/web__s.gif\";\n"
                       "    var img_base_url   = \"/image/\";\n"
                       "    var img_sliderbar  = img_base_url + \"web__sliderbar.png\";\n"
                       "    var img_sliderback = img_base_url + \"web__sliderback.png\";\n"
                       "    var img_sliderbar_disabled  = img_base_url + \"web__sliderbar-disabled.png\";\n"
                       "    var img_sliderback_disabled = img_base_url + \"web__sliderback-disabled.png\";\n"
                       "    var img_closed     = img_base_url + \"web__widget_closed.png\";\n"
                       "    var img_opened     = img_base_url + \"web__widget_opened.png\";\n"
                       "\n",
                       0),
              0u);
    EXPECT_TRUE(classictest::containsText(js, "      w = 222 * width_prc / 100;      h = 80 * height_prc / 100;\n"));
    EXPECT_TRUE(classictest::containsText(js, "</script>\n\n\n\n\n<!-- ----"));
    EXPECT_TRUE(classictest::containsText(js, "<!--      Remaining JavaScript code. Controls behavior.       -->\n"));
    const std::string tail =
        "</script>\n\n"
        "<script src=\"/image/jquery-1.8.3.min.js\"></script>\n"
        "<script src=\"/image/main.js\"></script>\n"
        "<script src=\"/image/ardune.js\"></script>\n"
        "<script type=\"text/javascript\">var WIDGET_TABLE_KEY = \"12345\";</script>\n";
    EXPECT_EQ(js.substr(js.size() - tail.size()), tail);
    // The functions are defined in the order the pages and the GUI script rely on.
    const char* order[] = {"BoxIn",
                           "BoxOut",
                           "Html5",
                           "WidgetBool",
                           "WidgetClickableButton",
                           "WidgetOpenButton",
                           "WidgetSlider",
                           "WidgetString",
                           "WidgetHex",
                           "WidgetDec",
                           "WidgetEnum",
                           "update_old_slider",
                           "update_old_checkbox",
                           "update_old_button",
                           "update_old_enum",
                           "update_old_string",
                           "clck_openclose",
                           "clck",
                           "clck_slider",
                           "clck_string",
                           "clck_slider2",
                           "slider_place",
                           "slider_place_all",
                           "safebutton",
                           "checkbox_click",
                           "button_click",
                           "slider_click",
                           "slider_drag_internal",
                           "slider_drag",
                           "slider_move_tick_internal",
                           "slider_move_tick",
                           "mouse_down_old",
                           "mouse_up_old",
                           "touch_move_old"};
    size_t last = 0;
    for (const char* name : order) {
        const size_t at = js.find(std::string("function ") + name + "(");
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
    EXPECT_TRUE(classictest::containsText(widgetCode(400, 1, 1, -1), "      w = 398 * width_prc / 100;      h = 80 * height_prc"));
    EXPECT_TRUE(classictest::containsText(widgetCode(400, 1, 1, -1), "var WIDGET_TABLE_KEY = \"-1\";</script>\n"));
}

// The generated functions run in Node against a stand-in of the few document calls they make.
const char* kSkinNodeDriver = R"JS(
const fs = require('fs');
const vm = require('vm');
const html = fs.readFileSync(process.argv[2], 'latin1');
const scripts = [];
html.replace(/<script type="text\/javascript">([\s\S]*?)<\/script>/g, (m, body) => { scripts.push(body); return m; });
const elements = {};
const sent = [];
const ctx = {
  window: {location: {reloads: 0, reload() { this.reloads++; }}},
  escape: escape,
  Math: Math,
  document: {getElementById: (id) => elements[id] || null},
  on_receive: (e, data) => sent.push([data.id, data.value]),
};
vm.createContext(ctx);
for (const s of scripts) vm.runInContext(s, ctx);
const run = (code) => vm.runInContext(code, ctx);
const out = {};
out.box = run("BoxIn(7, 'panel2', \"Title\", 0, 'enabled', false, 100, 50)");
out.half = run("BoxIn(7, 'panel2', \"Title\", -2, 'enabled', true, 100, 100)");
out.bool = run("WidgetBool(9, 0, 'on', \"x\", 1)");
out.boolState = [run('v[9]'), run('v_invert[9]')];
// A slider 100 pixels wide: the middle gives one half, the outer five percent the ends.
elements['slider_5'] = {offsetWidth: 100, offsetLeft: 10, offsetParent: null, value: 'a b'};
elements['sliderbar_5'] = {style: {}};
run("WidgetSlider(5, 0.25, 0.1, '1 dB', 'Volume', 1)");
const click = (x) => run("mouse_down_old({which: 1}, 5); slider_click({which: 1, offsetX: " + x + "}, 5); mouse_up_old()");
click(50);
out.middle = run('v[5]');
click(3);
out.left = run('v[5]');
click(97);
out.right = run('v[5]');
out.bar = elements['sliderbar_5'].style.width;
// A left press alone moves nothing; moving while it is held does.
sent.length = 0;
run("mouse_down_old({which: 1, offsetX: 50}, 5)");
out.pressSent = sent.length;
run("slider_drag({which: 1, offsetX: 50}, 5)");
out.dragSent = sent.length;
run("mouse_up_old()");
// Right button steps: below 40 percent down, above 60 percent up, in between the last direction.
run("v[5] = 0.5");
run("mouse_down_old({which: 3, offsetX: 30}, 5)");
out.stepDown = run('v[5]');
run("mouse_down_old({which: 3, offsetX: 70}, 5)");
out.stepUp = run('v[5]');
run("mouse_down_old({which: 3, offsetX: 50}, 5)");
out.stepAgain = run('v[5]');
run("mouse_up_old()");
// Switches toggle the value they hold and send it; the middle button does nothing.
sent.length = 0;
run("v[9] = 0; checkbox_click({which: 1}, 9)");
run("checkbox_click({which: 2}, 9)");
out.toggled = sent.slice();
// Typed text goes as typed, field values escaped.
sent.length = 0;
elements['string_3'] = {value: 'a b'};
run("clck_string(3); clck_slider(5)");
out.typed = sent.slice();
// An enumeration reloads the page when the server reports another choice than the one shown.
elements['slider_8'] = {value: '2', className: ''};
run("update_old_enum(8, 1, 3, true, false)");
out.reloads = ctx.window.location.reloads;
out.enumValue = elements['slider_8'].value;
run("update_old_enum(8, 0, 3, true, false)");
out.reloadsAfterSame = ctx.window.location.reloads;
out.enumClass = elements['slider_8'].className;
// A refreshed text field keeps the class that sizes it; a readout takes its text as its content.
elements['string_4'] = {tagName: 'INPUT', value: '', className: 'content-string-gui'};
elements['string_6'] = {tagName: 'DIV', textContent: '', className: 'content-string-readout'};
run("update_old_string(4, 0, 'typed'); update_old_string(6, 0, 'a <b> readout')");
out.strings = [elements['string_4'].value, elements['string_4'].className, elements['string_6'].textContent,
               elements['string_6'].className];
// A heading never set inline counts as closed: the first call opens it.
elements['hr-open-4'] = {style: {}};
elements['hr-closed-4'] = {style: {}};
elements['img_hropen_4'] = {};
run("clck_openclose(4)");
out.firstOpen = [elements['hr-open-4'].style.visibility, elements['img_hropen_4'].src];
run("clck_openclose(4)");
out.secondOpen = [elements['hr-open-4'].style.visibility, elements['hr-closed-4'].style.visibility];
// Refreshing a switch picks the images of its state, swapped for an inverted switch.
elements['button_9_L'] = {}; elements['button_9_M'] = {}; elements['button_9_R'] = {};
run("update_old_checkbox(9, 0, 1)");
out.checkImage = elements['button_9_M'].src;
console.log(JSON.stringify(out));
)JS";

TEST(ClassicWidgetCode, BuildersAndHandlersBehaveInAScriptEngine) {
    if (std::system("node --version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "node is not installed";
    }
    testsupport::TempDir dir;
    const std::string page = (dir.path() / "page.html").string();
    const std::string driver = (dir.path() / "driver.js").string();
    const std::string result = (dir.path() / "result.json").string();
    std::ofstream(page) << widgetCode(224, 1, 1, 77);
    std::ofstream(driver) << kSkinNodeDriver;
    ASSERT_EQ(std::system(("node " + driver + " " + page + " > " + result).c_str()), 0);
    const std::string got = testsupport::readFile(result);

    // Half of a 222 x 80 box; the unit-less sizes rely on the page's quirks mode.
    EXPECT_TRUE(classictest::containsText(got, R"(<div class=\"box\" width=\"222\" style=\"width:222; height:40;\">)")) << got;
    EXPECT_TRUE(classictest::containsText(got, R"(<div id=\"external_7\" class=\"enabled\">)")) << got;
    EXPECT_TRUE(classictest::containsText(got, R"(<img id=\"bg_7\" src=\"/image/web__widget_panel2.png\" class=\"box-background-image\">)"))
        << got;
    EXPECT_TRUE(classictest::containsText(got, R"(<div class=\"box-text\">Title</div><div class=\"content\" id=\"content_7\">)")) << got;
    EXPECT_TRUE(classictest::containsText(got, R"(<div class=\"box-half\" width=\"222\" style=\"width:222; height:80;\">)")) << got;
    EXPECT_TRUE(classictest::containsText(got, R"(<div class=\"box-text\" style=\"visibility: hidden;\">Title</div><div class=\"content\" id=\"content_7\" style=\"top:-20px;\">)"))
        << got;
    EXPECT_TRUE(classictest::containsText(got, R"(<img id=\"button_9_R\" src=\"/image/web__widget_on_R.png\" width=\"31\" height=\"40\" class=\"content-checkbox-gui\" onclick=\"checkbox_click(event, 9);\">)"))
        << got;
    EXPECT_TRUE(classictest::containsText(got, R"("boolState":[0,1])")) << got;
    EXPECT_TRUE(classictest::containsText(got, R"("middle":0.5,"left":0,"right":1,"bar":"100%")")) << got;
    EXPECT_TRUE(classictest::containsText(got, R"("pressSent":0,"dragSent":1)")) << got;
    EXPECT_TRUE(classictest::containsText(got, R"("stepDown":0.4,"stepUp":0.5,"stepAgain":0.6)")) << got;
    EXPECT_TRUE(classictest::containsText(got, R"("toggled":[[9,1]])")) << got;
    EXPECT_TRUE(classictest::containsText(got, R"("typed":[[3,"a b"],[5,"a%20b"]])")) << got;
    EXPECT_TRUE(classictest::containsText(got, R"("reloads":1,"enumValue":3,"reloadsAfterSame":1,"enumClass":"disabled")")) << got;
    EXPECT_TRUE(classictest::containsText(got, R"("strings":["typed","content-string-gui disabled","a <b> readout","content-string-readout content-string-readout-off"])"))
        << got;
    EXPECT_TRUE(classictest::containsText(got, R"("firstOpen":["visible","/image/web__widget_opened.png"])")) << got;
    EXPECT_TRUE(classictest::containsText(got, R"("secondOpen":["hidden","visible"])")) << got;
    EXPECT_TRUE(classictest::containsText(got, R"("checkImage":"/image/web__widget_off-disabled_M.png")")) << got;
}

}  // namespace
