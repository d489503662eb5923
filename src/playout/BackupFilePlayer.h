#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "mpx/SlidingWindowBuffer.h"
#include "playout/SoundFile.h"

class SonmarixInstanceConfig;
class CallbackReports;

// The short-drop statistics that the sample source keeps per output block (see updateShortDrops).
struct ShortDropStats {
    float dropCredit = 0.0f;
    float silenceSeconds = 0.0f;
    float dropTally = 0.0f;
    float lastWindow = 0.0f;
    float lastAllowance = 0.0f;
    float silenceAtLastDrop = 0.0f;
};

// Plays a single-channel 192 kHz file in place of the multiplex while the stream is missing, looping it
// and crossfading in and out over one second. A reader thread keeps a ring filled from the file; a
// control thread re-checks the file when its name changes.
//
// start, stop and read run on the sound-card callback and never lock, allocate or wait: the state is
// atomic, the reader wakes on a notification or its own short poll, notifications to the operator go
// through the callback reports, and the ring is reset by the reader on request (never under it).
class BackupFilePlayer {
public:
    static constexpr uint32_t kRingSize = 102400;
    static constexpr uint32_t kChunkFrames = 1024;
    static constexpr uint32_t kPlayBufferSize = 4128;
    static constexpr uint32_t kFadeLength = 192000;
    static constexpr int32_t kRequiredRate = 192000;

    struct Options {
        std::string libraryName = LibsndFileLoaderImplementation::kDefaultLibrary;
        // The control thread's wait, and how long a file name must stay unchanged before it is checked.
        int controlIntervalMs = 1000;
        // How long the reader sleeps between looks while it waits for room in the ring.
        int readerPollMs = 20;
        // The same while the player is idle (the usual state, and the whole time when no card plays): a
        // start from the callback wakes it at once, this is only the fallback for a wake-up that came just
        // before the reader began to wait.
        int readerIdlePollMs = 250;
        // System time in 100 ns ticks (the rewind rule); the platform clock when empty.
        std::function<int64_t()> systemClock;
    };

    BackupFilePlayer(SonmarixInstanceConfig& config, CallbackReports* reports, Options options);
    explicit BackupFilePlayer(SonmarixInstanceConfig& config, CallbackReports* reports = nullptr)
        : BackupFilePlayer(config, reports, Options{}) {}
    ~BackupFilePlayer();
    BackupFilePlayer(const BackupFilePlayer&) = delete;
    BackupFilePlayer& operator=(const BackupFilePlayer&) = delete;

    // --- sound-card callback ---
    void start();
    void stop();
    // Mixes the file into out[0, n); any n (longer blocks are taken in pieces of the play buffer).
    void read(float* out, uint32_t n);

    // --- any thread ---
    bool checkFile();
    bool isActive() const { return active.load(); }
    bool isPlaying() const { return playing.load(); }
    bool hasError() const { return error.load(); }
    int64_t filePosition() const { return position.load(); }
    // How often the reader has looked at the state while idle.
    uint64_t idleLooks() const { return idleLookCount.load(std::memory_order_relaxed); }
    // What the callback could take now (nothing while the reader still has to empty the ring).
    uint32_t ringAvailable() const { return ringResetRequested.load() ? 0 : buffer.available(); }

    // Kept by the sample source on the callback thread only.
    ShortDropStats shortDrops;

private:
    // Wakes and joins the threads that run.
    void endThreads();
    void readPiece(float* out, uint32_t n);
    void runReader();
    void runControl();
    bool openFile(SoundFile& file);
    bool checkFormat(const SoundFile& file);
    bool hasPlayableFormat(const SoundFile& file, const char* wanted);
    void closeLogged(SoundFile& file);
    int64_t systemNow() const;
    bool idle() const { return !active.load() && !playing.load(); }

    SonmarixInstanceConfig& config;
    CallbackReports* reports;
    Options options;

    std::atomic<bool> running{true};
    std::atomic<bool> active{false};
    std::atomic<bool> errorReported{false};
    std::atomic<bool> playing{false};
    uint32_t fadePosition = 0;  // callback thread only
    std::atomic<bool> error{false};
    // Requests from the callback to the reader: empty the ring (the callback takes nothing from it
    // meanwhile), and start the file over from its first frame.
    std::atomic<bool> ringResetRequested{false};
    std::atomic<bool> rewindRequested{false};
    // The control thread checked a new file: the next open starts at its first frame.
    std::atomic<bool> newFileChecked{false};
    std::atomic<int64_t> position{0};
    std::atomic<int64_t> stopTime{0};
    std::atomic<uint64_t> idleLookCount{0};

    std::mutex stateMutex;
    std::condition_variable stateChanged;
    std::mutex spaceMutex;
    std::condition_variable spaceChanged;
    std::mutex controlMutex;
    std::condition_variable controlWake;

    float playBuffer[kPlayBufferSize] = {};
    float fileChunk[kChunkFrames] = {};
    mpx::SlidingWindowBuffer buffer;
    std::string fileName;

    std::thread readerThread;
    std::thread controlThread;
};

enum class ShortDropVerdict : int { forceOn = 1, hold = 0, release = -1 };

// The settings the short-drop rule reads on every block.
struct ShortDropSettings {
    bool ruleOn = false;
    float window = 180.0f;       // W, seconds
    float allowance = 5.0f;      // A, seconds each dropout counts at least
    float onFraction = 25.0f;    // of W
    float offFraction = 20.0f;   // of W
    float minimumDrops = 2.5f;
};

// One output block of count samples at sampleRate, complete or not: updates the statistics and returns
// the verdict; silenceFraction receives silenceSeconds / W.
ShortDropVerdict updateShortDrops(ShortDropStats& stats, bool complete, uint32_t count, int32_t sampleRate,
                                  const ShortDropSettings& settings, float& silenceFraction);
