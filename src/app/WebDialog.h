#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class CommonBase;
class ParameterModel;

// The running web server as the shell sees it. The HTTP subsystem plugs in an adapter over its server.
class WebServer {
public:
    virtual ~WebServer() = default;
    // Ends the server's threads; called once, before the server is deleted.
    virtual void stop() = 0;
    // The web interface has changed settings that the autosave has not written yet.
    virtual bool hasUnsavedChanges() const = 0;
    // Runs f while no request of this server touches the parameters (under the server's own lock). A
    // server without such a lock runs f as it is.
    virtual void runExclusive(const std::function<void()>& f) { f(); }
};

// Starts a server on a port with a whitelist text; null when none could be made.
using WebServerFactory = std::function<std::unique_ptr<WebServer>(int port, const std::string& whitelist)>;

class DecoderModel;
class SonmarixParameters;

// The built-in HTTP server as the shell's factory: it serves the model and the settings that the two
// functions give at the moment a server is started, and makes none while the settings' web switch is off
// or the model does not exist yet.
WebServerFactory makeHttpServerFactory(std::function<DecoderModel*()> model,
                                       std::function<SonmarixParameters*()> settings);

// The one running web server. The dialog's OK replaces it on the main thread while a quit may be tearing
// it down on the main worker; the lock makes sure that no server is stopped or deleted twice and that no
// new one starts once the shut-down has taken it.
class ActiveWebServer {
public:
    explicit ActiveWebServer(WebServerFactory factory);
    // Stops and deletes a server still running.
    ~ActiveWebServer();

    ActiveWebServer(const ActiveWebServer&) = delete;
    ActiveWebServer& operator=(const ActiveWebServer&) = delete;

    // Stops and deletes the running server, then starts a new one. False when none runs afterwards (no
    // factory, the factory made none, or the shut-down has already taken the server).
    bool restart(int port, const std::string& whitelist);

    // For the shut-down: reads the unsaved-changes flag, stops and deletes the server, and refuses every
    // later restart. Returns the flag (false when no server ran).
    bool shutDown();

    bool isRunning() const;

    // Runs f under the running server's lock (see WebServer::runExclusive); with no server, as it is.
    // Code off the server's threads that sets parameters or reads them for saving goes through here.
    void runExclusive(const std::function<void()>& f);

private:
    WebServerFactory factory;
    mutable std::mutex mutex;
    std::unique_ptr<WebServer> server;
    bool closed = false;
};

// The "Web interface" dialog: the web server's port and address whitelist, changed without a browser.
// Hidden until "Configure web interface" shows it; OK, Cancel and closing hide it again. Its operations
// run on the thread that handles the tray (the main thread).
class WebDialog {
public:
    static constexpr int kPortFieldId = 1001;
    static constexpr int kWhitelistFieldId = 1002;
    // OK reads at most this many characters from each field.
    static constexpr size_t kFieldReadLimit = 16383;

    // What OK does besides setting the two parameters: copy the parameters into the settings object and
    // re-apply the network settings, and save the settings file.
    struct Actions {
        std::function<void()> commitSettings;
        std::function<void()> saveSettings;
    };

    WebDialog(CommonBase& settings, ActiveWebServer& server, Actions actions);

    WebDialog(const WebDialog&) = delete;
    WebDialog& operator=(const WebDialog&) = delete;

    // The model whose web port and whitelist parameters the dialog edits; null until the main worker
    // sets it, and the fields are then not filled.
    void setModel(ParameterModel* model);

    // "Configure web interface": fills the fields from the parameters (when the model is set) and shows
    // the dialog. What was typed and cancelled before is overwritten.
    void show();
    // Sets the port and whitelist parameters from the fields, hides the dialog, commits the settings,
    // restarts the web server with the settings object's port and whitelist, and saves the settings,
    // whether anything changed or not.
    void ok();
    void cancel();
    void close();

    // What the user typed.
    void setPortField(const std::string& text);
    void setWhitelistField(const std::string& text);

    std::string portField() const;
    std::string whitelistField() const;
    bool isVisible() const;

private:
    CommonBase& settings;
    ActiveWebServer& server;
    Actions actions;
    std::atomic<ParameterModel*> model{nullptr};

    mutable std::mutex mutex;
    std::string portText;
    std::string whitelistText;
    bool visible = false;
};
