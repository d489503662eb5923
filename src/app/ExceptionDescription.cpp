#include "app/ExceptionDescription.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>

#include "BuildInfo.h"

namespace sonmarix {

char lastErrorText[kLastErrorTextSize] = {};

namespace {

constexpr size_t kModuleNameSize = 260;
constexpr size_t kThreadNameSize = 64;
// Room the description gets in lastErrorText: 1,022 characters and the terminator.
constexpr size_t kDescriptionRoom = kLastErrorTextSize - 1;

// Page-fault error code bits the kernel reports with SIGSEGV.
constexpr uint64_t kFaultWrite = 1u << 1;
constexpr uint64_t kFaultInstructionFetch = 1u << 4;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// Initial-exec, so that a fault handler reaches it without the dynamic loader.
__attribute__((tls_model("initial-exec"))) thread_local char threadName[kThreadNameSize] = {};

std::atomic<bool> lastErrorTextBusy{false};

// A bounded text builder: no allocation, no stdio, nothing a fault handler may not call.
class SafeText {
public:
    SafeText(char* out, size_t size) : out(out), room(size > 0 ? size - 1 : 0) {
        if (size > 0) {
            out[0] = '\0';
        }
    }

    void put(char c) {
        if (length < room) {
            out[length++] = c;
            out[length] = '\0';
        }
    }
    void text(const char* s) {
        for (; s != nullptr && *s != '\0'; ++s) {
            put(*s);
        }
    }
    void hex(uint64_t value) {
        char digits[16];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        while (n > 0) {
            put(digits[--n]);
        }
    }
    void decimal(int64_t value) {
        uint64_t magnitude = static_cast<uint64_t>(value);
        if (value < 0) {
            put('-');
            magnitude = ~magnitude + 1;
        }
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        while (n > 0) {
            put(digits[--n]);
        }
    }
    size_t size() const { return length; }

private:
    char* out;
    size_t room;
    size_t length = 0;
};

struct SafeArg {
    const char* text = nullptr;
    uint64_t number = 0;

    SafeArg(const char* t) : text(t) {}  // NOLINT: implicit by design, like printf's arguments
    SafeArg(uint64_t n) : number(n) {}   // NOLINT
};

// printf for the four conversions the descriptions use: %s, %x (32 bits), %llx and %lld.
void formatSafe(SafeText& out, const char* format, std::initializer_list<SafeArg> args) {
    const SafeArg* arg = args.begin();
    const SafeArg* end = args.end();
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f != '%') {
            out.put(*f);
            continue;
        }
        ++f;
        const bool wide = f[0] == 'l' && f[1] == 'l';
        if (wide) {
            f += 2;
        }
        if (*f == '%') {
            out.put('%');
            continue;
        }
        if (arg == end || *f == '\0') {
            return;
        }
        switch (*f) {
        case 's':
            out.text(arg->text);
            break;
        case 'x':
            out.hex(wide ? arg->number : (arg->number & 0xFFFFFFFFu));
            break;
        case 'd':
            out.decimal(static_cast<int64_t>(arg->number));
            break;
        default:
            break;
        }
        ++arg;
    }
}

void copyText(char* out, size_t size, const char* text) {
    SafeText t(out, size);
    t.text(text);
}

// Reads a hexadecimal number at *p and moves past it.
uint64_t readHex(const char*& p, const char* end) {
    uint64_t value = 0;
    for (; p < end; ++p) {
        const char c = *p;
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            break;
        }
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    return value;
}

enum class MapMatch { NoMatch, Module, Anonymous };

// One line of /proc/self/maps: "start-end perms offset device inode   path".
MapMatch matchMapLine(const char* line, size_t length, uint64_t address, char* out, size_t size) {
    const char* p = line;
    const char* end = line + length;
    const uint64_t start = readHex(p, end);
    if (p >= end || *p != '-') {
        return MapMatch::NoMatch;
    }
    ++p;
    const uint64_t stop = readHex(p, end);
    if (address < start || address >= stop) {
        return MapMatch::NoMatch;
    }
    for (int field = 0; field < 4; ++field) {  // perms, offset, device, inode
        while (p < end && *p == ' ') {
            ++p;
        }
        while (p < end && *p != ' ') {
            ++p;
        }
    }
    while (p < end && *p == ' ') {
        ++p;
    }
    if (p >= end || *p != '/') {
        return MapMatch::Anonymous;
    }
    SafeText t(out, size);
    for (; p < end; ++p) {
        t.put(*p);
    }
    return MapMatch::Module;
}

MapMatch findMapping(uint64_t address, char* out, size_t size) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return MapMatch::NoMatch;
    }
    char chunk[1024];
    char line[4352];
    size_t lineLength = 0;
    bool lineTooLong = false;
    MapMatch match = MapMatch::NoMatch;
    while (match == MapMatch::NoMatch) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (lineLength > 0 && !lineTooLong) {
                match = matchMapLine(line, lineLength, address, out, size);
            }
            break;
        }
        for (ssize_t i = 0; i < n && match == MapMatch::NoMatch; ++i) {
            if (chunk[i] == '\n') {
                if (!lineTooLong) {
                    match = matchMapLine(line, lineLength, address, out, size);
                }
                lineLength = 0;
                lineTooLong = false;
            } else if (lineLength < sizeof line) {
                line[lineLength++] = chunk[i];
            } else {
                lineTooLong = true;
            }
        }
    }
    close(fd);
    return match;
}

void writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

void onFault(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    ExceptionInfo e;
    e.code = static_cast<uint32_t>(signal);
    e.address = reinterpret_cast<uintptr_t>(info->si_addr);
    uint64_t faultCode = 0;
    if (context != nullptr) {
        const mcontext_t& registers = static_cast<ucontext_t*>(context)->uc_mcontext;
        e.address = static_cast<uint64_t>(registers.gregs[REG_RIP]);
        faultCode = static_cast<uint64_t>(registers.gregs[REG_ERR]);
    }
    if (signal == SIGSEGV || signal == SIGBUS) {
        e.kind = ExceptionKind::AccessViolation;
        e.accessAddress = reinterpret_cast<uintptr_t>(info->si_addr);
        e.accessKind = (faultCode & kFaultInstructionFetch) != 0 ? 8 : (faultCode & kFaultWrite) != 0 ? 1 : 0;
    }
    char systemName[17] = {};
    const char* name = threadName;
    if (name[0] == '\0') {
        prctl(PR_GET_NAME, systemName, 0, 0, 0);
        name = systemName;
    }
    describeException(name, e);

    // The default action follows: the signal, blocked while this handler runs, is taken on return.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
    errno = savedErrno;
}

}  // namespace

void clearLastErrorText() {
    for (char& c : lastErrorText) {
        c = '\0';
    }
}

size_t formatExceptionDescription(char* out, size_t size, const char* threadName, const ExceptionInfo& info,
                                  const char* moduleName, uint64_t referenceAddress) {
    SafeText text(out, size);
    const char* name = threadName != nullptr ? threadName : "";
    const char* module = moduleName != nullptr ? moduleName : "-\n";
    switch (info.kind) {
    case ExceptionKind::AccessViolation:
        formatSafe(text,
                   "%s\n(Exception 0x%x at address 0x%llx of %s, read/write=%lld, r/w location=0x%llx)\n"
                   "Offset-info: 0x%llx, version %s.\n",
                   {name, uint64_t{info.code}, info.address, module, info.accessKind, info.accessAddress,
                    referenceAddress, kVersionText});
        break;
    case ExceptionKind::ModuleNotFound:
        formatSafe(text,
                   "%s:\nRequired DLL file not found. Some functions will not work properly.\n"
                   "Address 0x%llx of %s).\nOffset-info: 0x%llx, version %s.\n",
                   {name, info.address, module, referenceAddress, kVersionText});
        break;
    case ExceptionKind::ModuleVersionMismatch:
        formatSafe(text,
                   "%s:\nDLL version mismatch (an unexpected DLL version was found).\n"
                   "Address 0x%llx of %s).\nOffset-info: 0x%llx, version %s.\n",
                   {name, info.address, module, referenceAddress, kVersionText});
        break;
    case ExceptionKind::Other:
        formatSafe(text, "%s\n(Exception 0x%x at address 0x%llx of %s)\nOffset-info: 0x%llx, version %s.\n",
                   {name, uint64_t{info.code}, info.address, module, referenceAddress, kVersionText});
        break;
    }
    return text.size();
}

bool moduleNameForAddress(uint64_t address, char* out, size_t size) {
    if (findMapping(address, out, size) == MapMatch::Module) {
        return true;
    }
    if (size > 1) {
        const ssize_t n = readlink("/proc/self/exe", out, size - 1);
        if (n > 0) {
            out[n] = '\0';
            return true;
        }
    }
    copyText(out, size, "-\n");
    return false;
}

uint64_t exceptionReferenceAddress() { return reinterpret_cast<uintptr_t>(&describeException); }

int describeException(const char* threadName, const ExceptionInfo& info) {
    char module[kModuleNameSize];
    moduleNameForAddress(info.address, module, sizeof module);
    // One byte more than the description's room, for the line break that ends the write.
    char text[kDescriptionRoom + 1];
    const size_t length =
        formatExceptionDescription(text, kDescriptionRoom, threadName, info, module, exceptionReferenceAddress());
    if (!lastErrorTextBusy.exchange(true, std::memory_order_acquire)) {
        for (size_t i = 0; i < kLastErrorTextSize; ++i) {
            lastErrorText[i] = i < length ? text[i] : '\0';
        }
        lastErrorTextBusy.store(false, std::memory_order_release);
    }
    text[length] = '\n';
    writeAll(STDERR_FILENO, text, length + 1);
    return 1;
}

bool installExceptionDescription() {
    bool ok = true;
    for (const int signal : kFaultSignals) {
        struct sigaction action {};
        action.sa_sigaction = &onFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ok = sigaction(signal, &action, nullptr) == 0 && ok;
    }
    return ok;
}

void setExceptionThreadName(const char* name) {
    copyText(threadName, kThreadNameSize, name);
}

}  // namespace sonmarix
