#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/GuiSessions.h"
#include "http/HttpTestClient.h"
#include "ContentServer.h"
#include "test_classic_capture.h"
#include "test_classic_model.h"
#include "web/GuiContentProvider.h"

namespace {

using namespace classictest;


// The classic frames of a running server, asked for over loopback as a browser does.
using ClassicServer = webtest::ContentServer<ClassicModel>;

// The session key the frameset hands its index frame.
std::string frameKey(const std::string& frameset) {
    const size_t at = frameset.find("src=\"left/?");
    return at == std::string::npos ? "" : frameset.substr(at + 11, frameset.find('"', at + 11) - at - 11);
}

// A request as a browser sends a typed address, a reload, or a page of another site an image load: no
// proof of where it comes from.
std::string bare(int port, const std::string& target) {
    httptest::Client c(port);
    c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    return c.readAll();
}

// The key that a page tree's link to page 10191 names; empty without one.
std::string treeKey(const std::string& index) {
    const std::string mark = "<a href=\"../left/10191?";
    const size_t at = index.find(mark);
    return at == std::string::npos ? "" : index.substr(at + mark.size(), index.find('"', at + mark.size()) - at - mark.size());
}

bool answers(const std::string& reply) { return reply.rfind("HTTP/1.0 200 OK\r\n", 0) == 0; }

TEST(ClassicServer, FramesetIndexAndSettingsFrames) {
    ClassicServer s;
    const std::string key = frameKey(s.get("/st"));
    ASSERT_FALSE(key.empty());

    const std::string index = s.get("/left/?" + key);
    EXPECT_EQ(index.rfind(httptest::guarded("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n"
                                            "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\n"
                                            "Expires: 0\r\n\r\n<html>\n"),
                          0),
              0u)
        << index;
    EXPECT_TRUE(classictest::containsText(index, "headerselected.png); width:100%; height:21px; left:4px; top:3px;\"><a href=\"../left/"
                                "10178?" + key + "\""));
    EXPECT_TRUE(classictest::containsText(index, "<a href=\"../left/10184?" + key + "\" onClick=\"parent.right.location='../right/"
                                "10184,'+parent.right.innerWidth+'?" + key + "'\">"));
    EXPECT_TRUE(classictest::containsText(index, "</html>\n"));

    const std::string settings = s.get("/right/10184,1200?" + key);
    EXPECT_EQ(settings.rfind(httptest::guarded("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n"), 0), 0u)
        << settings;
    EXPECT_TRUE(classictest::containsText(settings, "WidgetBool(201, 0, 'on', \"Enable web interface\", 0)"));
    EXPECT_TRUE(classictest::containsText(settings, "var WIDGET_TABLE_KEY = \"" + key + "\";"));
    EXPECT_TRUE(classictest::containsText(settings, "      w = 398 * width_prc"));
    EXPECT_TRUE(classictest::containsText(settings, "</BODY>\n</HTML>\n"));

    // Each frame selects the page it names, for its own tab: another tab's index frame for the decoder page
    // lists its sub-pages.
    const std::string other = frameKey(s.get("/st"));
    const std::string decoder = s.get("/left/11030?" + other);
    EXPECT_TRUE(classictest::containsText(decoder, "headerselected.png); width:100%; height:21px; left:4px; top:3px;\"><a href=\""
                                  "../left/11030?" + other));
    EXPECT_TRUE(classictest::containsText(decoder, "../left/11796?" + other));
}

// A frame that names a page selects it for its own session only: loads of "/right/<id>" and "/left/<id>"
// without a tab's key (a page of another site loading them as images) select nothing for anyone else, and
// a settings frame opened without a page shows the top page.
TEST(ClassicServer, AFrameSelectsAPageForItsOwnTabOnly) {
    ClassicServer s;
    auto decoderWidget = [](const std::string& page) { return page.find("WidgetEnum(220") != std::string::npos; };
    const std::string decoder = std::to_string(kDecoderPage);
    ASSERT_TRUE(decoderWidget(s.get("/right/" + decoder + ",800")));
    for (const std::string& target : {"/right/" + decoder, "/left/" + decoder, "/left/" + decoder + "?-1"}) {
        s.get(target);
    }
    const std::string fresh = s.get("/right/");
    EXPECT_TRUE(classictest::containsText(fresh, "var WIDGET_TABLE_KEY = \""));
    EXPECT_FALSE(decoderWidget(fresh)) << "a new settings frame shows the page that other requests named";
}

TEST(ClassicServer, SessionsOfTheSettingsFrame) {
    ClassicServer s;
    // An unknown key, and the remote control's, get the session error instead of a page.
    for (const char* target : {"/right/10184,800?424242", "/right/10184,800?-1"}) {
        EXPECT_EQ(s.get(target),
                  httptest::guarded(http::GuiSessions::kSessionGoneReply))
            << target;
    }
    // Without a key the frame opens a session of its own and names it for the widget table.
    const std::string page = s.get("/right/10184,800");
    const std::string mark = "var WIDGET_TABLE_KEY = \"";
    const size_t at = page.find(mark);
    ASSERT_NE(at, std::string::npos);
    const std::string key = page.substr(at + mark.size(), page.find('"', at + mark.size()) - at - mark.size());
    EXPECT_NE(key, "0");
    EXPECT_TRUE(classictest::containsText(s.get("/left/10191?" + key), "../left/10191?" + key));
}

// Loading a page of a key, the page tree or a settings page, with proof or without, is no use of it: a GUI
// whose pages have all left gives its place back at once, whatever it loaded on its way, and a load of
// another site (an image of "/left/?<key>") puts no idle key in use.
TEST(ClassicServer, LoadingAPageIsNoUseOfItsKey) {
    ClassicServer s;
    http::GuiSessions& sessions = s.server->sessions();
    struct Load {
        const char* target;
        bool proof;
    } loads[] = {
        {"/left/?", false}, {"/left/?", true}, {"/left/10191?", false}, {"/left/10191?", true},
        {"/right/10191,800?", false}, {"/right/10191,800?", true},
    };
    for (const Load& l : loads) {
        const std::string key = frameKey(s.get("/st"));
        ASSERT_FALSE(key.empty());
        const std::string target = l.target + key;
        const std::string reply = l.proof ? s.get(target) : bare(s.port, target);
        EXPECT_TRUE(answers(reply) && classictest::containsText(reply, key)) << target << reply.substr(0, 200);
        EXPECT_FALSE(sessions.inUse(http::readGuiKey(key))) << target << (l.proof ? "" : " without proof")
                                                            << " put an idle key in use";
    }

    // A page of the key asks and leaves; the frameset leaves, the page tree is loaded, and the page says
    // it may come back: no page of the key asks any more.
    const std::string key = frameKey(s.get("/st"));
    const http::GuiKey k = http::readGuiKey(key);
    ASSERT_TRUE(answers(httptest::request(s.port, "/update" + key + "/", "X-GUI-Page: ab\r\n")));
    ASSERT_TRUE(sessions.inUse(k));
    s.get("/leave/?" + key);
    EXPECT_TRUE(sessions.inUse(k)) << "the frameset's leave ended another page's claim";
    EXPECT_EQ(treeKey(s.get("/left/10191?" + key)), key);
    s.get("/leave/?" + key + "&may-return&page=ab");
    EXPECT_FALSE(sessions.inUse(k)) << "the page tree's load kept the place of a GUI whose pages all left";
}

// A page tree whose address names no key, as one shown in a tab of its own comes back after its key was
// gone, opens a session of its own, not in use until the page asks with it; with every place in use it
// gets the page that says so and asks again. The page tree of a key no session has says so, and in a tab
// of its own moves to such an address.
TEST(ClassicServer, APageTreeWithoutAKeyOpensASessionOfItsOwn) {
    ClassicServer s;
    http::GuiSessions& sessions = s.server->sessions();
    std::vector<std::string> opened;
    for (const char* target : {"/left/10191?0", "/left/10191"}) {
        const std::string reply = bare(s.port, target);
        const std::string key = treeKey(reply);
        EXPECT_TRUE(answers(reply)) << target;
        ASSERT_FALSE(key.empty() || key == "0") << target << reply;
        EXPECT_GE(sessions.slotOf(http::readGuiKey(key)), 0) << target;
        EXPECT_FALSE(sessions.inUse(http::readGuiKey(key))) << target;
        EXPECT_TRUE(answers(s.get("/update" + key + "/"))) << target;
        EXPECT_TRUE(classictest::containsText(reply, "var key = \"" + key + "\";")) << "the keep-alive asks with another key";
        opened.push_back(key);
    }
    EXPECT_NE(opened[0], opened[1]);

    const std::string gone = bare(s.port, "/left/10191?4711");
    EXPECT_TRUE(answers(gone));
    EXPECT_TRUE(classictest::containsText(gone, "This GUI's session is no longer active."));
    EXPECT_TRUE(classictest::containsText(gone, "window.location.replace(window.location.pathname + \"?0\")"));
    EXPECT_EQ(treeKey(gone), "");

    // The two trees ask; eleven more GUIs in use fill the places.
    for (int i = 0; i < http::GuiSessions::kCount - 2; ++i) {
        const std::string key = frameKey(s.get("/st"));
        ASSERT_FALSE(key.empty()) << i;
        ASSERT_TRUE(answers(s.get("/update" + key + "/"))) << i;
    }
    EXPECT_EQ(bare(s.port, "/left/10191?0"), httptest::guarded(http::GuiSessions::kNoPlaceReply));
}

}  // namespace
