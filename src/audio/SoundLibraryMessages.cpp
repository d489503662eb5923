#include "audio/SoundLibraryMessages.h"

#include <alsa/asoundlib.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "log/Logger.h"
#include "log/RepeatSummary.h"

// From JACK's client library (jack/jack.h, which cannot share a translation unit with the stand-ins of
// PortaudioWrapper.cpp for some of its functions).
extern "C" {
void jack_set_error_function(void (*function)(const char*));
void jack_set_info_function(void (*function)(const char*));
}

namespace soundlibrary {

namespace {

// Plain atomics, constant-initialised: a library may call in before any constructor of this program has
// run and after every destructor.
constinit std::atomic<SonmarixLogger::Logger*> target{nullptr};
// Messages on their way to the target. setLogger waits until none is, so that a logger it replaced is not
// reached any more.
constinit std::atomic<int32_t> passing{0};
constinit std::atomic<void (*)()> passingHook{nullptr};

// The kinds said so far (0: a free slot). A kind, once said, stays said: the messages of a missing card
// or server come again at every listing of the devices, hours long. Beyond the table's size every new
// kind counts as said; the libraries know a few dozen kinds of complaint about missing devices.
constexpr int kKindSlots = 256;
constinit std::atomic<uint64_t> saidKinds[kKindSlots]{};

// True for the first message of its kind.
bool firstOfKind(int32_t level, std::string_view text) {
    uint64_t kind = SonmarixLogger::logKind(level, text);
    kind = kind == 0 ? 1 : kind;
    for (std::atomic<uint64_t>& slot : saidKinds) {
        uint64_t held = slot.load(std::memory_order_acquire);
        if (held == 0 && slot.compare_exchange_strong(held, kind, std::memory_order_acq_rel)) {
            return true;
        }
        if (held == kind) {
            return false;
        }
    }
    return false;
}

void writeToStandardError(const char* text) {
    iovec parts[2] = {{const_cast<char*>(text), std::strlen(text)}, {const_cast<char*>("\n"), 1}};
    (void)writev(STDERR_FILENO, parts, 2);
}

void alsaError(const char* file, int line, const char* function, int error, const char* format, ...) {
    char message[400];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format != nullptr ? format : "", arguments);
    va_end(arguments);
    // As ALSA's own handler prints it.
    char text[SonmarixLogger::kRecordTextSize - 2];
    if (error != 0) {
        std::snprintf(text, sizeof text, "ALSA lib %s:%d:(%s) %s: %s", file != nullptr ? file : "?", line,
                      function != nullptr ? function : "?", message, snd_strerror(error));
    } else {
        std::snprintf(text, sizeof text, "ALSA lib %s:%d:(%s) %s", file != nullptr ? file : "?", line,
                      function != nullptr ? function : "?", message);
    }
    takeMessage(Source::AlsaError, text);
}

void jackError(const char* message) { takeMessage(Source::JackError, message); }
void jackInfo(const char* message) { takeMessage(Source::JackInfo, message); }

}  // namespace

void routeMessages() {
    static std::atomic<bool> alsaRouted{false};
    if (!alsaRouted.exchange(true)) {
        (void)snd_lib_error_set_handler(&alsaError);
    }
    jack_set_error_function(&jackError);
    jack_set_info_function(&jackInfo);
}

namespace {

// A message that took the previous logger has counted itself in before it looked (both in one total
// order): once none is counted, none holds that logger. Passing one never blocks, so this is short.
void waitUntilNoneIsPassing() {
    while (passing.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// The logger messages go to now, held for as long as this lives: setLogger and a logger that goes wait
// until it is let go. Null when there is none.
class HeldLogger {
public:
    HeldLogger() {
        passing.fetch_add(1, std::memory_order_seq_cst);
        logger = target.load(std::memory_order_seq_cst);
        if (logger == nullptr) {
            passing.fetch_sub(1, std::memory_order_seq_cst);
        }
    }
    ~HeldLogger() {
        if (logger != nullptr) {
            passing.fetch_sub(1, std::memory_order_seq_cst);
        }
    }
    HeldLogger(const HeldLogger&) = delete;
    HeldLogger& operator=(const HeldLogger&) = delete;

    SonmarixLogger::Logger* operator->() const { return logger; }
    explicit operator bool() const { return logger != nullptr; }

private:
    SonmarixLogger::Logger* logger;
};

// The logger goes while it is still the one set (its owner left without taking it back).
void letGoOfGoneLogger(SonmarixLogger::Logger* gone) {
    SonmarixLogger::Logger* expected = gone;
    if (target.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst)) {
        waitUntilNoneIsPassing();
    }
}

}  // namespace

void setLogger(SonmarixLogger::Logger* logger) {
    if (logger != nullptr) {
        static const bool watched = [] {
            SonmarixLogger::setLoggerGoneHook(&letGoOfGoneLogger);
            return true;
        }();
        (void)watched;
    }
    target.store(logger, std::memory_order_seq_cst);
    waitUntilNoneIsPassing();
}

void takeMessage(Source source, const char* text) {
    if (text == nullptr) {
        return;
    }
    const HeldLogger logger;
    if (!logger) {
        writeToStandardError(text);
        return;
    }
    if (void (*hook)() = passingHook.load(std::memory_order_relaxed)) {
        hook();
    }
    const int32_t level = source == Source::JackInfo ? SonmarixLogger::kInfo : SonmarixLogger::kWarning;
    const char* prefix = source == Source::AlsaError ? "" : "JACK: ";
    const bool first = firstOfKind(level, text);
    logger->log(1, first ? level : SonmarixLogger::kDebug, "{}{}", prefix, text);
}

void forgetKinds() {
    for (std::atomic<uint64_t>& slot : saidKinds) {
        slot.store(0, std::memory_order_relaxed);
    }
}

void setPassingHook(void (*hook)()) { passingHook.store(hook); }

}  // namespace soundlibrary
