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

// The code of a shared library, [begin, end) in this process (0, 0: not found, or not yet looked for): a
// print to standard error whose caller lies there is that library's. PortAudio prints some of its
// complaints straight to standard error; so do JACK's client library and the database library it keeps
// its metadata in (the database every one of its own, "BDB2034 unable to allocate memory for mutex" among
// them), in pieces (a prefix, the text, the line's end) through the C library's print functions.
struct CodeRange {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
};
constinit CodeRange portAudioCode;
constinit CodeRange jackCode;
constinit CodeRange databaseCode;

int findLibraryCode(dl_phdr_info* info, size_t, void*) {
    if (info->dlpi_name == nullptr) {
        return 0;
    }
    CodeRange* range = std::strstr(info->dlpi_name, "libportaudio") != nullptr ? &portAudioCode
                       : std::strstr(info->dlpi_name, "libjack.") != nullptr ? &jackCode
                       : std::strstr(info->dlpi_name, "libdb-") != nullptr   ? &databaseCode
                                                                             : nullptr;
    if (range == nullptr) {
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
    if (end != 0) {
        range->begin.store(begin, std::memory_order_relaxed);
        range->end.store(end, std::memory_order_release);
    }
    return 0;
}

bool within(const CodeRange& range, const void* caller) {
    const auto address = reinterpret_cast<uintptr_t>(caller);
    return address < range.end.load(std::memory_order_acquire) && address >= range.begin.load(std::memory_order_relaxed);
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

bool printedByPortAudio(const void* caller) { return within(portAudioCode, caller); }

bool printedByJack(const void* caller) { return within(jackCode, caller) || within(databaseCode, caller); }

// The line a thread of those libraries is printing, gathered until its end: no lock and no allocation, as
// on every way of a message here.
struct PendingLine {
    char text[SonmarixLogger::kRecordTextSize - 16];
    size_t used;
};
thread_local PendingLine pendingLine{};

void takeJackLine() {
    size_t end = pendingLine.used;
    while (end > 0 && (pendingLine.text[end - 1] == '\r' || pendingLine.text[end - 1] == ' ')) {
        --end;
    }
    pendingLine.text[end] = '\0';
    pendingLine.used = 0;
    if (end > 0) {
        takeMessage(Source::JackError, pendingLine.text);
    }
}

void gatherJackPrint(const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (data[i] == '\n') {
            takeJackLine();
        } else if (data[i] != '\0') {
            pendingLine.text[pendingLine.used++] = data[i];
            if (pendingLine.used + 1 >= sizeof pendingLine.text) {
                takeJackLine();
            }
        }
    }
}

void gatherJackPrint(const char* format, va_list arguments) {
    char text[SonmarixLogger::kRecordTextSize - 16];
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    if (length > 0) {
        gatherJackPrint(text, std::min(static_cast<size_t>(length), strnlen(text, sizeof text)));
    }
}

template <typename Function>
Function realFunction(std::atomic<Function>& held, const char* name) {
    Function function = held.load(std::memory_order_acquire);
    if (function == nullptr) {
        function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
        held.store(function, std::memory_order_release);
    }
    return function;
}

using CheckedVfprintfFunction = int (*)(FILE*, int, const char*, va_list);
using FputsFunction = int (*)(const char*, FILE*);
using FputcFunction = int (*)(int, FILE*);
using FwriteFunction = size_t (*)(const void*, size_t, size_t, FILE*);
constinit std::atomic<CheckedVfprintfFunction> realCheckedVfprintf{nullptr};
constinit std::atomic<FputsFunction> realFputs{nullptr};
constinit std::atomic<FputcFunction> realFputc{nullptr};
constinit std::atomic<FwriteFunction> realFwrite{nullptr};

}  // namespace

void routeMessages() {
    static std::atomic<bool> routedOnce{false};
    if (!routedOnce.exchange(true)) {
        (void)snd_lib_error_set_handler(&alsaError);
        (void)realVfprintf();
        (void)dl_iterate_phdr(&findLibraryCode, nullptr);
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

// The ways to standard error that JACK's client library and its database library take (as their build uses
// them): what their code prints there comes here, everything else goes on to the C library.
extern "C" int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list arguments) {
    if (stream == stderr && soundlibrary::printedByJack(__builtin_return_address(0))) {
        va_list copy;
        va_copy(copy, arguments);
        soundlibrary::gatherJackPrint(format, copy);
        va_end(copy);
        return 0;
    }
    if (const auto real = soundlibrary::realFunction(soundlibrary::realCheckedVfprintf, "__vfprintf_chk")) {
        return real(stream, flag, format, arguments);
    }
    return std::vfprintf(stream, format, arguments);
}

extern "C" int __fprintf_chk(FILE* stream, int flag, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = 0;
    if (stream == stderr && soundlibrary::printedByJack(__builtin_return_address(0))) {
        soundlibrary::gatherJackPrint(format, arguments);
    } else if (const auto real = soundlibrary::realFunction(soundlibrary::realCheckedVfprintf, "__vfprintf_chk")) {
        result = real(stream, flag, format, arguments);
    } else {
        result = std::vfprintf(stream, format, arguments);
    }
    va_end(arguments);
    return result;
}

extern "C" int fputs(const char* __restrict text, FILE* __restrict stream) {
    if (stream == stderr && soundlibrary::printedByJack(__builtin_return_address(0))) {
        soundlibrary::gatherJackPrint(text, std::strlen(text));
        return 1;
    }
    const auto real = soundlibrary::realFunction(soundlibrary::realFputs, "fputs");
    return real != nullptr ? real(text, stream) : EOF;
}

extern "C" int fputc(int character, FILE* stream) {
    if (stream == stderr && soundlibrary::printedByJack(__builtin_return_address(0))) {
        const char c = static_cast<char>(character);
        soundlibrary::gatherJackPrint(&c, 1);
        return static_cast<unsigned char>(character);
    }
    const auto real = soundlibrary::realFunction(soundlibrary::realFputc, "fputc");
    return real != nullptr ? real(character, stream) : EOF;
}

extern "C" size_t fwrite(const void* __restrict data, size_t size, size_t count, FILE* __restrict stream) {
    if (stream == stderr && soundlibrary::printedByJack(__builtin_return_address(0))) {
        soundlibrary::gatherJackPrint(static_cast<const char*>(data), size * count);
        return count;
    }
    const auto real = soundlibrary::realFunction(soundlibrary::realFwrite, "fwrite");
    return real != nullptr ? real(data, size, count, stream) : 0;
}
