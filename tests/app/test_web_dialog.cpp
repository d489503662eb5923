/*
 * Tests a holder that swaps one running web server for another, and a settings dialog that drives
 * it. Fake servers write their start, stop and deletion to a shared ServerLog, and the tests
 * compare that list with the exact order they expect. The dialog fills its fields from two
 * parameters on show; OK passes the fields back to them, commits, restarts the server and saves.
 * Commit and save are callbacks that note their names in a separate list.
 */
#include "app/WebDialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "model/SonmarixParameters.h"
#include "params/ApplicationRoot.h"
#include "params/IdName.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/ParameterModel.h"

namespace {

using Events = std::vector<std::string>;

// The mutex is needed because the racing test starts and stops servers from two threads. live
// rises in the fake's constructor and falls in its destructor, so zero at the end means that no
// server was left behind.
struct ServerLog {
    std::mutex mutex;
    Events events;
    int live = 0;
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
    // Empties the list as it returns it, so each comparison covers just what happened since the
    // previous take.
    Events take() {
        std::lock_guard<std::mutex> lock(mutex);
        Events out;
        out.swap(events);
        return out;
    }
};

class FakeDialogServer : public WebServer {
public:
    FakeDialogServer(ServerLog& log, int port, std::string whitelist, bool unsaved)
        : log(log), name(std::to_string(port) + " " + whitelist), unsaved(unsaved) {
        log.add("start " + name);
        // add takes the same non-recursive mutex, so it has to return before this lock is taken.
        std::lock_guard<std::mutex> lock(log.mutex);
        ++log.live;
    }
    ~FakeDialogServer() override {
        EXPECT_TRUE(stopped) << name << " deleted without a stop";
        log.add("delete " + name);
        std::lock_guard<std::mutex> lock(log.mutex);
        --log.live;
    }
    void stop() override {
        EXPECT_FALSE(stopped) << name << " stopped twice";
        stopped = true;
        log.add("stop " + name);
    }
    bool hasUnsavedChanges() const override { return unsaved; }

private:
    ServerLog& log;
    std::string name;
    bool unsaved;
    bool stopped = false;
};

WebServerFactory factoryFor(ServerLog& log, bool unsaved = false) {
    // Captures log by reference, so the log must outlive the holder that keeps this factory and
    // the servers it makes.
    return [&log, unsaved](int port, const std::string& whitelist) {
        return std::make_unique<FakeDialogServer>(log, port, whitelist, unsaved);
    };
}

TEST(ActiveWebServer, RestartStopsTheOldServerBeforeStartingTheNew) {
    ServerLog log;
    {
        ActiveWebServer server(factoryFor(log));
        EXPECT_FALSE(server.isRunning());
        EXPECT_TRUE(server.restart(8080, "/0"));
        EXPECT_TRUE(server.restart(9090, "10.0.0.0/8"));
        EXPECT_EQ(log.take(), (Events{"start 8080 /0", "stop 8080 /0", "delete 8080 /0", "start 9090 10.0.0.0/8"}));
    }
    // Whatever still runs goes with the holder.
    EXPECT_EQ(log.take(), (Events{"stop 9090 10.0.0.0/8", "delete 9090 10.0.0.0/8"}));
}

TEST(ActiveWebServer, ShutDownReportsUnsavedChangesAndRefusesLaterRestarts) {
    ServerLog log;
    ActiveWebServer server(factoryFor(log, true));
    EXPECT_TRUE(server.restart(8080, "/0"));
    EXPECT_TRUE(server.shutDown());
    EXPECT_FALSE(server.isRunning());
    // A dialog OK that comes after the shut-down starts nothing that nobody would stop.
    EXPECT_FALSE(server.restart(8081, "/0"));
    EXPECT_FALSE(server.shutDown());
    EXPECT_EQ(log.take(), (Events{"start 8080 /0", "stop 8080 /0", "delete 8080 /0"}));

    ActiveWebServer none(nullptr);
    EXPECT_FALSE(none.restart(8080, "/0"));
    EXPECT_FALSE(none.shutDown());

    // A factory may fail by returning null: restart then reports false and the holder does not
    // count as running.
    ActiveWebServer failing([](int, const std::string&) { return std::unique_ptr<WebServer>(); });
    EXPECT_FALSE(failing.restart(8080, "/0"));
    EXPECT_FALSE(failing.isRunning());
}

// shutDown may fall before, between or after the five restarts: a restart after it is refused, and
// a server started before it is stopped by it. The fakes' own checks catch a double or missing
// stop, and 50 rounds let the threads meet at different points.
TEST(ActiveWebServer, QuitRacingApplyNeverStopsAServerTwice) {
    for (int round = 0; round < 50; ++round) {
        ServerLog log;
        {
            ActiveWebServer server(factoryFor(log));
            server.restart(8080, "/0");
            std::atomic<bool> go{false};
            std::thread apply([&] {
                // Spins until the main thread is about to call shutDown, so that the time a thread
                // takes to start does not decide the race.
                while (!go.load()) {
                }
                for (int i = 0; i < 5; ++i) {
                    server.restart(8081 + i, "/0");
                }
            });
            go = true;
            server.shutDown();
            apply.join();
            EXPECT_FALSE(server.isRunning());
        }
        EXPECT_EQ(log.live, 0);
    }
}

// A parameter that keeps the texts it is set from.
class RecordingParam : public Param {
public:
    RecordingParam(ApplicationRoot* owner, char* clientText, int id, std::string initial)
        : Param(owner, clientText, id, ParamKind::kHeading, nullptr), value(std::move(initial)) {}
    const char* valueText(int) override { return value.c_str(); }
    bool setFromText(int, const char* text) override {
        value = text;
        return true;
    }
    std::string value;
};

class WebDialogTest : public ::testing::Test {
protected:
    WebDialogTest() {
        root.model = model.get();
        port = new PInt(&root, model->clientText, PARAM_WebserverPort, 65535, 65535, 8080, nullptr, nullptr, nullptr,
                        nullptr);
        whitelist = new RecordingParam(&root, model->clientText, PARAM_WebServer_Whitelist, "/0");
        model->addParam(PARAM_WebserverPort, port, 0);
        model->addParam(PARAM_WebServer_Whitelist, whitelist, 1);
    }

    // The commit copies the two parameters into the settings object, as the model's commit does.
    WebDialog::Actions actions() {
        WebDialog::Actions a;
        // Reads the parameters at the moment of the call: a dialog that committed before setting
        // them would leave the old port in settings.
        a.commitSettings = [this] {
            calls.push_back("commit");
            settings.webPort = static_cast<int32_t>(port->value());
            settings.setWhitelist(whitelist->value);
        };
        a.saveSettings = [this] { calls.push_back("save"); };
        return a;
    }

    ApplicationRoot root;
    std::unique_ptr<ParameterModel> model = std::make_unique<ParameterModel>();
    PInt* port;
    RecordingParam* whitelist;
    CommonBase settings{[](SettingsPaths&) {}};
    ServerLog log;
    // Declared after log so that it is destroyed first: its destructor stops a server still
    // running, and the fake writes that to log.
    ActiveWebServer server{factoryFor(log)};
    Events calls;
};

TEST_F(WebDialogTest, OkSetsTheParametersCommitsRestartsAndSaves) {
    WebDialog dialog(settings, server, actions());
    dialog.setModel(model.get());
    server.restart(8080, "/0");
    log.take();

    dialog.show();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.portField(), "8080");
    EXPECT_EQ(dialog.whitelistField(), "/0");

    dialog.setPortField("9090");
    dialog.setWhitelistField("192.168.0.0/16");
    dialog.ok();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(port->value(), 9090);
    EXPECT_EQ(whitelist->value, "192.168.0.0/16");
    // Server events go to log, so this list shows that commit precedes save but not where the
    // restart falls.
    EXPECT_EQ(calls, (Events{"commit", "save"}));
    EXPECT_EQ(log.take(), (Events{"stop 8080 /0", "delete 8080 /0", "start 9090 192.168.0.0/16"}));

    // Unchanged values still restart the server and write the settings.
    dialog.show();
    dialog.ok();
    EXPECT_EQ(calls, (Events{"commit", "save", "commit", "save"}));
    EXPECT_EQ(log.take(), (Events{"stop 9090 192.168.0.0/16", "delete 9090 192.168.0.0/16",
                                  "start 9090 192.168.0.0/16"}));
}

// Cancel drops the typed 1, and the next show reads 8080 from the parameter again. Neither cancel
// nor close commits, saves or touches the server.
TEST_F(WebDialogTest, CancelKeepsTheParametersAndShowRefillsTheFields) {
    WebDialog dialog(settings, server, actions());
    dialog.setModel(model.get());
    dialog.show();
    dialog.setPortField("1");
    dialog.cancel();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(port->value(), 8080);
    dialog.show();
    EXPECT_EQ(dialog.portField(), "8080");
    dialog.close();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(log.take().empty());
}

TEST_F(WebDialogTest, OkReadsAtMostTheFieldLimit) {
    WebDialog dialog(settings, server, actions());
    dialog.setModel(model.get());
    dialog.show();
    // The text has to be longer than the limit for the check to show a cut; the parameter then
    // gets exactly kFieldReadLimit characters.
    dialog.setWhitelistField(std::string(20000, '1'));
    dialog.ok();
    EXPECT_EQ(whitelist->value.size(), WebDialog::kFieldReadLimit);
}

// Without setModel the dialog has no parameters to read or set, so the port stays 8080, yet OK
// still commits, saves and starts a server where none ran before.
TEST_F(WebDialogTest, WithoutTheModelTheFieldsAreNotFilled) {
    WebDialog dialog(settings, server, actions());
    dialog.show();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.portField(), "");
    dialog.ok();
    EXPECT_EQ(port->value(), 8080);
    EXPECT_EQ(calls, (Events{"commit", "save"}));
    EXPECT_TRUE(server.isRunning());
}

}  // namespace
