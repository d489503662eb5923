#include "app/ProcessEntry.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <portaudio.h>

#include "BuildInfo.h"
#include "audio/PortaudioWrapper.h"
#include "audio/SoundcardLister.h"
#include "app/ExceptionDescription.h"
#include "log/Logger.h"
#include "model/SettingsSaves.h"
#include "net/NetworkInterfaces.h"
#include "platform/Cpu.h"
#include "platform/Signals.h"
#include "platform/Threads.h"

namespace sonmarix {

namespace {

void printBanner() {
    std::printf("This is Sonmarix %s/build %s.\n", kVersionText, kBuildId);
    std::printf("%s\n\n", Pa_GetVersionText());
    std::fflush(stdout);
}

// The sanitizers report faults themselves, with more than the description could tell.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kDescribeFaults = false;
#else
constexpr bool kDescribeFaults = true;
#endif

// Written by the handler of last resort, so it must be lock-free.
std::atomic<int> strayStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void noteStrayStopSignal(int signal) {
    boundStop();
    strayStopSignal.store(signal, std::memory_order_relaxed);
}

// The guard's state lives in static storage that nothing destroys: the guard may run while the process's
// exit handlers end everything else. The deadline is in CLOCK_MONOTONIC nanoseconds, its lowest bit set
// when the stop's bound set it; 0: no bound yet.
std::atomic<int64_t> endDeadline{0};
std::atomic<int> endExitCode{0};
std::atomic<bool> endGuardStarted{false};
// When the first stop's bound was set, in CLOCK_MONOTONIC nanoseconds; 0: no stop yet.
std::atomic<int64_t> stopBegan{0};
sem_t endGuardWake;
std::once_flag endGuardWakeMade;
static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

constexpr int64_t kStopMark = 1;

int64_t monotonicNowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void writeLine(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

void wakeEndGuard() { (void)sem_post(&endGuardWake); }

constexpr int64_t nanosecondsOf(std::chrono::milliseconds span) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
}

// The process's log while it exists, for the guard's line at a stop's bound: the lines the stop wrote
// before it reach the file. Guarded by stopLogMutex, which the shell takes to let go of the log.
std::mutex stopLogMutex;
SonmarixLogger::Logger* stopLog = nullptr;
constexpr std::chrono::milliseconds kStopLogWriteBound{1000};

// Ends a stop at its bound, which waitedMs into the stop has come: what the settings file holds where it
// lacks a change the decoder made, or a save is under way, then the bound, last, said on standard error and,
// with what the stop logged before it, in the log. The status is exitCode only where the file holds every
// change.
[[noreturn]] void endStopAtBound(const char* text, int exitCode, long long waitedMs) {
    {
        std::unique_lock<std::mutex> lock(stopLogMutex, std::try_to_lock);
        SonmarixLogger::Logger* log = lock.owns_lock() ? stopLog : nullptr;
        if (log != nullptr) {
            log->closeToOthers();
        }
        const SettingsSaves::Unfinished told = SettingsSaves::tellUnfinished(waitedMs, log);
        if (!told.saved) {
            exitCode = kExitSettingsNotSaved;
        }
        if (log != nullptr) {
            // Without the program's name and line end, as the log's other lines.
            const std::string_view said(text);
            const std::string_view line = said.substr(10, said.size() - 11);
            log->logLast(1, SonmarixLogger::kCritical, "{}", line);
            log->awaitWritten(kStopLogWriteBound);
        }
        if (!told.line.empty()) {
            writeLine(told.line.c_str());
        }
    }
    writeLine(text);
    ::_exit(exitCode);
}

void* runEndGuard(void*) {
    // The texts are made before any bound can come: the end may come inside a signal handler's stop.
    static char stopText[160];
    std::snprintf(stopText, sizeof stopText,
                  "Sonmarix: the stop took longer than %lld ms: the process ends now\n",
                  static_cast<long long>(kStopBound.count()));
    static char savingText[160];
    std::snprintf(savingText, sizeof savingText,
                  "Sonmarix: the stop took longer than %lld ms, the time it may wait for a settings save: the "
                  "process ends now\n",
                  static_cast<long long>(kSavingStopBound.count()));
    static char restText[160];
    std::snprintf(restText, sizeof restText,
                  "Sonmarix: the stop took longer than %lld ms after the settings save it waited for: the process "
                  "ends now\n",
                  static_cast<long long>(kStopBound.count()));
    static constexpr char kEndText[] = "Sonmarix: the end of the process took too long: it ends now\n";
    // A settings save kept the stop past its bound: once it is done, the rest of the stop gets its bound
    // again.
    bool heldBySave = false;
    // The stop's bound is that of its rest after a save (restAt, with its mark), the one of a stop that
    // waits for a save where that comes first.
    int64_t restAt = 0;
    for (;;) {
        const int64_t deadline = endDeadline.load();
        if (deadline == 0) {
            (void)sem_wait(&endGuardWake);
            continue;
        }
        const int64_t now = monotonicNowNs();
        const bool stopping = (deadline & kStopMark) != 0;
        const int64_t began = stopBegan.load();
        const int64_t savingEnd = began + nanosecondsOf(kSavingStopBound);
        // The service manager's time runs from the stop's start whatever the stop's own bound: a build whose
        // stop bound lies beyond it still ends a save that cannot finish in time, and says so.
        const bool savingOver = stopping && began != 0 && now >= savingEnd && SettingsSaves::underWay() > 0;
        if (stopping && (now >= deadline || savingOver)) {
            // A save under way, or the stop's own, is what the stop is for: it is waited for as long as the
            // service manager lets the process be, and where it cannot be, that is said.
            if (SettingsSaves::underWay() > 0) {
                if (now < savingEnd) {
                    heldBySave = true;
                    const timespec until{static_cast<time_t>(savingEnd / 1'000'000'000),
                                         static_cast<long>(savingEnd % 1'000'000'000)};
                    // Woken when a save ends.
                    (void)sem_clockwait(&endGuardWake, CLOCK_MONOTONIC, &until);
                    continue;
                }
                // The service manager's time is up: the stop ends at this bound, whatever the save does
                // from here on, and says what the file holds.
                endStopAtBound(savingText, endExitCode.load(), (now - began) / 1'000'000);
            }
            if (heldBySave) {
                heldBySave = false;
                const int64_t rest = std::min(now + nanosecondsOf(kStopBound), savingEnd);
                if (rest <= now) {
                    // The save ended as the time for it did: that bound ends the stop.
                    endStopAtBound(savingText, endExitCode.load(), (now - began) / 1'000'000);
                }
                int64_t seen = deadline;
                if (rest > now && endDeadline.compare_exchange_strong(seen, rest | kStopMark)) {
                    restAt = rest | kStopMark;
                    continue;
                }
                if (seen != deadline) {
                    continue;
                }
            }
        }
        if (now >= deadline) {
            if (!stopping) {
                writeLine(kEndText);
                ::_exit(endExitCode.load());
            }
            const bool restOfSave = deadline == restAt;
            const bool savingBound = restOfSave && (deadline | kStopMark) == (savingEnd | kStopMark);
            endStopAtBound(savingBound ? savingText : restOfSave ? restText : stopText, endExitCode.load(),
                           began != 0 ? (now - began) / 1'000'000 : 0);
        }
        const int64_t wakeAt = stopping && began != 0 && now < savingEnd && savingEnd < deadline ? savingEnd : deadline;
        const timespec until{static_cast<time_t>(wakeAt / 1'000'000'000), static_cast<long>(wakeAt % 1'000'000'000)};
        // Woken early when a bound that ends sooner is set, or a save begins or ends.
        (void)sem_clockwait(&endGuardWake, CLOCK_MONOTONIC, &until);
    }
}

// Sets the deadline unless one that ends sooner is set; safe in a signal handler.
void boundEndAt(int64_t deadline) {
    int64_t current = endDeadline.load();
    while (current == 0 || deadline < current) {
        if (endDeadline.compare_exchange_weak(current, deadline)) {
            (void)sem_post(&endGuardWake);
            return;
        }
    }
}

// Until when the end of a process that leaves a library call behind may close what the library opened. A
// server that answers closes a client within milliseconds, on a busy machine within a fraction of a second;
// one that takes longer is taken for one that does not answer, and the end does not wait for it longer.
// Never past the stop's bound, less the time the process takes to end after it, so that the guard need not
// end it.
std::chrono::steady_clock::time_point endOfLeftClose() {
    constexpr int64_t kCloseNs = 1'000'000'000;
    constexpr int64_t kRoomToEndNs = 300'000'000;
    const int64_t now = monotonicNowNs();
    const int64_t deadline = endDeadline.load();
    const int64_t bound = deadline != 0 ? (deadline & ~kStopMark) - kRoomToEndNs : now + kCloseNs;
    const int64_t left = std::clamp<int64_t>(bound - now, 0, kCloseNs);
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(left);
}

}  // namespace

bool startEndGuard() {
    std::call_once(endGuardWakeMade, [] {
        sem_init(&endGuardWake, 0, 0);
        SettingsSaves::setUnderWayHook(&wakeEndGuard);
    });
    if (endGuardStarted.exchange(true)) {
        return true;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, &runEndGuard, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        endGuardStarted.store(false);
    }
    return started;
}

void boundStop() {
    const int64_t now = monotonicNowNs();
    int64_t none = 0;
    (void)stopBegan.compare_exchange_strong(none, now);
    boundEndAt((now + nanosecondsOf(kStopBound)) | kStopMark);
}

void prepareStopSignals() {
    platform::SignalWaiter::blockStopSignals();
    struct sigaction action {};
    action.sa_handler = &noteStrayStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
}

int takeStrayStopSignal() { return strayStopSignal.exchange(0, std::memory_order_relaxed); }

std::chrono::steady_clock::time_point savingStopEnd() {
    const int64_t now = monotonicNowNs();
    const int64_t began = stopBegan.load();
    const int64_t end = (began != 0 ? began : now) + nanosecondsOf(kSavingStopBound);
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(end - now);
}

void setStopStatus(int exitCode) { endExitCode.store(exitCode); }

void setStopLog(SonmarixLogger::Logger* logger) {
    std::lock_guard<std::mutex> lock(stopLogMutex);
    stopLog = logger;
}

void boundProcessEnd(int exitCode) {
    // A library can wait at exit for a thread of its own or for a sound server, and the exit handlers
    // run after everything the stop promises is done.
    (void)startEndGuard();
    endExitCode.store(exitCode);
    boundEndAt((monotonicNowNs() + nanosecondsOf(kProcessEndBound)) & ~kStopMark);
}

ProcessShell::ProcessShell(ShellOptions shellOptions)
    : options(std::move(shellOptions)), activeServer(options.webServerFactory) {}

ProcessShell::~ProcessShell() {
    if (worker.joinable()) {
        requestQuit();
        loopEndedEvent.set();
        worker.join();
    }
    if (settingsHolder) {
        setStopLog(nullptr);
    }
    // The sound library serves a decoder started after this one again (tests run several in a process).
    PortaudioWrapper::instance().endStop();
}

void ProcessShell::publishLog(SonmarixInstanceConfig* config) {
    if (config != nullptr) {
        setStopLog(&config->logger());
    }
    std::lock_guard<std::mutex> lock(logMutex);
    signalLog = config;
    logEnded = config == nullptr;
    if (config != nullptr && stopSignalUnlogged) {
        stopSignalUnlogged = false;
        config->logger().log(1, SonmarixLogger::kInfo, "Received interrupt signal, shutting down");
    }
}

void ProcessShell::onStopSignal() {
    {
        std::lock_guard<std::mutex> lock(logMutex);
        if (signalLog != nullptr) {
            signalLog->logger().log(1, SonmarixLogger::kInfo, "Received interrupt signal, shutting down");
        } else if (!logEnded) {
            // Before the log exists; after it has gone the shut-down is already under way.
            stopSignalUnlogged = true;
        }
    }
    requestQuit();
    loop.postWake();
}

void ProcessShell::requestQuit() {
    if (options.onQuit) {
        options.onQuit();
    }
    // Whatever the sound server does, the stop waits on the library for one call's bound in all: the
    // listing at the start, a card's open or end, a listing a refresh started are each a series of calls.
    PortaudioWrapper::instance().beginStop();
    quitRequested.store(true);
    quitEvent.set();
}

int ProcessShell::run() {
    applicationRoot = std::make_unique<ApplicationRoot>();

    settingsHolder = std::make_unique<SettingsObject>(options.pathsInit, std::move(options.frontParts));
    SonmarixParameters& settings = settingsHolder->settings();
    publishLog(&settingsHolder->config());
    // A thread the start could not have: the process ends, and says why in the log as well (a log without
    // its writer thread writes it at its stop).
    const SonmarixInstanceConfig& built = settingsHolder->config();
    // Paths the system would not take are not cut to some other file's: the start ends.
    if (startRefusal.empty() && !settings.settingsPaths->refusal.empty()) {
        startRefusal = settings.settingsPaths->refusal;
    }
    if (startRefusal.empty() && built.mainLogger.workerRefusal()) {
        startRefusal = "the log's writer thread could not be started: " + built.mainLogger.workerRefusal().message();
    }
    if (startRefusal.empty() && built.fileNotifier.threadRefusal()) {
        startRefusal = "the marker-file thread could not be started: " + built.fileNotifier.threadRefusal().message();
    }
    if (startRefusal.empty() && !settingsHolder->isReady()) {
        startRefusal = settingsHolder->front().startRefusal();
        if (startRefusal.empty()) {
            // The lines before say what could not be built.
            startRefusal = "the decoder could not be built";
        }
    }
    if (!startRefusal.empty()) {
        endRefusedStart();
        return 1;
    }

    // Listed once, here; the multicast interface choice offers them for the life of the process.
    NetworkInterfaceList& interfaces = settingsHolder->interfaces();
    DecoderModelInputs inputs;
    inputs.versionText = kVersionText;
    for (int32_t i = 0; i < interfaces.count(); ++i) {
        const NetworkInterfaceInfo entry = interfaces.entry(i);
        inputs.interfaces.push_back(InterfaceRecord{entry.name, entry.ipv4Address});
    }
    if (options.listSoundcards) {
        // Listed beside the web server's start: a sound server that does not answer holds the listing for
        // the bound of a library call, and the web interface answers meanwhile. Without a thread for it,
        // the cards are listed here.
        try {
            startListing = std::async(std::launch::async, options.listSoundcards);
            inputs.soundcardsPending = true;
        } catch (const std::system_error&) {
            SoundcardListing listing = options.listSoundcards();
            inputs.soundcards = std::move(listing.cards);
            inputs.soundcardsCutShort = listing.cutShort;
            inputs.soundcardsLackedThreads = listing.lackedThreads;
            inputs.soundcardsClientRefused = listing.clientRefused;
        }
        inputs.sortDevices = [](std::vector<OptionEntry>& devices) {
            sortSoundcardList(devices.data(), static_cast<int>(devices.size()));
        };
        inputs.relistSoundcards = [list = options.listSoundcards](bool reinitialise) {
            if (reinitialise) {
                // Put off while a stream is open: PortAudio keeps its device list as long as one is, so
                // initialising it again would find nothing new.
                (void)PortaudioWrapper::instance().reinitializeWhenIdle();
            }
            return list();
        };
        inputs.soundSystemGeneration = [] { return PortaudioWrapper::instance().initialisationCount(); };
    }
    inputs.outputHistory = settingsHolder->front().outputHistory.get();
    inputs.detiltedHistory = settingsHolder->front().detiltedHistory.get();
    // Makes itself the root's ready model.
    model = std::make_unique<DecoderModel>(settings, *applicationRoot, std::move(inputs));

    platform::setCurrentThreadPriority(platform::kThreadPriorityNormal);

    DecoderModel* m = model.get();
    SettingsObject* holder = settingsHolder.get();
    WebDialog::Actions actions;
    actions.commitSettings = [m, holder] { m->commitSettings(holder->settings()); };
    // Saved at once by the settings saver, which takes the text under the server's lock (held here) and
    // writes it after the lock is free, and tries a failed save again.
    actions.saveSettings = [m, holder] {
        SonmarixParameters& settings = holder->settings();
        if (settings.config) {
            settings.config->settings.streamKeysChanged.raise();
        } else {
            m->saveSettings(settings.settingsPaths->settingsFile, settings);
        }
    };
    dialog = std::make_unique<WebDialog>(settings, activeServer, std::move(actions));
    menu = std::make_unique<TrayMenu>(settings.webPort, dialog.get(), [this] { requestQuit(); });

    try {
        worker = std::thread(&ProcessShell::mainWorkerThread, this);
    } catch (const std::system_error& e) {
        startRefusal = std::string("the main worker thread could not be started: ") + e.what();
        menu.reset();
        dialog.reset();
        endRefusedStart();
        return 1;
    }
    if (!platform::setThreadPriority(worker.native_handle(), platform::kThreadPriorityLowest)) {
        settingsHolder->config().logger().log(1, SonmarixLogger::kDebug, "Main worker runs without its priority");
    }
    workerStartedEvent.wait(-1);

    loop.run(quitRequested);
    loopEndedEvent.set();

    worker.join();
    return stopStatus;
}

void ProcessShell::refuseStart(std::string reason) { startRefusal = std::move(reason); }

void ProcessShell::endRefusedStart() {
    // The listing logs through the settings, which go below.
    if (startListing.valid()) {
        startListing.wait();
    }
    std::fprintf(stderr, "Sonmarix cannot start: %s\n", startRefusal.c_str());
    settingsHolder->config().logger().log(1, SonmarixLogger::kCritical, "Sonmarix cannot start: {}", startRefusal);
    publishLog(nullptr);
    setStopLog(nullptr);
    settingsHolder.reset();
    model.reset();
}

int runProcess() {
    platform::enableFlushToZero();
    clearLastErrorText();
    // Before any thread exists, so that every thread inherits the mask and only the waiter sees the signals;
    // a signal sent before the waiter runs stays pending until it does. (The program's entry did it once
    // already, before any initialiser; a second time costs nothing.)
    prepareStopSignals();
    // At the main thread's priority, before the threads that run lower exist.
    (void)startEndGuard();
    if (kDescribeFaults) {
        installExceptionDescription();
    }

    // The sound cards come from PortAudio, through its worker, which the decoder front has given the log.
    ShellOptions options;
    options.findDefaultOutputDevice = [] {
        return SoundcardLister(PortaudioWrapper::instance().attachedConfig()).findDefaultOutputDevice();
    };
    options.listSoundcards = [] {
        SoundcardListing listing;
        SoundcardLister lister(PortaudioWrapper::instance().attachedConfig());
        for (const SoundcardEntry& entry : lister.listSoundcards(SoundcardLister::kOutput)) {
            listing.cards.push_back(SoundcardRecord{entry.id, entry.label, entry.name});
        }
        listing.cutShort = lister.wasCutShort();
        listing.lackedThreads = lister.lackedThreads();
        listing.clientRefused = lister.clientRefused();
        return listing;
    };
    // The web server serves the shell's model and settings; the factory is called only once they exist.
    // The tray menu's Exit is a stop as a signal is; a second bound changes nothing.
    options.onQuit = [] {
        (void)startEndGuard();
        boundStop();
    };
    ProcessShell* running = nullptr;
    options.webServerFactory = makeHttpServerFactory(
        [&running] { return running != nullptr ? running->parameterModel() : nullptr; },
        [&running]() -> SonmarixParameters* {
            SettingsObject* holder = running != nullptr ? running->settingsObject() : nullptr;
            return holder != nullptr ? &holder->settings() : nullptr;
        });
    ProcessShell shell(std::move(options));
    running = &shell;
    // The bound comes first: the log line the stop writes can wait for the log.
    platform::SignalWaiter signals([&shell](int /*signal*/) {
        (void)startEndGuard();
        boundStop();
        shell.onStopSignal();
    });
    if (!signals.isRunning()) {
        // A process that cannot take its stop signals must not run.
        shell.refuseStart("the thread that takes the stop signals could not be started: " +
                          signals.startError().message());
    }
    printBanner();

    int exitCode = 1;
    try {
        exitCode = shell.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Sonmarix failed to start: %s\n", e.what());
    }
    signals.stop();
    // A sound-library call that has not come back (a card's open that the stop cut short, or PortAudio's own
    // end on a busy machine) keeps the library's worker, and JACK's threads beside it, running in the
    // libraries: the exit handlers would end the libraries' state, and ours, under them. Everything the
    // stop promises is done by now (the log is written, the settings are saved), so such a process ends
    // here, without its exit handlers.
    if (!PortaudioWrapper::instance().shutDown()) {
        // What the libraries opened in the sound server is closed all the same, beside that call, within
        // the stop's bound: a client left open takes from the server's other clients for good.
        (void)PortaudioWrapper::closeSoundServerClients(endOfLeftClose());
        std::fflush(nullptr);
        ::_exit(exitCode);
    }
    return exitCode;
}

}  // namespace sonmarix
