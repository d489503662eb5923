#include "web/ClassicTree.h"

#include <algorithm>
#include <string>

#include "http/GuiSessions.h"
#include "params/IdName.h"
#include "params/PStructure.h"
#include "params/ParameterModel.h"
#include "web/ClassicOutput.h"

namespace web {

namespace {

constexpr int kPathLimit = 64;
// About this many lines fit into the index frame; levels of the path beyond it stay closed.
constexpr int kLineBudget = 32;
constexpr size_t kLabelLimit = 127;

bool inIndex(const ParameterModel& model, int id) { return id >= 0 && id < ID_IDCOUNT && model.index[id] >= 0; }

// Visible to every client: the listing counts and the walk's own test.
bool listedAndShown(const Param& entry) { return entry.listed && entry.isShownForClient(-1); }

struct IndexFrame {
    ClassicOutput& out;
    ParameterModel& model;
    http::GuiSessions& sessions;
    int64_t key;
    PSubLevel* path[kPathLimit] = {};
    bool expanded[kPathLimit] = {};
    int length = 0;
    int firstExpandedDepth = 0;

    int childCount(int depth) const {
        if (depth >= length) {
            return 0;
        }
        int count = 0;
        int cursor = -1;
        for (PSubLevel* c = nextSubLevel(model, path[depth]->id, path[depth]->id, cursor); c != nullptr;
             c = nextSubLevel(model, path[depth]->id, c->id, cursor)) {
            ++count;
        }
        return count;
    }

    void writePageLink(PSubLevel& page) {
        const int slot = classicClientSlot(sessions, key);
        if (slot < 0) {
            return;
        }
        const bool selected = page.id == sessions.classicPageId(key);
        out.put("<div style=\"background-image: url(/image/");
        out.put(selected ? "web__subselection_headerselected.png" : "web__subselection_headernotselected.png");
        out.put("); width:100%; height:21px; left:4px; top:3px;\">");
        out.put("<a href=\"../left/");
        out.format("%d", page.id);
        out.format("?%s", http::guiKeyText(key).c_str());
        out.put("\" onClick=\"parent.right.location='../right/");
        out.format("%d", page.id);
        out.put(",'+parent.right.innerWidth+");
        out.format("'?%s'", http::guiKeyText(key).c_str());
        out.put("\"><font color=#");
        out.put(selected ? "000000>" : "FFFFFF>");
        for (int i = 0; i < page.level; ++i) {
            out.put("&nbsp;&nbsp;&nbsp;");
        }
        const char* label = page.labelText(slot, 0);
        std::string text;
        appendClassicEscaped(text, label != nullptr ? label : "", kLabelLimit, false);
        out.put(text);
        std::string filler;
        for (int i = 0; i < 40; ++i) {
            filler += "&nbsp;";
        }
        out.put(filler);
        out.put("</font></a>");
        out.put("</div>\n");
    }

    void writePageTreeLevel(int depth) {
        const int slot = classicClientSlot(sessions, key);
        if (slot < 0) {
            return;
        }
        PSubLevel& entry = *path[depth];
        if (!entry.isShownForClient(slot)) {
            return;
        }
        writePageLink(entry);
        if (!expanded[depth]) {
            if (depth > firstExpandedDepth) {
                writePageTreeLevel(depth - 1);
            }
            return;
        }
        int cursor = -1;
        for (PSubLevel* child = nextSubLevel(model, entry.id, entry.id, cursor); child != nullptr;
             child = nextSubLevel(model, entry.id, child->id, cursor)) {
            if (!child->isShownForClient(slot)) {
                continue;
            }
            if (depth > firstExpandedDepth && child == path[depth - 1]) {
                writePageTreeLevel(depth - 1);
            } else {
                writePageLink(*child);
            }
        }
    }
};

// The frames load themselves anew, with a new session, once a restarted decoder no longer knows theirs
// (main.js): the settings page that was open then is named in the tab's session storage, and opened again
// here in both frames, so that the operator is not left on the empty start page.
void writeReopenScript(ClassicOutput& out, int64_t key) {
    out.put("<script type=\"text/javascript\">\n");
    out.put("(function () {\n");
    out.format("  var key = \"%s\";\n", http::guiKeyText(key).c_str());
    out.put(R"JS(  var page = null;
  try {
    page = window.sessionStorage.getItem("sonmarix_reopen");
  } catch (e) {
    return;
  }
  if (page === null || !/^-?\d+$/.test(page)) {
    return;
  }
  var tries = 0;
  function reopen() {
    var right = parent.frames["right"];
    if (!right) {
      if (++tries < 20) {
        setTimeout(reopen, 100);
      }
      return;
    }
    window.sessionStorage.removeItem("sonmarix_reopen");
    right.location = "../right/" + page + "," + right.innerWidth + "?" + key;
    window.location.replace("../left/" + page + "?" + key);
  }
  reopen();
}());
</script>
)JS");
}

// A frameset left on its start page, or on a page without live widgets, sends nothing by itself; its
// session counts as in use only while its page asks with the key, so this frame asks well within that
// window (background tabs run timers at least once a minute). A session gone meanwhile reloads the frame:
// in the frameset it then says so and offers the way back (the frameset loads itself anew), by itself it
// finds its key given a place again, or comes back with a session of its own (see writeSessionGone).
// Opened in a tab of its own (a link of the index frame opened in a new tab), the page tree is a page of
// its own among the pages of its key: it names itself, as a settings page does, asks at once (so that the
// frameset's leave, which ends what its frames asked, leaves it the key) and says that it is left with
// its own word, which keeps the key for a reload at its address. An address that opened its session
// ("?0") is given the key, so that a reload and the word it says as it goes keep to that session.
void writeKeepAliveScript(ClassicOutput& out, int64_t key) {
    out.put("<script type=\"text/javascript\">\n");
    out.put("(function () {\n");
    out.format("  var key = \"%s\";\n", http::guiKeyText(key).c_str());
    out.put(R"JS(  var inFrameset = false;
  try {
    inFrameset = window.top !== window && window.top.SonmarixFrameset !== undefined;
  } catch (e) {
    inFrameset = false;
  }
  // A name of its own for each time it is shown: the name of a page that said it left is dead.
  function drawPage() {
    if (inFrameset || !window.crypto) {
      return "";
    }
    var words = new Uint32Array(2);
    window.crypto.getRandomValues(words);
    return words[0].toString(16) + ("0000000" + words[1].toString(16)).slice(-8);
  }
  var page = drawPage();
  if (page !== "" && window.history.replaceState &&
      (/^\?(-?\d+)$/.exec(window.location.search) || [])[1] !== key) {
    window.history.replaceState(null, "", window.location.pathname + "?" + key);
  }
  function ask() {
    var request = new XMLHttpRequest();
    request.open("GET", "/update" + key + "/", true);
    request.setRequestHeader("X-Requested-With", "XMLHttpRequest");
    if (page !== "") {
      request.setRequestHeader("X-GUI-Page", page);
    }
    request.onload = function () {
      if (request.status === 409) {
        window.location.reload();
      }
    };
    request.send();
  }
  if (page !== "") {
    ask();
    window.addEventListener("pagehide", function () {
      if (navigator.sendBeacon) {
        navigator.sendBeacon("/leave/?" + key + "&may-return&page=" + page);
      }
    });
    window.addEventListener("pageshow", function (event) {
      if (event.persisted) {
        page = drawPage();
        ask();
      }
    });
  }
  setInterval(ask, 30000);
}());
</script>
)JS");
}

// The page tree of a key no session has. In the frameset it says so, with the way back (the frameset loads
// itself anew once its settings frame or its start frame finds the key gone). Shown in a tab of its own,
// where nothing else would bring it back (a decoder started again, a place taken while the tab slept), it
// loads itself anew with a session of its own, on the page it showed.
void writeSessionGone(ClassicOutput& out) {
    out.put("<p style=\"white-space:normal;\">This GUI's session is no longer active.</p>\n");
    out.put("<p><a href=\"/st\" target=\"_top\" style=\"color:#FFFFFF; text-decoration:underline;\">"
            "Open the GUI again</a></p>\n");
    out.put(R"JS(<script type="text/javascript">
if (window.top === window) {
  window.location.replace(window.location.pathname + "?0");
}
</script>
)JS");
}

}  // namespace

PSubLevel* classicPage(const ParameterModel& model, int id) {
    Param* p = model.getParam(id);
    return p != nullptr && p->kind == ParamKind::kSubLevel ? static_cast<PSubLevel*>(p) : nullptr;
}

PSubLevel* nextSubLevel(const ParameterModel& model, int parentId, int afterId, int& cursor) {
    const PSubLevel* parent = classicPage(model, parentId);
    if (parent == nullptr || !inIndex(model, afterId)) {
        return nullptr;
    }
    const int start = cursor >= 0 ? cursor : model.index[afterId];
    const int end = static_cast<int>(model.params.size());
    for (int i = start + 1; i < end; ++i) {
        Param* entry = model.params[static_cast<size_t>(i)];
        if (entry == nullptr) {
            continue;
        }
        const bool alias = entry->kind == ParamKind::kAlias;
        PSubLevel* page = alias ? classicPage(model, entry->id)
                                : entry->kind == ParamKind::kSubLevel ? static_cast<PSubLevel*>(entry) : nullptr;
        if (page == nullptr) {
            continue;
        }
        if (page->level == parent->level + 1) {
            if (listedAndShown(*entry)) {
                cursor = alias ? i : -1;
                return page;
            }
            continue;
        }
        if (page->level <= parent->level) {
            return nullptr;
        }
    }
    return nullptr;
}

void writeIndexPage(ClassicOutput& out, ParameterModel& model, http::GuiSessions& sessions, int64_t sessionKey) {
    out.put("<html>\n");
    out.put("<head>\n");
    out.put("<title>Ardune Sonmarix Decoder web interface - index</title>\n");
    out.put("<style type=\"text/css\">\n");
    out.put("a { text-decoration:none; }\n");
    out.put("</style>\n");
    out.put("</head>\n");
    out.put("<body style=\"font-size:10pt; white-space:nowrap; color:#FFFFFF; background-color:#102030; \">\n");

    IndexFrame frame{out, model, sessions, sessionKey};
    // The path from the shown page up to the top page; each parent is the nearest page before its child
    // one level higher.
    for (PSubLevel* page = classicPage(model, sessions.classicPageId(sessionKey));
         page != nullptr && frame.length < kPathLimit;) {
        frame.path[frame.length++] = page;
        if (!inIndex(model, page->id) || page->level == 0) {
            break;
        }
        PSubLevel* parent = nullptr;
        for (int i = model.index[page->id] - 1; i >= 0 && parent == nullptr; --i) {
            Param* e = model.params[static_cast<size_t>(i)];
            if (e != nullptr && e->kind == ParamKind::kSubLevel &&
                static_cast<PSubLevel*>(e)->level == page->level - 1) {
                parent = static_cast<PSubLevel*>(e);
            }
        }
        page = parent;
    }
    const int n = frame.length;
    if (n > 0) {
        int cursor = -1;
        frame.firstExpandedDepth = nextSubLevel(model, frame.path[0]->id, frame.path[0]->id, cursor) != nullptr ? 0 : 1;
        // Open the levels from the shown page upwards while the estimated line count stays within the
        // frame; once past it, no higher level is opened.
        int total = (n - frame.firstExpandedDepth) + 1 + frame.childCount(frame.firstExpandedDepth);
        frame.expanded[frame.firstExpandedDepth] = true;
        for (int k = frame.firstExpandedDepth + 1; k < n; ++k) {
            total += std::max(0, frame.childCount(k) - 1);
            if (total <= kLineBudget) {
                frame.expanded[k] = true;
            }
        }
    }
    if (n > 0 && frame.path[n - 1]->id == ID_SUBLEVEL_GLOBAL) {
        frame.writePageTreeLevel(n - 1);
    } else if (PSubLevel* top = classicPage(model, ID_SUBLEVEL_GLOBAL)) {
        frame.writePageLink(*top);
    }

    if (classicClientSlot(sessions, sessionKey) >= 0) {
        writeReopenScript(out, sessionKey);
        writeKeepAliveScript(out, sessionKey);
    } else {
        writeSessionGone(out);
    }
    out.put("<font size=1><br/></font>\n");
    out.put("</body>\n");
    out.put("</html>\n");
}

}  // namespace web
