#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/GuiSessions.h"
#include "http/ResponseWriter.h"

namespace web {

// The classic pages go out through the connection's buffered text writer: the pieces are written in
// order and leave in large sends, and a connection that broke stops the page early.
class ClassicOutput {
public:
    explicit ClassicOutput(http::ResponseWriter& out) : out(out) {}

    void put(std::string_view text) { out.bufferText(text); }
    // printf into a line; the line may be of any length.
    void format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Sends what is still collected; the page is complete.
    void finish() { out.flushBuffer(true); }
    bool broken() const { return out.broken(); }

private:
    http::ResponseWriter& out;
    std::string line;
};

// The client slot whose texts a classic page shows: the remote control's slot for key -1, otherwise the
// session's slot; -1 for a key that names no session. Writing a page is no use of its session: the route
// looked the key up already, and the reply to the request that opened a session must not put it in use.
int classicClientSlot(http::GuiSessions& sessions, int64_t key);

// Text written into a classic page from a label, a value or an option. Quotes become character
// references, line breaks the escapes "\n" and "\r", and "<", ">" and "&" character references too, so a
// text can neither end the string or attribute it stands in nor open markup. In a script string
// (forScript) a backslash is doubled as well. At most limit characters are appended, and an escape is
// never cut: one that does not fit whole ends the text before it.
void appendClassicEscaped(std::string& out, std::string_view text, size_t limit, bool forScript);

}  // namespace web
