/*
 * Process-wide steps that share state only through atomics. CPU detection works on the query it is
 * handed, so it can run on made-up register values; it returns its result and leaves the two flags
 * for the caller to set. The other steps probe the system and PortAudio and keep a start count
 * that several threads may change.
 */
#include "app/ProcessSetup.h"

#include <cpuid.h>
#include <dlfcn.h>
#include <sys/utsname.h>

#include <cstdio>

namespace sonmarix {

std::atomic<bool> cpuUseAvx2{false};
std::atomic<bool> cpuUseSse2{false};

namespace {

constexpr uint32_t kLeaf1EdxSse2 = 1u << 26;
constexpr uint32_t kLeaf7EbxAvx2 = 1u << 5;

std::atomic<int> socketStarts{0};

// PortAudio's print function type: a printf-like text without arguments.
using PaPrintFunction = void (*)(const char*);
using PaSetPrintFunction = void (*)(PaPrintFunction);

// PortAudio keeps the pointer it is given, so this is a plain function without state that lasts as
// long as the process.
void printNothing(const char*) {}

}  // namespace

CpuidRegisters readCpuid(uint32_t leaf, uint32_t subleaf) {
    CpuidRegisters r;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid_count(leaf, subleaf, eax, ebx, ecx, edx);
    r.eax = eax;
    r.ebx = ebx;
    r.ecx = ecx;
    r.edx = edx;
    return r;
}

VectorSupport detectVectorSupport(const CpuidQuery& cpuid, bool osSupportsAvx) {
    const uint32_t maxLeaf = cpuid(0, 0).eax;
    bool sse2 = false;
    bool avx2 = false;
    if (maxLeaf >= 1) {
        sse2 = (cpuid(1, 0).edx & kLeaf1EdxSse2) != 0;
    }
    if (maxLeaf >= 7) {
        avx2 = (cpuid(7, 0).ebx & kLeaf7EbxAvx2) != 0;
    }
    VectorSupport support;
    // The CPUID bit speaks for the processor only; without the system's support for the wide
    // registers, AVX2 instructions would fault.
    support.useAvx2 = avx2 && osSupportsAvx;
    support.useSse2 = sse2;
    return support;
}

void checkOperatingSystem(const std::function<bool()>& systemQueryFails) {
    bool failed = false;
    if (systemQueryFails) {
        failed = systemQueryFails();
    } else {
        utsname name{};
        failed = uname(&name) != 0;
    }
    if (failed) {
        std::fputs("Error Detecting Operating System.\n", stdout);
        std::fputs("Defaulting to 32-bit OS.\n\n", stdout);
        std::fflush(stdout);
    }
}

bool silencePortAudioDiagnostics() {
    // Debian's shared library keeps the setter internal while the static one exports it, so it is looked
    // up at run time instead of being linked by name.
    void* symbol = dlsym(RTLD_DEFAULT, "PaUtil_SetDebugPrintFunction");
    if (symbol == nullptr) {
        return false;
    }
    reinterpret_cast<PaSetPrintFunction>(symbol)(&printNothing);
    return true;
}

int socketStartup() { return socketStarts.fetch_add(1) + 1; }

int socketCleanup() {
    // A failed exchange reloads count, so the zero test runs again on the fresh value. With two
    // clean-ups racing at 1, one stores 0 and the other sees 0 and leaves it.
    int count = socketStarts.load();
    while (count > 0 && !socketStarts.compare_exchange_weak(count, count - 1)) {
    }
    return count > 0 ? count - 1 : 0;
}

int socketStartupCount() { return socketStarts.load(); }

}  // namespace sonmarix
