/*
 * Walks the page tree of a full decoder model and draws each page it reaches. One test pins the
 * order of the sub-pages and what hidden or unregistered ids give. The other collects the tree
 * level by level through childPages, captures the settings and index frames of each page, and
 * packs the settings pages into one JSON file. The Node driver runs the inline scripts of that
 * file and prints how many widgets and problems it met, which the test reads back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "http/GuiSessions.h"
#include "model/DecoderModelTestSupport.h"
#include "params/PStructure.h"
#include "support/TempDir.h"
#include "test_classic_capture.h"
#include "web/ClassicSettings.h"
#include "web/ClassicTree.h"

namespace {

// The walk starts with the parent given as its own predecessor; after that the id last returned is
// handed in, until null ends the level.
std::vector<int> childPages(const ParameterModel& model, int parent) {
    std::vector<int> ids;
    int cursor = -1;
    for (PSubLevel* p = web::nextSubLevel(model, parent, parent, cursor); p != nullptr;
         p = web::nextSubLevel(model, parent, p->id, cursor)) {
        ids.push_back(p->id);
        // The cursor has to read -1 after each page found, so the last id alone carries the walk
        // forward.
        EXPECT_EQ(cursor, -1);
    }
    return ids;
}

TEST(ClassicDecoderTree, PagesInTreeOrder) {
    modeltest::DecoderFixture f;
    const ParameterModel& model = *f.model;
    EXPECT_EQ(childPages(model, ID_SUBLEVEL_GLOBAL),
              (std::vector<int>{ID_SUBLEVEL_GLOBAL_WEB, ID_SUBLEVEL_SOUNDCARDS_FM, ID_SUBLEVEL_SOUNDCARDS_DEMOD,
                                ID_SUBLEVEL_Qelv}));
    EXPECT_EQ(childPages(model, ID_SUBLEVEL_Qelv), (std::vector<int>{ID_SUBLEVEL_Qelv_GPS, ID_SUBLEVEL_Qelv_SECURITY}));
    // Unregistered ids and parameters that are no page give nothing.
    int cursor = -1;
    EXPECT_EQ(web::nextSubLevel(model, ID_SUBLEVEL_GLOBAL, 13936, cursor), nullptr);
    EXPECT_EQ(web::nextSubLevel(model, ID_SUBLEVEL_GLOBAL, -1, cursor), nullptr);
    EXPECT_EQ(web::nextSubLevel(model, 13936, ID_SUBLEVEL_GLOBAL, cursor), nullptr);
    // A hidden page is passed over and the walk goes on after it.
    f.param(ID_SUBLEVEL_SOUNDCARDS_FM)->setShown(false);
    EXPECT_EQ(childPages(model, ID_SUBLEVEL_GLOBAL),
              (std::vector<int>{ID_SUBLEVEL_GLOBAL_WEB, ID_SUBLEVEL_SOUNDCARDS_DEMOD, ID_SUBLEVEL_Qelv}));
}

// Every page of the decoder's tree, as a browser would draw it: the page's scripts run in Node with a
// document.write that collects the mark-up; each widget's inline script must run and give mark-up
// without undefined values.
const char* kDecoderNodeDriver = R"JS(
const fs = require('fs');
const vm = require('vm');
const pages = JSON.parse(fs.readFileSync(process.argv[2], 'latin1'));
const problems = [];
let widgets = 0;
for (const page of pages) {
  let written = '';
  const ctx = {document: {write: (s) => { written += s; }, getElementById: () => null}, escape: escape,
               window: {}};
  vm.createContext(ctx);
  const re = /<script type="text\/javascript">([\s\S]*?)<\/script>/g;
  let m;
  while ((m = re.exec(page.html)) !== null) {
    try {
      vm.runInContext(m[1], ctx);
      if (m[1].startsWith('document.write(')) widgets++;
    } catch (e) {
      problems.push(page.id + ': ' + e.message + ' in ' + m[1].slice(0, 200));
    }
  }
  if (/undefined|NaN/.test(written)) problems.push(page.id + ': undefined value in ' + written.match(/.{0,80}(undefined|NaN).{0,40}/)[0]);
}
console.log(JSON.stringify({widgets: widgets, problems: problems}));
)JS";

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        // Where char is signed, a byte of 0x80 or more would be negative and be taken for a
        // control character.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

TEST(ClassicDecoderTree, EveryPageDrawsInAScriptEngine) {
    modeltest::DecoderFixture f;
    http::GuiSessions sessions;
    const auto session = sessions.create();
    std::vector<int> pages = {ID_SUBLEVEL_GLOBAL};
    // The list grows while it is walked, hence the index: push_back may move the elements, which
    // would leave an iterator or reference dangling.
    for (size_t i = 0; i < pages.size(); ++i) {
        for (int child : childPages(*f.model, pages[i])) {
            pages.push_back(child);
        }
    }
    // The top page, its four pages and the two below the last of them.
    ASSERT_EQ(pages.size(), 7u);
    std::string json = "[";
    size_t unknown = 0;
    for (const int page : pages) {
        // Both writers below take the page from the session, so it has to be set before either is
        // called.
        sessions.setClassicPageId(session.key, page);
        const std::string html = classictest::captureClassic([&](web::ClassicOutput& out) {
            web::writeSettingsPage(out, *f.model, sessions, 1200, session.key, session.clientSlot);
        });
        EXPECT_NE(html.find("</BODY>\n</HTML>\n"), std::string::npos) << page;
        unknown += classictest::countOf(html, "Unknown type");
        // The notification list is drawn where it sits in the tree, and nowhere else.
        EXPECT_EQ(classictest::countOf(html, "document.write(WidgetErrorList(11086));"),
                  page == ID_SUBLEVEL_Qelv_SECURITY ? 1u : 0u)
            << page;
        json += (json.size() > 1 ? "," : "") + std::string("{\"id\":") + std::to_string(page) +
                ",\"html\":" + jsonString(html) + "}";
        // The index frame of each page marks it as selected.
        const std::string index = classictest::captureClassic(
            [&](web::ClassicOutput& out) { web::writeIndexPage(out, *f.model, sessions, session.key); });
        EXPECT_NE(index.find("headerselected.png); width:100%; height:21px; left:4px; top:3px;\"><a href=\"../left/" +
                             std::to_string(page) + "?"),
                  std::string::npos)
            << page;
    }
    json += "]";
    EXPECT_EQ(unknown, 0u);

    // The checks in C++ are done by now; a machine without Node skips just the run of the scripts.
    if (std::system("node --version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "node is not installed";
    }
    testsupport::TempDir dir;
    const std::string data = (dir.path() / "pages.json").string();
    const std::string driver = (dir.path() / "driver.js").string();
    const std::string result = (dir.path() / "result.json").string();
    // The unnamed streams close at the end of their statements, so both files are complete before
    // Node opens them.
    std::ofstream(data, std::ios::binary) << json;
    std::ofstream(driver) << kDecoderNodeDriver;
    // The driver catches the errors of page scripts and reports them as problems; a failing exit
    // status means that Node or the driver itself broke, for instance on malformed JSON.
    ASSERT_EQ(std::system(("node " + driver + " " + data + " > " + result).c_str()), 0);
    const std::string got = testsupport::readFile(result);
    EXPECT_NE(got.find("\"problems\":[]"), std::string::npos) << got;
    // An empty list of problems proves nothing if no widget script ran.
    EXPECT_EQ(got.find("\"widgets\":0,"), std::string::npos) << got;
}

}  // namespace
