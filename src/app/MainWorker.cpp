#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "app/ExceptionDescription.h"
#include "app/ProcessEntry.h"
#include "http/ThreadGuard.h"
#include "log/Notification.h"
#include "model/IniFile.h"
#include "model/SettingsSaves.h"
#include "platform/Threads.h"

namespace sonmarix {

namespace {

// The stop after its save: the log's lines and the teardown of the chain, which the stop's guard bounds.
constexpr std::chrono::milliseconds kRoomAfterStopSave{1000};

}  // namespace

// The main worker finishes the start-up that the entry began, lets the message loop run, sleeps on the
// quit event and then tears the process down. It runs once per process.
void ProcessShell::mainWorkerThread() {
    platform::setCurrentThreadName("Main worker");
    setExceptionThreadName("Main worker");
    startUp();
    waitForQuit();
    shutDown();
}

void ProcessShell::startUp() {
    SonmarixParameters& settings = settingsHolder->settings();
    SonmarixInstanceConfig& config = settingsHolder->config();
    SonmarixLogger::Logger& log = config.logger();

    // The quit flag is left as it is: a quit that came while the process was starting must still end it.

    dialog->setModel(model.get());

    // The messages queued so far move into the GUI error list; from now on every one goes straight there.
    model->attachNotifications(config.notifications);

    const char* settingsFile = settings.settingsPaths->settingsFile;
    model->loadSettings(settingsFile, settings);
    settings.loaded.store(true);
    startStreamKeySaver();

    // While the cards are listed (a sound server that does not answer holds the listing for the bound of
    // a library call), the web interface answers already: from here on the model is shared with it, and
    // this thread takes the server's lock for what it does with the model, never across a library call.
    bool webStarted = false;
    if (startListing.valid()) {
        webStarted = true;
        model->copyWebSettings(settings);
        activeServer.restart(settings.webPort.load(), settings.whitelistText());
        const SoundcardListing found = startListing.get();
        activeServer.runExclusive([&] { model->takeStartListing(found); });
    }

    // The operator named a card that the sound system does not offer (yet: a sound server that starts
    // after the decoder, as at boot): that card is what is missing, not a default one, which nothing would
    // use. Said once; the device list says when the card comes.
    std::string missingCard;
    bool unlistedForThreads = false;
    bool unlistedForClient = false;
    bool unsettled = false;
    bool awaitsStartCard = false;
    activeServer.runExclusive([&] {
        missingCard = model->missingFmCardName();
        unlistedForThreads = model->cardsUnlistedForThreads();
        unlistedForClient = model->cardsUnlistedForClient();
        unsettled = model->cardsUnsettled();
        awaitsStartCard = model->awaitsFmStartCard();
    });
    // A listing that could not run, or was cut short, says nothing of the card: the card may well be there,
    // and is called missing only by a listing that ran and answered.
    const auto sayNotListedYet = [&](const char* why, std::chrono::milliseconds relist) {
        namedCardVerdictPending = true;
        const std::string text = fmt::format(
            "Sound card \"{}\" named in the settings is not listed yet: the sound library {} while the cards were "
            "listed, and they are listed again every {} s",
            missingCard, why, relist.count() / 1000);
        postNotification(config.notifications, kNotifyIdNamedCardMissing, kNotificationKindWarning,
                         kNotifyIdNamedCardMissing, "{}", text);
        log.log(1, SonmarixLogger::kWarning, "{}", text);
    };
    const auto sayStartCardNotListedYet = [&](const char* why, std::chrono::milliseconds relist) {
        const std::string text =
            fmt::format("The sound library {} while the sound cards were listed: they are listed again every {} s", why,
                        relist.count() / 1000);
        postNotification(config.notifications, kNotificationKindWarning, kNotifyIdNone, "{}", text);
        log.log(1, SonmarixLogger::kWarning, "{}", text);
    };
    if (!missingCard.empty() && unlistedForThreads) {
        // The system refused the library its threads (the library's line before says so).
        sayNotListedYet("could not start its threads", DecoderModel::kThreadsRelistInterval);
    } else if (!missingCard.empty() && unlistedForClient) {
        // The server runs and answered, and the library's client of it could not be opened (the library's
        // lines before say why).
        sayNotListedYet("could not open its client of the sound server, which runs,", DecoderModel::kThreadsRelistInterval);
    } else if (!missingCard.empty() && unsettled) {
        // The library stopped answering (a frozen sound server, which the wrapper has said).
        sayNotListedYet("did not answer", DecoderModel::kRelistInterval);
    } else if (!missingCard.empty()) {
        activeServer.runExclusive([this] { (void)sayNamedCardMissing(); });
    } else if (awaitsStartCard && unlistedForThreads) {
        sayStartCardNotListedYet("could not start its threads", DecoderModel::kThreadsRelistInterval);
    } else if (awaitsStartCard && unlistedForClient) {
        sayStartCardNotListedYet("could not open its client of the sound server, which runs,",
                                 DecoderModel::kThreadsRelistInterval);
    } else if (awaitsStartCard) {
        // The sound library did not answer the listing of the cards in time (a slow library on a busy
        // machine), and the card the output starts on was not among those it did list: the output takes
        // it when a listing finds it. Whether there is a card at all is not known yet.
        sayStartCardNotListedYet("did not answer in time", DecoderModel::kRelistInterval);
    } else {
        // The result only tells whether there is a card at all: the settings copy below overwrites it with
        // the device the settings choose before anything reads it.
        const int32_t defaultDevice = options.findDefaultOutputDevice ? options.findDefaultOutputDevice() : -1;
        activeServer.runExclusive([&] { settings.decoderSettings->fmDevice = defaultDevice; });
        if (defaultDevice < 0) {
            postNotification(config.notifications, kNotificationKindError, kNotifyIdNone,
                             "Cannot retrieve default soundcard");
            log.log(1, SonmarixLogger::kError, "Cannot retrieve default soundcard");
        }
    }

    // The first application of the settings: with the decoder switched on, this lets the controller start
    // the chain.
    activeServer.runExclusive([&] {
        model->commitStartSettings(settings);
        model->settleGuiState(settings);
    });

    if (!webStarted) {
        activeServer.restart(settings.webPort.load(), settings.whitelistText());
    }

    started.store(true);
    workerStartedEvent.set();

    DecoderModel* m = model.get();
    trayIcon = std::make_unique<TrayIcon>(config, [m] { return decoderSwitchedOn(m); }, options.trayPollInterval);
    trayIcon->setDisplayDepth(options.displayDepth);
    trayIcon->add();
    if (!trayIcon->startThread()) {
        log.log(1, SonmarixLogger::kWarning, "The tray icon's thread could not be started: the icon is not refreshed");
    }
}

void ProcessShell::waitForQuit() {
    const int stepMs = static_cast<int>(options.quitWaitStep.count());
    while (!quitEvent.wait(stepMs)) {
        // A stop signal that a library's thread took instead of the signal waiter.
        if (takeStrayStopSignal() != 0) {
            onStopSignal();
        }
        if (quitRequested.load()) {
            // A stop that came meanwhile: no listing is started, and none is taken in, for a process that
            // ends.
            break;
        }
        // A web server whose threads the system refused is started again, as the chain is.
        SonmarixParameters& settings = settingsHolder->settings();
        if (settings.webEnabled.load() && !activeServer.isRunning() &&
            activeServer.restart(settings.webPort.load(), settings.whitelistText())) {
            settingsHolder->config().logger().log(1, SonmarixLogger::kInfo, "The web server started its threads");
        }
        if (!streamKeySaverRuns.load()) {
            saveChangedStreamKeys();
        }
        // A card the settings name and the sound system does not offer yet (a sound server that starts
        // after the decoder, as at boot) is looked for also when no browser asks for updates.
        activeServer.runExclusive([this] {
            model->refreshDeviceList();
            if (namedCardVerdictPending && !model->cardsUnsettled()) {
                namedCardVerdictPending = false;
                (void)sayNamedCardMissing();
            }
        });
    }
}

void ProcessShell::saveChangedStreamKeys() {
    SonmarixParameters& settings = settingsHolder->settings();
    if (!settings.config) {
        return;
    }
    if (settings.config->settings.streamKeysChanged.take()) {
        streamKeysUnsaved.store(true);
    }
    if (streamKeysUnsaved.load()) {
        streamKeysUnsaved.store(!saveSettingsOutsideServerLock());
    }
}

bool ProcessShell::saveSettingsOutsideServerLock() {
    SonmarixParameters& settings = settingsHolder->settings();
    // The text under the server's lock: it comes from the parameters that requests write, and a request that
    // changed a key has finished with them (its reply sent) when the lock is free. The disk is waited for
    // after it, so that requests are answered meanwhile.
    SettingsSnapshot snapshot;
    activeServer.runExclusive([&] { snapshot = model->takeSettings(settings); });
    return model->writeSettings(settings.settingsPaths->settingsFile, settings, snapshot);
}

void ProcessShell::startStreamKeySaver() {
    SonmarixParameters& settings = settingsHolder->settings();
    if (!settings.config) {
        return;
    }
    try {
        streamKeySaverRuns.store(true);
        streamKeySaver = std::thread(&ProcessShell::streamKeySaverThread, this);
    } catch (const std::system_error&) {
        streamKeySaverRuns.store(false);
        settingsHolder->config().logger().log(
            1, SonmarixLogger::kWarning,
            "The settings saver's thread could not be started: a change of the stream keys is saved within a second");
    }
}

void ProcessShell::streamKeySaverThread() {
    platform::setCurrentThreadName("Key saver");
    SaveSignal& changed = settingsHolder->settings().config->settings.streamKeysChanged;
    (void)http::runGuarded(&settingsHolder->config().logger(), "settings saver", [&] {
        while (!streamKeySaverStopping.load()) {
            // A save that failed is tried again after a while, with or without a further change.
            changed.wait(streamKeysUnsaved.load() ? static_cast<int>(SettingsSaves::kRetryInterval.count()) : -1);
            if (streamKeySaverStopping.load()) {
                break;
            }
            saveChangedStreamKeys();
        }
    });
    streamKeySaverRuns.store(false);
}

void ProcessShell::stopStreamKeySaver() {
    if (!streamKeySaver.joinable()) {
        return;
    }
    streamKeySaverStopping.store(true);
    settingsHolder->settings().config->settings.streamKeysChanged.nudge();
    streamKeySaver.join();
}

void ProcessShell::saveAtStop() {
    SonmarixParameters& settings = settingsHolder->settings();
    SonmarixLogger::Logger& log = settingsHolder->config().logger();
    // The stop's guard waits for the tries as for a save under way, and they end with room for the rest of
    // the stop before its bound: a disk that has room again within that time (a full disk cleared, a
    // file system remounted) takes the change.
    const SettingsSaves::Retrying retrying;
    const auto began = std::chrono::steady_clock::now();
    const auto giveUpAt = savingStopEnd() - kRoomAfterStopSave;
    for (;;) {
        if (model->saveSettings(settings.settingsPaths->settingsFile, settings) == 0) {
            if (!SettingsSaves::changesUnsaved()) {
                return;
            }
            // A change came after the text was taken: the stop's status says the file holds every change.
            continue;
        }
        if (settingsWritesEnded()) {
            // The stop's bound ended the writes: it ends the process now, and has said what the file holds.
            stopStatus = kExitSettingsNotSaved;
            return;
        }
        if (model->settingsUnflushed()) {
            // Said as a flush that the stop had to leave held is: the disk is in the same state.
            const std::string text = fmt::format(
                "Settings written to {}, but not yet safe from a power cut: {}. The file holds the changes; its new "
                "name may not outlast a power cut",
                settings.settingsPaths->settingsFile, model->settingsFailure());
            log.log(1, SonmarixLogger::kError, "{}", text);
            std::fprintf(stderr, "Sonmarix: %s\n", text.c_str());
            std::fflush(stderr);
            return;
        }
        if (std::chrono::steady_clock::now() + SettingsSaves::kStopRetryInterval >= giveUpAt) {
            const auto tried = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
            const std::string text = fmt::format(
                "Settings not saved at the stop: {}. Tried for {} ms, as long as the stop may wait for a save: the "
                "changes since the last save are lost",
                model->settingsFailure(), tried.count());
            log.log(1, SonmarixLogger::kCritical, "{}", text);
            std::fprintf(stderr, "Sonmarix: %s\n", text.c_str());
            std::fflush(stderr);
            stopStatus = kExitSettingsNotSaved;
            setStopStatus(kExitSettingsNotSaved);
            return;
        }
        std::this_thread::sleep_for(SettingsSaves::kStopRetryInterval);
    }
}

bool ProcessShell::sayNamedCardMissing() {
    const std::string missingCard = model->missingFmCardName();
    if (missingCard.empty()) {
        return false;
    }
    SonmarixInstanceConfig& config = settingsHolder->config();
    // The card's arrival takes this message's place (and that of the one saying it was not listed yet).
    postNotification(config.notifications, kNotifyIdNamedCardMissing, kNotificationKindWarning,
                     kNotifyIdNamedCardMissing,
                     "Sound card \"{}\" named in the settings is not there: it is looked for every {} s", missingCard,
                     DecoderModel::kRelistInterval.count() / 1000);
    config.logger().log(1, SonmarixLogger::kWarning,
                        "Sound card \"{}\" named in the settings is not there: it is looked for every {} s",
                        missingCard, DecoderModel::kRelistInterval.count() / 1000);
    return true;
}

void ProcessShell::shutDown() {
    // Nothing on the main thread may still reach the server, the settings or the model: the loop ends
    // first (after the operation it is running, if any).
    quitRequested.store(true);
    loop.postWake();
    loopEndedEvent.wait(-1);

    trayIcon->stopThread();
    trayIcon->remove();
    trayIcon.reset();

    // A key change raised from here on is saved below, by this thread.
    stopStreamKeySaver();

    // The server is taken under its lock, so a dialog that replaced it a moment ago cannot stop it twice.
    const bool unsaved = activeServer.shutDown();

    SonmarixParameters& settings = settingsHolder->settings();
    if (settings.config && settings.config->settings.streamKeysChanged.take()) {
        streamKeysUnsaved.store(true);
    }
    // What is unsaved, a failed save's change included, and a change made while a save held the stop (its
    // text taken before it).
    if (unsaved || streamKeysUnsaved.load() || SettingsSaves::changesUnsaved()) {
        saveAtStop();
    }

    settingsHolder->config().logger().log(1, SonmarixLogger::kInfo, "Sonmarix stopping.");

    dialog->setModel(nullptr);
    publishLog(nullptr);
    // A card listing a web request started may still be running, and it logs through the settings.
    model->finishSoundcardListing();
    setStopLog(nullptr);
    settingsHolder.reset();
    // Last: the error list takes the notifications posted while the chain was torn down.
    model.reset();
}

}  // namespace sonmarix
