/*
 * Gathers small, independent wrappers around system calls for error texts, IPv4 parsing, the
 * executable's path and symbolic links. Apart from the per-thread buffer of systemErrorText() they
 * keep no state between calls. System failures come back as values: 0, an empty string or the last
 * path reached.
 */
#include "platform/SystemHelpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace platform {

namespace {

constexpr size_t kErrorTextSize = 256;
constexpr size_t kAddressTextSize = 66;

// strerror_r comes in two forms depending on the feature macros; both are handled so the text always
// ends up in the caller's buffer.
[[maybe_unused]] const char* errorTextOf(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* errorTextOf(const char* text, const char* /*buffer*/) { return text; }

}  // namespace

void trimTrailingLineEnds(char* text) {
    if (text == nullptr) {
        return;
    }
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
        text[--length] = '\0';
    }
}

const char* systemErrorText(int code) {
    thread_local char buffer[kErrorTextSize];
    char scratch[kErrorTextSize] = {};
    // The return type of strerror_r picks the matching errorTextOf(). The GNU form may return a
    // constant text and leave scratch alone, so the text is copied from the returned pointer.
    const char* text = errorTextOf(strerror_r(code, scratch, sizeof(scratch) - 1), scratch);
    if (text == nullptr) {
        std::snprintf(buffer, sizeof(buffer), "Unknown error %d", code);
    } else {
        std::snprintf(buffer, sizeof(buffer), "%s", text);
    }
    buffer[kErrorTextSize - 1] = '\0';
    trimTrailingLineEnds(buffer);
    return buffer;
}

int parseInetAddress(const char* text, uint8_t out[4]) {
    if (text == nullptr || out == nullptr) {
        return 0;
    }
    char cut[kAddressTextSize] = {};
    // strncpy() writes no terminator when the text has 66 characters or more, hence the explicit
    // one after it.
    std::strncpy(cut, text, kAddressTextSize);
    cut[kAddressTextSize - 1] = '\0';
    in_addr address{};
    if (inet_pton(AF_INET, cut, &address) != 1) {
        return 0;
    }
    // s_addr is already in network order, so the first number of the text lands in out[0].
    std::memcpy(out, &address.s_addr, 4);
    return 1;
}

std::string modulePath() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            return {};
        }
        // readlink() adds no terminator and cuts silently, so only a length below the buffer size
        // proves a whole path: 256 bytes in a buffer of 256 mean another try with 512.
        if (static_cast<size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<size_t>(length));
        }
        // The link filled the buffer, so it may have been cut: try again with more room.
        if (buffer.size() >= 65536) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string linkedFile(const std::string& path) {
    std::string at = path;
    // The system's own bound on links in a row.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return at;
        }
        char target[4096];
        const ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
        if (n <= 0) {
            return at;
        }
        const std::string named(target, static_cast<size_t>(n));
        if (named[0] == '/') {
            at = named;
        } else {
            const size_t slash = at.find_last_of('/');
            // A relative target counts from the link's own directory: /a/link naming b gives /a/b.
            // A link path without a slash is replaced whole.
            at = slash == std::string::npos ? named : at.substr(0, slash + 1) + named;
        }
    }
    return at;
}

}  // namespace platform
