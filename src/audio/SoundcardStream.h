#pragma once

#include <portaudio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "log/Notification.h"
#include "platform/Semaphore.h"

class SonmarixInstanceConfig;
enum class CardState : int32_t;

// The client of a sound-card stream: (input, output, frames); the result is not used by the stream.
using AudioCallback = std::function<int64_t(const float*, float*, unsigned long)>;

enum class StreamDirection : int32_t { Output = 0, Input = 1, Duplex = 2 };

// Base of the sound-card streams: what a client sees of the stream it fills.
class AudioCallbackProvider {
public:
    AudioCallbackProvider(int32_t outputChannels, uint32_t sampleRate);
    virtual ~AudioCallbackProvider() = default;
    AudioCallbackProvider(const AudioCallbackProvider&) = delete;
    AudioCallbackProvider& operator=(const AudioCallbackProvider&) = delete;

    virtual void start() { enabled = true; }
    virtual void stop() { enabled = false; }

    // Only while no callback of this stream runs.
    void setCallback(const AudioCallback& client) { callback = client; }

    // Steady-clock nanoseconds stamped at the start of the last callback (before the client runs).
    std::atomic<int64_t> lastCallbackNs;
    // True from a successful open until the first client call returned.
    std::atomic<bool> isFirstCallback{false};
    // True after PortAudio reported an under- or overflow, until the next client call returned.
    std::atomic<bool> hasHadHickup{false};
    bool enabled = false;
    int32_t outputChannels;
    uint32_t sampleRate;

protected:
    // Stamps the clock, runs the client and clears the two flags.
    void runClientCallback(const float* input, float* output, unsigned long frames);

    AudioCallback callback;
};

class PortAudioSoundcardStream;

// What the library calls back with instead of the stream itself. A library call that its caller gave up
// on (a frozen sound server) can open or start the stream after the stream object has gone, and the
// library then calls back into whatever this points to: the stream lets go of its anchor when it goes, and
// an anchor that such a call may still hold is kept for the life of the process.
struct StreamCallbackAnchor {
    std::atomic<PortAudioSoundcardStream*> target{nullptr};
    std::atomic<uint32_t> inFlight{0};
    int32_t channels = 0;
};

// The sound-card stream the system builds for the FM output and the monitor output. A supervisor thread
// of its own opens the device through the PortAudio worker, retries, re-initialises PortAudio after four
// failed attempts and reopens the device when the callbacks stop. Every library call it makes is bounded
// by the worker, so a lost card (or sound server) never stops the supervisor for long: it keeps retrying
// until the card is back. The device is followed by its name across re-initialisations, which may number
// the devices anew.
class PortAudioSoundcardStream : public AudioCallbackProvider {
public:
    static constexpr int32_t kMaxOpenAttempts = 4;
    static constexpr uint32_t kAlsaFramesPerBuffer = 4096;
    static constexpr int kHostApiDirectSound = 1;
    static constexpr int kHostApiMme = 2;
    static constexpr int kHostApiAlsa = 8;
    static constexpr int kHostApiJack = 12;
    static constexpr int kHostApiWasapi = 13;

    // Touches no device.
    PortAudioSoundcardStream(SonmarixInstanceConfig* config, int32_t deviceIndex, int32_t channels,
                             uint32_t sampleRate, StreamDirection direction);
    ~PortAudioSoundcardStream() override;

    // Starts the supervisor (stopping a running one first). A stream without a device (index below 0)
    // is only marked enabled: nothing is opened until restart names a device. Throws std::system_error,
    // and is left stopped, when the supervisor's thread cannot be had.
    void start() override;
    // Ends the supervisor, which stops and closes the device; returns when it has. Never on the
    // supervisor thread.
    void stop() override;
    // After a device change: reopen at once, starting a supervisor that has ended.
    void restart();

    virtual int onPortAudioCallback(const void* input, void* output, unsigned long frames,
                                    const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags flags);
    virtual void onCallbackStopped();
    // What the library calls: onPortAudioCallback, counted while it runs (see waitForCallbacksToEnd).
    int countedCallback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* timeInfo,
                        PaStreamCallbackFlags flags);

    // How long a close or the destructor waits for a callback that is still running.
    static constexpr int64_t kCallbackDrainNs = 1'000'000'000;

    // Run by the supervisor once per pass, off the callback path (the output posts deferred
    // notifications there). Set before start.
    std::function<void()> housekeeping;
    // Run by the supervisor when four attempts failed and exitOnFailure is set: stops the controller.
    std::function<void()> onExitOnFailure;
    // Where the supervisor publishes what the card does (the FM output's card); none: kept to itself.
    // Set before start.
    std::atomic<CardState>* cardState = nullptr;
    // The notification ids of this card's loss and of its return (which takes the loss message's place).
    // Set before start.
    int32_t lossNotifyId = kNotifyIdFmCardLost;
    int32_t backNotifyId = kNotifyIdFmCardBack;
    // The output the card plays, ahead of its loss and return lines: two outputs can play one card.
    // Set before start.
    const char* outputName = "FM output";

    SonmarixInstanceConfig* const config;
    std::atomic<bool> running{false};
    std::atomic<bool> reopenRequested{true};
    // The attempts since the last re-initialisation of the library, which comes after four failed ones.
    std::atomic<int32_t> openAttempts{0};
    // The attempts since the card last opened, across the re-initialisations between them: the one
    // numbering of every line about the card's attempts, from the first failure to the line that ends them.
    std::atomic<int32_t> attemptsSinceOpen{0};
    PaStream* paStream = nullptr;
    std::atomic<int32_t> deviceIndex;
    const StreamDirection direction;
    double suggestedLatency = -1.0;
    std::atomic<bool> exitOnFailure{false};

    bool hasSupervisor() const { return supervisorThread != nullptr; }

private:
    struct SoundcardStreamParameters {
        PaStreamParameters parameters{};
        const PaHostApiInfo* hostApiInfo = nullptr;
        const PaDeviceInfo* deviceInfo = nullptr;
        bool valid = false;
    };

    void run();
    bool supervisorPass();
    // Before an open: the device still carries the name it had when it was chosen, found again by that
    // name after a re-initialisation. False while the named device is missing.
    bool resolveDevice();
    // True when the open card's callbacks have stopped and its sound server is known to be gone: the card is
    // reported lost and its reopen asked for at once, as no callback can come again.
    bool watchForStoppedCard();
    // Says why the card is missing from the fresh list of the devices made after its sound server left: the
    // server is not there, or its client library could not start its threads. Unless always, only when that
    // is another cause than the one said since the card was last listed (the absent server, which the loss
    // says, is not said again).
    void reportServerMissing(bool always);
    // The open that ends a series of attempts: its line, with the series' count, and the counts start again.
    void reportOpened();
    static constexpr int kStopWatchSliceMs = 200;
    // Resolves the device and opens it, in one initialisation of the library.
    bool attemptOpen();
    // Posts and logs once per loss that the card stopped playing and why (what follows the card's name);
    // the log line carries detail after the reason.
    void reportCardLost(const std::string& reason, const std::string& detail = {});
    void publishCardState(CardState state);
    std::string nameOfDevice(int32_t device);
    void endSequence();
    SoundcardStreamParameters getStreamParameters(int32_t device);
    // Opens and starts the device; false (and nothing open) also when PortAudio was initialised again
    // since `initialisation`, the count read before the device was resolved.
    bool open(uint64_t initialisation);
    void close();
    // Returns once no callback runs (at most kCallbackDrainNs). A close that did not come back (a sound
    // server that died or hangs) can leave a callback running; and when the library cannot join the thread
    // of a dead server, this count is all that orders its last callback before the teardown of what the
    // callback uses.
    void waitForCallbacksToEnd();

    // Supervisor only: the device the name belongs to, the initialisation it was read in, and whether the
    // named device was missing after the last re-initialisation.
    int32_t boundIndex = -1;
    std::string boundName;
    uint64_t boundInitialisation = 0;
    bool deviceMissing = false;
    // Supervisor only: the last open failed because the sound server the devices were listed from is gone.
    bool serverLeftListing = false;
    // Supervisor only: the cause reportServerMissing said last since the card was listed (paNoError: none).
    PaError missingCauseSaid = paNoError;
    // Supervisor only: the card stopped playing (watchdog, stopped callbacks, device gone) and has not
    // played again since.
    bool cardLost = false;
    int64_t lostAtNs = 0;
    // Supervisor only: the card open last is on a JACK server, whose end the library reports.
    bool openOnJack = false;
    // Set by the library's end-of-stream callback, taken by the supervisor.
    std::atomic<bool> callbacksEnded{false};
    std::atomic<uint32_t> callbacksInFlight{0};

    // Lets go of the anchor: no callback reaches this stream once it returns (or its bound has passed).
    void releaseAnchor();

    StreamCallbackAnchor* anchor;
    // Supervisor only: a library call that was given this stream's anchor did not come back in time.
    bool anchorLent = false;

    platform::Semaphore wakeup{0, 1};
    std::unique_ptr<std::thread> supervisorThread;
    // Threads whose join was refused: kept until they can be joined, never destroyed while they run.
    std::unique_ptr<std::thread> orphanedThread;
};

// A stream's callback with the stream itself as the user data: what the anchored callback runs.
int portAudioStreamCallback(const void* input, void* output, unsigned long frames,
                            const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags flags, void* userData);
// The callbacks the streams give the library, with a StreamCallbackAnchor as the user data.
int anchoredStreamCallback(const void* input, void* output, unsigned long frames,
                           const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags flags, void* userData);
void anchoredFinishedCallback(void* userData);
