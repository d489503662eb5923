#include "audio/PortaudioWrapper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "audio/JackThreadStart.h"
#include "audio/SoundLibraryMessages.h"
#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "platform/Clock.h"
#include "platform/Threads.h"

// JACK's client handle (jack/jack.h cannot share this translation unit with the stand-ins below).
extern "C" struct _jack_client;

namespace {

// JACK client opens that failed because a thread of the client could not be started, while the server was
// reached (see jack_client_open below).
std::atomic<uint64_t> jackOpensWithoutThreads{0};
// ... and those that failed for any other reason while the server was reached.
std::atomic<uint64_t> jackOpensRefused{0};

}  // namespace

PortaudioInitializer::PortaudioInitializer() {
    soundlibrary::routeMessages();
    soundlibrary::startJackThreadsWithinBound();
    const uint64_t withoutThreadsBefore = jackOpensWithoutThreads.load();
    const uint64_t refusedBefore = jackOpensRefused.load();
    const uint64_t failedThreadsBefore = soundlibrary::failedJackThreadStarts();
    error = Pa_Initialize();
    initialized = error == paNoError;
    // A client that opened and could not be activated for want of a thread fails the whole initialisation.
    threadsFailed = jackOpensWithoutThreads.load() != withoutThreadsBefore ||
                    (!initialized && soundlibrary::failedJackThreadStarts() != failedThreadsBefore);
    clientFailed = !threadsFailed && jackOpensRefused.load() != refusedBefore;
}

void PortaudioInitializer::reportFailure(SonmarixInstanceConfig& config, PaError error) {
    const char* text = Pa_GetErrorText(error);
    postNotification(config.notifications, kNotificationKindFailure, kNotifyIdNone, "Failed to initialize portaudio: {}",
                     text);
    config.logger().log(1, SonmarixLogger::kCritical, "Failed to initialize portaudio: {}", text);
    postNotificationText(config.notifications, kNotificationKindWarning, kNotifyIdNone, "Cannot list audio devices...");
    config.logger().log(1, SonmarixLogger::kWarning, "Cannot list audio devices...");
}

PaError PortaudioInitializer::terminate() {
    if (!initialized) {
        return paNoError;
    }
    initialized = false;
    return Pa_Terminate();
}

PortaudioInitializer::~PortaudioInitializer() {
    const PaError ended = terminate();
    if (ended != paNoError && config != nullptr) {
        config->logger().log(1, SonmarixLogger::kError, "Failed to terminate portaudio: {}", Pa_GetErrorText(ended));
    }
}

namespace {

// PortAudio's JACK host registers a shutdown callback per client; when the server dies the callback marks
// the host's streams inactive and wakes a stop that waits for the process cycle. A stop that began after
// the callback ran waits for a wake-up that never comes (ten minutes in PortAudio's own time-out). The
// registrations are kept here, so that a caller whose stop or close does not come back can run the
// callback again for clients whose server is gone.
struct JackShutdownHook {
    void* client = nullptr;
    void (*callback)(void*) = nullptr;
    void* argument = nullptr;
    bool serverGone = false;
};

std::mutex& jackHookMutex() {
    static std::mutex mutex;
    return mutex;
}

constexpr int kJackHooks = 8;
JackShutdownHook jackHooks[kJackHooks];
std::atomic<int> jackServersGone{0};

// Wakes PortAudio's waits on JACK clients whose server has gone.
void wakeWaitsOnLostJackServers() {
    if (jackServersGone.load() == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(jackHookMutex());
    for (JackShutdownHook& hook : jackHooks) {
        if (hook.client != nullptr && hook.serverGone && hook.callback != nullptr) {
            hook.callback(hook.argument);
        }
    }
}

// The ports that PortAudio's JACK host unregistered while their client stays open: kept registered, and
// given back when the host registers a port of that type and direction again, until the client closes.
// JACK's library keeps a client's own ports in a list that its notification thread walks, unguarded, at
// every latency notice, and an unregistration takes the port out of that list on the caller's thread: a
// stream closed just after its stop had disconnected its ports (which makes the server send those notices)
// freed the entry that thread stood on, and the process died in the library. A client's close stops that
// thread before it frees anything. Under jackHookMutex().
struct ParkedJackPort {
    void* client = nullptr;
    void* port = nullptr;
};
constexpr int kParkedJackPorts = 32;
ParkedJackPort parkedJackPorts[kParkedJackPorts];

// Under jackHookMutex(). Also for a client the library freed by itself: a later client may be given its
// address, and must not be given its ports.
void dropParkedJackPorts(void* client) {
    for (ParkedJackPort& parked : parkedJackPorts) {
        if (parked.client == client) {
            parked = ParkedJackPort{};
        }
    }
}

void forgetJackClient(void* client) {
    std::lock_guard<std::mutex> lock(jackHookMutex());
    for (JackShutdownHook& hook : jackHooks) {
        if (hook.client == client) {
            hook = JackShutdownHook{};
        }
    }
    dropParkedJackPorts(client);
}

// JACK's port functions that read the client's shared graph and ask the server nothing, and its disconnect
// (its header cannot share a translation unit with the stand-ins below).
struct JackPortReads {
    const char* (*type)(const void*) = nullptr;
    int (*flags)(const void*) = nullptr;
    int (*connected)(const void*) = nullptr;
    int (*disconnect)(void*, void*) = nullptr;
    bool ok() const { return type && flags && connected && disconnect; }
};

const JackPortReads& jackPortReads() {
    static const JackPortReads reads = [] {
        JackPortReads r;
        r.type = reinterpret_cast<const char* (*)(const void*)>(dlsym(RTLD_DEFAULT, "jack_port_type"));
        r.flags = reinterpret_cast<int (*)(const void*)>(dlsym(RTLD_DEFAULT, "jack_port_flags"));
        r.connected = reinterpret_cast<int (*)(const void*)>(dlsym(RTLD_DEFAULT, "jack_port_connected"));
        r.disconnect = reinterpret_cast<int (*)(void*, void*)>(dlsym(RTLD_DEFAULT, "jack_port_disconnect"));
        return r;
    }();
    return reads;
}

// Keeps the port instead of unregistering it, disconnected; false when it cannot be kept (no room left),
// and the port is then unregistered as before.
bool parkJackPort(void* client, void* port) {
    const JackPortReads& reads = jackPortReads();
    if (client == nullptr || port == nullptr || !reads.ok()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(jackHookMutex());
        ParkedJackPort* free = nullptr;
        for (ParkedJackPort& parked : parkedJackPorts) {
            if (parked.client == client && parked.port == port) {
                return true;
            }
            if (free == nullptr && parked.port == nullptr) {
                free = &parked;
            }
        }
        if (free == nullptr) {
            return false;
        }
        *free = ParkedJackPort{client, port};
    }
    // The host's stop disconnected the port already where the server answers; one whose open failed never
    // connected it.
    if (reads.connected(port) > 0) {
        (void)reads.disconnect(client, port);
    }
    return true;
}

// A kept port of the client with that type and flags, taken back; null when there is none. Whatever name the
// host asks for: it numbers each stream's ports on from the last stream's, and would add ports at every
// open. The port keeps the name it was first registered with.
void* unparkJackPort(void* client, const char* type, unsigned long flags) {
    const JackPortReads& reads = jackPortReads();
    if (client == nullptr || type == nullptr || !reads.ok()) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(jackHookMutex());
    for (ParkedJackPort& parked : parkedJackPorts) {
        if (parked.client != client) {
            continue;
        }
        const char* parkedType = reads.type(parked.port);
        if (parkedType != nullptr && std::strcmp(parkedType, type) == 0 &&
            static_cast<unsigned long>(reads.flags(parked.port)) == flags) {
            void* const port = parked.port;
            parked = ParkedJackPort{};
            return port;
        }
    }
    return nullptr;
}

// What a request code asks the library, for the line that says it did not come back.
const char* callName(int32_t code) {
    switch (code) {
        case PortaudioWrapper::kGetDeviceInfo: return "device information";
        case PortaudioWrapper::kGetDeviceCount: return "device count";
        case PortaudioWrapper::kGetHostApiInfo: return "host API information";
        case PortaudioWrapper::kOpenStream: return "stream open";
        case PortaudioWrapper::kSetStreamFinishedCallback: return "stream-finished callback";
        case PortaudioWrapper::kStartStream: return "stream start";
        case PortaudioWrapper::kCloseStream: return "stream close";
        case PortaudioWrapper::kStopStream: return "stream stop";
        case PortaudioWrapper::kGetDefaultInputDevice: return "default input device";
        case PortaudioWrapper::kGetDefaultOutputDevice: return "default output device";
        case PortaudioWrapper::kIsFormatSupported: return "format check";
        case PortaudioWrapper::kReinitialize:
        case PortaudioWrapper::kReinitializeWhenIdle: return "re-initialisation";
        default: return "unknown request";
    }
}

// Requests of this thread that got paTimedOut (or null) instead of the library's answer.
thread_local uint64_t unansweredRequests = 0;
// Those of them that no worker could take: the system refused its thread.
thread_local uint64_t workerlessRequests = 0;

constexpr int kWaitSliceMs = 100;
constexpr int kNudgeEveryMs = 500;
constexpr int kExitWaitMs = 500;

// True when PortAudio's JACK client of this initialisation has lost its server.
bool jackHostClientLost() {
    if (jackServersGone.load() == 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(jackHookMutex());
    for (const JackShutdownHook& hook : jackHooks) {
        if (hook.client != nullptr && hook.serverGone) {
            return true;
        }
    }
    return false;
}

// PortAudio's JACK client of this initialisation (the one whose shutdown it registered), or null.
void* jackHostClient() {
    std::lock_guard<std::mutex> lock(jackHookMutex());
    for (const JackShutdownHook& hook : jackHooks) {
        if (hook.client != nullptr) {
            return hook.client;
        }
    }
    return nullptr;
}

// True when the server of PortAudio's JACK client does not answer it (gone, or replaced by a server of the
// same name). Asked through that client and never through one of our own: once any client of a process
// has lost its server, libjack's next client open in the process closes and frees every client it still
// has, PortAudio's among them, and PortAudio's end of its initialisation would then use the freed client.
bool jackServerUnanswered(void* client) {
    using Name = char* (*)(void*);
    using Uuid = char* (*)(void*, const char*);
    using Free = void (*)(void*);
    static const auto name = reinterpret_cast<Name>(dlsym(RTLD_DEFAULT, "jack_get_client_name"));
    static const auto uuid = reinterpret_cast<Uuid>(dlsym(RTLD_DEFAULT, "jack_get_uuid_for_client_name"));
    static const auto release = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "jack_free"));
    if (name == nullptr || uuid == nullptr || release == nullptr) {
        return false;
    }
    // A request the server must answer: the client's own identity.
    const char* own = name(client);
    char* answer = own != nullptr ? uuid(client, own) : nullptr;
    if (answer == nullptr) {
        return true;
    }
    release(answer);
    return false;
}

}  // namespace

// PortAudio's JACK host answers an open whose port registration failed with paInsufficientMemory; so it
// does when its server has gone since the initialisation. That is told apart from a real shortage of
// memory by the host's shutdown notice, or by asking the server through the host's own client when the
// notice has not come yet. On the worker thread, right after the failed open.
bool PortaudioWrapper::jackServerGone() { return jackHostClientLost(); }

bool PortaudioWrapper::soundServerAbsent(const PortaudioRequest& r) {
    const PaDeviceIndex device = r.hasOutput  ? r.outputParameters.device
                                 : r.hasInput ? r.inputParameters.device
                                              : paNoDevice;
    const PaDeviceInfo* deviceInfo = device >= 0 ? Pa_GetDeviceInfo(device) : nullptr;
    const PaHostApiInfo* hostApi = deviceInfo != nullptr ? Pa_GetHostApiInfo(deviceInfo->hostApi) : nullptr;
    if (hostApi == nullptr || hostApi->type != paJACK) {
        return false;
    }
    if (jackHostClientLost()) {
        return true;
    }
    void* client = jackHostClient();
    return client != nullptr && jackServerUnanswered(client);
}

// The worker thread and its request slot, shared by the wrapper and the thread, so that a worker that
// is still in a call at process exit keeps what it uses until the call returns.
struct PortaudioWrapper::Worker {
    std::mutex mutex;
    std::condition_variable changed;
    // Under mutex: requests posted and requests completed. While they differ the worker is in a call
    // and the slot is its own.
    uint64_t posted = 0;
    uint64_t completed = 0;
    bool running = true;
    bool exited = false;
    // Under mutex: the worker is in a call whose caller gave up waiting (reported once).
    bool stuck = false;
    // Under mutex: the configuration the initialisation's end reports to.
    SonmarixInstanceConfig* configAtEnd = nullptr;
    PortaudioRequest request;
    std::unique_ptr<std::thread> thread;
    std::unique_ptr<PortaudioInitializer> initializer;
};

PortaudioWrapper& PortaudioWrapper::instance() {
    static PortaudioWrapper wrapper;
    return wrapper;
}

PortaudioWrapper::~PortaudioWrapper() { shutDown(); }

void PortaudioWrapper::attachConfig(SonmarixInstanceConfig* newConfig) {
    std::lock_guard<std::mutex> lock(configMutex);
    config = newConfig;
    // The sound libraries' own messages go to the same log.
    soundlibrary::setLogger(newConfig != nullptr ? &newConfig->logger() : nullptr);
}

SonmarixInstanceConfig* PortaudioWrapper::attachedConfig() { return config.load(); }

void PortaudioWrapper::reportToAttached(const std::function<void(SonmarixInstanceConfig&)>& report) {
    std::lock_guard<std::mutex> lock(configMutex);
    if (SonmarixInstanceConfig* c = config.load()) {
        report(*c);
    }
}

void PortaudioWrapper::start() {
    {
        std::lock_guard<std::mutex> lock(startMutex);
        if (worker || ended.load()) {
            if (SonmarixInstanceConfig* c = attachedConfig()) {
                c->logger().log(1, SonmarixLogger::kCritical, "Starting portaudiowrapper, but already started!");
            }
            return;
        }
    }
    (void)currentWorker();
}

std::shared_ptr<PortaudioWrapper::Worker> PortaudioWrapper::currentWorker() {
    std::lock_guard<std::mutex> lock(startMutex);
    if (ended.load()) {
        return nullptr;
    }
    if (worker) {
        return worker;
    }
    auto fresh = std::make_shared<Worker>();
    try {
        fresh->thread = std::make_unique<std::thread>(&PortaudioWrapper::run, fresh, this);
    } catch (const std::system_error& e) {
        // Every call fails meanwhile and is made again by its caller (the listing, the card's opening);
        // said once until a worker starts.
        if (!workerRefused) {
            workerRefused = true;
            if (SonmarixInstanceConfig* c = attachedConfig()) {
                c->logger().log(1, SonmarixLogger::kError,
                                "The sound library's worker thread could not be started ({}): its calls fail until it can",
                                e.what());
            }
        }
        return nullptr;
    }
    if (SonmarixInstanceConfig* c = attachedConfig()) {
        platform::setThreadPriority(fresh->thread->native_handle(), c->settings.priorityNormal.load());
        if (workerRefused) {
            c->logger().log(1, SonmarixLogger::kInfo, "The sound library's worker thread started");
        }
    }
    workerRefused = false;
    worker = fresh;
    return worker;
}

bool PortaudioWrapper::inAbandonedCall() {
    std::shared_ptr<Worker> w;
    {
        std::lock_guard<std::mutex> lock(startMutex);
        w = worker;
    }
    if (!w) {
        return false;
    }
    std::lock_guard<std::mutex> lock(w->mutex);
    return w->stuck && w->posted != w->completed;
}

bool PortaudioWrapper::shutDown() {
    std::shared_ptr<Worker> last;
    {
        std::lock_guard<std::mutex> lock(startMutex);
        if (ended.exchange(true)) {
            return !workerLeft.load();
        }
        last = worker;
    }
    if (!last) {
        return true;
    }
    bool exited = false;
    SonmarixInstanceConfig* const current = attachedConfig();
    {
        std::unique_lock<std::mutex> lock(last->mutex);
        last->configAtEnd = current;
        last->running = false;
        last->changed.notify_all();
        // Process exit must not hang on a worker stuck in the library (or in its terminate).
        exited = last->changed.wait_for(lock, std::chrono::milliseconds(kExitWaitMs), [&] { return last->exited; });
    }
    if (!last->thread || !last->thread->joinable()) {
        return true;
    }
    if (exited && last->thread->get_id() != std::this_thread::get_id()) {
        last->thread->join();
        return true;
    }
    workerLeft.store(!exited);
    last->thread->detach();
    return exited;
}

void PortaudioWrapper::beginStop() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(callTimeoutMs.load());
    int64_t none = 0;
    (void)stopDeadlineNs.compare_exchange_strong(
        none, std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count());
}

template <typename Fill, typename Read>
PortaudioWrapper::Outcome PortaudioWrapper::post(Fill&& fill, Read&& read, int ownTimeoutMs) {
    const int timeoutMs = ownTimeoutMs > 0 ? ownTimeoutMs : callTimeoutMs.load();
    const auto arrived = std::chrono::steady_clock::now();
    // Each wait ends at the caller's bound, or at the end of a stop's time for the library when that comes
    // first.
    const auto stopEnd = [this] {
        const int64_t end = stopDeadlineNs.load();
        return end != 0 ? std::chrono::steady_clock::time_point{std::chrono::nanoseconds(end)}
                        : std::chrono::steady_clock::time_point::max();
    };
    if (arrived >= stopEnd()) {
        ++unansweredRequests;
        return Outcome::TimedOut;
    }
    const auto turnDeadline =
        std::min(arrived + std::chrono::milliseconds(timeoutMs + 2 * kWaitSliceMs), stopEnd());
    // One call at a time; the caller ahead waits at most its own bound.
    {
        std::unique_lock<std::mutex> turn(callMutex);
        if (!callFree.wait_until(turn, turnDeadline, [&] { return !callBusy; })) {
            ++unansweredRequests;
            return Outcome::TimedOut;
        }
        callBusy = true;
    }
    struct TurnEnd {
        PortaudioWrapper& wrapper;
        ~TurnEnd() {
            {
                std::lock_guard<std::mutex> turn(wrapper.callMutex);
                wrapper.callBusy = false;
            }
            wrapper.callFree.notify_one();
        }
    } turnEnd{*this};
    std::shared_ptr<Worker> w = currentWorker();
    if (!w) {
        if (!ended.load()) {
            // The worker's thread was refused (and said so): no answer of the library, which is asked again
            // once a thread can be had, and no verdict on any device.
            ++unansweredRequests;
            ++workerlessRequests;
        }
        return Outcome::Ended;
    }
    std::unique_lock<std::mutex> lock(w->mutex);
    if (!w->running) {
        return Outcome::Ended;
    }
    if (w->posted != w->completed) {
        // Still in a call that nobody waits for any more: refused at once until it comes back.
        ++unansweredRequests;
        return Outcome::TimedOut;
    }
    w->request.clear();
    fill(w->request);
    const int32_t code = w->request.code;
    const uint64_t ticket = ++w->posted;
    w->changed.notify_all();
    const auto begun = std::chrono::steady_clock::now();
    const auto ownDeadline = begun + std::chrono::milliseconds(timeoutMs);
    const bool stopping = code == kStopStream || code == kCloseStream;
    int nudges = 0;
    while (w->completed < ticket) {
        if (!w->running) {
            return Outcome::Ended;
        }
        // A stop that begins while this call runs shortens the wait for it.
        const auto deadline = std::min(ownDeadline, stopEnd());
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            w->stuck = true;
            // The caller's bound, or as long as it was waited on when a stop cut it short.
            const auto waitedMs = deadline < ownDeadline
                                      ? std::chrono::duration_cast<std::chrono::milliseconds>(now - begun).count()
                                      : static_cast<int64_t>(timeoutMs);
            lock.unlock();
            if (SonmarixInstanceConfig* c = attachedConfig()) {
                // A library that does not answer is the sound server's silence (a frozen server), not
                // a verdict on its cards: said once, here, and no caller calls a card missing for it.
                c->logger().log(1, SonmarixLogger::kCritical,
                                "The sound server does not answer: sound library call {} ({}) did not return "
                                "within {} ms, and sound-card requests are refused until it does",
                                code, callName(code), waitedMs);
            }
            ++unansweredRequests;
            return Outcome::TimedOut;
        }
        w->changed.wait_for(lock, std::min(std::chrono::milliseconds(kWaitSliceMs),
                                           std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                               std::chrono::milliseconds(1)));
        // A stop that waits on a JACK server that is gone: wake it, now and then (a wake-up that comes
        // before the library waits is lost).
        if (stopping && w->completed < ticket &&
            std::chrono::steady_clock::now() - begun >= std::chrono::milliseconds(kNudgeEveryMs) * (nudges + 1)) {
            ++nudges;
            lock.unlock();
            wakeWaitsOnLostJackServers();
            lock.lock();
        }
    }
    read(w->request);
    return Outcome::Done;
}

void PortaudioWrapper::run(std::shared_ptr<Worker> worker, PortaudioWrapper* wrapper) {
    platform::setCurrentThreadName("PortAudio");
    worker->initializer = wrapper->initialise();
    wrapper->initialisations.fetch_add(1);
    std::unique_lock<std::mutex> lock(worker->mutex);
    for (;;) {
        worker->changed.wait(lock, [&] { return !worker->running || worker->posted != worker->completed; });
        if (!worker->running) {
            break;
        }
        const uint64_t ticket = worker->posted;
        lock.unlock();
        // The slot is the worker's until completed catches up: no caller touches it meanwhile.
        wrapper->execute(*worker);
        const int32_t code = worker->request.code;
        lock.lock();
        if (worker->stuck && worker->running) {
            worker->stuck = false;
            lock.unlock();
            // Served before any other request, so that the next open finds the card free.
            wrapper->closeForgottenStream(worker->request);
            wrapper->reportToAttached([code](SonmarixInstanceConfig& c) {
                c.logger().log(1, SonmarixLogger::kWarning,
                               "Sound library call {} returned late: requests are served again", code);
            });
            lock.lock();
        }
        worker->completed = ticket;
        worker->changed.notify_all();
    }
    // The configuration the initializer was built with may be gone; only the one the end handed over is
    // used. The wrapper itself is not touched from here on: it may be going away with the process.
    worker->initializer->setConfig(worker->configAtEnd);
    lock.unlock();
    worker->initializer.reset();
    lock.lock();
    worker->exited = true;
    worker->changed.notify_all();
}

std::unique_ptr<PortaudioInitializer> PortaudioWrapper::initialise() {
    auto initializer = std::make_unique<PortaudioInitializer>();
    initialisationThreadsFailed.store(initializer->lackedThreads());
    initialisationClientFailed.store(initializer->clientRefused());
    if (!initializer->isInitialized()) {
        reportToAttached(
            [&](SonmarixInstanceConfig& c) { PortaudioInitializer::reportFailure(c, initializer->initError()); });
    }
    return initializer;
}

void PortaudioWrapper::endInitialisation(std::unique_ptr<PortaudioInitializer> initializer) {
    if (!initializer) {
        return;
    }
    const PaError error = initializer->terminate();
    if (error != paNoError) {
        reportToAttached([error](SonmarixInstanceConfig& c) {
            c.logger().log(1, SonmarixLogger::kError, "Failed to terminate portaudio: {}", Pa_GetErrorText(error));
        });
    }
}

void PortaudioWrapper::streamClosed() {
    int open = openStreams.load();
    while (open > 0 && !openStreams.compare_exchange_weak(open, open - 1)) {
    }
}

void PortaudioWrapper::closeForgottenStream(const PortaudioRequest& r) {
    // A caller that gives up on an open, a start or a stop forgets the stream (it cannot tell what the
    // library did with it). Left open, a stream that opened or started late would hold its card, keep
    // an idle re-initialisation waiting for ever, and call back beside the stream opened next.
    const bool forgotten = (r.code == kOpenStream && r.result == paNoError) || r.code == kStartStream ||
                           r.code == kSetStreamFinishedCallback || r.code == kStopStream;
    if (!forgotten || r.stream == nullptr) {
        return;
    }
    const PaError error = Pa_CloseStream(r.stream);
    streamClosed();
    reportToAttached([error](SonmarixInstanceConfig& c) {
        c.logger().log(1, SonmarixLogger::kInfo, "The stream left by the late call was closed{}",
                       error == paNoError ? std::string() : std::string(": ") + Pa_GetErrorText(error));
    });
}

void PortaudioWrapper::execute(Worker& worker) {
    PortaudioRequest& r = worker.request;
    switch (r.code) {
        case kGetDeviceInfo:
            r.infoResult = Pa_GetDeviceInfo(r.index);
            break;
        case kGetDeviceCount:
            r.result = Pa_GetDeviceCount();
            break;
        case kGetHostApiInfo:
            r.infoResult = Pa_GetHostApiInfo(r.index);
            break;
        case kOpenStream:
            r.result = Pa_OpenStream(&r.stream, r.hasInput ? &r.inputParameters : nullptr,
                                     r.hasOutput ? &r.outputParameters : nullptr, r.sampleRate, r.framesPerBuffer,
                                     r.streamFlags, r.streamCallback, r.userData);
            if (r.result == paNoError) {
                openStreams.fetch_add(1);
            } else if (r.result == paInsufficientMemory && soundServerAbsent(r)) {
                r.result = kSoundServerAbsent;
            }
            break;
        case kSetStreamFinishedCallback:
            r.result = Pa_SetStreamFinishedCallback(r.stream, r.finishedCallback);
            break;
        case kStartStream:
            r.result = Pa_StartStream(r.stream);
            break;
        case kCloseStream:
            r.result = Pa_CloseStream(r.stream);
            break;
        case kStopStream:
            r.result = Pa_StopStream(r.stream);
            break;
        case kGetDefaultInputDevice:
            r.result = Pa_GetDefaultInputDevice();
            break;
        case kGetDefaultOutputDevice:
            r.result = Pa_GetDefaultOutputDevice();
            break;
        case kIsFormatSupported:
            r.result = Pa_IsFormatSupported(r.hasInput ? &r.inputParameters : nullptr,
                                            r.hasOutput ? &r.outputParameters : nullptr, r.sampleRate);
            break;
        case kReinitialize:
        case kReinitializeWhenIdle: {
            if (listUsers.load() != 0 || (r.code == kReinitializeWhenIdle && openStreams.load() != 0)) {
                // Somebody still reads the device list that the re-initialisation would free; or, when
                // only asked to look for new devices, a stream is open and PortAudio would keep its list.
                r.result = 0;
                break;
            }
            if (openStreams.load() == 0) {
                // Nothing is open: end the old initialisation first, so that PortAudio really starts again
                // and finds a sound server that was restarted or a card that came back.
                endInitialisation(std::move(worker.initializer));
                worker.initializer = initialise();
            } else {
                // The new initialisation comes first, so that streams open on other cards stay valid.
                auto replacement = initialise();
                endInitialisation(std::move(worker.initializer));
                worker.initializer = std::move(replacement);
            }
            r.result = worker.initializer->isInitialized() ? 1 : 0;
            initialisations.fetch_add(1);
            break;
        }
        default:
            r.clear();
            break;
    }
}

const PaDeviceInfo* PortaudioWrapper::getDeviceInfo(int device) {
    const PaDeviceInfo* info = nullptr;
    post([&](PortaudioRequest& r) { r.code = kGetDeviceInfo; r.index = device; },
         [&](PortaudioRequest& r) { info = static_cast<const PaDeviceInfo*>(r.infoResult); });
    return info;
}

int PortaudioWrapper::getDeviceCount() {
    int count = paNotInitialized;
    post([&](PortaudioRequest& r) { r.code = kGetDeviceCount; }, [&](PortaudioRequest& r) { count = r.result; });
    return count;
}

const PaHostApiInfo* PortaudioWrapper::getHostApiInfo(int hostApi) {
    const PaHostApiInfo* info = nullptr;
    post([&](PortaudioRequest& r) { r.code = kGetHostApiInfo; r.index = hostApi; },
         [&](PortaudioRequest& r) { info = static_cast<const PaHostApiInfo*>(r.infoResult); });
    return info;
}

namespace {

PaError failureOf(bool timedOut) { return timedOut ? paTimedOut : paNotInitialized; }

void copyParameters(PortaudioRequest& r, const PaStreamParameters* input, const PaStreamParameters* output) {
    r.hasInput = input != nullptr;
    r.hasOutput = output != nullptr;
    if (input != nullptr) {
        r.inputParameters = *input;
    }
    if (output != nullptr) {
        r.outputParameters = *output;
    }
}

}  // namespace

PaError PortaudioWrapper::openStream(PaStream** stream, const PaStreamParameters* input,
                                     const PaStreamParameters* output, double sampleRate, uint32_t framesPerBuffer,
                                     PaStreamFlags flags, PaStreamCallback* callback, void* userData) {
    PaError error = paNotInitialized;
    const Outcome outcome = post(
        [&](PortaudioRequest& r) {
            r.code = kOpenStream;
            copyParameters(r, input, output);
            r.sampleRate = sampleRate;
            r.framesPerBuffer = framesPerBuffer;
            r.streamFlags = flags;
            r.streamCallback = callback;
            r.userData = userData;
        },
        [&](PortaudioRequest& r) {
            error = r.result;
            if (stream != nullptr) {
                *stream = r.stream;
            }
        });
    return outcome == Outcome::Done ? error : failureOf(outcome == Outcome::TimedOut);
}

PaError PortaudioWrapper::setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback) {
    PaError error = paNotInitialized;
    const Outcome outcome =
        post([&](PortaudioRequest& r) { r.code = kSetStreamFinishedCallback; r.stream = stream; r.finishedCallback = callback; },
             [&](PortaudioRequest& r) { error = r.result; });
    return outcome == Outcome::Done ? error : failureOf(outcome == Outcome::TimedOut);
}

PaError PortaudioWrapper::startStream(PaStream* stream) { return simpleStreamRequest(kStartStream, stream); }
PaError PortaudioWrapper::closeStream(PaStream* stream) {
    const PaError error = simpleStreamRequest(kCloseStream, stream);
    // The handle is forgotten by its owner whatever the result, also when the close did not come back.
    streamClosed();
    return error;
}
PaError PortaudioWrapper::stopStream(PaStream* stream) { return simpleStreamRequest(kStopStream, stream); }

PaError PortaudioWrapper::simpleStreamRequest(int32_t code, PaStream* stream) {
    PaError error = paNotInitialized;
    const Outcome outcome =
        post([&](PortaudioRequest& r) { r.code = code; r.stream = stream; }, [&](PortaudioRequest& r) { error = r.result; });
    return outcome == Outcome::Done ? error : failureOf(outcome == Outcome::TimedOut);
}

PaDeviceIndex PortaudioWrapper::getDefaultInputDevice() { return simpleRequest(kGetDefaultInputDevice, paNoDevice); }
PaDeviceIndex PortaudioWrapper::getDefaultOutputDevice() { return simpleRequest(kGetDefaultOutputDevice, paNoDevice); }

int32_t PortaudioWrapper::simpleRequest(int32_t code, int32_t failed) {
    int32_t value = failed;
    post([&](PortaudioRequest& r) { r.code = code; }, [&](PortaudioRequest& r) { value = r.result; });
    return value;
}

PaError PortaudioWrapper::isFormatSupported(const PaStreamParameters* input, const PaStreamParameters* output,
                                            double sampleRate) {
    PaError error = paNotInitialized;
    const Outcome outcome = post(
        [&](PortaudioRequest& r) {
            r.code = kIsFormatSupported;
            copyParameters(r, input, output);
            r.sampleRate = sampleRate;
        },
        [&](PortaudioRequest& r) { error = r.result; }, std::max(callTimeoutMs.load(), kFormatCheckTimeoutMs));
    return outcome == Outcome::Done ? error : failureOf(outcome == Outcome::TimedOut);
}

uint64_t PortaudioWrapper::unansweredOnThisThread() { return unansweredRequests; }
uint64_t PortaudioWrapper::workerlessOnThisThread() { return workerlessRequests; }

bool PortaudioWrapper::reinitialize() { return simpleRequest(kReinitialize, 0) == 1; }
bool PortaudioWrapper::reinitializeWhenIdle() { return simpleRequest(kReinitializeWhenIdle, 0) == 1; }

const char* PortaudioWrapper::errorText(PaError error) {
    if (error == kSoundServerAbsent) {
        return "the sound server of this device is not there";
    }
    if (error == kSoundServerThreadsFailed) {
        return "the sound library could not start the threads it needs to reach the sound server of this device";
    }
    if (error == kSoundServerClientFailed) {
        return "the sound library could not open its client of the sound server of this device, which runs";
    }
    return Pa_GetErrorText(error);
}

int32_t PortaudioWrapper::postRawCode(int32_t code) { return simpleRequest(code, -1); }

std::string jackOpenTurnPath(const std::string& clientName) {
    // Any character a file name cannot hold becomes '_': names that then meet only share a turn.
    std::string file = "/dev/shm/sonmarix-jack-open-" + std::to_string(getuid()) + "-";
    for (const char c : clientName) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        file += plain ? c : '_';
    }
    return file + ".lock";
}

namespace {

// The JACK clients this process has open. PortAudio closes its client when it ends its initialisation; a
// process that ends while a call of the library has not come back cannot wait for that, and a client it
// leaves unclosed is never given back: the server drops the client when the process has gone, but the
// records the client library keeps beside the server in shared memory (its metadata database's locks) stay
// taken, and after some 160 such ends no client of that server can open any more. The ledger lets such an
// end close them itself. Built once and never destroyed: JACK's calls can come while the process ends.
constexpr int kJackClientSlots = 8;

struct JackClientLedger {
    std::mutex mutex;
    std::condition_variable changed;
    // Under mutex: the clients open, each with the count of lost servers when it opened (a client library
    // that has lost its server frees every client it still has at its next open, without a close).
    _jack_client* open[kJackClientSlots] = {};
    int serversGoneAtOpen[kJackClientSlots] = {};
    int opening = 0;
    int closing = 0;
    // The process ends: the clients are closed beside whatever PortAudio was doing with them, and no
    // thread may go on into the library with them.
    bool ending = false;

    bool nothingLeft() const {
        return opening == 0 && closing == 0 &&
               std::all_of(std::begin(open), std::end(open), [](const _jack_client* c) { return c == nullptr; });
    }
    void forget(_jack_client* client) {
        for (_jack_client*& slot : open) {
            if (slot == client) {
                slot = nullptr;
            }
        }
    }
};

JackClientLedger& jackClients() {
    static JackClientLedger* const ledger = new JackClientLedger;
    return *ledger;
}

// A thread of PortAudio's that comes back from JACK's library, or goes into it, once the end has closed
// the clients under it stays here until the process has gone: what it holds may be freed.
[[noreturn]] void stayUntilTheEnd() {
    for (;;) {
        (void)pause();
    }
}

void stayWhenEnding() {
    JackClientLedger& ledger = jackClients();
    bool ending = false;
    {
        std::lock_guard<std::mutex> lock(ledger.mutex);
        ending = ledger.ending;
    }
    if (ending) {
        stayUntilTheEnd();
    }
}

using JackClientFunction = int (*)(_jack_client*);

JackClientFunction realJackClientClose() {
    static const auto real = reinterpret_cast<JackClientFunction>(dlsym(RTLD_NEXT, "jack_client_close"));
    return real;
}

// Closes the clients of the ledger one after another, and those that opens under way add, until none is
// left. Left behind when the process ends first (a server that does not answer).
void* closeJackClientsForTheEnd(void*) {
    platform::setCurrentThreadName("JACK close");
    JackClientLedger& ledger = jackClients();
    std::unique_lock<std::mutex> lock(ledger.mutex);
    for (;;) {
        _jack_client* next = nullptr;
        for (_jack_client*& slot : ledger.open) {
            if (slot != nullptr) {
                next = slot;
                slot = nullptr;
                break;
            }
        }
        if (next == nullptr) {
            if (ledger.opening == 0) {
                break;
            }
            ledger.changed.wait(lock);
            continue;
        }
        ++ledger.closing;
        lock.unlock();
        forgetJackClient(next);
        if (const JackClientFunction close = realJackClientClose()) {
            (void)close(next);
        }
        lock.lock();
        --ledger.closing;
        ledger.changed.notify_all();
    }
    return nullptr;
}

}  // namespace

bool PortaudioWrapper::closeSoundServerClients(std::chrono::steady_clock::time_point deadline) {
    JackClientLedger& ledger = jackClients();
    {
        std::lock_guard<std::mutex> lock(ledger.mutex);
        ledger.ending = true;
        if (ledger.nothingLeft()) {
            return true;
        }
    }
    // On a thread of its own: a server that does not answer keeps the close for ever, and the end must
    // come all the same.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, &closeJackClientsForTheEnd, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        return false;
    }
    std::unique_lock<std::mutex> lock(ledger.mutex);
    return ledger.changed.wait_until(lock, deadline, [&] { return ledger.nothingLeft(); });
}

// PortAudio's JACK host API asserts that deactivating and closing its client succeed. When the JACK server
// has died, both fail, and the assertion would end the whole decoder at the re-initialisation that is
// meant to find the restarted server. These two stand in front of the library's functions: they call the
// real ones and report success whatever they return, so that the dead client is simply dropped.
extern "C" {

__attribute__((visibility("default"))) int jack_deactivate(_jack_client* client) {
    using Function = int (*)(_jack_client*);
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "jack_deactivate"));
    // Deactivation starts the host's end: its lock and condition go next, so its callback is not run again.
    stayWhenEnding();
    forgetJackClient(client);
    if (real != nullptr) {
        (void)real(client);
    }
    stayWhenEnding();
    return 0;
}

__attribute__((visibility("default"))) int jack_client_close(_jack_client* client) {
    JackClientLedger& ledger = jackClients();
    bool closedByTheEnd = false;
    {
        std::lock_guard<std::mutex> lock(ledger.mutex);
        // Once the process ends, a client the ledger no longer has is closed, or being closed, by the end.
        closedByTheEnd =
            ledger.ending && std::find(std::begin(ledger.open), std::end(ledger.open), client) == std::end(ledger.open);
        if (!closedByTheEnd) {
            ledger.forget(client);
            ++ledger.closing;
        }
    }
    if (closedByTheEnd) {
        stayUntilTheEnd();
    }
    forgetJackClient(client);
    if (const JackClientFunction real = realJackClientClose()) {
        (void)real(client);
    }
    {
        std::lock_guard<std::mutex> lock(ledger.mutex);
        --ledger.closing;
    }
    ledger.changed.notify_all();
    return 0;
}

namespace {

// JACK names the socket on which a client hears from its server after the client alone
// (/dev/shm/jack_<client>_<uid>_0), not after the server. Two programs that open clients of one name on two
// servers at the same moment take each other's socket: one open fails, or its server talks to the other
// program. Every decoder's card is the client "PortAudio", so on a machine with a JACK server per card two
// decoders starting together would lose a card. The programs of this system therefore open the clients of
// one name one at a time, under a lock beside those sockets; clients of other names never wait for it.
// An open holds the lock for milliseconds. One that holds it longer has a frozen server, and a wait for it
// would only carry that freeze to the other servers' decoders (past the bound of their sound-library
// calls): an open waits a second at most, then goes ahead without the lock, as JACK alone would. The
// frozen open is then the one that fails, if its server ever answers. The second counts from when the
// holder took the turn, which it writes into the lock file: a freeze that has outlasted it already is not
// waited for by every open after it, a second each, for as long as the freeze lasts.
constexpr int kJackOpenTurnWaitMs = 1000;

class JackOpenTurn {
public:
    explicit JackOpenTurn(const char* clientName) {
        fd = ::open(jackOpenTurnPath(clientName != nullptr ? clientName : "").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                    0600);
        if (fd < 0) {
            return;
        }
        constexpr int64_t kWaitNs = static_cast<int64_t>(kJackOpenTurnWaitMs) * 1'000'000;
        const int64_t arrived = platform::monotonicNanos();
        while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const bool waiting = errno == EWOULDBLOCK || errno == EINTR;
            const int64_t now = platform::monotonicNanos();
            const int64_t heldSince = holderTookTurnAt(now);
            if (!waiting || now - arrived >= kWaitNs || (heldSince >= 0 && now - heldSince >= kWaitNs)) {
                waitedOut = waiting;
                ::close(fd);
                fd = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        writeHolder(Holder{static_cast<int64_t>(getpid()), platform::monotonicNanos()});
    }
    ~JackOpenTurn() {
        if (fd >= 0) {
            // The next holder's record is written only once it has the turn: until then none is read.
            writeHolder(Holder{0, 0});
            ::close(fd);  // and with it the lock
        }
    }
    JackOpenTurn(const JackOpenTurn&) = delete;
    JackOpenTurn& operator=(const JackOpenTurn&) = delete;

    // The turn was held by another open for the whole wait, and this one went ahead without it.
    bool waitedOut = false;

private:
    struct Holder {
        int64_t pid;
        int64_t tookTurnAt;  // monotonic clock, shared by the machine's processes
    };

    void writeHolder(const Holder& holder) const { (void)::pwrite(fd, &holder, sizeof holder, 0); }

    // When the present holder took the turn; -1 when no record can be trusted: none written yet, one torn by
    // a write beside the read, or one left by a holder that has ended (killed while it held the turn).
    int64_t holderTookTurnAt(int64_t now) const {
        Holder holder{};
        if (::pread(fd, &holder, sizeof holder, 0) != static_cast<ssize_t>(sizeof holder) || holder.pid <= 0 ||
            holder.pid > std::numeric_limits<pid_t>::max() || holder.tookTurnAt <= 0 || holder.tookTurnAt > now) {
            return -1;
        }
        if (::kill(static_cast<pid_t>(holder.pid), 0) != 0 && errno == ESRCH) {
            return -1;
        }
        return holder.tookTurnAt;
    }

    int fd = -1;
};

}  // namespace

// The options and status are JACK's enums (int-sized); its header cannot share a translation unit with
// these stand-ins. The optional arguments are read in the library's order: server name, internal client's
// file, its initialisation string, session id, each present when its option is set.
__attribute__((visibility("default"))) _jack_client* jack_client_open(const char* name, int options, int* status,
                                                                      ...) {
    constexpr int kServerName = 0x04, kLoadName = 0x08, kLoadInit = 0x10, kSessionId = 0x20;
    const char* optional[4] = {nullptr, nullptr, nullptr, nullptr};
    int count = 0;
    va_list arguments;
    va_start(arguments, status);
    for (const int option : {kServerName, kLoadName, kLoadInit, kSessionId}) {
        if ((options & option) != 0) {
            optional[count++] = va_arg(arguments, const char*);
        }
    }
    va_end(arguments);
    using Function = _jack_client* (*)(const char*, int, int*, ...);
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "jack_client_open"));
    if (real == nullptr) {
        if (status != nullptr) {
            *status = 0x01;  // JackFailure
        }
        return nullptr;
    }
    JackClientLedger& ledger = jackClients();
    bool endingAlready = false;
    {
        std::lock_guard<std::mutex> lock(ledger.mutex);
        endingAlready = ledger.ending;
        if (!endingAlready) {
            ++ledger.opening;
        }
    }
    if (endingAlready) {
        stayUntilTheEnd();
    }
    const JackOpenTurn turn(name);
    int ownStatus = 0;
    int* said = status != nullptr ? status : &ownStatus;
    const uint64_t failedBefore = soundlibrary::failedJackThreadStarts();
    const int serversGone = jackServersGone.load();
    _jack_client* client = real(name, options, said, optional[0], optional[1], optional[2], optional[3]);
    constexpr int kServerFailed = 0x10;
    if (client == nullptr && (*said & kServerFailed) == 0) {
        // The server was reached, and the client failed all the same: no absent server. For want of a
        // thread, or for another reason: an open of a client of this name in another program at the same
        // moment (one that went ahead without the turn) takes the socket this client hears from its server
        // on, and this open fails.
        (soundlibrary::failedJackThreadStarts() != failedBefore ? jackOpensWithoutThreads : jackOpensRefused)
            .fetch_add(1);
    }
    bool ending = false;
    _jack_client* freed[kJackClientSlots] = {};
    {
        std::lock_guard<std::mutex> lock(ledger.mutex);
        --ledger.opening;
        for (int i = 0; i < kJackClientSlots; ++i) {
            if (ledger.open[i] != nullptr && ledger.serversGoneAtOpen[i] != serversGone) {
                // The library freed it in this open: it had lost its server since.
                freed[i] = ledger.open[i];
                ledger.open[i] = nullptr;
            }
        }
        for (int i = 0; client != nullptr && i < kJackClientSlots; ++i) {
            if (ledger.open[i] == nullptr) {
                ledger.open[i] = client;
                ledger.serversGoneAtOpen[i] = serversGone;
                break;
            }
        }
        ending = ledger.ending;
    }
    ledger.changed.notify_all();
    {
        std::lock_guard<std::mutex> lock(jackHookMutex());
        for (_jack_client* gone : freed) {
            if (gone != nullptr) {
                dropParkedJackPorts(gone);
            }
        }
        dropParkedJackPorts(client);
    }
    if (ending) {
        // The end closes it; PortAudio must not go on with it.
        stayUntilTheEnd();
    }
    if (turn.waitedOut) {
        // A card that comes back a second late for another card's frozen server is told why.
        const std::string clientName = name != nullptr ? name : "";
        PortaudioWrapper::instance().reportToAttached([clientName](SonmarixInstanceConfig& c) {
            c.logger().log(1, SonmarixLogger::kWarning,
                           "JACK client \"{}\": another open of this name did not end within {} ms (its server may "
                           "be frozen); this open went ahead without waiting for it",
                           clientName, kJackOpenTurnWaitMs);
        });
    }
    return client;
}

// The calls of PortAudio's JACK host that wait for the server besides the open and the close: a thread
// that comes back from one once the end has closed the clients stays (see stayUntilTheEnd).
__attribute__((visibility("default"))) void* jack_port_register(_jack_client* client, const char* name,
                                                                const char* type, unsigned long flags,
                                                                unsigned long bufferSize) {
    using Function = void* (*)(_jack_client*, const char*, const char*, unsigned long, unsigned long);
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "jack_port_register"));
    stayWhenEnding();
    // A kept port is given only where the server answers the client: one that has gone must fail this
    // registration as before, which tells the host (and the log) that the server is not there.
    void* const kept = unparkJackPort(client, type, flags);
    if (kept != nullptr && !jackServerUnanswered(client)) {
        // That question went to the library as well.
        stayWhenEnding();
        return kept;
    }
    void* const port = real != nullptr ? real(client, name, type, flags, bufferSize) : nullptr;
    stayWhenEnding();
    return port;
}

__attribute__((visibility("default"))) int jack_activate(_jack_client* client) {
    using Function = int (*)(_jack_client*);
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "jack_activate"));
    stayWhenEnding();
    const int result = real != nullptr ? real(client) : -1;
    stayWhenEnding();
    return result;
}

__attribute__((visibility("default"))) int jack_connect(_jack_client* client, const char* source,
                                                        const char* destination) {
    using Function = int (*)(_jack_client*, const char*, const char*);
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "jack_connect"));
    stayWhenEnding();
    const int result = real != nullptr ? real(client, source, destination) : -1;
    stayWhenEnding();
    return result;
}

// Unregistering a port of a dead server fails, and PortAudio asserts that it succeeds while it cleans up
// a stream; the port goes with the client anyway. A port is kept with its client rather than unregistered
// (see parkJackPort).
__attribute__((visibility("default"))) int jack_port_unregister(_jack_client* client, void* port) {
    using Function = int (*)(_jack_client*, void*);
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "jack_port_unregister"));
    stayWhenEnding();
    if (parkJackPort(client, port)) {
        stayWhenEnding();
        return 0;
    }
    if (real != nullptr) {
        (void)real(client, port);
    }
    stayWhenEnding();
    return 0;
}

namespace {

// Runs on JACK's thread when the server of a client goes: marks the hook, then runs the host's callback.
void onJackServerGone(void* argument) {
    void (*callback)(void*) = nullptr;
    {
        std::lock_guard<std::mutex> lock(jackHookMutex());
        for (JackShutdownHook& hook : jackHooks) {
            if (hook.argument == argument && hook.callback != nullptr) {
                hook.serverGone = true;
                callback = hook.callback;
                dropParkedJackPorts(hook.client);
            }
        }
    }
    jackServersGone.fetch_add(1);
    if (callback != nullptr) {
        callback(argument);
    }
}

}  // namespace

__attribute__((visibility("default"))) void jack_on_shutdown(_jack_client* client, void (*callback)(void*),
                                                             void* argument) {
    using Function = void (*)(_jack_client*, void (*)(void*), void*);
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "jack_on_shutdown"));
    bool kept = false;
    {
        std::lock_guard<std::mutex> lock(jackHookMutex());
        for (JackShutdownHook& hook : jackHooks) {
            if (hook.client == nullptr || hook.client == client) {
                hook = JackShutdownHook{client, callback, argument, false};
                kept = true;
                break;
            }
        }
    }
    if (real != nullptr) {
        real(client, kept ? &onJackServerGone : callback, argument);
    }
}

}  // extern "C"
