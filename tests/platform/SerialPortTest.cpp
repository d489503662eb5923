#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/SerialPort.h"
#include "platform/SerialRate.h"

namespace {

// A pseudo-terminal pair whose slave starts in the terminal defaults: canonical input with echo, as a
// serial port that nothing has configured yet.
struct TerminalPair {
    TerminalPair() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            slave = ptsname(master);
        }
    }
    ~TerminalPair() {
        if (master >= 0) {
            ::close(master);
        }
    }
    int master = -1;
    std::string slave;
};

// Every rate the GPS setting offers, with and without a termios constant: the port ends up raw, without
// echo, 8N1, at that rate.
TEST(SerialPort, EveryOfferedRateIsSetInRawMode) {
    for (const uint32_t baud : {2400u, 4800u, 9600u, 14400u, 19200u, 38400u, 56000u, 57600u, 115200u,
                                128000u, 256000u}) {
        SCOPED_TRACE(baud);
        TerminalPair pair;
        ASSERT_FALSE(pair.slave.empty());
        const int probe = ::open(pair.slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(probe, 0);
        termios before{};
        ASSERT_EQ(tcgetattr(probe, &before), 0);
        ASSERT_NE(before.c_lflag & (ICANON | ECHO), 0u) << "the slave starts cooked";

        platform::SerialPort port;
        int error = 0;
        ASSERT_TRUE(port.open(pair.slave, error));
        EXPECT_TRUE(port.configureNumberedPort(baud));
        termios during{};
        ASSERT_EQ(tcgetattr(probe, &during), 0);
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
        EXPECT_EQ(during.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
        EXPECT_EQ(during.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(during.c_cflag & (PARENB | CSTOPB), 0u);
        uint32_t in = 0;
        uint32_t out = 0;
        ASSERT_TRUE(platform::readSerialRate(probe, in, out));
        EXPECT_EQ(in, baud);
        EXPECT_EQ(out, baud);

        port.close();
        termios after{};
        ASSERT_EQ(tcgetattr(probe, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << "the port's own settings come back at close";
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
        ::close(probe);
    }
}

}  // namespace
