#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A serial device opened for reading (termios). A numbered port gets 8 data bits, no parity, one stop bit
// at a chosen rate in raw mode and its own settings back at close; any other device keeps its settings.
class SerialPort {
public:
    enum class ReadResult { kData, kEndOfFile, kError };

    SerialPort() = default;
    ~SerialPort() { close(); }
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // The device of numbered port n (1 ... 15): /dev/ttyS(n - 1).
    static std::string deviceForPort(int32_t port);

    // Opens path read-only without making it the controlling terminal. Only terminal devices are
    // accepted (the path may come from the web interface). False with errorCode set on failure.
    bool open(const std::string& path, int& errorCode);
    // Saves the line settings and switches to raw 8N1 at baudRate (any rate the driver takes, by number
    // where termios has no constant for it); false when the settings cannot be read or a setting was
    // refused (raw mode is still set when only the rate was).
    bool configureNumberedPort(uint32_t baudRate);
    // A device that keeps its own line settings (rate, data bits, parity, stop bits) is still switched
    // to raw input without echo (a terminal would otherwise echo the sentences back to the receiver);
    // the settings are restored at close. False when they cannot be read.
    bool configureOwnLineSettings();
    // Waits up to timeoutMs for data and reads up to capacity bytes; kData with count 0 after a silent
    // wait. EOF means the device went away (hang-up or end of file).
    ReadResult read(uint8_t* buffer, size_t capacity, int timeoutMs, size_t& count, int& errorCode);
    // Restores saved settings, then closes. Harmless when closed.
    void close();

    bool isOpen() const { return fd >= 0; }

private:
    int fd = -1;
    bool savedValid = false;
    termios saved{};
};

}  // namespace platform
