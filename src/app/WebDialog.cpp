/*
 * Keeps one web server running, builds it over the HTTP server, and lets a dialog change its port
 * and whitelist. The factory reads the model and settings at each start and hands the server
 * callbacks that work on them. OK in the dialog carries the typed text into the parameters,
 * commits them, replaces the server and saves. Parameter changes and the save go through
 * runExclusive, which takes the holder's lock first and then the server's; the restart takes the
 * holder's lock by itself, so it has to stay outside those calls.
 */
#include "app/WebDialog.h"

#include <chrono>
#include <thread>

#include "http/HttpServer.h"
#include "log/Notification.h"
#include "log/SettingsPaths.h"
#include "web/GuiContentProvider.h"
#include "web/WaveDisplay.h"
#include "model/DecoderModel.h"
#include "model/SonmarixParameters.h"
#include "params/IdName.h"
#include "params/OldSamples.h"
#include "params/PDisplay.h"
#include "params/ParameterModel.h"

// --- ActiveWebServer ---

ActiveWebServer::ActiveWebServer(WebServerFactory factory) : factory(std::move(factory)) {}

ActiveWebServer::~ActiveWebServer() { shutDown(); }

// The lock is held throughout, the factory call included, so the factory must not call back into
// this object: the mutex is not recursive.
bool ActiveWebServer::restart(int port, const std::string& whitelist) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) {
        return false;
    }
    // The old server is gone before the new one is made, so a restart on the same port does not
    // compete with it. If the factory then gives null, no server is left.
    if (server) {
        server->stop();
        server.reset();
    }
    if (factory) {
        server = factory(port, whitelist);
    }
    return server != nullptr;
}

bool ActiveWebServer::shutDown() {
    std::lock_guard<std::mutex> lock(mutex);
    // Set before the check for a server, so that later restarts are refused even when none was
    // running. A second call, such as the destructor's, finds no server and returns false.
    closed = true;
    if (!server) {
        return false;
    }
    // After the stop: a save that the autosave runs meanwhile may still fail.
    server->stop();
    const bool unsaved = server->hasUnsavedChanges();
    server.reset();
    return unsaved;
}

bool ActiveWebServer::isRunning() const {
    std::lock_guard<std::mutex> lock(mutex);
    return server != nullptr;
}

// f must not call restart, shutDown, isRunning or runExclusive of this object, as they take the
// same lock.
void ActiveWebServer::runExclusive(const std::function<void()>& f) {
    // Holding this lock keeps the server from being stopped or replaced while f runs under its lock. No
    // server thread takes this lock, so the order (this lock, then the server's) cannot deadlock.
    std::lock_guard<std::mutex> lock(mutex);
    if (server) {
        server->runExclusive(f);
    } else {
        f();
    }
}

// --- the HTTP server behind the factory ---

namespace {

class HttpWebServer : public WebServer {
public:
    explicit HttpWebServer(http::HttpServerOptions options) : server(withContent(std::move(options), content)) {}
    bool start() { return server.start(); }
    void stop() override { server.stop(); }
    bool hasUnsavedChanges() const override { return server.hasUnsavedChanges(); }
    void runExclusive(const std::function<void()>& f) override {
        std::lock_guard<platform::TimedMutex> lock(server.mutex());
        f();
    }

private:
    // The server is built in the initialiser list, so the content pointer has to be in the options
    // before that.
    static http::HttpServerOptions withContent(http::HttpServerOptions options, web::GuiContentProvider& content) {
        options.holder.content = &content;
        return options;
    }

    // Declared before the server, which uses it until it is stopped.
    web::GuiContentProvider content;
    http::HttpServer server;
};

}  // namespace

WebServerFactory makeHttpServerFactory(std::function<DecoderModel*()> model,
                                       std::function<SonmarixParameters*()> settings) {
    // Both functions are copied into the factory and asked anew at each start, so a call made
    // before the model exists gives null and a later one can succeed.
    return [model, settings](int port, const std::string& whitelist) -> std::unique_ptr<WebServer> {
        DecoderModel* m = model ? model() : nullptr;
        SonmarixParameters* s = settings ? settings() : nullptr;
        if (m == nullptr || s == nullptr) {
            return nullptr;
        }
        if (!s->webEnabled.load()) {
            // Switched off in a browser, the interface is gone from the next start on, and a browser can no
            // longer say why: the log names the setting that brings it back.
            const char* file = s->settingsPaths ? s->settingsPaths->settingsFile : "";
            s->logger().log(1, SonmarixLogger::kWarning,
                            "The web interface is off: nothing listens on port {}. \"Enable web interface=1\" in "
                            "the section [Web interface] of the settings file {} turns it on at the next start",
                            port, file[0] != '\0' ? file : "(none)");
            return nullptr;
        }

        http::HttpServerOptions o;
        o.port = port;
        o.whitelist = whitelist;
        o.logger = &s->logger();
        // The callbacks below hold plain pointers to the model and the settings, so both must
        // outlive the server.
        o.holder.model = m;
        o.holder.commitSettings = [m, s] {
            m->refreshGuiState(*s);
            m->runUpdateWithoutAudio(*s);
            m->commitSettings(*s);
        };
        o.holder.refreshGuiState = [m, s] { m->refreshGuiState(*s); };
        o.holder.processGuiChanges = [m, s](int clientSlot) { m->processGuiChanges(*s, clientSlot); };
        // Paces the browsers' polling: up to 150 ms for the output history to take in new samples.
        o.holder.waitForData = [m](int) {
            const OldSamples* history = m->outputHistory;
            // The count at entry is the reference: if it is 500, the wait ends once it reads
            // anything else, checked about every millisecond. Without a history the full 150 ms
            // pass.
            const uint32_t seen = history != nullptr ? history->samplesWritten.load(std::memory_order_acquire) : 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
            while (std::chrono::steady_clock::now() < deadline) {
                if (history != nullptr && history->samplesWritten.load(std::memory_order_acquire) != seen) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        o.holder.wavePeak = [](Param& p) {
            // The cast is unchecked: the caller must pass only wave parameters.
            auto& wave = static_cast<PWave&>(p);
            return wave.source != nullptr ? web::wavePeak(*wave.source) : 0.0f;
        };
        o.holder.feedbackStatus = [m, s]() -> std::pair<int32_t, int32_t> {
            if (!s->config) {
                return {0, 0};
            }
            return {s->config->arrivalStats.streamState.load(), playingNowStatus(*s->config, m->namesMissingFmCard(), m->cardsUnsettled())};
        };
        // Works in two steps: the settings are captured when this is called, and the returned
        // function writes that snapshot when it is run. Until the settings are loaded it returns
        // an empty function, so a caller must test it before running it.
        o.holder.saveSettings = [m, s]() -> std::function<bool()> {
            if (!s->loaded.load()) {
                return {};
            }
            return [m, s, snapshot = m->takeSettings(*s)] {
                return m->writeSettings(s->settingsPaths->settingsFile, *s, snapshot);
            };
        };
        o.holder.whitelistText = [s] { return s->whitelistText(); };
        o.holder.notify = [s](int32_t id, const std::string& text) {
            if (!s->config) {
                return;
            }
            // An empty text takes the notification with this id back; any other text posts it as a
            // warning.
            if (text.empty()) {
                s->config->notifications.withdraw(id);
            } else {
                postNotificationText(s->config->notifications, id, kNotificationKindWarning, id, text.c_str());
            }
        };
        o.holder.logFolder = s->settingsPaths->logFolder;
        auto server = std::make_unique<HttpWebServer>(std::move(o));
        // A server that fails to start is deleted here, and the caller sees null, as when the
        // interface is off.
        if (!server->start()) {
            return nullptr;
        }
        return server;
    };
}

// --- WebDialog ---

namespace {

// Shorter text comes back whole; 20,000 characters are cut to the first 16,383.
std::string readField(const std::string& field) { return field.substr(0, WebDialog::kFieldReadLimit); }

// A missing model or an unknown id leaves everything as it is.
void setFromField(ParameterModel* model, int id, const std::string& text) {
    if (model == nullptr) {
        return;
    }
    if (Param* param = model->getParam(id)) {
        param->setFromText(0, text.c_str());
    }
}

// The model must not be null; show() checks that first. An unknown id or a null text gives an
// empty string, since a std::string cannot be built from a null pointer.
std::string valueTextOf(ParameterModel* model, int id) {
    Param* param = model->getParam(id);
    if (param == nullptr) {
        return {};
    }
    const char* text = param->valueText(0);
    return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

WebDialog::WebDialog(CommonBase& settings, ActiveWebServer& server, Actions actions)
    : settings(settings), server(server), actions(std::move(actions)) {}

// Atomic because the model is set on another thread than the one that runs the dialog.
void WebDialog::setModel(ParameterModel* m) { model.store(m); }

void WebDialog::show() {
    ParameterModel* m = model.load();
    std::lock_guard<std::mutex> lock(mutex);
    // Without a model the dialog still appears, with the fields as they were last left.
    if (m != nullptr) {
        portText = valueTextOf(m, PARAM_WebserverPort);
        whitelistText = valueTextOf(m, PARAM_WebServer_Whitelist);
    }
    visible = true;
}

void WebDialog::ok() {
    std::string port;
    std::string whitelist;
    {
        // The fields are copied and the lock released before the slow part, so reading the dialog
        // does not wait for the server to restart.
        std::lock_guard<std::mutex> lock(mutex);
        port = readField(portText);
        whitelist = readField(whitelistText);
        visible = false;
    }
    ParameterModel* m = model.load();
    // The server's workers use the same parameters under the server's lock: the dialog takes it too.
    server.runExclusive([&] {
        setFromField(m, PARAM_WebserverPort, port);
        setFromField(m, PARAM_WebServer_Whitelist, whitelist);
        if (actions.commitSettings) {
            actions.commitSettings();
        }
    });
    // Uses the settings object's values, not the typed text, so the commit above has to come
    // first.
    server.restart(settings.webPort.load(), settings.whitelistText());
    // Runs under the new server's lock, or directly when none was started, so the settings are
    // saved either way.
    server.runExclusive([&] {
        if (actions.saveSettings) {
            actions.saveSettings();
        }
    });
}

// Only hides the dialog: the typed text stays in the fields until show() refills them from the
// model.
void WebDialog::cancel() {
    std::lock_guard<std::mutex> lock(mutex);
    visible = false;
}

void WebDialog::close() { cancel(); }

void WebDialog::setPortField(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    portText = text;
}

void WebDialog::setWhitelistField(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    whitelistText = text;
}

std::string WebDialog::portField() const {
    std::lock_guard<std::mutex> lock(mutex);
    return portText;
}

std::string WebDialog::whitelistField() const {
    std::lock_guard<std::mutex> lock(mutex);
    return whitelistText;
}

bool WebDialog::isVisible() const {
    std::lock_guard<std::mutex> lock(mutex);
    return visible;
}
