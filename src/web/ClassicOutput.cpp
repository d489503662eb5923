/*
 * Prepares text for the classic pages: printf-style lines go through put() into the connection's
 * buffer, while the escaper only appends to a string that its caller writes out.
 */
#include "web/ClassicOutput.h"

#include <cstdarg>
#include <cstdio>

namespace web {

void ClassicOutput::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The first vsnprintf uses args up, so the second pass for a long line needs a copy of its
    // own.
    va_copy(again, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    // n leaves out the terminating zero: 511 characters fit whole, 512 take the second pass.
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(again);
        put(std::string_view(small, static_cast<size_t>(n)));
        return;
    }
    line.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data(), line.size(), fmt, again);
    va_end(again);
    put(std::string_view(line.data(), static_cast<size_t>(n)));
}

int classicClientSlot(http::GuiSessions& sessions, int64_t key) {
    return key == -1 ? http::GuiSessions::kRemoteSlot : sessions.slotOf(key);
}

void appendClassicEscaped(std::string& out, std::string_view text, size_t limit, bool forScript) {
    size_t written = 0;
    for (const char c : text) {
        std::string_view piece(&c, 1);
        switch (c) {
            case '"': piece = "&#34;"; break;
            case '\'': piece = "&#39;"; break;
            case '&': piece = "&#38;"; break;
            case '<': piece = "&#60;"; break;
            case '>': piece = "&#62;"; break;
            case '\n': piece = "\\n"; break;
            case '\r': piece = "\\r"; break;
            case '\\':
                if (forScript) {
                    piece = "\\\\";
                }
                break;
            default: break;
        }
        // The limit counts escaped characters. With limit 6 the text a"b gives a&#34; (1 + 5), and
        // b no longer fits.
        if (written + piece.size() > limit) {
            return;
        }
        out += piece;
        written += piece.size();
    }
}

}  // namespace web
