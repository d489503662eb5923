#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/HttpProtocol.h"
#include "http/Whitelist.h"

namespace SonmarixLogger {
class Logger;
}

namespace http {

// Who the web server lets in, and to what. Every rule of it is here and runs before a request is routed,
// in the order a connection meets them:
//  1. at accept, the address: the IPv4 whitelist of the settings (admitsAddress);
//  2. at the head: the method, the browser's word that the page is of another site, the host name (a DNS
//     rebinding), the origin of a request that changes state, and whether the request proves that it comes
//     from the server's own pages or a program (admit);
//  3. the places: the workers that connections of messages may hold (MessagePlace) and the GUI places,
//     which GuiSessions keeps (no request takes the place of a page in use).
// The routes only ask what admit decided (Verdict::changesAllowed); none decides it again.
class RequestAdmission {
public:
    // Posts or withdraws (empty text) the notification of an id.
    using Notify = std::function<void(int32_t id, const std::string& text)>;
    // The live whitelist text of the settings; none: the text given at start stays.
    using WhitelistText = std::function<std::string()>;

    RequestAdmission(SonmarixLogger::Logger* logger, Notify notify, WhitelistText liveText);

    // --- 1. the address -------------------------------------------------------------------------------
    // Parses the whitelist in force at the start: the live text, else fallback.
    void startWhitelist(const std::string& fallback);
    // Whether a client of this address (host order) is served; the live text is read again first.
    bool admitsAddress(uint32_t address);
    // The refusal page of a client the whitelist does not admit.
    static std::string refusalPage(std::string_view clientAddress);

    // --- 2. the head ----------------------------------------------------------------------------------
    // Looks up the names a Host header may carry; the listener calls it before its first accept.
    void learnHostNames();

    struct Verdict {
        // The whole reply of a refused request; empty: admitted.
        std::string_view refusal;
        // A request that is refused without any reply at all (not a method the server reads).
        bool dropped = false;
        // A WebSocket opening handshake.
        bool upgrade = false;
        // A connection of messages: a WebSocket or the FAKEWEBSOCKET framing.
        bool messages = false;
        // The connection showed that it comes from the server's own pages or from a program that asked
        // on purpose: its requests may change settings, fetch the widget table and give a GUI place back.
        bool changesAllowed = false;
        // The page of a GUI key that a request with changesAllowed names (see PageId; 0: none): a plain
        // request's X-GUI-Page header, a WebSocket handshake's "?page=" in its target.
        uint64_t page = 0;
    };
    Verdict admit(const RequestHead& head) const;

    // Routes that only a request with changesAllowed may use, and their refusals.
    static constexpr const char* kChangeRefusedText =
        "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/plain; charset=UTF-8\r\n"
        "Cache-Control: no-cache, no-store, must-revalidate\r\n\r\n"
        "Change refused: nothing shows that this request comes from the decoder's own pages.\n"
        "The decoder's pages show it with their Origin or \"Sec-Fetch-Site: same-origin\"; an address typed into "
        "the browser or opened from another program (a link in a mail or a chat) cannot change anything.\n"
        "A remote-control program sends the header \"X-Requested-With\" (any value) with every request that "
        "changes something, for example:\n"
        "curl -g -H 'X-Requested-With: curl' 'http://<host>:8080/json-1/{\"4648\":{\"new_value\":\"0.5\"}}'\n";
    // The widget table holds every setting and opens a session: a page of another site that loads it as a
    // script would read them all.
    static constexpr const char* kWidgetTableRefusedText =
        "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/plain; charset=UTF-8\r\n"
        "Cache-Control: no-cache, no-store, must-revalidate\r\n\r\n"
        "Widget table refused: nothing shows that this request comes from the decoder's own pages.\n"
        "The GUIs fetch /objects.js with the header \"X-Requested-With\" (any value); a program sends it too.\n";

    // The answer to a GUI data request of a session key that shows no proof, whatever the key.
    static constexpr const char* kKeyRefusedText =
        "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/plain; charset=UTF-8\r\n"
        "Cache-Control: no-cache, no-store, must-revalidate\r\n\r\n"
        "Refused: a request with a GUI session key must show that it comes from the decoder's own pages.\n"
        "The GUIs send the header \"X-Requested-With\" (any value); a remote-control program uses the key -1.\n";

    // --- 3. the places --------------------------------------------------------------------------------
    // A connection of messages keeps its worker for as long as it stays open: a few workers are always
    // left to plain requests (and to the scripts' fall-back from a refused WebSocket). Held for the
    // connection's life; taken() is false when every place was taken.
    class MessagePlace {
    public:
        MessagePlace(RequestAdmission& admission, int workerCount);
        ~MessagePlace();
        MessagePlace(const MessagePlace&) = delete;
        MessagePlace& operator=(const MessagePlace&) = delete;
        bool taken() const { return counted != nullptr; }

    private:
        std::atomic<int>* counted = nullptr;
    };
    static constexpr int kPlainRequestWorkers = 3;

private:
    // Re-parses when the live text changed since the last parse.
    void refreshWhitelist();
    void parseWhitelist(std::string text);
    // Logs a non-empty line and posts the notification under id (an empty one withdraws it).
    void reportWhitelist(int32_t id, const std::string& logLine, const std::string& notification);
    // A log line holds 510 characters; the GUIs' error list shows 256 of a notification, 20 of them its
    // date and time.
    static constexpr size_t kLogLineRoom = 510;
    static constexpr size_t kNotificationRoom = 236;

    SonmarixLogger::Logger* logger;
    Notify notify;
    WhitelistText liveText;
    // Read and written by the listener thread only.
    Whitelist whitelist;
    // The text as last parsed, with the character after the limit: it tells whether the limit cut an entry.
    static constexpr size_t kWhitelistKept = Whitelist::kTextLimit + 1;
    std::string whitelistCopy;
    // The DNS names a Host header may carry (ownHostNames); written by the listener before it accepts,
    // read by the workers of the connections it hands over.
    std::vector<std::string> hostNames;
    // Connections of messages open now.
    std::atomic<int> messageConnections{0};
};

}  // namespace http
