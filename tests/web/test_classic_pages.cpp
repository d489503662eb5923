/*
 * Pins the mark-up of the classic GUI over the small tree of ClassicModel: single widgets first,
 * then the settings frame, then the index frame. Output is captured as text and compared with
 * literal strings, in places byte for byte. The settings frame's expected text is put together
 * from widgets drawn alone, so it pins the layout around them while the widget tests pin their
 * content. Frame and Index store the selected page in the session before they write, as the page
 * writers read it from there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/GuiSessions.h"
#include "test_classic_capture.h"
#include "test_classic_model.h"
#include "web/ClassicSettings.h"
#include "web/ClassicSkin.h"
#include "web/ClassicTree.h"

namespace {

using namespace classictest;


// The lambda owns its counter, so each set of sessions counts from 100 by itself and no test
// depends on what another created.
http::GuiSessions makeSessions() {
    int32_t next = 100;
    return http::GuiSessions([next]() mutable { return next++; });
}

// The parameter p gives value and caption, while entry is the place in the page where it is listed
// and may bring a box size of its own. The two differ when an alias lists the parameter.
std::string widget(http::GuiSessions& sessions, Param& p, const Param& entry, int32_t key = -1) {
    return captureClassic([&](web::ClassicOutput& out) { web::writeClassicWidget(out, sessions, p, entry, key); });
}

std::string widget(http::GuiSessions& sessions, Param& p) { return widget(sessions, p, p); }

// The wrapper each widget shares: box, builder call and closing part are joined in a single
// document.write, so a broken string in one of them loses the whole widget.
std::string script(const std::string& box, const std::string& call) {
    return "<script type=\"text/javascript\">document.write(" + box + " + " + call + " + BoxOut());</script>";
}

// --- widget markup ---

TEST(ClassicWidget, EachKindGetsItsBoxAndBuilderCall) {
    ClassicModel m;
    http::GuiSessions sessions = makeSessions();
    ParameterModel& model = *m.model;

    // The parameters made here stand outside the model's list and are handed to the writer
    // directly. They cover kinds and states that the small tree lacks.
    LabelList labels;
    labels.reset("Devices|%s");
    // A choice without entries still gets its drop-down, with an empty option list.
    PEnum empty(&m.root, m.text(), 300, nullptr, false, 0, 0, 0, nullptr, nullptr, nullptr, &labels);
    labels.reset("List|items");
    // The classic writer has no builder call for this kind. It writes the label's part after the
    // bar and the number of the kind instead, which stays a valid string in the script.
    Param list(&m.root, m.text(), 301, ParamKind::kListManager, &labels);
    // Without labels the caption becomes a single space.
    Param wave(&m.root, m.text(), 302, ParamKind::kWave, nullptr);
    labels.reset("Mask|%d");
    PInt hex(&m.root, m.text(), 303, 0xFFFFFF, 1, 0x1F90, nullptr, nullptr, nullptr, &labels);
    // Kind 9 has the value drawn in hexadecimal digits without a prefix: 0x1F90 is written as
    // '1F90'.
    hex.kind = 9;
    labels.reset("Measure|%s");
    Param button(&m.root, m.text(), 304, ParamKind::kButton, &labels);

    struct Case {
        Param* p;
        std::string expected;
    } cases[] = {
        {model.getParam(kWebEnable),
         script("BoxIn(201, 'panel2', \"Enable web interface\", 2, 'enabled', false, 100, 50)",
                "WidgetBool(201, 0, 'on', \"Enable web interface\", 0)")},
        {model.getParam(kGpsEnable),
         script("BoxIn(230, 'panel2', \"GPS\", 2, 'enabled', false, 100, 50)", "WidgetBool(230, 1, 'off', \"GPS\", 0)")},
        {model.getParam(kWebHeading),
         script("BoxIn(200, 'closed', \"Web server\", 0, 'enabled', false, 100, 50)", "WidgetOpenButton(200, 0)")},
        {model.getParam(kVolume),
         script("BoxIn(210, 'panel2', \"Volume\", -2, 'enabled', false, 100, 50)",
                "WidgetSlider(210, 0.500000, 0.010000, '0.50', 'Volume', 1)")},
        {model.getParam(kWebPort),
         script("BoxIn(202, 'panel2', \"Port\", 0, 'enabled', false, 100, 50)", "WidgetDec(202, '8080', 5)")},
        {&hex, script("BoxIn(303, 'panel2', \"Mask\", 0, 'enabled', false, 100, 50)", "WidgetHex(303, '1F90', 20)")},
        {model.getParam(kDevice),
         script("BoxIn(220, 'panel2', \"Device\", -1, 'enabled', false, 100, 50)",
                "WidgetEnum(220, '<option value=\"0\">Card A (analog)</option>"
                "<option value=\"1\" selected>Card B (digital)</option>')")},
        {&empty, script("BoxIn(300, 'panel2', \"Devices\", -1, 'enabled', false, 100, 50)", "WidgetEnum(300, '')")},
        {model.getParam(kWhitelist),
         script("BoxIn(204, 'panel2', \"Whitelist\", -1, 'enabled', false, 100, 50)", "WidgetString(204, '127.0.0.1')")},
        {&list, script("BoxIn(301, 'empty', \"List\", 0, 'enabled', false, 100, 50)", "'items Unknown type 54'")},
        {&wave, script("BoxIn(302, 'panel2', \" \", 0, 'enabled', false, 100, 50)", "Html5(302)")},
        {&button, script("BoxIn(304, 'panel2', \"Measure\", 3, 'enabled', false, 100, 50)", "WidgetClickableButton(304)")},
    };
    // The whole script is compared, not a part of it, so an added argument or a changed order
    // fails too. The id in the message tells which case it was.
    for (const Case& c : cases) {
        EXPECT_EQ(widget(sessions, *c.p), c.expected) << c.p->id;
    }

    // A disabled switch, and one drawn inverted.
    auto& enable = static_cast<PBool&>(*model.getParam(kWebEnable));
    // The state has to show twice, in the box and in the switch itself. The value stays on, which
    // is why the switch reads on-disabled and not off.
    enable.enabled = false;
    EXPECT_TRUE(classictest::containsText(widget(sessions, enable), "BoxIn(201, 'panel2', \"Enable web interface\", 2, 'disabled'"));
    EXPECT_TRUE(classictest::containsText(widget(sessions, enable), "WidgetBool(201, 0, 'on-disabled', \"Enable web interface\", 0)"));
    // Enabled again first, so that the next check sees the inversion alone: a value that is on is
    // drawn as off, and the last argument turns from 0 to 1.
    enable.enabled = true;
    enable.showInverted = true;
    EXPECT_TRUE(classictest::containsText(widget(sessions, enable), "WidgetBool(201, 0, 'off', \"Enable web interface\", 1)"));

    // A text that cannot be edited is a readout, shown whole, not a field that cuts it.
    Param& whitelist = *model.getParam(kWhitelist);
    whitelist.setEditable(false);
    EXPECT_TRUE(classictest::containsText(widget(sessions, whitelist), "WidgetReadout(204, '127.0.0.1')"));
}

TEST(ClassicWidget, BoxSizeComesFromTheEntryUnlessItsOwnIsNegative) {
    ClassicModel m;
    http::GuiSessions sessions = makeSessions();
    Param& port = *m.model->getParam(kWebPort);
    port.width = 50;
    port.secondWidth = 100;
    // An alias with the port's id, as a page uses to list a parameter at a second place.
    PAlias alias(&m.root, m.text(), kWebPort);
    // Each of the two sizes is decided by itself. Here -1 falls back to the port's 50 while the
    // alias's 30 stands; below, 200 stands and -1 falls back to the port's 100.
    alias.width = -1;
    alias.secondWidth = 30;
    EXPECT_TRUE(classictest::containsText(widget(sessions, port, alias), "BoxIn(202, 'panel2', \"Port\", 0, 'enabled', false, 50, 30)"));
    alias.width = 200;
    alias.secondWidth = -1;
    EXPECT_TRUE(classictest::containsText(widget(sessions, port, alias), "false, 200, 100)"));
}

TEST(ClassicWidget, UndetectedChoiceIsListedLastAndSelected) {
    ClassicModel m;
    http::GuiSessions sessions = makeSessions();
    auto& device = static_cast<PEnum&>(*m.model->getParam(kDevice));
    // This name is not among kCards. The choice keeps it and lists it under the value -9999; with
    // no option marked as selected, a browser would show the first card as if it were the one in
    // use.
    device.setFromText(0, "Card Z");
    // Stops here if the name was matched after all, as the mark-up below would then say nothing
    // about a missing card.
    ASSERT_TRUE(device.notDetected);
    EXPECT_TRUE(classictest::containsText(widget(sessions, device),
                         "WidgetEnum(220, '<option value=\"0\">Card A (analog)</option>"
                         "<option value=\"1\">Card B (digital)</option>"
                         "<option value=\"-9999\" selected>Card Z (not detected)</option>')"));
}

TEST(ClassicWidget, TextsCannotLeaveTheirScriptString) {
    ClassicModel m;
    http::GuiSessions sessions = makeSessions();
    auto& whitelist = static_cast<PString&>(*m.model->getParam(kWhitelist));
    // A value passes two readers: the script engine, which undoes the backslash escapes, and then
    // the HTML parser that document.write feeds, which undoes the numeric references. Quotes and
    // angle brackets therefore become references, and line ends and backslashes become script
    // escapes.
    struct Case {
        const char* value;
        const char* written;
    } cases[] = {
        {"it's\nok\r", "'it&#39;s\\nok\\r'"},
        {"say \"hi\"", "'say &#34;hi&#34;'"},
        {"</script><b>&", "'&#60;/script&#62;&#60;b&#62;&#38;'"},
        {"C:\\temp\\", "'C:\\\\temp\\\\'"},
    };
    for (const Case& c : cases) {
        whitelist.setValue(const_cast<char*>(c.value));
        const std::string html = widget(sessions, whitelist);
        EXPECT_TRUE(classictest::containsText(html, std::string("WidgetString(204, ") + c.written + ")")) << html;
        // The one closing tag is the widget's own. A raw one inside the value would end the script
        // at that point, as the HTML parser does not heed script strings.
        EXPECT_EQ(classictest::countOf(html, "</script>"), 1u) << html;
    }
    // A secret is never sent to the browser.
    whitelist.setValue(const_cast<char*>("hunter2"));
    whitelist.setDisplayMode(StringDisplay::Hidden);
    // Looks for the bare value anywhere in the output, not just in the field's argument.
    EXPECT_FALSE(classictest::containsText(widget(sessions, whitelist), "hunter2"));

    // A long value is cut, but never inside an escape: the string stays closed.
    std::string longText(9000, '\\');
    // The room of 20000 takes the 9000 backslashes whole, so the cut seen below is the writer's.
    auto bigString = std::make_unique<PString>(&m.root, m.text(), 305, 20000, longText.c_str(), nullptr, nullptr,
                                               nullptr, nullptr);
    const std::string html = widget(sessions, *bigString);
    // Each backslash is written as two, so 9000 of them would need 18000 characters. The output
    // stops at 8192, which is 4096 whole pairs, and the closing quote follows directly.
    EXPECT_TRUE(classictest::containsText(html, std::string(8192, '\\') + "') + BoxOut());</script>")) << html.size();
    // One backslash more would leave an odd run, which escapes the closing quote and lets the
    // string run on.
    EXPECT_FALSE(classictest::containsText(html, std::string(8193, '\\')));
}

TEST(ClassicWidget, UnknownSessionWritesNothing) {
    ClassicModel m;
    http::GuiSessions sessions = makeSessions();
    Param& port = *m.model->getParam(kWebPort);
    // No session was created with this key, so not even an empty box is written.
    EXPECT_EQ(widget(sessions, port, port, 12345), "");
    const auto a = sessions.create();
    EXPECT_TRUE(classictest::containsText(widget(sessions, port, port, a.key), "WidgetDec(202, '8080', 5)"));
}

// --- settings frame ---

struct Frame {
    ClassicModel m;
    http::GuiSessions sessions = makeSessions();
    int32_t key = 0;
    int slot = 0;

    // One session is made for the lifetime of the fixture. Its key goes into the page and its
    // requests, its slot selects the client's entry in shownFor.
    Frame() {
        key = sessions.create().key;
        slot = sessions.lookup(key);
    }
    std::string write(int page, int32_t frameWidth) {
        // The page reaches the writer through the session; writeSettingsPage itself gets just the
        // key, the slot and the frame's width.
        sessions.setClassicPageId(key, page);
        return captureClassic([&](web::ClassicOutput& out) {
            web::writeSettingsPage(out, *m.model, sessions, frameWidth, key, slot);
        });
    }
    // Draws one widget by itself with the same sessions and key as the page, so the result can be
    // set into the expected page text.
    std::string widgetOf(int id) { return widget(sessions, *m.model->getParam(id), *m.model->getParam(id), key); }
    // The document after its banner.
    static std::string body(const std::string& page) {
        const std::string banner = "<!--                    Generated code                        -->\n"
                                   "<!--                                                          -->\n"
                                   "<!-- -------------------------------------------------------- -->\n";
        // When the banner is not found the result is empty, which matches none of the expected
        // bodies, since those end with the closing tags at least.
        const size_t at = page.find(banner);
        return at == std::string::npos ? "" : page.substr(at + banner.size());
    }
};

TEST(ClassicSettingsFrame, TwoColumnPageByteForByte) {
    Frame f;
    const std::string page = f.write(kWebPage, 500);
    // Two columns of one unit, one pixel each: (500 - 18 - 2) / 2 = 240 pixels per unit.
    EXPECT_EQ(page.rfind("<div class=\"filter-container\"><div class=\"filter-content\"><HTML>\n<HEAD>\n"
                         "<TITLE>Ardune Sonmarix Decoder settings overview</TITLE>\n"
                         "<!-- -------------------------------------------------------- -->\n",
                         0),
              0u);
    // The column is 4 pixels wider than its unit and the box inside 2 narrower: a unit of 240
    // gives 244 here and 238 below.
    EXPECT_TRUE(classictest::containsText(page, "div.column-1-cols {width: 244px; float: left;}"));
    EXPECT_TRUE(classictest::containsText(page, "    var width_procent = 2;\n    var width_pixels = 2;\n"));
    EXPECT_TRUE(classictest::containsText(page, "      w = 238 * width_prc / 100;"));
    EXPECT_TRUE(classictest::containsText(page, "var WIDGET_TABLE_KEY = \"" + std::to_string(f.key) + "\";</script>\n</HEAD>\n"
                               "<BODY bgcolor=#102030 ontouchmove=\"if (block_slide) {event.preventDefault(); return "
                               "false;}\" onmouseup=\"mouse_up_old();\" onresize=\"slider_place_all();\" "
                               "oncontextmenu=\"return false;\">\n"
                               "<img border=1 src=\"/image/web__s.gif\" width=776 height=1><BR> <!-- demand minimum "
                               "width 7x54*2 + 20 -->\n\n"
                               "<!-- -------------------------------------------------------- -->\n"
                               "<!--                                                          -->\n"
                               "<!--                    Generated code                        -->\n"));
    // Each heading is written twice: a closed box that holds its open button, and an open box that
    // holds the widgets up to the next heading or break. The first heading opens a column itself,
    // as none is open yet. The break closes the first group and its column before it opens the
    // second, so the second heading adds no column of its own.
    const std::string expected =
        "<div class=\"column-1-cols\">"
        "<div id=\"hr-closed-200\" class=\"hr-container-closed\"><div class=\"hr-top\"></div>" +
        f.widgetOf(kWebHeading) +
        "</div>\n"
        "<div id=\"hr-open-200\" class=\"hr-container-open-1-cols\"><div class=\"hr-top\">"
        "<div class=\"hr-heading\" onclick=\"clck_openclose(200);\">&nbsp;<B>Web server</B></div></div>\n"
        "<div class=\"filter-subcontainer\"></div>\n" +
        f.widgetOf(kWebEnable) + f.widgetOf(kWebPort) +
        "</div>\n<div class=\"hr-empty-space-below\"></div>\n"
        "</div>\n<div class=\"column-horizontal-separator\">&nbsp;</div>\n"
        "<div class=\"column-1-cols\">"
        "<div id=\"hr-closed-203\" class=\"hr-container-closed\"><div class=\"hr-top\"></div>" +
        f.widgetOf(kAccessHeading) +
        "</div>\n"
        "<div id=\"hr-open-203\" class=\"hr-container-open-1-cols\"><div class=\"hr-top\">"
        "<div class=\"hr-heading\" onclick=\"clck_openclose(203);\">&nbsp;<B>Access</B></div></div>\n"
        "<div class=\"filter-subcontainer\"></div>\n" +
        f.widgetOf(kWhitelist) +  // the read-only text writes nothing
        "</div>\n<div class=\"hr-empty-space-below\"></div>\n"
        "</div>\n<div class=\"column-horizontal-separator\">&nbsp;</div>\n"
        "</div></div>\n</BODY>\n</HTML>\n";
    EXPECT_EQ(Frame::body(page), expected);
}

TEST(ClassicSettingsFrame, ColumnWidthFromTheFrameWidth) {
    struct Case {
        int page;
        int32_t frameWidth;
        // The line is looked for with the box width, which is 2 below the unit: 400 gives 398, 224
        // gives 222.
        const char* boxLine;
    } cases[] = {
        {kWebPage, 1200, "      w = 398 * width_prc"},  // (1200 - 18 - 2) / 2 = 590, at most 400
        {kWebPage, 500, "      w = 238 * width_prc"},
        {kWebPage, 0, "      w = 222 * width_prc"},    // no width: 224
        {kWebPage, -5, "      w = 222 * width_prc"},
        {kWebPage, 20, "      w = 222 * width_prc"},    // (20 - 20) / 2 = 0: the style block's 224
        {kFmPage, 1200, "      w = 398 * width_prc"},   // no heading: one unit, no allowance
        {kFmPage, 300, "      w = 298 * width_prc"},
        {9999, 300, "      w = 298 * width_prc"},       // an unknown page: the frame width
    };
    for (const Case& c : cases) {
        // A fresh fixture for each case, so that no page or session state carries over.
        Frame f;
        EXPECT_TRUE(classictest::containsText(f.write(c.page, c.frameWidth), c.boxLine)) << c.page << " " << c.frameWidth;
    }
}

TEST(ClassicSettingsFrame, PagesWithoutHeadingsOrBreaksAndUnknownPages) {
    Frame f;
    // A widget before any heading or break stands outside every column.
    EXPECT_EQ(Frame::body(f.write(kFmPage, 0)), f.widgetOf(kVolume) + "</div></div>\n</BODY>\n</HTML>\n");
    // The decoder page ends at its first sub-page.
    EXPECT_EQ(Frame::body(f.write(kDecoderPage, 0)), f.widgetOf(kDevice) + "</div></div>\n</BODY>\n</HTML>\n");
    // The two closing divs belong to the filter containers opened ahead of the HTML tag, so they
    // are written even when the page has no content. No column was opened, so none is closed.
    EXPECT_EQ(Frame::body(f.write(9999, 0)), "</div></div>\n</BODY>\n</HTML>\n");
    EXPECT_EQ(Frame::body(f.write(kWebEnable, 0)), "</div></div>\n</BODY>\n</HTML>\n");  // not a page
}

TEST(ClassicSettingsFrame, BreaksHiddenEntriesAndPlainHeadings) {
    Frame f;
    ParameterModel& model = *f.m.model;
    // The web page starts with a break of two columns; its second heading is a plain separator; the
    // port is hidden from this client only.
    auto* first = new PBr(&f.m.root, f.m.text(), false, true, 2);
    // Put straight after the page's own entry instead of being appended through addParam, so the
    // positions kept in index no longer fit the list and are corrected below.
    model.params.insert(model.params.begin() + model.index[kWebPage] + 1, first);
    for (int id = 0; id < ID_IDCOUNT; ++id) {
        // Entries behind the page move up by one, while the page itself stays. The page is at
        // position 1, so its first heading goes from 2 to 3.
        if (model.index[id] > model.index[kWebPage]) {
            ++model.index[id];
        }
    }
    // A heading that cannot be collapsed has no closed half and no click handler, just a separator
    // with its text.
    static_cast<PHr&>(*model.getParam(kAccessHeading)).collapsible = false;
    // Hides the port in this client's slot alone; the shown flag that counts for each client is
    // left as it is.
    model.getParam(kWebPort)->shownFor[f.slot] = false;
    std::string page = f.write(kWebPage, 500);
    // The break's column opens without closers before it, and the heading opens none of its own.
    EXPECT_EQ(Frame::body(page).rfind("<div class=\"column-2-cols\"><div id=\"hr-closed-200\"", 0), 0u);
    // The widths count the headings' units, not what the breaks ask for: (500 - 18 - 2) / 2.
    EXPECT_TRUE(classictest::containsText(page, "    var width_procent = 2;\n    var width_pixels = 2;\n"));
    EXPECT_TRUE(classictest::containsText(page, "      w = 238 * width_prc"));
    EXPECT_FALSE(classictest::containsText(page, "WidgetDec(202"));
    EXPECT_TRUE(classictest::containsText(page, "<div id=\"hr-open-203\" class=\"hr-separatorcontainer\"><div class=\"hr-separatortop\">"
                               "</div><div class=\"hr-separatorheading\">&nbsp;Access</div>\n"
                               "<div class=\"filter-subcontainer\"></div>\n"));
    EXPECT_FALSE(classictest::containsText(page, "hr-closed-203"));
    // Breaks within a column: a new line, with or without a gap.
    first->newColumns = false;
    // The break is changed in place and the page drawn again. As it opens no column now, the
    // heading after it opens one of its own.
    first->plainNewLine = true;
    page = Frame::body(f.write(kWebPage, 0));
    EXPECT_EQ(page.rfind("<div class=\"br-jumptonewline\"></div><div class=\"column-1-cols\">", 0), 0u) << page;
    first->plainNewLine = false;
    EXPECT_TRUE(classictest::containsText(Frame::body(f.write(kWebPage, 0)), "<div class=\"br-jumptonewline-emptyspace\"></div>"));
}

// --- index frame ---

struct Index {
    ClassicModel m;
    http::GuiSessions sessions = makeSessions();

    // Unlike Frame, this fixture creates no session: the caller passes -1, a key it created, or
    // one that is unknown.
    std::string write(int selected, int32_t key) {
        sessions.setClassicPageId(key, selected);
        return captureClassic([&](web::ClassicOutput& out) { web::writeIndexPage(out, *m.model, sessions, key); });
    }
    // The pages the frame lists, in order, with "*" for the selected one.
    static std::vector<std::string> lines(const std::string& html) {
        std::vector<std::string> out;
        // Each line of the index is one div with a style, so each match is one listed page.
        for (size_t at = html.find("<div style="); at != std::string::npos; at = html.find("<div style=", at + 1)) {
            // The images of the two states part right after "header", so comparing up to
            // "selected" is enough to tell them apart.
            const std::string mark = "<div style=\"background-image: url(/image/web__subselection_headerselected";
            const bool selected = html.compare(at, mark.size(), mark) == 0;
            // The searched text has 13 characters; six colour digits and the closing bracket make
            // 20, which leads to the first character of the label.
            const size_t text = html.find("<font color=#", at) + 20;
            // The name ends where a run of 13 spaces begins. The filler has 40, while the deepest
            // indent in this tree is 6, so the indent cannot be taken for the end.
            std::string name = html.substr(text, html.find("&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;"
                                                           "&nbsp;&nbsp;&nbsp;&nbsp;",
                                                           text) -
                                                     text);
            // Strips the indent, three spaces for each level, so that the lists in the tests can
            // name pages without their depth.
            while (name.rfind("&nbsp;", 0) == 0) {
                name.erase(0, 6);
            }
            out.push_back((selected ? "*" : "") + name);
        }
        return out;
    }
};

const std::string kIndexHead =
    "<html>\n<head>\n<title>Ardune Sonmarix Decoder web interface - index</title>\n<style type=\"text/css\">\n"
    "a { text-decoration:none; }\n</style>\n</head>\n"
    "<body style=\"font-size:10pt; white-space:nowrap; color:#FFFFFF; background-color:#102030; \">\n";
const std::string kIndexFoot = "<font size=1><br/></font>\n</body>\n</html>\n";

// The 40 hard spaces that follow each label within its link.
std::string filler() {
    std::string s;
    for (int i = 0; i < 40; ++i) {
        s += "&nbsp;";
    }
    return s;
}

TEST(ClassicIndexFrame, TopPageWithItsPagesByteForByte) {
    Index x;
    const std::string html = x.write(kTop, -1);
    // The numbers in the links are the ids of the two pages. A click loads the left frame through
    // the link and the right one through onClick, which adds the width the right frame has at that
    // moment. The selected line differs in its image and in its black text.
    const std::string expected =
        kIndexHead +
        "<div style=\"background-image: url(/image/web__subselection_headerselected.png); width:100%; height:21px; "
        "left:4px; top:3px;\"><a href=\"../left/10178?-1\" onClick=\"parent.right.location='../right/10178,'+parent."
        "right.innerWidth+'?-1'\"><font color=#000000>Main" +
        filler() + "</font></a></div>\n" +
        "<div style=\"background-image: url(/image/web__subselection_headernotselected.png); width:100%; height:21px; "
        "left:4px; top:3px;\"><a href=\"../left/10184?-1\" onClick=\"parent.right.location='../right/10184,'+parent."
        "right.innerWidth+'?-1'\"><font color=#FFFFFF>&nbsp;&nbsp;&nbsp;Web interface" +
        filler() + "</font></a></div>\n";
    // The first two lines are compared byte for byte; the others are checked by name and order.
    EXPECT_EQ(html.substr(0, expected.size()), expected);
    EXPECT_EQ(Index::lines(html), (std::vector<std::string>{"*Main", "Web interface", "FM output", "Decoder"}));
    EXPECT_EQ(html.substr(html.size() - kIndexFoot.size()), kIndexFoot);
}

TEST(ClassicIndexFrame, PathToTheSelectedPageIsOpened) {
    struct Case {
        int selected;
        std::vector<std::string> lines;
    } cases[] = {
        // A page with sub-pages lists them under itself.
        {kDecoderPage, {"Main", "Web interface", "FM output", "*Decoder", "GPS", "Security"}},
        // A page without: its siblings around it.
        {kFmPage, {"Main", "Web interface", "*FM output", "Decoder"}},
        {kGpsPage, {"Main", "Web interface", "FM output", "Decoder", "*GPS", "Security"}},
        // Unknown ids and parameters that are no page show the top page alone.
        {9999, {"Main"}},
        {kWebEnable, {"Main"}},
    };
    for (const Case& c : cases) {
        // Made anew for each case, since the selected page is kept in the sessions.
        Index x;
        EXPECT_EQ(Index::lines(x.write(c.selected, -1)), c.lines) << c.selected;
    }
    Index x;
    // A sub-page is indented by two levels, six spaces, and the selected one is drawn in black.
    EXPECT_TRUE(classictest::containsText(x.write(kGpsPage, -1), "<font color=#000000>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;GPS&nbsp;"));
}

TEST(ClassicIndexFrame, LongLevelsStayClosed) {
    Index x;
    // 32 more pages under the top page: listing them would pass the frame's line budget.
    std::vector<std::string> names;
    for (int i = 0; i < 32; ++i) {
        names.push_back("Extra " + std::to_string(i));
        // Added behind the Security page but at level 1, so these become siblings of the decoder
        // page and not sub-pages of it.
        x.m.page(12000 + i, 1, names.back().c_str());
    }
    // The siblings of the decoder page are left out, while the path to GPS and its own short level
    // are still listed.
    EXPECT_EQ(Index::lines(x.write(kGpsPage, -1)).size(), 4u);  // Main, Decoder, GPS, Security
    // With the top page selected its pages are always listed.
    EXPECT_EQ(Index::lines(x.write(kTop, -1)).size(), 36u);
}

TEST(ClassicIndexFrame, SessionsVisibilityAndLabels) {
    Index x;
    // An unknown key: no page, but the way back to a GUI; a page tree in a tab of its own takes it by itself.
    EXPECT_EQ(x.write(kTop, 4711),
              kIndexHead + "<p style=\"white-space:normal;\">This GUI's session is no longer active.</p>\n"
                           "<p><a href=\"/st\" target=\"_top\" style=\"color:#FFFFFF; text-decoration:underline;\">"
                           "Open the GUI again</a></p>\n"
                           "<script type=\"text/javascript\">\nif (window.top === window) {\n"
                           "  window.location.replace(window.location.pathname + \"?0\");\n}\n</script>\n" +
                  kIndexFoot);
    // The key of a real session has to stand in both addresses, or one of the two frames would
    // lose the session at the next click.
    const auto s = x.sessions.create();
    const std::string html = x.write(kTop, s.key);
    EXPECT_TRUE(classictest::containsText(html, "../left/10184?" + std::to_string(s.key) + "\""));
    EXPECT_TRUE(classictest::containsText(html, "innerWidth+'?" + std::to_string(s.key) + "'"));
    // A page hidden for this client is left out, with everything below it.
    x.m.model->getParam(kDecoderPage)->shownFor[s.clientSlot] = false;
    // The selected page lies below the hidden one, so the path to it is not opened either.
    EXPECT_EQ(Index::lines(x.write(kGpsPage, s.key)).size(), 3u);  // Main, Web interface, FM output
    x.m.model->getParam(kFmPage)->shown = false;
    // The decoder page is back for the key -1, as it was hidden in the other client's slot alone.
    // The FM page is gone for both, since its general flag is off.
    EXPECT_EQ(Index::lines(x.write(kTop, -1)), (std::vector<std::string>{"*Main", "Web interface", "Decoder"}));
    // Labels are escaped and cut whole escapes at 127 characters.
    x.m.model->getParam(kWebPage)->labels.reset("A \"quoted\" <b>name</b>\n");
    EXPECT_TRUE(classictest::containsText(x.write(kTop, -1), "A &#34;quoted&#34; &#60;b&#62;name&#60;/b&#62;\\n&nbsp;"));
    x.m.model->getParam(kWebPage)->labels.reset(std::string(100, '"').c_str());
    const std::string cut = x.write(kTop, -1);
    // Each quote takes five characters, so 25 of them make 125; a 26th would need 130 and is
    // dropped whole. The space required after them shows that no part of it was left behind.
    EXPECT_TRUE(classictest::containsText(cut, ">&nbsp;&nbsp;&nbsp;" + [] {
        std::string s;
        for (int i = 0; i < 25; ++i) {
            s += "&#34;";
        }
        return s;
    }() + "&nbsp;"));
}

}  // namespace
