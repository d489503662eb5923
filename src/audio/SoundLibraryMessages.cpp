#include "audio/SoundLibraryMessages.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <link.h>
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

// The code of PortAudio's shared library, [begin, end) in this process (0, 0: not found, or not yet
// looked for): a print to standard error whose caller lies there is PortAudio's.
constinit std::atomic<uintptr_t> portAudioCodeBegin{0};
constinit std::atomic<uintptr_t> portAudioCodeEnd{0};

int findPortAudioCode(dl_phdr_info* info, size_t, void*) {
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libportaudio") == nullptr) {
        return 0;
    }
    uintptr_t begin = UINTPTR_MAX;
    uintptr_t end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
            begin = std::min<uintptr_t>(begin, info->dlpi_addr + segment.p_vaddr);
            end = std::max<uintptr_t>(end, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
        }
    }
    if (end == 0) {
        return 0;
    }
    portAudioCodeBegin.store(begin, std::memory_order_relaxed);
    portAudioCodeEnd.store(end, std::memory_order_release);
    return 1;
}

using VfprintfFunction = int (*)(FILE*, const char*, va_list);

// The C library's vfprintf (or the one that a sanitizer runtime puts in front of it).
VfprintfFunction realVfprintf() {
    static constinit std::atomic<VfprintfFunction> real{nullptr};
    VfprintfFunction function = real.load(std::memory_order_acquire);
    if (function == nullptr) {
        function = reinterpret_cast<VfprintfFunction>(dlsym(RTLD_NEXT, "vfprintf"));
        real.store(function, std::memory_order_release);
    }
    return function;
}

bool printedByPortAudio(const void* caller) {
    const auto address = reinterpret_cast<uintptr_t>(caller);
    return address < portAudioCodeEnd.load(std::memory_order_acquire) &&
           address >= portAudioCodeBegin.load(std::memory_order_relaxed);
}

}  // namespace

void routeMessages() {
    static std::atomic<bool> routedOnce{false};
    if (!routedOnce.exchange(true)) {
        (void)snd_lib_error_set_handler(&alsaError);
        (void)realVfprintf();
        (void)dl_iterate_phdr(&findPortAudioCode, nullptr);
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
    const char* prefix = source == Source::AlsaError ? "" : source == Source::PortAudio ? "PortAudio: " : "JACK: ";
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

// PortAudio's prints (PaUtil_DebugPrint: a finished line, at times with arguments) reach standard error only
// through this; its callers include the sound callback's thread, so the message is formatted on the stack.
extern "C" int vfprintf(FILE* __restrict stream, const char* __restrict format, va_list arguments) {
    if (stream == stderr && soundlibrary::printedByPortAudio(__builtin_return_address(0))) {
        char text[SonmarixLogger::kRecordTextSize - 16];
        const int length = std::vsnprintf(text, sizeof text, format, arguments);
        size_t end = strnlen(text, sizeof text);
        while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) {
            text[--end] = '\0';
        }
        if (end > 0) {
            soundlibrary::takeMessage(soundlibrary::Source::PortAudio, text);
        }
        return length;
    }
    if (const soundlibrary::VfprintfFunction real = soundlibrary::realVfprintf()) {
        return real(stream, format, arguments);
    }
    // No C library function found (never on a system this runs on): printed through a buffer instead.
    char text[4096];
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    (void)std::fputs(text, stream);
    return length;
}
