/*
 * Checks the JavaScript that declares a parameter model's widgets to the browser, together with
 * the text helpers used for it. Most script tests fill a ScriptFixture with parameters and call
 * lines(), which captures the reply of web::writeObjectsJs and cuts off the head and the fixed
 * declarations, leaving only what was written for the parameters. FakeParam serves the kinds that
 * need just label texts and a few fixed fields, while the real parameter classes are used where
 * value, range or edit state shape the line. The expected strings are exact, so a change to the
 * script's format has to be made here as well.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "http/ResponseWriter.h"
#include "params/ApplicationRoot.h"
#include "params/OptionEntry.h"
#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/PStructure.h"
#include "params/PTilt.h"
#include "params/ParameterModel.h"
#include "web/ScriptText.h"
#include "web/WidgetScript.h"
#include "web/test_classic_capture.h"

namespace {

using classictest::capture;

// --- text helpers ---

std::string escaped(const char* source, int32_t size) {
    // One byte more than size, for the terminator, and a negative size counts as zero so that this
    // byte exists even then. The fill with X makes sure that a terminator found later was written
    // by the function.
    std::vector<char> out(static_cast<size_t>(size > 0 ? size : 0) + 1, 'X');
    web::escapeJsString(source, out.data(), size);
    return out.data();
}

// The size counts characters after escaping, without the terminator. In the case of size 3, one
// place is left after a and b and the escaped quote needs two. Output stops there, although the c
// behind it would fit. A lone backslash at the end would escape the quote that closes the
// JavaScript string.
TEST(ScriptText, EscapeJsStringPairsAndBounds) {
    struct Case {
        const char* source;
        int32_t size;
        const char* expected;
    } cases[] = {
        {"a\"b", 100, "a\\\"b"},
        {"abc", 3, "abc"},
        {"ab\"c", 3, "ab"},        // the pair would not fit: it is left out, never a lone backslash
        {"ab\"c", 4, "ab\\\""},    // the pair fits; the c does not
        {"abc", 0, ""},
        {"abc", -5, ""},
        {"\n\r'\\\"", 100, "\\n\\r\\'\\\\\\\""},
        {"\x01<\xE9>", 100, "\x01<\xE9>"},  // other control bytes, markup and 8-bit bytes pass unchanged
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escaped(c.source, c.size), c.expected) << c.source << " / " << c.size;
    }
    // Exactly size characters and the terminator are written.
    char out[5];
    // The buffer has five bytes for a size of 4. Comparing all five, terminator included, shows
    // both a missing terminator and a fifth character.
    std::memset(out, 'X', sizeof out);
    web::escapeJsString("abcdef", out, 4);
    EXPECT_EQ(std::string(out, 5), std::string("abcd\0", 5));
}

// Here the size is that of the whole buffer with its terminator, unlike in escapeJsString. Five
// bytes hold four characters, so "abc" takes only the d of "def".
TEST(ScriptText, AppendBoundedCutsAtTheBufferSize) {
    char buffer[5] = "abc";
    web::appendBounded(buffer, "def", sizeof buffer);
    EXPECT_STREQ(buffer, "abcd");
    web::appendBounded(buffer, "xyz", sizeof buffer);  // already full: only the terminator stays
    EXPECT_STREQ(buffer, "abcd");
    char empty[4] = "";
    web::appendBounded(empty, "ab", sizeof empty);
    EXPECT_STREQ(empty, "ab");
}

TEST(ScriptText, EnumListingAddsTheUndetectedEntry) {
    static const OptionEntry options[] = {{1, "a", "Alpha", 0}, {2, "b", "Beta", 1}, {3, "c", "Gamma", 0}};
    ApplicationRoot root;
    ParameterModel model;
    PEnum e(&root, model.clientText, 9, options, true, 3, 3, 1, nullptr, nullptr, nullptr, nullptr);
    // No option is called Delta, so the parameter keeps the text and marks itself as not detected.
    // The listing then has a fourth entry at position 3, behind the three of the table, with the
    // id -9999.
    e.setFromText(0, "Delta");
    ASSERT_TRUE(e.notDetected);
    EXPECT_STREQ(e.optionLabel(1), "Beta");
    EXPECT_EQ(e.optionLevel(1), 1);
    EXPECT_EQ(e.optionId(2), 3);
    EXPECT_STREQ(e.optionLabel(3), "Delta (not detected)");
    EXPECT_EQ(e.optionLevel(3), 0);
    EXPECT_EQ(e.optionId(3), -9999);
    // Positions outside the listing answer the extra entry instead of reading outside the table.
    EXPECT_EQ(e.optionId(-1), -9999);
    EXPECT_EQ(e.optionId(40), -9999);
}

// --- the declarations ---

TEST(WidgetScript, DeclarationsBlockHasItsFixedForm) {
    const std::string d = web::widgetDeclarations();
    // The exact length catches an insertion or removal anywhere in the block, also between the
    // places that the searches below look at. It has to be adjusted whenever the declarations
    // change in length.
    EXPECT_EQ(d.size(), 6553u);
    // rfind with position 0 can match only at the very start, which makes this a test of how the
    // block begins.
    EXPECT_EQ(d.rfind("var WIDGETTYPE = [];\nWIDGETTYPE.OMITTED          = 0;\nWIDGETTYPE.WAVE             = 1;\n", 0),
              0u);
    EXPECT_NE(d.find("\nWIDGETTYPE.SONMARIXRECEIVER = 24;\n"), std::string::npos);
    EXPECT_NE(d.find("\nWIDGETTYPE.LISTMANAGER      = 29;\n\nvar WIDGET = [];\n\nfunction AddWidget(id, enabled, "
                     "active, labels, value_texts, zoomable, editable)\n{\n"),
              std::string::npos);
    EXPECT_NE(d.find("\nfunction AddSlider(id, enabled, active, labels, value_texts, editable, value_numonly_text, "
                     "position, preset_default_position, steps, steps_normal, steps_normal_drag, steps_fast)\n"),
              std::string::npos);
    EXPECT_NE(d.find("\n        case 2:\n            WIDGET[id].type = WIDGETTYPE.BOOL_STATUS;\n            break;\n"),
              std::string::npos);
    EXPECT_EQ(d.substr(d.size() - 3), "}\n\n");
    // The lines end in bare line feeds and are indented with spaces.
    EXPECT_EQ(d.find_first_of("\r\t"), std::string::npos);
}

// --- the lines of one model ---

// A parameter of any kind with fixed label texts (not limited to the 100 characters of a LabelList),
// and the fields of the meter, scale and link kinds.
class FakeParam : public Param, public web::ScriptFields {
public:
    // No LabelList is handed to the base class; the labels come from the labelText override
    // instead. In the initializer, std::move(texts) means the constructor's argument, which hides
    // the member of the same name.
    FakeParam(ApplicationRoot& root, ParameterModel& model, int id, int kind, std::vector<std::string> texts)
        : Param(&root, model.clientText, id, kind, nullptr), texts(std::move(texts)) {}
    const char* labelText(int, int variant) override {
        // Variants beyond the given texts answer nullptr, and the script shows them as empty
        // strings. That is why a single text gives one filled entry and three empty ones in both
        // lists. The pointer belongs to the string in texts and holds only while that string is
        // unchanged.
        return variant < static_cast<int>(texts.size()) ? texts[static_cast<size_t>(variant)].c_str() : nullptr;
    }
    // These fixed answers reappear in the expected lines: 7 at the end of AddDisplayOne and
    // AddDisplayTwo, 60 and 0.5 in AddDisplayDbs, and the true of linkIsUpload as the last
    // argument of AddLink.
    int meterColor() const override { return 7; }
    float scaleRange() const override { return 60.0f; }
    float scaleTop() const override { return 0.5f; }
    const char* linkUrl() const override { return url.c_str(); }
    bool linkIsUpload() const override { return true; }

    std::vector<std::string> texts;
    std::string url = "/html/x.html";
};

struct ScriptFixture {
    template <typename P>
    P* add(P* p) {
        // The position is the number of parameters present so far, so each new one goes to the
        // end. The script lists them in this order, which the tests that compare neighbouring
        // lines rely on.
        model.addParam(p->id, p, static_cast<int>(model.params.size()));
        return p;
    }
    FakeParam* fake(int id, int kind, std::vector<std::string> texts = {"Name|value"}) {
        return add(new FakeParam(root, model, id, kind, std::move(texts)));
    }
    LabelList* labels(const char* text) {
        // There is one list for the whole fixture, and each call overwrites the text of the call
        // before. Tests with several parameters therefore rely on a constructor having taken over
        // the texts before labels() is called again.
        scratch.reset(text);
        return &scratch;
    }
    // The script after the declarations.
    std::string lines(int key = 5, int client = 3) {
        const std::string all = capture([&](http::ResponseWriter& out) { web::writeObjectsJs(out, model, key, client); });
        const size_t at = all.find(web::widgetDeclarations());
        EXPECT_NE(at, std::string::npos);
        // EXPECT_NE does not stop the function. When the declarations are not found, the whole
        // reply is returned, so the caller's failure message shows what was sent.
        return at == std::string::npos ? all : all.substr(at + std::strlen(web::widgetDeclarations()));
    }

    ApplicationRoot root;
    ParameterModel model;
    LabelList scratch;
};

TEST(WidgetScript, ReplyHeadVariablesAndDeclarations) {
    ScriptFixture f;
    // With an empty model nothing follows the declarations, so the complete reply can be compared.
    // The key -1 comes out as the text of GUI_INDEX.
    const std::string all = capture([&](http::ResponseWriter& out) { web::writeObjectsJs(out, f.model, -1, 29); });
    // The writer adds the frame guard behind the status line of every reply it sends.
    std::string head = http::ResponseWriter::okHeader("application/javascript; charset=UTF-8", false);
    head.insert(head.find("\r\n") + 2, http::kFrameGuardLines);
    EXPECT_EQ(all, head +
                       "var WEBSOCKETS_SUPPORTED = true ;\n\nvar GUI_INDEX = \"-1\";\n\n" + web::widgetDeclarations());
    // The script belongs to one session: never cached.
    EXPECT_NE(all.find("Cache-Control: no-cache"), std::string::npos);
}

TEST(WidgetScript, LabelAndValueLists) {
    ScriptFixture f;
    f.add(new PDec(&f.root, f.model.clientText, 525, 8080, nullptr, nullptr, nullptr, f.labels("Port|%d")));
    // A text is split at its first bar only: "a|b|c" gives the label "a" and the value "b|c".
    // Without a bar the whole text is the label, and with a leading bar the label is empty.
    f.fake(1, 42, {"Whole label", "|only value", "", "a|b|c"});
    // Label and value are each cut to 100 characters, from 150 and 120.
    f.fake(2, 42, {std::string(150, 'x') + "|" + std::string(120, 'y')});
    // A hundred quotes become 200 characters once escaped, and all of them are expected in the
    // script. The limit of 100 therefore applies before the escaping.
    f.fake(3, 42, {std::string(100, '"') + "|\n"});
    f.fake(4, 42, {std::string(100, '"'), std::string(100, '"'), std::string(100, '"'), std::string(100, '"')});
    const std::string s = f.lines();
    EXPECT_NE(s.find("AddDec(525,true,true,[\"Port\",\"\",\"\",\"\"],[\"8080\",\"\",\"\",\"\"],true,\"8080\",5);\n"),
              std::string::npos);
    EXPECT_NE(s.find("AddWidget(1,true,true,[\"Whole label\",\"\",\"\",\"a\"],[\"\",\"only value\",\"\",\"b|c\"],false,"
                     "false); // No info available\n"),
              std::string::npos);
    EXPECT_NE(s.find("AddWidget(2,true,true,[\"" + std::string(100, 'x') + "\",\"\",\"\",\"\"],[\"" +
                     std::string(100, 'y') + "\",\"\",\"\",\"\"],false,false)"),
              std::string::npos);
    std::string quotes;
    for (int i = 0; i < 100; ++i) {
        quotes += "\\\"";
    }
    EXPECT_NE(s.find("AddWidget(3,true,true,[\"" + quotes + "\",\"\",\"\",\"\"],[\"\\n\",\"\",\"\",\"\"]"),
              std::string::npos);
    // Four parts of 200 characters overflow the 802 characters of a list: its end is cut.
    const std::string full = "\"" + quotes + "\",\"" + quotes + "\",\"" + quotes + "\",\"" + quotes + "\"";
    // Each part has 200 characters and its two quotes, and three commas separate the four parts: 4
    // * 202 + 3 = 811, nine more than the list holds.
    EXPECT_NE(s.find("AddWidget(4,true,true,[" + full.substr(0, 802) + "],"), std::string::npos);
}

// The script is compared as a whole, so a line written for PBr or for kind 43 would fail the test.
// Kinds 42, 12 and 47 get the general AddWidget line with the note behind it.
TEST(WidgetScript, SkippedParametersAndDefaultLine) {
    ScriptFixture f;
    f.add(new PBr(&f.root, f.model.clientText, true, false, 1));
    f.fake(12, 43);
    f.fake(13, 42);
    f.fake(14, 12);
    f.fake(15, 47);
    const std::string s = f.lines();
    EXPECT_EQ(s,
              "AddWidget(13,true,true,[\"Name\",\"\",\"\",\"\"],[\"value\",\"\",\"\",\"\"],false,false); // No info "
              "available\n"
              "AddWidget(14,true,true,[\"Name\",\"\",\"\",\"\"],[\"value\",\"\",\"\",\"\"],false,false); // No info "
              "available\n"
              "AddWidget(15,true,true,[\"Name\",\"\",\"\",\"\"],[\"value\",\"\",\"\",\"\"],false,false); // No info "
              "available\n");
}

// The two lists that the default text of fake(), "Name|value", produces: the first variant is
// filled and the other three are empty.
constexpr const char* kNameLists = "[\"Name\",\"\",\"\",\"\"],[\"value\",\"\",\"\",\"\"]";

// Some kinds are a plain AddWidget call followed by assignments to the WIDGET entry, others have
// an Add function of their own. Kinds 14 and 40 share AddHeader.
TEST(WidgetScript, DisplayAndSpecialKinds) {
    ScriptFixture f;
    struct Case {
        int kind;
        std::string expected;
    } cases[] = {
        {21, "AddWidget(100,true,true," + std::string(kNameLists) +
                 ",true,false);\nWIDGET[100].type = WIDGETTYPE.WAVE;\nWIDGET[100].background = "
                 "\"#808080\";WIDGET[100].display_seconds = 0;\nWIDGET[100].canvas_max_width = 2048;\n"},
        {23, "AddWidget(100,true,true," + std::string(kNameLists) +
                 ",false,false);\nWIDGET[100].type = WIDGETTYPE.MPX;\nWIDGET[100].background = "
                 "\"#808080\";\nWIDGET[100].canvas_max_width = 1024;\n"},
        {26, "AddWidget(100,true,true," + std::string(kNameLists) +
                 ",false,false);\nWIDGET[100].type = WIDGETTYPE.MBBANDS;\nWIDGET[100].background = "
                 "\"#808080\";\nWIDGET[100].canvas_max_width = 1024;\n"},
        {45, "AddWidget(100,true,true," + std::string(kNameLists) +
                 ",false,false);\nWIDGET[100].type = WIDGETTYPE.RF;\nWIDGET[100].background = "
                 "\"#808080\";\nWIDGET[100].canvas_max_width = 1024;\n"},
        {48, "AddWidget(100,true,true," + std::string(kNameLists) +
                 ",false,false);\nWIDGET[100].type = WIDGETTYPE.SPECTRUM;\nWIDGET[100].background = "
                 "\"#808080\";\nWIDGET[100].canvas_max_width = 64;\n"},
        {51, "AddWidget(100,true,true," + std::string(kNameLists) +
                 ",false,false);\nWIDGET[100].type = WIDGETTYPE.SONMARIXRECEIVER;\nWIDGET[100].background = "
                 "\"#808080\";\nWIDGET[100].canvas_max_width = 1024;\n"},
        {17, "AddWidget(100,true,true," + std::string(kNameLists) +
                 ",false,true);\nWIDGET[100].type = WIDGETTYPE.PEQ;\nWIDGET[100].needs_update = "
                 "true;\nWIDGET[100].background = \"#808080\";\nWIDGET[100].is_percentage = "
                 "0\nWIDGET[100].canvas_max_width = 2048;\n"},
        {18, "AddDisplayOne(100,true,true," + std::string(kNameLists) + ",7);\n"},
        {19, "AddDisplayTwo(100,true,true," + std::string(kNameLists) + ",7);\n"},
        {20, "AddDisplayDbs(100,true,true,60.000000,0.500000);\n"},
        {14, "AddHeader(100,true,true," + std::string(kNameLists) + ");\n"},
        {40, "AddHeader(100,true,true," + std::string(kNameLists) + ");\n"},
        {50, "AddWidget(100,true,true," + std::string(kNameLists) +
                 ",false,true);\nWIDGET[100].type = WIDGETTYPE.ARDUNEKOEKERROR;\nWIDGET[100].errors = [];\nfor (let i "
                 "= 0; i < 64; i++) {\n  WIDGET[100].errors[i] = {};\n  WIDGET[100].errors[i].text = \"\";\n  "
                 "WIDGET[100].errors[i].id = -1;\n  WIDGET[100].errors[i].count = 0;\n  WIDGET[100].errors[i].dirty = "
                 "0;\n}\n"},
        // A link is always enabled and active; its address is escaped like every other text.
        {53, "AddLink(100,true,true," + std::string(kNameLists) + ",\"/html/a\\\"b.html\",true);\n"},
    };
    for (const Case& c : cases) {
        // A fresh fixture for each kind, because they all use id 100 and the expected text is the
        // complete script.
        ScriptFixture one;
        FakeParam* p = one.fake(100, c.kind);
        p->url = "/html/a\"b.html";
        // The flags are cleared for the link only, to show that its line still says true for both.
        // The other kinds keep their flags, and their lines would follow them.
        if (c.kind == 53) {
            p->setEnabled(false);
            p->setActive(false);
        }
        EXPECT_EQ(one.lines(), c.expected) << "kind " << c.kind;
    }
}

TEST(WidgetScript, BoolAndButtonLines) {
    ScriptFixture f;
    auto* status = f.add(new PBool(&f.root, f.model.clientText, 20, true, PBool::BOOL_STATUS, nullptr, nullptr,
                                   nullptr, f.labels("Lock|%s")));
    status->showInverted = true;
    f.add(new PBool(&f.root, f.model.clientText, 21, false, PBool::BOOL_SWITCH, nullptr, nullptr, nullptr,
                    f.labels("On")));
    auto* locked = f.add(new PButton(&f.root, f.model.clientText, 22, nullptr, f.labels("Apply")));
    locked->setEditable(false);
    f.add(new PButton(&f.root, f.model.clientText, 23, nullptr, f.labels("Go")));
    auto* disabled = f.add(new PBool(&f.root, f.model.clientText, 24, false, PBool::BOOL_CHECK, nullptr, nullptr,
                                     nullptr, f.labels("Off")));
    disabled->setEnabled(false);
    disabled->setEditable(false);
    const std::string s = f.lines();
    // Behind the two lists come editable, the state, the form (0 check, 1 switch, 2 status) and
    // the inverted flag. The status is declared as not editable although the test never sets that,
    // and the inversion leaves the text at YES.
    EXPECT_NE(s.find("AddBool(20,true,true,[\"Lock\",\"\",\"\",\"\"],[\"YES\",\"\",\"\",\"\"],false,1,2,1);\n"),
              std::string::npos);
    EXPECT_NE(s.find("AddBool(21,true,true,[\"On\",\"\",\"\",\"\"],[\"\",\"\",\"\",\"\"],true,0,1,0);\n"),
              std::string::npos);
    // A button the client may not press is declared disabled although its enabled flag is set.
    EXPECT_NE(s.find("AddButton(22,false,true,[\"Apply\",\"\",\"\",\"\"],[\"\",\"\",\"\",\"\"]);\n"), std::string::npos);
    EXPECT_NE(s.find("AddButton(23,true,true,[\"Go\","), std::string::npos);
    // The first false comes from the enabled flag and the one behind the lists from the editable
    // flag. Unlike a button, a check box reports the two separately.
    EXPECT_NE(s.find("AddBool(24,false,true,[\"Off\",\"\",\"\",\"\"],[\"\",\"\",\"\",\"\"],false,0,0,0);\n"),
              std::string::npos);
}

TEST(WidgetScript, SliderLines) {
    ScriptFixture f;
    // A value beyond the range is held to it: the slider shows the end it was held to.
    auto* beyond = f.add(new PFloat(&f.root, f.model.clientText, 30, 0.0f, 10.0f, 10.0f, 5.0f, 1, 1.0f, nullptr,
                                    nullptr, nullptr, f.labels("Gain|%.1f dB"), 1.0f));
    beyond->setValue(20.0f);
    auto* below = f.add(new PFloat(&f.root, f.model.clientText, 31, 0.0f, 10.0f, 10.0f, 5.0f, 1, 1.0f, nullptr,
                                   nullptr, nullptr, f.labels("Gain|%.1f dB"), 1.0f));
    below->setValue(-20.0f);
    f.add(new PTilt(&f.root, f.model.clientText, 32, 10.0f, nullptr, nullptr, nullptr, f.labels("RC|%s")));
    // Minimum and maximum are both 0 here, so there is no width to divide by. The script then says
    // undefined for both positions instead of a number.
    f.add(new PInt(&f.root, f.model.clientText, 33, 0, 0, 0, nullptr, nullptr, nullptr, f.labels("Count|%d")));
    f.add(new PInt(&f.root, f.model.clientText, 34, 4, 4, 1, nullptr, nullptr, nullptr, f.labels("Count|%d")));
    const std::string s = f.lines();
    // Behind the number text come the position, the position of the default and the number of
    // steps. In a range from 0 to 10 the held value 10 sits at 1 and the default 5 at 0.5. The
    // slider held at the lower end differs only in its texts and its position 0.
    EXPECT_NE(s.find("AddSlider(30,true,true,[\"Gain\",\"\",\"\",\"\"],[\"10.0 dB\",\"\",\"\",\"\"],true,\"10.0\","
                     "1.000000,0.500000,100.0,"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("AddSlider(31,true,true,[\"Gain\",\"\",\"\",\"\"],[\"0.0 dB\",\"\",\"\",\"\"],true,\"0.0\","
                     "0.000000,0.500000,100.0,"),
              std::string::npos)
        << s;
    // The tilt kind keeps the step counts 1, 1, 10 and sends no number text.
    EXPECT_NE(s.find("AddSlider(32,true,true,[\"RC\",\"\",\"\",\"\"],[\"DISABLED\",\"\",\"\",\"\"],true,\"\","), std::string::npos)
        << s;
    // Searching across the line break ties the step counts to slider 32, since the declaration of
    // 33 has to follow directly.
    EXPECT_NE(s.find(",1,1,10);\nAddSlider(33,"), std::string::npos) << s;
    // An empty integer range: no positions, steps 0.
    EXPECT_NE(s.find("AddSlider(33,true,true,[\"Count\",\"\",\"\",\"\"],[\"0\",\"\",\"\",\"\"],true,\"0\",undefined,"
                     "undefined,0.0,1,1,1);\n"),
              std::string::npos)
        << s;
    // The value 1 in a range from 0 to 4 gives 1 / 4 = 0.25. It is also the default, so both
    // positions are equal.
    EXPECT_NE(s.find("AddSlider(34,true,true,[\"Count\",\"\",\"\",\"\"],[\"1\",\"\",\"\",\"\"],true,\"1\",0.250000,"
                     "0.250000,4.0,1,1,1);\n"),
              std::string::npos)
        << s;
}

TEST(WidgetScript, NumberFieldAndListManagerLines) {
    ScriptFixture f;
    auto* hex = f.add(new PInt(&f.root, f.model.clientText, 40, 100, 100, 0, nullptr, nullptr, nullptr, f.labels("Mask")));
    // The writer goes by the kind field, so changing it turns an ordinary PInt into a hexadecimal
    // field. The value -1 appears as the 16 digits of its 64-bit pattern.
    hex->kind = 9;
    hex->setValue(-1);
    struct List {
        int id;
        long long value;
        long long minimum;
        long long maximum;
    } lists[] = {{41, 5, 0, 10}, {42, 4294967296LL, 0, 4294967295LL}};
    // The second entry uses numbers that do not fit into 32 bits. The line carries their low 32
    // bits as a signed number, so 4294967296 is written as 0 and 4294967295 as -1.
    for (const List& l : lists) {
        auto* p = f.add(new PInt(&f.root, f.model.clientText, l.id, l.maximum, 1, 0, nullptr, nullptr, nullptr, nullptr));
        p->kind = 54;
        p->minimum = l.minimum;
        p->setValue(l.value);
    }
    const std::string s = f.lines();
    EXPECT_NE(s.find("AddHex(40,true,true,[\"Mask\",\"\",\"\",\"\"],[\"\",\"\",\"\",\"\"],true,\"ffffffffffffffff\",20);\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("AddListManager(41,true,true,[\"\",\"\",\"\",\"\"],[\"\",\"\",\"\",\"\"],5,0,10);\n"),
              std::string::npos);
    EXPECT_NE(s.find("AddListManager(42,true,true,[\"\",\"\",\"\",\"\"],[\"\",\"\",\"\",\"\"],0,0,-1);\n"),
              std::string::npos);
}

TEST(WidgetScript, EnumLines) {
    static const OptionEntry options[] = {{4, "a", "Say \"A\"", 0}, {7, "b", "Group", 1}, {9, "c", "C", 0}};
    ScriptFixture f;
    // The number behind the lists is the id of the chosen option, not its position: 7 is the
    // second entry. Each option is written with its id as v, its level as l and its escaped label
    // as t. The last argument is 0 while the choice is one of the options.
    f.add(new PEnum(&f.root, f.model.clientText, 50, options, false, 3, 9, 7, nullptr, nullptr, nullptr,
                    f.labels("Pick|%s")));
    // Without a table the line still appears, with an empty list and the id -9999 for the choice.
    f.add(new PEnum(&f.root, f.model.clientText, 51, nullptr, false, 0, 0, 0, nullptr, nullptr, nullptr,
                    f.labels("Empty")));
    auto* lost = f.add(new PEnum(&f.root, f.model.clientText, 52, options, true, 3, 9, 4, nullptr, nullptr, nullptr,
                                 f.labels("Card|%s")));
    // A text that matches no label turns into an extra option at the end of the list, and the last
    // argument becomes 1. Kind 13, set below, uses the same AddEnum call.
    lost->setFromText(0, "Gone");
    lost->kind = 13;
    const std::string s = f.lines();
    EXPECT_NE(s.find("AddEnum(50,true,true,[\"Pick\",\"\",\"\",\"\"],[\"Group\",\"\",\"\",\"\"],7,[{v:4,l:0,t:\"Say "
                     "\\\"A\\\"\"},{v:7,l:1,t:\"Group\"},{v:9,l:0,t:\"C\"}],0);\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("AddEnum(51,true,true,[\"Empty\",\"\",\"\",\"\"],[\"\",\"\",\"\",\"\"],-9999,[],0);\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("AddEnum(52,true,true,[\"Card\",\"\",\"\",\"\"],[\"Gone (not detected)\",\"\",\"\",\"\"],-9999,[{v:4,"
                     "l:0,t:\"Say \\\"A\\\"\"},{v:7,l:1,t:\"Group\"},{v:9,l:0,t:\"C\"},{v:-9999,l:0,t:\"Gone (not "
                     "detected)\"}],1);\n"),
              std::string::npos)
        << s;
}

TEST(WidgetScript, StringLinesNeverCarryASecret) {
    ScriptFixture f;
    // Contains one of each character that escapeJsString turns into a pair: double quote,
    // apostrophe, backslash, line feed and carriage return.
    f.add(new PString(&f.root, f.model.clientText, 60, 64, "a\"b'c\\d\ne\rf", nullptr, nullptr, nullptr,
                      f.labels("Text")));
    auto* password = f.add(new PString(&f.root, f.model.clientText, 61, 32, "hunter2", nullptr, nullptr, nullptr,
                                       f.labels("Password")));
    password->setPassword(true);
    auto* masked = f.add(new PString(&f.root, f.model.clientText, 62, 32, "0123456789abcdef", nullptr, nullptr,
                                     nullptr, f.labels("Key|%s")));
    masked->setDisplayMode(StringDisplay::MaskedLastFour);
    auto* shown = f.add(new PDisplayText(&f.root, f.model.clientText, 63, 16, "v1.2", nullptr, nullptr, nullptr,
                                         f.labels("Version")));
    shown->setEditable(false);
    const std::string s = f.lines();
    EXPECT_NE(s.find("AddString(60,true,true,[\"Text\",\"\",\"\",\"\"],[\"\",\"\",\"\",\"\"],true,false,"
                     "\"a\\\"b\\'c\\\\d\\ne\\rf\",64);\n"),
              std::string::npos)
        << s;
    // Behind the lists come editable, the password flag, the text and the longest length. For a
    // password the flag is true and the text stays empty, so the browser learns only that the
    // field exists.
    EXPECT_NE(s.find("AddString(61,true,true,[\"Password\",\"\",\"\",\"\"],[\"\",\"\",\"\",\"\"],true,true,\"\",32);\n"),
              std::string::npos)
        << s;
    // The mask replaces 12 of the 16 characters and leaves the last four. It applies to the shown
    // value and to the text for editing alike.
    EXPECT_NE(s.find("AddString(62,true,true,[\"Key\",\"\",\"\",\"\"],[\"************cdef\",\"\",\"\",\"\"],true,false,"
                     "\"************cdef\",32);\n"),
              std::string::npos)
        << s;
    // The two searches cover the complete script, so a plain value would also be noticed outside
    // the lines checked above.
    EXPECT_EQ(s.find("hunter2"), std::string::npos);
    EXPECT_EQ(s.find("0123456789ab"), std::string::npos);
    EXPECT_NE(s.find("AddString(63,true,true,[\"Version\",\"\",\"\",\"\"],[\"\",\"\",\"\",\"\"],false,false,\"v1.2\",16);\n"),
              std::string::npos)
        << s;
}

TEST(WidgetScript, HelpLines) {
    ScriptFixture f;
    f.fake(PARAM_Qelv_PasswordProtectStream, 2);  // a help row with quotes and line feeds
    f.fake(PARAM_WebserverEnable, 42);            // a row that is withheld
    f.fake(NOSAVEPARAM_SWVERSION, 42);            // offered, but empty
    f.fake(12000, 42);                            // beyond the table
    const std::string s = f.lines();
    // The help line follows the declaration of its own widget and comes before the next one,
    // because it assigns to an entry that AddWidget has to create first. Quotes and line feeds are
    // escaped at this point, while the entities pass unchanged.
    EXPECT_NE(s.find("// No info available\nWIDGET[5349].help = \"Accepts only a stream that the encoder has encoded "
                     "with the &ldquo;Active hash&rdquo;, to make it hard for external parties to take over the "
                     "stream.\\n\\n(We say \\\"make it hard\\\" because in the end, anything can be hacked).\";\n"
                     "AddWidget(524,"),
              std::string::npos)
        << s;
    // Four parameters were added, and a count of one shows that the withheld row, the empty text
    // and the id beyond the table add no help line at all.
    size_t count = 0;
    for (size_t at = s.find(".help = "); at != std::string::npos; at = s.find(".help = ", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u);
}

TEST(WidgetScript, LongScriptsGoOutWhole) {
    ScriptFixture f;
    // Far more than the 65,535 characters the script buffer holds, with the last item skipped.
    for (int id = 1000; id < 1400; ++id) {
        // Label and value are cut or filled to 100 characters each. With the fixed text around
        // them, 400 such lines come to more than 100,000 characters, so the buffer has to be sent
        // and used again on the way.
        f.fake(id, 42, {std::string(150, 'n') + "|" + std::string(100, 'v')});
    }
    // This parameter writes nothing itself, so the rest still in the buffer must go out even when
    // the last item is skipped. The check of the final 23 characters shows that the script ends
    // with a complete line.
    f.fake(-1, 42);
    const std::string s = f.lines();
    EXPECT_GT(s.size(), 100000u);
    EXPECT_NE(s.find("AddWidget(1000,"), std::string::npos);
    const std::string last = "AddWidget(1399,";
    ASSERT_NE(s.find(last), std::string::npos);
    EXPECT_EQ(s.substr(s.size() - 23), "; // No info available\n");
}

}  // namespace
