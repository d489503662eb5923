/*
 * Reads from a terminal device through termios and poll(). After open() has accepted the device,
 * one of the two configure methods saves its settings and makes it raw; read() is then called
 * repeatedly, and close() puts the saved settings back. Two members carry the state between them:
 * fd is negative while closed, and savedValid is true only once settings have been read from the
 * open device.
 */
#include "platform/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/SerialRate.h"

namespace platform {

namespace {

// Maps a rate to its termios constant. B0 stands for "no constant" and sends the caller to
// setSerialRate(), so 14400 takes that way.
speed_t speedFor(uint32_t baud) {
    switch (baud) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 921600: return B921600;
        default: return B0;
    }
}

}  // namespace

std::string SerialPort::deviceForPort(int32_t port) { return "/dev/ttyS" + std::to_string(port - 1); }

bool SerialPort::open(const std::string& path, int& errorCode) {
    close();
    // Non-blocking, so that neither the open nor a later read can hang on a silent line; the
    // waiting is done in poll().
    const int handle = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0) {
        errorCode = errno;
        return false;
    }
    struct stat info{};
    // Only terminals: a path from the web interface must not make the reader drain some other device.
    if (fstat(handle, &info) != 0 || !S_ISCHR(info.st_mode) || isatty(handle) == 0) {
        ::close(handle);
        errorCode = ENODEV;
        return false;
    }
    fd = handle;
    return true;
}

bool SerialPort::configureNumberedPort(uint32_t baudRate) {
    termios current{};
    if (fd < 0 || baudRate == 0 || tcgetattr(fd, &current) != 0) {
        return false;
    }
    saved = current;
    savedValid = true;
    // Raw 8N1 whatever the rate: a port left in canonical mode with echo would never hand over a sentence.
    cfmakeraw(&current);
    current.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    current.c_cflag |= CS8 | CREAD | CLOCAL;
    current.c_cc[VMIN] = 1;
    current.c_cc[VTIME] = 0;
    const speed_t speed = speedFor(baudRate);
    if (speed != B0) {
        cfsetispeed(&current, speed);
        cfsetospeed(&current, speed);
    }
    // The settings go in before the numbered rate: written after it, they would bring back the old
    // speed that current still holds.
    const bool rawSet = tcsetattr(fd, TCSANOW, &current) == 0;
    // A rate without a constant is set by number.
    const bool rateSet = speed != B0 || setSerialRate(fd, baudRate);
    return rawSet && rateSet;
}

bool SerialPort::configureOwnLineSettings() {
    termios current{};
    if (fd < 0 || tcgetattr(fd, &current) != 0) {
        return false;
    }
    saved = current;
    savedValid = true;
    // cfmakeraw() also forces eight data bits without parity, so the control flags and speeds are
    // kept aside and put back after it.
    const tcflag_t lineSettings = current.c_cflag;
    const speed_t inSpeed = cfgetispeed(&current);
    const speed_t outSpeed = cfgetospeed(&current);
    cfmakeraw(&current);
    current.c_cflag = lineSettings | CREAD;
    cfsetispeed(&current, inSpeed);
    cfsetospeed(&current, outSpeed);
    current.c_cc[VMIN] = 1;
    current.c_cc[VTIME] = 0;
    (void)tcsetattr(fd, TCSANOW, &current);
    return true;
}

SerialPort::ReadResult SerialPort::read(uint8_t* buffer, size_t capacity, int timeoutMs, size_t& count,
                                        int& errorCode) {
    count = 0;
    if (fd < 0) {
        errorCode = EBADF;
        return ReadResult::kError;
    }
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready < 0) {
        // A signal during the wait counts as a silent one: kData with count 0, and the caller can
        // simply call again.
        if (errno == EINTR) {
            return ReadResult::kData;
        }
        errorCode = errno;
        return ReadResult::kError;
    }
    if (ready == 0) {
        return ReadResult::kData;
    }
    const ssize_t got = ::read(fd, buffer, capacity);
    if (got > 0) {
        count = static_cast<size_t>(got);
        return ReadResult::kData;
    }
    if (got == 0) {
        return ReadResult::kEndOfFile;
    }
    if (errno == EAGAIN || errno == EINTR) {
        // Nothing to read on a line that has hung up means the device is gone; without the hang-up
        // it was only a false wake-up.
        if ((entry.revents & POLLHUP) != 0) {
            return ReadResult::kEndOfFile;
        }
        return ReadResult::kData;
    }
    errorCode = errno;
    return ReadResult::kError;
}

void SerialPort::close() {
    if (fd >= 0) {
        if (savedValid) {
            termios current{};
            if (tcgetattr(fd, &current) == 0) {
                (void)tcsetattr(fd, TCSANOW, &saved);
            }
        }
        ::close(fd);
        fd = -1;
    }
    savedValid = false;
}

}  // namespace platform
