/*
 * Turns the bytes of a GPS receiver into pairs of a time of day and the steady-clock moment at
 * which that second began. A thread of its own runs run(), which opens the port, reads it and
 * passes each chunk with one arrival time to feed(). feed() picks one sentence type per burst and
 * hands it to interpret(), which first updates the estimate of the second's start, then checks the
 * sentence and has publish() store the pair in a ring. Reopening the port or a jump in the time of
 * day makes the estimate anchor itself again.
 */
#include "audio/GpsNmeaTimeReader.h"

#include <chrono>
#include <cstring>
#include <system_error>

#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "net/MonotonicClock.h"
#include "platform/Clock.h"
#include "platform/SystemHelpers.h"
#include "platform/Threads.h"

using SonmarixLogger::kDebug;
using SonmarixLogger::kError;
using SonmarixLogger::kInfo;
using SonmarixLogger::kWarning;

// The index in this table is the type kept in activeType and chosenType. In all of these sentences
// the time of day is the first field, so one parser serves them; each header must be six
// characters long, as feed() compares exactly six.
const char* const GpsNmeaTimeReader::kSentenceHeaders[kHeaderCount] = {
    "$GNGGA", "$GNRMC", "$GNZDA", "$GPGGA", "$GPRMC", "$GPZDA",
    "$GLGGA", "$GLRMC", "$GLZDA", "$GAGGA", "$GARMC", "$GAZDA",
};

namespace {

// Measured from one '$' to the next, not from the start of the burst: sentences at 0.00, 0.10 and
// 0.20 s are one burst, and one at 1.00 s starts the next.
constexpr double kBurstGapSeconds = 0.15;

int hexValue(uint8_t c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// hhmmss[.ss] at the start of text: seconds since midnight, or -1 for a field that is not a time.
int64_t parseTimeField(const char* text) {
    // The loop stops at the first character that is not a digit, the closing zero included, so a
    // short field is not read past its end. "123519.00" gives 12 * 3600 + 35 * 60 + 19 = 45319;
    // the fraction is ignored.
    int digits[6];
    for (int i = 0; i < 6; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return -1;
        }
        digits[i] = text[i] - '0';
    }
    if (text[6] >= '0' && text[6] <= '9') {
        return -1;
    }
    const int hours = digits[0] * 10 + digits[1];
    const int minutes = digits[2] * 10 + digits[3];
    const int seconds = digits[4] * 10 + digits[5];
    // A leap second, sent as 235960, is refused here too and counts as a rejected sentence.
    if (hours > 23 || minutes > 59 || seconds > 59) {
        return -1;
    }
    return hours * 3600 + minutes * 60 + seconds;
}

}  // namespace

GpsNmeaTimeReader::GpsNmeaTimeReader(SonmarixInstanceConfig& config)
    : clock(&platform::monotonicNanos), config(config) {}

GpsNmeaTimeReader::~GpsNmeaTimeReader() { stop(); }

std::string GpsNmeaTimeReader::deviceName(int32_t port, const std::string& customDevice) {
    return port >= 1 ? platform::SerialPort::deviceForPort(port) : customDevice;
}

// Forgets all timing learned from the former connection. With resyncPending set, the next usable
// estimate starts from a sentence's arrival, and an odd burst interval before that is not logged;
// a previousTimeOfDay of 0 stands for none yet, so the first time is not checked for a jump.
void GpsNmeaTimeReader::resetEstimates() {
    intervalAverage.reset(1.0, 1.0, 5);
    periodAverage.reset(0.0, 0.0, 5);
    offsetAverage.reset(1.0, 0.0, 10);
    resyncPending = true;
    previousTimeOfDay = 0;
}

// The estimates are reset while no reader runs, as the reader changes them without a lock. The
// flag is set before the thread is made, because run() and openPort() give up as soon as they find
// it false.
void GpsNmeaTimeReader::start(int priority) {
    stop();
    resetEstimates();
    running.store(true);
    try {
        readerThread = std::make_unique<std::thread>(platform::startNamedThread("the GPS time reader", [this] { run(); }));
    } catch (const std::system_error&) {
        // The output's start fails with it and is made again; until then nothing reads the port.
        running.store(false);
        throw;
    }
    platform::setThreadPriority(readerThread->native_handle(), priority);
}

// The join comes before closePort(): until run() has returned, the reader may still be inside a
// read on that port. The wait lasts until the read in progress returns or a retry wait notices the
// flag.
void GpsNmeaTimeReader::stop() {
    if (running.exchange(false)) {
        if (readerThread && readerThread->joinable()) {
            readerThread->join();
        }
        readerThread.reset();
        closePort();
    } else if (readerThread) {
        if (readerThread->joinable()) {
            readerThread->join();
        }
        readerThread.reset();
    }
}

GpsNmeaTimeReader::Settings GpsNmeaTimeReader::readSettings() const {
    Settings s;
    s.port = config.settings.gpsSerialPort.load(std::memory_order_relaxed);
    s.baud = config.settings.gpsBaudRate.load(std::memory_order_relaxed);
    // For a numbered port the name stays empty, which is why run() compares device names only when
    // the port is below 1.
    if (s.port < 1) {
        s.device = config.settings.gpsDeviceName.get();
    }
    return s;
}

// Sleeps in steps of 20 ms so that stop() need not wait out a whole retry interval; 50 ms becomes
// three steps. False means that the reader is to end.
bool GpsNmeaTimeReader::waitWhileRunning(int milliseconds) {
    for (int waited = 0; waited < milliseconds && running.load(); waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return running.load();
}

// Tries until the port is open or the reader is told to stop, and returns in both cases without
// saying which, so the caller has to look at running again. A failure is reported once per call,
// not at every retry.
void GpsNmeaTimeReader::openPort(Settings& used) {
    closePort();
    resetEstimates();
    openFailureReported = false;
    for (;;) {
        // Read again at each try, so a device chosen while this loop waits is taken up. The caller
        // keeps the settings of the last try to notice later changes.
        used = readSettings();
        const std::string name = deviceName(used.port, used.device);
        if (name.empty()) {
            // Nothing to open: the system's error for an empty path would only say that no such file exists.
            if (!openFailureReported) {
                static constexpr const char* kNoDevice =
                    "No NMEA device to open: choose one at \"GPS NMEA device\", or choose \"Custom input\" there "
                    "and enter its path at \"Name\"";
                postNotificationText(config.notifications, kNotifyIdNmeaDevice, kNotificationKindError,
                                     kNotifyIdNmeaDevice, kNoDevice);
                config.logger().log(1, kError, "{}", kNoDevice);
                openFailureReported = true;
            }
            if (!waitWhileRunning(retryIntervalMs)) {
                return;
            }
            continue;
        }
        int error = 0;
        if (port.open(name, error)) {
            const bool configured = used.port >= 1 ? port.configureNumberedPort(static_cast<uint32_t>(used.baud))
                                                   : port.configureOwnLineSettings();
            // A refusal is only logged: the port stays open and is read with whatever line
            // settings it has.
            if (!configured) {
                config.logger().log(1, kError, "Failed to set the line settings of NMEA device {}", name);
            }
            config.logger().log(1, kInfo, "Successfully opened NMEA device {}", name);
            // Whatever kept the device from being opened is over.
            config.notifications.withdraw(kNotifyIdNmeaDevice);
            return;
        }
        // An open that fails while the reader is being stopped is not reported.
        if (!running.load()) {
            return;
        }
        if (!openFailureReported) {
            const char* text = platform::systemErrorText(error);
            postNotification(config.notifications, kNotifyIdNmeaDevice, kNotificationKindError, kNotifyIdNmeaDevice,
                             "Failed to open NMEA device {}: error #{} ({})", name, error, text);
            config.logger().log(1, kError, "Failed to open NMEA device {}: error #{} ({})", name, error, text);
            openFailureReported = true;
        }
        if (!waitWhileRunning(retryIntervalMs)) {
            return;
        }
    }
}

void GpsNmeaTimeReader::closePort() { port.close(); }

void GpsNmeaTimeReader::run() {
    Settings used;
    openPort(used);
    // Far enough in the past for the first '$' to start a burst.
    previousDollarNs = 0;
    while (running.load()) {
        uint8_t buffer[kReadSize] = {};
        size_t count = 0;
        int error = 0;
        const auto result = port.read(buffer, sizeof(buffer), readTimeoutMs, count, error);
        // Taken right after the read, before any logging: this one time dates every byte of the
        // chunk, and the second's start is derived from it.
        const int64_t now = clock();
        const std::string name = deviceName(used.port, used.device);
        if (result == platform::SerialPort::ReadResult::kEndOfFile) {
            postNotification(config.notifications, kNotificationKindError, kNotifyIdNone,
                             "Unexpected EOF for NMEA device {}", name);
            config.logger().log(1, kError, "Unexpected EOF for NMEA device {}", name);
            openPort(used);
        } else if (result == platform::SerialPort::ReadResult::kError) {
            const char* text = platform::systemErrorText(error);
            postNotification(config.notifications, kNotificationKindError, kNotifyIdNone,
                             "Error reading NMEA device {}: #{} ({})", name, error, text);
            config.logger().log(1, kError, "Error reading NMEA device {}: #{} ({})", name, error, text);
            openPort(used);
        } else {
            feed(buffer, count, now);
        }
        if (running.load()) {
            const Settings current = readSettings();
            // A change made while reading closes the port and opens it with the new settings.
            if (current.port != used.port || current.baud != used.baud || (current.port < 1 && current.device != used.device)) {
                openPort(used);
            }
        }
    }
}

// Works byte by byte and keeps its state between calls, so a sentence may be split over several
// reads. checksumDigits is the state after the header: -1 in the body, 0 or 1 while digits are
// awaited, 2 when complete, 3 when the sentence cannot be valid.
void GpsNmeaTimeReader::feed(const uint8_t* data, size_t count, int64_t nowNs) {
    for (size_t k = 0; k < count; ++k) {
        const uint8_t c = data[k];
        // '$' is reserved as the start of a sentence: one inside a header (line noise) starts over.
        if (collectingHeader && c != '$') {
            header[headerLength++] = static_cast<char>(c);
            if (headerLength == 6) {
                for (int type = 0; type < kHeaderCount; ++type) {
                    if (std::memcmp(header, kSentenceHeaders[type], 6) == 0) {
                        // The first known type of a burst is the one read; the others in it are
                        // skipped. Of GGA, RMC and ZDA sent together, only GGA is used, so one
                        // second is not published three times.
                        if (!typeChosenInBurst || type == chosenType) {
                            activeType = type;
                            chosenType = type;
                            typeChosenInBurst = true;
                            runningChecksum = 0;
                            // The checksum covers what stands between '$' and '*', so the five
                            // header characters after the '$' go in before the body.
                            for (int i = 1; i < 6; ++i) {
                                runningChecksum ^= static_cast<uint8_t>(header[i]);
                            }
                        }
                        break;
                    }
                }
                collectingHeader = false;
                headerLength = 0;
            }
            continue;
        }
        if (c == '$') {
            if (static_cast<double>(nowNs - previousDollarNs) / kNanosPerSecond > kBurstGapSeconds) {
                burstStart = nowNs;
                typeChosenInBurst = false;
            }
            previousDollarNs = nowNs;
            // A body left over here never got both checksum digits. interpret() has to see it
            // before the lines below clear its type and state, and it counts it as rejected.
            if (bodyLength > 0) {
                interpret();
            }
            collectingHeader = true;
            activeType = -1;
            bodyLength = 0;
            checksumDigits = -1;
            givenChecksum = 0;
            header[0] = '$';
            headerLength = 1;
            continue;
        }
        // Bytes of a sentence not chosen, or already read, are dropped until the next '$'.
        if (activeType < 0) {
            continue;
        }
        if (checksumDigits < 0) {
            if (c == '*') {
                checksumDigits = 0;
            } else if (c == '\r' || c == '\n') {
                // A sentence that ends without a checksum is refused at interpretation.
                checksumDigits = 3;
            } else {
                runningChecksum ^= c;
                // At the size limit the last place is overwritten again and again, leaving room
                // for the closing zero. The checksum still takes in every character, so an
                // overlong sentence can pass: its time stands at the front.
                sentenceBody[bodyLength] = static_cast<char>(c);
                if (bodyLength < kBodySize - 1) {
                    ++bodyLength;
                }
            }
        } else if (checksumDigits < 2) {
            const int v = hexValue(c);
            if (v < 0) {
                checksumDigits = 3;
            } else {
                // The high digit comes first: '4' then '7' gives 0x04, then 0x47.
                givenChecksum = static_cast<uint8_t>((givenChecksum << 4) | v);
                ++checksumDigits;
                // A complete sentence is read at once: waiting for the next '$' would date the last
                // sentence of a burst (or a receiver's only one) a whole second late.
                if (checksumDigits == 2) {
                    interpret();
                    // An empty body keeps the next '$' from interpreting this sentence a second
                    // time, and no active type lets the line end pass unread.
                    bodyLength = 0;
                    activeType = -1;
                }
            }
        }
    }
}

// The estimate is updated before the sentence is checked: the arrival of the burst is usable
// timing even when its text is damaged, and publish() needs the new value.
void GpsNmeaTimeReader::interpret() {
    updateSecondEstimate(previousDollarNs);
    sentenceBody[std::min(bodyLength, kBodySize - 1)] = '\0';
    if (activeType < 0) {
        return;
    }
    const bool checksumOk = checksumDigits == 2 && givenChecksum == runningChecksum;
    // The body starts with the comma after the header. An empty time field, as in ",,", gives -1
    // and is logged as having no time of day.
    const int64_t timeOfDay = sentenceBody[0] == ',' ? parseTimeField(sentenceBody + 1) : -1;
    if (!checksumOk || timeOfDay < 0) {
        rejectedSentences.fetch_add(1, std::memory_order_relaxed);
        config.logger().log(1, kDebug, "Ignoring NMEA sentence {} ({})", kSentenceHeaders[activeType],
                            checksumOk ? "no time of day" : "bad checksum");
        return;
    }
    publish(static_cast<uint32_t>(timeOfDay));
}

void GpsNmeaTimeReader::publish(uint32_t timeOfDay) {
    if (previousTimeOfDay != 0) {
        // Adding a day before subtracting keeps the unsigned value from wrapping: from 86399 to 0
        // the step is (0 + 86400 - 86399) % 86400 = 1. A repeated time gives 0 and counts as
        // unexpected as well.
        const uint32_t step = (timeOfDay + kSecondsPerDay - previousTimeOfDay) % kSecondsPerDay;
        if (step != 1) {
            config.logger().log(1, kWarning, "Unexpected GPS timestamp received, previous {}, new {}",
                                previousTimeOfDay, timeOfDay);
            // Takes effect at the next sentence, as the estimate for this one is already made;
            // this time is still published.
            resyncPending = true;
        }
    }
    NmeaTimeStamp& entry = timeStamps[writePosition];
    entry.timeOfDay.store(timeOfDay, std::memory_order_relaxed);
    entry.secondStart.store(secondStartEstimate, std::memory_order_relaxed);
    // Stored last, with release order: whoever sees a new entry turn valid with an acquiring load
    // also sees its two values.
    entry.valid.store(true, std::memory_order_release);
    writePosition = (writePosition + 1) % timeStamps.size();
    previousTimeOfDay = timeOfDay;
    // A receiver that repeats one time of day has stopped telling the time (the first one counts).
    if (latestTimeOfDay.exchange(timeOfDay) != timeOfDay || latestTimeChangedNs.load(std::memory_order_relaxed) == 0) {
        latestTimeChangedNs.store(previousDollarNs, std::memory_order_release);
    }
}

// False until a first time has been published, and again once the time of day has stood still for
// kArrivingSeconds. Rejected sentences and repeats of the same time do not renew it.
bool GpsNmeaTimeReader::timeArriving() const {
    const int64_t changed = latestTimeChangedNs.load(std::memory_order_acquire);
    return changed != 0 && static_cast<double>(clock() - changed) / kNanosPerSecond < kArrivingSeconds;
}

// Each call moves the predicted second on by one averaged period, and the average distance of the
// bursts from that prediction is added on top. Single late bursts therefore shift the result
// little.
void GpsNmeaTimeReader::updateSecondEstimate(int64_t nowNs) {
    const double d = static_cast<double>(burstStart - previousBurstStart) / kNanosPerSecond;
    // An interval outside this range, such as 2 s after a missed burst, is kept out of the
    // averages.
    if (d > 0.5 && d < 1.5) {
        intervalAverage.update(d);
        periodAverage.update(intervalAverage.mean());
    } else if (!resyncPending) {
        config.logger().log(1, kWarning, "System time offset detected, time difference is {} in NMEA time reader", d);
    }
    const double period = periodAverage.mean();
    previousBurstStart = burstStart;
    // Without a positive period nothing can be predicted: the estimate stays as it was and a
    // pending resync waits. Written this way, the test also catches a value that is not a number.
    if (!(period > 0.0)) {
        return;
    }
    if (resyncPending) {
        resyncPending = false;
        // One period is taken off because the next step adds it again: arriving at 100.0 with a
        // period of 1.0 stores 99.0, and t becomes 100.0.
        predictedSecondStart = static_cast<double>(nowNs) / kNanosPerSecond - period;
    }
    const double t = predictedSecondStart + period;
    // Uses the mean from before this burst, so a burst's own delay does not enter its own
    // estimate. If 101.0 is predicted and the burst starts at 101.03, the 0.03 goes into the mean
    // for the following second.
    secondStartEstimate = t + offsetAverage.mean();
    offsetAverage.update(static_cast<double>(burstStart) / kNanosPerSecond - t);
    predictedSecondStart = t;
}
