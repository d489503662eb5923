/*
 * Sets and reads terminal speeds as plain numbers through the kernel's termios2 calls; a change
 * starts from the present settings so that the others stay as they are.
 */
#include "platform/SerialRate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace platform {

bool setSerialRate(int fd, uint32_t baud) {
    struct termios2 settings {};
    if (ioctl(fd, TCGETS2, &settings) != 0) {
        return false;
    }
    // The rate code sits in c_cflag twice, for output and, shifted by IBSHIFT, for input. BOTHER
    // in both places makes the numeric fields count.
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = baud;
    settings.c_ospeed = baud;
    return ioctl(fd, TCSETS2, &settings) == 0;
}

bool readSerialRate(int fd, uint32_t& inputBaud, uint32_t& outputBaud) {
    struct termios2 settings {};
    if (ioctl(fd, TCGETS2, &settings) != 0) {
        return false;
    }
    inputBaud = settings.c_ispeed;
    outputBaud = settings.c_ospeed;
    return true;
}

}  // namespace platform
