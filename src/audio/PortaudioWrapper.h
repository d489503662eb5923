#pragma once

#include <portaudio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Semaphore.h"

class SonmarixInstanceConfig;

// Holds one initialisation of PortAudio: Pa_Initialize when built, Pa_Terminate when released (only when
// the initialisation succeeded). Lives on the PortAudio worker thread.
class PortaudioInitializer {
public:
    explicit PortaudioInitializer(SonmarixInstanceConfig* config);
    virtual ~PortaudioInitializer();
    PortaudioInitializer(const PortaudioInitializer&) = delete;
    PortaudioInitializer& operator=(const PortaudioInitializer&) = delete;

    bool isInitialized() const { return initialized; }
    // The configuration the release reports to (null: none).
    void setConfig(SonmarixInstanceConfig* c) { config = c; }

private:
    SonmarixInstanceConfig* config;
    bool initialized = false;
};

// The single request slot of the worker. Fields a request does not set keep earlier values.
struct PortaudioRequest {
    int32_t code = 0;
    std::atomic<int32_t> index{0};
    PaStream** streamOut = nullptr;
    const PaStreamParameters* inputParameters = nullptr;
    const PaStreamParameters* outputParameters = nullptr;
    double sampleRate = 0.0;
    uint32_t framesPerBuffer = 0;
    PaStreamFlags streamFlags = 0;
    PaStreamCallback* streamCallback = nullptr;
    PaStreamFinishedCallback* finishedCallback = nullptr;
    void* stream = nullptr;
    const void* infoResult = nullptr;
    int32_t result = 0;

    void clear();
};

// Every PortAudio call that touches the library's state runs on one worker thread: a caller fills the
// single slot under callMutex, wakes the worker and waits for the result. The worker is started on first
// use; a request made after it has ended returns at once with paNotInitialized (or null).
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
    };

    // The process-wide wrapper, built on first use and ended at process exit.
    static PortaudioWrapper& instance();

    // Gives the wrapper the configuration whose logger and notification ring receive its messages, or
    // null to stop using it (before the configuration goes away). Safe from any thread.
    void attachConfig(SonmarixInstanceConfig* config);
    SonmarixInstanceConfig* attachedConfig();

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
    void reinitialize();

    // Test seam: posts a raw code (an unknown one only clears the slot).
    int32_t postRawCode(int32_t code);

    // Ends the worker as process exit does; later requests fail at once. Used by the destructor.
    void shutDown();
    bool hasEnded() const { return ended.load(); }

    virtual ~PortaudioWrapper();

private:
    PortaudioWrapper() = default;
    // Fills the slot through fill, runs the request and hands the slot to read; both under callMutex.
    // False when the worker has ended (nothing was run).
    template <typename Fill, typename Read>
    bool post(Fill&& fill, Read&& read);
    PaError simpleStreamRequest(int32_t code, PaStream* stream);
    int32_t simpleRequest(int32_t code, int32_t failed);
    void run();
    void execute();

    std::atomic<bool> running{false};
    std::atomic<bool> ended{false};
    platform::Semaphore requestSemaphore{0, 1};
    platform::Semaphore doneSemaphore{0, 1};
    std::unique_ptr<std::thread> thread;
    std::mutex callMutex;
    std::mutex startMutex;
    PortaudioRequest request;
    std::mutex configMutex;
    SonmarixInstanceConfig* config = nullptr;
    std::unique_ptr<PortaudioInitializer> initializer;
    // Streams opened and not yet closed; only the worker touches it.
    int openStreams = 0;
};
