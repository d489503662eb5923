#pragma once

#include <cstdint>

namespace platform {

// Line rates by number (termios2 with BOTHER), so that rates without a Bnnn constant (14400, 56000,
// 128000, 256000) are set too. Kept apart from <termios.h>: the kernel's termios2 header conflicts with it.

// Sets input and output rate of the terminal fd to baud; false (errno set) when the driver refuses.
bool setSerialRate(int fd, uint32_t baud);
// Reads the input and output rate the driver holds; false when it cannot be read.
bool readSerialRate(int fd, uint32_t& inputBaud, uint32_t& outputBaud);

}  // namespace platform
