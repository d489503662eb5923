/*
 * Checks which of the dialog's steps on OK run inside the running server's exclusive section. The
 * fake server, its factory and the commit and save callbacks write to one shared event list, so
 * the exact sequence across them can be compared, first with a server running and then after a
 * shut-down.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/WebDialog.h"
#include "model/SonmarixParameters.h"
#include "params/ApplicationRoot.h"
#include "params/IdName.h"
#include "params/PInt.h"
#include "params/ParameterModel.h"

namespace {

using Events = std::vector<std::string>;

// A server whose lock is a pair of events; it notes whether the port parameter was set inside it.
class LockingServer : public WebServer {
public:
    LockingServer(Events& events, PInt*& port) : events(events), port(port) {}
    void stop() override { events.push_back("stop"); }
    bool hasUnsavedChanges() const override { return false; }
    void runExclusive(const std::function<void()>& f) override {
        events.push_back("lock");
        f();
        events.push_back("unlock port " + std::to_string(port->value()));
    }

private:
    Events& events;
    PInt*& port;
};

TEST(WebDialogLock, OkSetsCommitsAndSavesUnderTheServersLock) {
    ApplicationRoot root;
    auto model = std::make_unique<ParameterModel>();
    root.model = model.get();
    PInt* port = new PInt(&root, model->clientText, PARAM_WebserverPort, 65535, 65535, 8080, nullptr, nullptr,
                          nullptr, nullptr);
    model->addParam(PARAM_WebserverPort, port, 0);
    CommonBase settings{[](SettingsPaths&) {}};
    Events events;
    ActiveWebServer server([&](int, const std::string&) -> std::unique_ptr<WebServer> {
        events.push_back("start");
        return std::make_unique<LockingServer>(events, port);
    });
    WebDialog::Actions actions;
    actions.commitSettings = [&] { events.push_back("commit"); };
    actions.saveSettings = [&] { events.push_back("save"); };
    WebDialog dialog(settings, server, actions);
    dialog.setModel(model.get());
    server.restart(8080, "/0");
    events.clear();

    dialog.show();
    dialog.setPortField("9090");
    dialog.ok();
    // The first lock is the old server's and covers setting the port and the commit. The restart
    // runs outside any lock, and the save takes the new server's lock. The port at each unlock is
    // read after the work, so 9090 shows that it was already set.
    EXPECT_EQ(events, (Events{"lock", "commit", "unlock port 9090", "stop", "start", "lock", "save",
                              "unlock port 9090"}));

    // Without a server the dialog still does its work.
    server.shutDown();
    events.clear();
    dialog.show();
    dialog.setPortField("7070");
    dialog.ok();
    // After shutDown the restart is refused, so neither a start nor a lock appears, yet the port
    // is still set.
    EXPECT_EQ(events, (Events{"commit", "save"}));
    EXPECT_EQ(port->value(), 7070);
}

}  // namespace
