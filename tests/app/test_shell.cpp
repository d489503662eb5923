/*
 * Exercises the message loop on its own, then a whole process shell inside the test process. The
 * fixture hands the shell a temporary home, decoder parts that record their calls, and a web
 * server that counts its stops, so the tests judge a run by the exit code, the log text, the
 * settings file and these records. Some tests call run() on their own thread after a stop signal
 * or with parts that cannot be built; the others run the shell on a second thread, wait for its
 * start-up, and post work to it. A shell on its own thread has to be told to quit before it is
 * joined.
 */
#include "app/ProcessEntry.h"
#include "model/SonmarixParameters.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "AppTestSupport.h"
#include "ShellTestSupport.h"
#include "app/MessageLoop.h"
#include "params/PErrorList.h"
#include "support/DecoderWaits.h"

namespace {

using apptest::waitUntil;
using sonmarix::ProcessShell;
using sonmarix::ShellOptions;
using shelltest::EventLog;
using testsupport::readFile;
using testsupport::TempDir;

// --- MessageLoop ---

TEST(MessageLoopTest, RunsCommandsInOrderAndEndsRightAfterTheOneThatQuits) {
    // The posts come before run(), so the order of the queue is fixed and one thread is enough.
    // The wake between 1 and 2 must neither count nor end the loop, and command 3 stays in the
    // queue because the flag is looked at again after command 2.
    MessageLoop loop;
    std::atomic<bool> quit{false};
    std::vector<int> ran;
    loop.post([&] { ran.push_back(1); });
    loop.postWake();
    loop.post([&] {
        ran.push_back(2);
        quit.store(true);
    });
    loop.post([&] { ran.push_back(3); });
    loop.run(quit);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(loop.dispatchedCount(), 2u) << "the empty message is never run";
}

TEST(MessageLoopTest, QuitSeenBeforeTheFirstWaitAndWokenByTheEmptyMessage) {
    MessageLoop loop;
    std::atomic<bool> quit{true};
    bool ran = false;
    loop.post([&] { ran = true; });
    loop.run(quit);
    EXPECT_FALSE(ran) << "a quit set before the loop starts ends it before any message";

    // A quit flag set from another thread while the loop waits: the empty message wakes it.
    quit.store(false);
    // A fresh loop, since the first one still holds the command it never ran.
    MessageLoop waiting;
    std::thread quitter([&] {
        // The pause makes it likely that run() is already waiting. If the thread is late, the flag
        // is seen before the first wait and the result is the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The flag goes first, then the wake. The other way round, the loop could wake, find the
        // flag still false and go back to waiting with nothing left to rouse it.
        quit.store(true);
        waiting.postWake();
    });
    waiting.run(quit);
    quitter.join();
    EXPECT_EQ(waiting.dispatchedCount(), 0u);
}

// --- The shell in this process ---

// A web server that only records what is done to it.
struct ServerRecord {
    // Guards starts, which the factory appends to from the shell's side. The tests read starts
    // without the lock, but not until run() has returned. The two atomics need no lock.
    std::mutex mutex;
    std::vector<std::string> starts;  // "port whitelist"
    // Counts stop() calls over all the servers of a test, so a server stopped twice or left
    // running makes it differ from the size of starts.
    std::atomic<int> stops{0};
    std::atomic<bool> unsaved{false};
};

// Holds a reference to a record it does not own, so that the counts are still there after the
// shell has destroyed the server.
class FakeServer : public WebServer {
public:
    explicit FakeServer(ServerRecord& record) : record(record) {}
    void stop() override { record.stops.fetch_add(1); }
    bool hasUnsavedChanges() const override { return record.unsaved.load(); }

private:
    ServerRecord& record;
};

class ShellTest : public ::testing::Test {
protected:
    // Builds a fresh set of options per call, but all sets share the fixture's home, events and
    // server record. A second shell in the same test therefore finds the settings file and the log
    // of the first unless the test removes them.
    ShellOptions options() {
        ShellOptions o;
        o.pathsInit = shelltest::pathsIn(home);
        o.frontParts = shelltest::recordingParts(events);
        o.webServerFactory = [this](int port, const std::string& whitelist) -> std::unique_ptr<WebServer> {
            std::lock_guard<std::mutex> lock(server.mutex);
            server.starts.push_back(std::to_string(port) + " " + whitelist);
            return std::make_unique<FakeServer>(server);
        };
        // Any device number that is not negative will do here; the tests for a missing card answer
        // -1 instead.
        o.findDefaultOutputDevice = [] { return 0; };
        o.trayPollInterval = std::chrono::milliseconds(5);
        return o;
    }

    // Runs the shell as the process's main thread would, on a thread of its own.
    void startShell(ShellOptions o) {
        // The shell is made on the test's thread, before the new thread exists, so waitStarted()
        // can use the pointer at once. An earlier run must have been joined by now: assigning to a
        // std::thread that is still joinable ends the process.
        shell = std::make_unique<ProcessShell>(std::move(o));
        mainThread = std::thread([this] { exitCode.store(shell->run()); });
    }
    // The shell's start-up is waited for as every start-up is: a sanitizer build on a machine with every
    // core busy can take far longer than a quiet one.
    bool waitStarted() { return waitUntil([&] { return shell->isStarted(); }, testsupport::kDecoderStartStopLimit); }
    // Only waits; it does not ask the shell to quit. Without a stop signal or a tray exit
    // beforehand the join would block for good. The exit code is read after the join, so it
    // belongs to the run that just ended.
    int finishShell() {
        mainThread.join();
        return exitCode.load();
    }
    // Covers a test that left early through a failed ASSERT with the shell still running.
    // Destroying a joinable std::thread would end the whole test program and hide the failure.
    void TearDown() override {
        if (mainThread.joinable()) {
            shell->onStopSignal();
            mainThread.join();
        }
    }

    std::filesystem::path settingsFile() const { return home.path() / "Sonmarix_Decoder.ini"; }
    std::string logText() const { return shelltest::readLogs(home.path() / "Sonmarix_Decoder.log"); }

    // The home and both records are declared before the shell because members are destroyed in
    // reverse order: the options' lambdas and the fake servers refer to them, so they must outlive
    // it.
    TempDir home;
    EventLog events;
    ServerRecord server;
    std::unique_ptr<ProcessShell> shell;
    std::thread mainThread;
    // Starts at -1, which is neither the 0 of a normal end nor the 1 of a failed start.
    std::atomic<int> exitCode{-1};
};

TEST_F(ShellTest, QuitBeforeStartUpLetsItFinishThenShutsDownInOrder) {
    // The signal comes before run(), so the request has to be remembered until the loop looks at
    // it. That also lets run() go on the test's own thread, as it returns without further help.
    ProcessShell early(options());
    early.onStopSignal();
    EXPECT_EQ(early.run(), 0);

    // The start-up ran to its end (the web server was started) before the shut-down stopped it again.
    EXPECT_EQ(server.starts, (std::vector<std::string>{std::string("8080 ") + CommonBase::kDefaultWhitelist}));
    EXPECT_EQ(server.stops.load(), 1);
    const std::string log = logText();
    const size_t starting = log.find("info: Starting Sonmarix");
    const size_t received = log.find("info: Received interrupt signal, shutting down");
    const size_t stopping = log.find("info: Sonmarix stopping.");
    ASSERT_NE(starting, std::string::npos) << log;
    ASSERT_NE(received, std::string::npos) << "a signal that came before the log is logged once it exists";
    ASSERT_NE(stopping, std::string::npos) << log;
    EXPECT_LT(starting, received);
    EXPECT_LT(received, stopping);
}

TEST_F(ShellTest, StopSignalRacingTheStartUpNeverHangs) {
    // The delays move the signal to different points of the start-up, from before the new thread
    // has done anything to possibly after it has finished. The second signal in each round must
    // change nothing.
    for (const int delayMs : {0, 1, 5, 20}) {
        startShell(options());
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        shell->onStopSignal();
        shell->onStopSignal();
        EXPECT_EQ(finishShell(), 0) << "delay " << delayMs;
    }
    // Totals over all four shells; the claim is that starts and stops match, wherever the signal
    // fell.
    EXPECT_EQ(server.stops.load(), static_cast<int>(server.starts.size()));
}

TEST_F(ShellTest, TrayExitEndsTheLoopRightAfterItsOwnCommand) {
    startShell(options());
    ASSERT_TRUE(waitStarted());
    std::atomic<bool> onMainThread{false};
    std::atomic<bool> ranAfterExit{false};
    // Taken here and copied to a local because finishShell() joins mainThread while the command
    // may still be running, and a joined std::thread no longer reports the id.
    const std::thread::id mainId = mainThread.get_id();
    shell->post([&] {
        onMainThread.store(std::this_thread::get_id() == mainId);
        EXPECT_TRUE(shell->trayMenu()->command(TrayMenu::kExit));
    });
    // Whether this is queued before or after the exit command runs, the loop ends first. The
    // captured locals stay valid, since finishShell() joins the shell's thread before they go out
    // of scope.
    shell->post([&] { ranAfterExit.store(true); });
    EXPECT_EQ(finishShell(), 0);
    EXPECT_TRUE(onMainThread.load());
    EXPECT_FALSE(ranAfterExit.load());
    EXPECT_NE(logText().find("info: Sonmarix stopping."), std::string::npos);
}

TEST_F(ShellTest, SettingsFileIsWrittenAtShutdownOnlyForUnsavedWebChanges) {
    struct Case {
        bool unsaved;
        bool written;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        // Without the removal, a file left by an earlier round could pass for one written in this
        // round. Removing a file that is not there is no error.
        std::filesystem::remove(settingsFile());
        // Set before the run, because the shell asks the server through hasUnsavedChanges()
        // whether there is anything to save.
        server.unsaved.store(c.unsaved);
        ProcessShell quick(options());
        quick.onStopSignal();
        ASSERT_EQ(quick.run(), 0);
        EXPECT_EQ(std::filesystem::exists(settingsFile()), c.written) << "unsaved " << c.unsaved;
        if (c.written) {
            const std::string text = readFile(settingsFile());
            EXPECT_NE(text.find("[Ardune Sonmarix Decoder]\n"), std::string::npos) << text;
            EXPECT_NE(text.find("Ardune Sonmarix Port=8854\n"), std::string::npos) << text;
        }
    }
}

TEST_F(ShellTest, LoadedFileReachesTheDecoderAndStaysUntouched) {
    {
        // The inner block closes the stream, so the file is complete on disk before its time is
        // taken and before the shell reads it.
        std::ofstream out(settingsFile(), std::ios::binary);
        out << "[Ardune Sonmarix Decoder]\nArdune Sonmarix Port=9123\n[Web interface]\nPort=8181\n";
    }
    struct stat before {};
    ASSERT_EQ(stat(settingsFile().c_str(), &before), 0);
    const std::string contents = readFile(settingsFile());

    startShell(options());
    ASSERT_TRUE(waitStarted());
    // The receiver listens on the port from the file, and the web server was started on the file's port.
    EXPECT_TRUE(waitUntil([&] {
        const auto seen = events.peek();
        return std::find(seen.begin(), seen.end(), "receiver start") != seen.end();
    }));
    // There is no second wait: the listen event has to be recorded by the time the receiver's
    // start is seen.
    const auto seen = events.peek();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "listen 7 9123"), seen.end());
    shell->onStopSignal();
    EXPECT_EQ(finishShell(), 0);
    EXPECT_EQ(server.starts, (std::vector<std::string>{std::string("8181 ") + CommonBase::kDefaultWhitelist}));

    struct stat after {};
    ASSERT_EQ(stat(settingsFile().c_str(), &after), 0);
    // Contents and modification time are both compared, as a rewrite with the same bytes would
    // show only in the time. The nanoseconds matter because the whole test can fit into one
    // second.
    EXPECT_EQ(readFile(settingsFile()), contents);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(ShellTest, DialogOkRestartsTheServerAndSavesWhileAQuitRaces) {
    startShell(options());
    ASSERT_TRUE(waitStarted());
    std::atomic<bool> okDone{false};
    // The dialog is driven from a posted command, so its calls run on the shell's main thread. The
    // test's thread learns through okDone that ok() has returned.
    shell->post([&] {
        WebDialog* dialog = shell->webDialog();
        dialog->show();
        dialog->setPortField("8090");
        dialog->ok();
        okDone.store(true);
    });
    ASSERT_TRUE(waitUntil([&] { return okDone.load(); }));
    // Saved at once by the settings saver, after the server's lock is free.
    EXPECT_TRUE(waitUntil([&] { return readFile(settingsFile()).find("Port=8090\n") != std::string::npos; }))
        << readFile(settingsFile());
    EXPECT_NE(readFile(settingsFile()).find("[Web interface]\n"), std::string::npos);

    // A second OK and a stop signal at the same time: every server started is stopped exactly once.
    shell->post([&] { shell->webDialog()->ok(); });
    shell->onStopSignal();
    EXPECT_EQ(finishShell(), 0);
    // At least two, not exactly two: the first server, the one on 8090, and perhaps another if the
    // second OK ran before the quit was seen. The stops must match whichever number it was.
    ASSERT_GE(server.starts.size(), 2u);
    EXPECT_EQ(server.starts[1], std::string("8090 ") + CommonBase::kDefaultWhitelist);
    EXPECT_EQ(server.stops.load(), static_cast<int>(server.starts.size()));
}

// Notifications posted while the process starts reach the GUI error list, the newest 16 oldest first, and
// so does the missing sound card.
TEST_F(ShellTest, EarlyNotificationsAndAMissingSoundcardReachTheErrorList) {
    ShellOptions o = options();
    o.findDefaultOutputDevice = [] { return -1; };
    // The receiver is made while the decoder is being built, so these messages are posted before
    // the start-up has ended. The replacement still returns a recording receiver, which lets the
    // rest of the start-up go on as usual.
    o.frontParts.makeReceiver = [this](std::shared_ptr<PlayerControl>, SonmarixInstanceConfig& config) {
        for (int i = 1; i <= 20; ++i) {
            postNotification(config.notifications, kNotificationKindInfo, 100 + i, "early {}", i);
        }
        return std::make_unique<shelltest::RecordingReceiver>(events);
    };
    startShell(std::move(o));
    ASSERT_TRUE(waitStarted());

    PArduneKoekError* list = shell->parameterModel()->errorList();
    ASSERT_NE(list, nullptr);
    std::vector<std::string> texts;
    std::vector<int> counts;
    {
        // The shell is running, so the slots are copied out under the list's own lock, and the
        // checks come after it is released.
        auto lock = list->lockList();
        for (int i = 0; i < PArduneKoekError::kMessageSlots; ++i) {
            if (list->messageCounts[i] > 0) {
                // strnlen bounds the read to the slot, so a text that fills it without a
                // terminating zero is not read past its end.
                texts.emplace_back(list->messageTexts[i], strnlen(list->messageTexts[i], PArduneKoekError::kMessageTextSize));
                counts.push_back(list->messageCounts[i]);
            }
        }
    }
    // The ring's 16, then the missing card, which is told once the settings say that none is named.
    ASSERT_EQ(texts.size(), 17u);
    // Each text starts with the local date and time; a text that was not cut carries no line end.
    const std::string stamp = "####/##/## ##:##:## ";
    // Of the messages 1 to 20 the oldest four are dropped, which leaves 5 to 20: slot 0 holds
    // "early 5" and slot 15 holds "early 20".
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(shelltest::fitsShape(texts[i], stamp + "early " + std::to_string(i + 5))) << texts[i];
    }
    EXPECT_TRUE(shelltest::fitsShape(texts[16], stamp + "Cannot retrieve default soundcard")) << texts[16];
    EXPECT_EQ(counts, std::vector<int>(17, 1));

    shell->onStopSignal();
    EXPECT_EQ(finishShell(), 0);
    EXPECT_NE(logText().find("error: Cannot retrieve default soundcard"), std::string::npos);
}

// The counterpart with device 0 from options(). It searches the log for that one message and
// nothing else.
TEST_F(ShellTest, WithADefaultSoundcardNothingIsReported) {
    ProcessShell quick(options());
    quick.onStopSignal();
    ASSERT_EQ(quick.run(), 0);
    EXPECT_EQ(logText().find("Cannot retrieve default soundcard"), std::string::npos);
}

// A card listing that the sound library did not answer in time at the start (a slow library on a busy
// machine) is not taken for a machine without cards: the log and the notifications say that the library
// did not answer and that the cards are listed again, not that there is no default card.
TEST_F(ShellTest, ACardListingCutShortAtTheStartIsNotReportedAsNoDefaultCard) {
    const std::string cutShort =
        "The sound library did not answer in time while the sound cards were listed: they are listed again every "
        "10 s";
    struct Case {
        bool listingCutShort;
        std::string said;
        std::string notSaid;
    };
    // Both cases answer -1 for the default device; the listing's flag alone decides which of the
    // two messages appears and which must be absent.
    for (const Case& c : {Case{true, " warning: " + cutShort, "Cannot retrieve default soundcard"},
                          Case{false, "   error: Cannot retrieve default soundcard", cutShort}}) {
        SCOPED_TRACE(c.listingCutShort ? "cut short" : "answered");
        // Clears the previous case's log, whose message is exactly the one that must not appear in
        // the next case.
        std::filesystem::remove_all(home.path() / "Sonmarix_Decoder.log");
        ShellOptions o = options();
        o.findDefaultOutputDevice = [] { return -1; };
        // Captures the case by reference, which holds because the run is joined within the same
        // round.
        o.listSoundcards = [&c] { return SoundcardListing{{}, c.listingCutShort}; };
        startShell(std::move(o));
        ASSERT_TRUE(waitStarted());
        std::string notifications;
        {
            PArduneKoekError* list = shell->parameterModel()->errorList();
            auto lock = list->lockList();
            for (int i = 0; i < PArduneKoekError::kMessageSlots; ++i) {
                // The slots are joined into one string, since only presence counts here and not
                // order or slot number.
                notifications += std::string(list->messageTexts[i],
                                             strnlen(list->messageTexts[i], PArduneKoekError::kMessageTextSize)) +
                                 "\n";
            }
        }
        shell->onStopSignal();
        EXPECT_EQ(finishShell(), 0);
        // The log pads the level to eight columns, while the notification holds the bare text. The
        // first ": " is at index 8 in both cases, so the text starts at 10; the later "listed:
        // they" is not reached by find.
        const std::string said = c.said.substr(c.said.find(": ") + 2);
        EXPECT_NE(notifications.find(said), std::string::npos) << notifications;
        EXPECT_EQ(notifications.find(c.notSaid), std::string::npos) << notifications;
        const std::string log = logText();
        EXPECT_TRUE(shelltest::hasLogLine(log, c.said)) << log;
        EXPECT_EQ(log.find(c.notSaid), std::string::npos) << log;
    }
}

// An FFT set-up whose size query fails for every order.
class FailingFft : public FftSetup {
public:
    // Reports success, so that the set-up gets as far as the size query of order 1, the failure
    // the test looks for.
    int cpuDispatchInit() override { return 0; }
    int realGetSize(int, int, int, int*, int*, int*) override { return -8; }
    int realInit(void**, int, int, int, void*, void*) override { return -8; }
    // Hands out no memory, which is why the matching free can be empty.
    void* alignedMalloc(int) override { return nullptr; }
    void alignedFreeCore(void*) override {}
    void** specByOrder() override { return table; }
    void setMaxWorkBufferSize(int) override {}

private:
    void* table[FftSetup::kLastOrder + 1] = {};
};

TEST_F(ShellTest, StartUpFailsWithNonZeroExitWhenTheDecoderCannotBeBuilt) {
    // Declared outside the loop because the options keep plain pointers to both, and they must
    // live longer than each shell.
    FailingFft fft;
    FftRecords records;
    struct Case {
        const char* name;
        std::function<void(DecoderFrontParts&)> spoil;
        const char* reason;
    };
    const Case cases[] = {
        {"player", [](DecoderFrontParts& p) { p.controller.makePlayer = [](SonmarixInstanceConfig&) {
             return std::shared_ptr<PlayerControl>();
         }; },
         "error: Failed to allocate the player"},
        {"fft", [&](DecoderFrontParts& p) {
             // Separate records make the final count meaningful: zero there means that the failed
             // set-up kept no reference.
             p.controller.fft = &fft;
             p.controller.fftRecords = &records;
         },
         "error: FFT set-up of order 1 failed"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(home.path() / "Sonmarix_Decoder.log");
        ShellOptions o = options();
        c.spoil(o.frontParts);
        ProcessShell failing(std::move(o));
        // No stop signal is needed, as a failed start returns from run() by itself.
        EXPECT_EQ(failing.run(), 1) << c.name;
        const std::string log = logText();
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_NE(log.find("critical: Sonmarix cannot start: the decoder could not be built"), std::string::npos) << log;
    }
    // Covers both cases: a decoder that cannot be built ends the start before any web server is
    // made.
    EXPECT_TRUE(server.starts.empty());
    EXPECT_EQ(records.refCount(), 0);
}

}  // namespace
