/*
 * Checks small platform helpers: processor detection, the denormal mode, error texts, address
 * parsing and the path of the running program. Tables of cases feed the functions whose result
 * depends on their arguments alone, while per-thread state is tested by starting a second thread
 * and joining it before its results are read. Where the machine decides the answer, as for AVX,
 * the expected value comes from the compiler runtime and not from a constant.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <xmmintrin.h>

#include <gtest/gtest.h>

#include "platform/Cpu.h"
#include "platform/SystemHelpers.h"

namespace platform {
namespace {

constexpr uint32_t kOsxsave = 1u << 27;
constexpr uint32_t kAvx = 1u << 28;

TEST(CpuTest, AvxNeedsProcessorAndOperatingSystemSupport) {
    struct Case {
        uint32_t ecx;
        uint64_t xcr0;
        int expected;
    };
    // AVX counts only when both ecx bits are set and xcr0 has bits 1 and 2, the SSE and YMM state.
    // 0xE7 & 0x6 is 0x6 and passes; 0x3 & 0x6 is 0x2 and 0x5 & 0x6 is 0x4, so both fail.
    const Case cases[] = {
        {kOsxsave | kAvx, 0x7, 1},
        {kOsxsave | kAvx | 0x1, 0x6, 1},
        {kOsxsave | kAvx, 0xE7, 1},  // more state enabled (AVX-512) still counts
        {kOsxsave | kAvx, 0x3, 0},   // AVX present, YMM state not saved by the system
        {kOsxsave | kAvx, 0x5, 0},
        {kOsxsave | kAvx, 0x0, 0},
        {kAvx, 0x7, 0},  // the system has not enabled XSAVE
        {kOsxsave, 0x7, 0},
        {0, 0x7, 0},
        {0xFFFFFFFFu & ~kAvx, 0xFF, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cpuHasAvxFrom(c.ecx, c.xcr0), c.expected) << std::hex << c.ecx << " " << c.xcr0;
    }
}

TEST(CpuTest, DetectionAgreesWithTheCompilerRuntime) {
    __builtin_cpu_init();
    EXPECT_EQ(cpuHasAvx(), __builtin_cpu_supports("avx") ? 1 : 0);
    EXPECT_EQ(cpuHasAvx2(), __builtin_cpu_supports("avx2") != 0);
    if (cpuHasAvx2()) {
        EXPECT_EQ(cpuHasAvx(), 1);
    }
}

TEST(CpuTest, FlushToZeroAppliesToTheCallingThread) {
    bool defaultBefore = false;
    unsigned csr = 0;
    float product = -1.0f;
    float denormalTimesOne = -1.0f;
    // The mode lives in the thread's own MXCSR register, so a separate thread can change it
    // without altering float results in later tests. 0x8040 is flush-to-zero (0x8000) plus
    // denormals-are-zero (0x40).
    std::thread t([&] {
        defaultBefore = (_mm_getcsr() & 0x8040u) == 0;
        enableFlushToZero();
        csr = _mm_getcsr();
        // volatile keeps the compiler from working out the products at build time, when the MXCSR
        // setting would have no effect.
        volatile float tiny = 1e-30f;
        volatile float small = 1e-10f;
        product = tiny * small;  // 1e-40 is denormal: flushed to zero
        volatile float denormal = 1e-40f;
        volatile float one = 1.0f;
        denormalTimesOne = denormal * one;  // a denormal input reads as zero
    });
    t.join();
    EXPECT_TRUE(defaultBefore);
    EXPECT_EQ(csr & 0x8040u, 0x8040u);
    EXPECT_EQ(product, 0.0f);
    EXPECT_EQ(denormalTimesOne, 0.0f);
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0u) << "another thread's setting must not leak here";
}

TEST(SystemHelpersTest, TrailingLineEndsAreRemoved) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"The system cannot find the file specified.\r\n", "The system cannot find the file specified."},
        {"\r\n", ""},
        {"\n\r\n\r", ""},
        {"line one\r\nline two\n", "line one\r\nline two"},
        {"no line end", "no line end"},
        {"", ""},
        {"ends with space \n", "ends with space "},
    };
    for (const Case& c : cases) {
        char buffer[64];
        // The trim works in place, so the literal is copied first. The longest text takes 45 bytes
        // with its terminator; a case beyond 64 needs a bigger buffer.
        std::strcpy(buffer, c.text);
        trimTrailingLineEnds(buffer);
        EXPECT_STREQ(buffer, c.expected);
    }
}

TEST(SystemHelpersTest, ErrorTextIsTheSystemMessageInAThreadOwnBuffer) {
    const char* text = systemErrorText(ENOENT);
    EXPECT_STREQ(text, "No such file or directory");
    EXPECT_STREQ(systemErrorText(EADDRINUSE), "Address already in use");
    EXPECT_STREQ(systemErrorText(987654), "Unknown error 987654");
    EXPECT_EQ(systemErrorText(EACCES), text) << "one buffer per thread";

    const char* otherThreads = nullptr;
    std::string otherText;
    std::thread t([&] {
        otherThreads = systemErrorText(EPIPE);
        // Copied inside the thread, because its buffer may be gone once the thread ends; after the
        // join only the address is compared.
        otherText = otherThreads;
    });
    t.join();
    EXPECT_NE(otherThreads, text);
    EXPECT_EQ(otherText, "Broken pipe");
    EXPECT_STREQ(text, "Permission denied");
}

TEST(SystemHelpersTest, ParseInetAddress) {
    struct Case {
        const char* text;
        int result;
        uint8_t bytes[4];
    };
    // Both strings must outlive the table, which keeps only their c_str() pointers.
    const std::string longValid = "10.0.0.1" + std::string(70, ' ');
    const std::string longJunk(80, '1');
    const Case cases[] = {
        {"192.168.1.10", 1, {192, 168, 1, 10}},
        {"0.0.0.0", 1, {0, 0, 0, 0}},
        {"255.255.255.255", 1, {255, 255, 255, 255}},
        {"127.0.0.1", 1, {127, 0, 0, 1}},
        {"300.1.1.1", 0, {}},
        {"", 0, {}},
        {"1.2.3", 0, {}},
        {"1.2.3.4.5", 0, {}},
        {" 1.2.3.4", 0, {}},
        {"1.2.3.4 ", 0, {}},
        {"::1", 0, {}},
        {"host.example", 0, {}},
        {longValid.c_str(), 0, {}},
        {longJunk.c_str(), 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Marker bytes show that a refused address leaves the output untouched, so a caller's
        // earlier address survives a failed parse.
        uint8_t out[4] = {0xAA, 0xBB, 0xCC, 0xDD};
        EXPECT_EQ(parseInetAddress(c.text, out), c.result);
        if (c.result == 1) {
            EXPECT_EQ(std::memcmp(out, c.bytes, 4), 0);
        } else {
            EXPECT_EQ(out[0], 0xAA);
            EXPECT_EQ(out[1], 0xBB);
            EXPECT_EQ(out[2], 0xCC);
            EXPECT_EQ(out[3], 0xDD);
        }
    }
    uint8_t out[4] = {1, 2, 3, 4};
    EXPECT_EQ(parseInetAddress(nullptr, out), 0);
    EXPECT_EQ(out[0], 1);
}

TEST(SystemHelpersTest, ModulePathNamesThisExecutable) {
    const std::string path = modulePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // Tied to the name of the test executable: renaming it breaks this check.
    EXPECT_TRUE(path.ends_with("/test_platform")) << path;
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0);
}

}  // namespace
}  // namespace platform
