#pragma once

#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>


class SonmarixInstanceConfig;

// Holds one initialisation of PortAudio: Pa_Initialize when built, Pa_Terminate when ended or released (only
// when the initialisation succeeded). Lives on the PortAudio worker thread. It reports nothing while it
// initialises: Pa_Initialize can wait as long as a frozen sound server does, and the configuration must be
// free to go meanwhile (the wrapper reports the outcome to whichever configuration is attached then).
class PortaudioInitializer {
public:
    PortaudioInitializer();
    virtual ~PortaudioInitializer();
    PortaudioInitializer(const PortaudioInitializer&) = delete;
    PortaudioInitializer& operator=(const PortaudioInitializer&) = delete;

    bool isInitialized() const { return initialized; }
    PaError initError() const { return error; }
    // A client of a sound server that answered could not be opened (or, failing the initialisation, not
    // activated) during this initialisation, for want of a thread of its library: that server's devices are
    // missing from the list though the server runs.
    bool lackedThreads() const { return threadsFailed; }
    // A client of a sound server that answered could not be opened for another reason: the server turned
    // it away, or its socket was taken by another program's open of a client of that name at that moment.
    // That server's devices are missing from the list though the server runs.
    bool clientRefused() const { return clientFailed; }
    // Ends the initialisation now; paNoError when there was none to end.
    PaError terminate();
    // The configuration the release reports a failed end to (null: none).
    void setConfig(SonmarixInstanceConfig* c) { config = c; }
    // Posts and logs that PortAudio could not be initialised.
    static void reportFailure(SonmarixInstanceConfig& config, PaError error);

private:
    SonmarixInstanceConfig* config = nullptr;
    bool initialized = false;
    bool threadsFailed = false;
    bool clientFailed = false;
    PaError error = paNoError;
};

// The request slot of the worker. It owns every value the call reads or writes, so that a call whose
// caller stopped waiting never touches that caller's memory when it returns.
struct PortaudioRequest {
    int32_t code = 0;
    int32_t index = 0;
    PaStreamParameters inputParameters{};
    PaStreamParameters outputParameters{};
    bool hasInput = false;
    bool hasOutput = false;
    double sampleRate = 0.0;
    uint32_t framesPerBuffer = 0;
    PaStreamFlags streamFlags = 0;
    PaStreamCallback* streamCallback = nullptr;
    PaStreamFinishedCallback* finishedCallback = nullptr;
    void* userData = nullptr;
    PaStream* stream = nullptr;
    const void* infoResult = nullptr;
    int32_t result = 0;

    void clear() { *this = PortaudioRequest{}; }
};

// Every PortAudio call that touches the library's state runs on one worker thread: a caller fills the
// worker's slot in its turn, wakes the worker and waits for the result, for a bounded time. A sound
// library call can hang (PortAudio's JACK host waits minutes for a server that was killed): a caller that
// is not answered in time gets paTimedOut (or null), and until that call comes back every request is
// refused at once, so that no caller waits on it; the callers (the card supervisors) retry later. The
// worker is never joined while it is in a call. It is started on first use; a request made after the
// wrapper has ended returns at once with paNotInitialized (or null).
class PortaudioWrapper {
public:
    enum Code : int32_t {
        kGetDeviceInfo = 1,
        kGetDeviceCount = 2,
        kGetHostApiInfo = 3,
        kOpenStream = 4,
        kSetStreamFinishedCallback = 5,
        kStartStream = 6,
        kCloseStream = 7,
        kStopStream = 8,
        kGetDefaultInputDevice = 9,
        kGetDefaultOutputDevice = 10,
        kIsFormatSupported = 11,
        kReinitialize = 12,
        kReinitializeWhenIdle = 13,
    };
    // How long a caller waits for one call by default.
    static constexpr int kDefaultCallTimeoutMs = 3000;
    // How long a format check may take at least: it opens the device, which on a busy machine can take
    // seconds without anything being wrong (and a device list must not lose the cards after a slow one).
    static constexpr int kFormatCheckTimeoutMs = 20000;
    // An open that failed because the sound server its device belongs to is not there (or is not the one
    // PortAudio connected to at its initialisation). PortAudio's JACK host reports this as
    // paInsufficientMemory, since the registration of its ports fails; the wrapper tells the two apart.
    // Outside PortAudio's own range of codes.
    static constexpr PaError kSoundServerAbsent = -9000;
    // The card's devices are missing from the list because the library could not start the threads of
    // its client of the sound server (the system refused them, or they began too late), not because the
    // server is not there.
    static constexpr PaError kSoundServerThreadsFailed = -9001;
    // ... because the library's client of the sound server, which answered, could not be opened.
    static constexpr PaError kSoundServerClientFailed = -9002;

    // The text of a PortAudio error, or of the wrapper's own code above.
    static const char* errorText(PaError error);
    // True once the sound server of PortAudio's JACK client has gone (JACK told the client so). Takes no
    // library call: safe beside one that does not come back.
    static bool jackServerGone();

    // The process-wide wrapper, built on first use and ended at process exit.
    static PortaudioWrapper& instance();

    // Gives the wrapper the configuration whose logger and notification ring receive its messages, or
    // null to stop using it (before the configuration goes away). Safe from any thread.
    void attachConfig(SonmarixInstanceConfig* config);
    SonmarixInstanceConfig* attachedConfig();
    // Makes a report to the configuration attached now, under configMutex: the worker reports on a call
    // that outlived its caller's bound, by when that caller may have detached and freed its configuration.
    void reportToAttached(const std::function<void(SonmarixInstanceConfig&)>& report);

    // Starts the worker; a second start logs "Starting portaudiowrapper, but already started!" at
    // critical. Requests start it by themselves when nobody has.
    void start();

    const PaDeviceInfo* getDeviceInfo(int device);
    int getDeviceCount();
    const PaHostApiInfo* getHostApiInfo(int hostApi);
    PaError openStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                       double sampleRate, uint32_t framesPerBuffer, PaStreamFlags flags, PaStreamCallback* callback,
                       void* userData);
    PaError setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback);
    PaError startStream(PaStream* stream);
    PaError closeStream(PaStream* stream);
    PaError stopStream(PaStream* stream);
    PaDeviceIndex getDefaultInputDevice();
    PaDeviceIndex getDefaultOutputDevice();
    PaError isFormatSupported(const PaStreamParameters* input, const PaStreamParameters* output, double sampleRate);
    // True when PortAudio was initialised again (false when the call did not come back in time).
    bool reinitialize();
    // Initialises PortAudio again only when that can find devices that came since and disturbs nobody: no
    // stream is open (PortAudio keeps its device list while one is) and nobody holds a DeviceListUse.
    // True when it did; false when it was put off or did not come back in time.
    bool reinitializeWhenIdle();

    // Held while a caller works with device or host-API information from the library: that information
    // is freed when PortAudio is initialised again, so an idle re-initialisation waits until it is let go.
    // Cheap; never blocks.
    class DeviceListUse {
    public:
        DeviceListUse() { instance().listUsers.fetch_add(1); }
        ~DeviceListUse() { instance().listUsers.fetch_sub(1); }
        DeviceListUse(const DeviceListUse&) = delete;
        DeviceListUse& operator=(const DeviceListUse&) = delete;
    };

    // The longest a caller waits for one call (at least 1 ms); tests shorten it.
    void setCallTimeoutMs(int ms) { callTimeoutMs.store(ms < 1 ? 1 : ms); }
    int callTimeout() const { return callTimeoutMs.load(); }
    // Counts the initialisations of PortAudio made through the wrapper, so that a device list can tell
    // that the devices may have changed since it was built.
    uint64_t initialisationCount() const { return initialisations.load(); }
    // True when the latest initialisation could not open a client of a running sound server for want of a
    // thread (see PortaudioInitializer::lackedThreads).
    bool initialisationLackedThreads() const { return initialisationThreadsFailed.load(); }
    // True when the latest initialisation could not open a client of a running sound server for another
    // reason (see PortaudioInitializer::clientRefused).
    bool initialisationClientRefused() const { return initialisationClientFailed.load(); }
    // Why the latest initialisation lists no device of a sound server that runs: kSoundServerThreadsFailed,
    // kSoundServerClientFailed, or paNoError when it reached every server that runs.
    PaError initialisationMissedServer() const {
        return initialisationLackedThreads()   ? kSoundServerThreadsFailed
               : initialisationClientRefused() ? kSoundServerClientFailed
                                               : paNoError;
    }
    // The requests of the calling thread that were not answered: they timed out, or were refused while a
    // call that timed out had not come back. A caller that reads it before and after a series of requests
    // tells a series the library answered in full from one it cut short.
    static uint64_t unansweredOnThisThread();
    // Those of them that found no worker, its thread refused by the system (counted among the unanswered).
    static uint64_t workerlessOnThisThread();

    // Test seam: posts a raw code (an unknown one only clears the slot).
    int32_t postRawCode(int32_t code);

    // The process stops: from now on the library gets one call bound (callTimeout) in all. A call still
    // waited on then is given up at its end, and every request after it is refused at once, so that a stop
    // never waits on a series of calls (a listing, a card's open and its end) each within its own bound.
    // The first request of a stop fixes the end; a later one keeps it.
    void beginStop();
    // Forgets the stop (a process that runs a decoder again, as the tests do).
    void endStop() { stopDeadlineNs.store(0); }
    bool stopping() const { return stopDeadlineNs.load() != 0; }

    // Ends the worker as process exit does; later requests fail at once. Waits at most half a second for
    // the worker: one stuck in a call (or in PortAudio's end) is left to end by itself. False when it was
    // left so: the worker and the sound library's threads still run in the libraries then, and a process
    // must not run its exit handlers under them (they end the libraries' state). Later calls say the same.
    bool shutDown();
    // Closes the sound-server clients the process still has open (PortAudio's JACK client), beside a call of
    // the library that has not come back, for a process that ends without waiting for that call: a client
    // left unclosed takes what the server's other clients need for good. From then on a thread of the
    // library that comes back from the sound server, or goes to it, stays there until the process has gone.
    // The close runs on a thread of its own, waited for until deadline; false when something is left open
    // then (a server that does not answer) or the thread could not be had. Only right before the process
    // ends.
    static bool closeSoundServerClients(std::chrono::steady_clock::time_point deadline);
    // True while the worker is in a call whose caller gave up on it.
    bool inAbandonedCall();
    bool hasEnded() const { return ended.load(); }

    virtual ~PortaudioWrapper();

private:
    struct Worker;
    enum class Outcome { Done, Ended, TimedOut };

    PortaudioWrapper() = default;
    // Fills the slot through fill, runs the request and hands the slot to read; both in the caller's turn.
    // Waits at most timeoutMs for the call (the call timeout when 0).
    template <typename Fill, typename Read>
    Outcome post(Fill&& fill, Read&& read, int timeoutMs = 0);
    PaError simpleStreamRequest(int32_t code, PaStream* stream);
    int32_t simpleRequest(int32_t code, int32_t failed);
    // The worker to post to, started when there is none; null once the wrapper has ended.
    std::shared_ptr<Worker> currentWorker();
    static void run(std::shared_ptr<Worker> worker, PortaudioWrapper* wrapper);
    void execute(Worker& worker);
    // On the worker, after a call whose caller gave up: closes the stream that call left to nobody.
    void closeForgottenStream(const PortaudioRequest& r);
    void streamClosed();
    static bool soundServerAbsent(const PortaudioRequest& request);
    // A new initialisation, its failure reported to the configuration attached when it ended.
    std::unique_ptr<PortaudioInitializer> initialise();
    // Ends an initialisation, its failure reported likewise.
    void endInitialisation(std::unique_ptr<PortaudioInitializer> initializer);

    std::atomic<bool> ended{false};
    // The worker was left running at the end.
    std::atomic<bool> workerLeft{false};
    std::atomic<int> callTimeoutMs{kDefaultCallTimeoutMs};
    // The end of the stop's time for the library, in steady-clock nanoseconds; 0: no stop.
    std::atomic<int64_t> stopDeadlineNs{0};
    std::atomic<uint64_t> initialisations{0};
    std::atomic<bool> initialisationThreadsFailed{false};
    std::atomic<bool> initialisationClientFailed{false};
    // Callers take turns: callBusy under callMutex, callFree signals its end.
    std::mutex callMutex;
    std::condition_variable callFree;
    bool callBusy = false;
    std::mutex startMutex;
    // Under startMutex: the last worker's start was refused (and said so).
    bool workerRefused = false;
    // Under startMutex.
    std::shared_ptr<Worker> worker;
    // Held while the configuration is attached or detached, and while a report is made to it, so that a
    // report never reaches a configuration that has gone. Never held across a library call: a detach must
    // not wait for a sound server. Reading it takes no lock: a caller that gave up on a call still logs at
    // once.
    std::mutex configMutex;
    std::atomic<SonmarixInstanceConfig*> config{nullptr};
    // Streams opened and not yet closed.
    std::atomic<int> openStreams{0};
    // Holders of a DeviceListUse.
    std::atomic<int> listUsers{0};
};

// The lock file under which the programs of this system open JACK clients of this name, one at a time
// across the machine.
std::string jackOpenTurnPath(const std::string& clientName);

