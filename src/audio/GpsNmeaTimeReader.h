#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/SerialPort.h"

class SonmarixInstanceConfig;

// Bias-corrected exponential average.
struct ExponentialAverage {
    double decay = 0.0;
    double gain = 0.0;
    double weightSum = 0.0;
    double valueSum = 0.0;
    int32_t skipCount = 0;

    void reset(double weight, double value, int32_t skip) {
        weightSum = weight;
        valueSum = value;
        skipCount = skip;
    }
    void update(double x) {
        if (skipCount > 0) {
            --skipCount;
            return;
        }
        weightSum = weightSum * decay + gain;
        valueSum = valueSum * decay + x * gain;
    }
    double mean() const { return weightSum > 0.0 ? valueSum / weightSum : 0.0; }
};

// One published second: written by the reader thread, read and retired by the pulse matcher.
struct NmeaTimeStamp {
    std::atomic<bool> valid{false};
    std::atomic<uint32_t> timeOfDay{0};
    std::atomic<double> secondStart{0.0};
};

// Reads NMEA 0183 from a serial GPS receiver on a thread of its own: per burst of sentences it takes the
// time of day of the first recognised GGA/RMC/ZDA sentence (checksum checked) and estimates on the
// steady clock when that second's burst began. Publishes through timeStamps and latestTimeOfDay.
class GpsNmeaTimeReader {
public:
    static constexpr int kHeaderCount = 12;
    static constexpr size_t kBodySize = 64;
    static constexpr size_t kReadSize = 64;
    static constexpr uint32_t kSecondsPerDay = 86400;
    static const char* const kSentenceHeaders[kHeaderCount];

    using Clock = int64_t (*)();

    explicit GpsNmeaTimeReader(SonmarixInstanceConfig& config);
    ~GpsNmeaTimeReader();
    GpsNmeaTimeReader(const GpsNmeaTimeReader&) = delete;
    GpsNmeaTimeReader& operator=(const GpsNmeaTimeReader&) = delete;

    void resetEstimates();
    // Resets the estimates and starts the thread; a reader that runs is stopped first.
    void start(int priority);
    // Ends the thread (within one read time-out or open attempt) and closes the port.
    void stop();
    bool isRunning() const { return running.load(); }

    // Sentence assembly over the bytes of one read that returned at nowNs (steady clock). The thread
    // calls it; tests and the fuzz target drive it directly.
    void feed(const uint8_t* data, size_t count, int64_t nowNs);
    void updateSecondEstimate(int64_t nowNs);

    // The device name that a port choice opens: numbered ports 1 ... 15, else the custom device.
    static std::string deviceName(int32_t port, const std::string& customDevice);

    // How long after the latest new time of day the data counts as still arriving: a receiver names
    // every second, and the reader may be kept from running for a moment on a busy machine.
    static constexpr double kArrivingSeconds = 3.0;

    // Whether a new time of day came within kArrivingSeconds by the reader's clock (any thread): the
    // receiver's NMEA data arrives, with or without its pulses.
    bool timeArriving() const;

    // --- Published to the matcher (sound-card callback thread) ---
    std::atomic<uint32_t> latestTimeOfDay{0};
    // When a time of day other than the one before it was last accepted (the reader's clock); 0 before.
    std::atomic<int64_t> latestTimeChangedNs{0};
    std::array<NmeaTimeStamp, 4> timeStamps{};
    int32_t timeStampReadIndex = 0;  // the matcher's own

    // --- Reader-thread state ---
    ExponentialAverage intervalAverage{0.999, 0.001};
    ExponentialAverage periodAverage{0.9999, 0.0001};
    ExponentialAverage offsetAverage{0.999, 0.001};
    bool resyncPending = true;
    int64_t burstStart = 0;
    int64_t previousBurstStart = 0;
    double secondStartEstimate = 0.0;
    double predictedSecondStart = 0.0;
    uint32_t previousTimeOfDay = 0;
    // Sentences refused for a bad or missing checksum or time field (diagnostics, tests).
    std::atomic<uint32_t> rejectedSentences{0};

    // Replaceable for tests: the steady clock and the wait between open attempts.
    Clock clock;
    int retryIntervalMs = 1000;
    int readTimeoutMs = 250;

private:
    struct Settings {
        int32_t port = -1;
        int32_t baud = -1;
        std::string device;
    };

    void run();
    Settings readSettings() const;
    void openPort(Settings& used);
    void closePort();
    bool waitWhileRunning(int milliseconds);
    void interpret();
    void publish(uint32_t timeOfDay);

    SonmarixInstanceConfig& config;
    std::atomic<bool> running{false};
    std::unique_ptr<std::thread> readerThread;
    platform::SerialPort port;
    bool openFailureReported = false;

    // Sentence assembly state (survives reopens).
    char header[8] = {};
    int headerLength = 0;
    bool collectingHeader = false;
    int activeType = -1;
    int chosenType = -1;
    bool typeChosenInBurst = false;
    char sentenceBody[kBodySize] = {};
    size_t bodyLength = 0;
    int64_t previousDollarNs = 0;
    uint8_t runningChecksum = 0;
    // 0 before '*', then the number of checksum digits seen (at most 2).
    int checksumDigits = -1;
    uint8_t givenChecksum = 0;
    bool sentenceEnded = false;
    uint32_t writePosition = 0;
};
