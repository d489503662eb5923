#include "http/RequestAdmission.h"

#include <algorithm>
#include <optional>

#include "http/GuiSessions.h"
#include "http/ResponseWriter.h"
#include "log/Logger.h"
#include "log/Notification.h"

namespace http {

namespace {

constexpr const char* kCrossOriginText =
    "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nCross-origin request refused";
constexpr const char* kMethodNotAllowedText =
    "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
    "Method not allowed: this server answers GET and HEAD.\n";
constexpr const char* kForeignHostText =
    "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nUnknown host name refused";

bool pathStartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The GUI key a data route's target names (after "/update" or "/json"); none for any other target.
std::optional<GuiKey> dataRouteKey(std::string_view routePath) {
    for (const std::string_view route : {std::string_view("/update"), std::string_view("/json")}) {
        if (pathStartsWith(routePath, route)) {
            return readGuiKey(routePath.substr(route.size()));
        }
    }
    return std::nullopt;
}

// The page a connection of messages names in its handshake's target ("...?page=<id>").
uint64_t handshakePage(std::string_view target) {
    const size_t at = target.find("?page=");
    return at == std::string_view::npos ? 0 : readPageId(target.substr(at + 6));
}

}  // namespace

RequestAdmission::RequestAdmission(SonmarixLogger::Logger* log, Notify notifier, WhitelistText live)
    : logger(log), notify(std::move(notifier)), liveText(std::move(live)) {}

void RequestAdmission::startWhitelist(const std::string& fallback) {
    parseWhitelist(liveText ? liveText() : fallback);
}

bool RequestAdmission::admitsAddress(uint32_t address) {
    refreshWhitelist();
    return whitelist.allows(address);
}

std::string RequestAdmission::refusalPage(std::string_view clientAddress) {
    std::string page = "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n";
    page += kFrameGuardLines;
    page +=
        "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n"
        "<HTML><TITLE>Error</TITLE><BODY>";
    page +=
        "<H1>Access denied.</H1>Your IP address is not whitelisted. Please add your IP address using the following "
        "format(comma or space separated for multiple entries):<BR/><BR/><TT>127.0.0.1</TT> Only from "
        "localhost<BR/><TT>192.168.100.127</TT> A specific address<BR/><TT>172.22.16.0/24</TT> Subnet(anything that "
        "starts with 172.22.16.)<BR/> <TT>172.22.16/24</TT> Alternative notation<BR/> <TT>172.22.16.*</TT> "
        "Alternative notation<BR/><TT>127.0.0.1 192.168/16 198.51.100.23</TT> Example of a complete "
        "whitelist.<BR/><BR/>127.0.0.1 is always whitelisted, regardless of the settings here.<BR/><BR/>";
    page += "<b>Your IP address is: ";
    page += htmlEscape(clientAddress.substr(0, 15));
    page += "</b><BR/></BODY></HTML>\r\n\r\n";
    return page;
}

void RequestAdmission::refreshWhitelist() {
    if (!liveText) {
        return;
    }
    std::string text = liveText();
    text.resize(std::min(text.size(), kWhitelistKept));
    if (text != whitelistCopy) {
        parseWhitelist(std::move(text));
    }
}

void RequestAdmission::parseWhitelist(std::string text) {
    whitelistCopy = std::move(text);
    whitelistCopy.resize(std::min(whitelistCopy.size(), kWhitelistKept));
    std::vector<DroppedWhitelistEntry> dropped;
    whitelist.parse(whitelistCopy, &dropped);
    // What a whitelist drops, and that it admits every address, each take one line and one notification,
    // however many entries they name: the log's repeat summary holds back lines that differ only in
    // digits, which one line per entry would be. The notification goes with the whitelist in force: the
    // next parse puts its own in its place or withdraws it.
    reportWhitelist(kNotifyIdWhitelistDropped, droppedEntriesMessage(dropped, kLogLineRoom),
                    droppedEntriesMessage(dropped, kNotificationRoom));
    reportWhitelist(kNotifyIdWhitelistOpen, everyAddressMessage(whitelist.everyAddressEntries(), kLogLineRoom),
                    everyAddressMessage(whitelist.everyAddressEntries(), kNotificationRoom));
}

void RequestAdmission::reportWhitelist(int32_t id, const std::string& logLine, const std::string& notification) {
    if (logger != nullptr && !logLine.empty()) {
        logger->log(1, SonmarixLogger::kWarning, "{}", logLine);
    }
    if (notify) {
        notify(id, notification);
    }
}

void RequestAdmission::learnHostNames() { hostNames = ownHostNames(); }

RequestAdmission::Verdict RequestAdmission::admit(const RequestHead& head) const {
    Verdict v;
    if (head.methodOther) {
        v.refusal = kMethodNotAllowedText;
        return v;
    }
    if (!head.methodAccepted) {
        v.dropped = true;
        return v;
    }
    // A page of another site reaches nothing here, neither through the browser's own word nor through
    // a name that a DNS rebinding pointed at this machine. Scripts send neither header and pass.
    if (fromOtherSite(head)) {
        v.refusal = kCrossOriginText;
        return v;
    }
    if (!hostIsServed(head.host, hostNames)) {
        v.refusal = kForeignHostText;
        return v;
    }
    v.upgrade = isWebSocketHandshake(head);
    v.messages = v.upgrade || head.fakeWebSocket;
    const std::string_view routePath = stripInstancePrefix(head.target).target;
    const bool changesState = v.messages || pathStartsWith(routePath, "/update") || pathStartsWith(routePath, "/json") ||
                              pathStartsWith(routePath, "/leave");
    if (changesState && !originMatchesHost(head)) {
        v.refusal = kCrossOriginText;
        return v;
    }
    // A browser sends Origin with every WebSocket handshake, and no browser sends a target that does not
    // begin with "/": a connection of messages that got here comes from the server's pages or a program.
    v.changesAllowed = v.messages || provesOwnRequest(head);
    // Whether a GUI key is in use shows in a data route's reply (its status, and the wait for fresh
    // display data before it): a page of another site that loads such targets as images or scripts, which
    // carry no proof, would find keys in use by trying them. The GUIs' own requests carry proof; a
    // request without it gets the same answer at once for every key but the remote control's.
    const std::optional<GuiKey> key = dataRouteKey(routePath);
    if (!v.messages && !v.changesAllowed && key && *key != -1) {
        v.refusal = kKeyRefusedText;
        return v;
    }
    if (v.changesAllowed) {
        v.page = v.upgrade ? handshakePage(head.target) : readPageId(head.guiPage);
    }
    return v;
}

RequestAdmission::MessagePlace::MessagePlace(RequestAdmission& admission, int workerCount) {
    const int limit = std::max(1, workerCount - kPlainRequestWorkers);
    if (admission.messageConnections.fetch_add(1) >= limit) {
        admission.messageConnections.fetch_sub(1);
        return;
    }
    counted = &admission.messageConnections;
}

RequestAdmission::MessagePlace::~MessagePlace() {
    if (counted != nullptr) {
        counted->fetch_sub(1);
    }
}

}  // namespace http
