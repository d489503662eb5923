#include "http/HttpServer.h"

#include "http/ThreadGuard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "http/DiskFolder.h"
#include "http/EmbeddedFiles.h"
#include "http/GuiContent.h"
#include "http/GuiRoutes.h"
#include "http/HttpProtocol.h"
#include "http/RequestAdmission.h"
#include "http/ResponseWriter.h"
#include "log/Logger.h"
#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "params/IdName.h"
#include "params/PInt.h"
#include "params/ParameterModel.h"

namespace http {

using SteadyClock = std::chrono::steady_clock;

struct HttpServer::Worker {
    int index = 0;
    std::thread thread;
    platform::Event wakeEvent{false, false};
    std::atomic<bool> busy{false};
    // Guards the socket between the worker closing it and stop shutting it down.
    std::mutex socketMutex;
    int socket = -1;
    // The request head the listener gathered (with whatever came behind it).
    std::string head;
    std::vector<uint8_t> receiveBuffer = std::vector<uint8_t>(kReceiveBufferSize + 1);
    std::vector<uint8_t> sendBuffer = std::vector<uint8_t>(kSendBufferSize);
    // Bytes that came behind the request head (a client that did not wait for the handshake reply);
    // the message loop reads them first.
    std::string early;
    // The connection showed where it comes from (RequestAdmission::Verdict): its requests may change things.
    bool changesAllowed = false;
    // The page of a GUI key that the connection's requests come from (RequestAdmission::Verdict::page).
    PageId page = 0;
    // The session a WebSocket connection asks for keeps it in use while the connection is open.
    GuiSessions::Hold sessionHold;
};

namespace {

constexpr int kPollSliceMs = 200;
// Connections whose request head is still on its way; when the table is full the oldest one gives up
// its place, so that new clients are always taken.
constexpr size_t kPendingLimit = 512;
constexpr const char* kForbiddenText =
    "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!";
constexpr const char* kBinaryMissingText =
    "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "Requested file not found inside Ardune Sonmarix Decoder binary!";
constexpr const char* kSubdirectoryMissingText =
    "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "Requested file not found inside Ardune Sonmarix Decoder subdirectory!";
constexpr const char* kSessionErrorText =
    "Session is no longer active. If you are trying to remotely control Ardune Sonmarix Decoder, use (fake) "
    "session ID -1, so /update-1/...";

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The classic frameset's own script; frames leads from the page to where "/st" stands (see
// classicFramesetBase).
//  - The frames' scripts know the frameset by SonmarixFrameset, whatever address it was opened at. They
//    name no page of their own (see PageId), and neither does the frameset's leave, which so ends what its
//    frames asked; a frame's page opened in a tab of its own is a page of its own.
//  - A frameset that is left gives its GUI place back at once, also one that the browser keeps for the way
//    back: its timers stand still there, and the place would be taken until the tab is closed and two
//    minutes more.
//  - Shown again from that cache, it asks with its key, and loads itself anew when the key is gone.
//  - Back and Forward load a frameset that was not kept anew, with a new key, but put its frames back at
//    the addresses they had, with the key that was given back as it was left; Back within the frames leads
//    them to the addresses of such an earlier frameset too. A frame that loads a page of another key moves
//    to the key of this frameset, on the page it shows.
std::string classicFramesetScript(std::string_view frames, const std::string& key) {
    const std::string base(frames);
    return "(function () {\n"
           "  var key = \"" + key + "\";\n"
           "  window.SonmarixFrameset = { key: key };\n"
           "  window.addEventListener(\"pagehide\", function () {\n"
           "    if (navigator.sendBeacon) {\n"
           "      navigator.sendBeacon(\"" + base + "leave/?\" + key);\n"
           "    }\n"
           "  });\n"
           "  window.addEventListener(\"pageshow\", function (event) {\n"
           "    if (!event.persisted) {\n"
           "      return;\n"
           "    }\n"
           "    var request = new XMLHttpRequest();\n"
           "    request.open(\"GET\", \"" + base + "update\" + key + \"/\", true);\n"
           "    request.setRequestHeader(\"X-Requested-With\", \"XMLHttpRequest\");\n"
           "    request.onload = function () {\n"
           "      if (request.status === 409) {\n"
           "        window.location.reload();\n"
           "      }\n"
           "    };\n"
           "    request.send();\n"
           "  });\n"
           "  document.addEventListener(\"load\", function (event) {\n"
           "    if (!event.target || event.target.tagName !== \"FRAME\") {\n"
           "      return;\n"
           "    }\n"
           "    try {\n"
           "      var place = event.target.contentWindow.location;\n"
           "      var named = /^\\?(-?\\d+)$/.exec(place.search);\n"
           "      if (named && named[1] !== key) {\n"
           "        place.replace(place.pathname + \"?\" + key);\n"
           "      }\n"
           "    } catch (e) {\n"
           "      // a frame of another site keeps its page\n"
           "    }\n"
           "  }, true);\n"
           "}());\n";
}

// The script of the classic frameset's start frame ("/empty/"). While the frameset shows its start page
// nothing else of it asks with its key but the index frame, at long intervals, so this frame asks with
// the frameset's key every second: a decoder started again meanwhile, which no longer knows the key, is
// noticed about a second after it answers again, and the frameset is loaded anew with a new key, as the
// settings frames have it after a restart. The start page holds nothing that loading it anew could lose,
// so a key gone for any other reason (the tab was frozen past the server's window) has it come back too.
// Opened by itself, outside the frameset, the frame asks nothing.
constexpr const char* kStartFrameScript = R"JS(<script type="text/javascript">
(function () {
  var frameset;
  try {
    frameset = window.top !== window ? window.top.SonmarixFrameset : undefined;
  } catch (e) {
    return;  // not the server's own frameset
  }
  if (frameset === undefined || !/^-?\d+$/.test(frameset.key)) {
    return;
  }
  function ask() {
    var request = new XMLHttpRequest();
    request.open("GET", "../update" + frameset.key + "/", true);
    request.setRequestHeader("X-Requested-With", "XMLHttpRequest");
    request.timeout = 5000;
    request.onload = function () {
      if (request.status === 409) {
        window.top.location.reload();
        return;
      }
      setTimeout(ask, 1000);
    };
    request.onerror = request.ontimeout = function () {
      setTimeout(ask, 1000);
    };
    request.send();
  }
  setTimeout(ask, 1000);
}());
</script>)JS";

bool endsWithAfterChar(std::string_view name, std::string_view ending) {
    return name.size() > ending.size() && name.substr(name.size() - ending.size()) == ending;
}

// The classic frameset's route, as typed or as a link writes it ("/st", "/st?...", "/st/", "/st/?..."): the
// prefix that leads its frames' relative addresses from the page back to where "/st" stands, so that an
// instance prefix before it is kept ("" or "../"). A null view for any other path.
std::string_view classicFramesetBase(std::string_view path) {
    if (path == "/st" || startsWith(path, "/st?")) {
        return "";
    }
    if (path == "/st/" || startsWith(path, "/st/?")) {
        return "../";
    }
    return {};
}

// The content type of a file name by its ending; empty when no ending is listed.
std::string_view contentTypeOf(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {".html", "text/html; charset=UTF-8"},
        {".js", "application/javascript; charset=UTF-8"},
        {".less", "text/css; charset=UTF-8"},
        {".css", "text/css"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".woff", "application/font-woff"},
        {".ttf", "application/octet-stream"},
        {".eot", "application/vnd.ms-fontobject"},
        {".map", "application/x-navimap"},
        {".woff2", "application/font-woff2"},
    };
    for (const auto& [ending, type] : table) {
        if (endsWithAfterChar(name, ending)) {
            return type;
        }
    }
    return {};
}

void closeSocket(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

}  // namespace

HttpServer::HttpServer(HttpServerOptions opts)
    : options(std::move(opts)),
      guiSessions(options.sessionKeys, options.sessionClock),
      admission(options.logger, options.holder.notify, options.holder.whitelistText),
      autoSaver(
          [this] {
              if (!options.holder.saveSettings) {
                  return false;
              }
              // The text comes from the parameters that requests write: it waits for the request in hand.
              // The disk is waited for after the lock is free.
              std::function<bool()> write;
              {
                  std::lock_guard<platform::TimedMutex> lock(serverMutex);
                  write = options.holder.saveSettings();
              }
              return write ? write() : false;
          },
          options.autoSaveQuietPeriod, {}, options.logger) {}

HttpServer::~HttpServer() {
    stop();
    closeSocket(workerFreedFd);
}

bool HttpServer::start() {
    if (started) {
        return false;
    }
    started = true;
    admission.startWhitelist(options.whitelist);
    struct stat st {};
    webFolderPresent = ::stat(".web", &st) == 0 && S_ISDIR(st.st_mode);
    const int count = std::clamp(options.workerCount, 1, 64);
    for (int i = 0; i < count; ++i) {
        workers.push_back(std::make_unique<Worker>());
        workers.back()->index = i;
    }
    workerFreedFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    try {
        autoSaver.start();
        for (auto& w : workers) {
            w->thread = std::thread(&HttpServer::workerThread, this, std::ref(*w));
        }
        listener = std::thread([this] { guardedListener(); });
    } catch (const std::system_error& e) {
        if (options.logger != nullptr) {
            options.logger->log(1, SonmarixLogger::kError, "Web server cannot start its threads: {}", e.what());
        }
        stop();
        return false;
    }
    return true;
}

void HttpServer::stop() {
    if (stopped || !started) {
        return;
    }
    stopped = true;
    stopping.store(true);
    const int ls = listenSocket.load();
    if (ls >= 0) {
        ::shutdown(ls, SHUT_RDWR);
    }
    for (auto& w : workers) {
        std::lock_guard<std::mutex> lock(w->socketMutex);
        // Reads return at once; a WebSocket can still say goodbye with its close frame.
        if (w->socket >= 0) {
            ::shutdown(w->socket, SHUT_RD);
        }
    }
    for (auto& w : workers) {
        w->wakeEvent.set();
    }
    if (listener.joinable()) {
        listener.join();
    }
    for (auto& w : workers) {
        if (w->thread.joinable()) {
            w->thread.join();
        }
    }
    autoSaver.stop();
}

bool HttpServer::waitListening(std::chrono::milliseconds timeout) const {
    const auto until = SteadyClock::now() + timeout;
    while (listeningPort.load() == 0) {
        if (SteadyClock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void HttpServer::noteSettingChanged(int instance) {
    if (instance == 0) {
        // Under the server's lock, as the texts of the saves are taken: a text holds the change or its
        // count says it does not.
        noteSettingsChange();
        autoSaver.noteChange();
    }
}

// One accepted connection of the listener's table.
struct HttpServer::Pending {
    int fd = -1;
    SteadyClock::time_point accepted;
    std::string head;
    // The head is complete, cut at the limit, or the client stopped sending: it waits for a worker.
    bool ready = false;
};

namespace {

// Reads what the client sent so far; false when the connection is to be dropped.
bool gatherHead(HttpServer::Pending& p) {
    char chunk[4096];
    while (!p.ready) {
        const size_t room = std::min(sizeof chunk, kRequestLimit - p.head.size());
        const ssize_t n = ::recv(p.fd, chunk, room, MSG_DONTWAIT);
        if (n > 0) {
            const size_t from = p.head.size() > 4 ? p.head.size() - 4 : 0;
            p.head.append(chunk, static_cast<size_t>(n));
            p.ready = headComplete(std::string_view(p.head).substr(from)) || p.head.size() >= kRequestLimit;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return true;
        }
        // The client ended the connection: what it sent is served, a connection without a byte is dropped.
        p.ready = !p.head.empty();
        return p.ready;
    }
    return true;
}

// A client the whitelist does not admit gets the refusal page at once, before any byte of its is read,
// and the connection is closed: it never waits in the table nor takes a worker.
void refuseAtAccept(int fd, const std::string& page) {
    (void)::send(fd, page.data(), page.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    // What the client already sent is taken off, so that the close does not reset the page away.
    char discard[4096];
    while (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
}

}  // namespace

void HttpServer::guardedListener() {
    while (!runGuarded(options.logger, "web server listener", [this] { listenerThread(); }) && !stopping.load()) {
        // The listener starts again, as after a failed listen: its socket goes, so that the port is free.
        closeSocket(listenSocket.exchange(-1));
        listeningPort.store(0);
        for (int i = 0; i < 10 && !stopping.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

void HttpServer::listenerThread() {
    const uint16_t port = static_cast<uint16_t>(options.port & 0xFFFF);
    if (port == 0) {
        return;
    }
    // Before the first accept: the workers read the names of the connections handed to them.
    admission.learnHostNames();
    while (!stopping.load()) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(options.loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
            const int error = errno;
            closeSocket(fd);
            if (options.logger != nullptr) {
                options.logger->log(1, SonmarixLogger::kError, "Web server cannot listen on port {}: {}", port,
                                    std::strerror(error));
            }
            // Another try in a minute; the stop flag is looked at every 100 ms.
            for (int i = 0; i < 600 && !stopping.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        listenSocket.store(fd);
        listeningPort.store(port);
        serveConnections(fd);
        listeningPort.store(0);
        listenSocket.store(-1);
        closeSocket(fd);
    }
}

void HttpServer::serveConnections(int fd) {
    // Accepted connections in the order they came; each is read here until its head is complete, and
    // only then handed to a worker, so that slow or silent clients never hold one.
    std::vector<Pending> pending;
    std::vector<pollfd> fds;
    std::vector<size_t> polled;
    auto acceptPause = SteadyClock::time_point{};
    while (!stopping.load()) {
        fds.clear();
        polled.clear();
        const auto now = SteadyClock::now();
        fds.push_back({fd, static_cast<short>(now >= acceptPause ? POLLIN : 0), 0});
        fds.push_back({workerFreedFd, POLLIN, 0});
        int timeout = 250;
        for (size_t i = 0; i < pending.size(); ++i) {
            if (!pending[i].ready) {
                fds.push_back({pending[i].fd, POLLIN, 0});
                polled.push_back(i);
                // The wait ends in time for the first head that runs out of time.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    pending[i].accepted + options.headerTimeout - now);
                timeout = static_cast<int>(std::clamp<long long>(left.count() + 1, 1, timeout));
            }
        }
        if (now < acceptPause) {
            timeout = std::min(timeout, 100);
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            break;
        }
        if (stopping.load() || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            (void)::read(workerFreedFd, &count, sizeof count);
        }
        for (size_t k = 0; k < polled.size(); ++k) {
            Pending& p = pending[polled[k]];
            if (fds[k + 2].revents != 0 && !gatherHead(p)) {
                closeSocket(p.fd);
                p.fd = -1;
            }
        }
        // Complete heads go to idle workers, first come first; heads that did not arrive in time are dropped.
        const auto after = SteadyClock::now();
        std::vector<Pending> kept;
        kept.reserve(pending.size());
        for (Pending& p : pending) {
            if (p.fd < 0) {
                continue;
            }
            if (p.ready) {
                if (handOver(p.fd, std::move(p.head))) {
                    continue;
                }
            } else if (after - p.accepted >= options.headerTimeout) {
                closeSocket(p.fd);
                continue;
            }
            kept.push_back(std::move(p));
        }
        pending.swap(kept);
        if ((fds[0].revents & POLLIN) != 0) {
            acceptWaiting(fd, pending, &acceptPause);
        }
    }
    for (const Pending& p : pending) {
        closeSocket(p.fd);
    }
}

void HttpServer::acceptWaiting(int fd, std::vector<Pending>& pending, SteadyClock::time_point* acceptPause) {
    for (int taken = 0; taken < 64; ++taken) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the waiting clients stay in the backlog a little, instead of the
                // listener spinning on a socket it cannot take from.
                *acceptPause = SteadyClock::now() + std::chrono::milliseconds(100);
            }
            return;
        }
        const uint32_t a = ntohl(peer.sin_addr.s_addr);
        if (!admission.admitsAddress(a)) {
            refuseAtAccept(c, RequestAdmission::refusalPage(dottedAddress(a)));
            continue;
        }
        if (pending.size() >= kPendingLimit) {
            const auto oldest = std::find_if(pending.begin(), pending.end(), [](const Pending& p) { return !p.ready; });
            if (oldest == pending.end()) {
                closeSocket(c);
                continue;
            }
            closeSocket(oldest->fd);
            pending.erase(oldest);
        }
        pending.push_back({c, SteadyClock::now(), {}, false});
    }
}

bool HttpServer::handOver(int fd, std::string&& head) {
    for (auto& w : workers) {
        if (w->busy.load()) {
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(w->socketMutex);
            w->socket = fd;
        }
        w->head = std::move(head);
        w->busy.store(true);
        w->wakeEvent.set();
        return true;
    }
    return false;
}

void HttpServer::workerThread(Worker& worker) {
    while (true) {
        worker.wakeEvent.wait(-1);
        if (stopping.load() && !worker.busy.load()) {
            return;
        }
        try {
            if (!stopping.load() || worker.busy.load()) {
                handleConnection(worker);
            }
        } catch (const std::exception& e) {
            if (options.logger != nullptr) {
                options.logger->log(1, SonmarixLogger::kError, "HTTP Worker: {}", e.what());
            }
        }
        {
            std::lock_guard<std::mutex> lock(worker.socketMutex);
            closeSocket(worker.socket);
            worker.socket = -1;
        }
        worker.busy.store(false);
        const uint64_t one = 1;
        (void)::write(workerFreedFd, &one, sizeof one);
        if (stopping.load()) {
            return;
        }
    }
}

ssize_t HttpServer::receiveSome(Worker& worker, uint8_t* into, size_t size, SteadyClock::time_point until) {
    if (!worker.early.empty()) {
        const size_t n = std::min(size, worker.early.size());
        std::memcpy(into, worker.early.data(), n);
        worker.early.erase(0, n);
        return static_cast<ssize_t>(n);
    }
    while (!stopping.load()) {
        const ssize_t n = ::recv(worker.socket, into, size, MSG_DONTWAIT);
        if (n > 0) {
            return n;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return 0;
        }
        // Rounded up: nothing comes back as timed out before `until` (the message loop tells a silent
        // connection from one its peer closed by the time).
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
        if (left <= 0) {
            return 0;
        }
        pollfd pfd{worker.socket, POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, kPollSliceMs)));
    }
    return 0;
}

bool HttpServer::receiveExactly(Worker& worker, uint8_t* into, size_t size, SteadyClock::time_point until) {
    while (size > 0) {
        const ssize_t n = receiveSome(worker, into, size, until);
        if (n <= 0) {
            return false;
        }
        into += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

size_t HttpServer::takeRequest(Worker& worker) {
    // Whatever follows the empty line is not part of the head.
    std::string_view text = worker.head;
    const size_t crlf = text.find("\r\n\r\n");
    const size_t end = std::min(crlf == std::string_view::npos ? crlf : crlf + 2, text.find("\r\r"));
    if (end != std::string_view::npos && end + 2 < text.size()) {
        worker.early.assign(text.substr(end + 2));
        text = text.substr(0, end + 2);
    }
    std::memcpy(worker.receiveBuffer.data(), text.data(), text.size());
    worker.receiveBuffer[text.size()] = 0;
    return text.size();
}

void HttpServer::handleConnection(Worker& worker) {
    ResponseWriter out(worker.socket, worker.sendBuffer, stopping, options.sendTimeout);
    worker.early.clear();
    const size_t length = takeRequest(worker);
    if (length < 3) {
        return;
    }
    const std::string request(reinterpret_cast<const char*>(worker.receiveBuffer.data()), length);
    const RequestHead head = parseRequestHead(request);
    const RequestAdmission::Verdict verdict = admission.admit(head);
    if (verdict.dropped) {
        return;
    }
    // Monitoring tools ask with HEAD: the reply of the GET, cut after its head.
    out.setHeadOnly(head.methodHead);
    if (!verdict.refusal.empty()) {
        out.sendText(verdict.refusal);
        return;
    }
    worker.changesAllowed = verdict.changesAllowed;
    worker.page = verdict.page;
    const bool upgrade = verdict.upgrade;
    std::optional<RequestAdmission::MessagePlace> place;
    if (verdict.messages) {
        place.emplace(admission, static_cast<int>(workers.size()));
    }
    if (place && !place->taken()) {
        out.sendStatusPage(503, "SERVICE UNAVAILABLE", "All WebSocket places are taken, use plain requests",
                           Readers::anySite);
        return;
    }
    if (upgrade) {
        out.sendText(
            "HTTP/1.1 101 Web Socket Protocol Handshake\r\nContent-Type: application/json\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
            webSocketAccept(head.webSocketKey) + "\r\n\r\n");
        out.setWebSocket(true);
    }
    if (verdict.messages) {
        // The connection's session is in use until the connection ends, however it ends.
        struct HoldRelease {
            GuiSessions& sessions;
            GuiSessions::Hold& hold;
            bool pageGone = true;
            ~HoldRelease() { sessions.release(hold, pageGone); }
        } holdRelease{guiSessions, worker.sessionHold};
        worker.sessionHold.page = verdict.page;
        holdRelease.pageGone = messageLoop(worker, out, head.fakeWebSocket);
        return;
    }
    runCycle(worker, out, std::string(head.target), false);
}

bool HttpServer::messageLoop(Worker& worker, ResponseWriter& out, bool fakeWebSocket) {
    static constexpr uint8_t kClose[] = {0x88, 0x00};
    static constexpr uint8_t kCloseProtocolError[] = {0x88, 0x02, 0x03, 0xEA};  // 1002
    static constexpr uint8_t kCloseTooBig[] = {0x88, 0x02, 0x03, 0xF1};         // 1009
    uint8_t* buffer = worker.receiveBuffer.data();
    while (true) {
        // A stop seen between messages ends the connection after the message in hand.
        const auto until = SteadyClock::now() + options.webSocketIdleTimeout;
        // A connection closed for its silence, or by a stop, was not ended by its page.
        const auto cut = [&] {
            out.sendBytes(kClose, sizeof kClose);
            return !stopping.load() && SteadyClock::now() < until;
        };
        if (stopping.load() || !receiveExactly(worker, buffer, 2, until)) {
            return cut();
        }
        FrameHeader h = parseFrameHeader(buffer, 2, fakeWebSocket);
        if (!receiveExactly(worker, buffer + 2, h.needed - 2, until)) {
            return cut();
        }
        h = parseFrameHeader(buffer, h.needed, fakeWebSocket);
        if (!fakeWebSocket && !h.masked) {
            out.sendBytes(kCloseProtocolError, sizeof kCloseProtocolError);
            return true;
        }
        if (h.payloadLength > kReceiveBufferSize - h.headerSize - 1) {
            out.sendBytes(kCloseTooBig, sizeof kCloseTooBig);
            return true;
        }
        const auto length = static_cast<size_t>(h.payloadLength);
        uint8_t* payload = buffer + h.headerSize;
        if (!receiveExactly(worker, payload, length, until)) {
            return cut();
        }
        payload[length] = 0;
        if (h.masked) {
            unmask(payload, length, h.mask);
        }
        const bool control = h.opcode >= 8;
        if (control && length > 125) {
            out.sendBytes(kCloseProtocolError, sizeof kCloseProtocolError);
            return true;
        }
        switch (h.opcode) {
            case 1:
            case 2:
                runCycle(worker, out, std::string(reinterpret_cast<const char*>(payload)), fakeWebSocket);
                break;
            case 8:
            case 9: {
                // The echo of a close and the pong carry the client's payload back, unmasked.
                uint8_t reply[2 + 125];
                reply[0] = h.opcode == 8 ? buffer[0] : static_cast<uint8_t>((buffer[0] & 0xF0) | 0x0A);
                reply[1] = static_cast<uint8_t>(length);
                std::memcpy(reply + 2, payload, length);
                out.sendBytes(reply, 2 + length);
                if (h.opcode == 8) {
                    return true;
                }
                break;
            }
            case 10:
                break;
            default:
                out.sendBytes(kClose, sizeof kClose);
                return true;
        }
        if (out.broken()) {
            return true;
        }
    }
}

void HttpServer::runCycle(Worker& worker, ResponseWriter& out, std::string_view target, bool fakeWebSocket) {
    const InstanceTarget t = stripInstancePrefix(target);
    // Only the routes that read or change shared state take the mutex (takeMutex): a file does not wait for
    // it, and a slow request can hold it for long on a busy machine.
    std::unique_lock<platform::TimedMutex> lock(serverMutex, std::defer_lock);
    // The reply is built while the mutex is held and sent once it is released: a client that reads
    // slowly keeps only its own worker waiting.
    out.holdReplies();
    routeRequest(worker, out, t.target, t.instance, fakeWebSocket, lock);
    releaseAndSend(lock, out);
}

bool HttpServer::takeMutex(std::unique_lock<platform::TimedMutex>& lock, ResponseWriter& out, Readers readers) {
    if (lock.owns_lock() || lock.try_lock_for(options.mutexWait)) {
        return true;
    }
    // A page or frame that a browser opened shows this answer as it is; the Refresh line has the browser
    // ask again by itself, as the pages' own scripts do, rather than leave the page on it until the
    // operator reloads it.
    out.sendStatusPage(503, "SERVICE UNAVAILABLE", "Server busy, try again", readers, "Retry-After: 1\r\nRefresh: 1\r\n");
    return false;
}

void HttpServer::releaseAndSend(std::unique_lock<platform::TimedMutex>& lock, ResponseWriter& out) {
    if (lock.owns_lock()) {
        lock.unlock();
    }
    out.sendHeld();
}

void HttpServer::routeRequest(Worker& worker, ResponseWriter& out, std::string_view path, int instance,
                              bool fakeWebSocket, std::unique_lock<platform::TimedMutex>& lock) {
    if (path == "/websocket") {
        out.sendText("HTTP/1.0 500 NO WEBSOCKETS\r\n\r\n");
    } else if (path == "/log") {
        out.sendText("HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
    } else if (startsWith(path, "/update")) {
        if (!takeMutex(lock, out)) {
            return;
        }
        guiDataRoute(worker, out, path, instance, false, fakeWebSocket, lock);
    } else if (startsWith(path, "/json")) {
        if (!takeMutex(lock, out)) {
            return;
        }
        guiDataRoute(worker, out, path, instance, true, fakeWebSocket, lock);
    } else if (startsWith(path, "/objects.js")) {
        if (!takeMutex(lock, out)) {
            return;
        }
        if (!worker.changesAllowed) {
            out.sendText(RequestAdmission::kWidgetTableRefusedText);
            return;
        }
        // The widget script opens the tab's session.
        GuiKey key = path.size() > 11 && path[11] == '?' ? readGuiKey(path.substr(12)) : 0;
        const int slot = guiSessions.openOrLookup(key);
        if (slot == GuiSessions::kNoPlace) {
            out.sendText(GuiSessions::kNoPlaceReply);
            return;
        }
        if (slot < 0) {
            out.sendText(GuiSessions::kSessionGoneReply);
            return;
        }
        if (options.holder.content == nullptr || options.holder.model == nullptr) {
            // Without content the script only names the session, so that the update route can be used.
            out.sendOkHeader("application/javascript; charset=UTF-8", false);
            out.sendText("var GUI_INDEX = \"" + guiKeyText(key) + "\";\n\n");
            return;
        }
        options.holder.content->writeObjectsJs(out, *options.holder.model, key, slot);
    } else if (startsWith(path, "/empty/")) {
        out.sendOkHeader("text/html; charset=UTF-8", false);
        out.sendText("<html><body bgcolor=#000000>");
        out.sendText(
            "<table cellpadding=0 cellspacing=0 border=0 width=100% height=100%><tr valign=middle><td align=center>"
            "<img src=\"/image/tonquell.png\" width=\"75%\"></td></tr></table>");
        out.sendText(kStartFrameScript);
        out.sendText("</body></html>");
    } else if (startsWith(path, "/favicon.ico") || !startsWith(path, "/")) {
        out.sendStatusPage(404, "NOT FOUND", "Page not found", Readers::anySite);
    } else if (startsWith(path, "/log/")) {
        // Browsers send a file name URL-encoded: the checks look at the name the file is opened by.
        std::string name(path.substr(5));
        name.resize(urlDecodeInPlace(name.data(), name.size()));
        if (!name.empty() && (!isSafeRelativePath(name) || name.find('/') != std::string::npos)) {
            out.sendText(kForbiddenText);
            return;
        }
        // The files are read and sent without the mutex: a long log holds up no other request.
        releaseAndSend(lock, out);
        out.sendOkHeader("text/html; charset=UTF-8", false);
        if (name.empty()) {
            writeLogFileList(out, options.holder.logFolder);
        } else {
            writeLogFileView(out, options.holder.logFolder, name, stopping);
        }
    } else if (startsWith(path, "/leave/")) {
        // A GUI page that is left gives its place back: only with its own key, which no page of another
        // site knows, and only from a page that shows it is the server's own. A page whose address names
        // its key may be shown again at that address, and may be open in another tab: it keeps the key.
        // The page names itself ("&page=<id>"): its leave ends its own claim, not that of another tab of
        // the key.
        if (worker.changesAllowed && path.size() > 8 && path[7] == '?') {
            const GuiKey key = readGuiKey(path.substr(8));
            bool mayReturn = false;
            PageId page = 0;
            for (size_t at = path.find('&'); at != std::string_view::npos; at = path.find('&', at + 1)) {
                const std::string_view part = path.substr(at + 1, path.find('&', at + 1) - at - 1);
                mayReturn = mayReturn || part == "may-return";
                page = startsWith(part, "page=") ? readPageId(part.substr(5)) : page;
            }
            if (mayReturn) {
                guiSessions.leaveForNow(key, page);
            } else {
                guiSessions.leave(key, page);
            }
        }
        out.sendText("HTTP/1.0 204 No Content\r\nCache-Control: no-store\r\n\r\n");
    } else if (const std::string_view frames = classicFramesetBase(path); frames.data() != nullptr) {
        if (!takeMutex(lock, out)) {
            return;
        }
        const GuiSessions::Created created = guiSessions.create();
        if (created.clientSlot < 0) {
            out.sendText(GuiSessions::kNoPlaceReply);
            return;
        }
        out.sendOkHeader("text/html; charset=UTF-8", false);
        const std::string key = guiKeyText(created.key);
        const std::string pieces[] = {
            "<html>\n",
            "<head>\n",
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, "
            "user-scalable=no\" />\n",
            "<title>Ardune Sonmarix Decoder web interface</title>\n",
            "<script type=\"text/javascript\">",
            "var top_gui_index = -1;",
            "var right_gui_index = -1;",
            classicFramesetScript(frames, key),
            "</script>",
            "</head>\n",
            "<FRAMESET ID=\"LeftSet\" cols=\"176,1,*\" border=\"0\" framespacing=\"0\">\n",
            "  <FRAME src=\"" + std::string(frames) + "left/?" + key +
                "\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" name=\"left\" scrolling=\"no\" noresize>\n",
            "  <FRAME src=\"/files/white.html\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
            "name=\"white\" scrolling=\"no\" noresize>\n",
            "    <FRAME src=\"" + std::string(frames) + "empty/?" + key +
                "\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" name=\"right\" scrolling=\"auto\" "
                "noresize>\n",
            "</FRAMESET>\n",
            "<NOFRAMES><body>Please use a browser with frames support.</body></NOFRAMES>\n",
            "</html>\n",
        };
        for (const std::string& piece : pieces) {
            out.sendText(piece);
        }
    } else if (startsWith(path, "/image/") || startsWith(path, "/files/")) {
        if (path.size() <= 7) {
            out.sendStatusPage(404, "NOT FOUND", "Page not found", Readers::anySite);
            return;
        }
        const std::string_view name = path.substr(7);
        if (classicFileTable().find(name) == nullptr) {
            out.sendStatusPage(404, "NOT FOUND", "Page not found", Readers::anySite);
            return;
        }
        releaseAndSend(lock, out);
        // The classic pages' own choice of head by the last letter; a name ending otherwise (the icon)
        // takes its type from its ending rather than going out without any status line.
        std::string_view type;
        switch (path.back()) {
            case 'g': type = "image/png"; break;
            case 'f': type = "image/gif"; break;
            case 's': type = "application/javascript; charset=UTF-8"; break;
            case 'l': type = "text/html; charset=UTF-8"; break;
            default: type = contentTypeOf(name); break;
        }
        if (!type.empty()) {
            out.sendOkHeader(type, true);
        }
        serveClassicFile(out, name);
    } else if (startsWith(path, "/left/") || startsWith(path, "/right/")) {
        if (!takeMutex(lock, out)) {
            return;
        }
        if (options.holder.content == nullptr || options.holder.model == nullptr ||
            !options.holder.content->writeClassicPage(out, *options.holder.model, guiSessions, path,
                                                      worker.changesAllowed)) {
            out.sendStatusPage(404, "NOT FOUND", "Page not found", Readers::anySite);
        }
    } else {
        const bool disk = startsWith(path, "/html/");
        std::string name(disk ? path.substr(6) : startsWith(path, "/modern/") ? path.substr(8) : path.substr(1));
        if (name.empty() || name.back() == '/') {
            name += "index.html";
        }
        std::string_view type = contentTypeOf(name);
        if (type.empty()) {
            if (disk || name.find('.') != std::string::npos) {
                out.sendText(kForbiddenText);
                return;
            }
            name = "index.html";
            type = "text/html; charset=UTF-8";
        }
        // Files go out without the mutex: they touch no shared state.
        releaseAndSend(lock, out);
        if (!disk) {
            serveModernFile(out, name, type);
            return;
        }
        // Hidden files and folders of the working folder (a tool's settings, keys) are never served, nor
        // anything a link leads to outside it.
        if (!isServableFolderName(name)) {
            out.sendText(kForbiddenText);
            return;
        }
        const FolderFile file = openInsideWorkingFolder(name);
        if (file.status == FolderFile::kOutside) {
            out.sendText(kForbiddenText);
        } else if (file.status == FolderFile::kMissing || !sendDiskFile(out, file.fd, type)) {
            out.sendText(kSubdirectoryMissingText);
        }
    }
}

bool HttpServer::sendDiskFile(ResponseWriter& out, const std::string& path, std::string_view contentType) {
    return sendDiskFile(out, openRegularFile(path), contentType);
}

bool HttpServer::sendDiskFile(ResponseWriter& out, int fd, std::string_view contentType) {
    FILE* file = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    out.sendOkHeader(contentType, true);
    char chunk[1024];
    size_t n;
    while (!stopping.load() && !out.broken() && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        out.sendBytes(chunk, n);
    }
    std::fclose(file);
    return true;
}

void HttpServer::serveModernFile(ResponseWriter& out, std::string_view name, std::string_view contentType) {
    const std::string_view cut = name.substr(0, kModernNameLimit);
    // A ".web" folder beside the process overrides the built-in files one by one; names that could leave
    // the folder are looked for in the table only.
    if (webFolderPresent && isSafeRelativePath(cut) && sendDiskFile(out, ".web/" + std::string(cut), contentType)) {
        return;
    }
    const EmbeddedFileTable& table = modernFileTable();
    const EmbeddedFile* file = table.find(cut);
    if (file == nullptr) {
        out.sendText(kBinaryMissingText);
        return;
    }
    out.sendOkHeader(contentType, true);
    // Straight from the program's read-only data, without a copy.
    const std::string_view bytes = table.bytes(*file);
    out.sendBytes(bytes.data(), bytes.size());
}

void HttpServer::guiDataRoute(Worker& worker, ResponseWriter& out, std::string_view path, int instance, bool json,
                              bool fakeWebSocket, std::unique_lock<platform::TimedMutex>& lock) {
    const size_t routeLength = json ? 5 : 7;
    const GuiKey key = readGuiKey(path.substr(routeLength));
    const bool persistent = out.isWebSocket() || fakeWebSocket;
    // A request on a WebSocket holds its session for as long as the connection is open.
    const int slot = key == -1 ? GuiSessions::kRemoteSlot
                               : guiSessions.lookup(key, persistent ? &worker.sessionHold : nullptr, worker.page);
    // Every reply from here on tells of the key.
    const Readers readers = readersOfKey(key);
    if (slot < 0) {
        out.sendStatusPage(409, "SESSION ERROR", kSessionErrorText, readers);
        copyFeedbackStatus();
        return;
    }
    // A change the operator made is taken at once: the wait is there to pace the polling of displays.
    if (!fakeWebSocket && options.holder.waitForData && (json || !updateCarriesChange(path))) {
        // The wait for fresh display data holds up no other request.
        releaseAndSend(lock, out);
        options.holder.waitForData(slot);
        if (!takeMutex(lock, out, readers)) {
            return;
        }
        out.holdReplies();
    }
    copyFeedbackStatus();
    if (slot > 0 && options.holder.processGuiChanges && options.holder.model != nullptr) {
        options.holder.processGuiChanges(slot);
    }
    GuiRequest request;
    request.model = options.holder.model;
    request.out = &out;
    request.sessions = &guiSessions;
    request.content = options.holder.content;
    request.clientSlot = slot;
    request.persistent = persistent;
    request.wavePeak = options.holder.wavePeak;
    request.changesAllowed = worker.changesAllowed;
    request.readers = readers;
    if (request.model == nullptr) {
        out.sendStatusPage(503, "SERVICE UNAVAILABLE", "No parameter model", readers);
        return;
    }
    if (json) {
        handleJson(request, path);
    } else {
        handleUpdate(request, path);
    }
    if (request.changeRefused) {
        // Nothing was changed; the reads built so far are not sent either.
        out.discardHeld();
        out.sendText(RequestAdmission::kChangeRefusedText);
        return;
    }
    if (request.valueSet) {
        if (options.holder.commitSettings) {
            options.holder.commitSettings();
        }
        noteSettingChanged(instance);
    }
    if (options.holder.refreshGuiState) {
        options.holder.refreshGuiState();
    }
}

void HttpServer::copyFeedbackStatus() {
    ParameterModel* model = options.holder.model;
    if (model == nullptr || !options.holder.feedbackStatus) {
        return;
    }
    const auto [streamStatus, playingNow] = options.holder.feedbackStatus();
    // setValue marks the parameters for the browsers only when a status changed.
    if (PInt* p = model->getInt64Param(PARAM_Qelv_FEEDBACK_STREAM_STATUS)) {
        p->setValue(static_cast<long long>(streamStatus));
    }
    if (PInt* p = model->getInt64Param(PARAM_Qelv_FEEDBACK_AUDIO_PLAYING_NOW)) {
        p->setValue(static_cast<long long>(playingNow));
    }
}

}  // namespace http
