/*
 * Checks the text that describes an exception, first by calling the formatter, the module lookup
 * and describeException directly, then by letting a child process die of a real signal. The direct
 * tests compare whole strings built from fixed inputs. The death tests match regular expressions
 * against the child's stderr, since code addresses differ from run to run, and also require that
 * the signal itself ends the process.
 */
#include "app/ExceptionDescription.h"

#include <gtest/gtest.h>

#include <gnu/libc-version.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "BuildInfo.h"
#include "platform/Threads.h"

namespace {

using sonmarix::ExceptionInfo;
using sonmarix::ExceptionKind;

std::string format(const char* thread, const ExceptionInfo& info, const char* module, uint64_t reference,
                   size_t size = 1023) {
    // The '#' filling proves that the terminator at n was written by the formatter and is not left
    // over from the buffer.
    std::string out(size, '#');
    const size_t n = sonmarix::formatExceptionDescription(out.data(), size, thread, info, module, reference);
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(std::strlen(out.c_str()), n);
    return out.substr(0, n);
}

TEST(ExceptionDescription, FormatsEachKind) {
    const std::string v = sonmarix::kVersionText;
    ExceptionInfo read;
    read.kind = ExceptionKind::AccessViolation;
    read.code = 11;
    read.address = 0x55d0c0ffee12ULL;
    read.accessKind = 0;
    read.accessAddress = 0;
    EXPECT_EQ(format("HTTP Worker", read, "/usr/bin/sonmarix-decoder", 0x55d0c0000abcULL),
              "HTTP Worker\n(Exception 0xb at address 0x55d0c0ffee12 of /usr/bin/sonmarix-decoder, read/write=0, "
              "r/w location=0x0)\nOffset-info: 0x55d0c0000abc, version " + v + ".\n");

    // The copy keeps kind, code and address, so only the access part of the expected text changes.
    // The location, 16 below 2^64, must print as unsigned with all 16 digits.
    ExceptionInfo write = read;
    write.accessKind = 1;
    write.accessAddress = 0xFFFFFFFFFFFFFFF0ULL;
    EXPECT_EQ(format("HTTP Server", write, "m", 1),
              "HTTP Server\n(Exception 0xb at address 0x55d0c0ffee12 of m, read/write=1, r/w location=0xfffffffffffffff0)"
              "\nOffset-info: 0x1, version " + v + ".\n");

    // kind stays at its default here, and the expected text then has no read/write part. The
    // newline in the module name passes through unchanged.
    ExceptionInfo other;
    other.code = 0xC0000094u;
    other.address = 0x401000;
    EXPECT_EQ(format("HTTP AutoSave", other, "-\n", 0x400000),
              "HTTP AutoSave\n(Exception 0xc0000094 at address 0x401000 of -\n)\nOffset-info: 0x400000, version " + v +
                  ".\n");

    // For the two module kinds a fixed sentence replaces the exception code, so code is left
    // unset.
    ExceptionInfo missing;
    missing.kind = ExceptionKind::ModuleNotFound;
    missing.address = 0x10;
    EXPECT_EQ(format("T", missing, "lib", 0x20),
              "T:\nRequired DLL file not found. Some functions will not work properly.\nAddress 0x10 of lib).\n"
              "Offset-info: 0x20, version " + v + ".\n");
    missing.kind = ExceptionKind::ModuleVersionMismatch;
    EXPECT_EQ(format("T", missing, "lib", 0x20),
              "T:\nDLL version mismatch (an unexpected DLL version was found).\nAddress 0x10 of lib).\n"
              "Offset-info: 0x20, version " + v + ".\n");
}

TEST(ExceptionDescription, LongDescriptionIsCutToItsRoom) {
    const std::string module(2000, 'm');
    ExceptionInfo info;
    const std::string text = format("t", info, module.c_str(), 0, 1023);
    // A room of 1023 holds 1022 characters and the terminator; the returned length counts the
    // characters written, not those wanted.
    EXPECT_EQ(text.size(), 1022u);
    EXPECT_EQ(text.substr(0, 2), "t\n");
}

TEST(ExceptionDescription, ModuleIsTheMappedFileOrTheExecutable) {
    char name[260];
    ASSERT_TRUE(sonmarix::moduleNameForAddress(reinterpret_cast<uintptr_t>(&gnu_get_libc_version), name, sizeof name));
    EXPECT_NE(std::string(name).find("libc"), std::string::npos) << name;

    // readlink writes no terminator, so the zeroed array and the byte held back supply it.
    char exe[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    ASSERT_TRUE(sonmarix::moduleNameForAddress(sonmarix::exceptionReferenceAddress(), name, sizeof name));
    EXPECT_STREQ(name, exe);

    // No module is mapped at a stack address: the executable stands in.
    int local = 0;
    ASSERT_TRUE(sonmarix::moduleNameForAddress(reinterpret_cast<uintptr_t>(&local), name, sizeof name));
    EXPECT_STREQ(name, exe);

    // A name too long for the buffer is cut and still counts as success: 8 bytes take the first 7
    // characters and the terminator.
    char small[8];
    ASSERT_TRUE(sonmarix::moduleNameForAddress(sonmarix::exceptionReferenceAddress(), small, sizeof small));
    EXPECT_EQ(std::string(small), std::string(exe).substr(0, 7));
}

TEST(ExceptionDescription, DescribeFillsLastErrorText) {
    // The last error text outlives a single call, so it is emptied first to show that
    // describeException filled it.
    sonmarix::clearLastErrorText();
    ExceptionInfo info;
    info.code = 4;
    info.address = sonmarix::exceptionReferenceAddress();
    testing::internal::CaptureStderr();
    EXPECT_EQ(sonmarix::describeException("Worker", info), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string text = sonmarix::lastErrorText;
    EXPECT_EQ(text.rfind("Worker\n(Exception 0x4 at address 0x", 0), 0u) << text;
    // stderr gets one newline more than the stored text, which is why tail() ends in two.
    EXPECT_EQ(err, text + "\n");
}

// Runs in the death test's child: the handler is installed there only.
[[noreturn]] void faultInThread(const char* name, bool viaSystemName, void (*fault)()) {
    sonmarix::installExceptionDescription();
    // The name is set on the thread that faults, just before the fault. Capturing by reference is
    // sound because join comes before the return.
    std::thread t([&] {
        if (viaSystemName) {
            platform::setCurrentThreadName(name);
        } else {
            sonmarix::setExceptionThreadName(name);
        }
        fault();
    });
    t.join();
    // Reached only if the fault did not kill the process; exit code 0 then fails the
    // KilledBySignal check.
    std::_Exit(0);
}

// The sanitizer's own null check would report the read before the processor faults.
__attribute__((no_sanitize_undefined)) void readNull() {
    volatile int* p = nullptr;
    (void)*p;
}

void writeLowAddress() {
    volatile uintptr_t address = 0x10;  // read at run time, so the compiler sees no fixed bad address
    *reinterpret_cast<volatile int*>(address) = 1;
}

// raise signals the calling thread, so the description carries that thread's name.
void raiseFpe() { raise(SIGFPE); }

class ExceptionDeathTest : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary afresh for the child instead of continuing from a
    // bare fork.
    ExceptionDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

const std::string kHex = "0x[0-9a-f]+";

std::string tail() { return "\nOffset-info: " + kHex + ", version " + std::string(sonmarix::kVersionText) + "\\.\n\n"; }

TEST_F(ExceptionDeathTest, AccessViolationNamesTheThreadAndTheAccess) {
    // SIGSEGV is 11, printed as 0xb; the module must be an absolute path.
    EXPECT_EXIT(faultInThread("HTTP Worker", false, &readNull), testing::KilledBySignal(SIGSEGV),
                "HTTP Worker\n\\(Exception 0xb at address " + kHex + " of /[^\n]*, read/write=0, r/w location=0x0\\)" +
                    tail());
    EXPECT_EXIT(faultInThread("HTTP Server", false, &writeLowAddress), testing::KilledBySignal(SIGSEGV),
                "HTTP Server\n\\(Exception 0xb at address " + kHex + " of /[^\n]*, read/write=1, r/w location=0x10\\)" +
                    tail());
}

TEST_F(ExceptionDeathTest, OtherSignalsUseTheShortFormAndTheSystemThreadName) {
    EXPECT_EXIT(faultInThread("Decoder 2", true, &raiseFpe), testing::KilledBySignal(SIGFPE),
                "Decoder 2\n\\(Exception 0x8 at address " + kHex + " of /[^\n]*\\)" + tail());
}

}  // namespace
