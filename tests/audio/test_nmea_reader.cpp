#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "AudioTestSupport.h"
#include "audio/GpsNmeaTimeReader.h"

namespace {

constexpr int64_t kSecond = 1'000'000'000;

// A sentence with its checksum and line end.
std::string sentence(const std::string& body, bool corrupt = false) {
    uint8_t sum = 0;
    for (char c : body) {
        sum ^= static_cast<uint8_t>(c);
    }
    if (corrupt) {
        sum ^= 0x5A;
    }
    char tail[8];
    std::snprintf(tail, sizeof(tail), "*%02X\r\n", sum);
    return "$" + body + tail;
}

std::string gga(const char* time, const char* talker = "GP") {
    return sentence(std::string(talker) + "GGA," + time + ",5230.1234,N,01323.5678,E,1,08,0.9,45.0,M,44.0,M,,");
}
std::string rmc(const char* time) { return sentence(std::string("GPRMC,") + time + ",A,5230.1234,N,01323.5678,E,0.0,0.0,121226,,"); }
std::string gsv() { return sentence("GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00"); }

void feed(GpsNmeaTimeReader& reader, const std::string& text, int64_t at) {
    reader.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size(), at);
}

std::string hhmmss(uint32_t t) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "%02u%02u%02u.00", t / 3600, (t / 60) % 60, t % 60);
    return buffer;
}

// One burst per second, GGA + GSV + RMC, each burst split over three reads 20 ms apart.
void burst(GpsNmeaTimeReader& reader, uint32_t timeOfDay, int64_t at) {
    const std::string t = hhmmss(timeOfDay);
    feed(reader, gga(t.c_str()), at);
    feed(reader, gsv(), at + 20'000'000);
    feed(reader, rmc(t.c_str()), at + 40'000'000);
}

class NmeaReaderTest : public ::testing::Test {
protected:
    audiotest::CapturedConfig config;
    GpsNmeaTimeReader reader{*config};
    void SetUp() override { reader.resetEstimates(); }
};

TEST_F(NmeaReaderTest, FirstRecognisedSentenceOfEachBurstGivesTheTime) {
    // 12:35:19 = 45,319; a sentence is interpreted as soon as its checksum is complete.
    for (uint32_t k = 0; k < 4; ++k) {
        burst(reader, 45319 + k, 10 * kSecond + static_cast<int64_t>(k) * kSecond);
        EXPECT_EQ(reader.latestTimeOfDay.load(), 45319u + k) << "in the burst of its own second";
    }
    EXPECT_EQ(reader.rejectedSentences.load(), 0u);
    // The RMC sentence of each burst was dropped: four time stamps, one per burst.
    int valid = 0;
    for (const auto& stamp : reader.timeStamps) {
        valid += stamp.valid.load() ? 1 : 0;
    }
    EXPECT_EQ(valid, 4);
    EXPECT_EQ(config.count("Unexpected GPS timestamp"), 0);
}

TEST_F(NmeaReaderTest, AReceiverSendingOneSentenceASecondIsReadInItsOwnSecond) {
    // No further "$" follows within the second: the time must not wait for the next burst.
    for (uint32_t k = 0; k < 3; ++k) {
        feed(reader, rmc(hhmmss(36610 + k).c_str()), 10 * kSecond + static_cast<int64_t>(k) * kSecond);
        EXPECT_EQ(reader.latestTimeOfDay.load(), 36610u + k);
    }
    EXPECT_EQ(reader.rejectedSentences.load(), 0u);
}

TEST_F(NmeaReaderTest, MidnightIsANormalStepAndAJumpWarns) {
    const uint32_t times[] = {86398, 86399, 0, 1, 5};
    int64_t at = kSecond;
    for (uint32_t t : times) {
        feed(reader, gga(hhmmss(t).c_str()), at);
        at += kSecond;
    }
    feed(reader, "$", at);
    EXPECT_EQ(reader.latestTimeOfDay.load(), 5u);
    EXPECT_TRUE(config.waitForLine("Unexpected GPS timestamp received, previous 1, new 5"));
    EXPECT_EQ(config.count("Unexpected GPS timestamp"), 1);
}

TEST_F(NmeaReaderTest, BadChecksumsAndBrokenFieldsAreRefused) {
    struct Case {
        std::string text;
        const char* why;
    };
    const Case cases[] = {
        {sentence("GPGGA,101010.00,5230.1,N", true), "checksum wrong"},
        {"$GPGGA,101010.00,5230.1,N\r\n", "no checksum"},
        {"$GPGGA,101010.00,5230.1,N*4G\r\n", "checksum not hex"},
        {sentence("GPRMC,,V,,,,,,,,,"), "empty time field"},
        {sentence("GPGGA,256010.00,5230.1,N"), "hour 25"},
        {sentence("GPGGA,1010,5230.1,N"), "short time field"},
        {sentence("GPGGA,99999999999999999999,N"), "overlong number"},
    };
    int64_t at = kSecond;
    for (const auto& c : cases) {
        feed(reader, c.text, at);
        at += kSecond;
        feed(reader, "$", at);  // ends a sentence that has no checksum
        at += kSecond;
        EXPECT_EQ(reader.latestTimeOfDay.load(), 0u) << c.why;
    }
    EXPECT_EQ(reader.rejectedSentences.load(), std::size(cases));
    // A sentence far longer than the buffer is still checked over all its bytes.
    std::string longBody = "GPGGA,101010.00," + std::string(400, 'x');
    feed(reader, sentence(longBody), at);
    feed(reader, "$", at + kSecond);
    EXPECT_EQ(reader.latestTimeOfDay.load(), 36610u);
}

TEST_F(NmeaReaderTest, EstimateStartsAtTheSixthInRangeInterval) {
    // Bursts every second, 30 ms after a steady second grid; a gap of 3 s after the 10th.
    int64_t at = 100 * kSecond + 30'000'000;
    uint32_t t = 1000;
    for (int k = 0; k < 6; ++k) {
        feed(reader, gga(hhmmss(t++).c_str()), at);
        at += kSecond;
    }
    // Intervals measured so far: 5 (the first sentence has none) -> no estimate yet.
    EXPECT_EQ(reader.periodAverage.weightSum, 0.0);
    feed(reader, gga(hhmmss(t++).c_str()), at);
    at += kSecond;
    EXPECT_GT(reader.periodAverage.mean(), 0.0);
    EXPECT_NEAR(reader.periodAverage.mean(), 1.0, 1e-9);
    // Gaps: a silent device does not move anything; an interval of 3 s is out of range.
    at += 2 * kSecond;
    feed(reader, gga(hhmmss(t + 2).c_str()), at);
    EXPECT_TRUE(config.waitForLine("System time offset detected"));
}

std::atomic<int64_t> readerNow{0};
int64_t readerClock() { return readerNow.load(); }

// NMEA data arrives while the receiver's time of day moves on, for three seconds after the latest new
// one; a receiver that repeats one second has stopped telling the time.
TEST_F(NmeaReaderTest, DataArrivesForThreeSecondsAfterTheLatestNewSecond) {
    reader.clock = &readerClock;
    readerNow = 100 * kSecond;
    EXPECT_FALSE(reader.timeArriving()) << "before any sentence";
    burst(reader, 45319, 100 * kSecond);
    EXPECT_TRUE(reader.timeArriving());
    readerNow = 102 * kSecond;
    burst(reader, 45319, 102 * kSecond);
    readerNow = 102 * kSecond + 990'000'000;
    EXPECT_TRUE(reader.timeArriving());
    readerNow = 103 * kSecond + 10'000'000;
    EXPECT_FALSE(reader.timeArriving()) << "the repeated second counts as no news";
    burst(reader, 45320, 104 * kSecond);
    readerNow = 104 * kSecond;
    EXPECT_TRUE(reader.timeArriving());
}

TEST(NmeaDeviceName, NumberedPortsMapToSerialDevices) {
    EXPECT_EQ(GpsNmeaTimeReader::deviceName(1, "x"), "/dev/ttyS0");
    EXPECT_EQ(GpsNmeaTimeReader::deviceName(12, "x"), "/dev/ttyS11");
    EXPECT_EQ(GpsNmeaTimeReader::deviceName(-1, "/dev/ttyUSB0"), "/dev/ttyUSB0");
}

// --- The reader thread against a pseudo-terminal -------------------------------------------------

struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        grantpt(master);
        unlockpt(master);
        slave = ptsname(master);
        // Raw, no echo from the start (the reader switches a custom device to raw input only once it opens it).
        const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        ::close(fd);
    }
    ~Pty() { close(); }
    void close() {
        if (master >= 0) {
            ::close(master);
            master = -1;
        }
    }
    void write(const std::string& text) const { EXPECT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
};

TEST(NmeaReaderThread, ReadsAPtySurvivesItsDisappearanceAndComesBack) {
    audiotest::CapturedConfig config;
    testsupport::TempDir dir;
    const std::string link = (dir.path() / "gps").string();
    auto pty = std::make_unique<Pty>();
    ASSERT_EQ(symlink(pty->slave.c_str(), link.c_str()), 0);
    config->settings.gpsSerialPort.store(-1);
    config->settings.gpsDeviceName.set(link);
    GpsNmeaTimeReader reader(*config);
    reader.retryIntervalMs = 50;
    reader.readTimeoutMs = 20;
    reader.start(0);
    ASSERT_TRUE(config.waitForLine("Successfully opened NMEA device"));
    pty->write(gga("101010.00") + gsv());
    pty->write("$");
    for (int i = 0; i < 500 && reader.latestTimeOfDay.load() != 36610u; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(reader.latestTimeOfDay.load(), 36610u);

    // The device goes away, its name with it (as a USB receiver's does): one read-error (or EOF) report and
    // one failed-open report, then silence. The name goes first: the pseudo-terminal's number is free once
    // it is closed, and a test running beside this one may open a new one under it.
    unlink(link.c_str());
    pty->close();
    ASSERT_TRUE(config.waitForLine("Failed to open NMEA device"));
    EXPECT_TRUE(config.count("Error reading NMEA device") + config.count("Unexpected EOF for NMEA device") == 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(config.count("Failed to open NMEA device"), 1);

    // It comes back under the same name.
    pty = std::make_unique<Pty>();
    ASSERT_EQ(symlink(pty->slave.c_str(), link.c_str()), 0);
    ASSERT_TRUE(config.waitForLine("Successfully opened NMEA device", 10000, 2));
    pty->write(gga("101011.00") + "$");
    for (int i = 0; i < 500 && reader.latestTimeOfDay.load() != 36611u; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(reader.latestTimeOfDay.load(), 36611u);
    reader.stop();
    reader.stop();
    EXPECT_FALSE(reader.isRunning());
}

// GPS on with no device chosen: the line says so and names the settings, once, instead of an open of an
// empty path ("Failed to open NMEA device : error #2").
TEST(NmeaReaderThread, SaysOnceThatNoDeviceIsSet) {
    audiotest::CapturedConfig config;
    config->settings.gpsSerialPort.store(-1);
    config->settings.gpsDeviceName.set(std::string());
    GpsNmeaTimeReader reader(*config);
    reader.retryIntervalMs = 20;
    reader.start(0);
    ASSERT_TRUE(config.waitForLine("No NMEA device to open: choose one at \"GPS NMEA device\""));
    // The choice it names by the label the GUIs show for a path of one's own.
    EXPECT_EQ(config.count("or choose \"Custom input\" there and enter its path at \"Name\""), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reader.stop();
    EXPECT_EQ(config.count("No NMEA device to open"), 1);
    EXPECT_EQ(config.count("Failed to open NMEA device"), 0);
}

TEST(NmeaReaderThread, RefusesAPathThatIsNotATerminal) {
    audiotest::CapturedConfig config;
    testsupport::TempDir dir;
    config->settings.gpsSerialPort.store(-1);
    config->settings.gpsDeviceName.set(std::string("/dev/null"));
    GpsNmeaTimeReader reader(*config);
    reader.retryIntervalMs = 50;
    reader.start(0);
    ASSERT_TRUE(config.waitForLine("Failed to open NMEA device /dev/null"));
    reader.stop();
    EXPECT_EQ(config.count("Successfully opened"), 0);
}

}  // namespace

namespace {

TEST(SerialPortLayer, NumberedPortSettingsAreAppliedAndRestored) {
    Pty pty;
    termios before{};
    {
        const int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        tcgetattr(fd, &before);
        ::close(fd);
    }
    platform::SerialPort port;
    int error = 0;
    ASSERT_TRUE(port.open(pty.slave, error));
    ASSERT_TRUE(port.configureNumberedPort(4800));
    const int probe = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    termios during{};
    tcgetattr(probe, &during);
    EXPECT_EQ(cfgetispeed(&during), static_cast<speed_t>(B4800));
    EXPECT_EQ(during.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(during.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_FALSE(port.configureNumberedPort(0)) << "no rate";
    // A silent device: the read returns empty after its time-out.
    uint8_t buffer[64];
    size_t count = 99;
    EXPECT_EQ(port.read(buffer, sizeof(buffer), 10, count, error), platform::SerialPort::ReadResult::kData);
    EXPECT_EQ(count, 0u);
    port.close();
    termios after{};
    tcgetattr(probe, &after);
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    // A custom device keeps its rate but loses echo and line editing while open.
    ASSERT_TRUE(port.open(pty.slave, error));
    ASSERT_TRUE(port.configureOwnLineSettings());
    tcgetattr(probe, &during);
    EXPECT_EQ(cfgetispeed(&during), cfgetispeed(&before));
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON), 0u);
    port.close();
    tcgetattr(probe, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    ::close(probe);
}

}  // namespace
