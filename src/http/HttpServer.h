#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/AutoSaver.h"
#include "http/GuiSessions.h"
#include "http/RequestAdmission.h"
#include "http/ResponseWriter.h"
#include "platform/Event.h"
#include "platform/TimedMutex.h"

class Param;
class ParameterModel;
namespace SonmarixLogger {
class Logger;
}

namespace http {

class GuiContent;
class ResponseWriter;

// Where the server's threads find the parameter model and what they may ask of the application. Every
// member may be empty; the routes that need a missing one answer without it.
struct ModelHolder {
    ParameterModel* model = nullptr;
    // The widget script, classic frames and display data; none: those routes answer "not found".
    GuiContent* content = nullptr;
    // After a browser gave a parameter a new value: refresh the GUI state, run the update walk, apply and
    // commit the settings.
    std::function<void()> commitSettings;
    // Last step of every GUI data request.
    std::function<void()> refreshGuiState;
    // First step of a GUI data request of a client slot above 0, before any group or command is applied:
    // brings the model's derived state, status texts and sample histories up to date.
    std::function<void(int clientSlot)> processGuiChanges;
    // The stream status and the audio-playing-now status that every GUI data request copies into the two
    // feedback parameters (ids 11714 and 11715).
    std::function<std::pair<int32_t, int32_t>()> feedbackStatus;
    // The current peak of a wave display (kind 21), 32,768 full scale, for the JSON interface.
    std::function<float(Param& wave)> wavePeak;
    // Takes the text of the settings file, under the server's lock, and gives back what writes it, which
    // runs after the lock is free (a slow disk holds no request) and is true when the file holds the text.
    // Empty when nothing can be saved yet (no model, settings not loaded yet).
    std::function<std::function<bool()>()> saveSettings;
    // The live whitelist text of the settings; read at every accepted connection.
    std::function<std::string()> whitelistText;
    // Posts a warning to the GUIs' notifications about what the whitelist in force does (the ids are
    // kNotifyIdWhitelistDropped and kNotifyIdWhitelistOpen): it takes the place of the message of that id,
    // and an empty text withdraws it.
    std::function<void(int32_t id, const std::string& text)> notify;
    // Waits up to 150 ms for fresh display data of a client slot.
    std::function<void(int clientSlot)> waitForData;
    // The folder the log files are written to; empty: no log views.
    std::string logFolder;
};

struct HttpServerOptions {
    // 0, or 65,536 and above (only the low 16 bits count), means no listening.
    int port = 8080;
    // Used when the holder gives no live text.
    std::string whitelist = "127.0.0.1 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16";
    ModelHolder holder;
    SonmarixLogger::Logger* logger = nullptr;
    int workerCount = 10;
    std::chrono::milliseconds headerTimeout{10000};
    std::chrono::milliseconds webSocketIdleTimeout{60000};
    std::chrono::milliseconds mutexWait{2000};
    std::chrono::milliseconds sendTimeout{10000};
    std::chrono::milliseconds autoSaveQuietPeriod{AutoSaver::kQuietPeriod};
    // Listen on the loopback address only (tests); the server listens on every address otherwise.
    bool loopbackOnly = false;
    // For tests: the session keys drawn.
    GuiSessions::KeySource sessionKeys;
    // For tests: the sessions' clock.
    GuiSessions::Clock sessionClock;
};

// The built-in web server: a listener behind the IPv4 whitelist, ten workers that each serve one
// connection at a time (plain HTTP/1.0, one request per connection, or a WebSocket), the GUI sessions,
// and the autosave of settings changed from a browser. Every route runs under the server mutex.
class HttpServer {
public:
    explicit HttpServer(HttpServerOptions options);
    // Stops a server still running.
    ~HttpServer();

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Prepares everything, then starts the threads. False (logged, nothing running) when a thread could
    // not be started.
    bool start();
    // Cooperative: sets the stop flag, shuts the sockets down so that blocked reads return, joins.
    void stop();

    // The port the listener bound (useful with port 0 in tests is not possible: 0 means off); 0 while
    // nothing listens.
    int boundPort() const { return listeningPort.load(); }
    // Waits until the listener is bound, up to timeout; false when it is not.
    bool waitListening(std::chrono::milliseconds timeout) const;

    bool hasUnsavedChanges() const { return autoSaver.hasUnsavedChanges(); }
    // A browser changed a setting of an instance (only instance 0's changes are saved by the autosave).
    void noteSettingChanged(int instance);

    GuiSessions& sessions() { return guiSessions; }
    // Serialises every route; display code of other subsystems that touches the model takes it too.
    platform::TimedMutex& mutex() { return serverMutex; }

    struct Worker;
    struct Pending;

private:
    void listenerThread();
    // The listener's loop on one bound socket, until the stop or a failure of poll.
    void serveConnections(int listenFd);
    // Accepts what waits (up to 64 at a time); refused clients are closed at once.
    void acceptWaiting(int listenFd, std::vector<Pending>& pending, std::chrono::steady_clock::time_point* acceptPause);
    // Gives the connection and its head to an idle worker; false when every worker is busy.
    bool handOver(int fd, std::string&& head);
    // The listener thread's entry: an error that escapes the listener is logged and the listener restarted.
    void guardedListener();
    void workerThread(Worker& worker);
    void handleConnection(Worker& worker);
    // Moves the head the listener gathered into the receive buffer (the bytes behind it to `early`);
    // returns its length.
    size_t takeRequest(Worker& worker);
    // The messages of a WebSocket connection until it ends; false when the server ended it (the
    // connection was silent too long, or the server stops), true when its page did.
    bool messageLoop(Worker& worker, ResponseWriter& out, bool fakeWebSocket);
    // One request cycle: instance prefix, the routes.
    void runCycle(Worker& worker, ResponseWriter& out, std::string_view target, bool fakeWebSocket);
    // Releases the server mutex (when held) and sends the reply built under it.
    static void releaseAndSend(std::unique_lock<platform::TimedMutex>& lock, ResponseWriter& out);
    // Takes the server mutex (unless held) for a route that reads or changes shared state; one that is not
    // free within the bound is answered 503 and false is returned.
    bool takeMutex(std::unique_lock<platform::TimedMutex>& lock, ResponseWriter& out,
                   Readers readers = Readers::anySite);
    void routeRequest(Worker& worker, ResponseWriter& out, std::string_view path, int instance, bool fakeWebSocket,
                      std::unique_lock<platform::TimedMutex>& lock);
    void guiDataRoute(Worker& worker, ResponseWriter& out, std::string_view path, int instance, bool json,
                      bool fakeWebSocket, std::unique_lock<platform::TimedMutex>& lock);
    // Copies the holder's feedback status into the two feedback parameters (under the mutex).
    void copyFeedbackStatus();
    // A modern GUI file: the ".web" folder's copy, else the built-in one, else the 404 reply. The name is
    // cut to its first kModernNameLimit characters.
    void serveModernFile(ResponseWriter& out, std::string_view name, std::string_view contentType);
    // Sends the head and the regular file at path; false, with nothing sent, when it cannot be opened.
    bool sendDiskFile(ResponseWriter& out, const std::string& path, std::string_view contentType);
    // Sends the open file fd and closes it; false, with nothing sent, for -1.
    bool sendDiskFile(ResponseWriter& out, int fd, std::string_view contentType);
    static constexpr size_t kModernNameLimit = 127;
    // Reads bytes with poll until `until`; 0 on time-out, stop, failure or close.
    ssize_t receiveSome(Worker& worker, uint8_t* into, size_t size, std::chrono::steady_clock::time_point until);
    bool receiveExactly(Worker& worker, uint8_t* into, size_t size, std::chrono::steady_clock::time_point until);

    HttpServerOptions options;
    std::atomic<bool> stopping{false};
    std::atomic<int> listenSocket{-1};
    std::atomic<int> listeningPort{0};
    std::thread listener;
    std::vector<std::unique_ptr<Worker>> workers;
    // Signalled by a worker that became idle: the listener's poll wakes to hand over a waiting head.
    int workerFreedFd = -1;
    platform::TimedMutex serverMutex;
    GuiSessions guiSessions;
    // Every rule of who is served: address, host name, origin, proof, places.
    RequestAdmission admission;
    AutoSaver autoSaver;
    bool webFolderPresent = false;
    bool started = false;
    bool stopped = false;
};

}  // namespace http
