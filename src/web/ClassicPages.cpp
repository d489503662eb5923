#include "web/ClassicPages.h"

#include "http/GuiSessions.h"
#include "http/HttpProtocol.h"
#include "http/ResponseWriter.h"
#include "params/IdName.h"
#include "web/ClassicOutput.h"
#include "web/ClassicSettings.h"
#include "web/ClassicTree.h"

namespace web {

namespace {

constexpr std::string_view kIndexRoute = "/left/";
constexpr std::string_view kSettingsRoute = "/right/";

// The number after the first c of the path; 0 without one.
int32_t numberAfter(std::string_view path, char c) {
    const size_t at = path.find(c);
    return at == std::string_view::npos ? 0 : http::readDecimal(path.substr(at + 1));
}

// The session key after the path's "?"; 0 without one.
int64_t pathKey(std::string_view path) {
    const size_t at = path.find('?');
    return at == std::string_view::npos ? 0 : http::readGuiKey(path.substr(at + 1));
}

}  // namespace

bool writeClassicPage(http::ResponseWriter& out, ParameterModel& model, http::GuiSessions& sessions,
                      std::string_view path, bool proven) {
    const bool index = path.starts_with(kIndexRoute);
    if (!index && !path.starts_with(kSettingsRoute)) {
        return false;
    }
    // Both frames select the page they name, for their own session only; a missing or unreadable number
    // selects the top page. The remote control's key is everyone's: only a request with proof selects
    // for it.
    const std::string_view rest = path.substr(index ? kIndexRoute.size() : kSettingsRoute.size());
    auto select = [&](int64_t sessionKey) {
        if (!rest.empty() && (sessionKey != -1 || proven)) {
            const int32_t id = http::readDecimal(rest);
            sessions.setClassicPageId(sessionKey, id == 0 ? ID_SUBLEVEL_GLOBAL : id);
        }
    };
    int64_t key = pathKey(path);
    ClassicOutput page(out);
    // A frame without a key opens a session of its own (the page tree too, when it comes back by itself in
    // a tab of its own); the remote control's key has no settings frame. Loading a page is no use of its key:
    // a page may be gone before it asks, and a GUI whose pages all left gives its place back at once,
    // whatever it loaded on its way. A key that lost its place gets one again, so that it is found for the
    // selection.
    const int slot = key == -1 && !index ? -1 : sessions.openOrLookup(key);
    if (slot == http::GuiSessions::kNoPlace) {
        out.sendText(http::GuiSessions::kNoPlaceReply);
        return true;
    }
    if (index) {
        // The page tree of a key no session has says so itself (see writeIndexPage).
        select(key);
        out.sendOkHeader("text/html; charset=UTF-8", false);
        writeIndexPage(page, model, sessions, key);
        page.finish();
        return true;
    }
    if (slot < 0) {
        out.sendText(http::GuiSessions::kSessionGoneReply);
        return true;
    }
    select(key);
    // The model's labels and texts are UTF-8 (units such as "µs"), so the reply says so.
    out.sendOkHeader("text/html; charset=UTF-8", false);
    writeSettingsPage(page, model, sessions, numberAfter(path, ','), key, slot);
    page.finish();
    return true;
}

}  // namespace web
