#include "audio/PortaudioWrapper.h"

#include <dlfcn.h>

#include <system_error>

#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "platform/Threads.h"

PortaudioInitializer::PortaudioInitializer(SonmarixInstanceConfig* config) : config(config) {
    const PaError error = Pa_Initialize();
    if (error == paNoError) {
        initialized = true;
        return;
    }
    if (config != nullptr) {
        const char* text = Pa_GetErrorText(error);
        postNotification(config->notifications, kNotificationKindFailure, kNotifyIdNone,
                         "Failed to initialize portaudio: {}", text);
        config->logger().log(1, SonmarixLogger::kCritical, "Failed to initialize portaudio: {}", text);
        postNotificationText(config->notifications, kNotificationKindWarning, kNotifyIdNone,
                             "Cannot list audio devices...");
        config->logger().log(1, SonmarixLogger::kWarning, "Cannot list audio devices...");
    }
}

PortaudioInitializer::~PortaudioInitializer() {
    if (!initialized) {
        return;
    }
    const PaError error = Pa_Terminate();
    if (error != paNoError && config != nullptr) {
        config->logger().log(1, SonmarixLogger::kError, "Failed to terminate portaudio: {}", Pa_GetErrorText(error));
    }
}

void PortaudioRequest::clear() {
    code = 0;
    index.store(0);
    streamOut = nullptr;
    inputParameters = nullptr;
    outputParameters = nullptr;
    sampleRate = 0.0;
    framesPerBuffer = 0;
    streamFlags = 0;
    streamCallback = nullptr;
    finishedCallback = nullptr;
    stream = nullptr;
    infoResult = nullptr;
    result = 0;
}

PortaudioWrapper& PortaudioWrapper::instance() {
    static PortaudioWrapper wrapper;
    return wrapper;
}

PortaudioWrapper::~PortaudioWrapper() { shutDown(); }

void PortaudioWrapper::attachConfig(SonmarixInstanceConfig* newConfig) {
    std::lock_guard<std::mutex> lock(configMutex);
    config = newConfig;
}

SonmarixInstanceConfig* PortaudioWrapper::attachedConfig() {
    std::lock_guard<std::mutex> lock(configMutex);
    return config;
}

void PortaudioWrapper::start() {
    std::lock_guard<std::mutex> lock(startMutex);
    if (running.load() || thread || ended.load()) {
        if (SonmarixInstanceConfig* c = attachedConfig()) {
            c->logger().log(1, SonmarixLogger::kCritical, "Starting portaudiowrapper, but already started!");
        }
        return;
    }
    running.store(true);
    try {
        thread = std::make_unique<std::thread>(&PortaudioWrapper::run, this);
    } catch (const std::system_error&) {
        running.store(false);
        return;
    }
    if (SonmarixInstanceConfig* c = attachedConfig()) {
        platform::setThreadPriority(thread->native_handle(), c->settings.priorityNormal.load());
    }
}

void PortaudioWrapper::shutDown() {
    {
        std::lock_guard<std::mutex> lock(startMutex);
        if (ended.exchange(true)) {
            return;
        }
        running.store(false);
        // The cancels are sticky: a worker or caller that reaches its wait after this still returns.
        requestSemaphore.cancel();
        doneSemaphore.cancel();
    }
    if (thread && thread->joinable() && thread->get_id() != std::this_thread::get_id()) {
        thread->join();
    }
}

template <typename Fill, typename Read>
bool PortaudioWrapper::post(Fill&& fill, Read&& read) {
    if (!running.load() && !ended.load()) {
        bool needStart = false;
        {
            std::lock_guard<std::mutex> lock(startMutex);
            needStart = !thread && !ended.load();
        }
        if (needStart) {
            start();
        }
    }
    std::lock_guard<std::mutex> lock(callMutex);
    if (ended.load() || !running.load()) {
        return false;
    }
    fill(request);
    requestSemaphore.release();
    if (doneSemaphore.wait(-1) != platform::Semaphore::Acquired) {
        return false;
    }
    read(request);
    return true;
}

void PortaudioWrapper::run() {
    platform::setCurrentThreadName("PortAudio");
    {
        std::lock_guard<std::mutex> lock(configMutex);
        initializer = std::make_unique<PortaudioInitializer>(config);
    }
    while (running.load()) {
        if (requestSemaphore.wait(-1) != platform::Semaphore::Acquired || !running.load()) {
            break;
        }
        execute();
        request.code = 0;
        doneSemaphore.release();
    }
    request.clear();
    std::lock_guard<std::mutex> lock(configMutex);
    // The configuration the initializer was built with may be gone; only the one attached now is used.
    initializer->setConfig(config);
    initializer.reset();
}

void PortaudioWrapper::execute() {
    PortaudioRequest& r = request;
    switch (r.code) {
        case kGetDeviceInfo:
            r.infoResult = Pa_GetDeviceInfo(r.index.load());
            break;
        case kGetDeviceCount:
            r.result = Pa_GetDeviceCount();
            break;
        case kGetHostApiInfo:
            r.infoResult = Pa_GetHostApiInfo(r.index.load());
            break;
        case kOpenStream:
            r.result = Pa_OpenStream(r.streamOut, r.inputParameters, r.outputParameters, r.sampleRate,
                                     r.framesPerBuffer, r.streamFlags, r.streamCallback, r.stream);
            if (r.result == paNoError) {
                ++openStreams;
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
            // The handle is forgotten by its owner whatever the result.
            openStreams = openStreams > 0 ? openStreams - 1 : 0;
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
            r.result = Pa_IsFormatSupported(r.inputParameters, r.outputParameters, r.sampleRate);
            break;
        case kReinitialize: {
            std::lock_guard<std::mutex> lock(configMutex);
            initializer->setConfig(config);
            if (openStreams == 0) {
                // Nothing is open: end the old initialisation first, so that PortAudio really starts
                // again and finds a sound server that was restarted or a card that came back.
                initializer.reset();
                initializer = std::make_unique<PortaudioInitializer>(config);
            } else {
                // The new initialisation comes first, so that streams open on other cards stay valid.
                auto replacement = std::make_unique<PortaudioInitializer>(config);
                initializer = std::move(replacement);
            }
            break;
        }
        default:
            r.clear();
            break;
    }
}

const PaDeviceInfo* PortaudioWrapper::getDeviceInfo(int device) {
    const PaDeviceInfo* info = nullptr;
    post([&](PortaudioRequest& r) { r.code = kGetDeviceInfo; r.index.store(device); },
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
    post([&](PortaudioRequest& r) { r.code = kGetHostApiInfo; r.index.store(hostApi); },
         [&](PortaudioRequest& r) { info = static_cast<const PaHostApiInfo*>(r.infoResult); });
    return info;
}

PaError PortaudioWrapper::openStream(PaStream** stream, const PaStreamParameters* input,
                                     const PaStreamParameters* output, double sampleRate, uint32_t framesPerBuffer,
                                     PaStreamFlags flags, PaStreamCallback* callback, void* userData) {
    PaError error = paNotInitialized;
    post(
        [&](PortaudioRequest& r) {
            r.code = kOpenStream;
            r.streamOut = stream;
            r.inputParameters = input;
            r.outputParameters = output;
            r.sampleRate = sampleRate;
            r.framesPerBuffer = framesPerBuffer;
            r.streamFlags = flags;
            r.streamCallback = callback;
            r.stream = userData;
        },
        [&](PortaudioRequest& r) { error = r.result; });
    return error;
}

PaError PortaudioWrapper::setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback) {
    PaError error = paNotInitialized;
    post([&](PortaudioRequest& r) { r.code = kSetStreamFinishedCallback; r.stream = stream; r.finishedCallback = callback; },
         [&](PortaudioRequest& r) { error = r.result; });
    return error;
}

PaError PortaudioWrapper::startStream(PaStream* stream) { return simpleStreamRequest(kStartStream, stream); }
PaError PortaudioWrapper::closeStream(PaStream* stream) { return simpleStreamRequest(kCloseStream, stream); }
PaError PortaudioWrapper::stopStream(PaStream* stream) { return simpleStreamRequest(kStopStream, stream); }

PaError PortaudioWrapper::simpleStreamRequest(int32_t code, PaStream* stream) {
    PaError error = paNotInitialized;
    post([&](PortaudioRequest& r) { r.code = code; r.stream = stream; }, [&](PortaudioRequest& r) { error = r.result; });
    return error;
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
    post(
        [&](PortaudioRequest& r) {
            r.code = kIsFormatSupported;
            r.inputParameters = input;
            r.outputParameters = output;
            r.sampleRate = sampleRate;
        },
        [&](PortaudioRequest& r) { error = r.result; });
    return error;
}

void PortaudioWrapper::reinitialize() { post([](PortaudioRequest& r) { r.code = kReinitialize; }, [](PortaudioRequest&) {}); }

int32_t PortaudioWrapper::postRawCode(int32_t code) { return simpleRequest(code, -1); }

// PortAudio's JACK host API asserts that deactivating and closing its client succeed. When the JACK server
// has died, both fail, and the assertion would end the whole decoder at the re-initialisation that is
// meant to find the restarted server. These two stand in front of the library's functions: they call the
// real ones and report success whatever they return, so that the dead client is simply dropped.
extern "C" {

struct _jack_client;

__attribute__((visibility("default"))) int jack_deactivate(_jack_client* client) {
    using Function = int (*)(_jack_client*);
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "jack_deactivate"));
    if (real != nullptr) {
        (void)real(client);
    }
    return 0;
}

__attribute__((visibility("default"))) int jack_client_close(_jack_client* client) {
    using Function = int (*)(_jack_client*);
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "jack_client_close"));
    if (real != nullptr) {
        (void)real(client);
    }
    return 0;
}

}  // extern "C"
