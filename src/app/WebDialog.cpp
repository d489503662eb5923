#include "app/WebDialog.h"

#include "model/SonmarixParameters.h"
#include "params/IdName.h"
#include "params/ParameterModel.h"

// --- ActiveWebServer ---

ActiveWebServer::ActiveWebServer(WebServerFactory factory) : factory(std::move(factory)) {}

ActiveWebServer::~ActiveWebServer() { shutDown(); }

bool ActiveWebServer::restart(int port, const std::string& whitelist) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) {
        return false;
    }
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
    closed = true;
    if (!server) {
        return false;
    }
    const bool unsaved = server->hasUnsavedChanges();
    server->stop();
    server.reset();
    return unsaved;
}

bool ActiveWebServer::isRunning() const {
    std::lock_guard<std::mutex> lock(mutex);
    return server != nullptr;
}

// --- WebDialog ---

namespace {

std::string readField(const std::string& field) { return field.substr(0, WebDialog::kFieldReadLimit); }

void setFromField(ParameterModel* model, int id, const std::string& text) {
    if (model == nullptr) {
        return;
    }
    if (Param* param = model->getParam(id)) {
        param->setFromText(0, text.c_str());
    }
}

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

void WebDialog::setModel(ParameterModel* m) { model.store(m); }

void WebDialog::show() {
    ParameterModel* m = model.load();
    std::lock_guard<std::mutex> lock(mutex);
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
        std::lock_guard<std::mutex> lock(mutex);
        port = readField(portText);
        whitelist = readField(whitelistText);
        visible = false;
    }
    ParameterModel* m = model.load();
    setFromField(m, PARAM_WebserverPort, port);
    setFromField(m, PARAM_WebServer_Whitelist, whitelist);
    if (actions.commitSettings) {
        actions.commitSettings();
    }
    server.restart(settings.webPort.load(), settings.whitelistText());
    if (actions.saveSettings) {
        actions.saveSettings();
    }
}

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
