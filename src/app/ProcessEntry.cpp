#include "app/ProcessEntry.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include <portaudio.h>

#include "BuildInfo.h"
#include "audio/PortaudioWrapper.h"
#include "audio/SoundcardLister.h"
#include "app/ExceptionDescription.h"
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

extern "C" void noteStrayStopSignal(int signal) { strayStopSignal.store(signal, std::memory_order_relaxed); }

}  // namespace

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

void boundProcessEnd(int exitCode) {
    // A library can wait at exit for a thread of its own or for a sound server, and the exit handlers
    // run after everything the stop promises is done. The thread touches nothing that the end destroys.
    try {
        std::thread([exitCode] {
            std::this_thread::sleep_for(kProcessEndBound);
            static constexpr char kText[] = "Sonmarix: the end of the process took too long: it ends now\n";
            (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
            ::_exit(exitCode);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the end is left unbounded, as it was.
    }
}

ProcessShell::ProcessShell(ShellOptions shellOptions)
    : options(std::move(shellOptions)), activeServer(options.webServerFactory) {}

ProcessShell::~ProcessShell() {
    if (worker.joinable()) {
        requestQuit();
        loopEndedEvent.set();
        worker.join();
    }
    // The sound library serves a decoder started after this one again (tests run several in a process).
    PortaudioWrapper::instance().endStop();
}

void ProcessShell::publishLog(SonmarixInstanceConfig* config) {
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
    if (!settingsHolder->isReady()) {
        settingsHolder->config().logger().log(1, SonmarixLogger::kCritical,
                                              "Sonmarix cannot start: the decoder could not be built");
        publishLog(nullptr);
        settingsHolder.reset();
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
        SoundcardListing listing = options.listSoundcards();
        inputs.soundcards = std::move(listing.cards);
        inputs.soundcardsCutShort = listing.cutShort;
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
    actions.saveSettings = [m, holder] {
        m->saveSettings(holder->settings().settingsPaths->settingsFile, holder->settings());
    };
    dialog = std::make_unique<WebDialog>(settings, activeServer, std::move(actions));
    menu = std::make_unique<TrayMenu>(settings.webPort, dialog.get(), [this] { requestQuit(); });

    worker = std::thread(&ProcessShell::mainWorkerThread, this);
    if (!platform::setThreadPriority(worker.native_handle(), platform::kThreadPriorityLowest)) {
        settingsHolder->config().logger().log(1, SonmarixLogger::kDebug, "Main worker runs without its priority");
    }
    workerStartedEvent.wait(-1);

    loop.run(quitRequested);
    loopEndedEvent.set();

    worker.join();
    return 0;
}

int runProcess() {
    platform::enableFlushToZero();
    clearLastErrorText();
    // Before any thread exists, so that every thread inherits the mask and only the waiter sees the signals;
    // a signal sent before the waiter runs stays pending until it does. (The program's entry did it once
    // already, before any initialiser; a second time costs nothing.)
    prepareStopSignals();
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
        return listing;
    };
    // The web server serves the shell's model and settings; the factory is called only once they exist.
    ProcessShell* running = nullptr;
    options.webServerFactory = makeHttpServerFactory(
        [&running] { return running != nullptr ? running->parameterModel() : nullptr; },
        [&running]() -> SonmarixParameters* {
            SettingsObject* holder = running != nullptr ? running->settingsObject() : nullptr;
            return holder != nullptr ? &holder->settings() : nullptr;
        });
    ProcessShell shell(std::move(options));
    running = &shell;
    platform::SignalWaiter signals([&shell](int /*signal*/) { shell.onStopSignal(); });
    printBanner();

    int exitCode = 1;
    try {
        exitCode = shell.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Sonmarix failed to start: %s\n", e.what());
    }
    signals.stop();
    return exitCode;
}

}  // namespace sonmarix
