#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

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

}  // namespace
