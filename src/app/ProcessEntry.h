#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/DecoderFront.h"
#include "app/MessageLoop.h"
#include "app/SettingsObject.h"
#include "app/TrayIcon.h"
#include "app/TrayMenu.h"
#include "app/WebDialog.h"
#include "model/DecoderModel.h"
#include "params/ApplicationRoot.h"
#include "platform/Event.h"

namespace sonmarix {

// What the shell builds the process from. The defaults are the real process; tests replace parts.
struct ShellOptions {
    // Fills the settings paths; null: from $HOME, the machine-wide file and the executable's path.
    SonmarixParameters::PathsInit pathsInit;
    // The decoder's parts (receiver, sound-card chain, player, FFT); empty members take the process's own.
    DecoderFrontParts frontParts;
    // Starts a web server on a port with a whitelist. Null: this build has no web server, and none runs.
    WebServerFactory webServerFactory;
    // The default FM output device, or -1 when there is none. Null: this build has no sound-card
    // subsystem, so there is none.
    std::function<int32_t()> findDefaultOutputDevice;
    // The sound cards the device choice offers, and whether the sound library cut the listing short.
    // Null: none.
    std::function<SoundcardListing()> listSoundcards;
    // The display's colour depth for the tray icon.
    int displayDepth = 32;
    // Called at every quit (a stop signal's or the tray menu's), first, on the thread that asks for it.
    std::function<void()> onQuit;
    // How long the main worker sleeps on the quit event between looks.
    std::chrono::milliseconds quitWaitStep{1000};
    std::chrono::milliseconds trayPollInterval{TrayIcon::kPollInterval};
};

// The process's shell: the objects that live from start-up to the end (the root, the settings object, the
// parameter model), the quit flag and event, the main thread's message loop, the hidden "Web interface"
// dialog with the tray menu, the running web server, and the main worker thread that finishes the
// start-up and tears everything down again.
//
// A quit (a stop signal or the tray menu's Exit) is never lost, whenever it comes: one that arrives while
// the process is still starting lets the start-up finish and then shuts down in order.
class ProcessShell {
public:
    explicit ProcessShell(ShellOptions options = {});
    // Joins a main worker that still runs.
    ~ProcessShell();

    ProcessShell(const ProcessShell&) = delete;
    ProcessShell& operator=(const ProcessShell&) = delete;

    // The start-up from the root on, the message loop, and the wait for the main worker's shut-down; on the
    // main thread, once. Returns the exit code: 0 for every orderly end, 1 when the decoder could not be
    // built (logged; everything built so far is torn down again), kExitSettingsNotSaved when the stop could
    // not save the settings.
    int run();

    // A stop signal (any thread, any time): logged "Received interrupt signal, shutting down" once the log
    // exists (a signal that comes before is logged as soon as it does), then the quit flag, the quit event
    // and a wake-up of the message loop.
    void onStopSignal();
    // The tray menu's Exit: the quit flag and the quit event. It runs on the loop, which ends right after it.
    void requestQuit();

    // Before run: the start cannot go on (a thread it needs was refused); run logs the reason once the log
    // exists and returns 1.
    void refuseStart(std::string reason);

    // Runs on the main thread's loop.
    void post(MessageLoop::Command command) { loop.post(std::move(command)); }

    // For the tray icon's clicks and menu (on the loop); null outside the message loop's lifetime.
    TrayMenu* trayMenu() const { return menu.get(); }
    WebDialog* webDialog() const { return dialog.get(); }
    bool isStarted() const { return started.load(); }
    // The parameter model while it exists (the worker destroys it last).
    DecoderModel* parameterModel() const { return model.get(); }
    SettingsObject* settingsObject() const { return settingsHolder.get(); }

private:
    void mainWorkerThread();
    void startUp();
    void waitForQuit();
    void shutDown();
    // Says that the card the settings name is not there, once the sound library has answered a listing
    // without it; false while no such listing has come.
    bool sayNamedCardMissing();
    // Saves the settings when the stream keys changed since the last look (streamKeysChanged), or a save
    // of such a change failed before: that change stays unsaved until a save of it succeeds.
    void saveChangedStreamKeys();
    // The settings' text taken under the web server's lock, and written after it is free. True when saved.
    bool saveSettingsOutsideServerLock();
    // The settings saver's thread: a change of the stream keys is written as soon as it is raised, so that
    // no thread that changes a key (a web request, the packet thread) waits for the disk.
    void streamKeySaverThread();
    void startStreamKeySaver();
    void stopStreamKeySaver();
    // Gives the log to the stop-signal handler, and logs a signal that came before the log existed.
    void publishLog(SonmarixInstanceConfig* config);
    // Says why the start ends (standard error and the log) and tears down what run built.
    void endRefusedStart();
    // The stop's save of what is unsaved: a save that fails is tried again while the stop may wait for it;
    // where it cannot be saved by then, the stop says so and why, and ends with kExitSettingsNotSaved.
    void saveAtStop();

    ShellOptions options;

    std::unique_ptr<ApplicationRoot> applicationRoot;
    std::unique_ptr<SettingsObject> settingsHolder;
    std::unique_ptr<DecoderModel> model;
    // The start's listing of the sound cards while it runs; the main worker takes it into the model.
    std::future<SoundcardListing> startListing;

    // Auto-reset; made first, so that no quit can come before it.
    platform::Event quitEvent{false, false};
    platform::Event workerStartedEvent{false, false};
    // Set by the entry once the message loop has ended; the worker tears nothing down before.
    platform::Event loopEndedEvent{true, false};
    // Never cleared: a quit that came during start-up still counts.
    std::atomic<bool> quitRequested{false};
    std::atomic<bool> started{false};
    // The start's listing was cut short and the settings name a card it lacked: the verdict on that card
    // waits for a listing the library answers. Main worker only.
    bool namedCardVerdictPending = false;
    MessageLoop loop;

    ActiveWebServer activeServer;
    std::unique_ptr<WebDialog> dialog;
    std::unique_ptr<TrayMenu> menu;
    std::unique_ptr<TrayIcon> trayIcon;

    // Orders the stop-signal handler's log line with the log's start and end.
    std::mutex logMutex;
    SonmarixInstanceConfig* signalLog = nullptr;
    bool stopSignalUnlogged = false;
    bool logEnded = false;

    // Why the start cannot go on; empty while it can.
    std::string startRefusal;
    // What run returns after an orderly stop; set by the main worker before run joins it.
    int stopStatus = 0;

    std::thread worker;
    std::thread streamKeySaver;
    std::atomic<bool> streamKeySaverStopping{false};
    // False while no saver thread runs (refused, or ended on an error): the main worker then looks for
    // changed keys at every step of its wait instead.
    std::atomic<bool> streamKeySaverRuns{false};
    // A change to be saved at once whose save has failed: tried again every few seconds, and at the stop.
    std::atomic<bool> streamKeysUnsaved{false};
};

// The process from start-up to its orderly end on SIGINT, SIGTERM or SIGHUP. Returns the exit code.
int runProcess();

// One guard bounds the end of the process, on a thread of its own that runs at the normal priority from
// the process's start on (the threads that carry out a stop run lower, and on a machine whose every core
// is busy they may not get a processor for seconds). It ends the process after one line on standard error
// when its bound has come, whatever the rest of the process still waits for.
//
// From a stop signal (or the tray menu's Exit) on, the whole stop gets kStopBound: the library's time at a
// stop, and the orderly shut-down's. A build with the sanitizers shuts down several times slower.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kStopBound{15000};
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::milliseconds kStopBound{8000};
#else
inline constexpr std::chrono::milliseconds kStopBound{5000};
#endif
// The time the service manager gives a stop before it kills the process (TimeoutStopSec of
// deploy/sonmarix-decoder.service).
inline constexpr std::chrono::milliseconds kServiceStopTimeout{15000};
// A settings save under way at the stop, and the stop's own save, are waited for past kStopBound: until
// this bound from the stop's start, the service manager's time less the room the process needs to say
// what it could not save and end before it is killed. A save still under way then ends the process with
// kExitSettingsNotSaved, said on standard error and in the log; the rest of a stop that a save held past
// kStopBound gets kStopBound again, within the same bound.
inline constexpr std::chrono::milliseconds kSavingStopBound = kServiceStopTimeout - std::chrono::milliseconds(2000);
inline constexpr int kExitSettingsNotSaved = 1;
// Until when the stop under way may wait for a settings save: kSavingStopBound from its start (from now
// for a quit that set no bound).
std::chrono::steady_clock::time_point savingStopEnd();
// The status the process ends with from now on, at the stop's bounds too (a stop that could not save the
// settings).
void setStopStatus(int exitCode);
// The process's log, which the guard's line at a stop's bound goes to as well, after the lines the stop
// logged before it have been written; null: none (before the log goes).
void setStopLog(SonmarixLogger::Logger* logger);
// Starts the guard; runProcess does, before any other thread exists. False when no thread could be had:
// the end is then unbounded, and a later bound tries again.
bool startEndGuard();
// Bounds the stop that begins now (status 0 at its bound only where the settings file holds every change
// the decoder made, kExitSettingsNotSaved with what is lost otherwise; a settings save under way: see
// kSavingStopBound). Safe in a signal handler; a bound already set that ends earlier stays.
void boundStop();
// The log is written and the settings are saved: what is left of the process's end (its libraries' own
// ends and exit handlers) gets kProcessEndBound, after which the process ends with exitCode all the same;
// a stop's bound that comes earlier stays.
inline constexpr std::chrono::milliseconds kProcessEndBound{2000};
void boundProcessEnd(int exitCode);

// Blocks the stop signals and gives them a handler of last resort. Every thread the process starts
// inherits the block, and the signal waiter takes the signals; but a thread that a library starts may
// unblock them, and the system then hands a stop signal to that thread: it would end the process on the
// spot, or vanish where the signal was ignored when the process was started. The handler only notes the
// signal (takeStrayStopSignal). Called before anything else runs.
void prepareStopSignals();
// The signal the handler of last resort noted since the last call, 0 for none.
int takeStrayStopSignal();

}  // namespace sonmarix
