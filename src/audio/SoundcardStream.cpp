#include "audio/SoundcardStream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "audio/PortaudioWrapper.h"
#include "audio/SoundcardLister.h"
#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "params/OptionEntry.h"
#include "platform/Clock.h"
#include "platform/Threads.h"

namespace {

SonmarixLogger::Logger& logOf(SonmarixInstanceConfig* config) { return config->logger(); }

}  // namespace

AudioCallbackProvider::AudioCallbackProvider(int32_t outputChannels, uint32_t sampleRate)
    : lastCallbackNs(platform::monotonicNanos()), outputChannels(outputChannels), sampleRate(sampleRate) {}

void AudioCallbackProvider::runClientCallback(const float* input, float* output, unsigned long frames) {
    lastCallbackNs.store(platform::monotonicNanos(), std::memory_order_relaxed);
    if (callback) {
        (void)callback(input, output, frames);
    }
    hasHadHickup.store(false, std::memory_order_relaxed);
    isFirstCallback.store(false, std::memory_order_relaxed);
}

int portAudioStreamCallback(const void* input, void* output, unsigned long frames,
                            const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags flags, void* userData) {
    return static_cast<PortAudioSoundcardStream*>(userData)->countedCallback(input, output, frames, timeInfo, flags);
}

int anchoredStreamCallback(const void* input, void* output, unsigned long frames,
                           const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags flags, void* userData) {
    auto* anchor = static_cast<StreamCallbackAnchor*>(userData);
    // Counted before the target is read: a release that finds no callback counted has none to come.
    anchor->inFlight.fetch_add(1, std::memory_order_seq_cst);
    PortAudioSoundcardStream* stream = anchor->target.load(std::memory_order_seq_cst);
    int result = paComplete;
    if (stream != nullptr) {
        result = stream->countedCallback(input, output, frames, timeInfo, flags);
    } else if (output != nullptr) {
        std::memset(output, 0, frames * static_cast<size_t>(anchor->channels) * sizeof(float));
    }
    anchor->inFlight.fetch_sub(1, std::memory_order_release);
    return result;
}

void anchoredFinishedCallback(void* userData) {
    auto* anchor = static_cast<StreamCallbackAnchor*>(userData);
    anchor->inFlight.fetch_add(1, std::memory_order_seq_cst);
    if (PortAudioSoundcardStream* stream = anchor->target.load(std::memory_order_seq_cst)) {
        stream->onCallbackStopped();
    }
    anchor->inFlight.fetch_sub(1, std::memory_order_release);
}

namespace {

// Anchors that a library call given up on may still hold: kept, and reachable, for the life of the process.
std::mutex& retiredAnchorsMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<std::unique_ptr<StreamCallbackAnchor>>& retiredAnchors() {
    static auto* anchors = new std::vector<std::unique_ptr<StreamCallbackAnchor>>();
    return *anchors;
}

}  // namespace

void PortAudioSoundcardStream::releaseAnchor() {
    anchor->target.store(nullptr, std::memory_order_seq_cst);
    const int64_t deadline = platform::monotonicNanos() + kCallbackDrainNs;
    while (anchor->inFlight.load(std::memory_order_acquire) != 0 && platform::monotonicNanos() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (anchorLent || anchor->inFlight.load(std::memory_order_acquire) != 0) {
        std::lock_guard<std::mutex> lock(retiredAnchorsMutex());
        retiredAnchors().emplace_back(anchor);
    } else {
        delete anchor;
    }
    anchor = nullptr;
}

PortAudioSoundcardStream::PortAudioSoundcardStream(SonmarixInstanceConfig* config, int32_t deviceIndex,
                                                   int32_t channels, uint32_t sampleRate, StreamDirection direction)
    : AudioCallbackProvider(channels, sampleRate),
      config(config),
      deviceIndex(deviceIndex),
      direction(direction),
      anchor(new StreamCallbackAnchor) {
    anchor->target.store(this);
    anchor->channels = channels;
}

PortAudioSoundcardStream::~PortAudioSoundcardStream() {
    if (enabled) {
        stop();
    }
    waitForCallbacksToEnd();
    if (orphanedThread && orphanedThread->joinable()) {
        // Its join was refused once; by now the stop flag has ended it, or it never will: never destroy
        // a running thread object.
        orphanedThread->detach();
    }
    releaseAnchor();
}

int PortAudioSoundcardStream::countedCallback(const void* input, void* output, unsigned long frames,
                                              const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags flags) {
    callbacksInFlight.fetch_add(1, std::memory_order_acquire);
    const int result = onPortAudioCallback(input, output, frames, timeInfo, flags);
    callbacksInFlight.fetch_sub(1, std::memory_order_release);
    return result;
}

void PortAudioSoundcardStream::waitForCallbacksToEnd() {
    const int64_t deadline = platform::monotonicNanos() + kCallbackDrainNs;
    while (callbacksInFlight.load(std::memory_order_acquire) != 0) {
        if (platform::monotonicNanos() >= deadline) {
            logOf(config).log(1, SonmarixLogger::kWarning, "Soundcard callback still running after its stream was closed");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int PortAudioSoundcardStream::onPortAudioCallback(const void* input, void* output, unsigned long frames,
                                                  const PaStreamCallbackTimeInfo* /*timeInfo*/,
                                                  PaStreamCallbackFlags flags) {
    runClientCallback(static_cast<const float*>(input), static_cast<float*>(output), frames);
    // The time of this callback on the decoder's own clock (the watchdog's): the stream time in the time
    // info stood still across a JACK card's xruns, one value for a run of reports.
    const double now = static_cast<double>(lastCallbackNs.load(std::memory_order_relaxed)) / 1e9;
    if (direction == StreamDirection::Output && (flags & (paInputOverflow | paInputUnderflow)) != 0) {
        // A card that only plays has no input: the library reports the sound server's xrun of this card
        // as an input glitch, which for this card is output it did not get in time.
        flags = (flags & ~(paInputOverflow | paInputUnderflow)) | paOutputUnderflow;
    }
    // Input first, then output; each glitch reaches the client as a hiccup on its next callback.
    static constexpr struct {
        PaStreamCallbackFlags flag;
        const char* what;
    } kGlitches[] = {{paInputOverflow, "input overflow"},
                     {paInputUnderflow, "input underflow"},
                     {paOutputOverflow, "output overflow"},
                     {paOutputUnderflow, "output underflow"}};
    for (const auto& glitch : kGlitches) {
        if ((flags & glitch.flag) != 0) {
            logOf(config).log(1, SonmarixLogger::kWarning, "Soundcard {} detected @ {:.3f} s", glitch.what, now);
            hasHadHickup.store(true, std::memory_order_relaxed);
        }
    }
    return running.load(std::memory_order_relaxed) ? paContinue : paComplete;
}

void PortAudioSoundcardStream::onCallbackStopped() {
    logOf(config).log(1, SonmarixLogger::kWarning, "Soundcard callback stopped");
    callbacksEnded.store(true);
    reopenRequested.exchange(true);
}

namespace {

constexpr const char* kLostToServer = "lost: its sound server has gone; it is reopened as soon as it is back";

}  // namespace

void PortAudioSoundcardStream::reportCardLost(const std::string& reason, const std::string& detail) {
    if (cardLost) {
        return;
    }
    cardLost = true;
    // The output went silent with the last samples the card took (or, where it took none, when it was
    // opened), not when the supervisor learnt of it: a watchdog's verdict comes seconds later.
    lostAtNs = lastCallbackNs.load(std::memory_order_relaxed);
    publishCardState(CardState::Lost);
    // One message per loss: what the supervisor learns later of the same loss (a failed open, the card gone
    // from the listing) is logged only, and the card's return takes this message's place.
    postNotification(config->notifications, lossNotifyId, kNotificationKindFailure, lossNotifyId,
                     "{}: Sound card \"{}\" {}", outputName, boundName, reason);
    // Each loss is written when it happens, however often the card comes and goes.
    logOf(config).logEvent(1, SonmarixLogger::kCritical, "{}: Sound card \"{}\" {}", outputName, boundName,
                           detail.empty() ? reason : detail);
}

void PortAudioSoundcardStream::publishCardState(CardState state) {
    if (cardState != nullptr) {
        cardState->store(state, std::memory_order_relaxed);
    }
}

void PortAudioSoundcardStream::start() {
    if (enabled) {
        stop();
    }
    openAttempts.exchange(0);
    attemptsSinceOpen.exchange(0);
    // A new supervisor opens its card: it must not count on the stream it stopped having reported its end.
    reopenRequested.exchange(true);
    enabled = true;
    // A stream that was stopped long ago must not meet its old callback stamp in the watchdog.
    lastCallbackNs.store(platform::monotonicNanos());
    if (deviceIndex.load() < 0) {
        publishCardState(CardState::Closed);
        // The device choice's "no option": the settings name a card that is not listed. The device list
        // says which card is missing, and when it comes.
        if (deviceIndex.load() != OptionEntry::kNoOption) {
            logOf(config).log(1, SonmarixLogger::kWarning, "No sound card is chosen for this output: it stays closed");
        }
        return;
    }
    running.exchange(true);
    try {
        supervisorThread = std::make_unique<std::thread>(&PortAudioSoundcardStream::run, this);
    } catch (const std::system_error& e) {
        // Left stopped: whoever started it starts it again (the controller, every few seconds).
        running.exchange(false);
        enabled = false;
        throw std::system_error(e.code(), "the sound card's supervisor could not be started");
    }
    if (!platform::setThreadPriority(supervisorThread->native_handle(), config->settings.priorityNormal.load())) {
        logOf(config).log(1, SonmarixLogger::kDebug, "Soundcard supervisor runs without its priority");
    }
}

void PortAudioSoundcardStream::stop() {
    enabled = false;
    running.exchange(false);
    wakeup.release();
    if (!supervisorThread) {
        return;
    }
    try {
        if (supervisorThread->get_id() == std::this_thread::get_id()) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        supervisorThread->join();
    } catch (const std::system_error& e) {
        logOf(config).log(1, SonmarixLogger::kWarning, "Failed to join thread: {}", e.what());
        // Kept, not destroyed: destroying a joinable thread object would end the process.
        if (orphanedThread && orphanedThread->joinable()) {
            orphanedThread->detach();
        }
        orphanedThread = std::move(supervisorThread);
        return;
    }
    supervisorThread.reset();
}

void PortAudioSoundcardStream::restart() {
    openAttempts.exchange(0);
    attemptsSinceOpen.exchange(0);
    reopenRequested.exchange(true);
    wakeup.release();
    if (enabled && !running.load()) {
        try {
            start();
        } catch (const std::system_error& e) {
            logOf(config).log(1, SonmarixLogger::kCritical, "Failed to start the soundcard supervisor: {}", e.what());
        }
    }
}

void PortAudioSoundcardStream::run() {
    platform::setCurrentThreadName("Soundcard");
    if (running.load()) {
        // Wake-ups posted before this thread existed are dropped.
        wakeup.reset(0);
        while (supervisorPass()) {
        }
    }
    endSequence();
}

// One pass: open when asked, wait, check the watchdog. False when the thread must end.
bool PortAudioSoundcardStream::supervisorPass() {
    if (callbacksEnded.exchange(false) && paStream != nullptr && running.load()) {
        // The library ended the stream by itself (its server or device went away).
        reportCardLost(openOnJack && PortaudioWrapper::jackServerGone()
                           ? kLostToServer
                           : "lost: the sound library ended its stream; it is reopened as soon as it is back");
    }
    if (reopenRequested.load()) {
        // Until the open succeeds nothing plays: a lost card stays lost, any other is closed.
        publishCardState(cardLost ? CardState::Lost : CardState::Closed);
        if (deviceIndex.load() < 0) {
            close();
        } else if (PortaudioWrapper::instance().inAbandonedCall()) {
            // The library has not come back from a call (its sound server does not answer, which the
            // wrapper has said): an attempt now would only be refused, and spends none of the series.
        } else if (openAttempts.load() < kMaxOpenAttempts) {
            close();
            openAttempts.fetch_add(1);
            attemptsSinceOpen.fetch_add(1);
            const uint64_t unansweredBefore = PortaudioWrapper::unansweredOnThisThread();
            const bool listedAfresh = deviceMissing;
            if (deviceMissing) {
                // The devices are looked at afresh at every attempt: a sound server that comes back is used
                // within an attempt of its return, not after a whole series of attempts.
                PortaudioWrapper::instance().reinitialize();
            }
            bool opened = attemptOpen();
            if (!opened && serverLeftListing) {
                // The server the devices were listed from has gone. One of its name may run again already:
                // the devices are listed afresh and the card opened from that list, and only a list without
                // the card says why the card is not there.
                serverLeftListing = false;
                PortaudioWrapper::instance().reinitialize();
                opened = attemptOpen();
                if (!opened && (deviceMissing || serverLeftListing)) {
                    serverLeftListing = false;
                    reportServerMissing(true);
                }
            } else if (!opened && listedAfresh && deviceMissing && openOnJack) {
                // Still not listed: said again only when the cause is another than the one said last.
                reportServerMissing(false);
            }
            if (opened) {
                reopenRequested.exchange(false);
                reportOpened();
            } else if (PortaudioWrapper::unansweredOnThisThread() != unansweredBefore) {
                // Cut short by a library that stopped answering: no failed attempt of the card's.
                openAttempts.fetch_sub(1);
                attemptsSinceOpen.fetch_sub(1);
            } else {
                logOf(config).log(1, SonmarixLogger::kWarning, "Failed to open soundcard - attempt #{}",
                                  attemptsSinceOpen.load());
            }
        } else {
            const int32_t attempts = attemptsSinceOpen.load();
            if (!deviceMissing) {
                postNotification(config->notifications, kNotificationKindFailure, kNotifyIdNone,
                                 "Failed to open soundcard after {} attempts", attempts);
                logOf(config).log(1, SonmarixLogger::kCritical, "Failed to open soundcard after {} attempts",
                                  attempts);
            }
            if (exitOnFailure.load()) {
                logOf(config).log(1, SonmarixLogger::kCritical, "Exiting Sonmarix because soundcard failed to open...");
                if (onExitOnFailure) {
                    onExitOnFailure();
                }
                running.exchange(false);
                return false;
            }
            if (!deviceMissing) {
                postNotificationText(config->notifications, kNotificationKindInfo, kNotifyIdNone,
                                     "Attempting to re-initialize soundcards");
                logOf(config).log(1, SonmarixLogger::kInfo, "Attempting to re-initialize soundcards");
            }
            // The stream handle belongs to the initialisation that is about to end.
            close();
            PortaudioWrapper::instance().reinitialize();
            openAttempts.exchange(0);
        }
    }

    if (housekeeping) {
        housekeeping();
    }
    if (!running.load()) {
        return false;
    }
    const float interval = config->runtime.streamRetrySeconds.load();
    if (interval > 0.0f) {
        // Waited in slices, so that a card that stops taking samples is noticed within a slice of it.
        const int64_t until = platform::monotonicNanos() + static_cast<int64_t>(static_cast<double>(interval) * 1e9);
        for (;;) {
            const int64_t leftMs = (until - platform::monotonicNanos()) / 1'000'000;
            if (leftMs <= 0 || wakeup.wait(static_cast<int>(std::min<int64_t>(leftMs, kStopWatchSliceMs))) !=
                                   platform::Semaphore::TimedOut) {
                break;
            }
            if (!running.load()) {
                return false;
            }
            if (watchForStoppedCard()) {
                break;
            }
        }
    }
    if (!running.load()) {
        return false;
    }
    (void)watchForStoppedCard();
    if (deviceIndex.load() < 0 || paStream == nullptr) {
        // Nothing is open that could call back.
        return true;
    }
    const double silence =
        static_cast<double>(platform::monotonicNanos() - lastCallbackNs.load()) / 1'000'000'000.0;
    if (silence > static_cast<double>(config->runtime.callbackWatchdogSeconds.load())) {
        logOf(config).log(1, SonmarixLogger::kCritical,
                          "Audio callback watchdog timeout. No data flow detected for {:.1f} seconds.", silence);
        reportCardLost(fmt::format("lost: it has stopped taking samples (none for {:.1f} s); it is reopened as soon as "
                                   "it is back",
                                   silence));
        reopenRequested.exchange(true);
    }
    return true;
}

void PortAudioSoundcardStream::reportServerMissing(bool always) {
    // A sound server that runs is not listed either when its client library could not start its threads,
    // or its client could not be opened: that is no absent server, and the log says which it is.
    const PaError missed = PortaudioWrapper::instance().initialisationMissedServer();
    const PaError why = missed != paNoError ? missed : PortaudioWrapper::kSoundServerAbsent;
    const bool saidAlready =
        why == missingCauseSaid || (missingCauseSaid == paNoError && why == PortaudioWrapper::kSoundServerAbsent);
    if (!always && saidAlready) {
        return;
    }
    missingCauseSaid = why;
    const char* text = PortaudioWrapper::errorText(why);
    if (!cardLost) {
        // A lost card's message says this already.
        postNotification(config->notifications, kNotificationKindFailure, kNotifyIdNone,
                         "Failed to open soundcard stream: {}", text);
    }
    logOf(config).log(1, SonmarixLogger::kCritical, "Failed to open soundcard stream: {}", text);
}

void PortAudioSoundcardStream::reportOpened() {
    // Said when the card opens, not a pass later: a card lost again within that pass has had this series
    // ended, and the attempts of the next one are counted from the loss.
    const int32_t attempts = attemptsSinceOpen.exchange(0);
    openAttempts.exchange(0);
    // An event of its own, written when it comes, however soon after the last one: each series of attempts
    // has its line, the failures before it summed up ahead of it.
    if (attempts <= 1) {
        logOf(config).logEvent(1, SonmarixLogger::kInfo, "Successfully opened sound card");
    } else {
        logOf(config).logEvent(1, SonmarixLogger::kInfo, "Successfully opened sound card in {} attempts", attempts);
    }
}

bool PortAudioSoundcardStream::watchForStoppedCard() {
    if (paStream == nullptr || reopenRequested.load() || cardLost || !openOnJack) {
        return false;
    }
    if (isFirstCallback.load()) {
        // A card that has not begun yet is the watchdog's to judge: a slow start is no stop.
        return false;
    }
    const double silence =
        static_cast<double>(platform::monotonicNanos() - lastCallbackNs.load()) / 1'000'000'000.0;
    // A pause of the callbacks alone says nothing: on a busy machine a healthy card's thread waits for a
    // CPU for longer than a second. The card has stopped when its sound server has gone as well, and then
    // no callback comes again: the reopen starts now, so that a server that is back within a second is
    // played to at once. A server that only stands still is the watchdog's to judge.
    if (silence <= static_cast<double>(config->runtime.cardStoppedSeconds.load()) ||
        !PortaudioWrapper::jackServerGone()) {
        return false;
    }
    reportCardLost(kLostToServer, fmt::format("lost: it has stopped taking samples ({:.1f} s) and its sound server "
                                              "has gone; it is reopened as soon as it is back",
                                              silence));
    reopenRequested.exchange(true);
    return true;
}

bool PortAudioSoundcardStream::attemptOpen() {
    // No re-initialisation starts from here until the stream is open: the index found by name is the index
    // it is opened by.
    const PortaudioWrapper::DeviceListUse listUse;
    const uint64_t initialisation = PortaudioWrapper::instance().initialisationCount();
    // Nothing is opened while the named device is missing: a later listing looks for it again.
    return resolveDevice() && open(initialisation);
}

std::string PortAudioSoundcardStream::nameOfDevice(int32_t device) {
    PortaudioWrapper& pa = PortaudioWrapper::instance();
    const PaDeviceInfo* deviceInfo = pa.getDeviceInfo(device);
    const PaHostApiInfo* hostApiInfo = deviceInfo != nullptr ? pa.getHostApiInfo(deviceInfo->hostApi) : nullptr;
    return hostApiInfo != nullptr ? soundcardName(deviceInfo->name, hostApiInfo->name) : std::string();
}

bool PortAudioSoundcardStream::resolveDevice() {
    const PortaudioWrapper::DeviceListUse listUse;
    PortaudioWrapper& pa = PortaudioWrapper::instance();
    int32_t index = deviceIndex.load();
    const uint64_t initialisation = pa.initialisationCount();
    if (index != boundIndex || boundName.empty()) {
        // A device chosen anew: its name is read from the numbering it was chosen in.
        boundIndex = index;
        boundName = nameOfDevice(index);
        boundInitialisation = initialisation;
        deviceMissing = false;
        missingCauseSaid = paNoError;
        return true;
    }
    if (initialisation == boundInitialisation) {
        return !deviceMissing;
    }
    const int count = pa.getDeviceCount();
    if (count < 0) {
        // The library did not answer (or is not initialised): no verdict on the device yet.
        return false;
    }
    const uint64_t unansweredBefore = PortaudioWrapper::unansweredOnThisThread();
    int32_t found = -1;
    for (int32_t i = 0; i < count && found < 0; ++i) {
        if (nameOfDevice(i) == boundName) {
            found = i;
        }
    }
    if (found < 0 && PortaudioWrapper::unansweredOnThisThread() != unansweredBefore) {
        // A name the library did not give is no absent card: looked for again at the next attempt.
        return false;
    }
    boundInitialisation = initialisation;
    if (found < 0) {
        if (!deviceMissing) {
            deviceMissing = true;
            // A listing whose library could not start its threads lists no card of the server it could not
            // reach: that says nothing of the card, and the cause is what the operator must read.
            const bool threadless = pa.initialisationLackedThreads();
            const bool clientless = pa.initialisationClientRefused();
            if (cardLost) {
                logOf(config).log(1, SonmarixLogger::kInfo, "Sound card \"{}\" {}", boundName,
                                  threadless ? "is not listed: the sound library could not start its threads while "
                                               "the cards were listed; it is looked for at every attempt"
                                  : clientless ? "is not listed: the sound library could not open its client of the "
                                                 "sound server while the cards were listed; it is looked for at every "
                                                 "attempt"
                                               : "is not among the devices listed: it is looked for at every attempt");
            } else {
                reportCardLost(threadless ? "is not listed: the sound library could not start its threads while the "
                                            "cards were listed; it is reopened as soon as they can be had"
                               : clientless ? "is not listed: the sound library could not open its client of the sound "
                                              "server while the cards were listed; it is reopened at the next attempt"
                               : openOnJack && PortaudioWrapper::jackServerGone()
                                   ? kLostToServer
                                   : "is gone: nothing is played until it is back");
            }
        }
        return false;
    }
    deviceMissing = false;
    missingCauseSaid = paNoError;
    if (found != index) {
        // Only when nobody chose another device meanwhile.
        if (deviceIndex.compare_exchange_strong(index, found)) {
            logOf(config).log(1, SonmarixLogger::kInfo, "Sound card \"{}\" is now device #{}", boundName, found);
        } else {
            return true;
        }
    }
    boundIndex = found;
    return true;
}

void PortAudioSoundcardStream::endSequence() {
    if (paStream != nullptr) {
        const PaError error = PortaudioWrapper::instance().stopStream(paStream);
        if (error == paTimedOut) {
            // The library did not come back: the handle stays with the call in progress, never closed again.
            anchorLent = true;
            paStream = nullptr;
        } else if (error != paNoError) {
            logOf(config).log(1, SonmarixLogger::kWarning, "Failed to stop portaudio stream: {}",
                          PortaudioWrapper::errorText(error));
        }
    }
    close();
    publishCardState(CardState::Closed);
    if (housekeeping) {
        housekeeping();
    }
    running.exchange(false);
    logOf(config).log(1, SonmarixLogger::kInfo, "Soundcard callback loop stopped");
}

PortAudioSoundcardStream::SoundcardStreamParameters PortAudioSoundcardStream::getStreamParameters(int32_t device) {
    SoundcardStreamParameters result;
    PortaudioWrapper& pa = PortaudioWrapper::instance();
    const uint64_t unansweredBefore = PortaudioWrapper::unansweredOnThisThread();
    const PaDeviceInfo* deviceInfo = pa.getDeviceInfo(device);
    if (deviceInfo == nullptr && PortaudioWrapper::unansweredOnThisThread() != unansweredBefore) {
        // The library did not answer (its sound server stands still): that is no verdict on the device,
        // and the wrapper has said why.
        return result;
    }
    if (deviceInfo == nullptr) {
        postNotificationText(config->notifications, kNotificationKindError, kNotifyIdNone,
                             "Invalid sound device requested - device not found");
        logOf(config).log(1, SonmarixLogger::kError, "Invalid sound device requested - device not found");
        logOf(config).log(1, SonmarixLogger::kCritical, "Invalid device index for {}: {}",
                          direction == StreamDirection::Input ? "input" : "output", device);
        return result;
    }
    const PaHostApiInfo* hostApiInfo = pa.getHostApiInfo(deviceInfo->hostApi);
    if (hostApiInfo == nullptr && PortaudioWrapper::unansweredOnThisThread() != unansweredBefore) {
        return result;
    }
    if (hostApiInfo == nullptr) {
        postNotificationText(config->notifications, kNotificationKindError, kNotifyIdNone,
                             "Invalid sound device requested - unknown host API");
        logOf(config).log(1, SonmarixLogger::kError, "Invalid sound device requested - unknown host API");
        logOf(config).log(1, SonmarixLogger::kCritical, "Invalid host api for device #{}", device);
        return result;
    }
    result.parameters.device = device;
    result.parameters.channelCount = outputChannels;
    result.parameters.sampleFormat = paFloat32;
    if (hostApiInfo->type == kHostApiDirectSound || hostApiInfo->type == kHostApiMme) {
        postNotification(config->notifications, kNotificationKindWarning, kNotifyIdNone,
                         "Using {} soundcard - This is NOT recommended and may lead to unexpected results! Make "
                         "sure the sample rate in the driver userSettings is correct.",
                         hostApiInfo->name);
        logOf(config).log(1, SonmarixLogger::kWarning,
                          "Using {} soundcard - This is NOT recommended and may lead to unexpected results! Make sure "
                          "the sample rate in the driver userSettings is correct.",
                          hostApiInfo->name);
    }
    if (suggestedLatency > 0.0) {
        result.parameters.suggestedLatency = suggestedLatency;
    } else {
        result.parameters.suggestedLatency = direction == StreamDirection::Output ? deviceInfo->defaultHighOutputLatency
                                                                                  : deviceInfo->defaultHighInputLatency;
    }
    // WASAPI's host-specific block does not exist on this platform: no host API here takes one.
    result.parameters.hostApiSpecificStreamInfo = nullptr;
    result.hostApiInfo = hostApiInfo;
    result.deviceInfo = deviceInfo;
    result.valid = true;
    return result;
}

bool PortAudioSoundcardStream::open(uint64_t initialisation) {
    // The device and host-API records below belong to the library's current initialisation.
    const PortaudioWrapper::DeviceListUse listUse;
    const int32_t device = deviceIndex.load();
    SoundcardStreamParameters input;
    SoundcardStreamParameters output;
    const bool hasInput = direction == StreamDirection::Input || direction == StreamDirection::Duplex;
    const bool hasOutput = direction == StreamDirection::Output || direction == StreamDirection::Duplex;
    if (hasInput) {
        input = getStreamParameters(device);
        if (!input.valid) {
            return false;
        }
        logOf(config).log(1, SonmarixLogger::kInfo, "Opening input device #{} (\"{}\" @ {})", device,
                          input.deviceInfo->name, input.hostApiInfo->name);
    }
    if (hasOutput) {
        output = getStreamParameters(device);
        if (!output.valid) {
            return false;
        }
        logOf(config).log(1, SonmarixLogger::kInfo, "Opening output device #{} (\"{}\" @ {})", device,
                          output.deviceInfo->name, output.hostApiInfo->name);
    }
    const bool alsa = (hasInput && input.hostApiInfo->type == kHostApiAlsa) ||
                      (hasOutput && output.hostApiInfo->type == kHostApiAlsa);
    openOnJack = (hasOutput ? output : input).hostApiInfo->type == kHostApiJack;
    const uint32_t framesPerBuffer = alsa ? kAlsaFramesPerBuffer : paFramesPerBufferUnspecified;

    PortaudioWrapper& pa = PortaudioWrapper::instance();
    PaStream* opened = nullptr;
    const PaError error = pa.openStream(&opened, hasInput ? &input.parameters : nullptr,
                                        hasOutput ? &output.parameters : nullptr, static_cast<double>(sampleRate),
                                        framesPerBuffer, paNoFlag, &anchoredStreamCallback, anchor);
    if (error == paTimedOut) {
        anchorLent = true;
    }
    if (error == PortaudioWrapper::kSoundServerAbsent) {
        // Said only once a fresh list of the devices lacks the card (see supervisorPass).
        serverLeftListing = true;
        paStream = nullptr;
        return false;
    }
    if (error == paTimedOut) {
        // The wrapper has said that the sound server does not answer.
        paStream = nullptr;
        return false;
    }
    if (error != paNoError) {
        postNotification(config->notifications, kNotificationKindFailure, kNotifyIdNone,
                         "Failed to open soundcard stream: {}", PortaudioWrapper::errorText(error));
        logOf(config).log(1, SonmarixLogger::kCritical, "Failed to open soundcard stream: {}",
                          PortaudioWrapper::errorText(error));
        paStream = nullptr;
        return false;
    }
    paStream = opened;
    if (pa.initialisationCount() != initialisation) {
        // A re-initialisation that was under way when the device was resolved has numbered the devices
        // anew: the index may have named another device. Found again by name at the next attempt.
        close();
        return false;
    }

    const SoundcardStreamParameters* sides[2] = {hasInput ? &input : nullptr, hasOutput ? &output : nullptr};
    for (const SoundcardStreamParameters* side : sides) {
        if (side == nullptr) {
            continue;
        }
        const int type = side->hostApiInfo->type;
        if ((type == kHostApiDirectSound || type == kHostApiMme) &&
            static_cast<double>(sampleRate) > side->deviceInfo->defaultSampleRate) {
            postNotification(config->notifications, kNotificationKindWarning, kNotifyIdNone,
                             "Incorrect samplerate! Using {}Hz, default samplerate is set to {}Hz.     Windows will "
                             "resample using a low-quality resampler which will damage the FM MPX signal!     Please "
                             "set the default samplerate of your soundcard to {}Hz.",
                             sampleRate, side->deviceInfo->defaultSampleRate, sampleRate);
            logOf(config).log(1, SonmarixLogger::kWarning,
                              "Incorrect samplerate! Using {}Hz, default samplerate is set to {}Hz.     Windows will "
                              "resample using a low-quality resampler which will damage the FM MPX signal!     Please "
                              "set the default samplerate of your soundcard to {}Hz.",
                              sampleRate, side->deviceInfo->defaultSampleRate, sampleRate);
        }
    }

    const PaError finished = pa.setStreamFinishedCallback(paStream, &anchoredFinishedCallback);
    if (finished == paTimedOut) {
        // The library did not come back: the handle stays with the call in progress.
        anchorLent = true;
        paStream = nullptr;
        return false;
    }
    if (finished != paNoError) {
        postNotificationText(config->notifications, kNotificationKindWarning, kNotifyIdNone,
                             "Failed to correctly setup soundcard connection, soundcard handling may not work as "
                             "expected");
        logOf(config).log(1, SonmarixLogger::kWarning,
                          "Failed to correctly setup soundcard connection, soundcard handling may not work as expected");
        logOf(config).log(1, SonmarixLogger::kWarning, "Failed to register stream finished callback: {}",
                          PortaudioWrapper::errorText(finished));
    }
    isFirstCallback.store(true);
    const PaError started = pa.startStream(paStream);
    if (started == paTimedOut) {
        anchorLent = true;
        paStream = nullptr;
    }
    if (started != paNoError) {
        postNotification(config->notifications, kNotificationKindError, kNotifyIdNone,
                         "Failed to start soundcard stream: {}", PortaudioWrapper::errorText(started));
        logOf(config).log(1, SonmarixLogger::kError, "Failed to start soundcard stream: {}",
                          PortaudioWrapper::errorText(started));
        return false;
    }
    lastCallbackNs.store(platform::monotonicNanos());
    if (cardLost && cardState != nullptr) {
        // What the playout played, or packets said, before the card came back is no word on what it plays
        // now: until a packet or the playout says, nothing is played.
        config->arrivalStats.arrivalRecorded.store(0, std::memory_order_relaxed);
    }
    publishCardState(CardState::Playing);
    if (cardLost) {
        cardLost = false;
        const double lostSeconds = static_cast<double>(platform::monotonicNanos() - lostAtNs) / 1e9;
        postNotification(config->notifications, lossNotifyId, kNotificationKindInfo, backNotifyId,
                         "{}: Sound card \"{}\" is back: playing again (lost for {:.1f} s)", outputName, boundName,
                         lostSeconds);
        logOf(config).logEvent(1, SonmarixLogger::kInfo, "{}: Sound card \"{}\" is back: playing again (lost for {:.1f} s)",
                               outputName, boundName, lostSeconds);
    }
    return true;
}

void PortAudioSoundcardStream::close() {
    if (paStream == nullptr) {
        return;
    }
    logOf(config).log(1, SonmarixLogger::kInfo, "Closing soundcard stream...");
    const PaError error = PortaudioWrapper::instance().closeStream(paStream);
    if (error == paTimedOut) {
        anchorLent = true;
    }
    if (error != paNoError) {
        logOf(config).log(1, SonmarixLogger::kError, "Failed to close soundcard output stream: {}",
                          PortaudioWrapper::errorText(error));
    }
    paStream = nullptr;
    waitForCallbacksToEnd();
    // The stream this supervisor ended reports its end too: that is no loss.
    callbacksEnded.store(false);
}
